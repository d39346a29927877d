#pragma once
// The log's dealings with files beyond its own: the names its lines give
// the sources, and the log files of earlier starts that it keeps in bounds.
// Pure functions of their arguments (the file system aside), for qzLog2
// itself and its tests.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qzLog2 {

// `file` as the compiler named it (the caller's source position), relative
// to the checkout `source_root`. A compiler cache may name sources relative
// to the compiler's working directory, which is the build directory
// `build_root` or a directory below it, wherever that lies; an absolute
// name is taken as it is. A file outside the checkout keeps its name, less
// any leading "../" and "./".
std::string source_name(std::string_view file, std::string_view source_root, std::string_view build_root);

struct cLogRetention {
    std::size_t keep = 10;                                     // the newest earlier logs kept
    std::chrono::seconds max_age = std::chrono::hours(24 * 30);  // older ones go whatever their number
};

// Removes from `dir` the log files of earlier starts: plain files of this
// user named <base>-<process id>.log, beyond the newest `retention.keep`
// (by modification time) or older than `retention.max_age` at `now`.
// `current` and the log of a process that still runs are left alone, as is
// every other file. Answers the files removed.
std::vector<std::filesystem::path> remove_old_logs(const std::filesystem::path& dir, std::string_view base,
                                                   const std::filesystem::path& current,
                                                   std::chrono::system_clock::time_point now,
                                                   const cLogRetention& retention = {});

}  // namespace qzLog2
