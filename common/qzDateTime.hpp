#pragma once
// Dates, times and time zones of the whole program.

#include <chrono>
#include <compare>

namespace qzDateTime {

using cMicroseconds = std::chrono::microseconds;
using cUtcTime = std::chrono::sys_time<cMicroseconds>;

// A timestamp with time zone: an instant, and the UTC offset in which it is
// shown (what the database hands back for timestamptz values).
struct cDateTime {
    cUtcTime utc{};
    std::chrono::seconds utc_offset{0};

    // Wall-clock time in the value's own offset.
    std::chrono::local_time<cMicroseconds> local() const
    {
        return std::chrono::local_time<cMicroseconds>(utc.time_since_epoch() + utc_offset);
    }
    // Two values are equal when they denote the same instant.
    bool operator==(const cDateTime& o) const { return utc == o.utc; }
    std::strong_ordering operator<=>(const cDateTime& o) const { return utc <=> o.utc; }
};

}  // namespace qzDateTime
