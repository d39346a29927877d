#pragma once
// Typed calendar dates: what the date field offers while the user types
// ("14." the 14th of this, next or last month; "3" in 3 days, March, ...;
// "5/" completions; "d" today; "-2w" two weeks ago; written dates).

#include "qzDateTimeParse.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qzDateTime {

// A candidate date: midnight of its day (11:11:11 from the fixed patterns),
// zoned by the local rules for that day; none for a completion.
using cDateMatch = cMatch<cDateTime>;

struct cDateMatchOptions {
    // strptime patterns tried before the built-in ones
    std::vector<std::string> patterns = {};
};

// The candidates for `str2parse`, in the order of the rule groups: single
// dot, number only, single slash, single character, explicit offset, written
// date, fixed patterns. Never throws on a text; no rule fits: empty.
// Needs init() (it reads "now").
std::vector<cDateMatch> str2pydt_matches(std::string_view str2parse,
                                         const cDateMatchOptions& options = {});

}  // namespace qzDateTime
