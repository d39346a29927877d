// The launcher is run as a program: as root it must refuse, as anyone else it
// starts. When the tests run as root (CI), the program is started under the
// unprivileged account "nobody" with a home directory of its own.
#include "quorel.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct cRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class cLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qz-launcher-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root / "home";
        work = root / "work";
        fs::create_directories(home);
        fs::create_directories(work);
        if (::geteuid() == 0) {
            passwd* pw = ::getpwnam("nobody");
            ASSERT_NE(pw, nullptr) << "the account nobody is needed to run the launcher as non-root";
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            ::chmod(root.c_str(), 0755);
            for (const auto& d : {home, work}) ASSERT_EQ(::chown(d.c_str(), uid, gid), 0);
        } else {
            uid = ::geteuid();
            gid = ::getegid();
        }
        // The display's cookie, readable by the account the program runs as.
        if (const char* xa = std::getenv("XAUTHORITY"); xa && fs::exists(xa)) {
            xauthority = root / "Xauthority";
            fs::copy_file(xa, xauthority);
            ASSERT_EQ(::chown(xauthority.c_str(), uid, gid), 0);
        }
    }
    void TearDown() override { fs::remove_all(root); }

    void write_file(const fs::path& p, const std::string& text)
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        [[maybe_unused]] int rc = ::chown(p.c_str(), uid, gid);
        rc = ::chown(p.parent_path().c_str(), uid, gid);
    }

    // Runs the launcher with `args`; `as_self` keeps the caller's identity
    // (to see the refusal when that is root). `on_started` gets the pid.
    cRun launch(const std::vector<std::string>& args, bool as_self = false,
                const std::function<void(pid_t)>& on_started = {}, bool with_display = false)
    {
        int out[2], err[2];
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(err), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            if (::chdir(work.c_str()) != 0) ::_exit(126);
            if (!as_self && ::geteuid() == 0) {
                if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
            }
            std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C",
                                            "TZ=Europe/Berlin"};
            if (const char* d = std::getenv("DISPLAY"); with_display && d) {
                env.push_back(std::string("DISPLAY=") + d);
                if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority.string());
            }
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            std::vector<std::string> full = {QZ_LAUNCHER_BINARY};
            full.insert(full.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : full) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execve(QZ_LAUNCHER_BINARY, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        if (on_started) on_started(pid);
        cRun r;
        auto drain = [](int fd, std::string& into) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, std::size_t(n));
            ::close(fd);
        };
        std::thread t([&] { drain(err[0], r.err); });
        drain(out[0], r.out);
        t.join();
        int st = 0;
        ::waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
    }

    fs::path the_log() const
    {
        for (const auto& e : fs::directory_iterator(home / ".quorel"))
            if (e.path().extension() == ".log") return e.path();
        return {};
    }

    fs::path root, home, work, xauthority;
    uid_t uid = 0;
    gid_t gid = 0;
};

const char* refusal =
    "\nQuorel startup: Quorel should not be run as root.\n"
    "-------------------------------------------------\n\n"
    "Running Quorel as <root> can potentially put all\n"
    "your medical data at risk. It is strongly advised\n"
    "against. Please run Quorel as a non-root user.\n";

TEST_F(cLauncherTest, RootIsRefusedBeforeAnythingIsCreated)
{
    testing::internal::CaptureStdout();
    int rc = quorel::run({"quorel", "--debug"}, {.effective_uid = [] { return 0u; }, .gui_main = {}});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), refusal);

    if (::geteuid() != 0) GTEST_SKIP() << "the program itself can only be refused when run as root";
    cRun r = launch({"--version"}, /*as_self=*/true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, refusal);
    EXPECT_TRUE(fs::is_empty(home)) << "nothing may be created for root";
}

TEST_F(cLauncherTest, HelpAndVersionNeedNoConfiguration)
{
    cRun help = launch({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("Help requested\n--------------\n"), std::string::npos) << help.out;
    for (const char* opt : {"--debug", "--slave", "--skip-update-check", "--hipaa", "--local-import", "--quiet",
                            "--profile=", "--text-domain=", "--log-file=", "--conf-file=", "--lang-gettext=",
                            "--ui=", "--override-schema-check", "--version", "wxp", "chweb"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;

    for (const char* v : {"--version", "-V"}) {
        cRun ver = launch({v});
        EXPECT_EQ(ver.status, 0) << ver.err;
        EXPECT_NE(ver.out.find("Quorel version information\n--------------------------\n"
                               "client     : 0.9.11 on branch [0.9]\n"
                               "database   : v15\n"
                               "schema hash: "),
                  std::string::npos)
            << ver.out;
    }
    EXPECT_FALSE(fs::exists(home / ".quorel" / "quorel.conf")) << "--version ends before step 12";
}

TEST_F(cLauncherTest, MissingExplicitConfigurationFileEndsTheStart)
{
    write_file(work / "quorel.conf", "[backend]\n");
    cRun r = launch({"--conf-file=/nonexistent/x.conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Quorel startup: Missing configuration file.\n"
                         "-------------------------------------------\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\t--conf-file=/nonexistent/x.conf"), std::string::npos) << r.err;
    EXPECT_NE(slurp(the_log()).find("--conf-file argument does not exist"), std::string::npos);
}

TEST_F(cLauncherTest, BadCommandLinesAreClearErrors)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-such-option"}, {"--conf-file="}, {"--log-file"}}) {
        cRun r = launch(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("Unhandled exception caught"), std::string::npos) << args[0] << ": " << r.err;
    }
}

TEST_F(cLauncherTest, StartsWithoutAnyConfigurationAndShutsDownNormally)
{
    // Without a display the GUI gives up at once; the start-up and
    // shut-down around it run for real.
    cRun r = launch({"--quiet", "--ui=foo"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(home / ".quorel" / "quorel.conf")) << "the empty user file counts as found";
    for (const char* d : {".quorel/scripts", ".quorel/spellcheck", ".quorel/tmp", "quorel/export/docs",
                          "quorel/export/xDT", "quorel/export/EMR", "quorel/xDT", "quorel/logs"})
        EXPECT_TRUE(fs::is_directory(home / d)) << d;
    EXPECT_NE(r.out.find("foo"), std::string::npos) << "unknown UI type notice: " << r.out;
    std::string log = slurp(the_log());
    EXPECT_NE(log.find("unknown UI type: foo"), std::string::npos);
    EXPECT_NE(log.find("client expects database version [v15]"), std::string::npos);
    EXPECT_NE(log.find("Normally shutting down as main module."), std::string::npos);
}

TEST_F(cLauncherTest, ClientTimezoneFollowsSourcePrecedence)
{
    write_file(home / ".quorel" / "quorel.conf", "[backend]\nclient timezone = Asia/Tokyo\n");
    write_file(work / "quorel.conf", "[backend]\nclient timezone = America/Chicago\n");
    write_file(root / "explicit.conf", "[backend]\nclient timezone = Europe/Lisbon\n");
    auto zone_in_log = [&](const std::vector<std::string>& args) {
        cRun r = launch(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string log = slurp(the_log());
        fs::remove(the_log());
        for (const char* z : {"Asia/Tokyo", "America/Chicago", "Europe/Lisbon"})
            if (log.find(std::string("default client time zone from [None] to [") + z + "]") != std::string::npos)
                return std::string(z);
        return std::string("none");
    };
    EXPECT_EQ(zone_in_log({"--conf-file=" + (root / "explicit.conf").string()}), "Europe/Lisbon");
    EXPECT_EQ(zone_in_log({}), "America/Chicago");
    fs::remove(work / "quorel.conf");
    EXPECT_EQ(zone_in_log({}), "Asia/Tokyo");
}

TEST_F(cLauncherTest, SigtermEndsWithStatus15)
{
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display for the GUI to stay up";
    cRun r = launch(
        {},
        false,
        [&](pid_t pid) {
            // Wait until the GUI runs, then ask the process to end.
            for (int i = 0; i < 200; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (fs::exists(home / ".quorel") && !the_log().empty() &&
                    slurp(the_log()).find("starting GUI") != std::string::npos)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(pid, SIGTERM);
        },
        /*with_display=*/true);
    EXPECT_EQ(r.status, 15) << r.out << r.err;
    EXPECT_NE(r.out.find("Quorel: SIGTERM (SIG15) received, shutting down ..."), std::string::npos) << r.out;
    EXPECT_NE(slurp(the_log()).find("SIGTERM (SIG15) received, shutting down ..."), std::string::npos);
}

}  // namespace
