#include "qzHooks.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzFd.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qzHooks {

namespace {

const qzLog2::cLogger _log("qz.hook");

const char* const k_interpreter = "/bin/sh";

// The text goes to the interpreter as one argument, and the kernel takes at
// most 128 KiB for one argument, its closing NUL included; a NUL inside the
// text would end the argument there. Either way only a part of the script
// would run, so such a script is refused as a whole.
constexpr std::size_t k_max_script_bytes = 128 * 1024 - 1;

std::once_flag g_announced;

void announce_known_hooks()
{
    std::call_once(g_announced, [] {
        _log.debug("known hooks:");
        for (const auto& h : known_hooks()) _log.debug("{}", h);
    });
}

void check_hook_name(std::string_view hook)
{
    const auto& hooks = known_hooks();
    if (std::find(hooks.begin(), hooks.end(), hook) == hooks.end()) {
        throw std::invalid_argument(qzI18N::subst("run_hook_script(): unknown hook [%s]", {std::string(hook)}));
    }
}

std::string error_text(int err)
{
    return std::strerror(err);
}

using qzFd::cFd;

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string default_script()
{
    std::string text =
        "#!/bin/sh\n"
        "#\n"
        "# Hook script of Quorel.\n"
        "#\n"
        "# Quorel runs this file with /bin/sh at the moments listed below, giving\n"
        "# the name of the moment as the only argument (\"$1\"). It finds out\n"
        "# anything else on its own. An exit status other than 0 is reported as\n"
        "# an error of the hook.\n"
        "#\n"
        "# Quorel refuses to run this file when it is a link, when its access\n"
        "# mode is not 0600 (read and write for you only), when it is 128 KiB or\n"
        "# larger or when it holds a NUL byte. It reads the file\n"
        "# when it first needs it: edits take effect at the next start.\n"
        "#\n"
        "# The hooks:\n"
        "#\n";
    for (const auto& h : known_hooks()) text += "#   " + h + "\n";
    text +=
        "#\n"
        "# For example:\n"
        "#\n"
        "#   case \"$1\" in\n"
        "#       post_patient_activation)\n"
        "#           : your commands here\n"
        "#           ;;\n"
        "#   esac\n"
        "\n"
        "exit 0\n";
    return text;
}

// Writes `text` into a new file at `path` with mode 0600, never through a
// link and never over an existing file.
bool create_exclusive(const std::filesystem::path& path, const std::string& text)
{
    cFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST) return true;  // made meanwhile; the checks decide about it
        _log.error("cannot create default hook script [{}]: {}", path.string(), error_text(errno));
        return false;
    }
    if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || fd.close_now() != 0) {
        _log.error("cannot write default hook script [{}]: {}", path.string(), error_text(errno));
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// The default script appears whole or not at all: written beside the target
// under a private name, then linked into place (which never replaces a file).
bool create_default(const std::filesystem::path& path)
{
    const std::string text = default_script();
    std::string tmpl = (path.parent_path() / ".hook_script.XXXXXX").string();
    cFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        _log.error("cannot create default hook script in [{}]: {}", path.parent_path().string(), error_text(errno));
        return false;
    }
    bool written = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
    written = fd.close_now() == 0 && written;
    if (!written) {
        _log.error("cannot write default hook script [{}]: {}", tmpl, error_text(errno));
        ::unlink(tmpl.c_str());
        return false;
    }
    const int rc = ::link(tmpl.c_str(), path.c_str());
    const int err = errno;
    ::unlink(tmpl.c_str());
    if (rc == 0 || err == EEXIST) return true;
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
        // A file system without hard links.
        return create_exclusive(path, text);
    }
    _log.error("cannot create default hook script [{}]: {}", path.string(), error_text(err));
    return false;
}

// Runs the script text with /bin/sh, the text and the hook name each one
// argument; empty when it exited with status 0, else what went wrong.
std::optional<std::string> run_script(const std::string& text, const std::filesystem::path& path,
                                      std::string_view hook)
{
    std::string arg0 = k_interpreter, arg1 = "-c", arg2 = text, arg3 = path.string(), arg4(hook);
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), arg4.data(), nullptr};

    // The script starts with no blocked signals and SIGPIPE at its default,
    // whatever thread of the program runs it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, k_interpreter, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fmt::format("cannot start {}: {}", k_interpreter, error_text(rc));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fmt::format("cannot wait for {} (pid {}): {}", k_interpreter, pid, error_text(errno));
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        return fmt::format("exit status {}", WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return fmt::format("ended with wait status {}", status);
}

// The process's script; at namespace scope so that it outlives the worker,
// which is made on first use.
cHookScript g_script;

}  // namespace

const std::vector<std::string>& known_hooks()
{
    static const std::vector<std::string> hooks = {
        "post_patient_activation",
        "post_person_creation",
        "shutdown-post-GUI",
        "startup-after-GUI-init",
        "startup-before-GUI",
        "request_user_attention",
        "app_activated_startup",
        "app_activated",
        "app_deactivated",
        "after_substance_intake_modified",
        "after_test_result_modified",
        "after_soap_modified",
        "after_new_doc_created",
        "before_print_doc",
        "before_fax_doc",
        "before_mail_doc",
        "before_print_doc_part",
        "before_fax_doc_part",
        "before_mail_doc_part",
        "before_external_doc_access",
        "db_maintenance_warning",
    };
    return hooks;
}

// In the user's scripts directory, below the home directory the process
// record of directories holds, so that every part of the program agrees on
// where the user's files live.
std::filesystem::path hook_script_path()
{
    return qzTools::qzPaths().home_dir() / ".quorel" / "scripts" / "hook_script";
}

std::filesystem::path cHookScript::path() const
{
    return m_fixed_path ? *m_fixed_path : hook_script_path();
}

bool cHookScript::load_locked(std::optional<std::string>& status)
{
    std::filesystem::path file;
    try {
        file = path();
    } catch (const std::exception&) {
        // No usable home directory: there is no script to run.
        _log.exception("cannot import hook script: no usable home directory");
        return false;
    }
    const std::string shown = file.string();

    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            _log.error("cannot import hook script: [{}]: {}", shown, error_text(errno));
            return false;
        }
        _log.warning("creating default hook script");
        if (!create_default(file)) return false;
    }

    // Checked on what was opened, never followed through a link: nothing
    // can be swapped in between the checks and the reading.
    cFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ELOOP) {
            status = qzI18N::subst(qzI18N::tr("Script must not be a link: [%s]."), {shown});
        } else if (err == EACCES || err == EPERM) {
            status = qzI18N::subst(qzI18N::tr("Script must be readable by the calling user: [%s]."), {shown});
        } else {
            _log.error("cannot import hook script: [{}]: {}", shown, error_text(err));
            return false;
        }
        _log.error("{}", *status);
        return false;
    }
    if (::fstat(fd.get(), &st) != 0) {
        _log.error("cannot import hook script: [{}]: {}", shown, error_text(errno));
        return false;
    }
    const unsigned mode = st.st_mode & 07777;
    _log.debug("hook script [{}] permissions: {} (octal {:04o}), owner {}", shown, mode, mode, st.st_uid);
    if (!S_ISREG(st.st_mode)) {
        _log.error("cannot import hook script: [{}] is not a regular file", shown);
        return false;
    }
    if (mode != 0600 || st.st_uid != ::geteuid()) {
        status = qzI18N::subst(
            qzI18N::tr("Script must be readable by the calling user only (permissions \"0600\"): [%s]."), {shown});
        _log.error("{} (mode {:04o}, owner {})", *status, mode, st.st_uid);
        return false;
    }

    auto too_large = [&] {
        status = qzI18N::subst(qzI18N::tr("Script must be smaller than 128 KiB: [%s]."), {shown});
        _log.error("{} ({} bytes and more)", *status, k_max_script_bytes + 1);
        return false;
    };
    if (static_cast<std::uintmax_t>(st.st_size) > k_max_script_bytes) return too_large();

    // Read one byte beyond the limit: a file that grew since the check is
    // still recognised as too large, and a huge one is never read whole.
    std::string text;
    char buf[8192];
    for (;;) {
        const std::size_t room = k_max_script_bytes + 1 - text.size();
        if (room == 0) break;
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            _log.error("cannot import hook script: [{}]: {}", shown, error_text(errno));
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.size() > k_max_script_bytes) return too_large();
    if (auto nul = text.find('\0'); nul != std::string::npos) {
        status = qzI18N::subst(qzI18N::tr("Script must not contain NUL bytes: [%s]."), {shown});
        _log.error("{} (first at byte {})", *status, nul);
        return false;
    }
    m_loaded = std::move(text);
    _log.info("hook script: {}", shown);
    return true;
}

bool cHookScript::import(const cImportOptions& opts)
{
    announce_known_hooks();
    std::optional<std::string> status;
    bool ok = false;
    {
        std::lock_guard lock(m_mutex);
        if (!opts.reimport && m_loaded) return true;
        ok = load_locked(status);
    }
    // Receivers run outside the lock: one of them may well run a hook.
    if (status) qzDispatcher::send_statustext(*status, true);
    return ok;
}

bool cHookScript::run(std::string_view hook)
{
    check_hook_name(hook);
    announce_known_hooks();
    std::optional<std::string> status;
    std::string text;
    std::filesystem::path file;
    bool loaded = false;
    {
        std::lock_guard lock(m_mutex);
        loaded = m_loaded.has_value() || load_locked(status);
        if (loaded) {
            text = *m_loaded;
            try {
                file = path();
            } catch (const std::exception&) {
                _log.exception("cannot run hook script for [{}]: no usable home directory", hook);
                loaded = false;
            }
        }
    }
    if (status) qzDispatcher::send_statustext(*status, true);
    if (!loaded) return false;

    if (auto failure = run_script(text, file, hook)) {
        _log.error("error running hook script for [{}]: {}", hook, *failure);
        qzDispatcher::send_statustext(qzI18N::subst(qzI18N::tr("Error running hook [%s] script."), {std::string(hook)}),
                                      true);
        return false;
    }
    return true;
}

cHookQueue::cHookQueue(cHookScript& script) : m_script(script), m_worker([this] { work(); }) {}

cHookQueue::~cHookQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_worker.join();
}

void cHookQueue::queue(std::string_view hook)
{
    check_hook_name(hook);
    {
        std::lock_guard lock(m_mutex);
        m_pending.emplace_back(hook);
    }
    m_wake.notify_all();
}

void cHookQueue::work()
{
    for (;;) {
        std::string hook;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_pending.empty(); });
            if (m_pending.empty()) return;
            hook = std::move(m_pending.front());
            m_pending.pop_front();
        }
        try {
            m_script.run(hook);
        } catch (const std::exception& e) {
            _log.error("hook [{}] failed: {}", hook, e.what());
        }
    }
}

bool run_hook_script(std::string_view hook)
{
    return g_script.run(hook);
}

bool import_hook_module(const cImportOptions& opts)
{
    return g_script.import(opts);
}

void queue_hook_script(std::string_view hook)
{
    static cHookQueue worker(g_script);
    worker.queue(hook);
}

}  // namespace qzHooks
