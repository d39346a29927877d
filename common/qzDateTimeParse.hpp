#pragma once
// Reading typed dates and timestamps: what both rule sets share (the
// general reader of common written dates, fixed strptime patterns, weekday and
// month names of the locale, the safe filling of translated labels) and the
// candidate type they produce. The two rule sets, whose entry points are in
// qzDateTimeDateMatches.hpp (dates) and qzDateTimeFuzzyMatches.hpp (fuzzy
// timestamps), are one table in qzDateTimeMatchRules.cpp: each rule once,
// with the wording and accuracy each set gives it.

#include "qzDateTime.hpp"
#include "qzI18N.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qzDateTime {

// One interpretation of a typed text: a value, or none for a completion that
// only shows how to go on typing (the label is then the text to type).
template <class T>
struct cMatch {
    std::optional<T> data;
    std::string label;
};

// What the general reader found: a date and, when the text had one, a time
// of day.
struct cWrittenDate {
    std::chrono::year_month_day date;
    std::optional<cMicroseconds> time;
};

// Reads the common written forms of a date, in this order: day-month-year
// (14.5.2026, 14-05-26, 14/5/2026), ISO (2026-05-14), US month/day/year
// (5/14/2026), month name first (May 14, 2026), compact ISO (20260514) and
// year-month name-day (2026-May-14), day and month name (14 May 2026,
// 14. Mai 2026). Month and weekday names are English or the locale's, in any
// case; a leading weekday name is skipped. A time of day (15:07, 15:07:42.5,
// 3:07 pm) may follow after a blank, a comma or "T". Two-digit years fall in
// the hundred years that end ten years from `today`. Dates outside the years
// 1 to 9999 or not on the calendar give none.
std::optional<cWrittenDate> parse_written_date(std::string_view text,
                                               std::chrono::year_month_day today);

// `text` read with a strptime pattern; fields the pattern lacks are those of
// 1900-01-01 00:00:00. None unless the pattern takes all of the text and the
// fields make a real date and time.
std::optional<cLocalTime> parse_with_pattern(std::string_view text, std::string_view pattern);

// A label value: a number for "%d"-style places, a text for "%s".
using cLabelArg = std::variant<std::int64_t, std::string>;
// Fills the printf-style places of a (translated) label ("%s", "%d", "%.2d",
// "%02d") in order; the label is never used as a format string: each place is
// turned into "%s" and filled through qzI18N::subst.
std::string fill_label(std::string_view label, const std::vector<cLabelArg>& args);

// Locale names of a weekday ("%A") and a month ("%B") of a wall-clock reading.
std::string weekday_name(cLocalTime wall);
std::string month_name(cLocalTime wall);
// The reading formatted with the locale ("%A, %Y-%m-%d", "%H:%M", ...).
std::string format_label_date(cLocalTime wall, std::string_view format);

// The length the day checks give the month `months_away` from that of
// `wall`: the fixed table, so February has 28 days.
unsigned table_length(cLocalTime wall, int months_away);

// The day of the month and time of day of `from` in another month; a day
// that month lacks becomes its last day, since the month is what was asked for.
cLocalTime month_on_day(int year, unsigned month, cLocalTime from);

// The first `count` characters of the lower-cased translation of `key`.
std::vector<std::string> trigger_letters(qzI18N::cMsgid key, std::size_t count);

}  // namespace qzDateTime
