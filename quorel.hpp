#pragma once
// The launcher: everything the client needs before the GUI exists, the
// hand-over to the GUI main entry, and the shut-down steps.

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorel {

inline constexpr const char* client_version = "0.9.11";
inline constexpr const char* client_branch = "0.9";

// What the launcher needs from its surroundings; tests replace parts of it.
struct cLauncherEnv {
    std::function<unsigned()> effective_uid;  // empty: the real geteuid()
    // The GUI main entry; returns the exit status (0: a normal end or the
    // user's Cancel, else a refused start-up whose reason it told).
    std::function<int()> gui_main;
};

// Runs start-up, GUI and shut-down; returns the process exit status
// (1 refused start, 2 a command line it does not understand (the usage is
// printed), 0 normal end, --help and --version; else the GUI's). --help and
// --version write no log file.
int run(const std::vector<std::string>& argv, const cLauncherEnv& env);

// Configuration files are small text files: anything larger is refused
// rather than read into memory.
inline constexpr std::uintmax_t max_config_file_size = 1024 * 1024;

// Whether `file` exists and, when it does, why it cannot serve as a
// configuration file: a directory, a pipe, socket or device, larger than
// the bound, unreadable. Never waits on the file (a pipe would block an
// open).
struct cConfigFileCheck {
    bool exists = false;
    std::string problem;  // empty: usable, or not there at all
};
cConfigFileCheck check_config_file(const std::filesystem::path& file);

// SIGTERM while the watch lives: the signal handler only writes the
// signal's number into a pipe (all it may safely do); a watcher thread reads
// it and runs `on_signal` outside the handler. The previous disposition
// comes back at destruction. One watch at a time.
class cSigtermWatch {
public:
    explicit cSigtermWatch(std::function<void(int)> on_signal);
    ~cSigtermWatch();
    cSigtermWatch(const cSigtermWatch&) = delete;
    cSigtermWatch& operator=(const cSigtermWatch&) = delete;
    bool active() const { return m_active; }

private:
    int m_pipe[2] = {-1, -1};
    bool m_active = false;
    std::function<void(int)> m_on_signal;
    std::thread m_watcher;
    struct sigaction m_previous {};
};

// The help text (for --help and the tests).
std::string help_text();

// A console notice: the title underlined by as many hyphens as it has
// characters.
std::string underlined(const std::string& title);

}  // namespace quorel
