#pragma once
// Durations and ages in the clinicians' compact notation: typed intervals
// ("3/12", "2a6m", "17 m") read into a duration, durations written down to an
// accuracy or in the medical short form ("1y 1m", "5d (3h)", "2:30"), and a
// person's age as years, months, days, hours, minutes and seconds.
//
// Unit letters are translatable: their keys' translations carry the letters.

#include "qzDateTime.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qzDateTime {

// A duration; the formatters read it as whole days and the seconds of the
// last day, a year counting 365 days and a month 30.
using cInterval = std::chrono::microseconds;

// A typed interval as a duration, or none when the text fits no form (also
// when the number is too large to be a duration). Never throws on a text.
std::optional<cInterval> str2interval(std::string_view str_interval);

// Years, months, weeks, days (with the user's unit letters), then "h/24",
// "m/60", "s/60", each part only when above zero, down to `accuracy_wanted`;
// the empty text when nothing is left.
std::string format_interval(cInterval interval, int accuracy_wanted = acc_seconds);

// The medical short form: "1y 1m", "1m 2w", "8d", "1d (1h)", "6h", "1:30",
// "0:30", "1.34s".
std::string format_interval_medically(cInterval interval);

struct cAge {
    int years = 0;
    int months = 0;
    int days = 0;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    bool operator==(const cAge&) const = default;
};

// The apparent age at `end` (default: now) of someone born at `start`;
// std::invalid_argument when the end lies before the start.
cAge calculate_apparent_age(const cDateTime& start, const std::optional<cDateTime>& end = std::nullopt);

// "3y 2m", "11m3w2d", "2mo", "3d (4h)", "3:05", "0:30", "4.30s".
std::string format_apparent_age_medically(const cAge& age);

}  // namespace qzDateTime
