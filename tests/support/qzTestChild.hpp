#pragma once
// The output of a test program that a test runs as a child (itself with a
// filter, in another mode), made fit for the parent's failure message.
// CTest takes a test for skipped when "[  SKIPPED ]" appears anywhere in its
// output, so a child's skipped tests quoted raw would make a failing parent
// look skipped: the child's lines are indented and marked, and its skip
// markers written in lower case.

#include <string>
#include <string_view>

namespace qzTestChild {

inline std::string report(std::string_view child_output)
{
    static constexpr std::string_view k_skip_marker = "[  SKIPPED ]";
    std::string out = "output of the child:\n";
    while (!child_output.empty()) {
        const auto end = child_output.find('\n');
        std::string line(child_output.substr(0, end));
        for (auto at = line.find(k_skip_marker); at != std::string::npos; at = line.find(k_skip_marker, at))
            line.replace(at, k_skip_marker.size(), "[  skipped ]");
        out += "  child| " + line + "\n";
        if (end == std::string_view::npos) break;
        child_output.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace qzTestChild
