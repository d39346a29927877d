// Scanning through XSane, with a stand-in "xsane" first on PATH: a small
// shell script that records its arguments and the settings copy it was
// given, writes the pages as XSane names them (the target's "001" counted
// up) and ends with a chosen exit code. Each test has a home directory of
// its own.

#include "qzScanBackend.hpp"
#include "qzScanTestSupport.hpp"

#include "qzMimeLib.hpp"
#include "qzTestFiles.hpp"
#include "qzTools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

using namespace qzScanBackend;
using namespace qzScanTest;
using qzTestFiles::slurp;
using qzTestFiles::spit;

namespace qzScanXSane_test {

// A key line is followed by its value line. The six keys from filetype to filename-counter-len
// hold values that differ from the forced ones, so a key left alone shows up; the version string
// and the resolution must come through unchanged.
const std::string k_user_settings =
    "\"xsane-version-string\"\n\"0.999\"\n"
    "\"filetype\"\n\".jpg\"\n"
    "\"tmp-path\"\n\"/tmp\"\n"
    "\"working-directory\"\n\"/home/doc/scans\"\n"
    "\"skip-existing-numbers\"\n0\n"
    "\"filename-counter-step\"\n5\n"
    "\"filename-counter-len\"\n1\n"
    "\"resolution\"\n300\n";

struct XSane : ::testing::Test {
    // Members are initialised in the order they are declared, so root has to stay first: the paths
    // below are built from it.
    cTempDir root{"qz-scan-xsane"};
    fs::path home = root.path() / "home";
    fs::path bin = root.path() / "bin";
    fs::path record = root.path() / "record";
    fs::path out = root.path() / "out";
    // Optional, so that SetUp can set the variables once the directories exist and TearDown can
    // restore them at a chosen moment.
    std::optional<cEnv> env_home, env_path;

    void SetUp() override
    {
        for (const auto& d : {home, bin, record, out}) fs::create_directories(d);
        fs::create_directories(home / ".sane" / "xsane");
        // The scanner refuses to work when this file is missing; the test that removes it shows
        // the error.
        spit(home / ".sane" / "xsane" / "xsane.rc", k_user_settings);
        const auto png = qzTools::builtin_icon_png();
        // A real PNG, because the pages are later checked by guess_mimetype. The length is passed
        // along since the data may hold zero bytes, at which a plain C string would end.
        spit(record / "page.png", std::string(reinterpret_cast<const char*>(png.data()), png.size()));
        // HOME has to be set before init_paths, or the paths would still be those of the real
        // home.
        env_home.emplace("HOME", home.string());
        qzTools::qzPaths().init_paths();  // the process record takes the scratch home
        const char* path = std::getenv("PATH");
        // The scratch bin directory comes first, so its "xsane" wins over an installed one. The
        // old PATH stays behind it because the script needs cp.
        env_path.emplace("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        // The default is one page and success; a test that needs something else calls stand_in
        // again, which overwrites the script.
        stand_in(1, 0);
    }
    void TearDown() override
    {
        env_path.reset();
        env_home.reset();
        // Run after HOME is restored, so that the tests that follow do not keep paths into this
        // scratch home.
        qzTools::qzPaths().init_paths();
    }

    // The stand-in writes `pages` pages and ends with `exit_code`.
    void stand_in(int pages, int exit_code)
    {
        const fs::path script = bin / "xsane";
        // The script remembers the previous argument in prev, so the word after --force-filename
        // becomes target and the one after --xsane-rc becomes rc. Cutting "001.png" from a target
        // such as scan-001.png leaves "scan-", to which it adds 001.png, 002.png and so on. The
        // args file is emptied at the start, so it describes the latest run. The pages are written
        // before the exit, even when the exit code reports a failure.
        std::ostringstream s;
        s << "#!/bin/sh\n"
          << "rec='" << record.string() << "'\n"
          << ": > \"$rec/args\"\n"
          << "prev=\n"
          << "for a in \"$@\"; do\n"
          << "  printf '%s\\n' \"$a\" >> \"$rec/args\"\n"
          << "  case \"$prev\" in --force-filename) target=$a ;; --xsane-rc) rc=$a ;; esac\n"
          << "  prev=$a\n"
          << "done\n"
          << "cp \"$rc\" \"$rec/rc-seen\"\n"
          << "prefix=${target%001.png}\n"
          << "i=1\n"
          << "while [ \"$i\" -le " << pages << " ]; do\n"
          << "  cp \"$rec/page.png\" \"$prefix$(printf %03d \"$i\").png\"\n"
          << "  i=$((i+1))\n"
          << "done\n"
          << "exit " << exit_code << "\n";
        spit(script, s.str());
        // The file is started by name from PATH, so it needs the execute bit, which writing it
        // does not give.
        fs::permissions(script, fs::perms::owner_all);
    }

    // The script creates the args file before anything else, so its presence means a start. It
    // stays until a test removes it.
    bool ran() const { return fs::exists(record / "args"); }
    std::vector<std::string> recorded_args() const
    {
        // One argument per line: spaces inside an argument survive, but a line break would split
        // it in two.
        std::vector<std::string> args;
        std::istringstream in(slurp(record / "args"));
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }
    // Spelled out here rather than asked of cXSaneScanner, so that the first test can compare the
    // two.
    fs::path private_copy() const { return home / ".quorel" / "quorel-xsanerc.conf"; }
    fs::path private_backup() const { return home / ".quorel" / "quorel-xsanerc.conf.bak"; }
    std::vector<fs::path> listing(const fs::path& dir) const
    {
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        // A directory iterator gives its entries in no fixed order; sorting makes the result
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace qzScanXSane_test
using namespace qzScanXSane_test;

TEST_F(XSane, IsTheDefaultWayAndItsFilesLieInTheHome)
{
    // This fixture does not choose a backend itself, so the default must still be in force: a test
    // that switches to SANE has to switch back.
    EXPECT_TRUE(use_xsane());
    EXPECT_FALSE(get_devices());
    EXPECT_EQ(cXSaneScanner::xsane_rc_file(), home / ".sane" / "xsane" / "xsane.rc");
    EXPECT_EQ(cXSaneScanner::private_rc_file(), private_copy());
    EXPECT_EQ(cXSaneScanner::private_rc_backup(), private_backup());
}

TEST_F(XSane, ThreePagesComeBackInOrderFromADirectoryNamedLikeAPage)
{
    stand_in(3, 0);
    // The directory's own name holds "001" as well as pattern characters. Replacing the first
    // "001" of the whole path, or treating the path as a pattern, would look in the wrong place.
    const fs::path tmp = root.path() / "tmp-001 [x]*";
    fs::create_directories(tmp);
    // The decoy shares the prefix and the numbering, but not the part between them that belongs to
    // this scan.
    spit(tmp / "qzScannedObj-decoy-001.png", "not ours");

    const auto started = std::chrono::steady_clock::now();
    // A delay of 5 seconds is asked for and less than 4 must pass, which shows that the delay is
    // not waited out.
    const auto pages = acquire_pages_into_files({.delay = std::chrono::seconds(5), .tmpdir = tmp});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "XSane takes no delay";
    ASSERT_EQ(pages.size(), 3u);
    const std::string first = pages[0].filename().string();
    ASSERT_TRUE(first.starts_with("qzScannedObj-") && first.ends_with("-001.png")) << first;
    // What stays is the name up to its last hyphen, so the three expected names differ in their
    // number alone.
    const std::string stem = first.substr(0, first.size() - std::string("001.png").size());
    EXPECT_EQ(pages, (std::vector<fs::path>{tmp / (stem + "001.png"), tmp / (stem + "002.png"), tmp / (stem + "003.png")}));
    for (const auto& p : pages) EXPECT_EQ(qzMimeLib::guess_mimetype(p), "image/png") << p;

    // XSane was told the first page's name; the name reserved for the scan
    // is gone again.
    const auto args = recorded_args();
    // Index 3 is the value after --no-mode-selection, --save and --force-filename; the size is
    // asserted first so that the access stays in range.
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[3], pages[0].string());
    EXPECT_EQ(listing(tmp).size(), 4u) << "the three pages and the decoy";
}

TEST_F(XSane, AGivenNameGetsThePageNumberAndOnlyItsPagesAreFound)
{
    stand_in(2, 0);
    // Names that look like pages of this scan but are not.
    for (const char* decoy : {"letter-001.jpg", "letter-.png", "letter-0a1.png", "letter-002.png.bak",
                              "letterx-003.png", "other-001.png"}) {
        spit(out / decoy, "x");
    }
    // The name fits a page exactly, but it is a directory and must not be returned.
    fs::create_directory(out / "letter-004.png");

    // The extension given is replaced, not kept: letter.jpg leads to letter-001.png.
    const auto pages = acquire_pages_into_files({.filename = out / "letter.jpg"});
    EXPECT_EQ(pages, (std::vector<fs::path>{out / "letter-001.png", out / "letter-002.png"}));
    EXPECT_EQ(recorded_args().at(3), (out / "letter-001.png").string());

    // Relative names are made absolute.
    struct cInDir {
        // Saved before the constructor's body changes directory. The working directory belongs to
        // the whole process, so the destructor puts it back even when the scan throws.
        fs::path old = fs::current_path();
        explicit cInDir(const fs::path& d) { fs::current_path(d); }
        ~cInDir() { fs::current_path(old); }
    };
    stand_in(1, 0);
    std::vector<fs::path> relative;
    {
        cInDir in(out);
        // Declared outside the block and compared after it, when the old working directory is in
        // force again; the returned path must therefore be absolute by itself.
        relative = acquire_pages_into_files({.filename = fs::path("rel")});
    }
    EXPECT_EQ(relative, (std::vector<fs::path>{out / "rel-001.png"}));
}

TEST_F(XSane, LeavingWithoutSavingGivesNoPages)
{
    // With no pages the script's loop does not run and it exits with 0, as when the user closes
    // XSane: an empty result and no error.
    stand_in(0, 0);
    const auto pages = acquire_pages_into_files({.tmpdir = out});
    EXPECT_TRUE(pages.empty());
    EXPECT_TRUE(ran());
    EXPECT_TRUE(listing(out).empty()) << "the reserved name is removed";
}

TEST_F(XSane, AFailingOrMissingXSaneRaisesWithTheCommand)
{
    // The page is written and the exit code is 3: the code decides, not the presence of a page.
    stand_in(1, 3);
    // The command is shown with its words joined by single spaces and no quoting. Both failures
    // below must give this same text.
    const std::string expected = "error starting XSane as [xsane --no-mode-selection --save --force-filename " +
                                 (out / "scan-001.png").string() + " --xsane-rc " + private_copy().string() + "]";
    try {
        acquire_pages_into_files({.filename = out / "scan"});
        FAIL() << "a failed XSane went unnoticed";
    } catch (const cOSError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_TRUE(ran());

    fs::remove(bin / "xsane");
    fs::remove(record / "args");
    // Only the scratch bin directory is left on PATH; with the rest, an installed XSane could be
    // found and started.
    cEnv no_xsane("PATH", bin.string());
    try {
        acquire_pages_into_files({.filename = out / "scan"});
        FAIL() << "a missing XSane went unnoticed";
    } catch (const cOSError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

TEST_F(XSane, AUserWhoNeverRanXSaneIsToldToStartItOnce)
{
    fs::remove(home / ".sane" / "xsane" / "xsane.rc");
    const std::string expected = "XSane not properly installed for this user:\n\n [" +
                                 (home / ".sane" / "xsane" / "xsane.rc").string() +
                                 "] not found\n\nStart XSane once before using it with Quorel.";
    try {
        // Constructing the scanner is enough to raise the error; no scan has to be started.
        cXSaneScanner scanner;
        FAIL() << "XSane's missing settings went unnoticed";
    } catch (const cBackendNotAvailableError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_THROW(acquire_pages_into_files({.filename = out / "scan"}), cBackendNotAvailableError);
    // The check comes before any work: no process was started and no private copy was made.
    EXPECT_FALSE(ran());
    EXPECT_FALSE(fs::exists(private_copy()));
}

TEST_F(XSane, TheArgumentVector)
{
    struct cCase {
        std::optional<fs::path> settings;
        std::optional<std::string> device;
        std::vector<std::string> tail;  // after the fixed part
    };
    // An empty path and an empty string count like no value at all, so they add no argument. The
    // device comes last and has no option in front of it.
    const std::vector<cCase> cases = {
        {std::nullopt, std::nullopt, {}},
        {fs::path(), std::string(), {}},  // the stored settings' "none"
        {fs::path("/etc/scan/practice flatbed"), std::nullopt, {"--device-settings", "/etc/scan/practice flatbed"}},
        {std::nullopt, std::string("net:host:test:0"), {"net:host:test:0"}},
        {fs::path("flatbed"), std::string("test:1"), {"--device-settings", "flatbed", "test:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail.empty() ? "plain" : c.tail.back());
        // The blank in the name shows that the path reaches XSane as one argument and is not split
        // on the way.
        acquire_pages_into_files({.device = c.device, .filename = out / "a b", .xsane_device_settings = c.settings});
        std::vector<std::string> expected = {"--no-mode-selection", "--save", "--force-filename",
                                             (out / "a b-001.png").string(), "--xsane-rc", private_copy().string()};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(recorded_args(), expected);
        std::vector<std::string> argv = {"xsane"};
        argv.insert(argv.end(), expected.begin(), expected.end());
        // command_for returns the whole vector with the program's name first, whereas the script
        // records just what follows it; both must agree.
        EXPECT_EQ(cXSaneScanner(c.settings, c.device).command_for(out / "a b-001.png"), argv);
    }
}

TEST(XSaneSettings, TheSixKeysAreForcedAndEverythingElseStays)
{
    struct cCase {
        const char* what;
        std::string in;
        std::string out;
    };
    const std::vector<cCase> cases = {
        {"a JPEG file type becomes PNG", "\"filetype\"\n\".jpg\"\n", "\"filetype\"\n\".png\"\n"},
        {"the six keys and others",
         k_user_settings,
         "\"xsane-version-string\"\n\"0.999\"\n"
         "\"filetype\"\n\".png\"\n"
         "\"tmp-path\"\n\"/scans/in\"\n"
         "\"working-directory\"\n\"/scans/in\"\n"
         "\"skip-existing-numbers\"\n1\n"
         "\"filename-counter-step\"\n1\n"
         "\"filename-counter-len\"\n3\n"
         "\"resolution\"\n300\n"},
        {"keys get exactly one pair of quotes", "filetype\n\".tiff\"\n\"\"resolution\"\"\n150\n",
         "\"filetype\"\n\".png\"\n\"resolution\"\n150\n"},
        {"keys and values go by position, not by what a line reads",
         "\"printer-name\"\n\"filetype\"\n\"filetype\"\n\".jpg\"\n",
         "\"printer-name\"\n\"filetype\"\n\"filetype\"\n\".png\"\n"},
        {"line ends are made line feeds, one after the last line too", "\"filetype\"\r\n\".jpg\"\r\n\"gamma\"\r\n1.0",
         "\"filetype\"\n\".png\"\n\"gamma\"\n1.0\n"},
        {"a last key without value stays", "\"gamma\"\n1.0\n\"filetype\"\n", "\"gamma\"\n1.0\n\"filetype\"\n"},
        {"values keep their bytes", "\"printer-command\"\n  \"lpr -P B\xfcro\" \n", "\"printer-command\"\n  \"lpr -P B\xfcro\" \n"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rewrite_xsane_settings(c.in, "/scans/in"), c.out);
    }
}

TEST_F(XSane, ThePrivateCopyIsMadeOnceAndCarriesOverFromScanToScan)
{
    const fs::path rc = home / ".sane" / "xsane" / "xsane.rc";
    acquire_pages_into_files({.filename = out / "first"});
    // The first scan copies XSane's file and moves that copy to the backup name, so the backup
    // holds the text from before the rewriting.
    EXPECT_EQ(slurp(private_backup()), k_user_settings) << "the copy of XSane's settings, moved";
    // The directory written into the settings is the parent of the target, here out.
    EXPECT_EQ(slurp(private_copy()), rewrite_xsane_settings(k_user_settings, out));
    EXPECT_EQ(slurp(record / "rc-seen"), slurp(private_copy())) << "XSane works on the rewritten copy";

    // XSane saved a setting into the copy; XSane's own file changed too.
    std::string changed = slurp(private_copy());
    // The counts match the text replaced: 12 characters of quoted key, a line feed and 300 make
    // 16, and ".png" with its quotes makes 6. If the text were not found, replace would throw
    // instead of changing the wrong place.
    changed.replace(changed.find("\"resolution\"\n300"), 16, "\"resolution\"\n600");
    changed.replace(changed.find("\".png\""), 6, "\".tiff\"");
    spit(private_copy(), changed);
    // The gamma key is put into XSane's own file alone, so it marks where later contents come
    // from.
    spit(rc, k_user_settings + "\"gamma\"\n2.2\n");

    // Another directory than the first scan's, so that an old tmp-path left in the copy would be
    // noticed.
    const fs::path second = root.path() / "second";
    fs::create_directories(second);
    acquire_pages_into_files({.filename = second / "page"});
    // The backup still has .tiff and the first directory, so it was taken before the six keys were
    // forced again. In the new copy the resolution of 600 survives, while the file type is back to
    // .png.
    EXPECT_EQ(slurp(private_backup()), changed) << "the backup is the copy as the last scan left it";
    const std::string now = slurp(private_copy());
    EXPECT_NE(now.find("\"resolution\"\n600\n"), std::string::npos) << now;
    EXPECT_NE(now.find("\"filetype\"\n\".png\"\n"), std::string::npos) << now;
    EXPECT_NE(now.find("\"tmp-path\"\n\"" + second.string() + "\"\n"), std::string::npos) << now;
    EXPECT_EQ(now.find("gamma"), std::string::npos) << "XSane's own file is copied only when there is no copy";
    EXPECT_EQ(slurp(rc), k_user_settings + "\"gamma\"\n2.2\n") << "XSane's own settings are never written";

    // A lost copy is made again from XSane's settings.
    fs::remove(private_copy());
    acquire_pages_into_files({.filename = out / "third"});
    // The gamma key is there now and the resolution is 300 again: the new copy came from XSane's
    // file, not from the old backup.
    EXPECT_EQ(slurp(private_backup()), k_user_settings + "\"gamma\"\n2.2\n");
}

TEST_F(XSane, PathsThatWouldBreakTheSettingsAreRefusedBeforeAnythingRuns)
{
    // The settings hold one key or value per line, with paths in quotes, so a line break would
    // shift every pair after it and a quote would end the value early. The second target has its
    // break in the file name, not in the directory, and is refused too.
    for (const fs::path& target : {out / "line\nbreak" / "scan", out / "scan\nfilename-counter-len", out / "say \"x\"" / "scan"}) {
        SCOPED_TRACE(target.string());
        // The directory exists, so the refusal cannot come from a missing one.
        fs::create_directories(target.parent_path());
        EXPECT_THROW(acquire_pages_into_files({.filename = target}), cOSError);
        EXPECT_FALSE(ran());
        EXPECT_FALSE(fs::exists(private_copy()));
    }
    // The rewriting refuses such a directory by itself, also when it is called without a scan.
    EXPECT_THROW(rewrite_xsane_settings(k_user_settings, out / "a\nb"), cOSError);
}
