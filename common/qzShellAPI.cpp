/*
 * Starts other programs directly with posix_spawn, with no shell in between, and waits for them,
 * captures their output or lets them run on. A command text is first split into words by
 * split_command_text, which refuses what would need a shell; the first word is then looked up by
 * find_executable, and spawn() starts the program in a process group of its own. Each started
 * child has to be reaped exactly once: by the calling function when it waits, otherwise by a
 * detached thread. Failures are logged and reported in the return value.
 */
#include "qzShellAPI.hpp"

#include "qzFd.hpp"
#include "qzLog2.hpp"

#include <fmt/ranges.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace qzShellAPI {

namespace fs = std::filesystem;

namespace {

const qzLog2::cLogger _log("qz.shell");

// An owned file descriptor.
using qzFd::cFd;

// Follows symbolic links. The test for a regular file comes before the one for execute permission
// because directories usually carry that permission too. AT_EACCESS checks with the effective user
// and group, the ones an exec would be judged by.
bool is_executable_file(const fs::path& p)
{
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

// A PATH that is set but empty is returned as it is, and find_executable then finds no program by
// bare name; the system default is used just when the variable is missing.
std::string search_path()
{
    if (const char* p = std::getenv("PATH"); p != nullptr) return p;
    // No PATH at all: the system's default, as the C library's exec would use.
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/usr/bin:/bin";
    std::string def(n, '\0');
    ::confstr(_CS_PATH, def.data(), n);
    // confstr counts the terminating NUL in n, so the last character is cut off; left in, it would
    // become part of the last directory's name.
    def.resize(n - 1);
    return def;
}

// The attributes every child gets: a process group of its own (so that a
// timeout reaches its children too), the default signal dispositions and an
// empty signal mask whatever the calling thread had.
class cSpawnAttr {
public:
    cSpawnAttr()
    {
        ::posix_spawnattr_init(&m_attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigfillset(&defaults);
        // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the
        // set to be reset.
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        ::posix_spawnattr_setsigmask(&m_attr, &none);
        ::posix_spawnattr_setsigdefault(&m_attr, &defaults);
        ::posix_spawnattr_setpgroup(&m_attr, 0);
        ::posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    ~cSpawnAttr() { ::posix_spawnattr_destroy(&m_attr); }
    cSpawnAttr(const cSpawnAttr&) = delete;
    cSpawnAttr& operator=(const cSpawnAttr&) = delete;
    const posix_spawnattr_t* get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr{};
};

// Owns the list of steps the child carries out before its exec, so that each way out of spawn()
// frees it. It is not copyable, as two owners would destroy the same list twice.
class cFileActions {
public:
    cFileActions() { ::posix_spawn_file_actions_init(&m_fa); }
    ~cFileActions() { ::posix_spawn_file_actions_destroy(&m_fa); }
    cFileActions(const cFileActions&) = delete;
    cFileActions& operator=(const cFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_fa; }

private:
    posix_spawn_file_actions_t m_fa{};
};

// Turns a waitpid status into one number: 0 to 255 for a normal end, -1 for a child ended by a
// signal. With reap(), -1 can therefore also mean that the wait itself failed.
int status_to_exit_code(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

// Reaps the child, blocking; -1 when it could not be reaped.
int reap(pid_t pid)
{
    int status = 0;
    // A signal handled by this thread can interrupt the wait; giving up on EINTR would leave the
    // child as a zombie.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status_to_exit_code(status);
}

// Has to be called before the child is reaped: until then its pid stays reserved, so neither the
// pid nor the group number can have passed to another process. The negative pid addresses the
// group that cSpawnAttr set up. The caller still has to reap the child afterwards.
void kill_child(pid_t pid)
{
    ::kill(-pid, SIGKILL);  // its process group: helpers it started die too
    ::kill(pid, SIGKILL);
}

// Reads what the pipe holds now (non-blocking); false at end of file.
bool drain(int fd, std::string& out)
{
    // The descriptor must already be non-blocking, which run_process sees to; otherwise the read
    // after the last available byte would wait for more output. Data is appended to out, so
    // repeated calls build up the whole text.
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // An empty pipe that still has a writer gives true, meaning come back later. Any other
        // read error counts like the end of the file, so the caller stops polling this descriptor.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// A descriptor that becomes readable when the child ends; -1 where the kernel
// has none (the wait then polls). The C library's wrapper is not declared
// for C++ in every version, so the system call is made directly.
int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Gives -1 as well when a kernel without this call rejects it at run time, so the caller needs
    // a single test for both cases.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

// The path returned is always absolute, so a later change of working directory in the child cannot
// alter which file is started. A name containing a slash is checked as it stands and never
// searched for in PATH.
std::optional<fs::path> find_executable(const std::string& binary)
{
    if (binary.empty()) return std::nullopt;
    if (binary.find('/') != std::string::npos) {
        const fs::path p(binary);
        if (!p.is_absolute()) {
            _log.debug("refusing relative program path <{}>", binary);
            return std::nullopt;
        }
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    const std::string path = search_path();
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        // With PATH "/usr/bin::bin:/opt/x" and the name "ls", the loop tries /usr/bin/ls, skips
        // the empty entry and "bin", then tries /opt/x/ls. For the last entry colon is npos and
        // substr takes all that remains.
        const std::string_view dir = rest.substr(0, colon);
        // "" and relative entries would mean the current directory.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / binary;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

namespace {

struct cChild {
    pid_t pid = -1;
    cFd out;  // read end of its standard output, when captured
};

// Starts the program; -1 as pid when it cannot be started (logged). The
// environment is ours with the NAME=VALUE entries of `environment` put in.
cChild spawn(const fs::path& program, const std::vector<std::string>& argv, bool capture,
             const fs::path& working_dir, bool null_output = false, const std::vector<std::string>& environment = {})
{
    // argv must not be empty: the log lines use argv[0] and argv.size() - 1. argv[0] reaches the
    // child as the caller wrote it, while the file that is executed comes from `program`.
    cChild child;
    std::vector<char*> c_argv;
    c_argv.reserve(argv.size() + 1);
    // These pointers borrow the caller's strings, which only have to live until posix_spawn
    // returns. The cast is needed because the C interface takes char*, though it does not write to
    // the strings.
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);

    char** envp = environ;
    std::vector<char*> c_env;
    if (!environment.empty()) {
        // Tells whether an inherited entry is replaced by one of ours, comparing whole names up to
        // the "=". A given "LANG=C" drops the inherited "LANG=de" but leaves "LANGUAGE=de" alone.
        // Dropping the old entry first keeps a name from appearing twice, where the child might
        // read the wrong one.
        const auto given = [&](std::string_view entry) {
            const std::string_view name = entry.substr(0, entry.find('='));
            return std::any_of(environment.begin(), environment.end(), [&](const std::string& e) {
                return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
            });
        };
        for (char** e = environ; *e != nullptr; ++e)
            if (!given(*e)) c_env.push_back(*e);
        for (const auto& e : environment) c_env.push_back(const_cast<char*>(e.c_str()));
        c_env.push_back(nullptr);
        envp = c_env.data();
    }

    cFd out_write;
    if (capture) {
        int fds[2];
        // Close-on-exec is set in the same step as the creation, so a child that another thread
        // starts at this moment cannot inherit the pipe. A stray copy of the write end would hold
        // back the end of file.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            _log.error("cannot create a pipe for <{}>: {}", argv[0], std::strerror(errno));
            return child;
        }
        child.out = cFd(fds[0]);
        // Our copy of the write end is closed when spawn() returns. Were it kept, the reader would
        // never see the end of the file, even after the child had ended.
        out_write = cFd(fds[1]);
    }

    // The actions run in the child in the order they are added. Standard input comes from
    // /dev/null, so a program that asks for input gets an end of file instead of waiting for
    // somebody to type.
    cFileActions fa;
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 does not carry close-on-exec and so survives the exec. It has
    // to be made before descriptors from 3 upwards are closed, since the pipe's own end is
    // normally among those.
    if (capture) ::posix_spawn_file_actions_adddup2(fa.get(), out_write.get(), 1);
    // A long-lived child must not hold our output pipes open.
    if (null_output) {
        ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    }
    // Descriptors another thread opened without close-on-exec stay ours.
    ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    if (!working_dir.empty()) ::posix_spawn_file_actions_addchdir_np(fa.get(), working_dir.c_str());
    cSpawnAttr attr;

    // posix_spawn returns the error number itself and does not report through errno, hence
    // strerror(rc) below. A working directory that cannot be entered shows up here too, which is
    // why the log line names it.
    const int rc = ::posix_spawn(&child.pid, program.c_str(), fa.get(), attr.get(), c_argv.data(), envp);
    if (rc != 0) {
        _log.warning("cannot start <{}> (working directory <{}>): {}", program.string(), working_dir.string(),
                     std::strerror(rc));
        child.pid = -1;
        child.out.reset();
        return child;
    }
    _log.debug("started <{}> as pid {} with {} argument(s)", program.string(), child.pid, argv.size() - 1);
    return child;
}

}  // namespace

// Runs a program and waits for its end, its deadline or a stop request, whichever comes first.
// `started` tells a program that could not be run from one that ran and failed. After a timeout or
// a stop the exit code is -1 and `out` keeps what was read up to then. Each turn of the loop
// checks the deadline and the stop, sleeps in poll, empties the pipe and then asks for the child's
// status.
cRunResult run_process(const std::vector<std::string>& argv, const cRunOptions& options)
{
    cRunResult result;
    if (argv.empty()) {
        _log.error("run_process: no program given");
        return result;
    }
    const auto program = find_executable(argv[0]);
    if (!program) {
        _log.warning("program <{}> not found", argv[0]);
        return result;
    }
    cChild child = spawn(*program, argv, options.capture_stdout, options.working_dir);
    if (child.pid < 0) return result;
    result.started = true;
    const pid_t pid = child.pid;
    cFd& out_read = child.out;

    using clock = std::chrono::steady_clock;
    // Without a timeout the deadline is never looked at.
    const bool has_deadline = options.timeout.has_value();
    const clock::time_point deadline = has_deadline ? clock::now() + *options.timeout : clock::time_point::max();

    cFd pidfd(open_pidfd(pid));
    // The read end must not block, because drain() reads until nothing is left; a blocking read
    // there would keep the deadline and the stop request from being looked at.
    if (out_read) ::fcntl(out_read.get(), F_SETFL, ::fcntl(out_read.get(), F_GETFL) | O_NONBLOCK);

    bool pipe_open = static_cast<bool>(out_read);
    bool exited = false;
    int status = 0;
    while (!exited) {
        int wait_ms = -1;
        if (has_deadline) {
            // Rounded up, so that 0.4 ms left counts as 1 and the child is not killed before its
            // time; 0 or less means the deadline has passed.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                _log.warning("<{}> (pid {}) ran longer than {} ms: killed", argv[0], pid, options.timeout->count());
                kill_child(pid);
                reap(pid);
                if (pipe_open) drain(out_read.get(), result.out);
                result.exit_code = -1;
                return result;
            }
            // Capped at one hour so that the value fits poll's int. A longer timeout still holds,
            // since the loop merely wakes up and works out the rest again.
            wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
        }
        // The shortest limit wins, and -1 stands for no limit. With 5000 ms left and no pidfd the
        // wait becomes 10 ms, and the stop check below leaves it at 10; with a pidfd and a
        // possible stop it becomes 100.
        if (!pidfd) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);  // no pidfd: poll the child
        if (options.stop.stop_requested()) {
            _log.info("<{}> (pid {}) stopped before its end: killed", argv[0], pid);
            kill_child(pid);
            reap(pid);
            if (pipe_open) drain(out_read.get(), result.out);
            result.exit_code = -1;
            return result;
        }
        // A stop is looked for a few times a second.
        if (options.stop.stop_possible()) wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);

        // Holds whichever of the two descriptors are in use. With neither, n is 0 and poll is a
        // plain sleep of wait_ms.
        pollfd fds[2];
        nfds_t n = 0;
        if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
        if (pipe_open) fds[n++] = {out_read.get(), POLLIN, 0};
        const int pr = ::poll(fds, n, wait_ms);
        if (pr < 0 && errno != EINTR) {
            _log.error("poll failed while waiting for <{}>: {}", argv[0], std::strerror(errno));
            break;
        }
        // Emptied on each turn, whatever poll reported, as a child facing a full pipe would block
        // in its write and never end. Once the end of file is seen the descriptor is no longer
        // polled; a hung-up pipe is always ready and would turn the loop into a busy one.
        if (pipe_open) pipe_open = drain(out_read.get(), result.out);

        // Asked without blocking, since poll may have returned for output, a time limit or a
        // signal. A child that closes its output early is still waited for, because the end of the
        // pipe is not taken as the end of the program.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            exited = true;
        } else if (w < 0 && errno != EINTR) {
            _log.error("cannot wait for <{}> (pid {}): {}", argv[0], pid, std::strerror(errno));
            return result;
        }
    }
    if (!exited) {
        // poll broke down: wait without a deadline rather than leave a zombie.
        if (has_deadline) kill_child(pid);
        result.exit_code = reap(pid);
        return result;
    }
    // Whatever the child wrote before it ended is in the pipe now; a helper it
    // left running may keep the pipe open, so only what is there is read.
    if (pipe_open) drain(out_read.get(), result.out);
    result.exit_code = status_to_exit_code(status);
    _log.debug("<{}> (pid {}) ended with exit code {}", argv[0], pid, result.exit_code);
    return result;
}

// ---------------------------------------------------------------- command texts

namespace {

bool is_name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Expands $NAME or ${NAME} at s[i] (s[i] is '$'); advances i past it. False
// when the '$' starts something only a shell could do ($(...), $?, ...).
bool expand_variable(const std::string& s, std::size_t& i, std::string& word, bool& has_word)
{
    const std::size_t n = s.size();
    std::string name;
    // For "${HOME}/x" with i at 0, j stops at the brace at 6, the name is the 4 characters from 2
    // on, and i moves to 7. Forms such as "${}", "${1}" and "${A:-b}" fail the test and are
    // refused.
    if (i + 1 < n && s[i + 1] == '{') {
        std::size_t j = i + 2;
        while (j < n && is_name_char(s[j])) ++j;
        if (j >= n || s[j] != '}' || j == i + 2 || !is_name_start(s[i + 2])) return false;
        name = s.substr(i + 2, j - i - 2);
        i = j + 1;
    } else if (i + 1 < n && is_name_start(s[i + 1])) {
        std::size_t j = i + 1;
        while (j < n && is_name_char(s[j])) ++j;
        name = s.substr(i + 1, j - i - 1);
        i = j;
    } else if (i + 1 >= n || s[i + 1] == ' ' || s[i + 1] == '\t' || s[i + 1] == '"') {
        word += '$';  // a lone dollar is literal
        has_word = true;
        ++i;
        return true;
    } else {
        return false;
    }
    // Unquoted, an unset or empty variable makes no word, as in a shell.
    if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') {
        // The value is added as it is and not split again: a variable holding "a b" stays within
        // one word, unlike unquoted use in a shell. Quotes or dollar signs inside the value have
        // no meaning either.
        word += v;
        has_word = true;
    }
    return true;
}

}  // namespace

// Goes through the text once, collecting characters in `word` until a blank outside quotes ends
// it. Quoted and unquoted pieces that touch form one word: "a b"c 'd' & gives the words a bc and
// d, with background set. The first thing that cannot be used ends the work with a failure, and no
// partial list is returned.
qzResult::cResult<cCommandWords> split_command_text(const std::string& command)
{
    using R = qzResult::cResult<cCommandWords>;
    cCommandWords out;
    std::string word;
    // Kept apart from word.empty() because a quoted empty string is a real, empty argument,
    // whereas a run of several blanks must produce none.
    bool has_word = false;
    const std::size_t n = command.size();
    auto end_word = [&] {
        if (has_word) out.words.push_back(word);
        word.clear();
        has_word = false;
    };
    // Logs the reason and returns it as well, so callers can pass the failure on without logging
    // it again.
    auto refuse = [&](std::string_view why) {
        _log.warning("command text >>>{}<<< not usable: {}", command, why);
        return R::failure(fmt::format("command text >>>{}<<< not usable: {}", command, why));
    };
    std::size_t i = 0;
    while (i < n) {
        const char c = command[i];
        // After an "&" just blanks may follow, so both "a & b" and "a && b" are refused here.
        if (out.background) {
            if (c == ' ' || c == '\t') {
                ++i;
                continue;
            }
            return refuse("\"&\" inside the command");
        }
        switch (c) {
        case ' ':
        case '\t':
            end_word();
            ++i;
            break;
        case '\'': {
            const auto close = command.find('\'', i + 1);
            if (close == std::string::npos) return refuse("unclosed single quote");
            // Nothing is special between single quotes, backslash and dollar included. For 'a b'
            // starting at 0, close is 4 and the three characters from 1 on are taken.
            word += command.substr(i + 1, close - i - 1);
            has_word = true;
            i = close + 1;
            break;
        }
        case '"': {
            ++i;
            has_word = true;
            bool closed = false;
            while (i < n) {
                const char d = command[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Inside double quotes a backslash is dropped before these four characters and
                // kept before others, so "C:\dir" keeps its backslash.
                if (d == '\\' && i + 1 < n &&
                    (command[i + 1] == '\\' || command[i + 1] == '"' || command[i + 1] == '$' || command[i + 1] == '`')) {
                    word += command[i + 1];
                    i += 2;
                } else if (d == '$') {
                    if (!expand_variable(command, i, word, has_word)) return refuse("shell expansion");
                } else if (d == '`') {
                    return refuse("command substitution");
                } else {
                    word += d;
                    ++i;
                }
            }
            if (!closed) return refuse("unclosed double quote");
            break;
        }
        case '\\':
            if (i + 1 >= n) return refuse("backslash at the end");
            word += command[i + 1];
            has_word = true;
            i += 2;
            break;
        case '$':
            if (!expand_variable(command, i, word, has_word)) return refuse("shell expansion");
            break;
        case '&':
            end_word();
            out.background = true;
            ++i;
            break;
        case '|':
        case ';':
        case '<':
        case '>':
        case '`':
        case '(':
        case ')':
        case '\n':
        case '\r':
            return refuse(fmt::format("\"{}\" needs a shell", c == '\n' || c == '\r' ? std::string("line break") : std::string(1, c)));
        // Wildcards, "~" and "#" also arrive here and are passed on literally; no file names are
        // expanded and no comments are cut off.
        default:
            word += c;
            has_word = true;
            ++i;
        }
    }
    end_word();
    // Reached by an empty or blank text and by a lone "&". Later code may therefore rely on
    // words[0] being there.
    if (out.words.empty()) return refuse("no program");
    return R::success(std::move(out));
}

// ---------------------------------------------------------------- finding programs

namespace {

bool is_readable_file(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), R_OK) == 0;
}

// Without the given characters at either end.
std::string strip_chars(std::string_view s, std::string_view chars)
{
    const auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string first_line(const std::string& output)
{
    const auto nl = output.find_first_of("\r\n");
    return output.substr(0, nl);
}

std::optional<std::string> detect_external_binary(const std::string& binary)
{
    _log.debug("searching for external binary <{}>", binary);
    if (binary.empty()) return std::nullopt;
    if (const auto found = find_executable(binary)) {
        _log.debug("found <{}> as <{}>", binary, found->string());
        return fs::path(binary).is_absolute() ? binary : found->string();
    }
    const std::string lead = strip_chars(binary, " \t");
    // The character after "wine" must be a blank or a quote, so that names such as "winecfg" are
    // not taken for a wine command. For wine "C:\x\y.exe" the lines below leave C:\x\y.exe.
    if (lead.starts_with("wine") && (lead.size() == 4 || lead[4] == ' ' || lead[4] == '\t' || lead[4] == '"')) {
        const std::string windows_path = strip_chars(strip_chars(lead.substr(4), " \t"), "\"");
        if (windows_path.empty()) return std::nullopt;
        // The argument may already be a Unix path, which saves starting winepath.
        if (is_readable_file(windows_path)) return binary;
        auto mapped = run_process({"winepath", "-u", windows_path},
                                  {.capture_stdout = true, .timeout = std::chrono::seconds(30)});
        if (!mapped.started || mapped.exit_code != 0) {
            _log.debug("winepath cannot map <{}> (exit code {})", windows_path, mapped.exit_code);
            return std::nullopt;
        }
        const std::string unix_path = first_line(mapped.out);
        if (is_readable_file(unix_path)) return binary;
        _log.warning("winepath mapped <{}> to <{}>, which is not a readable file", windows_path, unix_path);
        return std::nullopt;
    }
    _log.debug("<{}> not found", binary);
    return std::nullopt;
}

// The order of the list is the order of preference, and candidates without a value are skipped.
// The result holds both the candidate as given and the text to run.
std::optional<cFoundBinary> find_first_binary(const std::vector<std::optional<std::string>>& binaries)
{
    for (const auto& candidate : binaries) {
        if (!candidate) continue;
        if (auto found = detect_external_binary(*candidate)) return cFoundBinary{*candidate, *found};
    }
    _log.debug("none of the candidates found");
    return std::nullopt;
}

// ---------------------------------------------------------------- running commands

std::optional<int> start_in_background(const std::vector<std::string>& argv, cBackgroundOptions options)
{
    if (argv.empty()) {
        _log.error("no command to run");
        return std::nullopt;
    }
    const auto program = find_executable(argv[0]);
    if (!program) {
        _log.warning("program <{}> not found", argv[0]);
        return std::nullopt;
    }
    _log.info("starting <{}> in the background", program->string());
    _log.debug("arguments: >>>{}<<<", fmt::join(argv, "|"));
    // Output goes to /dev/null and is not captured, as nobody would read a pipe while the child
    // runs on.
    cChild child = spawn(*program, argv, false, {}, true, options.environment);
    if (child.pid < 0) return std::nullopt;
    // Everything is captured by value because the thread outlives this call. The callbacks run on
    // that thread, not the caller's, after the child has been reaped; whatever they refer to must
    // live until then.
    std::thread([pid = child.pid, on_exit = std::move(options.on_exit), on_exit_code = std::move(options.on_exit_code),
                 name = argv[0]] {
        const int code = reap(pid);
        _log.debug("<{}> (pid {}) ended with exit code {}", name, pid, code);
        // An exception that left the thread function would end the whole process. If on_exit
        // throws, on_exit_code is not called.
        try {
            if (on_exit) on_exit();
            if (on_exit_code) on_exit_code(code);
        } catch (const std::exception& e) {
            _log.error("after <{}> (pid {}) ended: {}", name, pid, e.what());
        }
    }).detach();
    return static_cast<int>(child.pid);
}

// In the foreground, true means the program ended by itself with one of the accepted codes; in the
// background it merely means that the program was started. Its output goes wherever ours goes.
bool run_words(const cCommandWords& command, const cShellRunOptions& options)
{
    if (command.words.empty()) {
        _log.error("no command to run");
        return false;
    }
    // An explicit `blocking` option outranks the "&" of the text: with blocking set to true, "prog
    // &" is still waited for.
    const bool background = options.blocking.has_value() ? !*options.blocking : command.background;
    _log.info("running command >>>{}<<<{}", fmt::join(command.words, "|"), background ? " in the background" : "");
    const auto program = find_executable(command.words[0]);
    if (!program) {
        _log.warning("program <{}> not found", command.words[0]);
        return false;
    }
    if (background) {
        cChild child = spawn(*program, command.words, false, {});
        if (child.pid < 0) return false;
        // Someone must reap it; its exit code is never seen. What the caller
        // keeps alive for it is let go only then.
        std::thread([pid = child.pid, keep = options.keep_until_exit]() mutable {
            reap(pid);
            keep.reset();
        }).detach();
        return true;
    }
    cChild child = spawn(*program, command.words, false, {});
    if (child.pid < 0) return false;
    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(child.pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        _log.error("cannot wait for <{}>: {}", command.words[0], std::strerror(errno));
        return false;
    }
    // Checked before the accepted codes, so an end by signal is a failure whatever codes the
    // caller allows.
    if (WIFSIGNALED(status)) {
        _log.error("<{}> was ended by signal {}{}", command.words[0], WTERMSIG(status),
                   WCOREDUMP(status) ? " (core dumped)" : "");
        return false;
    }
    if (!WIFEXITED(status)) return false;
    const int code = WEXITSTATUS(status);
    const auto& ok = options.acceptable_return_codes;
    if (std::find(ok.begin(), ok.end(), code) != ok.end()) {
        _log.debug("<{}> ended with exit code {}", command.words[0], code);
        return true;
    }
    _log.warning("<{}> ended with exit code {} (accepted: {})", command.words[0], code, fmt::join(ok, ", "));
    return false;
}

// No shell is started. `args` are added after the text has been split, so blanks, quotes and
// dollar signs in them reach the program unchanged, and they precede no "&", which survives merely
// as a flag.
bool run_command_in_shell(const std::string& command, const std::vector<std::string>& args,
                          const cShellRunOptions& options)
{
    auto split = split_command_text(command);
    if (!split.ok()) return false;
    cCommandWords words = std::move(split.value());
    words.words.insert(words.words.end(), args.begin(), args.end());
    return run_words(words, options);
}

bool run_first_available_in_shell(const std::vector<std::optional<std::string>>& binaries,
                                  const std::vector<std::string>& args, const cFirstAvailableOptions& options)
{
    std::string command;
    if (auto found = find_first_binary(binaries)) {
        // This is either a path or a whole wine command; the test further down decides which of
        // the two ways of running it applies.
        command = found->program;
    } else if (options.run_last_one_anyway && !binaries.empty() && binaries.back()) {
        command = *binaries.back();
        _log.debug("none found, running the last candidate <{}> all the same", command);
    } else {
        std::vector<std::string> names;
        for (const auto& b : binaries)
            if (b) names.push_back(*b);
        _log.warning("cannot find any of: {}", fmt::join(names, ", "));
        return false;
    }
    // A program's absolute path (as PATH gave it) is one word, whatever
    // blanks or signs it holds; anything else is a command text.
    if (fs::path(command).is_absolute() && find_executable(command)) {
        // Splitting would break a path such as "/opt/my tool/run" into two words, so the word list
        // is built by hand, with background off unless `blocking` says otherwise.
        cCommandWords words{{command}, false};
        words.words.insert(words.words.end(), args.begin(), args.end());
        return run_words(words, {.blocking = options.blocking, .acceptable_return_codes = options.acceptable_return_codes});
    }
    return run_command_in_shell(command, args,
                                {.blocking = options.blocking, .acceptable_return_codes = options.acceptable_return_codes});
}

qzResult::cResult<std::string> run_command_capturing_output(const std::string& command,
                                                            const std::vector<std::string>& args,
                                                            const cCaptureOptions& options)
{
    using R = qzResult::cResult<std::string>;
    auto split = split_command_text(command);
    if (!split.ok()) return R::failure(split.message(), split.kind());
    // Just the words are taken over: a trailing "&" has no effect here, since the output is
    // complete only once the program has ended.
    std::vector<std::string> argv = std::move(split.value().words);
    argv.insert(argv.end(), args.begin(), args.end());
    _log.info("running command >>>{}<<< for its output", fmt::join(argv, "|"));
    auto r = run_process(argv, {.working_dir = options.working_dir, .capture_stdout = true, .timeout = options.timeout});
    if (!r.started) return R::failure(fmt::format("cannot run <{}>", argv[0]));
    const auto& ok = options.acceptable_return_codes;
    // A negative code stands for a timeout or an end by signal and fails even if the caller lists
    // -1 as acceptable. On failure the output read so far is dropped.
    if (r.exit_code < 0 || std::find(ok.begin(), ok.end(), r.exit_code) == ok.end())
        return R::failure(fmt::format("<{}> failed (exit code {})", argv[0], r.exit_code));
    return R::success(std::move(r.out));
}

}  // namespace qzShellAPI
