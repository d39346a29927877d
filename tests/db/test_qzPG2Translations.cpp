// Database string translations and the user's database language against
// the test server, and the export script run through psql as a developer
// would run it.

#include "test_settings_support.hpp"

#include "qzPG2Translations.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

using qzValue::cValue;

namespace {

// Turns each row into "lang|orig|trans" and spells NULL out, so a missing translation cannot be
// mistaken for an empty one. Comparing the resulting lists checks the order of the rows as well.
std::vector<std::string> rows_text(const qzPG2::cRows& rows)
{
    std::vector<std::string> out;
    for (const auto& r : rows) {
        auto t = [](const cValue& v) { return v.is_null() ? std::string("<NULL>") : v.as_text(); };
        out.push_back(t(r["lang"]) + "|" + t(r["orig"]) + "|" + t(r["trans"]));
    }
    return out;
}

class qzPG2TranslationsDb : public qzSettingsTest::cScratchFixture {
protected:
    // The base class has to run first, because the statements below need its scratch database.
    // They leave two texts: "home visit" without a translation and "in surgery" in French and
    // German. upd_tx registers its text by itself, which is why "in surgery" needs no call of its
    // own.
    void SetUp() override
    {
        cScratchFixture::SetUp();
        // The schema ships translatable texts of its own: here only the
        // test's count.
        dbo("DELETE FROM i18n.translations");
        dbo("DELETE FROM i18n.keys");
        dbo("SELECT i18n.i18n('home visit')");
        dbo("SELECT i18n.upd_tx('fr', 'in surgery', 'au cabinet')");
        dbo("SELECT i18n.upd_tx('de', 'in surgery', 'in der Praxis')");
    }
};

TEST_F(qzPG2TranslationsDb, ListingWithAndWithoutLanguage)
{
    // The languages come back sorted, although French was stored first.
    EXPECT_EQ(qzPG2::get_translation_languages(), (std::vector<std::string>{"de", "fr"}));

    // Without a language: every text once without language, and once per
    // translation.
    EXPECT_EQ(rows_text(qzPG2::get_database_translations()),
              (std::vector<std::string>{"de|in surgery|in der Praxis", "fr|in surgery|au cabinet",
                                        "<NULL>|home visit|<NULL>", "<NULL>|in surgery|<NULL>"}));
    // PostgreSQL sorts NULL after other values in ascending order, so within "in surgery" the row
    // without a language comes last.
    EXPECT_EQ(rows_text(qzPG2::get_database_translations({.order_by = "orig, lang"})),
              (std::vector<std::string>{"<NULL>|home visit|<NULL>", "de|in surgery|in der Praxis",
                                        "fr|in surgery|au cabinet", "<NULL>|in surgery|<NULL>"}));
    // With a language: every text once, as itself where it has no translation.
    EXPECT_EQ(rows_text(qzPG2::get_database_translations({.language = "de"})),
              (std::vector<std::string>{"de|home visit|home visit", "de|in surgery|in der Praxis"}));
    // Nothing is stored for "nl", so both texts stand for themselves, labelled with the requested
    // language. A sort direction is accepted along with the column name.
    EXPECT_EQ(rows_text(qzPG2::get_database_translations({.language = "nl", .order_by = "orig desc"})),
              (std::vector<std::string>{"nl|in surgery|in surgery", "nl|home visit|home visit"}));
    // A sort order cannot be sent as a bound argument, so a text carrying a second statement has
    // to be refused before it becomes part of the query.
    EXPECT_THROW(qzPG2::get_database_translations({.order_by = "orig; delete from i18n.translations"}),
                 std::invalid_argument);

    // Only the keys are deleted here, yet the language list is empty as well: a translation does
    // not count without its key.
    dbo("DELETE FROM i18n.keys");
    EXPECT_TRUE(qzPG2::get_database_translations().empty());
    EXPECT_TRUE(qzPG2::get_translation_languages().empty());
}

TEST_F(qzPG2TranslationsDb, StoreAndDeleteTranslations)
{
    // The answer is the stored row as a map. The value is then read back through the fixture's dbo
    // helper, outside the call that stored it.
    auto stored = qzPG2::update_translation_in_database("de", "home visit", "Hausbesuch");
    EXPECT_EQ(stored, (std::map<std::string, std::string>{{"lang", "de"}, {"orig", "home visit"}, {"trans", "Hausbesuch"}}));
    EXPECT_EQ(dbo("SELECT i18n._('home visit', 'de')"), "Hausbesuch");
    // Storing the same language and text again replaces the earlier translation instead of failing
    // on the duplicate.
    qzPG2::update_translation_in_database("de", "home visit", "Hausbesuch (neu)");
    EXPECT_EQ(dbo("SELECT i18n._('home visit', 'de')"), "Hausbesuch (neu)");

    // What everybody reads only the owner deletes.
    try {
        qzPG2::delete_translation_from_database("de", "home visit");
        ADD_FAILURE() << "a practice account deleted a translation";
    } catch (const qzPG2::cDatabaseError& e) {
        // 42501 is PostgreSQL's insufficient_privilege. Checking the code separates a refused
        // permission from some other database error.
        EXPECT_EQ(e.sqlstate(), "42501") << e.what();
    }
    EXPECT_EQ(dbo("SELECT i18n._('home visit', 'de')"), "Hausbesuch (neu)");

    // The owner's login is given explicitly for this one connection, so the default login of the
    // other calls stays the practice account.
    auto owner_conn = qzPG2::get_connection(
        {.dsn = qzLoginInfo::dsn_of(qzPG2Test::login_for(qzTestDb::eAccount::dbo, _scratch.name())),
         .readonly = false});
    EXPECT_TRUE(qzPG2::delete_translation_from_database("fr", "in surgery", owner_conn));
    EXPECT_TRUE(qzPG2::delete_translation_from_database("de", "home visit", owner_conn));
    // Unlike run_rw_queries on a given connection, the delete finishes its transaction itself, so
    // the caller has nothing left to commit.
    EXPECT_FALSE(owner_conn->in_transaction());
    // With its translation gone, a text is answered by itself.
    EXPECT_EQ(dbo("SELECT i18n._('home visit', 'de')"), "home visit");
    EXPECT_EQ(dbo_column("SELECT lang FROM i18n.translations"), std::vector<std::string>{"de"});
    // The text stays translatable.
    EXPECT_EQ(dbo("SELECT count(*) FROM i18n.keys"), "2");
}

TEST_F(qzPG2TranslationsDb, UserLanguage)
{
    EXPECT_EQ(qzPG2::get_current_user_language(), std::nullopt);
    // Refused with false instead of an exception, because no translation exists for "nl"; the
    // setting stays as it was.
    EXPECT_FALSE(qzPG2::set_user_language({.language = "nl"}));
    EXPECT_EQ(qzPG2::get_current_user_language(), std::nullopt);
    EXPECT_TRUE(qzPG2::set_user_language({.language = "de"}));
    EXPECT_EQ(qzPG2::get_current_user_language(), "de");
    EXPECT_TRUE(qzPG2::set_user_language({.user = me(), .language = "fr"}));
    EXPECT_EQ(qzPG2::get_current_user_language(), "fr");

    // Forcing skips the test for existing translations, so the language that set_user_language
    // refused above is accepted here.
    qzPG2::force_user_language("nl");
    EXPECT_EQ(qzPG2::get_current_user_language(), "nl");

    // Unsetting answers true, whether the user is named or not.
    EXPECT_TRUE(qzPG2::set_user_language());
    EXPECT_EQ(qzPG2::get_current_user_language(), std::nullopt);
    EXPECT_TRUE(qzPG2::set_user_language({.user = me()}));
    EXPECT_EQ(qzPG2::get_current_user_language(), std::nullopt);
}

// Runs psql on the script as the practice account; its exit status.
int run_psql(const std::string& database, const std::filesystem::path& script)
{
    const auto& p = qzTestDb::params();
    // QZ_PGBIN overrides the directory of the PostgreSQL programs. The path must be complete,
    // since posix_spawn does not search PATH.
    const char* bin = std::getenv("QZ_PGBIN");
    std::string psql = std::string(bin ? bin : "/usr/lib/postgresql/15/bin") + "/psql";
    // -X keeps a personal psqlrc from changing the run, and -o discards the results of the select
    // calls in the script.
    std::vector<std::string> args = {psql, "-X", "-q", "-h", p.host, "-p", std::to_string(p.port),
                                     "-U", p.user, "-d", database, "-o", "/dev/null", "-f", script.string()};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not be changed or destroyed before the
    // spawn. The list has to end with a null pointer, and so does envp below.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This is the child's whole environment; nothing is inherited. Connection variables set in the
    // test process therefore cannot redirect psql, and the locale and encoding are fixed for the
    // non-ASCII texts.
    std::vector<std::string> env_store = {"PGPASSWORD=" + p.password, "LC_ALL=C.UTF-8", "PGCLIENTENCODING=UTF8"};
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, psql.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A psql ended by a signal has no exit status and is reported as -1, like a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(qzPG2TranslationsDb, ExportScriptStoresEveryTextAgainExactly)
{
    const std::vector<std::pair<std::string, std::string>> tricky = {
        {"it's a \\back\\slash", "c'est un \\\\ 'anti'slash\\"},
        {"line\nbreak", "Zeilen\r\numbruch"},
        {"ümlaut – «dash»", "E'' and $$ and %s"},
    };
    // Stored through bound arguments, so the quotes, backslashes and line breaks reach the table
    // unchanged and any difference found later comes from the export.
    for (const auto& [orig, trans] : tricky) dbo("SELECT i18n.upd_tx('de', $1, $2)", {orig, trans});
    dbo("SELECT i18n.force_curr_lang('fr', $1)", {me()});

    const auto file = std::filesystem::temp_directory_path() / qzPG2Test::unique_name("qz-db-translations.sql");
    { std::ofstream(file) << "old content that must go\n"; }
    // 08:05 UTC with an offset of one hour: the header line must show the local time, 09:05.
    const qzDateTime::cDateTime when{qzDateTime::cUtcTime(std::chrono::sys_days(std::chrono::year(2011) / 3 / 2)) +
                                         std::chrono::hours(8) + std::chrono::minutes(5),
                                     std::chrono::hours(1)};
    ASSERT_TRUE(qzPG2::export_translations_from_database(file, {.now = when, .mailing_list = "list@example.org"}));

    std::ifstream in(file);
    std::vector<std::string> lines;
    // Splitting at line ends also tests the escaping: a raw line break inside an exported text
    // would tear its call apart.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "-- Quorel database string translations exported 2011-03-02 09:05");
    EXPECT_EQ(lines[1], "-- - contains translations for each of [de, fr]");
    EXPECT_EQ(lines[2], "-- - user language is set to [fr]");
    EXPECT_EQ(lines[3], "");
    EXPECT_NE(lines[4].find("list@example.org"), std::string::npos);
    EXPECT_EQ(lines[5], "-- " + std::string(94, '-'));
    // One line per translation, ordered by language and original.
    const std::string first_call = "select i18n.upd_tx(E'de', E'in surgery', E'in der Praxis');";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), first_call), 1);
    // Five calls: two translations from the fixture and the three tricky ones.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("select i18n.upd_tx("); }),
              5);
    EXPECT_EQ(lines.back(), "\\set ON_ERROR_STOP 1");

    // Into a database without them, as the practice account under the
    // server's read-only default: every text arrives as it was.
    auto before = dbo_column("SELECT lang || '|' || orig || '|' || trans FROM i18n.translations ORDER BY 1");
    qzTestDb::cScratchDatabase target;
    auto check = target.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
    // The schema's own translations are in every new database: not here.
    qzTestDb::exec(check.get(), "DELETE FROM i18n.translations");
    qzTestDb::exec(check.get(), "DELETE FROM i18n.keys");
    ASSERT_EQ(run_psql(target.name(), file), 0);
    auto res = qzTestDb::exec(check.get(), "SELECT lang || '|' || orig || '|' || trans FROM i18n.translations ORDER BY 1");
    std::vector<std::string> after;
    for (int r = 0; r < PQntuples(res.get()); ++r) after.push_back(PQgetvalue(res.get(), r, 0));
    EXPECT_EQ(after, before);
    std::filesystem::remove(file);
}

TEST(qzPG2TranslationsText, EscapeStringLiterals)
{
    EXPECT_EQ(qzPG2::escape_string_literal(""), "E''");
    // The E prefix makes the server interpret backslash escapes whatever its string settings are,
    // so a quote can be written as a backslash and a quote.
    EXPECT_EQ(qzPG2::escape_string_literal("it's"), "E'it\\'s'");
    EXPECT_EQ(qzPG2::escape_string_literal("a\\b"), "E'a\\\\b'");
    // The input is a backslash and a quote. Each is escaped once, giving two backslashes and then
    // an escaped quote. Escaping the quote first and doubling the backslashes afterwards would
    // leave the quote unescaped and end the literal early.
    EXPECT_EQ(qzPG2::escape_string_literal("\\'"), "E'\\\\\\''");
    EXPECT_EQ(qzPG2::escape_string_literal("x\ny\r"), "E'x\\ny\\r'");
}

}  // namespace

// The schema's own texts as a German workstation reads them: the client
// can set the language "de" (there are German rows), and the views answer
// in it; a text without a German row stays as it is.
class qzPG2GermanSchemaTexts : public qzSettingsTest::cScratchFixture {};

// Unlike the fixture above, this one keeps the translations that come with the schema, since they
// are what is being tested.
TEST_F(qzPG2GermanSchemaTexts, AGermanUserReadsTheSchemasTextsInGerman)
{
    ASSERT_TRUE(qzPG2::set_user_language({.language = "de"}));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"home", "Wohnadresse"},
        {"homephone", "Telefon privat"},
        {"in surgery", "Sprechstunde"},
        {"female", "weiblich"},
        {"referral letter", "Überweisung"},
        {"Germany", "Deutschland"},
        {"unreviewed results: %s", "ungeprüfte Befunde: %s"},
        {"no such text", "no such text"},
    };
    for (const auto& [orig, german] : cases) {
        // No language is passed, so the function has to use the one set for the user above. The
        // text travels as an argument, so the %s inside one of the cases is plain data and not a
        // placeholder.
        auto r = qzPG2::run_ro_queries({qzPG2::cQuery("SELECT i18n._(%(t)s)", qzPG2::cArgs{{"t", orig}})});
        EXPECT_EQ(r.rows->at(0)[0].as_text(), german) << orig;
    }
    // A view that reads a reference row through the translation table.
    auto types = qzPG2::run_ro_queries({"SELECT l10n_label FROM dem.v_gender_labels ORDER BY 1"});
    std::vector<std::string> shown;
    for (const auto& row : *types.rows) shown.push_back(row[0].as_text());
    // Both checks are needed: the German label must be there, and the original must not be listed
    // beside it.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "weiblich"), shown.end());
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "female"), shown.end());
}
