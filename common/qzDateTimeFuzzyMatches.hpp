#pragma once
// Typed timestamps of known accuracy: what the timestamp field offers while
// the user types. The rules are the date field's, in the same table, but
// differ in separators ("/" completions), signs, thresholds, labels and the
// word for "now"; each candidate records how much the user really said.

#include "qzDateTimeParse.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzDateTime {

using cFuzzyTimestampMatch = cMatch<cFuzzyTimestamp>;

struct cFuzzyTimestampPattern {
    std::string pattern;   // strptime pattern
    int accuracy;          // what a value read with it is valid to
};

struct cFuzzyTimestampMatchOptions {
    // Time of day (since midnight) given to a written date typed without one;
    // the candidate is then accurate to the minute.
    std::optional<cMicroseconds> default_time = {};
    // Tried before the built-in patterns; an accuracy outside 1 to 8 throws
    // std::invalid_argument whatever the text.
    std::vector<cFuzzyTimestampPattern> patterns = {};
};

// The candidates for `str2parse`, in the order of the rule groups: single
// dot, number only, single slash, single character, explicit offset, written
// date, fixed patterns. Never throws on a text; no rule fits: empty.
// Needs init() (it reads "now").
std::vector<cFuzzyTimestampMatch> str2fuzzy_timestamp_matches(
    std::string_view str2parse, const cFuzzyTimestampMatchOptions& options = {});

}  // namespace qzDateTime
