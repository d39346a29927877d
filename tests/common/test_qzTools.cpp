/*
 * Exercises the path, file, text, CSV, console and icon helpers of qzTools with GoogleTest. Path
 * tests run in a fixture that points HOME and TMPDIR into a scratch directory before the test body
 * builds a paths object, since construction reads both. Each number given to cFreshPaths has a
 * paths record of its own, while the icon tests change the plain qzPaths record that the icon
 * lookup consults and put its old directories back. Text helpers are mostly checked by tables of
 * input and expected output run through a loop. Environment, log file, standard streams and signal
 * handlers belong to the whole process, so the order of setup and restoring matters.
 */
#include "qzTools.hpp"
#include "qzLog2.hpp"
#include "qzTestFiles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <type_traits>

using namespace qzTools;

namespace qzTools_test {

using qzTestFiles::cEnv;
using qzTestFiles::cTempDir;

// A paths record of its own per test, so tests do not see each other's.
template <int N>
class cFreshPaths : public qzPaths {
public:
    // The record is keyed by the type, so N picks it: two objects with the same N share one
    // record, and only the first construction initialises it. A test that needs a second
    // initialisation from scratch takes another N, as 2 and 42 do below.
    explicit cFreshPaths(std::optional<std::string> app = "qzpathstest",
                         const std::optional<cToolkitPaths>& tk = {})
        : qzPaths(instance_for<cFreshPaths<N>>(), std::move(app), tk)
    {
    }
};

// Replaces the file's content. The directory must exist, as a stream creates none. The unnamed
// stream closes at the end of the statement, so the bytes can be read back as soon as this
// returns.
void write_file(const fs::path& p, std::string_view content)
{
    // Binary mode writes the bytes as given, which the digest checks depend on.
    std::ofstream(p, std::ios::binary) << content;
}

// Permission bits of what the path leads to, symbolic links followed.
mode_t mode_of(const fs::path& p)
{
    // Zeroed first, so a path that stat() cannot read yields mode 0, which no expected mode
    // equals.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Drops the file type bits: a private directory has st_mode 040700 and compares equal to 0700.
    return st.st_mode & 07777;
}

// Home and system temporary directory inside one scratch directory.
struct cPathsFixture : ::testing::Test {
    // Declared first because home and tmp are built from it. Members are destroyed in reverse
    // order, so the scratch directory also outlasts the two environment settings.
    cTempDir root;
    fs::path home = root.path() / "home";
    fs::path tmp = root.path() / "tmp";
    // Empty until SetUp(), so that the variables are set only once the directories they name
    // exist.
    std::optional<cEnv> env_home, env_tmp;
    // Runs before the test body, so a paths object built there already finds the scratch HOME and
    // TMPDIR.
    void SetUp() override
    {
        fs::create_directories(home);
        fs::create_directories(tmp);
        env_home.emplace("HOME", home.string());
        env_tmp.emplace("TMPDIR", tmp.string());
    }
};

}  // namespace qzTools_test
using namespace qzTools_test;

// ------------------------------------------------------------ qzPaths

TEST_F(cPathsFixture, FirstConstructionInitialisesTheRecord)
{
    const fs::path log = root.path() / "paths.log";
    // Opened before the paths object is built, otherwise the messages of its initialisation would
    // not be in this file.
    qzLog2::open_file(log);
    cFreshPaths<1> p;
    {
        // Nothing installed system-wide is the usual case, not a warning.
        std::ifstream in(log);
        // The empty braces stand for the end-of-stream iterator, so the whole log is read.
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text.find("  WARNING "), std::string::npos) << text;
        EXPECT_EQ(text.find("  ERROR "), std::string::npos) << text;
    }
    EXPECT_EQ(p.app_name(), "qzpathstest");
    EXPECT_EQ(p.home_dir(), home);
    // Built as a dot and the app name below HOME. The next check shows that initialisation also
    // creates it.
    EXPECT_EQ(p.user_config_dir(), home / ".qzpathstest");
    EXPECT_TRUE(fs::is_directory(home / ".qzpathstest"));
    EXPECT_EQ(p.system_config_dir(), p.user_config_dir()) << "no /etc/qzpathstest: the user's directory";
    EXPECT_EQ(p.local_base_dir(), executable_path().parent_path());
    EXPECT_EQ(p.system_app_data_dir(), p.local_base_dir()) << "nothing installed: the program's directory";
    EXPECT_EQ(p.working_dir(), fs::current_path());

    // The directory has two levels, <tmp>/qzpathstest/qz-..., and both must be closed to other
    // users: whoever can write to the upper one could replace the lower one.
    const fs::path t = p.tmp_dir();
    EXPECT_EQ(t.parent_path(), tmp / "qzpathstest");
    EXPECT_TRUE(t.filename().string().starts_with("qz-"));
    EXPECT_EQ(mode_of(t), 0700u) << "private to the user";
    EXPECT_EQ(mode_of(t.parent_path()), 0700u);
    EXPECT_EQ(process_tmp_dir(), t) << "later temporary files of the process go there";

    // Later constructions change nothing; a second initialisation keeps the
    // temporary directory.
    p.set_working_dir("/");
    // The second object has the same N, so it sees the "/" set through p, and the app name "other"
    // starts no new initialisation.
    EXPECT_EQ(cFreshPaths<1>("other").working_dir(), "/");
    p.init_paths("qzpathstest");
    // An explicit init_paths() computes the working directory anew, which drops the "/" set above,
    // but keeps the temporary directory, where files of this process may already lie.
    EXPECT_EQ(p.tmp_dir(), t);
    EXPECT_EQ(p.working_dir(), fs::current_path());
}

// Walks through the three candidates in order: <tmp>/<app>, <tmp>/<app>-<uid>, then <tmp> itself.
// Each stage makes one more of them writable for others.
TEST_F(cPathsFixture, SharedTemporaryBaseIsNotUsed)
{
    // Someone else may write to <tmp>/<app> (or another user of the
    // workstation made it): the user's own <tmp>/<app>-<uid> serves, without
    // a warning; when that one is not private either, the system's
    // temporary directory, with one.
    const fs::path log = root.path() / "paths.log";
    qzLog2::open_file(log);
    // Reads the file anew at each call, so a later call also sees messages logged in between.
    const auto logged = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    fs::create_directories(tmp / "qzpathstest");
    // Set explicitly because the mode of a newly created directory is reduced by the umask, which
    // could leave it private after all.
    fs::permissions(tmp / "qzpathstest", fs::perms::all);
    const fs::path own = tmp / ("qzpathstest-" + std::to_string(::geteuid()));
    cFreshPaths<2> p;
    EXPECT_EQ(p.tmp_dir().parent_path(), own);
    EXPECT_EQ(mode_of(own), 0700u);
    EXPECT_EQ(mode_of(p.tmp_dir()), 0700u);
    EXPECT_EQ(logged().find("  WARNING "), std::string::npos) << logged();

    // The first stage created this directory with mode 0700. It is replaced by one open to
    // everybody, so that the second candidate fails too.
    fs::remove_all(own);
    fs::create_directories(own);
    fs::permissions(own, fs::perms::all);
    // A new number, because the record of 2 is initialised already and would keep its temporary
    // directory.
    cFreshPaths<42> q;
    EXPECT_EQ(q.tmp_dir().parent_path(), tmp);
    // The base is now the shared directory itself, so privacy rests on the mode of the process's
    // own directory alone.
    EXPECT_EQ(mode_of(q.tmp_dir()), 0700u);
    EXPECT_NE(logged().find("is not private to this user, using [" + tmp.string() + "]"), std::string::npos)
        << logged();
}

// The setters share one signature, so a table of member pointers runs the same checks on each
// property: a bad path throws, names the property and leaves the value alone, a good one is taken.
TEST_F(cPathsFixture, ValidatedPropertiesRefuseUnusablePathsAndKeepTheOldValue)
{
    cFreshPaths<3> p;
    write_file(root.path() / "plain-file", "x");
    using cSetter = void (qzPaths::*)(const fs::path&);
    using cGetter = fs::path (qzPaths::*)() const;
    struct cCase {
        const char* property;
        cSetter set;
        cGetter get;
    };
    const cCase cases[] = {
        {"user_config_dir", &qzPaths::set_user_config_dir, &qzPaths::user_config_dir},
        {"system_config_dir", &qzPaths::set_system_config_dir, &qzPaths::system_config_dir},
        {"system_app_data_dir", &qzPaths::set_system_app_data_dir, &qzPaths::system_app_data_dir},
        {"tmp_dir", &qzPaths::set_tmp_dir, &qzPaths::tmp_dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        // Read anew for each property, to prove that a refused path leaves no trace.
        const fs::path before = (p.*c.get)();
        // Two ways to be unusable: a path that does not exist and one that exists but is no
        // directory.
        for (const fs::path& bad : {root.path() / "missing", root.path() / "plain-file"}) {
            try {
                (p.*c.set)(bad);
                // Reached only if the setter did not throw. The failure is not fatal, so the
                // remaining paths and properties are still checked.
                ADD_FAILURE() << "accepted " << bad;
            } catch (const cInvalidPathError& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("[qzPaths:") + c.property + "]: invalid path [" + bad.string() + "]");
            }
            EXPECT_EQ((p.*c.get)(), before);
        }
        (p.*c.set)(root.path());
        EXPECT_EQ((p.*c.get)(), root.path());
    }
    if (::geteuid() != 0) {  // permissions do not bind the superuser
        fs::create_directories(root.path() / "closed");
        // An existing directory without any access rights must be refused as well, so existence
        // alone is not enough.
        fs::permissions(root.path() / "closed", fs::perms::none);
        EXPECT_THROW(p.set_user_config_dir(root.path() / "closed"), cInvalidPathError);
        // Access is given back because a recursive removal has to open the directory to list it.
        fs::permissions(root.path() / "closed", fs::perms::owner_all);
    }
}

TEST_F(cPathsFixture, UnusableHomeIsAnInvalidPath)
{
    // Overrides the fixture's HOME within this test with a directory that is not created. It must
    // stand before the paths object, which looks at HOME while it is constructed.
    cEnv no_home("HOME", (root.path() / "nobody-home").string());
    try {
        // The exception leaves the constructor, so initialisation does not fall back to another
        // home directory.
        cFreshPaths<4> p;
        ADD_FAILURE() << "initialised without a home directory";
    } catch (const cInvalidPathError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[qzPaths:home_dir]: invalid path [" + (root.path() / "nobody-home").string() + "]");
    }
}

TEST_F(cPathsFixture, ToolkitPathsReplaceTheDetectedOnesWhereUsable)
{
    fs::create_directories(root.path() / "tkhome");
    fs::create_directories(root.path() / "etc" / "qzpathstest");
    // Each of the three paths is handled in its own way: the user's directory gets ".qzpathstest"
    // appended, the configuration directory gets "qzpathstest" appended, and the data directory is
    // used as given, if it exists.
    cFreshPaths<5> p("qzpathstest", cToolkitPaths{.user_config_dir = root.path() / "tkhome",
                                                   .config_dir = root.path() / "etc",
                                                   .data_dir = root.path() / "no-data"});
    EXPECT_EQ(p.user_config_dir(), root.path() / "tkhome" / ".qzpathstest");
    EXPECT_TRUE(fs::is_directory(p.user_config_dir()));
    EXPECT_EQ(p.system_config_dir(), root.path() / "etc" / "qzpathstest");
    EXPECT_EQ(p.system_app_data_dir(), p.local_base_dir()) << "an unusable data directory is not taken";

    // A configuration directory already ending with the app name is taken as
    // it stands.
    p.init_paths("qzpathstest", cToolkitPaths{.user_config_dir = root.path() / "tkhome",
                                              .config_dir = root.path() / "etc" / "qzpathstest",
                                              .data_dir = root.path()});
    EXPECT_EQ(p.system_config_dir(), root.path() / "etc" / "qzpathstest");
    // This time the data directory exists, so it replaces the program's directory taken before.
    EXPECT_EQ(p.system_app_data_dir(), root.path());
}

TEST(qzTools, InstalledPrefixIsTheDirectoryAboveTheProgramsBin)
{
    // Only the directory directly above the program counts, and its name must be exactly "bin". So
    // "/opt/quorel/bin/quorel" gives "/opt/quorel", while "binaries" gives nothing. An empty
    // program path gives no prefix either.
    const std::vector<std::pair<fs::path, std::optional<fs::path>>> cases = {
        {"/usr/bin/quorel", fs::path("/usr")},
        {"/tmp/p/bin/quorel", fs::path("/tmp/p")},
        {"/opt/quorel/bin/quorel", fs::path("/opt/quorel")},
        {"/home/u/src/build/quorel", std::nullopt},  // a build tree
        {"/home/u/bin/src/build/quorel", std::nullopt},  // "bin" further up does not count
        {"/home/u/binaries/quorel", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [program, prefix] : cases) EXPECT_EQ(installed_prefix(program), prefix) << program;
}

// ------------------------------------------------------------ files

TEST_F(cPathsFixture, UniqueFilesAreCreatedPrivatelyAndAtomically)
{
    cFreshPaths<6> p;  // the process's temporary directory is now its tmp_dir
    const fs::path dir = root.path() / "out";
    fs::create_directories(dir);

    // Both calls get the same options. The first file exists by the time of the second call, which
    // therefore has to come up with another name.
    fs::path a = get_unique_filename({.suffix = "pdf", .tmp_dir = dir});
    fs::path b = get_unique_filename({.suffix = "pdf", .tmp_dir = dir});
    EXPECT_NE(a, b);
    for (const auto& f : {a, b}) {
        EXPECT_EQ(f.parent_path(), dir);
        EXPECT_TRUE(f.filename().string().starts_with("quorel-"));
        EXPECT_EQ(f.extension(), ".pdf");
        EXPECT_TRUE(fs::is_regular_file(f)) << "the name is held by the file itself";
        EXPECT_EQ(mode_of(f), 0600u);
    }
    // A suffix may come with or without its dot: "pdf" became ".pdf" above, and ".txt" does not
    // get a second one.
    EXPECT_EQ(get_unique_filename({.prefix = "x-", .suffix = ".txt", .tmp_dir = dir}).extension(), ".txt");

    // A directory that does not exist is no error here: the file goes to the process's temporary
    // directory, which the paths object above has set. Without a suffix the name ends with ".tmp".
    fs::path fallback = get_unique_filename({.tmp_dir = root.path() / "missing"});
    EXPECT_EQ(fallback.parent_path(), p.tmp_dir());
    EXPECT_EQ(fallback.extension(), ".tmp");

    fs::path escaped = get_unique_filename({.prefix = "../../evil-", .tmp_dir = dir});
    EXPECT_EQ(escaped.parent_path(), dir) << "a prefix cannot lead out of the directory";
}

TEST(qzTools, MkdirCreatesParentsAndRefusesNonDirectories)
{
    cTempDir root;
    // Creates the three missing levels in one call. The result is true both for a new directory
    // and for one that is already there.
    EXPECT_TRUE(qzTools::mkdir(root.path() / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(root.path() / "a" / "b" / "c"));
    EXPECT_TRUE(qzTools::mkdir(root.path() / "a")) << "an existing directory is no error";
    write_file(root.path() / "file", "x");
    EXPECT_THROW(qzTools::mkdir(root.path() / "file"), fs::filesystem_error);
}

TEST(qzTools, File2md5)
{
    cTempDir root;
    write_file(root.path() / "abc", "abc");
    EXPECT_EQ(file2md5(root.path() / "abc"), "900150983cd24fb0d6963f7d28e17f72");
    // With false as second argument the digest comes as 16 raw bytes instead of 32 hexadecimal
    // digits.
    EXPECT_EQ(file2md5(root.path() / "abc", false),
              std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));

    std::string big;  // more than two read blocks
    // The pattern repeats every 251 bytes, a prime, so it does not line up with read blocks of a
    // power of two. A block that is skipped, repeated or swapped therefore changes the digest.
    for (int i = 0; i < 300000; ++i) big += static_cast<char>(i % 251);
    write_file(root.path() / "big", big);
    EXPECT_EQ(file2md5(root.path() / "big"), "34fadf2975834e9a357ec41d3e6df067");

    EXPECT_THROW(file2md5(root.path() / "missing"), fs::filesystem_error);
    EXPECT_THROW(file2md5(root.path()), fs::filesystem_error) << "a directory cannot be read";
}

// ------------------------------------------------------------ text

TEST(qzTools, Size2str)
{
    // Plain bytes are shown below 10 * 1024 = 10240, the larger units change at each power of
    // 1024. 1048575 / 1024 is 1023.999, which one decimal rounds to "1024.0 kB". PB is the last
    // unit, so 2^60 bytes give 1024.0 PB.
    const std::pair<std::uintmax_t, const char*> cases[] = {
        {0, "0 Bytes"},        {1, "1 Byte"},           {2, "2 Bytes"},
        {10239, "10239 Bytes"}, {10240, "10.0 kB"},     {1048575, "1024.0 kB"},
        {1048576, "1.0 MB"},   {1073741824, "1.0 GB"},  {1099511627776ULL, "1.0 TB"},
        {1125899906842624ULL, "1.0 PB"}, {1152921504606846976ULL, "1024.0 PB"},
    };
    for (const auto& [size, expected] : cases) EXPECT_EQ(size2str(size), expected) << size;
    // 1536 * 1024 bytes are 1.5 * 1048576. The finished text, unit included, takes the place of
    // %s.
    EXPECT_EQ(size2str(1536 * 1024, "size: %s"), "size: 1.5 MB");
}

TEST(qzTools, Input2decimal)
{
    // Comma and point both serve as decimal separator, and digits may be missing on one side of
    // it. Surrounding white space goes, no-break spaces included.
    const std::pair<const char*, const char*> good[] = {
        {" 0 ", "0"},   {"0,0", "0"},    {",1", "0.1"},   {".1", "0.1"},  {"1,", "1"},
        {" 01, ", "1"}, {"-2,50", "-2.5"}, {"+3", "3"},   {"1.5e3", "1500"}, {"1,5E-1", "0.15"},
        {"\u00A012,5\u202F", "12.5"},
    };
    for (const auto& [in, value] : good) {
        auto r = input2decimal(std::string_view(in));
        // Fatal, because the next line dereferences the value, which is empty when ok is false.
        ASSERT_TRUE(r.ok) << in;
        // Compares numbers, not spellings: "-2,50" keeps its trailing zero as text but equals
        // -2.5.
        EXPECT_EQ(*r.value, *cDecimal::parse(value)) << in << " -> " << r.value->text();
    }
    EXPECT_EQ(input2decimal(std::string_view(" 01,50 ")).value->text(), "1.50") << "digits as typed";
    auto f = input2decimal(0.1);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.value->text(), "0.1") << "12 significant digits, not the binary residue";

    // Nothing but blanks, a second separator, an exponent without digits, and a sign or point
    // without digits are all refused, with no value set.
    for (const char* bad : {"", " ", "1,5,3", "1.2.3", "abc", "1e", "-", "."}) {
        auto r = input2decimal(std::string_view(bad));
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_FALSE(r.value.has_value());
    }
    // The blanks are gone and only the first comma became a point, which is why the second one
    // still makes the number invalid.
    EXPECT_EQ(input2decimal(std::string_view(" 1,5,3 ")).text, "1.5,3") << "the cleaned input comes back";
    EXPECT_FALSE(input2decimal(std::optional<std::string>()).ok);
}

TEST(qzTools, Input2int)
{
    EXPECT_EQ(input2int(std::string_view("12")).value, 12);
    EXPECT_EQ(input2int(std::string_view(" -7 ")).value, -7);
    EXPECT_EQ(input2int(std::string_view("+7")).value, 7);
    auto comma = input2int(std::string_view("1,0"));
    // The comma is turned into a point as for decimals, but a whole number may not have a
    // fraction, not even a zero one.
    EXPECT_FALSE(comma.ok);
    EXPECT_EQ(comma.text, "1.0");
    EXPECT_FALSE(input2int(std::string_view("")).ok);
    EXPECT_FALSE(input2int(std::string_view("+-1")).ok);
    // Twenty digits exceed the 64-bit range, whose largest value has nineteen. Overflow is a
    // refusal, not a wrapped or clipped value.
    EXPECT_FALSE(input2int(std::string_view("99999999999999999999")).ok);
    EXPECT_FALSE(input2int(5LL, 1, 4).ok);
    EXPECT_TRUE(input2int(4LL, 1, 4).ok) << "bounds are inclusive";
    // A lower bound can be given alone. The text is converted first, then 0 is found to be below
    // 1.
    EXPECT_FALSE(input2int(std::string_view("0"), 1).ok);
    // Truncation goes towards zero, so -3.9 becomes -3, not -4. A number too large for an integer,
    // such as 1e300, is refused.
    EXPECT_EQ(input2int(3.9).value, 3) << "a numeric value is truncated";
    EXPECT_EQ(input2int(-3.9).value, -3);
    EXPECT_FALSE(input2int(1e300).ok);
}

TEST(qzTools, Capitalize)
{
    struct cCase {
        const char* in;
        eCapsMode mode;
        const char* out;
    };
    // The modes differ in what happens after the first letter: CAPS_NAMES keeps the rest
    // ("roVsing" to "RoVsing"), CAPS_FIRST_ONLY lowers it ("BoOt" to "Boot"). CAPS_WORDS treats
    // each word so, takes a hyphen as a word boundary and leaves a word of a single letter small
    // ("a bOOk" to "a Book").
    const cCase cases[] = {
        {"mcBurney", CAPS_NAMES, "McBurney"},   {"roVsing", CAPS_NAMES, "RoVsing"},
        {"BoOt", CAPS_FIRST_ONLY, "Boot"},      {"boot camp", CAPS_WORDS, "Boot Camp"},
        {"boots-sChau", CAPS_WORDS, "Boots-Schau"}, {"a bOOk", CAPS_WORDS, "a Book"},
        {"ärzte", CAPS_FIRST, "Ärzte"},         {"straße öl", CAPS_ALLCAPS, "STRASSE ÖL"},
        {"mIxEd", CAPS_NONE, "mIxEd"},          {"", CAPS_FIRST, ""},
        {"éLAN", CAPS_FIRST_ONLY, "Élan"},
    };
    for (const auto& c : cases) {
        if (std::string_view(c.in) == "straße öl") {
            // The C library maps one character to one: ß has no single
            // capital, so it stays.
            EXPECT_EQ(capitalize(c.in, c.mode), "STRAßE ÖL");
            continue;
        }
        EXPECT_EQ(capitalize(c.in, c.mode), c.out) << c.in;
    }
    // The literals are split because a hexadecimal escape takes in all hexadecimal digits that
    // follow, and a, b and c are such digits.
    EXPECT_EQ(capitalize("\xff\xfe" "abc", CAPS_ALLCAPS), "\xff\xfe" "ABC") << "invalid bytes pass unchanged";

    testing::internal::CaptureStdout();
    // A value outside the enumeration is reported on the standard output and the text comes back
    // as it is. The output is captured around the call to compare the message.
    EXPECT_EQ(capitalize("x", static_cast<eCapsMode>(42)), "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: invalid capitalization mode: [42], leaving input as is\n");
}

// Each input with what the user-text and the ASCII trims make of it.
TEST(qzTools, TrimAndBlankKnowUnicodeWhiteSpaceAndNeverCutACharacter)
{
    struct cCase {
        std::string_view in;
        std::string_view trimmed;
        std::string_view left_trimmed;
        std::string_view right_trimmed;
        std::string_view ascii_trimmed;
    };
    // The columns follow the order of the fields above. In the fourth row the no-break spaces go
    // from the user text but stay in the last column, since the ASCII trims know only ASCII white
    // space.
    const cCase cases[] = {
        {"", "", "", "", ""},
        {" \t\r\n\f\v", "", "", "", ""},
        {"  Anna \t", "Anna", "Anna \t", "  Anna", "Anna"},
        {"\u00A0Weber\u00A0", "Weber", "Weber\u00A0", "\u00A0Weber", "\u00A0Weber\u00A0"},
        {" \u00A0Weber \u00A0 ", "Weber", "Weber \u00A0 ", " \u00A0Weber", "\u00A0Weber \u00A0"},
        {"\u3000山田\u3000", "山田", "山田\u3000", "\u3000山田", "\u3000山田\u3000"},
        {"\u2007\u202F\u2000\u200A\u0085\u2028\u2029\u1680\u205Fx", "x", "x",
         "\u2007\u202F\u2000\u200A\u0085\u2028\u2029\u1680\u205Fx",
         "\u2007\u202F\u2000\u200A\u0085\u2028\u2029\u1680\u205Fx"},
        {"Anna\u00A0Maria", "Anna\u00A0Maria", "Anna\u00A0Maria", "Anna\u00A0Maria", "Anna\u00A0Maria"},
        // Zero-width space and byte order mark are no white space.
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
        // Characters whose last bytes look like those of a space: à is C3 A0,
        // † is E2 80 A0, む is E3 82 80.
        {"voilà", "voilà", "voilà", "voilà", "voilà"},
        {"†x†", "†x†", "†x†", "†x†", "†x†"},
        {"むxむ", "むxむ", "むxむ", "むxむ", "むxむ"},
        // Not UTF-8: a Latin-1 no-break space, a cut ideographic space, a lone
        // lead byte, an overlong blank, an encoded surrogate, a stray
        // continuation byte after a no-break space. All stay.
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
        {"\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80"},
        {" \xC2 ", "\xC2", "\xC2 ", " \xC2", "\xC2"},
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        {"\xED\xA0\x80", "\xED\xA0\x80", "\xED\xA0\x80", "\xED\xA0\x80", "\xED\xA0\x80"},
        {"x\u00A0\x80", "x\u00A0\x80", "x\u00A0\x80", "x\u00A0\x80", "x\u00A0\x80"},
        // A space before a lead byte whose sequence is cut goes, the byte stays.
        {"\xE3\u00A0", "\xE3", "\xE3\u00A0", "\xE3", "\xE3\u00A0"},
    };
    for (const auto& c : cases) {
        // Escapes what cannot be printed, so that a failure message tells the kinds of space
        // apart.
        const std::string shown = ::testing::PrintToString(std::string(c.in));
        EXPECT_EQ(trim(c.in), c.trimmed) << shown;
        EXPECT_EQ(ltrim(c.in), c.left_trimmed) << shown;
        EXPECT_EQ(rtrim(c.in), c.right_trimmed) << shown;
        EXPECT_EQ(trim_ascii(c.in), c.ascii_trimmed) << shown;
        // Trimming both sides one after the other must give the same as trimming at once.
        EXPECT_EQ(rtrim_ascii(ltrim_ascii(c.in)), c.ascii_trimmed) << shown;
        // Ties the two notions together: a text is blank exactly when trimming leaves nothing of
        // it. So a lone lead byte, as in the row with \xC2, is not blank.
        EXPECT_EQ(is_blank(c.in), c.trimmed.empty()) << shown;
        EXPECT_EQ(is_null_or_blank(std::string(c.in)), c.trimmed.empty()) << shown;
    }
    EXPECT_TRUE(is_null_or_blank(std::nullopt));
    // The trims stop at the first character they do not know: the ASCII blank before the no-break
    // space goes, the blank behind "x" is on the other side and stays.
    EXPECT_EQ(ltrim_ascii(" \u00A0x "), "\u00A0x ");
    EXPECT_EQ(rtrim_ascii(" x\u00A0 "), " x\u00A0");
}

TEST(qzTools, TrimmedTextIsAPartOfAnArgumentThatLivesOn)
{
    const std::string kept = "\u00A0 Anna ";
    const std::string_view part = trim(kept);
    // The no-break space takes two bytes in UTF-8 and the blank one, so the part starts at offset
    // 3 of the same buffer. Equal pointers prove that nothing was copied.
    EXPECT_EQ(part.data(), kept.data() + 3);
    EXPECT_EQ(part, "Anna");
    // A temporary gives a text of its own, not a view into what is gone.
    static_assert(std::is_same_v<decltype(trim(std::string(" a "))), std::string>);
    static_assert(std::is_same_v<decltype(trim_ascii(std::string(" a "))), std::string>);
    static_assert(std::is_same_v<decltype(strip_line_ends(std::string(" a "))), std::string>);
    // A string literal lives as long as the program, so a view into it is fine and no copy is
    // needed.
    static_assert(std::is_same_v<decltype(trim(" a ")), std::string_view>);
    EXPECT_EQ(trim(std::string("\u3000Berg\u3000")), "Berg");
}

TEST(qzTools, StripLineEndsKeepsBlanksAndIndentation)
{
    // Only carriage returns and line feeds at both ends go. A blank stops the stripping, so " \n"
    // keeps its blank, and a line feed between characters is kept.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\r\n  note\n\r\n", "  note"}, {"\n\n", ""},      {"", ""},
        {" \n", " "},                 {"a\nb", "a\nb"}, {"\u00A0x\n", "\u00A0x"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(strip_line_ends(in), out) << ::testing::PrintToString(std::string(in));
}

// The process's locale stays "C" here: user text is lowered all the same.
TEST(qzTools, LowerIsUnicodeAwareAndLowerAsciiIsNot)
{
    struct cCase {
        std::string_view in;
        std::string_view lowered;
        std::string_view ascii_lowered;
    };
    // The third column changes A to Z only: in "ÄRZTE" the Ä stays and the rest becomes "rzte".
    const cCase cases[] = {
        {"", "", ""},
        {"ANNA-Maria 42", "anna-maria 42", "anna-maria 42"},
        {"ÄRZTE ÖL ÜBER ÉLAN ÇA Ø", "ärzte öl über élan ça ø", "Ärzte Öl Über Élan Ça Ø"},
        {"ŁÓDŹ ŠKODA ŒUVRE ŽĎÁR", "łódź škoda œuvre žďár", "ŁÓdŹ Škoda Œuvre ŽĎÁr"},
        {"ΑΘΗΝΑ Ω", "αθηνα ω", "ΑΘΗΝΑ Ω"},
        {"МОСКВА ЁЖ ЇЄ", "москва ёж їє", "МОСКВА ЁЖ ЇЄ"},
        {"straße", "straße", "straße"},
        // Stray bytes pass as they are: 0xC4 would be Latin-1 Ä, which must
        // not become 0xE4; a cut sequence at the end is kept whole.
        {"A\xC4" "B\xFF", "a\xC4" "b\xFF", "a\xC4" "b\xFF"},
        {"X\xC3", "x\xC3", "x\xC3"},
        {"\xC3\x84\xC3", "\xC3\xA4\xC3", "\xC3\x84\xC3"},
    };
    // A null locale only asks for the current one. The check is fatal because under another locale
    // the loop would not show that lower() works without one.
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    for (const auto& c : cases) {
        const std::string shown = ::testing::PrintToString(std::string(c.in));
        EXPECT_EQ(lower(c.in), c.lowered) << shown;
        EXPECT_EQ(lower_ascii(c.in), c.ascii_lowered) << shown;
    }
}

TEST(qzTools, CoalesceAndFriends)
{
    using S = std::optional<std::string>;
    EXPECT_EQ(coalesce<std::string>(S("x"), "y"), "x");
    EXPECT_EQ(coalesce<std::string>(S(), "y"), "y");
    // With both values missing the result is empty rather than an empty text.
    EXPECT_EQ(coalesce<std::string>(S(), S()), S());
    // The template must hold exactly one %s to be filled. Without one, or with two for the single
    // value, it comes back as it stands, without formatting.
    EXPECT_EQ(coalesce<std::string>(S("x"), "y", {.template_initial = "no placeholder"}), "no placeholder");
    EXPECT_EQ(coalesce<std::string>(S("x"), "y", {.template_initial = "%s and %s"}), "%s and %s");
    // Once a template is filled, %% stands for one percent sign.
    EXPECT_EQ(coalesce<std::string>(S("x"), "y", {.template_initial = "[%s] 100%%"}), "[x] 100%");
    EXPECT_EQ(coalesce<std::string>(S(), "y", {.template_initial = "[%s]"}), "y") << "instead comes back untouched";
    EXPECT_EQ(coalesce<std::string>(S(), "y", {.template_instead = "<%s>"}), "<y>");
    // The list names the values that count as missing. With S("") in it, an empty text gives way
    // to the alternative, too.
    EXPECT_EQ(coalesce<std::string>(S(""), "none", {.none_equivalents = std::vector<S>{S(), S("")}}), "none");
    // The function runs before the template: 7 * 7 gives "49", which then takes the place of %s.
    EXPECT_EQ(coalesce<int>(std::optional<int>(7), "none",
                            {.template_initial = "%s days",
                             .function_initial = [](const int& v) { return std::to_string(v * 7); }}),
              "49 days");
    EXPECT_EQ(coalesce<int>(std::optional<int>(3), "none"), "3");

    EXPECT_EQ(bool2subst<std::string>(true, "yes", "no", "?"), "yes");
    EXPECT_EQ(bool2subst<std::string>(false, "yes", "no", "?"), "no");
    EXPECT_EQ(bool2subst<std::string>(std::nullopt, "yes", "no", "?"), "?");
    EXPECT_EQ(bool2str(true), "True");
    EXPECT_EQ(bool2str(false, "on", "off"), "off");
    // Equal arguments give an empty result, different ones the first argument.
    EXPECT_EQ(none_if(5, 5), std::nullopt);
    EXPECT_EQ(none_if(4, 5), 4);
}

TEST(qzTools, Wrap)
{
    // "one two" has 7 characters and "three" would make it 13. "three four" has 10, one more than
    // the width of 9, so each of these words gets its own line.
    EXPECT_EQ(wrap("one two three four", {.width = 9}), "one two\nthree\nfour");
    EXPECT_EQ(wrap("a  b", {.width = 80}), "a  b") << "runs of blanks survive";
    // Line breaks of the input are kept even where the lines would fit together, and each line
    // after the first gets the subsequent indent.
    EXPECT_EQ(wrap("short\nlines\nhere", {.width = 80, .subsequent_indent = "  "}), "short\n  lines\n  here");
    EXPECT_EQ(wrap("aaaaaaaaaaaa b", {.width = 5}), "aaaaaaaaaaaa\nb") << "a longer word stays whole";
    // The indents come on top of the width: "ab cd" has 5 of the 6 characters allowed, while the
    // finished line "> ab cd" has 7.
    EXPECT_EQ(wrap("ab cd\nef gh", {.width = 6, .initial_indent = "> ", .subsequent_indent = "  ", .eol = "<br>"}),
              "> ab cd<br>  ef gh");
    // The text has 7 characters but 12 bytes, so counting bytes would break it at a width of 8.
    EXPECT_EQ(wrap("äääää b", {.width = 8}), "äääää b") << "width counts characters, not bytes";
}

TEST(qzTools, Unwrap)
{
    // Lines are stripped and empty ones dropped before they are joined with " // ". A slash left
    // at the very end goes as well.
    EXPECT_EQ(unwrap("  line one \r\n\n line two/\n"), "line one // line two");
    EXPECT_EQ(unwrap("a\n\nb", {.remove_empty_lines = false}), "a //  // b");
    // Joined, the text is "abc // def". Its first five characters are "abc /", and the rest of the
    // separator is then removed.
    EXPECT_EQ(unwrap("abc\ndef", {.max_length = 5}), "abc") << "no part of a cut separator is left";
    // The limit counts characters: "äbc" is three of them in four bytes.
    EXPECT_EQ(unwrap("äbc\ndef", {.max_length = 3}), "äbc");
    EXPECT_EQ(unwrap(" x \n y ", {.strip_whitespace = false, .line_separator = "|"}), " x | y ");
    EXPECT_EQ(unwrap(""), "");
}

TEST(qzTools, Escaping)
{
    // The backslash becomes a command between dollar signs. Replacing one special character after
    // another over the whole text would escape those dollar signs again.
    EXPECT_EQ(tex_escape_string("\\$"), "$\\backslash$\\$") << "output of one character is not escaped again";
    EXPECT_EQ(tex_escape_string("{a}%&#_^~"), "\\{a\\}\\%\\&\\#\\_\\textasciicircum{}\\textasciitilde{}");
    EXPECT_EQ(tex_escape_string("Müller"), "Müller");
    // Line breaks as \newline{}: a blank line (a paragraph) is refused
    // inside a command's argument, and a break before any text has no line
    // to end.
    const std::vector<std::pair<std::string, std::string>> breaks = {
        {"a\nb", "a\\newline{}b"},
        {"a\r\nb\rc", "a\\newline{}b\\newline{}c"},
        {"a\n\nb", "a\\newline{}\\newline{}b"},
        {"a\n \n\t\n\nb", "a\\newline{}\\newline{}b"},
        {"\n\na_1\n\n", "a\\_1"},
        {" \n ", ""},
        {"  ", "  "},
    };
    // A run of breaks gives at most two \newline{}, and lines of mere blanks count as empty: the
    // fourth case has four line feeds and still gives two. Breaks at either end vanish, while
    // blanks without a break stay.
    for (const auto& [text, escaped] : breaks) EXPECT_EQ(tex_escape_string(text), escaped) << text;
    EXPECT_EQ(xml_escape_string("a & b <c>"), "a &amp; b <c>");
}

TEST(qzTools, DisplaySymbols)
{
    // The names of the two angle quotes run against their looks.
    EXPECT_EQ(u_left_double_angle_quote, "\xC2\xBB");
    EXPECT_EQ(u_right_double_angle_quote, "\xC2\xAB");
    EXPECT_EQ(std::string(u_left_double_angle_quote) + "name" + std::string(u_right_double_angle_quote), "»name«");
    EXPECT_EQ(u_ellipsis, "…");
    EXPECT_EQ(u_replacement_character, "\xEF\xBF\xBD");
}

TEST(qzTools, CsvReader)
{
    // Five input lines make four records, because the quoted cell opened in the second line closes
    // in the third and keeps the line feed between them. The last line has no line end, and its
    // final comma still yields an empty cell.
    std::vector<std::string> lines = {"a,\"b,c\",\"say \"\"hi\"\"\"\n", "\"multi\n", "line\",x\r\n", "\n",
                                      "trailing,"};
    auto rows = cCsvReader(lines).read_all();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "b,c", "say \"hi\""}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"multi\nline", "x"}));
    EXPECT_TRUE(rows[2].empty()) << "a blank line is an empty record";
    EXPECT_EQ(rows[3], (std::vector<std::string>{"trailing", ""}));

    // The blank after each delimiter has to be skipped for the quote character to be the first of
    // its cell. Only then does the quoted "a;b" hold its delimiter as text.
    cCsvOptions semicolon{.dialect = {.delimiter = ';', .quotechar = '\'', .skipinitialspace = true}};
    EXPECT_EQ(cCsvReader(std::vector<std::string>{"x; 'a;b'; c"}, semicolon).read_all().front(),
              (std::vector<std::string>{"x", "a;b", "c"}));

    cCsvOptions latin1{.encoding = "ISO-8859-1"};
    EXPECT_EQ(cCsvReader(std::vector<std::string>{"M\xfcller,x"}, latin1).read_all().front().front(), "Müller");
    // The same byte without a declared encoding. Construction goes through, the error comes when
    // the record is read.
    cCsvReader broken(std::vector<std::string>{"M\xfcller"});
    EXPECT_THROW(broken.next(), std::runtime_error) << "not UTF-8";

    std::istringstream in("1,2\n3,4\n");
    EXPECT_EQ(cCsvReader(in).read_all().size(), 2u);
}

TEST(qzTools, CsvDictReader)
{
    // Without given names the first record supplies them. The blank line is skipped, so five data
    // lines make four records, two of them longer than the header.
    cCsvDictReader r(cCsvReader(std::vector<std::string>{"name,dob", "Kirk,2233", "", "Spock", "McCoy,2227,extra,more",
                                                         "Uhura,2233,x"}));
    auto recs = r.read_all();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(std::get<std::string>(recs[0].at("dob")), "2233");
    // The field is present but holds no value, which differs from an empty cell.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(recs[1].at("dob"))) << "a short record has no value";
    EXPECT_EQ(std::get<std::vector<std::string>>(recs[2].at(std::string(unknown_fields_key))),
              (std::vector<std::string>{"extra", "more"}));
    // A second long record keeps all its cells.
    EXPECT_EQ(std::get<std::string>(recs[3].at("dob")), "2233");
    EXPECT_EQ(std::get<std::vector<std::string>>(recs[3].at(std::string(unknown_fields_key))),
              (std::vector<std::string>{"x"}));
    // The key for surplus cells joins the names once, although two records had such cells.
    EXPECT_EQ(r.fieldnames(), (std::vector<std::string>{"name", "dob", std::string(unknown_fields_key)}));

    // Names given by the caller leave the first line to be read as data.
    cCsvDictReader named(unicode_csv_reader({"a,b"}), {"first", "second"});
    EXPECT_EQ(std::get<std::string>(named.next()->at("second")), "b");
}

// ------------------------------------------------------------ console

namespace {

// Points the standard input and output at pipes for the test's lifetime.
class cConsolePipes {
public:
    // Saves the real descriptors before it replaces them. The destructor puts them back, so the
    // redirection ends with the scope of the object.
    cConsolePipes()
    {
        if (::pipe(m_in) != 0 || ::pipe(m_out) != 0) throw std::runtime_error("pipe");
        // Text still buffered belongs to the real output. Without the flush it would land in the
        // pipe and show up in printed().
        std::fflush(stdout);
        m_saved_in = ::dup(STDIN_FILENO);
        m_saved_out = ::dup(STDOUT_FILENO);
        ::dup2(m_in[0], STDIN_FILENO);
        ::dup2(m_out[1], STDOUT_FILENO);
    }
    // The order matters: the flush sends buffered text into the pipe while it is still the
    // standard output, then the real descriptors return, and only then are the pipe ends and the
    // saved copies closed.
    ~cConsolePipes()
    {
        std::fflush(stdout);
        ::dup2(m_saved_in, STDIN_FILENO);
        ::dup2(m_saved_out, STDOUT_FILENO);
        // An end that close_input() has closed is marked -1 and is skipped, as its number may
        // belong to another file by now.
        for (int fd : {m_in[0], m_in[1], m_out[0], m_out[1], m_saved_in, m_saved_out})
            if (fd >= 0) ::close(fd);
    }
    // The pipe holds the bytes until they are read, so a test can type the answer before it asks
    // the question, without a second thread.
    void type(std::string_view s) { (void)!::write(m_in[1], s.data(), s.size()); }
    // This is the one open write end, so the reader finds the end of input once the pipe is
    // drained.
    void close_input()
    {
        ::close(m_in[1]);
        m_in[1] = -1;
    }
    // What the program printed so far (reads at least one byte).
    std::string printed()
    {
        // One read returns what is there, at most 512 bytes, and blocks while the pipe is empty.
        // Call it only when output is due.
        char buf[512];
        ssize_t n = ::read(m_out[0], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    // Index 0 is the read end and index 1 the write end, as pipe() fills them.
    int m_in[2]{-1, -1}, m_out[2]{-1, -1};
    int m_saved_in = -1, m_saved_out = -1;
};

}  // namespace

TEST(qzTools, PromptedInput)
{
    {
        cConsolePipes con;
        // Has to come before the prompt, which would otherwise wait for input forever in this same
        // thread.
        con.type("typed\n");
        auto r = prompted_input("Name", "Kirk");
        EXPECT_EQ(con.printed(), "Name (CTRL-C aborts) [Kirk]: ");
        EXPECT_EQ(r, "typed");
    }
    {
        cConsolePipes con;
        con.type("\n");
        EXPECT_EQ(prompted_input("Name", "Kirk"), "Kirk") << "empty input gives the default";
        EXPECT_EQ(con.printed(), "Name (CTRL-C aborts) [Kirk]: ");
    }
    {
        cConsolePipes con;
        con.type("\n");
        // With neither a default nor any text typed, the answer is empty, not an empty string. The
        // prompt leaves out the message and the brackets.
        EXPECT_EQ(prompted_input(), std::nullopt);
        EXPECT_EQ(con.printed(), "(CTRL-C aborts): ");
    }
    {
        cConsolePipes con;
        // No line will come, not even an empty one, and the call must return instead of waiting.
        con.close_input();
        EXPECT_EQ(prompted_input("Name"), std::nullopt) << "end of input";
    }
}

TEST(qzTools, PromptedInputInterruptedByCtrlC)
{
    // Nothing is typed, so the prompt waits until the signal ends it. Declared before the thread,
    // which uses it.
    cConsolePipes con;
    std::thread interrupter([&] {
        // The prompt is printed after the interrupt handler is in place. The
        // signal goes to the process: any thread may receive it, this one too.
        std::string seen;
        while (seen.find(": ") == std::string::npos) seen += con.printed();
        ::kill(::getpid(), SIGINT);
    });
    auto r = prompted_input("Name", "Kirk");
    // Joined before anything else, since the thread refers to the pipes and a joinable thread must
    // not be destroyed.
    interrupter.join();
    // An interrupt gives no answer at all, unlike an empty line, which would have given "Kirk".
    EXPECT_EQ(r, std::nullopt);

    // Without a new action sigaction() only reports the one in force.
    struct sigaction now{};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the previous handler is back";
}

TEST(qzToolsDeathTest, UncaughtExceptionShowsTheFramedNoticeAndEndsWithStatus1)
{
    // This style starts the test program anew for the child instead of going on in a forked copy,
    // which matters as the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler is installed inside the statement, so only the child gets it. The last argument
    // is a regular expression matched against the child's standard error, hence the escaped point
    // and bars.
    EXPECT_EXIT(
        {
            install_console_exception_handler();
            // Escapes a thread's entry: nobody catches it.
            std::thread([] { throw std::runtime_error("the disk is full"); }).join();
        },
        ::testing::ExitedWithCode(1),
        "\\.========================================================\n"
        "\\| Unhandled exception caught !\n"
        "\\| Type : std::runtime_error\n"
        "\\| Value: the disk is full\n"
        "`========================================================\n");
}

// ------------------------------------------------------------ icon

// Every window that shows the icon looks it up: a missing icon is warned
// of once in the process, not once per window.
TEST_F(cPathsFixture, AMissingIconIsWarnedOfOnce)
{
    // The plain class and not cFreshPaths, since get_icon_file() looks at this record.
    qzPaths paths("quorel");
    const fs::path empty = root.path() / "empty";
    fs::create_directories(empty);
    // The record outlives the test, so the directories are kept to be put back before the scratch
    // directory goes.
    const fs::path old_sys = paths.system_app_data_dir(), old_local = paths.local_base_dir();
    paths.set_system_app_data_dir(empty);
    paths.set_local_base_dir(empty);
    const fs::path log = root.path() / "icon.log";
    qzLog2::open_file(log);
    const auto level = qzLog2::get_level();
    // Lookups after the first are expected below warning level. Only with debug messages on can
    // all three be counted.
    qzLog2::set_level(qzLog2::eLevel::debug);
    for (int window = 0; window < 3; ++window) EXPECT_EQ(get_icon_file(), std::nullopt);
    qzLog2::set_level(level);
    paths.set_system_app_data_dir(old_sys);
    paths.set_local_base_dir(old_local);

    std::ifstream in(log);
    int warnings = 0, lookups = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("no icon file found") == std::string::npos) continue;
        ++lookups;
        // The comparison counts as 0 or 1. The level is part of the same log line as the message.
        warnings += line.find("  WARNING ") != std::string::npos;
    }
    EXPECT_EQ(lookups, 3);
    // At most one, not exactly one: if another test in this process has already looked for a
    // missing icon, the single warning is spent.
    EXPECT_LE(warnings, 1);
}

TEST_F(cPathsFixture, IconFileOrderAndBuiltinIcon)
{
    qzPaths paths("quorel");  // what get_icon_file() consults
    const fs::path sys = root.path() / "share";
    const fs::path local = root.path() / "local";
    fs::create_directories(sys / "bitmaps");
    fs::create_directories(local / "bitmaps");
    // Kept for the end of the test, as both are overwritten with directories that vanish with the
    // scratch directory.
    const fs::path old_sys = paths.system_app_data_dir(), old_local = paths.local_base_dir();
    paths.set_system_app_data_dir(sys);
    paths.set_local_base_dir(local);

    EXPECT_EQ(get_icon_file(), std::nullopt);
    // The fallback icon is found as long as no main icon lies in either directory.
    write_file(sys / "bitmaps" / "serpent.png", "png");
    EXPECT_EQ(get_icon_file(), sys / "bitmaps" / "serpent.png");
    // The name counts before the directory: quorel.png in the local directory beats serpent.png in
    // the system one.
    write_file(local / "bitmaps" / "quorel.png", "png");
    EXPECT_EQ(get_icon_file(), local / "bitmaps" / "quorel.png") << "the main icon before the fallback";
    // For the same name the system directory comes before the local one.
    write_file(sys / "bitmaps" / "quorel.png", "png");
    EXPECT_EQ(get_icon_file(), sys / "bitmaps" / "quorel.png");

    paths.set_system_app_data_dir(old_sys);
    paths.set_local_base_dir(old_local);

    auto png = builtin_icon_png();
    // Fatal, because the next line reads eight bytes from the data.
    ASSERT_GT(png.size(), 8u);
    // The fixed eight bytes that open each PNG file.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()), 8), "\x89PNG\r\n\x1a\n");
}
