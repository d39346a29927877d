#pragma once
// The launcher: everything the client needs before the GUI exists, the
// hand-over to the GUI main entry, and the shut-down steps.

#include <functional>
#include <string>
#include <vector>

namespace quorel {

inline constexpr const char* client_version = "0.9.11";
inline constexpr const char* client_branch = "0.9";

// What the launcher needs from its surroundings; tests replace parts of it.
struct cLauncherEnv {
    std::function<unsigned()> effective_uid;  // empty: the real geteuid()
    std::function<void()> gui_main;           // the GUI main entry
};

// Runs start-up, GUI and shut-down; returns the process exit status
// (1 refused start, 0 normal end, --help and --version).
int run(const std::vector<std::string>& argv, const cLauncherEnv& env);

// The help text (for --help and the tests).
std::string help_text();

// A console notice: the title underlined by as many hyphens as it has
// characters.
std::string underlined(const std::string& title);

}  // namespace quorel
