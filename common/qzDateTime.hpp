#pragma once
// Dates, times and time zones of the whole program: the local time-zone facts
// taken once at start-up, the zoned date-time `cDateTime`, the fuzzy
// timestamp `cFuzzyTimestamp` (a timestamp valid only down to some unit),
// calendar arithmetic and locale formatting with an ISO fall-back.
//
// Typed dates are read in qzDateTimeDateMatches.hpp, typed timestamps in
// qzDateTimeFuzzyMatches.hpp, typed intervals and interval and age texts in
// qzDateTimeInterval.hpp.
//
// Two representations are in use:
//  - `cLocalTime`: a wall-clock reading (year .. microseconds) without a
//    zone, what the fuzzy timestamp stores;
//  - `cDateTime`: an instant plus the UTC offset it is shown in, what goes to
//    and comes from the database.
// A wall-clock reading becomes a `cDateTime` through `localize()`, which
// takes the offset the local rules give for that reading, so that a date in
// winter keeps its day when it is made in summer and the other way round.
// Values for "now" carry the fixed offset taken at start-up instead.

#include <array>
#include <chrono>
#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qzDateTime {

using cMicroseconds = std::chrono::microseconds;
using cUtcTime = std::chrono::sys_time<cMicroseconds>;
using cLocalTime = std::chrono::local_time<cMicroseconds>;

// ---- accuracy levels of fuzzy timestamps, coarse to fine ----------------
inline constexpr int acc_years = 1;
inline constexpr int acc_months = 2;
inline constexpr int acc_weeks = 3;
inline constexpr int acc_days = 4;
inline constexpr int acc_hours = 5;
inline constexpr int acc_minutes = 6;
inline constexpr int acc_seconds = 7;
inline constexpr int acc_subseconds = 8;

// "years" .. "subseconds"; throws std::invalid_argument outside 1 to 8.
std::string_view accuracy_name(int accuracy);

// ---- calendar constants ---------------------------------------------------
// Month lengths of a common year; February counts 28 days even in leap years
// wherever the rules check a day against this table.
inline constexpr std::array<unsigned, 12> gregorian_month_length{31, 28, 31, 30, 31, 30,
                                                                 31, 31, 30, 31, 30, 31};
inline constexpr int avg_days_per_gregorian_year = 365;
inline constexpr int avg_days_per_gregorian_month = 30;
inline constexpr int seconds_per_day = 86400;
inline constexpr int days_per_week = 7;

// ---- the zoned date-time ----------------------------------------------------

// A timestamp with time zone: an instant, and the UTC offset in which it is
// shown (what the database hands back for timestamptz values). Arithmetic
// works on the wall clock in the value's own offset and keeps that offset.
struct cDateTime {
    cUtcTime utc{};
    std::chrono::seconds utc_offset{0};

    // Wall-clock time in the value's own offset.
    cLocalTime local() const { return cLocalTime(utc.time_since_epoch() + utc_offset); }
    // Two values are equal when they denote the same instant.
    bool operator==(const cDateTime& o) const { return utc == o.utc; }
    std::strong_ordering operator<=>(const cDateTime& o) const { return utc <=> o.utc; }

    // The value whose wall clock in `offset` reads `wall`.
    static cDateTime from_local(cLocalTime wall, std::chrono::seconds offset);

    // The calendar date on the value's own wall clock.
    std::chrono::year_month_day date() const;
    // The same instant shown in another offset.
    cDateTime in_offset(std::chrono::seconds offset) const;

    // Months or years added on the wall clock; a day beyond the end of the
    // target month becomes its last day (31 Jan + 1 month = 28/29 Feb).
    cDateTime add_months(int months) const;
    cDateTime add_years(int years) const;
    // The same wall-clock time on another day of the month; throws
    // std::invalid_argument when the month has no such day.
    cDateTime with_day(unsigned day) const;
    // The same wall-clock time on weekday `iso_weekday` (1 Monday .. 7
    // Sunday) of the week running Monday to Sunday that holds this value,
    // moved by `weeks` weeks.
    cDateTime weekday_of_week(unsigned iso_weekday, int weeks = 0) const;

    // "2026-05-14 15:07:42.500000+02:00": for messages and the log.
    std::string iso_text() const;
};

// ---- wall-clock arithmetic (shared by cDateTime and the parsers) ---------------
std::chrono::year_month_day date_of(cLocalTime wall);
cMicroseconds time_of_day(cLocalTime wall);
cLocalTime make_local(std::chrono::year_month_day date, cMicroseconds time_of_day = {});
// Last day of the month on the real calendar (29 in a leap February).
unsigned days_in_month(std::chrono::year_month ym);
cLocalTime add_months(cLocalTime wall, int months);   // day clipped to the month's end
cLocalTime add_years(cLocalTime wall, int years);     // 29 Feb becomes 28 Feb
// Another day of the same month, or none when the month lacks that day.
std::optional<cLocalTime> with_day(cLocalTime wall, unsigned day);
// Day of the month `day` in the month `months` months away; none when that
// month lacks the day.
std::optional<cLocalTime> day_of_month_offset(cLocalTime wall, int months, unsigned day);
cLocalTime weekday_of_week(cLocalTime wall, unsigned iso_weekday, int weeks = 0);
// 1 Monday .. 7 Sunday.
unsigned iso_weekday(cLocalTime wall);

// ---- the local rules ------------------------------------------------------------

// UTC offset (east positive) that the local zone's rules give for a wall-clock
// reading. A reading in the gap of a change to summer time gets the offset
// before the change, a repeated one the earlier (summer) offset.
std::chrono::seconds local_utc_offset(cLocalTime wall);
// The zone's abbreviation for the reading ("CEST"); empty when unknown.
std::string local_zone_abbreviation(cLocalTime wall);
// The wall-clock reading as a zoned value with the offset of the local rules.
cDateTime localize(cLocalTime wall);

// ---- process time-zone facts ----------------------------------------------------

struct cFixedOffsetZone {
    std::chrono::seconds offset{0};
    std::string name;
};

struct cLocalTimezoneFacts {
    std::string py_timezone_name;       // the platform's standard-time zone name
    std::string py_dst_timezone_name;   // and its daylight-saving one
    bool dst_locally_in_use = false;
    bool dst_currently_in_effect = false;
    int current_local_utc_offset_in_seconds = 0;   // east positive
    std::chrono::seconds current_local_timezone_interval{0};
    std::string current_local_iso_numeric_timezone_string;   // "02:00:00.00", "-05:30:00.00"
    std::string current_local_timezone_name;                  // TZ, else the zone in effect
    cFixedOffsetZone qzCurrentLocalTimezone;
};

// Takes the facts anew from the platform and the zone database; logs them.
// Runs on the main thread (the launcher at start-up, the database layer when
// the facts are missing); afterwards the facts are read from any thread.
void init();
bool is_initialised();
// The facts of the last init(); throws std::logic_error before the first.
std::shared_ptr<const cLocalTimezoneFacts> local_timezone_facts();
// The fixed local zone of the last init(); before it a UTC placeholder.
cFixedOffsetZone qzCurrentLocalTimezone();

// The clock behind every "now" (tests install a fixed one; an empty function
// restores the system clock).
using cClock = std::function<cUtcTime()>;
void set_clock(cClock clock);
cUtcTime utc_now();

// Now in qzCurrentLocalTimezone; throws std::logic_error before init().
cDateTime pydt_now_here();
// Now on the wall clock of qzCurrentLocalTimezone.
cLocalTime local_now();

// ---- conversions -----------------------------------------------------------------

// A toolkit date (months counted from 0) as midnight of that day, zoned by the
// local rules; std::invalid_argument naming the fields when it is no date.
cDateTime wxDate2py_dt(int year, int month_from_0, int day);
// A wall-clock reading as midnight of its date, zoned by the local rules.
cDateTime mxdt2py_dt(cLocalTime timestamp);
inline cDateTime mxdt2py_dt(const cDateTime& dt) { return dt; }

// ---- text encoding and locale formatting -----------------------------------------

// The encoding the platform's locale-dependent byte strings arrive in.
std::string process_encoding();
// Bytes in `encoding` as UTF-8; undecodable bytes become U+FFFD. An unknown
// encoding is logged and the bytes read as UTF-8.
std::string decode(std::string_view bytes, std::string_view encoding);

struct cStrftimeOptions {
    std::string format = "%c";
    std::string encoding = {};   // empty: process_encoding()
    int accuracy = acc_seconds;  // picks the ISO form when the platform refuses
};
// Formats with the platform's locale formatting, decoded to UTF-8; "%x" is
// the locale's date with a four-digit year. When the platform refuses, logs it and returns "%04d-%02d-%02d" (acc_days),
// "%04d-%02d-%02d %02d:%02d" (acc_minutes) or with seconds (otherwise).
std::string pydt_strftime(const cDateTime& dt, const cStrftimeOptions& options = {});
// The same for a wall-clock reading (offset and zone name from the local rules).
std::string local_strftime(cLocalTime wall, const cStrftimeOptions& options = {});

struct cFormatDobOptions {
    std::string format = "%x";
    std::string encoding = {};
    std::optional<std::string> none_string = {};   // default: translated "** DOB unknown **"
};
std::string format_dob(const std::optional<cDateTime>& dob, const cFormatDobOptions& options = {});

// ---- fuzzy timestamp -----------------------------------------------------------

// A timestamp that is valid only down to `accuracy`; a plain value.
class cFuzzyTimestamp {
public:
    // Now, accurate to the sub-second.
    cFuzzyTimestamp();
    // Without a timestamp: now at acc_subseconds with an empty modifier,
    // whatever else is passed. A zoned value keeps its wall clock down to the
    // whole second (zone and fraction are dropped). An accuracy outside 1 to 8
    // throws std::invalid_argument.
    explicit cFuzzyTimestamp(const std::optional<cDateTime>& timestamp,
                             int accuracy = acc_subseconds, std::string modifier = {});
    explicit cFuzzyTimestamp(cLocalTime timestamp, int accuracy = acc_subseconds,
                             std::string modifier = {});

    cLocalTime timestamp;
    int accuracy = acc_subseconds;
    std::string modifier;

    // The display text by accuracy (2026, 05/2026, 2026-05-14, 2026-05-14 03PM,
    // 2026-05-14 15:07, 2026-05-14 15:07:42, 2026-05-14 15:07:42.36);
    // std::invalid_argument for an accuracy outside 1 to 8.
    std::string format_accurately() const;
    std::string to_string() const { return format_accurately(); }
    // The pattern at acc_seconds exactly, the accurate form otherwise.
    std::string strftime(std::string_view format) const;
    std::string Format(std::string_view format) const { return strftime(format); }

    cLocalTime get_mxdt() const { return timestamp; }
    // Zoned by the local rules for the stored reading: what the database gets.
    cDateTime get_pydt() const;

    std::string debug_form() const;
};

// "2026-05-14 15:07:42.36": date, time and seconds with (truncated) hundredths.
std::string full_text(cLocalTime wall);

}  // namespace qzDateTime
