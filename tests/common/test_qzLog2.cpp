/*
 * Checks the log by writing entries or calling qzLog2 functions directly, then comparing the
 * file's lines or the returned text with what is expected. The log file, the level and the string
 * encoding belong to the whole process, so the LogFile fixture opens a new file and sets the debug
 * level before each of its tests, and other tests choose their own file or put back what they
 * changed. The init() cases run in child processes that report through their exit code. The stack
 * tests throw from functions in qzLog2_test and look for those names in the trace.
 */
#include "qzLog2.hpp"
#include "qzLog2Files.hpp"

#include "qzLoginInfo.hpp"
#include "qzTestPasswords.hpp"
#include "test_qzLog2_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <ctime>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

using qztest::cTempDir;
using qztest::lines_of;
using qztest::slurp;

namespace {

const qzLog2::cLogger _log("qz.test");

// Points the log at a fresh file for one test.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GoogleTest builds a new fixture object for each test, so m_dir is new too and a test can
        // count lines from zero.
        m_file = m_dir / "test.log";
        qzLog2::open_file(m_file);
        // The level outlasts a test, so it is set here again; otherwise a test that raised it and
        // stopped early would hide entries of the next one.
        qzLog2::set_level(qzLog2::eLevel::debug);
    }
    std::vector<std::string> lines() const { return lines_of(slurp(m_file)); }
    std::string text() const { return slurp(m_file); }

    cTempDir m_dir;
    std::filesystem::path m_file;
};

// Permission bits of p itself, as lstat() does not follow a link. The mask drops the file type, so
// a regular file with st_mode 0100600 gives 0600. If lstat() fails, the zeroed st gives 0, which
// matches none of the modes expected here.
mode_t mode_of(const std::filesystem::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Origins: the function part of a line written from different kinds of
// functions.
void log_from_free_function() { _log.info("free"); }
// The origin must drop the template arguments, the parameters and the return type: the entry says
// log_from_template(), whatever T is.
template <class T> void log_from_template(T) { _log.info("template"); }
struct cWriter {
    void member() const { _log.info("member"); }
    void operator()() const { _log.info("call"); }
};

}  // namespace

TEST(qzLog2, FormatLinePadsLevelAndNamesTheOrigin)
{
    // Taken once and used for both the call and the expected text, so the test does not depend on
    // its own line number.
    auto here = std::source_location::current();
    auto line = qzLog2::format_line("2026-01-31 12:00:00", qzLog2::eLevel::warning, "qz.cfg", "text", here);
    EXPECT_EQ(line, fmt::format("2026-01-31 12:00:00  WARNING   qz.cfg (tests/common/test_qzLog2.cpp::TestBody() #{}): text",
                                here.line()));
    struct cCase {
        qzLog2::eLevel level;
        const char* padded;
    };
    // Two spaces stand before the level, which is padded to the 8 letters of CRITICAL and followed
    // by two more. The logger name thus starts in the same column: DEBUG gets 5 spaces after it,
    // INFO gets 6 and CRITICAL gets 2.
    for (auto [level, padded] : {cCase{qzLog2::eLevel::debug, "  DEBUG     qz"}, cCase{qzLog2::eLevel::info, "  INFO      qz"},
                                 cCase{qzLog2::eLevel::error, "  ERROR     qz"},
                                 cCase{qzLog2::eLevel::critical, "  CRITICAL  qz"}})
        EXPECT_NE(qzLog2::format_line("t", level, "qz", "m", here).find(padded), std::string::npos) << padded;
}

TEST_F(LogFile, WrittenLineMatchesTheFormat)
{
    _log.warning("value {} of {}", 42, "x");
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    // Anchored at both ends, so nothing may stand before the time or after the message. The source
    // is named relative to the checkout, and only the time and the line number are left open.
    std::regex re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  WARNING   qz\.test )"
                  R"(\(tests/common/test_qzLog2\.cpp::TestBody\(\) #\d+\): value 42 of x$)");
    EXPECT_TRUE(std::regex_match(all[0], re)) << all[0];
}

TEST_F(LogFile, OriginNamesTheBareFunction)
{
    log_from_free_function();
    log_from_template(3);
    cWriter w;
    w.member();
    w();
    auto all = lines();
    // One entry per call and in the order of the calls, which lets the checks below go by index.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_NE(all[0].find("::log_from_free_function() #"), std::string::npos) << all[0];
    EXPECT_NE(all[1].find("::log_from_template() #"), std::string::npos) << all[1];
    EXPECT_NE(all[2].find("::member() #"), std::string::npos) << all[2];
    EXPECT_NE(all[3].find("::operator()() #"), std::string::npos) << all[3];
}

TEST_F(LogFile, ControlCharactersAreEscapedAndBrokenBytesReplaced)
{
    struct cCase {
        std::string value, written;
    };
    const std::vector<cCase> cases = {
        {"first\nsecond", "first\\nsecond"},
        {"crlf\r\nend", "crlf\\r\\nend"},
        {"lone\rreturn", "lone\\rreturn"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
        {"bell\x07 del\x7f", "bell\\x07 del\\x7F"},
        {"next line\xC2\x85here", "next line\\u0085here"},
        {"line sep\xE2\x80\xA8para sep\xE2\x80\xA9", "line sep\\u2028para sep\\u2029"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xE2\x80", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        // letters of any script, signs and a backslash stay as they are
        {"M\xC3\xBCller \xE2\x82\xAC \xD0\x96 \xF0\x9F\x98\x80 C:\\temp \xC2\xA0nbsp",
         "M\xC3\xBCller \xE2\x82\xAC \xD0\x96 \xF0\x9F\x98\x80 C:\\temp \xC2\xA0nbsp"},
    };
    for (const auto& c : cases) _log.info("search text <{}>", c.value);
    // log() takes finished text and not a format string with arguments, so the escaping has to
    // work on this path as well.
    _log.log(qzLog2::eLevel::info, "direct\nlog");
    auto all = lines();
    // One line per call: a line break that got through from any value would raise the count and
    // shift the indexes used below.
    ASSERT_EQ(all.size(), cases.size() + 1) << text();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(all[i].ends_with("): search text <" + cases[i].written + ">")) << all[i];
    EXPECT_TRUE(all.back().ends_with("): direct\\nlog")) << all.back();
    // What the file says is also what format_line() says.
    auto here = std::source_location::current();
    EXPECT_EQ(qzLog2::format_line("t", qzLog2::eLevel::info, "qz", "a\nb", here).find('\n'), std::string::npos);
}

// A typed value that looks like a whole entry of its own stays inside the
// entry that logs it, however it reaches the log.
TEST_F(LogFile, ValuesCannotForgeLogEntries)
{
    // After the first line break the value has the exact shape of a CRITICAL entry. If it were
    // written raw, the entry pattern below would match it and the level check would fail.
    const std::string forged = "x\n2026-01-31 12:00:00  CRITICAL  qz.auth (common/qzAuth.cpp::login() #1): forged\r\n";
    _log.info("searching for <{}>", forged);
    _log.log(qzLog2::eLevel::warning, forged);
    try {
        throw std::runtime_error("no patient matches " + forged);
    } catch (...) {
        // Here the forged text arrives twice, as a format argument and inside the what() of the
        // exception.
        _log.exception("search for <{}> failed", forged);
        qzLog2::log_stack_trace(forged);
    }
    const std::regex entry(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  ([A-Z]+) +qz\.[a-z]+ \(.*$)");
    std::size_t entries = 0;
    const auto all = lines();
    for (const auto& l : all) {
        // A line either starts an entry, and then its level must be one the test itself caused, or
        // it continues one and is indented by at least two spaces.
        if (std::smatch m; std::regex_match(l, m, entry)) {
            ++entries;
            EXPECT_NE(m[1], "CRITICAL") << l;
        } else {
            EXPECT_TRUE(l.starts_with("  ")) << "a continuation line at the margin: " << l;
        }
        EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    }
    // Two plain entries, the exception with its stack on continuation lines,
    // and the stack trace: its message, two headings and one line per frame.
    const auto frames = std::count_if(all.begin(), all.end(), [](const std::string& l) {
        return l.find(">>> execution frame [") != std::string::npos;
    });
    // The first 3 are the info, the warning and the head line of the exception; the second 3 are
    // the message and two headings of log_stack_trace(). Each frame there is an entry of its own,
    // so 5 frames would make 11 entries. The frames under the exception are continuation lines and
    // do not count.
    EXPECT_EQ(entries, 3u + 3u + static_cast<std::size_t>(frames)) << text();
    EXPECT_NE(text().find("\n  std::runtime_error: no patient matches x\\n2026-01-31"), std::string::npos) << text();
}

TEST_F(LogFile, LevelFilterAndFlushMarker)
{
    qzLog2::set_level(qzLog2::eLevel::error);
    _log.debug("dropped");
    _log.warning("dropped too");
    _log.error("kept");
    // flush() writes its marker at CRITICAL, which is why it passes the filter set to error and
    // appears as the second line.
    qzLog2::flush();
    qzLog2::set_level(qzLog2::eLevel::debug);
    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].ends_with("): kept"));
    EXPECT_NE(all[1].find("  CRITICAL  qz.logging ("), std::string::npos);
    EXPECT_TRUE(all[1].ends_with("): -------- synced log file -------------------------------"));
}

TEST_F(LogFile, WritersFromSeveralThreadsNeverInterleave)
{
    // Of the 300 messages of a thread, numbers 0, 10, ... 290 take the exception path, so the 8
    // threads write 240 entries of several lines and 2160 of one line.
    constexpr int threads = 8, messages = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int m = 0; m < messages; ++m) {
                if (m % 10 == 0) {
                    // An entry of several lines (an exception's) stays whole too.
                    try {
                        throw std::runtime_error(fmt::format("T{}M{} thrown", t, m));
                    } catch (...) {
                        _log.exception("T{}M{} caught", t, m);
                    }
                    continue;
                }
                // The tag is repeated at the head, in the middle and at the tail, with 200 letters
                // between, so a line mixed from two writers shows as tags that differ.
                _log.info("T{}M{} head\nT{}M{} middle {}\nT{}M{} tail", t, m, t, m, std::string(200, 'x'), t, m);
            }
        });
    for (auto& th : pool) th.join();
    // Read only after all threads are joined, so no entry is still being written.
    auto all = lines();
    // The line breaks of the message appear in the file as a backslash and an n, so the three
    // parts are matched on a single line.
    std::regex one(R"(^.*\): (T\d+M\d+) head\\n(T\d+M\d+) middle x{200}\\n(T\d+M\d+) tail$)");
    std::regex caught(R"(^.*\): (T\d+M\d+) caught$)");
    std::set<std::string> seen;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::smatch m;
        if (std::regex_match(all[i], m, caught)) {
            const std::string tag = m[1];
            ASSERT_LT(i + 2, all.size());
            // The lines after a caught entry must belong to the same tag; an entry of another
            // thread in between would fail here.
            EXPECT_EQ(all[i + 1], "  std::runtime_error: " + tag + " thrown");
            // Under load the throw's record may be gone (the ring keeps the
            // last few throws of the process); the handler's stack stands in.
            EXPECT_TRUE(all[i + 2].starts_with("  stack of the ")) << all[i + 2];
            i += 2;  // then the frames, each indented further
            while (i + 1 < all.size() && all[i + 1].starts_with("    ")) ++i;
            seen.insert(tag);
            continue;
        }
        // Continuation lines were consumed above, so whatever is left has to be a complete entry
        // of the plain kind.
        ASSERT_TRUE(std::regex_match(all[i], m, one)) << i << ": " << all[i];
        EXPECT_EQ(m[1], m[2]);
        EXPECT_EQ(m[1], m[3]);
        seen.insert(m[1]);
    }
    // 8 times 300 gives 2400 distinct tags; a lost entry makes the set smaller.
    EXPECT_EQ(seen.size(), std::size_t(threads * messages));
}

TEST(qzLog2, ChoiceOfTheFile)
{
    const std::filesystem::path home = "/home/doc", cwd = "/work";
    struct cCase {
        std::vector<std::string> argv;
        std::string file;
        bool is_default;
    };
    // With pid 77 the default is .NAME/NAME-77.log below home, where NAME comes from argv[0]
    // without its directory and without ".bin". A value that ends in a slash is a directory and
    // gets NAME-77.log added; an empty value means the working directory in the same way. Relative
    // values start at cwd, "~/" at home, and "sub/../logs/q.log" is shortened to "logs/q.log". The
    // first --log-file= wins, and the form with a separate argument is not taken as the option.
    const std::vector<cCase> cases = {
        {{"/usr/bin/quorel"}, "/home/doc/.quorel/quorel-77.log", true},
        {{"./quorel.bin", "--debug"}, "/home/doc/.quorel/quorel-77.log", true},
        {{"quorel", "--log-file=/tmp/"}, "/tmp/quorel-77.log", false},
        {{"quorel", "--log-file=my.log"}, "/work/my.log", false},
        {{"quorel", "--log-file=~/x.log"}, "/home/doc/x.log", false},
        {{"quorel", "--log-file=~/"}, "/home/doc/quorel-77.log", false},
        {{"quorel", "--log-file=/tmp/a=b.log"}, "/tmp/a=b.log", false},
        {{"quorel", "--log-file=first.log", "--log-file=second.log"}, "/work/first.log", false},
        {{"quorel", "--log-file=sub/../logs/q.log"}, "/work/logs/q.log", false},
        {{"quorel", "--log-file="}, "/work/quorel-77.log", false},
        {{"quorel", "--log-file", "x.log"}, "/home/doc/.quorel/quorel-77.log", true},
        {{"/opt/qz-tool", "--log-file=/var/log/"}, "/var/log/qz-tool-77.log", false},
        {{"/opt/qz-tool"}, "/home/doc/.qz-tool/qz-tool-77.log", true},
    };
    for (const auto& c : cases) {
        auto got = qzLog2::choose_logfile(c.argv, home, cwd, 77);
        EXPECT_EQ(got.file, c.file) << c.argv.back();
        EXPECT_EQ(got.is_default, c.is_default) << c.argv.back();
    }
}

TEST(qzLog2, OpenedFileIsPrivateAndRecreated)
{
    cTempDir dir;
    // With an empty umask the mode 0600 can only come from open_file() itself. The old mask is put
    // back right after, since it belongs to the whole process.
    auto old_mask = ::umask(0);
    qzLog2::open_file(dir / "new.log");
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir / "new.log"), 0600);
    EXPECT_EQ(qzLog2::logfile_name(), dir / "new.log");

    // An existing file with wider rights and old content must end up with mode 0600 and without
    // that content: the single line found below is the new entry.
    qztest::spit(dir / "old.log", "stale content\n");
    ::chmod((dir / "old.log").c_str(), 0644);
    qzLog2::open_file(dir / "old.log");
    EXPECT_EQ(mode_of(dir / "old.log"), 0600);
    _log.info("fresh");
    auto all = lines_of(slurp(dir / "old.log"));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].ends_with("): fresh"));
}

TEST(qzLog2, UnsafePlacesAreRefused)
{
    cTempDir dir;
    // The log has a good file before the refusals start, so the end of the test can show that the
    // log still uses it.
    qzLog2::open_file(dir / "safe.log");
    qztest::spit(dir / "victim", "keep me\n");

    std::filesystem::create_symlink(dir / "victim", dir / "link.log");
    EXPECT_THROW(qzLog2::open_file(dir / "link.log"), std::runtime_error);

    // A hard link is a regular file to lstat(), so it has to be refused for another reason than
    // the symbolic link above.
    std::filesystem::create_hard_link(dir / "victim", dir / "hard.log");
    EXPECT_THROW(qzLog2::open_file(dir / "hard.log"), std::runtime_error);

    // Opening a FIFO for writing can block until a reader comes, so this case would also show up
    // as a hanging test.
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    EXPECT_THROW(qzLog2::open_file(dir / "fifo.log"), std::runtime_error);

    // The mode is set with chmod() because the umask would take bits away from a mode given at
    // creation. In a directory that everyone may write to, without the sticky bit, other users
    // could rename or delete the log.
    std::filesystem::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    EXPECT_THROW(qzLog2::open_file(dir / "open" / "x.log"), std::runtime_error);
    // The refusal must come before the file is created, or an empty file would stay behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "open" / "x.log"));
    ::chmod((dir / "open").c_str(), 01777);  // like /tmp: others cannot replace our file
    EXPECT_NO_THROW(qzLog2::open_file(dir / "open" / "x.log"));
    // The call before this one succeeded and moved the log to x.log, so the log goes back to the
    // file that the final checks name.
    qzLog2::open_file(dir / "safe.log");

    // Giving a file to another owner takes privileges, so this case runs for root only. Elsewhere
    // it is skipped without a failure.
    if (::geteuid() == 0) {
        qztest::spit(dir / "theirs.log", "");
        ASSERT_EQ(::chown((dir / "theirs.log").c_str(), 65534, 65534), 0);
        EXPECT_THROW(qzLog2::open_file(dir / "theirs.log"), std::runtime_error);
    }

    // A refusal leaves everything as it was, the log included.
    EXPECT_EQ(slurp(dir / "victim"), "keep me\n");
    EXPECT_EQ(qzLog2::logfile_name(), dir / "safe.log");
    _log.info("still here");
    EXPECT_NE(slurp(dir / "safe.log").find("still here"), std::string::npos);
}

// However the build is laid out, log lines name a source relative to the
// checkout: a compiler cache names sources relative to the compiler's
// working directory (the build directory, or a folder below it).
TEST(qzLog2, SourcesAreNamedRelativeToTheCheckout)
{
    // A relative file is resolved against build, then root is cut off: "../common/qzCfg2.cpp" from
    // /w/src/build is /w/src/common/qzCfg2.cpp, which leaves "common/qzCfg2.cpp". For a compiler
    // run one folder deeper, "../../src/common/qzCfg2.cpp" from /w/build would give
    // /src/common/qzCfg2.cpp, outside the root, and the right name is still expected. With the
    // root /w/common, the first "common" in the file is a folder inside the checkout and must
    // stay.
    struct cCase {
        const char* what;
        const char* file;
        const char* root;
        const char* build;
        const char* named;
    } cases[] = {
        {"absolute, in the checkout", "/w/src/common/qzCfg2.cpp", "/w/src", "/w/src/build", "common/qzCfg2.cpp"},
        {"build directory inside the checkout", "../common/qzCfg2.cpp", "/w/src", "/w/src/build", "common/qzCfg2.cpp"},
        {"build directory beside the checkout", "../src/common/qzCfg2.cpp", "/w/src", "/w/build", "common/qzCfg2.cpp"},
        {"roots given with a final slash", "../src/tests/common/t.cpp", "/w/src/", "/w/build/", "tests/common/t.cpp"},
        {"build directory far away", "../../../w/src/ui/shell/qzAbout.cpp", "/w/src", "/tmp/a/b", "ui/shell/qzAbout.cpp"},
        {"compiler run in a folder of the build", "../../src/common/qzCfg2.cpp", "/w/src", "/w/build",
         "common/qzCfg2.cpp"},
        {"checkout named like one of its folders", "../common/qzCfg2.cpp", "/w/common", "/w/common/build",
         "common/qzCfg2.cpp"},
        {"a header outside the checkout", "/usr/include/c++/12/bits/stl_vector.h", "/w/src", "/w/build",
         "/usr/include/c++/12/bits/stl_vector.h"},
        {"relative, outside the checkout", "../../usr/include/x.h", "/w/src", "/w/build", "usr/include/x.h"},
    };
    for (const auto& c : cases) EXPECT_EQ(qzLog2::source_name(c.file, c.root, c.build), c.named) << c.what;
}

// The logs of earlier starts beyond the newest to keep, or too old, go;
// nothing else in the directory does.
TEST(qzLog2, LogsOfEarlierStartsAreKeptInBounds)
{
    namespace fs = std::filesystem;
    cTempDir dir;
    const auto now = std::chrono::system_clock::now();
    std::vector<long> pids;  // of no running process
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH is required because
    // kill() also fails with EPERM for a process that runs under another user.
    for (long pid = 4000000; pids.size() < 6; --pid)
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) pids.push_back(pid);
    // Creates a file and moves its modification time back by whole days, so the age is set without
    // waiting.
    auto file = [&](const std::string& name, int days_ago) {
        qztest::spit(dir / name, "x\n");
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * days_ago);
        fs::last_write_time(dir / name, when);
        return dir / name;
    };
    auto log_of = [](long pid) { return "quorel-" + std::to_string(pid) + ".log"; };
    // The log in use does not count towards keep: with keep = 2 the files aged 1 and 2 days both
    // stay beside it, and the one aged 3 days goes.
    const fs::path current = file(log_of(::getpid() + 1L), 0);
    // The 90-day-old files stay for different reasons: the parent process is still running, "12x"
    // and the empty part are no process numbers, and the last two do not carry the name quorel.
    std::vector<fs::path> kept = {file(log_of(pids[0]), 1), file(log_of(pids[1]), 2), current,
                                  file(log_of(::getppid()), 90),  // a client that still runs
                                  file("quorel-12x.log", 90), file("other-" + std::to_string(pids[5]) + ".log", 90),
                                  file("quorel-.log", 90), file("notes.txt", 90)};
    std::vector<fs::path> gone = {file(log_of(pids[2]), 3), file(log_of(pids[3]), 31)};
    // The directory and the link have names that fit a log exactly, with pids that do not run, so
    // only their file type keeps them.
    fs::create_directory(dir / log_of(pids[4]));  // not a file
    fs::create_symlink(dir / "notes.txt", dir / log_of(pids[5]));
    kept.push_back(dir / log_of(pids[4]));
    kept.push_back(dir / log_of(pids[5]));

    auto removed = qzLog2::remove_old_logs(dir.path(), "quorel", current, now, {.keep = 2});
    std::sort(removed.begin(), removed.end());
    // Both lists are sorted because the order in which the files are removed is not part of what
    // is checked.
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(removed, gone);
    for (const auto& f : gone) EXPECT_FALSE(fs::exists(f)) << f;
    // symlink_status() looks at the link itself; a plain exists(f) would answer for notes.txt, the
    // target.
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << f;
}

// init() runs once per process, so each case runs in a child of its own.
TEST(qzLog2DeathTest, InitOpensTheChosenFileOncePerProcess)
{
    cTempDir dir;
    // Joining an empty name adds a final slash, which makes init() take the value as a directory
    // and choose the file name itself.
    const std::string arg = "--log-file=" + (dir.path() / "").string();
    auto start_child = [&] {
        qzLog2::init({"/usr/bin/quorel", "--debug", arg});
        auto expected = dir.path() / fmt::format("quorel-{}.log", ::getpid());
        // The name holds the child's own pid, so it is worked out here in the child and not in the
        // parent.
        bool ok = qzLog2::logfile_name() == expected && mode_of(expected) == 0600;
        // A second call must neither change the file nor write to it; the exact count of 5 lines
        // below covers the writing.
        qzLog2::init({"/usr/bin/quorel", "--log-file=/elsewhere.log"});  // ignored
        ok = ok && qzLog2::logfile_name() == expected;
        // _Exit() ends the child at once, without exit handlers or destructors of static objects,
        // and hands the result over as the exit code.
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(start_child(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(start_child(), ::testing::ExitedWithCode(0), "");

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path());
    // The children have different pids and so different names; a single file would mean that the
    // second start took over the log of the first.
    ASSERT_EQ(files.size(), 2u) << "two starts, two files";
    for (const auto& f : files) {
        auto all = lines_of(slurp(f));
        ASSERT_EQ(all.size(), 5u) << f;
        EXPECT_TRUE(all[0].ends_with("): -------- start of logging ------------------------------"));
        EXPECT_NE(all[0].find("  CRITICAL  qz.logging ("), std::string::npos);
        EXPECT_TRUE(all[1].ends_with(fmt::format("): log file is <{}>", f.string()))) << all[1];
        // DEBUG comes from the --debug argument given to init().
        EXPECT_TRUE(all[2].ends_with("): log level is [DEBUG]"));
        EXPECT_TRUE(all[3].ends_with("): log file encoding is <utf8>"));
        EXPECT_NE(all[4].find("): byte string encoding is <"), std::string::npos);
    }
}

TEST(qzLog2DeathTest, InitDefaultPlaceAndFallback)
{
    // HOME is changed inside the EXPECT_EXIT statements, hence only in the children, and the
    // parent keeps its own environment.
    cTempDir dir;
    // The default directory is made below HOME.
    EXPECT_EXIT(
        {
            ::setenv("HOME", dir.path().c_str(), 1);
            qzLog2::init({"/opt/qzdemo"});
            auto expected = dir.path() / ".qzdemo" / fmt::format("qzdemo-{}.log", ::getpid());
            std::_Exit(qzLog2::logfile_name() == expected && std::filesystem::exists(expected) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    // A named file that may not be used: the default place is taken and the
    // reason reaches the error output.
    qztest::spit(dir / "victim", "keep me\n");
    std::filesystem::create_symlink(dir / "victim", dir / "planted.log");
    // The last argument is a pattern looked for in the error output of the child, so the test
    // needs both the fallback file and the reason "symbolic link".
    EXPECT_EXIT(
        {
            ::setenv("HOME", dir.path().c_str(), 1);
            qzLog2::init({"/opt/qzdemo", "--log-file=" + (dir / "planted.log").string()});
            auto expected = dir.path() / ".qzdemo" / fmt::format("qzdemo-{}.log", ::getpid());
            std::_Exit(qzLog2::logfile_name() == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "symbolic link");
    // The link was not followed: the content of its target is unchanged.
    EXPECT_EQ(slurp(dir / "victim"), "keep me\n");

    // A default directory that is a file ends the start.
    cTempDir other;
    // A plain file takes the name of the default directory, so that directory can neither be made
    // nor used.
    qztest::spit(other / ".qzdemo", "");
    EXPECT_EXIT(
        {
            ::setenv("HOME", other.path().c_str(), 1);
            try {
                qzLog2::init({"/opt/qzdemo"});
            } catch (const std::runtime_error&) {
                // Code 3 tells the expected exception apart from an init() that returned, which
                // ends with 0.
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(qzLog2, StringEncoding)
{
    // The encoding is shared by the whole process, so it is kept here and set again at the end.
    auto before = qzLog2::string_encoding();
    EXPECT_THROW(qzLog2::set_string_encoding("no-such-encoding"), std::invalid_argument);
    EXPECT_EQ(qzLog2::string_encoding(), before);

    EXPECT_TRUE(qzLog2::set_string_encoding("ISO-8859-1"));
    // The byte E9 is a letter in ISO-8859-1 and becomes C3 A9 in UTF-8. Under UTF-8 the same byte
    // starts a sequence that never follows, so it turns into U+FFFD; under ASCII both C3 and A9
    // are replaced, one mark each.
    EXPECT_EQ(qzLog2::bytes_to_text("caf\xe9"), "caf\xC3\xA9");
    EXPECT_TRUE(qzLog2::set_string_encoding("UTF-8"));
    EXPECT_EQ(qzLog2::bytes_to_text("caf\xe9"), "caf\xEF\xBF\xBD");
    EXPECT_TRUE(qzLog2::set_string_encoding("ASCII"));
    EXPECT_EQ(qzLog2::bytes_to_text("a\xc3\xa9z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");

    // Chosen from the active locale once it is set.
    if (std::setlocale(LC_ALL, "C.UTF-8")) {
        // Without an argument the encoding is taken from the locale. The block is skipped where
        // C.UTF-8 is not installed, as setlocale() then returns null.
        EXPECT_TRUE(qzLog2::set_string_encoding());
        EXPECT_EQ(qzLog2::string_encoding(), "UTF-8");
        std::setlocale(LC_ALL, "C");
    }
    qzLog2::set_string_encoding(before);
}

TEST(qzLog2, PasswordsAreMasked)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct cCase {
        std::string in, out;
    };
    // Only the value is replaced; key, spacing and the text after it stay. A quoted value ends at
    // its closing quote and not at an escaped one, so 'a b\' c' is masked as a whole. An ampersand
    // ends the value in a URL but belongs to it in the key=value form. In "dbname='a password='"
    // the value is empty, and the mask goes before the quote that closes dbname. "passwords are
    // fine" has no equals sign after the key and is left alone.
    const std::vector<cCase> cases = {
        {"host=db password=s3cret dbname=emr", "host=db password=" + fffd + " dbname=emr"},
        {"password = 'a b\\' c' sslmode=prefer", "password = " + fffd + " sslmode=prefer"},
        {"postgresql://doc:s3cret@db:5432/emr", "postgresql://doc:" + fffd + "@db:5432/emr"},
        {"postgresql://db/emr?user=doc&password=s3cret&sslmode=prefer",
         "postgresql://db/emr?user=doc&password=" + fffd + "&sslmode=prefer"},
        {"db_password=x user=doc", "db_password=" + fffd + " user=doc"},
        {"host=db password=&s3c&ret dbname=emr", "host=db password=" + fffd + " dbname=emr"},
        {"PASSWORD=x", "PASSWORD=" + fffd},
        {"postgresql://doc@db/emr passwords are fine", "postgresql://doc@db/emr passwords are fine"},
        {"user=doc", "user=doc"},
        {"dbname='a password=' password='p q' host=h", "dbname='a password=" + fffd + "' password=" + fffd + " host=h"},
        {"dbname='my password=db' host=h", "dbname='my password=" + fffd + "' host=h"},
    };
    for (const auto& c : cases) EXPECT_EQ(qzLog2::mask_password(c.in), c.out) << c.in;
}

// Whatever its characters, a password in a connection string as the client
// builds it, alone or inside an error text, is masked whole.
TEST(qzLog2, AnyPasswordOfAConnectionStringIsMasked)
{
    const auto dsn_with = [](const std::string& password) {
        return qzLoginInfo::make_pg_dsn(
            {.database = "emr", .host = "db", .port = "5432", .user = "doc", .password = password});
    };
    // The expected text comes from the same builder, with the mask U+FFFD given as the password,
    // so the test does not have to know the layout of the string.
    const std::string masked_pair = dsn_with("\xEF\xBF\xBD");
    std::size_t leaked = 0;
    for (const auto& pw : qzTestPasswords::random_passwords(200'000)) {
        const std::string dsn = dsn_with(pw);
        // A blank password is left out of the connection string.
        const std::string masked_dsn = dsn.find(" password=") == std::string::npos ? dsn : masked_pair;
        // Inside an error text the mask must stop where the value ends: the bracket, the line
        // break and the word after it have to survive.
        const std::string in_text = "cannot connect [" + dsn + "]\nretrying";
        const std::string masked_text = "cannot connect [" + masked_dsn + "]\nretrying";
        for (const auto& [what, got, want] : {std::tuple{"qzLog2", qzLog2::mask_password(dsn), masked_dsn},
                                              std::tuple{"qzLog2", qzLog2::mask_password(in_text), masked_text},
                                              std::tuple{"qzLoginInfo", qzLoginInfo::mask_dsn(in_text), masked_text}}) {
            if (got == want) continue;
            // Every mismatch is counted but only the first five are printed, since 200,000
            // passwords with three checks each could flood the output.
            if (++leaked <= 5) ADD_FAILURE() << what << " let a password through: <" << pw << "> in <" << got << ">";
        }
    }
    EXPECT_EQ(leaked, 0u);
}

// Outside the unnamed namespace: exported, so that frames carry their names.
namespace qzLog2_test {

// Called with 1 it goes through depths 1, 2 and 3 and throws at 3, which leaves three frames of
// the same name. Inlining would merge them into the caller, hence the attribute.
[[gnu::noinline]] void raise_three_deep(int depth)
{
    if (depth == 3) throw std::runtime_error("connect failed: host=db password=s3cret");
    raise_three_deep(depth + 1);
    asm volatile("");  // no tail call: every level keeps its frame
}

[[gnu::noinline]] void handler_entry()
{
    raise_three_deep(1);
    // Keeps the call above from being the last action, so this function still has a frame when the
    // throw happens.
    asm volatile("");
}

// Throws for any attempt from 0 up and returns for a negative one. The number goes into the
// message only.
[[gnu::noinline]] void fail_to_save(int attempt)
{
    if (attempt >= 0) throw std::runtime_error(fmt::format("save failed (attempt {})", attempt));
    asm volatile("");
}

}  // namespace qzLog2_test

using qzLog2_test::handler_entry;

namespace {

// Picks the frame entries out of a log and keeps their order, which the tests rely on to tell
// outer frames from inner ones.
std::vector<std::string> frame_lines(const std::vector<std::string>& all)
{
    std::vector<std::string> out;
    for (const auto& l : all)
        if (l.find(">>> execution frame [") != std::string::npos) out.push_back(l);
    return out;
}

// The /proc link gives the full path of the running binary, the form in which the frame lines name
// the module.
std::filesystem::path this_program()
{
    return std::filesystem::read_symlink("/proc/self/exe");
}

}  // namespace

TEST_F(LogFile, StackTraceOfTheThrowOutermostFirst)
{
    try {
        handler_entry();
    } catch (const std::exception&) {
        qzLog2::log_stack_trace("caught it");
    }
    auto all = lines();
    // The message, two headings and at least one frame; the indexes below need the first three.
    ASSERT_GE(all.size(), 4u);
    EXPECT_TRUE(all[0].ends_with("): caught it"));
    EXPECT_NE(all[0].find("  DEBUG     qz.logging ("), std::string::npos);
    EXPECT_TRUE(all[1].ends_with("): stack trace follows:"));
    EXPECT_TRUE(all[2].ends_with("): (locals by frame, outmost frame first)"));
    auto frames = frame_lines(all);
    std::regex header(R"(.*\): >>> execution frame \[.+\] in \[.+\+0x[0-9a-f]+\] at line \? <<<$)");
    for (const auto& f : frames) EXPECT_TRUE(std::regex_match(f, header)) << f;

    // Outermost first: main, the entry, three levels of recursion, the
    // throwing level last among ours.
    auto find = [&](std::string_view what, std::size_t from) {
        for (std::size_t i = from; i < frames.size(); ++i)
            if (frames[i].find(what) != std::string::npos) return i;
        return frames.size();
    };
    auto top = find("[main]", 0);
    auto entry = find("[qzLog2_test::handler_entry()]", top);
    // The throw itself may sit in the part the compiler moved away from its
    // function, a symbol of the program's own table ("[clone .cold]").
    auto d1 = find("[qzLog2_test::raise_three_deep(int)", entry);
    auto d2 = find("[qzLog2_test::raise_three_deep(int)", d1 + 1);
    auto d3 = find("[qzLog2_test::raise_three_deep(int)", d2 + 1);
    ASSERT_LT(d3, frames.size()) << fmt::format("{}", fmt::join(frames, "\n"));
    EXPECT_EQ(frames.back(), frames[d3]) << "the throwing frame is the innermost";
    // The module and the offset into it name the place for addr2line.
    EXPECT_NE(frames[d3].find("in [" + this_program().string() + "+0x"), std::string::npos) << frames[d3];
    // Depth 3 stands at the throw and depth 2 at its recursive call, so the offsets in the two
    // lines differ.
    EXPECT_NE(frames[d2], frames[d3]) << "each level has its own return address";
}

TEST_F(LogFile, StackTraceWithoutException)
{
    // No exception is being handled here, so there is a single line and the given message does not
    // appear in it.
    qzLog2::log_stack_trace("nothing");
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].ends_with("): no stack to trace"));
}

TEST_F(LogFile, StackOfAnExceptionFromAnotherThread)
{
    std::exception_ptr ep;
    // The exception_ptr keeps the exception alive after its thread has ended, and join() makes
    // sure ep is set before it is read.
    std::thread([&] {
        try {
            qzLog2_test::fail_to_save(1);
        } catch (...) {
            ep = std::current_exception();
        }
    }).join();
    // The exception is passed in because none is being handled on this thread. Its stack must be
    // the one of the throw, so neither this test body nor main may show up.
    qzLog2::log_stack_trace("", ep);
    auto frames = frame_lines(lines());
    ASSERT_FALSE(frames.empty());
    auto text = fmt::format("{}", fmt::join(frames, "\n"));
    EXPECT_NE(text.find("[qzLog2_test::fail_to_save(int)"), std::string::npos) << text;
    EXPECT_EQ(text.find("[LogFile_StackOfAnExceptionFromAnotherThread_Test::TestBody()]"), std::string::npos)
        << "the throw ran on the other thread";
    EXPECT_EQ(text.find("[main]"), std::string::npos) << text;
}

TEST_F(LogFile, ExceptionLinesCarryDescriptionAndStackWithoutSecrets)
{
    try {
        handler_entry();
    } catch (...) {
        _log.exception("while connecting to {}", "db");
    }
    auto t = text();
    EXPECT_NE(t.find("  ERROR     qz.test ("), std::string::npos);
    // The message sits on the entry itself and the exception on a line indented by two spaces,
    // with its password masked as mask_password() does it.
    EXPECT_NE(t.find("): while connecting to db\n  std::runtime_error: connect failed: host=db password=\xEF\xBF\xBD\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("s3cret"), std::string::npos);
    EXPECT_NE(t.find("\n  stack of the throw, outermost frame first:\n"), std::string::npos);
    // Frames are indented by four spaces, two more than their heading; the thread test above uses
    // this to find where an entry ends.
    EXPECT_NE(t.find("\n    qzLog2_test::raise_three_deep(int) in " + this_program().string() + "+0x"), std::string::npos)
        << t;
    EXPECT_NE(t.find("\n    qzLog2_test::handler_entry() in "), std::string::npos) << t;
}

// The first error of a process used to stop its thread while a program
// read the whole program's debugging data; a save must fail at once. The
// symbolizers a log could run take five seconds here, and what the thread
// reads itself stays far below the debugging data: naming the frames reads
// the modules' symbol tables once, a small part of the file.
TEST_F(LogFile, LoggingAnErrorWithItsStackDoesNotWait)
{
    // Copied into a string because setenv() may make the pointer from getenv() invalid.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const char* name : {"addr2line", "eu-addr2line", "llvm-symbolizer", "gdb"}) {
        const auto file = m_dir / name;
        std::ofstream(file) << "#!/bin/sh\nsleep 5\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", (m_dir.path().string() + ":" + old_path).c_str(), 1);
    const auto began = std::chrono::steady_clock::now();
    // Bytes this thread has read through system calls so far.
    const auto thread_read = [] {
        // rchar counts the bytes this thread asked for through read calls, whether they came from
        // disk or from the cache. The difference of two readings is the cost of what ran between
        // them.
        std::ifstream io("/proc/thread-self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        ADD_FAILURE() << "no rchar in /proc/thread-self/io";
        return std::uint64_t{0};
    };
    const auto program = std::filesystem::file_size("/proc/self/exe");
    // Each attempt is measured alone, so even the first, which may have to load symbol tables,
    // must stay under a quarter of the program's size: 10 MB for a program of 40 MB.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = thread_read();
        try {
            qzLog2_test::fail_to_save(attempt);
        } catch (...) {
            _log.exception("cannot save the encounter");
        }
        const auto read = thread_read() - start;
        EXPECT_LT(read, program / 4) << "attempt " << attempt << ": " << read << " of " << program << " bytes read";
    }
    const auto start = thread_read();
    try {
        qzLog2_test::fail_to_save(9);
    } catch (...) {
        // The lines are asked for inside the handler, where current_exception() still refers to
        // the exception just thrown.
        EXPECT_FALSE(qzLog2::stack_trace_lines(std::current_exception()).empty());
    }
    EXPECT_LT(thread_read() - start, program / 4) << "the lines shown to the user";
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << "a symbolizer was run";
    // Speed must not come from leaving the names out: the throwing function still has to appear in
    // the log.
    EXPECT_NE(text().find("    qzLog2_test::fail_to_save(int)"), std::string::npos) << text();
}
