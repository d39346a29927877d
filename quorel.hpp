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

// Runs start-up, GUI and shut-down; returns the process exit status.
int run(const std::vector<std::string>& argv, const cLauncherEnv& env);

}  // namespace quorel
