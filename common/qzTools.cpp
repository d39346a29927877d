/*
 * Works out the directories a program runs with, creates temporary files, digests files, and talks
 * to the console for prompts and for fatal errors. Construction of qzPaths fills one shared state
 * the first time; later constructions find it initialised and only read it, and accessors and
 * setters take its shared_mutex per call. The temporary directory is also copied to a process-wide
 * variable, so that process_tmp_dir() and get_unique_filename() work without a qzPaths object. The
 * console half bypasses stdio buffering with write_all(), both for the prompt and for the report
 * that the terminate handler prints before it ends the process.
 */
#include "qzTools.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <openssl/evp.h>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>

#ifndef QZ_INSTALL_PREFIX
// Compile-time default, used by installation_prefix() when the program does not sit in a bin
// directory; a build may define its own.
#define QZ_INSTALL_PREFIX "/usr/local"
#endif

namespace qzTools {

namespace {

const qzLog2::cLogger _log("qz.tools");

// Reads errno as it stands, so call it directly after the failing call, before anything else can
// overwrite it.
std::error_code last_error()
{
    return {errno, std::system_category()};
}

// "readable and searchable" (may be listed and entered), plus `extra` bits.
bool usable_dir(const fs::path& p, int extra = 0)
{
    std::error_code ec;
    // The error_code overload turns a missing or unreachable path into false instead of an
    // exception. access() judges by the real user id, not the effective one. `extra` is W_OK where
    // the caller must also create entries.
    return !p.empty() && fs::is_directory(p, ec) && ::access(p.c_str(), R_OK | X_OK | extra) == 0;
}

// Separate from the mutex of the qzPaths state, so process_tmp_dir() needs no qzPaths instance.
std::shared_mutex g_process_tmp_mutex;
fs::path g_process_tmp;  // empty: the system's

}  // namespace

fs::path executable_path()
{
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    // Callers get an empty path on failure; installed_prefix() then yields nothing and the stem
    // used as application name is empty.
    if (ec) return {};
    return p;
}

// Goes by the directory name alone: /opt/x/bin/prog gives /opt/x, while /home/u/build/prog gives
// nullopt because its directory is not called bin.
std::optional<fs::path> installed_prefix(const fs::path& program)
{
    const fs::path dir = program.parent_path();
    if (program.empty() || dir.filename() != "bin") return std::nullopt;
    return dir.parent_path();
}

fs::path installation_prefix()
{
    return installed_prefix().value_or(fs::path(QZ_INSTALL_PREFIX));
}

// ------------------------------------------------------------ qzPaths

qzPaths::qzPaths(std::optional<std::string> app_name, const std::optional<cToolkitPaths>& toolkit)
    : qzPaths(instance_for<qzPaths>(), std::move(app_name), toolkit)
{
}

// Only the first successful construction uses app_name and toolkit; later ones return at the first
// check and ignore both arguments.
qzPaths::qzPaths(cPathsState& own, std::optional<std::string> app_name,
                 const std::optional<cToolkitPaths>& toolkit)
    : cBorg(own)
{
    {
        std::shared_lock lock(state().mutex);
        if (state().already_inited) return;
    }
    // Two first constructions on two threads initialise only once.
    static std::mutex init_mutex;
    // Held for the whole of init_paths(), so a second thread waits here until the paths are
    // complete. The state's own mutex cannot serve for this, because init_paths() locks it again
    // and again through the setters.
    std::lock_guard guard(init_mutex);
    {
        std::shared_lock lock(state().mutex);
        // Second look: another thread may have finished the initialisation while this one waited
        // for init_mutex.
        if (state().already_inited) return;
    }
    init_paths(std::move(app_name), toolkit);
}

// Fills the state in order of dependency: home before the user directory, the user directory
// before the system fall-back, and toolkit values last so that they override. Must run without the
// state's mutex held, since home_dir() and the setters lock it themselves and a shared_mutex is
// not recursive.
void qzPaths::init_paths(std::optional<std::string> app_name, const std::optional<cToolkitPaths>& toolkit)
{
    const std::string app = app_name.value_or(executable_path().stem().string());
    {
        std::unique_lock lock(state().mutex);
        state().app_name = app;
        // Drops the cached value so that the home_dir() call below looks it up afresh.
        state().home_dir.reset();
        state().local_base_dir = executable_path().parent_path();
        std::error_code ec;
        state().working_dir = fs::current_path(ec);
    }

    const fs::path user_dir = home_dir() / ("." + app);
    mkdir(user_dir);
    // mkdir() merely logs most failures; this validation is what stops the start with
    // cInvalidPathError when the directory cannot be used.
    set_user_config_dir(user_dir);

    // A workstation without system-wide files is no fault: the fall-backs
    // are the usual case, not worth a warning.
    if (const fs::path etc = fs::path("/etc") / app; usable_dir(etc)) {
        set_system_config_dir(etc);
    } else {
        _log.debug("no system configuration directory [{}], using the user's", etc.string());
        std::unique_lock lock(state().mutex);
        // Assigned directly, since the user's directory has just passed validation.
        state().system_config_dir = state().user_config_dir;
    }

    if (const fs::path share = installation_prefix() / "share" / app; usable_dir(share)) {
        set_system_app_data_dir(share);
    } else {
        _log.debug("no system data directory [{}], using the program's directory", share.string());
        std::unique_lock lock(state().mutex);
        state().system_app_data_dir = state().local_base_dir;
    }

    bool tmp_set;
    {
        std::shared_lock lock(state().mutex);
        // True if set_tmp_dir() was called before, also by an earlier initialisation that threw
        // after this step; that directory is then kept and no second one is made.
        tmp_set = state().tmp_dir_set;
    }
    if (!tmp_set) {
        std::error_code ec;
        fs::path sys_tmp = fs::temp_directory_path(ec);
        if (ec || sys_tmp.empty()) sys_tmp = "/tmp";
        // <tmp>/<app> holds this user's private directories; one that another
        // user owns, that others may write to, or that is a link is not used.
        // On a workstation that several users share it belongs to whoever
        // started first, so the others use <tmp>/<app>-<uid>: no fault.
        const auto private_base = [](const fs::path& dir) {
            ::mkdir(dir.c_str(), 0700);
            struct stat st{};
            // The result of mkdir is ignored because an existing directory is fine; what counts is
            // what lstat finds. It does not follow links, so a link fails S_ISDIR. Mode 0755
            // passes (0755 & 0022 is 0), 0775 fails (the group write bit 0020 remains).
            return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        };
        fs::path base = sys_tmp / app;
        if (!private_base(base)) {
            // For user id 1001 and application "app" under /tmp this is /tmp/app-1001.
            const fs::path own = sys_tmp / (app + "-" + std::to_string(::geteuid()));
            _log.debug("temporary base directory [{}] is not private to this user, trying [{}]", base.string(),
                       own.string());
            base = own;
        }
        if (!private_base(base)) {
            _log.warning("temporary base directory [{}] is not private to this user, using [{}]",
                         base.string(), sys_tmp.string());
            base = sys_tmp;
        }
        // mkdtemp replaces the six X in this buffer, so afterwards templ holds the real name. It
        // creates the directory with mode 0700, which keeps it private even when the base is the
        // shared system directory.
        std::string templ = (base / "qz-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr)
            throw fs::filesystem_error("cannot create temporary directory", fs::path(templ), last_error());
        set_tmp_dir(templ);
    }

    log_paths();

    if (toolkit) {
        // The toolkit's values replace those found above. Its user directory is mandatory: if it
        // cannot be used, the setter throws and the state stays uninitialised.
        const fs::path tk_user = toolkit->user_config_dir / ("." + app);
        mkdir(tk_user);
        set_user_config_dir(tk_user);

        fs::path tk_sys = toolkit->config_dir;
        // Appends the application name only when missing: with app "quorel", /etc becomes
        // /etc/quorel, and /etc/quorel stays as it is.
        if (!tk_sys.string().ends_with(app)) tk_sys /= app;
        // Unlike the user directory, an unusable system or data directory is passed over and the
        // earlier value stays.
        if (usable_dir(tk_sys)) set_system_config_dir(tk_sys);
        if (usable_dir(toolkit->data_dir)) set_system_app_data_dir(toolkit->data_dir);
        log_paths();
    }

    std::unique_lock lock(state().mutex);
    // Set last: if any step above throws, the flag stays false and the next construction tries
    // again.
    state().already_inited = true;
}

void qzPaths::log_paths() const
{
    std::shared_lock lock(state().mutex);
    const auto& s = state();
    _log.debug("app name: {}", s.app_name);
    // Reads the field rather than calling home_dir(), which would lock the mutex already held here
    // and might throw.
    _log.debug("home_dir: {}", s.home_dir ? s.home_dir->string() : std::string("(not yet known)"));
    _log.debug("local_base_dir: {}", s.local_base_dir.string());
    _log.debug("working_dir: {}", s.working_dir.string());
    _log.debug("user_config_dir: {}", s.user_config_dir.string());
    _log.debug("system_config_dir: {}", s.system_config_dir.string());
    _log.debug("system_app_data_dir: {}", s.system_app_data_dir.string());
    _log.debug("tmp_dir: {}", s.tmp_dir.string());
}

std::string qzPaths::app_name() const
{
    std::shared_lock lock(state().mutex);
    return state().app_name;
}

// Looked up on first use and cached in the shared state. HOME wins over the password database, and
// an empty HOME counts as unset.
fs::path qzPaths::home_dir() const
{
    {
        std::shared_lock lock(state().mutex);
        if (state().home_dir) return *state().home_dir;
    }
    fs::path home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        std::vector<char> buf(16384);
        struct passwd pw{};
        struct passwd* found = nullptr;
        // pw_dir points into buf, so it is copied into home before buf goes out of scope.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    // The home directory must be writable too, because the user's configuration directory is
    // created in it. A failed lookup leaves home empty and ends here as well.
    if (!usable_dir(home, W_OK)) {
        auto msg = fmt::format("[qzPaths:home_dir]: invalid path [{}]", home.string());
        _log.error("{}", msg);
        throw cInvalidPathError(msg);
    }
    std::unique_lock lock(state().mutex);
    state().home_dir = home;
    return home;
}

fs::path qzPaths::local_base_dir() const
{
    std::shared_lock lock(state().mutex);
    return state().local_base_dir;
}

// Stored as given, without the check that set_validated() makes; the same holds for
// set_working_dir().
void qzPaths::set_local_base_dir(const fs::path& p)
{
    std::unique_lock lock(state().mutex);
    state().local_base_dir = p;
}

fs::path qzPaths::working_dir() const
{
    std::shared_lock lock(state().mutex);
    return state().working_dir;
}

void qzPaths::set_working_dir(const fs::path& p)
{
    std::unique_lock lock(state().mutex);
    state().working_dir = p;
}

// Common body of the checked setters: `member` picks the field, `property` only names it in the
// message. The file system is queried before the lock is taken, and on a throw the old value
// remains.
void qzPaths::set_validated(fs::path cPathsState::*member, std::string_view property, const fs::path& p)
{
    if (!usable_dir(p)) {
        auto msg = fmt::format("[qzPaths:{}]: invalid path [{}]", property, p.string());
        _log.warning("{}", msg);
        throw cInvalidPathError(msg);
    }
    std::unique_lock lock(state().mutex);
    state().*member = p;
}

fs::path qzPaths::user_config_dir() const
{
    std::shared_lock lock(state().mutex);
    return state().user_config_dir;
}

void qzPaths::set_user_config_dir(const fs::path& p)
{
    set_validated(&cPathsState::user_config_dir, "user_config_dir", p);
}

fs::path qzPaths::system_config_dir() const
{
    std::shared_lock lock(state().mutex);
    return state().system_config_dir;
}

void qzPaths::set_system_config_dir(const fs::path& p)
{
    set_validated(&cPathsState::system_config_dir, "system_config_dir", p);
}

fs::path qzPaths::system_app_data_dir() const
{
    std::shared_lock lock(state().mutex);
    return state().system_app_data_dir;
}

void qzPaths::set_system_app_data_dir(const fs::path& p)
{
    set_validated(&cPathsState::system_app_data_dir, "system_app_data_dir", p);
}

fs::path qzPaths::tmp_dir() const
{
    std::shared_lock lock(state().mutex);
    return state().tmp_dir;
}

// Validation comes first, so a bad path changes neither the flag nor the process-wide copy. The
// two mutexes are taken one after the other, never nested, so they impose no lock order.
void qzPaths::set_tmp_dir(const fs::path& p)
{
    set_validated(&cPathsState::tmp_dir, "tmp_dir", p);
    {
        std::unique_lock lock(state().mutex);
        state().tmp_dir_set = true;
    }
    std::unique_lock lock(g_process_tmp_mutex);
    g_process_tmp = p;
    _log.debug("temporary files go to [{}]", p.string());
}

// Until set_tmp_dir() has run this is the system's temporary directory, and /tmp if even that
// cannot be determined.
fs::path process_tmp_dir()
{
    {
        std::shared_lock lock(g_process_tmp_mutex);
        if (!g_process_tmp.empty()) return g_process_tmp;
    }
    std::error_code ec;
    auto p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

// ------------------------------------------------------------ files

bool mkdir(const fs::path& directory)
{
    std::error_code ec;
    // Creates missing parents too; a directory that already exists is no error.
    fs::create_directories(directory, ec);
    if (!ec) return true;
    std::error_code ec2;
    if (fs::exists(directory, ec2) && !fs::is_directory(directory, ec2))
        throw fs::filesystem_error("cannot create directory", directory,
                                   std::make_error_code(std::errc::file_exists));
    // Not fatal here: a caller that needs the directory finds out when it validates or uses it.
    _log.debug("cannot create directory [{}]: {}", directory.string(), ec.message());
    return true;
}

// Creates the file, empty, and returns its name; the file stays on disk to reserve that name, and
// removing it is up to the caller.
fs::path get_unique_filename(const cUniqueFileOptions& opts)
{
    fs::path dir;
    if (opts.tmp_dir) {
        if (usable_dir(*opts.tmp_dir, W_OK)) {
            dir = *opts.tmp_dir;
        } else {
            _log.debug("cannot find temporary dir [{}], using system default", opts.tmp_dir->string());
        }
    }
    if (dir.empty()) dir = process_tmp_dir();

    std::string prefix = opts.prefix;
    std::string suffix = opts.suffix;
    // A slash would lead into another directory: prefix "a/b" becomes "a_b".
    std::replace(prefix.begin(), prefix.end(), '/', '_');
    std::replace(suffix.begin(), suffix.end(), '/', '_');
    if (!suffix.starts_with('.')) suffix.insert(0, ".");
    std::string templ = (dir / (prefix + "XXXXXX" + suffix)).string();
    // mkostemps needs the length of the tail after the X: prefix "qz-" and suffix "txt" give
    // "qz-XXXXXX.txt" and length 4. It opens the file exclusively, so no two callers get the same
    // name.
    int fd = ::mkostemps(templ.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("cannot create temporary file", dir, last_error());
    ::close(fd);
    return templ;
}

// Reads in blocks, so memory use does not grow with the file. Returns 32 hex digits, or the 16 raw
// bytes if return_hex is false; throws if the file cannot be opened or read.
std::string file2md5(const fs::path& filename, bool return_hex)
{
    constexpr std::size_t block_size = 131072;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(filename.c_str(), "rbe"), &std::fclose);
    if (!f) throw fs::filesystem_error("cannot read file", filename, last_error());

    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest is not available");
    std::vector<unsigned char> buf(block_size);
    while (true) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) throw std::runtime_error("MD5 digest failed");
        // A short read means end of file or an error, and ferror tells which. A file of exactly
        // 262144 bytes takes two full reads and a third that returns 0.
        if (n < buf.size()) {
            if (std::ferror(f.get())) throw fs::filesystem_error("cannot read file", filename, last_error());
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) throw std::runtime_error("MD5 digest failed");

    std::string hex;
    // Two digits per byte with a leading zero: 10 becomes "0a".
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    _log.debug("md5({}): <{}> (block size {})", filename.string(), hex, block_size);
    if (return_hex) return hex;
    // The length is passed explicitly because raw digest bytes may include zeros.
    return std::string(reinterpret_cast<const char*>(digest), len);
}

// ------------------------------------------------------------ console

namespace {

// Ctrl-C may be delivered to any thread, and before the prompt waits: the
// handler writes to a pipe that the prompt waits on beside the input.
volatile std::sig_atomic_t g_wake_fd = -1;

// May do only what is allowed in a signal handler, hence a bare write. errno is restored so that
// the interrupted code still sees its own value.
extern "C" void on_prompt_interrupt(int)
{
    int saved = errno;
    if (g_wake_fd >= 0) (void)!::write(g_wake_fd, "x", 1);
    errno = saved;
}

// While alive, Ctrl-C wakes the prompt instead of ending the process.
class cInterruptGuard {
public:
    // If the pipe cannot be made, no handler is installed, Ctrl-C keeps its previous effect and
    // wake_fd() is -1. The pipe is non-blocking so that the handler can never hang on a full one.
    // g_wake_fd holds a single descriptor, so only one guard may be alive at a time.
    cInterruptGuard()
    {
        if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_wake_fd = m_pipe[1];
        struct sigaction sa{};
        sa.sa_handler = on_prompt_interrupt;
        sigemptyset(&sa.sa_mask);
        m_installed = ::sigaction(SIGINT, &sa, &m_old) == 0;
    }
    ~cInterruptGuard()
    {
        // The old handler returns before the descriptors close; in the reverse order a late Ctrl-C
        // could write to a closed descriptor, or to one reused for something else.
        if (m_installed) ::sigaction(SIGINT, &m_old, nullptr);
        g_wake_fd = -1;
        for (int fd : m_pipe)
            if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptors twice.
    cInterruptGuard(const cInterruptGuard&) = delete;
    cInterruptGuard& operator=(const cInterruptGuard&) = delete;

    int wake_fd() const { return m_pipe[0]; }

private:
    int m_pipe[2]{-1, -1};
    struct sigaction m_old{};
    bool m_installed = false;
};

// Carries on after partial writes and interruptions; on another error it gives up silently, as
// there is nowhere left to report it.
void write_all(int fd, std::string_view s)
{
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// Returns nullopt on Ctrl-C, on a failed wait or read, and on end of input with nothing typed. An
// empty line gives default_, which may itself be nullopt.
std::optional<std::string> prompted_input(std::string_view prompt, std::optional<std::string> default_)
{
    std::string msg = prompt.empty() ? qzI18N::tr("(CTRL-C aborts)")
                                     : std::string(prompt) + " " + qzI18N::tr("(CTRL-C aborts)");
    // Untranslated, prompt "Name" with default "x" shows "Name (CTRL-C aborts) [x]: ".
    msg += default_ ? " [" + *default_ + "]: " : std::string(": ");

    // Installed before the prompt appears, so Ctrl-C is caught from the moment the user can see
    // it.
    cInterruptGuard guard;
    // write_all() goes straight to the descriptor; text still buffered would otherwise appear
    // after the prompt.
    std::cout.flush();
    std::fflush(stdout);
    write_all(STDOUT_FILENO, msg);

    std::string line;
    while (true) {
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {guard.wake_fd(), POLLIN, 0}};
        // Without a pipe only the input is polled, and fds[1].revents keeps its initial 0.
        int ready = ::poll(fds, guard.wake_fd() >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // Looked at before the input, so Ctrl-C wins when both are ready.
        if (fds[1].revents & POLLIN) {
            write_all(STDOUT_FILENO, "\n");
            return std::nullopt;
        }
        char c;
        // One byte at a time, so that nothing beyond the newline is taken from whoever reads the
        // input next.
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (n == 0) {
            // End of input after some text counts as the end of the line: "abc" without a newline
            // is returned as "abc".
            if (line.empty()) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        line += c;
    }
    if (line.empty()) return default_;
    return line;
}

namespace {

// Returns the name unchanged if it is not a mangled C++ name. The demangler allocates its result
// with malloc, hence free as deleter.
std::string demangle(const char* name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// "binary(mangled+0x1f) [0x4005d6]" with the function name made readable.
std::string stack_trace()
{
    void* frames[64];
    int n = ::backtrace(frames, 64);
    // backtrace_symbols returns one block that holds pointers and strings alike, so only the outer
    // pointer is freed. If it fails, the bare addresses are printed.
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), &std::free);
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string line = symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
        auto open = line.find('(');
        // Searched from the parenthesis on, because the path may contain a plus itself, as in
        // /opt/c++/prog(_Z1fv+0x1f).
        auto plus = line.find('+', open == std::string::npos ? 0 : open);
        // Needs at least one character between the two: "prog(_Z1fv+0x1f)" becomes
        // "prog(f()+0x1f)", while "prog(+0x1f)" has no name and stays as it is.
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            std::string mangled = line.substr(open + 1, plus - open - 1);
            line = line.substr(0, open + 1) + demangle(mangled.c_str()) + line.substr(plus);
        }
        out += fmt::format("  #{:<2} {}\n", i, line);
    }
    return out;
}

}  // namespace

// Meant to run as the terminate handler, so it must not return. It also copes with a terminate
// that no exception caused; the initial texts are for that case.
void handle_uncaught_exception_console()
{
    std::string type = "(none)";
    std::string value = "std::terminate() called without an active exception";
    if (auto ep = std::current_exception()) {
        // Gives the type even of exceptions not derived from std::exception, for which the rethrow
        // below can supply no text.
        if (auto* ti = abi::__cxa_current_exception_type()) type = demangle(ti->name());
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            value = e.what();
        } catch (...) {
            value = "(not derived from std::exception)";
        }
    }
    const std::string rule(56, '=');
    const std::string trace = stack_trace();
    std::string notice = fmt::format(".{}\n| Unhandled exception caught !\n| Type : {}\n| Value: {}\n`{}\n",
                                     rule, type, value, rule);
    std::fflush(stdout);
    // Goes to stderr before the logger is involved, so the user sees the notice even if logging
    // fails.
    write_all(STDERR_FILENO, notice);
    write_all(STDERR_FILENO, trace);
    _log.critical("unhandled exception caught\nType : {}\nValue: {}\nStack:\n{}", type, value, trace);
    // _Exit runs no destructors or exit handlers, so the log and the stdio streams have to be
    // flushed by hand.
    qzLog2::flush();
    std::fflush(nullptr);
    // No static destructors: other threads may still be running.
    std::_Exit(1);
}

void install_console_exception_handler()
{
    // The handler applies to the whole process, so an exception that escapes any thread ends up
    // there.
    std::set_terminate(&handle_uncaught_exception_console);
}

// ------------------------------------------------------------ icon

std::optional<fs::path> get_icon_file()
{
    // The name matters only if this is the first construction of qzPaths in the process.
    qzPaths paths("quorel");
    const fs::path dirs[] = {paths.system_app_data_dir() / "bitmaps", paths.local_base_dir() / "bitmaps"};
    // The name is the outer loop, so the preferred icon is tried in both directories before the
    // fallback name is tried in either.
    for (std::string_view name : {icon_file_name, fallback_icon_file_name}) {
        for (const auto& dir : dirs) {
            fs::path candidate = dir / name;
            std::ifstream f(candidate, std::ios::binary);
            // Opening the file tests that it can be read, not merely that it exists.
            if (f.is_open()) {
                _log.debug("icon file: [{}]", candidate.string());
                return candidate;
            }
            _log.debug("icon not found in [{}]", candidate.string());
        }
    }
    // Every window that shows the icon asks: one warning is enough.
    static std::atomic<bool> warned{false};
    // exchange returns the previous value, so exactly one caller sees false and logs the warning,
    // even with several threads.
    if (!warned.exchange(true))
        _log.warning("no icon file found, falling back to builtin (ugly) icon");
    else
        _log.debug("no icon file found, builtin icon used");
    return std::nullopt;
}

// The span refers to static storage: it stays valid for the life of the program and nobody frees
// it.
std::span<const unsigned char> builtin_icon_png()
{
    // 32x32 RGBA: a white cross on a green disc.
    static constexpr unsigned char png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0x73, 0x7a, 0x7a,
    0xf4, 0x00, 0x00, 0x00, 0x78, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xd7, 0x51, 0x0e, 0x00,
    0x11, 0x0c, 0x04, 0x50, 0x27, 0x71, 0x30, 0x27, 0x71, 0x7b, 0xbe, 0x25, 0x88, 0x9a, 0xd2, 0x11,
    0x6d, 0xb2, 0xbf, 0xe6, 0x65, 0xa5, 0xbb, 0x6d, 0x08, 0xaf, 0x55, 0xcc, 0xa9, 0xcc, 0x1e, 0x93,
    0xd0, 0xa3, 0x98, 0xdd, 0x70, 0x18, 0x81, 0x06, 0x43, 0x10, 0xed, 0x70, 0x11, 0x62, 0xe5, 0xa0,
    0x51, 0xa9, 0x20, 0x4c, 0x01, 0xab, 0xaf, 0x12, 0x01, 0x0c, 0x11, 0x92, 0xbb, 0x44, 0x01, 0x5d,
    0xc4, 0xdf, 0x00, 0x69, 0x3b, 0x69, 0x00, 0x1a, 0x84, 0x24, 0x64, 0xb7, 0x1c, 0xe0, 0x80, 0xf7,
    0x00, 0x57, 0xdb, 0xd0, 0xbf, 0x84, 0x14, 0x00, 0xf3, 0xdf, 0xb1, 0x4f, 0x44, 0x34, 0x43, 0x29,
    0xc5, 0x58, 0x4e, 0xb1, 0x98, 0xd0, 0xac, 0x66, 0x14, 0xcb, 0xe9, 0xc9, 0xaa, 0x0b, 0xd8, 0x0b,
    0x3a, 0x05, 0xa2, 0x5d, 0xf2, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60,
    0x82,
    };
    return png;
}

}  // namespace qzTools
