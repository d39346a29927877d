#pragma once
// Outside programs: finding them, and running them with argument vectors.
//
// Nothing here goes through a shell. A command is a list of words; the first
// is looked up in PATH only (or taken as given when it is an absolute path),
// so a program lying in the current directory is never the one that runs.
// The functions may be called from any thread; the waiting ones block their
// caller, so the GUI thread uses them only for short programs or hands them
// to a worker.

#include "qzResult.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qzShellAPI {

struct cRunOptions {
    std::filesystem::path working_dir{};     // the child's working directory; empty: inherit
    bool capture_stdout = false;             // collect standard output into cRunResult::out
    std::optional<std::chrono::milliseconds> timeout{};  // killed (SIGKILL) after it; exit_code -1
    std::stop_token stop{};  // a stop asked for kills it (SIGKILL, soon after); exit_code -1
};

struct cRunResult {
    bool started = false;   // false: not found / could not start
    int exit_code = -1;     // the child's exit status; -1 when killed by a signal or not started
    std::string out;        // standard output when captured
};

// Runs argv[0] (looked up in PATH only, or an absolute path) with the
// arguments as given, never through a shell; waits for it.
cRunResult run_process(const std::vector<std::string>& argv, const cRunOptions& options = {});

// Where `binary` would be run from: an absolute path is taken as it is when it
// names an executable file; a bare name is looked up in the directories of
// PATH that are absolute (empty and relative entries are skipped, so the
// current directory never counts). Names with a "/" that are not absolute
// are refused. Empty when nothing fits.
std::optional<std::filesystem::path> find_executable(const std::string& binary);

// ---------------------------------------------------------------- command texts

// A command text split into words as the system shell would split it (blanks
// separate; '...' is literal; "..." keeps blanks and honours \\, \", \$ and
// \`; a backslash outside quotes escapes the next character; $NAME and
// ${NAME} outside single quotes take the environment's value, which stays
// within its word). A last word "&" (or a trailing "&" glued to the last
// word) marks a background run. Pipes, redirections, lists, `...` and $(...)
// need a shell and are refused, as are unclosed quotes.
struct cCommandWords {
    std::vector<std::string> words;
    bool background = false;
};
qzResult::cResult<cCommandWords> split_command_text(const std::string& command);

// ---------------------------------------------------------------- finding programs

// The text to run `binary` as: an absolute path of an executable file as
// given; a bare name found in PATH as the full path found; a text starting
// with "wine" and naming a Windows program that exists (directly, or as
// "winepath -u" maps it) as the whole text given. Else none.
std::optional<std::string> detect_external_binary(const std::string& binary);

// The first candidate that detect_external_binary finds (none entries are
// skipped), with what it found; none when no candidate is found.
struct cFoundBinary {
    std::string candidate;  // as listed
    std::string program;    // what detect_external_binary gave
};
std::optional<cFoundBinary> find_first_binary(const std::vector<std::optional<std::string>>& binaries);

// ---------------------------------------------------------------- running commands

struct cShellRunOptions {
    // true: wait for the program; false: start it in the background and
    // return at once; none: as the command text says (a trailing " &" runs
    // it in the background, else it is waited for).
    std::optional<bool> blocking = false;
    // The exit codes that count as success of a waited-for program.
    std::vector<int> acceptable_return_codes{0};
    // Held for a background program until it has ended (by the thread that
    // reaps it): what the program reads, such as its input files, outlives
    // the caller's objects.
    std::shared_ptr<const void> keep_until_exit{};
};

// Runs the command text (the program and its fixed options; it is split into
// words, never read by a shell) with the data arguments after it, each as
// exactly one argument. Success: a waited-for program ended normally with an
// accepted exit code, a background program was started (its end is never
// seen). A program that is missing, cannot start, ends otherwise or is
// killed gives false.
bool run_command_in_shell(const std::string& command, const std::vector<std::string>& args = {},
                          const cShellRunOptions& options = {});

// The same for a command already split into words (data in place).
bool run_words(const cCommandWords& command, const cShellRunOptions& options = {});

struct cBackgroundOptions {
    // NAME=VALUE entries put into the program's environment (the rest is ours).
    std::vector<std::string> environment{};
    // Runs on the reaping thread once the program has ended, however it ended
    // (not when it could not be started).
    std::function<void()> on_exit{};
    // The same, after on_exit, given the exit code (-1: ended by a signal).
    std::function<void(int exit_code)> on_exit_code{};
};

// Starts argv[0] (found as run_process finds it) in the background and
// gives its process id; it leads a process group of its own, so that
// kill(-pid, ...) reaches what it starts in turn. A thread of ours reaps it.
// Its standard output and error go to /dev/null. The arguments are logged
// at debug level only (they may carry a secret such as a pipe name). None
// when it cannot be started.
std::optional<int> start_in_background(const std::vector<std::string>& argv, cBackgroundOptions options = {});

struct cFirstAvailableOptions {
    std::optional<bool> blocking = false;
    bool run_last_one_anyway = false;  // none found: run the last candidate all the same
    std::vector<int> acceptable_return_codes{0};
};
// Runs the first of `binaries` that is found (see find_first_binary) with
// the data arguments; none found: the last candidate when asked for, else a
// warning and false.
bool run_first_available_in_shell(const std::vector<std::optional<std::string>>& binaries,
                                  const std::vector<std::string>& args = {},
                                  const cFirstAvailableOptions& options = {});

struct cCaptureOptions {
    std::vector<int> acceptable_return_codes{0};
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(30);
    std::filesystem::path working_dir{};
};
// Runs the command text with the data arguments, waits, and gives its
// standard output when it ended with an accepted exit code; else a failure
// whose message says why.
qzResult::cResult<std::string> run_command_capturing_output(const std::string& command,
                                                            const std::vector<std::string>& args = {},
                                                            const cCaptureOptions& options = {});

// The first line of a program's output without its line end ("" for none).
std::string first_line(const std::string& output);

}  // namespace qzShellAPI
