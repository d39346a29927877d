#pragma once
// The process's resident memory and its peak, for tests that show a file
// is handled in pieces rather than held whole (Linux /proc).

#include <cstdint>
#include <fstream>
#include <string>

namespace qzTestMemory {

namespace detail {
// A "Vm...:  1234 kB" line of /proc/self/status, in bytes; 0 when absent.
inline std::uint64_t status_bytes(const std::string& key)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}
}  // namespace detail

// Starts the peak anew from what is resident now; false when the kernel
// does not offer it.
inline bool reset_peak()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.close();
    return static_cast<bool>(out) && detail::status_bytes("VmHWM") > 0;
}
inline std::uint64_t resident_bytes() { return detail::status_bytes("VmRSS"); }
inline std::uint64_t peak_bytes() { return detail::status_bytes("VmHWM"); }

}  // namespace qzTestMemory
