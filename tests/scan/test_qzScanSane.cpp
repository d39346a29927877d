// Scanning through the SANE library, with SANE's "test" device.
//
// SANE reads its configuration once per process, so the process points
// SANE_CONFIG_DIR at a private directory before the first test; which scan
// mode the test device is set to comes from QZ_TEST_SANE_PROFILE (colour
// when unset). The other modes run in children of this program, one per
// mode (SaneProfiles below). Each scan is compared pixel by pixel with what
// SANE's own scanimage delivers from the same device.

#include "qzScanBackend.hpp"
#include "qzScanTestSupport.hpp"

#include "qzMimeLib.hpp"
#include "qzShellAPI.hpp"
#include "qzTestChild.hpp"
#include "qzTestFiles.hpp"
#include "qzTools.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sane/sane.h>

#include <algorithm>
#include <map>
#include <set>

using namespace qzScanBackend;
using namespace qzScanTest;

namespace qzScanSane_test {

// The test device's settings; a profile overrides some of them.
const std::vector<std::pair<std::string, std::string>> k_base_conf = {
    {"number_of_devices", "2"},  {"mode", "Color"},          {"depth", "8"},
    {"hand-scanner", "false"},   {"three-pass", "false"},    {"three-pass-order", "RGB"},
    {"resolution_min", "1.0"},   {"resolution_max", "1200.0"}, {"resolution_quant", "1.0"},
    {"resolution", "50.0"},      {"test-picture", "\"Color pattern\""}, {"invert-endianess", "false"},
    {"read-limit", "false"},     {"read-limit-size", "1"},   {"read-delay", "false"},
    {"read-delay-duration", "1000"}, {"read-status-code", "\"Default\""}, {"fuzzy-parameters", "false"},
    {"ppl-loss", "0"},           {"non-blocking", "false"},  {"select-fd", "false"},
    {"enable-test-options", "false"}, {"geometry_min", "0.0"}, {"geometry_max", "200.0"},
    {"geometry_quant", "1.0"},   {"tl_x", "0.0"},            {"tl_y", "0.0"},
    {"br_x", "80.0"},            {"br_y", "100.0"},
};

struct cProfile {
    std::map<std::string, std::string> conf;
    int bits_per_pixel;  // of the BMP written
    int wasted_pixels = 0;  // at the end of each line the device sends
    std::string error{};    // every scan fails with this text
    // What scanimage is run with instead, where it differs: the same picture
    // in a mode that scanimage handles reliably.
    std::map<std::string, std::string> reference{};
};

const std::map<std::string, cProfile> k_profiles = {
    {"color", {{}, 24}},
    {"gray", {{{"mode", "Gray"}}, 8}},
    {"gray16", {{{"mode", "Gray"}, {"depth", "16"}}, 8}},
    {"color16", {{{"depth", "16"}}, 24}},
    {"lineart", {{{"mode", "Gray"}, {"depth", "1"}, {"test-picture", "\"Grid\""}}, 1}},
    // scanimage itself now and then hangs on the test device's three
    // passes; the picture is the one of a single pass.
    {"threepass", {{{"three-pass", "true"}, {"three-pass-order", "GBR"}}, 24, 0, "", {{"three-pass", "false"}}}},
    // Unknown height, padded lines, short reads.
    {"handscanner", {{{"hand-scanner", "true"}}, 24}},
    {"ppl", {{{"ppl-loss", "7"}}, 24, 7}},
    {"short", {{{"read-limit", "true"}, {"read-limit-size", "333"}}, 24}},
    // The test device's reader thread is cancelled by sane_cancel wherever
    // it is; caught inside the C library's allocator it never ends and
    // sane_cancel waits for it for ever. A small gray picture sent slowly
    // keeps it mostly asleep, which makes that rare (the two failing scans
    // of a fresh process have not hung in a hundred runs here).
    {"ioerror", {{{"mode", "Gray"}, {"br_x", "20.0"}, {"br_y", "20.0"}, {"read-delay", "true"},
                  {"read-status-code", "\"SANE_STATUS_IO_ERROR\""}},
                 8, 0, "Error during device I/O"}},
    // Colour in single bits: refused rather than guessed at.
    {"colorbits", {{{"depth", "1"}}, 24, 0, "1 bits per sample"}},
};

std::string profile_name()
{
    const char* p = std::getenv("QZ_TEST_SANE_PROFILE");
    return p && *p ? p : "color";
}

const cProfile& profile()
{
    return k_profiles.at(profile_name());
}

// The configuration directory of the profile, with `more` overriding it.
void write_sane_config(const fs::path& dir, const std::map<std::string, std::string>& more = {})
{
    fs::create_directories(dir);
    qzTestFiles::spit(dir / "dll.conf", "test\n");
    std::string conf;
    for (const auto& [key, value] : k_base_conf) {
        std::string v = value;
        if (auto over = profile().conf.find(key); over != profile().conf.end()) v = over->second;
        if (auto over = more.find(key); over != more.end()) v = over->second;
        conf += key + " " + v + "\n";
    }
    qzTestFiles::spit(dir / "test.conf", conf);
}

class cSaneConfigEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_dir.emplace("qz-scan-sane");
        write_sane_config(m_dir->path() / "device");
        write_sane_config(m_dir->path() / "reference", profile().reference);
        s_reference = m_dir->path() / "reference";
        m_env.emplace("SANE_CONFIG_DIR", (m_dir->path() / "device").string());
        keep_the_test_backend_loaded();
    }
    void TearDown() override
    {
        m_env.reset();
        m_dir.reset();
    }
    static fs::path reference_dir() { return s_reference; }

private:
    // SANE unloads its backends at its end, before the leak check of a
    // sanitizer build runs: what the test backend leaks would then have no
    // library to be suppressed by (tests/lsan.supp). A reference of our own
    // keeps it loaded for the life of the process.
    static void keep_the_test_backend_loaded()
    {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&::sane_init), &info) == 0 || info.dli_fname == nullptr) return;
        const fs::path backend = fs::path(info.dli_fname).parent_path() / "sane" / "libsane-test.so.1";
        if (fs::exists(backend)) ::dlopen(backend.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }

    std::optional<cTempDir> m_dir;
    std::optional<cEnv> m_env;
    static inline fs::path s_reference;
};

[[maybe_unused]] auto* const g_sane_environment = ::testing::AddGlobalTestEnvironment(new cSaneConfigEnvironment);

// SANE chosen for the test's lifetime; XSane again afterwards.
struct Sane : ::testing::Test {
    cTempDir dir{"qz-scan-out"};
    void SetUp() override { set_use_xsane(false); }
    void TearDown() override { set_use_xsane(true); }
};

// The scan in `bmp` is the BMP kind the profile asks for and holds exactly
// the pixels scanimage gets from the same device.
void expect_as_scanimage_gives(const fs::path& bmp, const std::string& device = "test:0")
{
    const auto ours = read_bmp(qzTestFiles::slurp(bmp));
    ASSERT_TRUE(ours) << bmp << " is not a well-formed BMP";
    EXPECT_EQ(ours->bits_per_pixel, profile().bits_per_pixel);
    EXPECT_TRUE(qzMimeLib::guess_mimetype(bmp).starts_with("image/")) << qzMimeLib::guess_mimetype(bmp);

    ASSERT_TRUE(qzShellAPI::find_executable("scanimage")) << "scanimage (Debian package sane-utils) is needed";
    // scanimage can hang at its end in the test device's thread handling:
    // a hung run is tried once more.
    qzShellAPI::cRunResult run;
    for (int attempt = 0; attempt < 2; ++attempt) {
        run = qzShellAPI::run_process(
            {"env", "SANE_CONFIG_DIR=" + cSaneConfigEnvironment::reference_dir().string(), "scanimage", "-d", device,
             "--format=pnm"},
            {.capture_stdout = true, .timeout = std::chrono::seconds(10)});
        if (run.exit_code != -1) break;
    }
    ASSERT_EQ(run.exit_code, 0);
    const auto theirs = read_pnm(run.out, profile().wasted_pixels);
    ASSERT_TRUE(theirs) << "scanimage's output is no PNM";
    ASSERT_EQ(ours->width, theirs->width);
    ASSERT_EQ(ours->height, theirs->height);

    std::size_t differ = 0;
    std::optional<std::pair<int, int>> first;
    for (int y = 0; y < ours->height; ++y) {
        for (int x = 0; x < ours->width; ++x) {
            if (ours->at(x, y) == theirs->at(x, y)) continue;
            ++differ;
            if (!first) first = {x, y};
        }
    }
    EXPECT_EQ(differ, 0u) << "first at " << first->first << "," << first->second << ": ours "
                          << ours->at(first->first, first->second) << ", scanimage's "
                          << theirs->at(first->first, first->second);
    // A uniform picture would prove little about rows, order and padding.
    std::set<std::tuple<int, int, int>> colours;
    for (const auto& c : ours->rgb) colours.insert({c.r, c.g, c.b});
    EXPECT_GE(colours.size(), 2u);
}

}  // namespace qzScanSane_test
using namespace qzScanSane_test;

TEST_F(Sane, TheDevicesAreSanesListAndNoneWhenXSaneIsChosen)
{
    const auto devices = get_devices();
    ASSERT_TRUE(devices);
    std::vector<std::string> names;
    for (const auto& d : *devices) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"test:0", "test:1"}));
    EXPECT_EQ(devices->front(), (cDevice{"test:0", "Noname", "frontend-tester", "virtual device"}));

    set_use_xsane(true);
    EXPECT_FALSE(get_devices()) << "XSane's own dialog picks the device";
}

TEST_F(Sane, OnePageIsWrittenAsTheImageTheDeviceDelivers)
{
    if (!profile().error.empty()) GTEST_SKIP() << "profile of a failing device";
    const auto files = acquire_pages_into_files({.device = "test:0", .filename = dir.path() / "page"});
    ASSERT_EQ(files, (std::vector<fs::path>{dir.path() / "page.bmp"}));
    expect_as_scanimage_gives(files.front());
    // No part file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Sane, ThreePagesOneAfterAnotherIntoTheirOwnFiles)
{
    if (!profile().error.empty()) GTEST_SKIP() << "profile of a failing device";
    std::vector<fs::path> all;
    for (const char* n : {"letter-001", "letter-002", "letter-003"}) {
        const auto files = acquire_pages_into_files({.device = "test:1", .filename = dir.path() / n});
        ASSERT_EQ(files.size(), 1u);
        all.push_back(files.front());
    }
    EXPECT_EQ(all, (std::vector<fs::path>{dir.path() / "letter-001.bmp", dir.path() / "letter-002.bmp",
                                          dir.path() / "letter-003.bmp"}));
    for (const auto& f : all) expect_as_scanimage_gives(f, "test:1");
}

TEST_F(Sane, TheTargetNameEndsInBmp)
{
    if (!profile().error.empty()) GTEST_SKIP() << "profile of a failing device";
    cTempDir home("qz-scan-home");
    cEnv env_home("HOME", home.path().string());
    qzTools::qzPaths().init_paths();

    struct cCase {
        std::optional<fs::path> given;
        fs::path expected;
    };
    const std::vector<cCase> cases = {
        {dir.path() / "scan.jpg", dir.path() / "scan.jpg.bmp"},
        {dir.path() / "scan.bmp", dir.path() / "scan.bmp"},
        {dir.path() / "scan.BMP", dir.path() / "scan.BMP"},
        {dir.path() / "sub" / ".." / "plain", dir.path() / "plain.bmp"},
        {fs::path("~/from-home"), home.path() / "from-home.bmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given->string());
        cSaneScanner scanner("test:0");
        fs::create_directories(dir.path() / "sub");
        const auto files = scanner.acquire_pages_into_files(std::nullopt, c.given, std::nullopt);
        EXPECT_EQ(files, std::vector<fs::path>{c.expected});
        EXPECT_TRUE(scanner.image_transfer_done());
        EXPECT_TRUE(read_bmp(qzTestFiles::slurp(c.expected)));
    }

    // No name: a new one in the temporary directory asked for.
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const auto files = acquire_pages_into_files({.device = "test:0", .tmpdir = tmp});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front().parent_path(), tmp);
    EXPECT_TRUE(files.front().filename().string().starts_with("qzScannedObj-"));
    EXPECT_EQ(files.front().extension(), ".bmp");
    EXPECT_TRUE(read_bmp(qzTestFiles::slurp(files.front())));
}

TEST_F(Sane, TheDelayIsWaitedOutFirst)
{
    if (std::getenv("QZ_TEST_SANE_PROFILE")) GTEST_SKIP() << "once is enough";
    const auto started = std::chrono::steady_clock::now();
    const auto files = acquire_pages_into_files({.device = "test:0", .delay = std::chrono::seconds(1), .tmpdir = dir.path()});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(files.size(), 1u);
}

TEST_F(Sane, DeviceErrorsRaiseWithSanesText)
{
    try {
        cSaneScanner scanner("nosuchbackend:0");
        FAIL() << "an unknown device was opened";
    } catch (const cOSError& e) {
        EXPECT_NE(std::string(e.what()).find("[nosuchbackend:0]"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Invalid argument"), std::string::npos) << e.what();
    }
    EXPECT_THROW(acquire_pages_into_files({.device = "nosuchbackend:0", .filename = dir.path() / "x"}), cOSError);
    EXPECT_FALSE(fs::exists(dir.path() / "x.bmp"));

    // A closed scanner scans no more.
    cSaneScanner scanner("test:0");
    scanner.close();
    EXPECT_THROW(scanner.acquire_pages_into_files(std::nullopt, dir.path() / "closed", std::nullopt), cOSError);
    EXPECT_FALSE(scanner.image_transfer_done());
}

TEST_F(Sane, AFailingScanRaisesAndLeavesNoFile)
{
    if (profile().error.empty()) GTEST_SKIP() << "runs in the children with a failing device";
    cSaneScanner scanner("test:0");
    try {
        scanner.acquire_pages_into_files(std::nullopt, dir.path() / "broken", std::nullopt);
        FAIL() << "the failed read went unnoticed";
    } catch (const cOSError& e) {
        EXPECT_NE(std::string(e.what()).find(profile().error), std::string::npos) << e.what();
    }
    EXPECT_FALSE(scanner.image_transfer_done());
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // The acquisition was cancelled: the device starts again (and fails again
    // in the same way, not as busy); a name made for the scan is given up.
    try {
        scanner.acquire_pages_into_files(std::nullopt, std::nullopt, dir.path());
        FAIL() << "the failed read went unnoticed";
    } catch (const cOSError& e) {
        EXPECT_NE(std::string(e.what()).find(profile().error), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Every other mode of the test device, in a child of this program (SANE
// keeps its first configuration for the process).
TEST(SaneProfiles, EachScanModeGivesWhatTheDeviceDelivers)
{
    if (std::getenv("QZ_TEST_SANE_PROFILE")) GTEST_SKIP() << "in a child already";
    const std::string self = qzTools::executable_path().string();
    for (const auto& [name, p] : k_profiles) {
        if (name == "color") continue;  // this process
        SCOPED_TRACE(name);
        // The test device's reader thread can, rarely, hang the process
        // that cancels it (see "ioerror"): a child that hangs runs once more.
        qzShellAPI::cRunResult run;
        for (int attempt = 0; attempt < 2; ++attempt) {
            run = qzShellAPI::run_process(
                {"env", "QZ_TEST_SANE_PROFILE=" + name, self, "--gtest_filter=Sane.*", "--gtest_brief=1"},
                {.capture_stdout = true, .timeout = std::chrono::seconds(60)});
            if (run.exit_code != -1) break;
        }
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.exit_code, 0) << qzTestChild::report(run.out);
    }
}
