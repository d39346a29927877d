// Running outside programs: arguments reach the child unchanged (no shell
// sees them), the program is looked up in PATH only, exit codes and signals,
// timeouts that also end the child's helpers, the child's working directory
// and the descriptors it inherits.

#include "qzShellAPI.hpp"
#include "qzProgramsTestSupport.hpp"
#include "qzTestTex.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qzShellAPI::run_process;
using namespace qzProgramsTest;


// The child is printf, which ends each argument it gets with a NUL. Since no argument can itself
// contain a NUL, split_nul can cut the output back into the very list that was sent, newlines and
// empty strings included.
TEST(ShellAPI, ArgumentsReachTheChildUnchanged)
{
    // These are values a shell would change: it would expand `$HOME`, run the backticks and
    // `$(...)`, glob `*`, cut at `;` or `&`, and lose the empty word. One value altered, dropped
    // or split makes the two lists differ.
    const std::vector<std::string> data = {
        "two words",  "it's \"quoted\"", "$HOME", "$(touch /tmp/qz-never)", "a;b",  "a&b",
        "line\nbreak", "`id`",           "*",     "",                       "-x",   "back\\slash",
    };
    // In C++ this literal is the four characters %s\0, and it is printf that turns the last two
    // into a NUL byte. A real NUL placed here would end the argument early. printf repeats the
    // format until its arguments run out.
    std::vector<std::string> argv = {"printf", "%s\\0"};
    argv.insert(argv.end(), data.begin(), data.end());
    auto r = run_process(argv, {.capture_stdout = true});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(split_nul(r.out), data);
}

// An exit_code of -1 stands both for a child ended by a signal and for one that never started, so
// only `started` tells the two apart. The table therefore checks both fields for each command.
TEST(ShellAPI, ExitCodesAndSignals)
{
    struct cCase {
        std::vector<std::string> argv;
        bool started;
        int exit_code;
    };
    // `$$` is expanded by the child sh to its own process id, so the kill lines make that shell
    // end itself. The 255 line makes sure that the highest exit code is reported as 255 and not
    // mixed up with -1.
    const cCase cases[] = {
        {{"true"}, true, 0},
        {{"false"}, true, 1},
        {{"sh", "-c", "exit 7"}, true, 7},
        {{"sh", "-c", "exit 255"}, true, 255},
        {{"sh", "-c", "kill -9 $$"}, true, -1},   // killed by a signal
        {{"sh", "-c", "kill -15 $$"}, true, -1},  // its signal mask is not the caller's
        {{"qz-no-such-program-anywhere"}, false, -1},
        {{"/nonexistent/bin/true"}, false, -1},
        {{"/etc/hostname"}, false, -1},  // exists but is no program
        {{"/tmp"}, false, -1},            // a directory
        {{}, false, -1},
    };
    for (const auto& c : cases) {
        // The last argument is the label because the sh lines all share the same first one. The
        // test for empty comes first, since back() on the empty argv of the last case would be
        // undefined behaviour.
        SCOPED_TRACE(c.argv.empty() ? std::string("(empty)") : c.argv.back());
        auto r = run_process(c.argv);
        EXPECT_EQ(r.started, c.started);
        EXPECT_EQ(r.exit_code, c.exit_code);
    }
}

// Two programs share one name but print different words, so the output shows which one ran. The
// copy in the current directory must be reached through its absolute path only.
TEST(ShellAPI, ProgramsAreFoundThroughAbsolutePathEntriesOnly)
{
    cTmpDir cwd;
    cTmpDir bin;
    const std::string name = "qz-planted-program";
    write_executable(cwd.path() / name, "#!/bin/sh\necho planted\n");
    write_executable(bin.path() / name, "#!/bin/sh\necho from-path\n");

    // "", "." and a relative name all mean the current directory.
    const std::string path_env = std::string(":.:./:") + std::getenv("PATH");
    cEnvVar path("PATH", path_env);

    // In the current directory of the child and of the caller: not found.
    const fs::path old_cwd = fs::current_path();
    // The caller's directory and the child's working_dir are both the planted one, so a lookup
    // relative to either would find the program. The current directory belongs to the whole
    // process, so it is put back before the results are checked.
    fs::current_path(cwd.path());
    auto planted = run_process({name}, {.working_dir = cwd.path(), .capture_stdout = true});
    auto relative = run_process({"./" + name}, {.working_dir = cwd.path(), .capture_stdout = true});
    auto found = qzShellAPI::find_executable(name);
    fs::current_path(old_cwd);
    EXPECT_FALSE(planted.started) << planted.out;
    EXPECT_FALSE(relative.started) << relative.out;
    EXPECT_FALSE(found.has_value());

    // An absolute path is taken as given.
    auto absolute = run_process({(cwd.path() / name).string()}, {.capture_stdout = true});
    EXPECT_TRUE(absolute.started);
    EXPECT_EQ(absolute.out, "planted\n");

    // A directory of PATH that is absolute is searched.
    cEnvVar path2("PATH", std::string(".:") + bin.path().string() + ":" + std::getenv("PATH"));
    // The planted copy is again in the current directory, and "." stands before bin in PATH.
    // Getting "from-path" therefore shows that the "." entry was passed over, not merely searched
    // later.
    fs::current_path(cwd.path());
    auto via_path = run_process({name}, {.capture_stdout = true});
    fs::current_path(old_cwd);
    EXPECT_TRUE(via_path.started);
    EXPECT_EQ(via_path.out, "from-path\n");
    EXPECT_EQ(qzShellAPI::find_executable(name), bin.path() / name);
}

// Both directories hold the same name and the unusable file comes first in PATH, so the search has
// to go on after a match by name alone.
TEST(ShellAPI, NonExecutableFileInPathIsSkipped)
{
    cTmpDir first;
    cTmpDir second;
    const std::string name = "qz-shadowed";
    {
        // An ofstream creates a file without execute permission, which is the point here. The
        // inner block closes the file before anything is run.
        std::ofstream out(first.path() / name);
        out << "#!/bin/sh\necho wrong\n";
    }  // not executable
    write_executable(second.path() / name, "#!/bin/sh\necho right\n");
    cEnvVar path("PATH", first.path().string() + ":" + second.path().string() + ":/usr/bin:/bin");
    auto r = run_process({name}, {.capture_stdout = true});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.out, "right\n");
}

TEST(ShellAPI, WorkingDirectoryIsTheChildsOnly)
{
    cTmpDir dir;
    const fs::path before = fs::current_path();
    // `pwd -P` prints the directory with symbolic links resolved, so the comparison holds only if
    // the temporary directory's path has none in it.
    auto r = run_process({"pwd", "-P"}, {.working_dir = dir.path(), .capture_stdout = true});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, dir.path().string() + "\n");
    EXPECT_EQ(fs::current_path(), before);

    // A working directory that does not exist makes the start fail; the program must not run in
    // the caller's directory instead.
    auto missing = run_process({"pwd"}, {.working_dir = dir.path() / "gone", .capture_stdout = true});
    EXPECT_FALSE(missing.started);
}

// The marker's path is passed after the script text, so sh sees it as $0 and it needs no quoting
// inside the script. Only the background helper touches that file, so its presence would mean the
// helper outlived the kill.
TEST(ShellAPI, TimeoutKillsTheChildAndItsHelpers)
{
    cTmpDir dir;
    const fs::path marker = dir.path() / "survived";
    const auto t0 = std::chrono::steady_clock::now();
    // The helper would write the marker three seconds after it started if it
    // outlived the kill; the child would run for half a minute.
    auto r = run_process({"sh", "-c", "(sleep 3; touch \"$0\") & echo waiting; sleep 30", marker.string()},
                         {.capture_stdout = true, .timeout = 2s});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "waiting\n");
    // The limit lies between the 2 s timeout and the child's own 30 s, which leaves a slow machine
    // room without letting an unkilled child pass.
    EXPECT_LT(took, 20s);
    // run_process returns no sooner than about 2 s after the start, so with these 3.5 s the check
    // comes at 5.5 s or later, well after the 3 s at which the helper would have written the
    // marker.
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ShellAPI, AStopAskedForKillsTheChildAndItsHelpersWithoutATimeout)
{
    cTmpDir dir;
    const fs::path marker = dir.path() / "survived";
    std::stop_source stop;
    const auto t0 = std::chrono::steady_clock::now();
    // run_process blocks the calling thread until the child is done, so the stop has to come from
    // a second thread. It comes after 1 s, which gives the child time to print "waiting" and the
    // helper no time to write its marker.
    std::thread stopper([&] {
        std::this_thread::sleep_for(1s);
        stop.request_stop();
    });
    // Unstopped, the child would run for ten minutes.
    auto r = run_process({"sh", "-c", "(sleep 3; touch \"$0\") & echo waiting; sleep 600", marker.string()},
                         {.capture_stdout = true, .stop = stop.get_token()});
    const auto took = std::chrono::steady_clock::now() - t0;
    // The thread uses `stop` by reference and has to be joined before it is destroyed, or the
    // program would terminate. Joining ahead of the checks keeps that true whatever they find.
    stopper.join();
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "waiting\n");
    EXPECT_LT(took, 120s);
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(fs::exists(marker)) << "a helper outlived the stop";

    // A stop token that is never used changes nothing.
    std::stop_source unused;
    auto plain = run_process({"sh", "-c", "exit 3"}, {.stop = unused.get_token()});
    EXPECT_EQ(plain.exit_code, 3);
}

// A program in the background gets the environment entries given (the rest
// of its environment is ours), and its end is reported once it has ended,
// with its exit code.
TEST(ShellAPI, ABackgroundProgramGetsTheGivenEnvironmentAndItsEndIsReported)
{
    cTmpDir dir;
    const fs::path out = dir.path() / "environment";
    ::setenv("QZ_TEST_KEPT", "kept", 1);
    ::setenv("QZ_TEST_REPLACED", "ours", 1);
    // The promises are shared with the callbacks, so a callback that arrives after a failed ASSERT
    // has left the test still finds its promise alive.
    auto ended = std::make_shared<std::promise<bool>>();
    auto code = std::make_shared<std::promise<int>>();
    // The two variables are unset as soon as this call returns, so the child's environment has to
    // be settled during the call. The script writes its file at once and ends a second later with
    // code 5, which separates the start from the end that is to be reported.
    const auto pid = qzShellAPI::start_in_background(
        {"sh", "-c", "echo \"$QZ_TEST_KEPT $QZ_TEST_REPLACED $QZ_TEST_ADDED\" >\"$0\"; sleep 1; exit 5", out.string()},
        {.environment = {"QZ_TEST_REPLACED=given", "QZ_TEST_ADDED=added"},
         .on_exit = [ended, out] { ended->set_value(fs::exists(out)); },
         .on_exit_code = [code](int c) { code->set_value(c); }});
    ::unsetenv("QZ_TEST_KEPT");
    ::unsetenv("QZ_TEST_REPLACED");
    ASSERT_TRUE(pid);
    auto reported = ended->get_future();
    // The wait is bounded because get() on a promise that is never fulfilled would block the whole
    // test run.
    ASSERT_EQ(reported.wait_for(60s), std::future_status::ready) << "the end was never reported";
    EXPECT_TRUE(reported.get()) << "reported before the program had done its work";
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that has not
    // been waited for still counts as existing, so a failing kill shows that it was already
    // reaped.
    EXPECT_NE(::kill(*pid, 0), 0) << "reported before it was reaped";
    auto exit_code = code->get_future();
    ASSERT_EQ(exit_code.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(exit_code.get(), 5);
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept given added\n");
}

// The background sleep inherits the pipe for standard output and holds it open for 5 s. Reading
// until end of file would take that long, so the 4 s limit fails a version that waits for the pipe
// and not for the child.
TEST(ShellAPI, ReturnsWhenTheChildEndsThoughAHelperKeepsItsOutputOpen)
{
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_process({"sh", "-c", "echo done; sleep 5 & exit 3"}, {.capture_stdout = true});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_LT(took, 4s);
}

TEST(ShellAPI, LargeOutputIsCapturedWhole)
{
    // Far beyond a pipe's buffer: a reader that waits for the child first
    // would deadlock here.
    auto r = run_process({"head", "-c", "3000000", "/dev/zero"}, {.capture_stdout = true, .timeout = 20s});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 3000000u);
}

TEST(ShellAPI, ChildGetsNoInputAndNoDescriptorsOfOurs)
{
    // Standard input is empty: cat ends at once instead of waiting.
    auto cat = run_process({"cat"}, {.capture_stdout = true, .timeout = 5s});
    // If cat did wait for input, the 5 s timeout would end it and the exit code would be -1, so a
    // hang shows up as a failure here.
    EXPECT_EQ(cat.exit_code, 0);
    EXPECT_EQ(cat.out, "");

    // A descriptor opened without close-on-exec stays in the parent.
    const int fd = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 exist in the child in any case, so the later comparison means something only
    // if this descriptor has a higher number.
    ASSERT_GE(fd, 3);
    // `$$` is the process id of the sh that was started, so the listing shows what that process
    // holds, one number per line.
    auto ls = run_process({"sh", "-c", "ls /proc/$$/fd"}, {.capture_stdout = true});
    ::close(fd);
    EXPECT_EQ(ls.exit_code, 0);
    std::vector<std::string> fds;
    std::string cur;
    for (char c : ls.out) {
        if (c == '\n') {
            fds.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // 0, 1, 2 and whatever the shell itself opened to run ls: never ours.
    for (const auto& f : fds) EXPECT_NE(f, std::to_string(fd)) << ls.out;
}

// TeX receives `100\%`, a literal percent sign. A bare % would begin a comment and hide the
// `\end{document}` behind it. The broken document uses an unknown macro, whose name must turn up
// in the log so that a failure can be traced.
TEST(TestTex, CompilesAValidDocumentAndRejectsABrokenOne)
{
    std::string log;
    EXPECT_TRUE(qz_test_pdflatex_compiles(
        "\\documentclass{article}\\begin{document}Hello 100\\%\\end{document}\n", &log))
        << log;
    EXPECT_FALSE(qz_test_pdflatex_compiles("\\documentclass{article}\\begin{document}\\undefinedmacro\n", &log));
    EXPECT_NE(log.find("undefinedmacro"), std::string::npos) << log;
}

// ---------------------------------------------------------------- command texts and runs

namespace {

// A program on a PATH of its own that writes its arguments, NUL-terminated,
// to the file "record" beside it and exits with $QZ_EXIT (default 0).
class cRecorder {
public:
    explicit cRecorder(const std::string& name = "qz-recorder")
        : m_path_var("PATH", m_bin.path().string() + ":/usr/bin:/bin")
    {
        // The script records $0 as well, which for a script started through its #! line is the
        // path it was run by. Tests therefore expect the full path as the first entry. The `>`
        // empties the file on each run, so only the latest run is seen.
        write_executable(m_bin.path() / name, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" +
                                                 (m_bin.path() / "record").string() + "'\nexit ${QZ_EXIT:-0}\n");
    }
    // argv as the program got it (argv[0] first); empty when it never ran.
    std::vector<std::string> recorded() const
    {
        std::ifstream in(m_bin.path() / "record", std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function and not a string.
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return split_nul(all);
    }
    const fs::path& dir() const { return m_bin.path(); }

private:
    // Members are initialised in the order of declaration, and m_path_var is built from
    // m_bin.path(), so m_bin has to stay first.
    cTmpDir m_bin;
    cEnvVar m_path_var;
};

}  // namespace

TEST(ShellAPI, CommandTextsSplitLikeAShellWithoutRunningOne)
{
    cEnvVar var("QZ_TEST_WORD", "a b;c");
    struct cCase {
        std::string text;
        std::vector<std::string> words;
        bool background;
    };
    // Inside double quotes a backslash escapes only certain characters: `\"`, `\\` and `\$` lose
    // theirs, while the ones in `C:\Program Files` stay. Empty quotes make an empty word, but an
    // unquoted variable that is unset leaves no word at all. A lone `$` stands for itself.
    const cCase ok[] = {
        {"xdg-open", {"xdg-open"}, false},
        {"  kfmclient   exec  ", {"kfmclient", "exec"}, false},
        {"viewer -x &", {"viewer", "-x"}, true},
        {"viewer&", {"viewer"}, true},
        {R"(wine "C:\Program Files\MMI\mmi.exe")", {"wine", R"(C:\Program Files\MMI\mmi.exe)"}, false},
        {R"(a 'single $HOME "x"' "dq \"in\" \\ \$")", {"a", R"(single $HOME "x")", R"(dq "in" \ $)"}, false},
        {R"(a b\ c d\'e)", {"a", "b c", "d'e"}, false},
        {"a '' \"\"", {"a", "", ""}, false},
        // A variable's value stays within its word, whatever it holds.
        {"a $QZ_TEST_WORD x${QZ_TEST_WORD}y \"$QZ_TEST_WORD\"", {"a", "a b;c", "xa b;cy", "a b;c"}, false},
        {"a $QZ_TEST_UNSET_VARIABLE_X b", {"a", "b"}, false},
        {"price 5 $", {"price", "5", "$"}, false},
    };
    for (const auto& c : ok) {
        SCOPED_TRACE(c.text);
        auto r = qzShellAPI::split_command_text(c.text);
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(r.value().words, c.words);
        EXPECT_EQ(r.value().background, c.background);
    }
    // Anything that would need a real shell is refused and not passed on as text: pipes, lists,
    // redirections, substitutions (inside double quotes too), groups and `$?`. So are open quotes
    // and a trailing backslash. `&` is accepted only at the end, so "viewer &" passes and "a & b"
    // does not.
    const std::string refused[] = {
        "", "   ", "a | b", "a; b", "a > out", "a < in", "a && b", "a & b", "a `id`", "a $(id)", "a \"$(id)\"",
        "a 'open", "a \"open", "a\\", "a\nb", "(a)", "a $?",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(qzShellAPI::split_command_text(text).ok());
    }
}

TEST(ShellAPI, DataArgumentsOfACommandTextReachTheProgramUnchanged)
{
    cRecorder rec;
    const std::vector<std::string> data = {"my file.pdf", "it's", "\"q\"", "$HOME", "a;b", "a&b", "x\ny", "&", "%s"};
    // Only the command text is split; the data follow its words as they are. A data value of "&"
    // therefore does not send the run to the background. The run is waited for, because the record
    // is read straight afterwards.
    ASSERT_TRUE(qzShellAPI::run_command_in_shell("qz-recorder --fixed 'two words'", data, {.blocking = true}));
    std::vector<std::string> expected = {(rec.dir() / "qz-recorder").string(), "--fixed", "two words"};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(rec.recorded(), expected);
}

// `blocking` has three states: true waits even if the text ends in " &", false does not wait, and
// nullopt lets the text decide. Only a run that was waited for can be judged by its exit code. A
// program that cannot be started fails in either mode.
TEST(ShellAPI, SuccessRulesOfWaitedForAndBackgroundRuns)
{
    cRecorder rec;
    cEnvVar exit_code("QZ_EXIT", "3");
    struct cCase {
        const char* what;
        std::string command;
        std::optional<bool> blocking;
        std::vector<int> accepted;
        bool expected;
    };
    // The recorder exits with 3 throughout, so the accepted list decides the waited runs. The
    // signal case lists -1, 9 and 137 (128 + 9) as accepted and still expects failure: no list of
    // codes can make a killed program count as a success.
    const cCase cases[] = {
        {"background: exit code never seen", "qz-recorder", false, {0}, true},
        {"waited: 3 accepted", "qz-recorder", true, {0, 3}, true},
        {"waited: 3 not accepted", "qz-recorder", true, {0}, false},
        {"waited: \" &\" removed", "qz-recorder &", true, {0}, false},
        {"as given: \" &\" runs in the background", "qz-recorder &", std::nullopt, {0}, true},
        {"as given: waited", "qz-recorder", std::nullopt, {0}, false},
        {"as given: waited, 3 accepted", "qz-recorder", std::nullopt, {3}, true},
        {"missing program", "qz-not-there-at-all", true, {0}, false},
        {"missing program in the background", "qz-not-there-at-all", false, {0}, false},
        {"refused command text", "qz-recorder | cat", true, {0, 3}, false},
        {"killed by a signal", "sh -c 'kill -9 $$'", true, {0, -1, 9, 137}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qzShellAPI::run_command_in_shell(c.command, {"x"},
                                                   {.blocking = c.blocking, .acceptable_return_codes = c.accepted}),
                  c.expected);
    }
}

TEST(ShellAPI, BackgroundRunReturnsAtOnce)
{
    // The program runs far longer than the check allows: a run that waited
    // for it cannot pass, even on a loaded machine.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(qzShellAPI::run_command_in_shell("sleep", {"6"}, {.blocking = false}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// For a plain program the result is its full path, but for a wine command it is the command text
// itself, once the Windows program named in it has been found as a file.
TEST(ShellAPI, DetectFindsAbsolutePathsPathEntriesAndWinePrograms)
{
    cTmpDir bin;
    cTmpDir windows;
    // This file gets no execute permission, and the wine cases find it all the same: for them it
    // is enough that it exists.
    const fs::path exe = windows.path() / "mmi.exe";
    {
        std::ofstream out(exe);
        out << "MZ";
    }
    // A winepath that records what it was asked and maps everything to exe.
    write_executable(bin.path() / "winepath",
                     "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + (bin.path() / "asked").string() + "'\necho '" +
                         exe.string() + "'\n");
    write_executable(bin.path() / "qz-tool", "#!/bin/sh\n");
    cEnvVar path("PATH", bin.path().string() + ":/usr/bin:/bin");

    // An absolute path of a program: as given.
    EXPECT_EQ(qzShellAPI::detect_external_binary("/bin/sh"), "/bin/sh");
    EXPECT_EQ(qzShellAPI::detect_external_binary("qz-tool"), (bin.path() / "qz-tool").string());
    EXPECT_FALSE(qzShellAPI::detect_external_binary("qz-missing-tool"));
    EXPECT_FALSE(qzShellAPI::detect_external_binary(""));

    // The Windows path exists as given: no winepath needed.
    const std::string direct = "wine \"" + exe.string() + "\"";
    EXPECT_EQ(qzShellAPI::detect_external_binary(direct), direct);
    EXPECT_FALSE(fs::exists(bin.path() / "asked"));

    const std::string text = R"(  wine "C:\Program Files\MMI\mmi.exe" )";
    // The text comes back exactly as given, with its outer spaces and quotes, and not rewritten to
    // the path that winepath answered.
    EXPECT_EQ(qzShellAPI::detect_external_binary(text), text);
    std::ifstream in(bin.path() / "asked", std::ios::binary);
    std::string asked((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(split_nul(asked), (std::vector<std::string>{"-u", R"(C:\Program Files\MMI\mmi.exe)"}));

    // winepath maps to something that is not there: not found.
    write_executable(bin.path() / "winepath", "#!/bin/sh\necho /nonexistent/mmi.exe\n");
    EXPECT_FALSE(qzShellAPI::detect_external_binary(text));
    // Here winepath prints a path that does exist but exits with 1, so its answer must not be
    // used.
    write_executable(bin.path() / "winepath", "#!/bin/sh\necho '" + exe.string() + "'\nexit 1\n");
    EXPECT_FALSE(qzShellAPI::detect_external_binary(text));
}

TEST(ShellAPI, FirstAvailableRunsTheFirstFoundOrTheLastWhenAsked)
{
    cRecorder rec;
    // This program overwrites the same record file with other content, so if it ran in place of
    // qz-recorder or after it, the comparison further down would fail.
    write_executable(rec.dir() / "qz-second", "#!/bin/sh\necho second > '" + (rec.dir() / "record").string() + "'\n");
    const std::vector<std::optional<std::string>> candidates = {std::nullopt, "qz-none-1", "qz-recorder", "qz-second"};

    auto found = qzShellAPI::find_first_binary(candidates);
    ASSERT_TRUE(found);
    // `candidate` keeps the text from the list and `program` holds the path it was found at. The
    // nullopt entry and the missing name before it are passed over.
    EXPECT_EQ(found->candidate, "qz-recorder");
    EXPECT_EQ(found->program, (rec.dir() / "qz-recorder").string());
    EXPECT_FALSE(qzShellAPI::find_first_binary({}));
    EXPECT_FALSE(qzShellAPI::find_first_binary({std::nullopt, "qz-none-1"}));

    ASSERT_TRUE(qzShellAPI::run_first_available_in_shell(candidates, {"a b"}, {.blocking = true}));
    EXPECT_EQ(rec.recorded(), (std::vector<std::string>{(rec.dir() / "qz-recorder").string(), "a b"}));

    EXPECT_FALSE(qzShellAPI::run_first_available_in_shell({"qz-none-1", "qz-none-2"}, {}, {.blocking = true}));
    // The last one all the same: "sh -c" is not looked up as a whole, and runs.
    EXPECT_TRUE(qzShellAPI::run_first_available_in_shell({"qz-none-1", "sh -c 'exit 0'"}, {},
                                                         {.blocking = true, .run_last_one_anyway = true}));
    // run_last_one_anyway only makes the last candidate be tried; a program that cannot be started
    // is still a failure.
    EXPECT_FALSE(qzShellAPI::run_first_available_in_shell({"qz-none-1", "qz-none-2"}, {},
                                                          {.blocking = true, .run_last_one_anyway = true}));
}

TEST(ShellAPI, CapturedOutputOnlyOnAcceptedExit)
{
    auto ok = qzShellAPI::run_command_capturing_output("printf", {"%s\\n", "1.2.3 build", "second"});
    ASSERT_TRUE(ok.ok()) << ok.message();
    // printf repeats its format for the second argument, which gives two lines. The final newline
    // stays in the captured value, and first_line is what cuts it down to "1.2.3 build".
    EXPECT_EQ(ok.value(), "1.2.3 build\nsecond\n");
    EXPECT_EQ(qzShellAPI::first_line(ok.value()), "1.2.3 build");
    EXPECT_EQ(qzShellAPI::first_line("a\r\nb"), "a");
    EXPECT_EQ(qzShellAPI::first_line(""), "");

    // The command does print x, but exit code 2 is not accepted by default, so there is no value.
    // The next line accepts 2 and the same command succeeds.
    EXPECT_FALSE(qzShellAPI::run_command_capturing_output("sh -c 'echo x; exit 2'").ok());
    EXPECT_TRUE(qzShellAPI::run_command_capturing_output("sh -c 'echo x; exit 2'", {}, {.acceptable_return_codes = {2}}).ok());
    EXPECT_FALSE(qzShellAPI::run_command_capturing_output("qz-not-there-at-all").ok());
    // The program needs 5 s and gets 100 ms; running out of time is an error just as a wrong exit
    // code is.
    EXPECT_FALSE(qzShellAPI::run_command_capturing_output("sleep 5", {}, {.timeout = 100ms}).ok());
}
