/*
 * Tests the translation layer from pure string work (splitting locale names, comparing
 * placeholders, filling them in) up to finding and installing gettext catalogs and activating the
 * user's locale. The catalog tests build a scratch tree, compile small catalogs into it with
 * msgfmt, set the language variables, call install_domain and then read the result through tr and
 * tr_data. Environment, C locale and installed domain belong to the whole process, so the fixture
 * saves or resets them around each test. A language has to be set before install_domain, which
 * picks the catalog by looking up a probe text.
 */
#include "qzI18N.hpp"

#include "qzTestGermanLocale.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

// POSIX leaves this declaration to the program. Passing it on gives the child the environment as
// it is at the time of the call.
extern char** environ;

using namespace qzI18N;
namespace fs = std::filesystem;

namespace qzI18N_test {

// Runs a program with an argument list (no shell), its output discarded;
// returns the exit status, or -1 when it could not be started.
int run(const std::vector<std::string>& argv)
{
    // The pointers borrow from argv, which outlives the call; the list must end in a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // Looks the program up in PATH and returns an error number instead of setting errno, so rc is
    // compared with 0.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    // A child ended by a signal has no exit status and yields -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The German locale, generated when missing and we may.
bool german_locale()
{
    return qzTestGermanLocale::available();
}

// Sets an environment variable for the lifetime of the object and restores the former state in the
// destructor. An empty optional means "unset", which is kept apart from an empty string in both
// directions.
class cEnv {
public:
    cEnv(const char* name, std::optional<std::string> value) : m_name(name)
    {
        // Copied into a string, because the pointer from getenv may not survive the setenv that
        // follows.
        if (const char* old = std::getenv(name)) m_old = old;
        set(std::move(value));
    }
    ~cEnv() { set(m_old); }
    void set(const std::optional<std::string>& v)
    {
        if (v)
            ::setenv(m_name, v->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

using cEntries = std::vector<std::pair<std::string, std::string>>;

// Compiles a catalog of `domain` into <dir>/<lang>/LC_MESSAGES/<domain>.mo.
void make_catalog(const fs::path& dir, const std::string& lang, const std::string& domain, const cEntries& entries)
{
    // The directory layout gettext expects below a bound directory.
    fs::path mo_dir = dir / lang / "LC_MESSAGES";
    fs::create_directories(mo_dir);
    fs::path po = dir / (lang + "-" + domain + ".po");
    {
        // The inner block closes the stream, so the text is flushed to disk before msgfmt reads
        // it.
        std::ofstream f(po);
        // The entry with the empty msgid is the catalog header; its charset tells gettext how the
        // umlauts are encoded.
        f << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
        // Texts are written as they are, so an entry holding a quote, backslash or line break
        // would need PO escaping by the caller.
        for (const auto& [id, str] : entries) f << "msgid \"" << id << "\"\nmsgstr \"" << str << "\"\n\n";
    }
    // Run without a format check, so msgfmt accepts the mismatched placeholders that some tests
    // need. A failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(run({"msgfmt", "-o", (mo_dir / (domain + ".mo")).string(), po.string()}), 0) << "msgfmt failed";
}

// Must stay above `german`, which copies it: globals of one source file are initialised in the
// order of their definition.
const std::string probe(probe_text);

// A scratch tree with a program path of its own ("<root>/bin/qztest"), the
// language variables cleared and a UTF-8 locale in which gettext honours
// LANGUAGE; everything is put back afterwards.
class cI18N : public ::testing::Test {
protected:
    fs::path root;
    fs::path program;
    // Optional, so that SetUp can start each override and TearDown can end it at a chosen moment.
    std::optional<cEnv> language, lc_all, lc_messages, lang, qztest_dir;
    std::string saved_locale;

    void SetUp() override
    {
        // mkdtemp replaces the X characters in place and therefore needs a writable buffer.
        std::string t = (fs::temp_directory_path() / "qzi18n-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        root = t;
        fs::create_directories(root / "bin");
        // No file is created here; the path only serves as the starting point of the catalog
        // search.
        program = root / "bin" / "qztest";
        language.emplace("LANGUAGE", std::nullopt);
        lc_all.emplace("LC_ALL", std::nullopt);
        lc_messages.emplace("LC_MESSAGES", std::nullopt);
        lang.emplace("LANG", std::nullopt);
        qztest_dir.emplace("QZTEST_DIR", std::nullopt);
        // Copied at once, since the next setlocale call may overwrite the returned buffer.
        saved_locale = setlocale(LC_ALL, nullptr);
        ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    }
    void TearDown() override
    {
        // Back to the identity translation: nothing of this domain remains.
        install_domain({.domain = "qz-no-such-domain", .program = program});
        setlocale(LC_ALL, saved_locale.c_str());
        // Each reset runs the cEnv destructor. For LANG this also undoes the value install_domain
        // sets for its language option.
        qztest_dir.reset();
        lang.reset();
        lc_messages.reset();
        lc_all.reset();
        language.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    cDomainOptions opts(bool prefer_local = false) const
    {
        return {.domain = "qztest", .prefer_local_catalog = prefer_local, .program = program};
    }
};

// "%s files" loses its placeholder and "%(nmae)s" is misspelt on purpose, so both must be refused;
// the swapped names in "%(m)s von %(n)s" must be accepted.
const cEntries german = {
    {probe, "Bitte übersetzen!"},
    {"Hello", "Hallo"},
    {"%s files", "Dateien"},
    {"%(n)s of %(m)s", "%(m)s von %(n)s"},
    {"%(name)s called", "%(nmae)s hat angerufen"},
};

}  // namespace qzI18N_test
using namespace qzI18N_test;

TEST(qzI18N, LocaleLevels)
{
    struct cCase {
        const char* name;
        const char* full;
        const char* country;
        const char* language;
    };
    // The country level ends before the first ".", ":" or "@", the language level before the "_":
    // "de_DE.UTF-8@euro" gives "de_DE" and "de". An empty name, "C" and "POSIX" name no language
    // and fall back to "en_EN".
    const cCase cases[] = {
        {"de_DE@euro", "de_DE@euro", "de_DE", "de"},
        {"en_US.UTF-8", "en_US.UTF-8", "en_US", "en"},
        {"en_US:en", "en_US:en", "en_US", "en"},
        {"German_Germany.1252", "German_Germany.1252", "German_Germany", "German"},
        {"de_DE.UTF-8@euro", "de_DE.UTF-8@euro", "de_DE", "de"},
        {"", "en_EN", "en_EN", "en"},
        {"C", "en_EN", "en_EN", "en"},
        {"C.UTF-8", "en_EN", "en_EN", "en"},
        {"POSIX", "en_EN", "en_EN", "en"},
    };
    for (const auto& c : cases) {
        auto l = split_locale_name(c.name);
        EXPECT_EQ(l.full, c.full) << c.name;
        EXPECT_EQ(l.country, c.country) << c.name;
        EXPECT_EQ(l.language, c.language) << c.name;
        // In this table "en_EN" occurs only as the fallback, so it marks the rows where
        // names_language must be false.
        EXPECT_EQ(l.names_language, std::string(c.full) != "en_EN") << c.name;
    }
}

TEST(qzI18N, PlaceholderCheck)
{
    struct cCase {
        const char* original;
        const char* translation;
        bool used;
    };
    // What counts is how often each placeholder occurs, not where: "%(a)s %(a)s" has two for one
    // and is refused, while "%s %(a)s" for "%(a)s %s" has one of each and passes.
    const cCase cases[] = {
        {"%s of %s", "%s von %s", true},
        {"%s of %s", "%s von", false},                       // drops one "%s"
        {"%(a)s and %(b)s", "%(b)s und %(a)s", true},        // reordered names are fine
        {"%(name)s called", "%(nmae)s hat angerufen", false},  // misspelt name
        {"%(a)s", "%(a)s %(a)s", false},                     // count of names differs
        {"%(a)s", "%s", false},
        {"plain", "schlicht", true},
        {"100%% of %s", "100%% von %s", true},
        {"%(a)s %s", "%s %(a)s", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checked_translation(c.original, c.translation), c.used ? c.translation : c.original)
            << c.original << " => " << c.translation;
    }
}

TEST(qzI18N, Subst)
{
    EXPECT_EQ(subst("%s of %s", {"1", "2"}), "1 of 2");
    EXPECT_EQ(subst("%s of %s", {"1"}), "1 of %s") << "a missing argument leaves the placeholder";
    EXPECT_EQ(subst("100%% %s", {"%s"}), "100% %s") << "a value is never read as a placeholder";
    std::map<std::string, std::string> m = {{"n", "1"}, {"m", "2"}};
    // The values follow the order of the translation, a name without an entry stays as written,
    // and "%%" shrinks to one percent sign.
    EXPECT_EQ(subst("%(m)s von %(n)s, %(x)s, 5%%", m), "2 von 1, %(x)s, 5%");
}

TEST_F(cI18N, TheFirstCatalogThatTranslatesTheProbeIsInstalled)
{
    EXPECT_EQ(tr("Hello"), "Hello") << "identity before a catalog is installed";
    // <program dir>/../po comes first but does not translate the probe.
    make_catalog(root / "po", "de", "qztest", {{"Hello", "Hallo (wrong catalog)"}});
    // Searched second, yet chosen: without the probe entry the catalog above is passed over, and
    // "Hallo" below proves which one answered.
    make_catalog(root / "bin" / "po", "de", "qztest", german);
    language->set("de");

    EXPECT_TRUE(install_domain(opts()));
    EXPECT_EQ(tr_data(probe), "Bitte übersetzen!");
    EXPECT_EQ(tr("Hello"), "Hallo");
    EXPECT_EQ(tr("not in the catalog"), "not in the catalog");
    EXPECT_EQ(tr(""), "") << "never the catalog header";
    EXPECT_EQ(tr("%s files"), "%s files") << "a translation that drops a placeholder is refused";
    EXPECT_EQ(tr("%(name)s called"), "%(name)s called");
    // The translation swaps the names, so m=2 comes first and n=1 last.
    EXPECT_EQ(subst(tr("%(n)s of %(m)s"), std::map<std::string, std::string>{{"n", "1"}, {"m", "2"}}),
              "2 von 1");
}

TEST_F(cI18N, CandidateDirectoriesInOrderAndMissingOnesSkipped)
{
    fs::create_directories(root / "po");
    fs::create_directories(root / "bin" / "po");
    fs::create_directories(root / "nopo");
    fs::create_directories(root / "withpo" / "po");

    qztest_dir->set((root / "nopo").string());
    auto dirs = catalog_dirs(opts());
    EXPECT_EQ(std::find(dirs.begin(), dirs.end(), root / "nopo" / "po"), dirs.end())
        << "QZTEST_DIR without po is skipped";
    // Entry 0 is the system's directory, outside the scratch tree, and is not compared.
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs[1], root / "po");
    EXPECT_EQ(dirs[2], root / "bin" / "po");

    qztest_dir->set((root / "withpo").string());
    dirs = catalog_dirs(opts());
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[1], root / "withpo" / "po");
    EXPECT_EQ(dirs[3], root / "bin" / "po");

    dirs = catalog_dirs(opts(true));
    // Preferring the local tree moves both program directories to the front and the one from the
    // variable to the end, behind the system's.
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[0], root / "po") << "the local tree first";
    EXPECT_EQ(dirs[1], root / "bin" / "po");
    EXPECT_EQ(dirs[3], root / "withpo" / "po");

    // An installed program's own catalogs (<prefix>/share/locale, the
    // program being <prefix>/bin/...) come before the system's.
    fs::create_directories(root / "share" / "locale");
    dirs = catalog_dirs(opts());
    ASSERT_EQ(dirs.size(), 5u);
    EXPECT_EQ(dirs[0], root / "share" / "locale");
    EXPECT_EQ(dirs[2], root / "withpo" / "po");
    fs::remove_all(root / "share");

    // The directory named by the variable is searched before the program's.
    make_catalog(root / "withpo" / "po", "de", "qztest", {{probe, "probe"}, {"Hello", "Servus"}});
    // Both catalogs translate the probe now, so the search order alone decides between "Servus"
    // and "Hallo".
    make_catalog(root / "bin" / "po", "de", "qztest", german);
    language->set("de");
    install_domain(opts());
    EXPECT_EQ(tr("Hello"), "Servus");
}

TEST_F(cI18N, EnglishUserWithoutEnglishCatalogGetsTheIdentity)
{
    make_catalog(root / "bin" / "po", "de", "qztest", german);
    language->set("en");
    // True although no catalog translates the probe for "en": the untranslated text is what an
    // English user should see.
    EXPECT_TRUE(install_domain(opts()));
    EXPECT_EQ(tr_data(probe), probe);
    EXPECT_EQ(tr("Hello"), "Hello");
}

TEST_F(cI18N, LanguageOptionYieldsToASetLANGUAGE)
{
    make_catalog(root / "bin" / "po", "de", "qztest", german);
    make_catalog(root / "bin" / "po", "fr", "qztest", {{probe, "Traduisez!"}, {"Hello", "Bonjour"}});
    language->set("de");
    install_domain({.domain = "qztest", .language = "fr_FR.UTF-8", .program = program});
    // The option is stored in LANG, but gettext gives LANGUAGE precedence. The French catalog
    // exists too, so a wrong choice would show as "Bonjour".
    EXPECT_STREQ(std::getenv("LANG"), "fr_FR.UTF-8");
    EXPECT_EQ(tr("Hello"), "Hallo");
}

TEST_F(cI18N, LanguageOptionChoosesTheCatalog)
{
    // With LANGUAGE unset, gettext takes the language from the active locale, and setlocale
    // accepts only a locale the system has.
    if (!german_locale()) GTEST_SKIP() << "the de_DE.UTF-8 locale is missing and cannot be generated here";
    make_catalog(root / "bin" / "po", "de", "qztest", german);
    install_domain(opts());
    EXPECT_EQ(tr("Hello"), "Hello") << "no language asked for";
    install_domain({.domain = "qztest", .language = "de_DE.UTF-8", .program = program});
    EXPECT_EQ(tr("Hello"), "Hallo");
}

TEST_F(cI18N, ActivateLocaleWithoutAnyLocale)
{
    // Starts from plain "C" with the language variables cleared by the fixture, so activation
    // finds no language; it still succeeds and reports the fallback.
    setlocale(LC_ALL, "C");
    EXPECT_TRUE(activate_locale());
    EXPECT_EQ(system_locale(), "en_EN");
    EXPECT_EQ(system_locale_level().country, "en_EN");
    EXPECT_EQ(system_locale_level().language, "en");
}

TEST_F(cI18N, ActivateGermanLocaleKeepsNumbersInTheCConventions)
{
    if (!german_locale()) GTEST_SKIP() << "the de_DE.UTF-8 locale is missing and cannot be generated here";
    setlocale(LC_ALL, "C");
    lang->set("de_DE.UTF-8");
    EXPECT_TRUE(activate_locale());
    EXPECT_EQ(system_locale(), "de_DE.UTF-8");
    EXPECT_EQ(system_locale_level().country, "de_DE");
    EXPECT_EQ(system_locale_level().language, "de");
    EXPECT_EQ(get_encoding(), "UTF-8");

    // strtod and snprintf follow LC_NUMERIC. Under German rules strtod would stop at the point and
    // return 0, and 2.5 would print as "2,5".
    EXPECT_DOUBLE_EQ(std::strtod("0.5", nullptr), 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", 2.5);
    EXPECT_STREQ(buf, "2.5");

    std::tm march{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
    march.tm_year = 124;
    march.tm_mon = 2;
    march.tm_mday = 1;
    std::strftime(buf, sizeof buf, "%B", &march);
    EXPECT_STREQ(buf, "März") << "dates follow the user's locale";
}

TEST_F(cI18N, ShippedGermanCatalogIsFoundBesideTheProgram)
{
    language->set("de");
    // Names no domain, so the default of cDomainOptions applies, and starts the search in the
    // build tree instead of the scratch tree.
    install_domain({.program = fs::path(QZ_BUILD_ROOT) / "quorel"});
    EXPECT_NE(tr_data(probe), probe);
    EXPECT_EQ(tr("(CTRL-C aborts)"), "(Abbruch mit STRG-C)");
}
