#pragma once
// The practice's own actions at named moments of the program's life: one
// script of the user's, ~/.quorel/scripts/hook_script, run by /bin/sh with
// the hook name as its only argument.
//
// The script is read once and its text kept; later edits take effect at the
// next (re)load only. It is refused unless it is a regular file of the user's
// own, not a link, with the access mode exactly 0600: the program runs it, so
// nobody else may have written it. A script that could only run in part is
// refused too: one of 128 KiB or more, or one holding a NUL byte. Refusals
// and failures go out as the signal "statustext"; they never stop the caller.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qzHooks {

// The hook names, in their fixed order; any other name is a programming error.
const std::vector<std::string>& known_hooks();

// hook_script in the user's scripts directory, .quorel/scripts below the
// home directory of qzTools::qzPaths; qzTools::cInvalidPathError when that
// home directory is unusable (loading and running then fail).
std::filesystem::path hook_script_path();

struct cImportOptions {
    // Check and read the file again even when a script is loaded.
    bool reimport = false;
};

// One hook script file and the text last loaded from it. Thread-safe: the
// check-and-load and the reading of the loaded text are serialised.
class cHookScript {
public:
    // The current user's script (the path is looked up at every load).
    cHookScript() = default;
    explicit cHookScript(std::filesystem::path fixed_path) : m_fixed_path(std::move(fixed_path)) {}
    cHookScript(const cHookScript&) = delete;
    cHookScript& operator=(const cHookScript&) = delete;

    // Loads the script, writing the do-nothing default first when there is
    // no file. True when it was loaded now, or was loaded before and
    // `reimport` is false. A failed reload keeps the earlier text in force.
    bool import(const cImportOptions& opts = {});

    // Runs the loaded script (loading it first if need be) with `hook` as its
    // argument and waits for it; true when it exited with status 0. An
    // unknown hook name throws std::invalid_argument before anything else.
    bool run(std::string_view hook);

    std::filesystem::path path() const;

private:
    bool load_locked(std::optional<std::string>& status);

    std::optional<std::filesystem::path> m_fixed_path;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_loaded;  // guarded by m_mutex
};

// Hooks run one after the other on a worker thread of their own, for callers
// that must not wait for a user's script (receivers of database change
// signals run on the listener's thread). The destructor runs what is still
// queued, then ends the worker.
class cHookQueue {
public:
    explicit cHookQueue(cHookScript& script);
    ~cHookQueue();
    cHookQueue(const cHookQueue&) = delete;
    cHookQueue& operator=(const cHookQueue&) = delete;

    // Throws std::invalid_argument for an unknown hook name, at once.
    void queue(std::string_view hook);

private:
    void work();

    cHookScript& m_script;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_pending;
    bool m_stop = false;
    std::thread m_worker;  // last: starts when everything else is ready
};

// The process's hook script.
bool run_hook_script(std::string_view hook);
bool import_hook_module(const cImportOptions& opts = {});
// Runs the hook on the process's hook worker and returns at once; what is
// still queued when the process ends runs before it goes.
void queue_hook_script(std::string_view hook);

}  // namespace qzHooks
