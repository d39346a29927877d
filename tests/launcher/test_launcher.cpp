// The launcher is run as a program: as root it must refuse, as anyone else it
// starts. When the tests run as root (CI), the program is started under the
// unprivileged account "nobody" with a home directory of its own.
#include "quorel.hpp"

#include "qzTestGermanLocale.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Status starts at -1, a value that neither an exit status (0 to 255) nor 128 plus a signal can
// take, so a result that was never filled in cannot pass for a real one.
struct cRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// A file that cannot be opened, or the empty path the_log() returns when it finds nothing, gives
// an empty string instead of an exception. A search for a log line then simply fails its
// expectation.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets a fresh tree of its own. launch() makes home the program's HOME, work its current
// directory and tmp its TMPDIR, so whatever a test finds there was put there by that test or by
// the program it started.
class cLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array, and root
        // may only be taken from it after the call.
        char tmpl[] = "/tmp/qz-launcher-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root / "home";
        work = root / "work";
        tmp = root / "tmp";
        fs::create_directories(home);
        fs::create_directories(work);
        fs::create_directories(tmp);
        // mkdtemp makes the directory accessible to its owner alone. As root, it is therefore
        // opened for traversal and the three directories below it are handed to the account;
        // without that the program could neither enter its home nor write there. A failed ASSERT
        // ends SetUp, and the test body is then not run.
        if (::geteuid() == 0) {
            passwd* pw = ::getpwnam("nobody");
            ASSERT_NE(pw, nullptr) << "the account nobody is needed to run the launcher as non-root";
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            ::chmod(root.c_str(), 0755);
            for (const auto& d : {home, work, tmp}) ASSERT_EQ(::chown(d.c_str(), uid, gid), 0);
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

    // Both the file and its immediate parent go to the program's account, because the program
    // writes beside these files: after home/.quorel/quorel.conf is written, .quorel must still
    // take its log. Directories further up that are created here stay with the caller. The results
    // of chown are dropped, so a failure shows only in what the program then does.
    void write_file(const fs::path& p, const std::string& text)
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        [[maybe_unused]] int rc = ::chown(p.c_str(), uid, gid);
        rc = ::chown(p.parent_path().c_str(), uid, gid);
    }

    // Runs the launcher with `args`; `as_self` keeps the caller's identity
    // (to see the refusal when that is root). `on_started` gets the pid. A
    // run that outlives `timeout` is killed (status 128 + 9): a hang fails
    // the test instead of stopping it.
    cRun launch(const std::vector<std::string>& args, bool as_self = false,
                const std::function<void(pid_t)>& on_started = {}, bool with_display = false,
                std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        // Two pipes keep the streams apart, since the tests check which of the two a message went
        // to.
        int out[2], err[2];
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(err), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            // Status 126 stands for a failed preparation of the child and 127 for a failed execve.
            // _exit leaves without running the exit handlers or flushing the stream buffers the
            // child inherited from the test program.
            if (::chdir(work.c_str()) != 0) ::_exit(126);
            if (child_umask) ::umask(*child_umask);
            // The group has to change first: once setuid has given up root, the process may no
            // longer change its group.
            if (!as_self && ::geteuid() == 0) {
                if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
            }
            // The environment is built from nothing, so the caller's settings do not reach the
            // program. A DISPLAY of the caller is passed on only when with_display asks for it,
            // which is how the other tests get a GUI that gives up at once.
            std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=" + lang,
                                            "TZ=Europe/Berlin", "TMPDIR=" + tmp.string()};
            if (const char* d = std::getenv("DISPLAY"); with_display && d) {
                env.push_back(std::string("DISPLAY=") + d);
                if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority.string());
            }
            // These pointers lead into the strings held by env, so env must be complete before
            // they are collected: a later push_back could move the strings and leave the pointers
            // dangling. The same holds for full and argv below.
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
        std::mutex m;
        std::condition_variable cv;
        bool ended = false;
        // The watchdog sleeps until the run has ended or the time is up. The predicate covers
        // spurious wake-ups and a run that ended before the thread began to wait. Killing the
        // program closes its pipe ends, which also releases the reads below.
        std::thread watchdog([&] {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, timeout, [&] { return ended; })) ::kill(pid, SIGKILL);
        });
        // The callback runs on this thread before anything is read from the pipes. It must not
        // wait for the program to end, as a program that has filled a pipe blocks until the
        // reading starts.
        if (on_started) on_started(pid);
        cRun r;
        // Reading goes on until end of file, which comes only when every write end is closed. That
        // is why the parent closed its own copies of out[1] and err[1] right after the fork; with
        // them open this loop would never finish.
        auto drain = [](int fd, std::string& into) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, std::size_t(n));
            ::close(fd);
        };
        // Both pipes are read at the same time. Read one after the other, a program filling the
        // second pipe would block while the first is still waiting for its end of file. Each
        // thread appends to a string of its own, so no lock is needed, and the join comes before r
        // is used.
        std::thread t([&] { drain(err[0], r.err); });
        drain(out[0], r.out);
        t.join();
        int st = 0;
        ::waitpid(pid, &st, 0);
        {
            // The flag changes under the mutex so that the watchdog cannot check it, find it false
            // and then miss the notification before it sleeps.
            std::lock_guard lock(m);
            ended = true;
        }
        cv.notify_one();
        watchdog.join();
        // A program that calls exit(15) gives 15, while one that dies of SIGTERM gives 128 + 15 =
        // 143. A run killed by the watchdog gives 137, which none of the tests expects.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
    }

    // The first .log file met is returned, in no particular order, so a test that starts the
    // program repeatedly removes each log after reading it. The iterator throws when .quorel does
    // not exist; callers that cannot be sure of the directory check for it first.
    fs::path the_log() const
    {
        for (const auto& e : fs::directory_iterator(home / ".quorel"))
            if (e.path().extension() == ".log") return e.path();
        return {};
    }

    fs::path root, home, work, tmp, xauthority;
    std::string lang = "C";  // the program's LANG
    // Applied in the child only, so the test program keeps its own umask. Unset, the child
    // inherits that one. The value holds for every later launch() of the test until it is reset.
    std::optional<mode_t> child_umask;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Compared for equality with the whole standard output, so one extra line printed before or after
// the refusal fails the test too.
const char* refusal =
    "\nQuorel startup: Quorel should not be run as root.\n"
    "-------------------------------------------------\n\n"
    "Running Quorel as <root> can potentially put all\n"
    "your medical data at risk. It is strongly advised\n"
    "against. Please run Quorel as a non-root user.\n";

TEST_F(cLauncherTest, RootIsRefusedBeforeAnythingIsCreated)
{
    testing::internal::CaptureStdout();
    // Called inside the test program with a replaced user id of 0, the refusal can be checked
    // without being root. The second half, with the real program, needs the real identity and is
    // skipped otherwise.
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
    EXPECT_FALSE(fs::exists(home / ".quorel")) << "no log file for a question answered on the console";
}

TEST_F(cLauncherTest, MissingExplicitConfigurationFileEndsTheStart)
{
    // A usable file waits in the working directory, so the failure below shows that a missing file
    // named on the command line is not replaced by one found elsewhere.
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

TEST_F(cLauncherTest, BadCommandLinesAnswerWithTheUsage)
{
    struct cCase {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--no-such-option"}, "option --no-such-option not recognized"},
        {{"--conf-file="}, "option --conf-file requires a non-empty value"},
        {{"--log-file"}, "--log-file"},
        {{"--debug", "-x"}, "-x"},
    };
    for (const auto& c : cases) {
        // In each case the last argument is the one at fault, so it serves as the label.
        SCOPED_TRACE(c.args.back());
        cRun r = launch(c.args);
        EXPECT_EQ(r.status, 2);
        // With a start position of 0, rfind matches only at the very beginning, so this demands
        // that the message opens with the program's name.
        EXPECT_EQ(r.err.rfind("Quorel: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Command line:\n  quorel [options]"), std::string::npos) << "the usage: " << r.err;
        EXPECT_EQ(r.err.find("Unhandled exception"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Stack"), std::string::npos) << r.err;
    }
}

TEST_F(cLauncherTest, StartsWithoutAnyConfigurationAndEndsNonZeroWithoutDisplay)
{
    // Without a display the GUI gives up at once and says so; the start-up
    // and shut-down around it run for real.
    cRun r = launch({"--quiet", "--ui=foo"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot open the graphical display"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(home / ".quorel" / "quorel.conf")) << "the empty user file counts as found";
    for (const char* d : {".quorel/scripts", ".quorel/spellcheck", ".quorel/tmp", "quorel/export/docs",
                          "quorel/export/xDT", "quorel/export/EMR", "quorel/xDT", "quorel/logs"})
        EXPECT_TRUE(fs::is_directory(home / d)) << d;
    EXPECT_NE(r.out.find("foo"), std::string::npos) << "unknown UI type notice: " << r.out;
    std::string log = slurp(the_log());
    EXPECT_NE(log.find("unknown UI type: foo"), std::string::npos);
    EXPECT_NE(log.find("client expects database version [v15]"), std::string::npos);
    EXPECT_NE(log.find("cannot open the graphical display"), std::string::npos);
    EXPECT_NE(log.find("shutting down after a refused start-up, exit status 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Normally shutting down as main module."), std::string::npos);
    // The private temporary directory of the process went with it.
    ASSERT_TRUE(fs::is_directory(tmp / "quorel")) << "the base of the private directories";
    EXPECT_TRUE(fs::is_empty(tmp / "quorel"));
}

// On a German workstation the launcher lets the locale decide dates and
// keeps numbers in the C conventions.
TEST_F(cLauncherTest, TheUsersLocaleDecidesDatesButNotNumbers)
{
    if (!qzTestGermanLocale::available()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    lang = qzTestGermanLocale::name;
    cRun r = launch({"--quiet", "--ui=foo"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string log = slurp(the_log());
    const auto after = log.find("locale settings after activation:");
    ASSERT_NE(after, std::string::npos) << log;
    // The search starts at the activation heading, and only the text between the two headings is
    // kept. A category listed before the locale was activated therefore cannot satisfy the checks
    // below.
    const auto conventions = log.find("locale conventions:", after);
    ASSERT_NE(conventions, std::string::npos) << log;
    const std::string categories = log.substr(after, conventions - after);
    EXPECT_NE(categories.find("  LC_TIME: [de_DE.UTF-8]"), std::string::npos) << categories;
    EXPECT_NE(categories.find("  LC_NUMERIC: [C]"), std::string::npos) << categories;
    const std::string rest = log.substr(conventions);
    EXPECT_NE(rest.find("  date format: [%d.%m.%Y]"), std::string::npos) << rest.substr(0, 2000);
    EXPECT_NE(rest.find("  decimal point: [.]"), std::string::npos) << rest.substr(0, 2000);
}

// A configuration file that is there but cannot be used ends the start with
// a message naming it, quickly (a pipe must not block the launcher, a device
// must not be read on and on) and without a raw exception dump.
TEST_F(cLauncherTest, UnusableConfigurationFilesAreRefusedByName)
{
    // Nobody ever opens this pipe for writing, so a plain blocking open for reading would wait
    // forever.
    const fs::path fifo = root / "pipe.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::chown(fifo.c_str(), uid, gid), 0);
    const fs::path dir = root / "dir.conf";
    fs::create_directories(dir);
    const fs::path unreadable = root / "secret.conf";
    write_file(unreadable, "[backend]\n");
    ::chmod(unreadable.c_str(), 0);
    const fs::path large = root / "large.conf";
    write_file(large, "[backend]\n");
    // The file grows to one byte past the bound, filled up with zero bytes, while its first line
    // stays valid: size is what has to be complained about.
    fs::resize_file(large, quorel::max_config_file_size + 1);
    const fs::path malformed = root / "malformed.conf";
    write_file(malformed, "[backend]\nclient timezone = UTC\n[profile broken\n");
    const fs::path unclosed = root / "unclosed.conf";
    write_file(unclosed, "[backend]\nprofiles = $profiles$\nmain\n");

    struct cCase {
        std::string name;
        std::vector<std::string> args;
        fs::path file;       // named in the message
        std::string reason;  // part of the message
    };
    const std::vector<cCase> cases = {
        {"a named pipe", {"--conf-file=" + fifo.string()}, fifo, "not a regular file"},
        {"a device that never ends", {"--conf-file=/dev/zero"}, "/dev/zero", "not a regular file"},
        {"a directory", {"--conf-file=" + dir.string()}, dir, "It is a directory"},
        {"an unreadable file", {"--conf-file=" + unreadable.string()}, unreadable, "cannot be read: Permission denied"},
        {"a file beyond the size bound", {"--conf-file=" + large.string()}, large, "larger than 1024 KiB"},
        {"a malformed group line", {"--conf-file=" + malformed.string()}, malformed, "not a valid configuration file"},
        {"an unclosed list", {"--conf-file=" + unclosed.string()}, unclosed, "not a valid configuration file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        // The two limits differ on purpose: over 15 seconds counts as too slow, and at 20 the run
        // is killed, which changes its status to 137 as well.
        cRun r = launch(c.args, false, {}, false, std::chrono::seconds(20));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Quorel startup: Unusable configuration file."), std::string::npos) << r.err;
        // The blank before and the line break after pin down the complete path at the end of a
        // line, not a part of a longer one.
        EXPECT_NE(r.err.find(" " + c.file.string() + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Unhandled exception"), std::string::npos) << r.err;
        std::string log = slurp(the_log());
        fs::remove(the_log());
        EXPECT_NE(log.find("configuration file [" + c.file.string() + "] cannot be used"), std::string::npos) << log;
    }

    // Candidates found on their own are checked alike: a directory where the
    // working directory's file would be.
    fs::create_directories(work / "quorel.conf");
    cRun r = launch({}, false, {}, false, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(" " + (work / "quorel.conf").string() + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("It is a directory"), std::string::npos) << r.err;
}

// The log holds patient data: a directory that others may change is refused,
// whether named or the default one, and the start ends saying which.
TEST_F(cLauncherTest, LogDirectoryOthersMayChangeEndsTheStart)
{
    // A start that writes its log and then ends on its own (--help and
    // --version write none).
    const std::string ends_early = "--conf-file=" + (root / "none.conf").string();
    // This message belongs to a step after the log file is opened. Its presence shows that the log
    // was accepted, its absence that the start ended at the log.
    const std::string went_on = "Quorel startup: Missing configuration file.";
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), uid, gid), 0);
    for (mode_t mode : {mode_t(0770), mode_t(0777)}) {
        SCOPED_TRACE(mode);
        // The mode is set with chmod because the mode of a newly made directory is cut down by the
        // umask. 0770 lets the group write, 0777 everybody.
        ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
        cRun r = launch({"--log-file=" + (shared / "x.log").string(), ends_early});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Quorel startup: Cannot use the log file."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find((shared / "x.log").string()), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(went_on), std::string::npos) << "the start went on: " << r.err;
        EXPECT_FALSE(fs::exists(shared / "x.log"));
    }
    ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
    cRun ok = launch({"--log-file=" + (shared / "x.log").string(), ends_early});
    EXPECT_NE(ok.err.find(went_on), std::string::npos) << ok.err;
    EXPECT_TRUE(fs::exists(shared / "x.log"));

    // The default place is made for the owner alone, whatever the umask.
    child_umask = 0002;
    // With umask 0002 a directory made with the usual 0777 would come out as 0775, writable for
    // the group. The expected 0700 therefore has to come from the program itself.
    cRun fresh = launch({ends_early});
    child_umask.reset();
    EXPECT_NE(fresh.err.find(went_on), std::string::npos) << fresh.err;
    EXPECT_EQ(fs::status(home / ".quorel").permissions(), fs::perms::owner_all);
    fs::remove_all(home / ".quorel");

    // The default place, made group-writable by someone.
    fs::create_directories(home / ".quorel");
    ASSERT_EQ(::chown((home / ".quorel").c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod((home / ".quorel").c_str(), 0770), 0);
    cRun def = launch({ends_early});
    EXPECT_EQ(def.status, 1) << def.err;
    EXPECT_NE(def.err.find("Cannot open the log file."), std::string::npos) << def.err;
    EXPECT_NE(def.err.find((home / ".quorel").string()), std::string::npos) << def.err;
}

// Each start writes a log of its own; those of earlier starts beyond the
// newest ten, and any older than 30 days, go at the next start. Other
// files, and the log of a client still running, stay.
TEST_F(cLauncherTest, LogsOfEarlierStartsAreKeptInBounds)
{
    const fs::path dir = home / ".quorel";
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    // Process ids of no running process.
    std::vector<long> pids;
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it does not;
    // a process of another user gives EPERM and is passed over. Thirteen ids are needed: twelve
    // for the recent logs and one for the 40 day old one.
    for (long pid = 4000000; pids.size() < 13; --pid)
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) pids.push_back(pid);
    const auto now = fs::file_time_type::clock::now();
    auto earlier = [&](const std::string& name, int days_ago) {
        write_file(dir / name, "log\n");
        // The time is set after the writing, which would otherwise renew it.
        fs::last_write_time(dir / name, now - std::chrono::hours(24 * days_ago));
        return dir / name;
    };
    std::vector<fs::path> kept, gone;
    // Index 0 to 9 gives logs 1 to 10 days old, which stay; 10 and 11 give 11 and 12 days, which
    // go. All are below 30 days, so only the limit of ten can remove them.
    for (int i = 0; i < 12; ++i)  // 1 to 12 days old: the two oldest go
        (i < 10 ? kept : gone).push_back(earlier("quorel-" + std::to_string(pids[i]) + ".log", i + 1));
    gone.push_back(earlier("quorel-" + std::to_string(pids[12]) + ".log", 40));
    // The test's parent process stands in for the running client. At 50 days its log is past the
    // age limit, so only the live process id in its name keeps it.
    kept.push_back(earlier("quorel-" + std::to_string(::getppid()) + ".log", 50));  // a client still running
    for (const char* other : {"notes.log", "quorel-old.log", "quorel.conf"}) kept.push_back(earlier(other, 60));

    cRun r = launch({"--conf-file=" + (root / "none.conf").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
    for (const auto& f : gone) EXPECT_FALSE(fs::exists(f)) << f;
    int logs = 0;
    // The comparison adds 1 or 0. The sum is 14, as quorel.conf stays but has another extension.
    for (const auto& e : fs::directory_iterator(dir)) logs += e.path().extension() == ".log";
    EXPECT_EQ(logs, 10 + 1 + 2 + 1) << "ten earlier, the running client's, the two others, this start's";
}

TEST_F(cLauncherTest, ClientTimezoneFollowsSourcePrecedence)
{
    write_file(home / ".quorel" / "quorel.conf", "[backend]\nclient timezone = Asia/Tokyo\n");
    write_file(work / "quorel.conf", "[backend]\nclient timezone = America/Chicago\n");
    write_file(root / "explicit.conf", "[backend]\nclient timezone = Europe/Lisbon\n");
    // Returns the zone the start set first, recognised by the change from [None], or "none". The
    // log is removed so that the next call reads its own.
    auto zone_in_log = [&](const std::vector<std::string>& args) {
        cRun r = launch(args);
        EXPECT_EQ(r.status, 1) << "the GUI has no display: " << r.out << r.err;
        std::string log = slurp(the_log());
        fs::remove(the_log());
        for (const char* z : {"Asia/Tokyo", "America/Chicago", "Europe/Lisbon"})
            if (log.find(std::string("default client time zone from [None] to [") + z + "]") != std::string::npos)
                return std::string(z);
        return std::string("none");
    };
    // Each source names a different zone, so the result tells which one won: first the named file,
    // then the working directory's over the user's, and the user's once the other is gone.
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
                // At most 200 rounds of 50 ms, about 10 seconds. After that the signal is sent in
                // any case, and the checks below decide.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (fs::exists(home / ".quorel") && !the_log().empty() &&
                    slurp(the_log()).find("starting GUI") != std::string::npos)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(pid, SIGTERM);
        },
        /*with_display=*/true);
    // 15 is an exit status the program chose itself; had the signal killed it, this would be 143.
    EXPECT_EQ(r.status, 15) << r.out << r.err;
    EXPECT_NE(r.out.find("Quorel: SIGTERM (SIG15) received, shutting down ..."), std::string::npos) << r.out;
    EXPECT_NE(slurp(the_log()).find("SIGTERM (SIG15) received, shutting down ..."), std::string::npos);
}

// The handler may only do what is safe inside a signal handler: the
// shut-down (logging, printing, exiting) runs on the watch's own thread
// after the handler returned, and the handler never waits for the locks
// that logging and printing take.
TEST(cSigtermWatch, HandlerOnlyWakesTheThreadThatRunsTheShutDown)
{
    using namespace std::chrono_literals;
    // These are shared by the test and the watch's callback and guarded by m. They are declared
    // outside the block so that they outlive the watch whose thread uses them.
    std::mutex m;
    std::condition_variable cv;
    std::optional<int> got;
    std::thread::id ran_on;
    bool release = false;
    {
        quorel::cSigtermWatch watch([&](int signo) {
            std::unique_lock lock(m);
            got = signo;
            ran_on = std::this_thread::get_id();
            cv.notify_all();
            // The callback stays here until the test releases it. A handler that ran the shut-down
            // itself could then not return within the two seconds allowed below.
            cv.wait(lock, [&] { return release; });  // a shut-down takes its time
        });
        ASSERT_TRUE(watch.active());
        EXPECT_THROW(quorel::cSigtermWatch([](int) {}), std::logic_error) << "one watch at a time";

        // What an unsafe handler would wait for: the standard streams' locks.
        ::flockfile(stdout);
        ::flockfile(stderr);
        std::promise<void> returned;
        auto handler_returned = returned.get_future();
        // A thread of its own is needed because the stream locks are recursive: on the thread that
        // holds them, a handler that prints would pass straight through and the test would notice
        // nothing.
        std::thread raiser([&] {
            ::raise(SIGTERM);  // runs the handler on this thread before it returns
            returned.set_value();
        });
        // The result is kept and checked only after both streams are unlocked, so that a handler
        // stuck on one of them can go on and the thread can be joined.
        const bool in_time = handler_returned.wait_for(2s) == std::future_status::ready;
        ::funlockfile(stderr);
        ::funlockfile(stdout);
        EXPECT_TRUE(in_time) << "the handler waited (for a stream lock or the shut-down)";
        {
            std::unique_lock lock(m);
            EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return got.has_value(); })) << "no shut-down ran";
            EXPECT_EQ(got, SIGTERM);
            // The id has to be read before the join, after which the thread object no longer has
            // one.
            EXPECT_NE(ran_on, raiser.get_id()) << "the shut-down ran inside the handler";
            release = true;
        }
        cv.notify_all();
        raiser.join();
    }
    // A null new action makes sigaction only report the current one. The watch has been destroyed
    // at the end of the block, so this sees what it left behind.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the earlier disposition is back";
}

}  // namespace
