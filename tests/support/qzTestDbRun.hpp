#pragma once
// The test database of this ctest run. CTest hands the database tests the
// directory of the runs' parameter files (QZ_TEST_DB_RUN_DIR); the file of
// a run is named after the ctest process, this program's parent, by its
// process id and start time (as server/testdb.sh names it). The test mains
// turn it into QZ_TEST_DB_ENV before any test runs, so that the programs
// the tests start (children of this one) find the same server.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qzTestDbRun {

// "<pid>-<start time>" of a running process; empty when it is not running.
inline std::string run_key(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const auto end_of_name = stat.rfind(") ");
    if (end_of_name == std::string::npos) return {};
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::string field;
    // The start time is the 22nd field, the 20th after the name.
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field)) return {};
    return std::to_string(pid) + "-" + field;
}

inline void use_the_runs_database()
{
    const char* dir = std::getenv("QZ_TEST_DB_RUN_DIR");
    if (dir == nullptr || *dir == '\0') return;
    const std::string key = run_key(::getppid());
    if (!key.empty()) ::setenv("QZ_TEST_DB_ENV", (std::string(dir) + "/run-" + key + ".env").c_str(), 1);
    ::unsetenv("QZ_TEST_DB_RUN_DIR");
}

}  // namespace qzTestDbRun
