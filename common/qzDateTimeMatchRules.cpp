// The rules that read a typed date (qzDateTimeDateMatches.hpp) and a typed
// timestamp (qzDateTimeFuzzyMatches.hpp), in one table. The two fields ask
// mostly the same (a day of this month, in n days, a weekday of next week, a
// month of last year, ...) and differ in wording, separators ("-" or "/"),
// signs and what a value is accurate to: each rule is a row once, its columns
// say which set uses it and with what label. The rows run in table order.

#include "qzDateTimeDateMatches.hpp"
#include "qzDateTimeFuzzyMatches.hpp"

#include "qzDateTimeRegex.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <stdexcept>

namespace qzDateTime {

namespace {

const qzLog2::cLogger _log("qz.datetime");

using namespace std::chrono;
using qzI18N::cMsgid;
using qzI18N::tr;
using qzI18N::tr_noop;

enum eSet : unsigned { dates = 1, stamps = 2, both = dates | stamps };

// What a rule found; each set makes its own match of it.
struct cCandidate {
    std::optional<cLocalTime> when;    // none: a completion
    int accuracy = acc_days;           // what the timestamp is valid to
    std::optional<std::string> label;  // none: the value's own form
    bool timed = false;                // a date keeps its time of day (else midnight)
};

// A value found; without a label it shows its own form.
cCandidate valued(cLocalTime when, int accuracy, std::optional<std::string> label = std::nullopt)
{
    return {when, accuracy, std::move(label), false};
}
// A text that only shows how to go on typing.
cCandidate completion(std::string label) { return {std::nullopt, 0, std::move(label), false}; }

// The typed text as the rules of one set read it.
struct cInput {
    eSet set;
    std::string_view text;
    cLocalTime now;
    const cDateMatchOptions* date_options = nullptr;
    const cFuzzyTimestampMatchOptions* stamp_options = nullptr;
    // The text when it is a number only (signed for dates, 1 to 4 digits for timestamps).
    std::optional<std::int64_t> number{};
    // The text when it is an explicit offset ("-2w"): the unit's place among
    // the trigger letters, its count and direction.
    std::optional<std::size_t> offset_unit{};
    std::int64_t offset_count = 0;
    bool offset_past = false;

    // Dates are completed with "-" (2026-05-), timestamps with "/" (05/2026).
    char separator() const { return set == dates ? '-' : '/'; }
};

struct cRule;
using cApply = void (*)(const cInput&, const cRule&, std::vector<cCandidate>&);

enum eUnit : int { u_hours, u_days, u_weeks, u_months, u_years };

struct cRule {
    unsigned sets;
    cApply apply;
    int away = 0;              // months, years, weeks or days from now; its sign the direction
    cMsgid label{};            // the date set's, and the timestamp set's unless it has its own
    cMsgid stamp_label{};
    int accuracy = acc_days;   // of the timestamp set's value
    int unit = u_days;         // of an explicit offset
    const char* pattern = nullptr;

    std::string label_for(eSet set) const { return tr(set == stamps && stamp_label ? stamp_label : label); }
};

std::optional<std::int64_t> to_int64(std::string_view digits)
{
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string iso_date(cLocalTime wall)
{
    auto ymd = date_of(wall);
    return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// The value's own form as a timestamp of that accuracy.
std::string accurate_form(cLocalTime when, int accuracy) { return cFuzzyTimestamp(when, accuracy).format_accurately(); }

const char* month_word(int away) { return away == 0 ? "this month" : away > 0 ? "next month" : "last month"; }

// ---- single dot: "14." a day of this, next or last month

void dot_day(const cInput& in, const cRule& r, std::vector<cCandidate>& out)
{
    unsigned d = 0;
    if (in.set == dates) {
        static const cRegex re(R"(([+-]?)\s*([0-9]+)\s*\.)");
        auto g = re.match(in.text);
        if (!g) return;
        auto value = to_int64(*(*g)[2]);
        if (!value || *value > 31 || *value == 0) return;
        // "-14." is the 14th of last month only.
        if ((*g)[1] == "-" && r.away >= 0) return;
        d = unsigned(*value);
    } else {
        static const cRegex re(R"(([0-9]{1,2})\.)");
        auto g = re.match(in.text);
        if (!g) return;
        d = unsigned(*to_int64(*(*g)[1]));
        if (d < 1) return;
    }
    if (d > table_length(in.now, r.away)) return;
    auto day = day_of_month_offset(in.now, r.away, d);
    if (!day) return;
    auto ymd = date_of(*day);
    if (in.set == dates) {
        const std::vector<cLabelArg> args = {std::int64_t(int(ymd.year())), std::int64_t(unsigned(ymd.month())),
                                             std::int64_t(unsigned(ymd.day())), weekday_name(*day)};
        out.push_back(valued(*day, acc_days, fill_label(r.label_for(dates), args)));
    } else {
        out.push_back(valued(*day, acc_days,
                             fmt::format("{}.{}.{} - a {} {}", unsigned(ymd.day()), unsigned(ymd.month()),
                                         int(ymd.year()), weekday_name(*day), month_word(r.away))));
    }
}

// ---- number only: "3" a year, a day, in days or weeks, a month, a weekday, completions

void number_year(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    const auto v = *in.number;
    if (v > 1850 && v < 2100)
        out.push_back(valued(month_on_day(int(v), unsigned(date_of(in.now).month()), in.now), acc_years));
}

void number_day(const cInput& in, const cRule& r, std::vector<cCandidate>& out)
{
    const auto v = *in.number;
    // The typed day is what was asked for: a month without it offers
    // nothing rather than another day.
    const bool fits = in.set == dates && r.away != 0 ? v > 0 && v < 32
                                                     : v > 0 && v <= table_length(in.now, r.away);
    if (!fits) return;
    if (auto day = day_of_month_offset(in.now, r.away, unsigned(v)))
        out.push_back(
            valued(*day, acc_days, fill_label(r.label_for(in.set), {v, month_name(*day), weekday_name(*day)})));
}

// `away` days per unit, negative for "ago"; up to 400 days or 50 weeks.
void number_shift(const cInput& in, const cRule& r, std::vector<cCandidate>& out)
{
    const auto v = *in.number;
    const std::int64_t limit = std::abs(r.away) == 1 ? 400 : 50;
    // Timestamps know no sign: 0 days is now.
    const bool fits = r.away > 0 ? v <= limit && (v > 0 || in.set == stamps) : v >= -limit && v < 0;
    if (!fits) return;
    auto when = in.now + days{std::abs(r.away) * v};
    const std::int64_t count = r.away > 0 ? v : -v;
    out.push_back(valued(when, r.accuracy,
                         fill_label(r.label_for(in.set), {count, format_label_date(when, "%A, %Y-%m-%d")})));
}

void number_month(const cInput& in, const cRule& r, std::vector<cCandidate>& out)
{
    const auto v = *in.number;
    if (v < 1 || v >= 13) return;
    auto day = month_on_day(int(date_of(in.now).year()) + r.away, unsigned(v), in.now);
    const std::string own = in.set == dates ? iso_date(day) : accurate_form(day, acc_months);
    out.push_back(valued(day, acc_months, fill_label(r.label_for(in.set), {own, month_name(day)})));
}

void number_month_decades(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    const auto v = *in.number;
    if (v < 1 || v >= 13) return;
    if (in.set == dates) {
        for (const char* decade : {"200?-", "199?-", "198?-", "19\?\?-"})
            out.push_back(completion(fmt::format("{}{}", decade, v)));
    } else {
        for (const char* decade : {"200", "199", "198", "19"})
            out.push_back(completion(fmt::format("{}/{}", v, decade)));
    }
}

void number_weekday(const cInput& in, const cRule& r, std::vector<cCandidate>& out)
{
    const auto v = *in.number;
    if (v < 1 || v >= 8) return;
    auto day = weekday_of_week(in.now, unsigned(v), r.away);
    const std::vector<cLabelArg> args = {weekday_name(day), std::int64_t(unsigned(date_of(day).day())), month_name(day)};
    out.push_back(valued(day, acc_days, fill_label(r.label_for(in.set), args)));
}

void number_century(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    const auto v = *in.number;
    if (v < 100 && (v > 0 || in.set == stamps))
        out.push_back(completion(fmt::format("{}{}", 1900 + v, in.separator())));
}

// "201" for dates: today and this year's completions.
void number_this_year_dates(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    if (*in.number != 201) return;
    const auto today = date_of(in.now);
    const int y = int(today.year());
    out.push_back(valued(in.now, acc_days));
    out.push_back(completion(fmt::format("{:04}-{:02}", y, unsigned(today.month()))));
    out.push_back(completion(fmt::format("{:04}", y)));
    out.push_back(completion(fmt::format("{}-", y + 1)));
    out.push_back(completion(fmt::format("{}-", y - 1)));
}

// "200" for timestamps: today, this month and the years around.
void number_this_year_stamps(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    if (*in.number != 200) return;
    const auto today = date_of(in.now);
    const int y = int(today.year());
    out.push_back(
        valued(in.now, acc_days, fmt::format("{:04}-{:02}-{:02}", y, unsigned(today.month()), unsigned(today.day()))));
    out.push_back(valued(in.now, acc_months, fmt::format("{:02}/{}", unsigned(today.month()), y)));
    for (int year : {y, y + 1, y - 1}) out.push_back(completion(fmt::format("{}/", year)));
}

void number_decade(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    const auto v = *in.number;
    if (v >= 190 && v < 200)
        for (int digit = 0; digit < 10; ++digit)
            out.push_back(completion(fmt::format("{}{}{}", v, digit, in.separator())));
}

// Number rules run only on a number.
template <cApply apply>
void on_number(const cInput& in, const cRule& r, std::vector<cCandidate>& out)
{
    if (in.number) apply(in, r, out);
}

// ---- single slash: "5/" completions and months, "5/2010" a month

std::optional<std::int64_t> open_slash(const cInput& in)
{
    static const cRegex open(R"(([0-9]{1,2})\s*/+)");
    auto g = open.match(in.text);
    if (!g) return std::nullopt;
    return to_int64(*(*g)[1]);
}

void slash_years(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    const auto v = open_slash(in);
    if (!v) return;
    const char sep = in.separator();
    if (*v < 100) out.push_back(completion(fmt::format("{}{}", 1900 + *v, sep)));
    if (*v < 26) out.push_back(completion(fmt::format("{}{}", 2000 + *v, sep)));
    if (*v < 10) out.push_back(completion(fmt::format("{}{}", 1990 + *v, sep)));
}

// The month in this, next and last year: a completion of a date, a value of a timestamp.
void slash_month(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    const auto v = open_slash(in);
    if (!v || *v < 1 || *v >= 13) return;
    const int year = int(date_of(in.now).year());
    for (int y : {year, year + 1, year - 1}) {
        if (in.set == dates)
            out.push_back(completion(fmt::format("{}-{:02}-", y, *v)));
        else
            out.push_back(valued(month_on_day(y, unsigned(*v), in.now), acc_months, fmt::format("{:02}/{}", *v, y)));
    }
}

void slash_month_decades(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    const auto v = open_slash(in);
    if (!v || *v < 1 || *v >= 13) return;
    if (in.set == dates) {
        for (const char* decade : {"201?", "200?", "20??", "199?", "198?", "197?", "19??"})
            out.push_back(completion(fmt::format("{}-{:02}-", decade, *v)));
    } else {
        for (const char* decade : {"200", "20", "199", "198", "197", "19"})
            out.push_back(completion(fmt::format("{:02}/{}", *v, decade)));
    }
}

void slash_month_year(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    static const cRegex month_year(R"(([0-9]{1,2})\s*/+\s*([0-9]{4}))");
    auto g = month_year.match(in.text);
    if (!g) return;
    auto month = to_int64(*(*g)[1]);
    auto year = to_int64(*(*g)[2]);
    if (month && year && *month >= 1 && *month <= 12 && *year >= 1)
        out.push_back(valued(month_on_day(int(*year), unsigned(*month), in.now), acc_months));
}

// ---- single character: "d" today, "m" tomorrow, "y" yesterday, "n" now

// Whether the text is the trigger letter of day `away`: for dates the
// letters "dmy" in any case, for timestamps the lower-case ones after "n".
bool typed_trigger(const cInput& in, int away)
{
    const std::size_t place = away == 0 ? 0 : away > 0 ? 1 : 2;
    if (in.set == dates) {
        auto letters = trigger_letters(tr_noop("dmy (single character date triggers)"), 3);
        return place < letters.size() && qzTools::lower(in.text) == letters[place];
    }
    auto letters = trigger_letters(tr_noop("ndmy (single character date triggers)"), 4);
    return place + 1 < letters.size() && in.text == letters[place + 1];
}

void right_now(const cInput& in, const cRule& r, std::vector<cCandidate>& out)
{
    auto letters = trigger_letters(tr_noop("ndmy (single character date triggers)"), 4);
    // Only the lower-case letter counts: "N" is no "now".
    if (letters.empty() || in.text != letters[0]) return;
    out.push_back(valued(in.now, acc_subseconds,
                         fill_label(r.label_for(stamps), {weekday_name(in.now), full_text(in.now)})));
}

void near_day(const cInput& in, const cRule& r, std::vector<cCandidate>& out)
{
    if (!typed_trigger(in, r.away)) return;
    auto day = in.now + days{r.away};
    out.push_back(valued(day, acc_days, fill_label(r.label_for(in.set), {format_label_date(day, "%A, %Y-%m-%d")})));
}

// ---- explicit offset: "2d", "-3w", "+1y"

void offset(const cInput& in, const cRule& r, std::vector<cCandidate>& out)
{
    if (!in.offset_unit || int(*in.offset_unit) != r.unit || in.offset_past != (r.away < 0)) return;
    const int n = int(in.offset_past ? -in.offset_count : in.offset_count);
    cLocalTime when;
    switch (r.unit) {
    case u_hours: when = in.now + hours{n}; break;
    case u_days: when = in.now + days{n}; break;
    case u_weeks: when = in.now + weeks{n}; break;
    case u_months: when = add_months(in.now, n); break;
    default: when = add_years(in.now, n); break;
    }
    const char* format = r.unit == u_hours ? "%H:%M" : "%A, %Y-%m-%d";
    out.push_back(valued(when, r.accuracy,
                         fill_label(r.label_for(in.set), {in.offset_count, format_label_date(when, format)})));
}

// ---- written dates and fixed patterns

void written_date(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    auto found = parse_written_date(in.text, date_of(in.now));
    if (!found) return;
    if (in.set == dates) {
        out.push_back(valued(make_local(found->date), acc_days));
    } else if (found->time && *found->time != cMicroseconds::zero()) {
        // A time of 00:00 cannot be told from no time at all.
        out.push_back(valued(make_local(found->date, *found->time), acc_subseconds));
    } else if (in.stamp_options->default_time) {
        out.push_back(valued(make_local(found->date, *in.stamp_options->default_time), acc_minutes));
    } else {
        out.push_back(valued(make_local(found->date), acc_days));
    }
}

// A date read with a fixed pattern stands at 11:11:11, so that it shows where it came from.
void add_patterned(const cInput& in, std::string_view pattern, int accuracy, std::vector<cCandidate>& out)
{
    auto found = parse_with_pattern(in.text, pattern);
    if (!found) return;
    if (in.set == dates)
        out.push_back(cCandidate{make_local(date_of(*found), hours{11} + minutes{11} + seconds{11}), acc_days,
                                 iso_date(*found), true});
    else
        out.push_back(valued(*found, accuracy));
}

void own_patterns(const cInput& in, const cRule&, std::vector<cCandidate>& out)
{
    if (in.set == dates)
        for (const auto& pattern : in.date_options->patterns) add_patterned(in, pattern, acc_days, out);
    else
        for (const auto& p : in.stamp_options->patterns) add_patterned(in, p.pattern, p.accuracy, out);
}

void fixed_pattern(const cInput& in, const cRule& r, std::vector<cCandidate>& out)
{
    add_patterned(in, r.pattern, r.accuracy, out);
}

// clang-format off
const cRule k_rules[] = {
    {.sets = both, .apply = dot_day, .away = 0, .label = tr_noop("%s-%s-%s: a %s this month")},
    {.sets = both, .apply = dot_day, .away = 1, .label = tr_noop("%s-%s-%s: a %s next month")},
    {.sets = both, .apply = dot_day, .away = -1, .label = tr_noop("%s-%s-%s: a %s last month")},

    {.sets = both, .apply = on_number<number_year>},
    {.sets = both, .apply = on_number<number_day>, .away = 0,
     .label = tr_noop("%d. of %s (this month): a %s"), .stamp_label = tr_noop("%d. of %s (this month) - a %s")},
    {.sets = both, .apply = on_number<number_day>, .away = 1,
     .label = tr_noop("%d. of %s (next month): a %s"), .stamp_label = tr_noop("%d. of %s (next month) - a %s")},
    {.sets = both, .apply = on_number<number_day>, .away = -1,
     .label = tr_noop("%d. of %s (last month): a %s"), .stamp_label = tr_noop("%d. of %s (last month) - a %s")},
    {.sets = both, .apply = on_number<number_shift>, .away = 1,
     .label = tr_noop("in %d day(s): %s"), .stamp_label = tr_noop("in %d day(s) - %s"), .accuracy = acc_subseconds},
    {.sets = dates, .apply = on_number<number_shift>, .away = -1, .label = tr_noop("%d day(s) ago: %s")},
    {.sets = both, .apply = on_number<number_shift>, .away = 7,
     .label = tr_noop("in %d week(s): %s"), .stamp_label = tr_noop("in %d week(s) - %s"), .accuracy = acc_subseconds},
    {.sets = dates, .apply = on_number<number_shift>, .away = -7, .label = tr_noop("%d week(s) ago: %s")},
    {.sets = both, .apply = on_number<number_month>, .away = 0, .label = tr_noop("%s (%s this year)")},
    {.sets = both, .apply = on_number<number_month>, .away = 1, .label = tr_noop("%s (%s next year)")},
    {.sets = both, .apply = on_number<number_month>, .away = -1, .label = tr_noop("%s (%s last year)")},
    {.sets = both, .apply = on_number<number_month_decades>},
    {.sets = both, .apply = on_number<number_weekday>, .away = 0, .label = tr_noop("%s this week (%s of %s)")},
    {.sets = both, .apply = on_number<number_weekday>, .away = 1, .label = tr_noop("%s next week (%s of %s)")},
    {.sets = both, .apply = on_number<number_weekday>, .away = -1, .label = tr_noop("%s last week (%s of %s)")},
    {.sets = both, .apply = on_number<number_century>},
    {.sets = dates, .apply = on_number<number_this_year_dates>},
    {.sets = stamps, .apply = on_number<number_this_year_stamps>},
    {.sets = both, .apply = on_number<number_decade>},

    {.sets = both, .apply = slash_years},
    {.sets = both, .apply = slash_month},
    {.sets = both, .apply = slash_month_decades},
    {.sets = both, .apply = slash_month_year},

    {.sets = stamps, .apply = right_now, .label = tr_noop("right now (%s, %s)")},
    {.sets = both, .apply = near_day, .away = 0, .label = tr_noop("today (%s)")},
    {.sets = both, .apply = near_day, .away = 1, .label = tr_noop("tomorrow (%s)")},
    {.sets = both, .apply = near_day, .away = -1, .label = tr_noop("yesterday (%s)")},

    {.sets = both, .apply = offset, .away = 1, .label = tr_noop("in %d hour(s): %s"),
     .stamp_label = tr_noop("in %d hour(s) - %s"), .accuracy = acc_subseconds, .unit = u_hours},
    {.sets = both, .apply = offset, .away = -1, .label = tr_noop("%d hour(s) ago: %s"),
     .stamp_label = tr_noop("%d hour(s) ago - %s"), .accuracy = acc_subseconds, .unit = u_hours},
    {.sets = both, .apply = offset, .away = 1, .label = tr_noop("in %d day(s): %s"),
     .stamp_label = tr_noop("in %d day(s) - %s"), .unit = u_days},
    {.sets = both, .apply = offset, .away = -1, .label = tr_noop("%d day(s) ago: %s"),
     .stamp_label = tr_noop("%d day(s) ago - %s"), .unit = u_days},
    {.sets = both, .apply = offset, .away = 1, .label = tr_noop("in %d week(s): %s"),
     .stamp_label = tr_noop("in %d week(s) - %s"), .unit = u_weeks},
    {.sets = both, .apply = offset, .away = -1, .label = tr_noop("%d week(s) ago: %s"),
     .stamp_label = tr_noop("%d week(s) ago - %s)"), .unit = u_weeks},
    {.sets = both, .apply = offset, .away = 1, .label = tr_noop("in %d month(s): %s"),
     .stamp_label = tr_noop("in %d month(s) - %s"), .unit = u_months},
    {.sets = both, .apply = offset, .away = -1, .label = tr_noop("%d month(s) ago: %s"),
     .stamp_label = tr_noop("%d month(s) ago - %s"), .unit = u_months},
    {.sets = both, .apply = offset, .away = 1, .label = tr_noop("in %d year(s): %s"),
     .stamp_label = tr_noop("in %d year(s) - %s"), .accuracy = acc_months, .unit = u_years},
    {.sets = both, .apply = offset, .away = -1, .label = tr_noop("%d year(s) ago: %s"),
     .stamp_label = tr_noop("%d year(s) ago - %s"), .accuracy = acc_months, .unit = u_years},

    {.sets = both, .apply = written_date},

    {.sets = both, .apply = own_patterns},
    {.sets = both, .apply = fixed_pattern, .pattern = "%Y.%m.%d"},
    {.sets = both, .apply = fixed_pattern, .pattern = "%Y/%m/%d"},
    {.sets = dates, .apply = fixed_pattern, .pattern = "%Y-%m-%d"},
    {.sets = dates, .apply = fixed_pattern, .pattern = "%d/%m/%Y"},
};
// clang-format on

// The number and offset readings of the text, once for all rows.
void read_text(cInput& in)
{
    if (in.set == dates) {
        static const cRegex number(R"([+-]?[0-9]+)");
        if (number.matches(in.text)) in.number = to_int64(in.text);
    } else {
        static const cRegex number(R"([0-9]{1,4})");
        if (number.matches(in.text)) in.number = to_int64(in.text);
    }
    auto letters = trigger_letters(tr_noop("hdwmy (single character date offset triggers)"), 5);
    if (letters.empty()) return;
    std::shared_ptr<const cRegex> re;
    try {
        re = cached_regex(R"(([+-]?)\s*([0-9]{1,2})\s*()" + letter_class(letters) + ")");
    } catch (const std::invalid_argument& e) {
        _log.error("offset rule skipped: {}", e.what());
        return;
    }
    auto g = re->match(in.text);
    if (!g) return;
    std::size_t unit = 0;
    while (unit < letters.size() && letters[unit] != *(*g)[3]) ++unit;
    in.offset_unit = unit;
    in.offset_past = (*g)[1] == "-";
    in.offset_count = *to_int64(*(*g)[2]);
}

std::vector<cCandidate> run_rules(cInput in)
{
    std::vector<cCandidate> out;
    if (in.text.empty()) return out;
    read_text(in);
    for (const cRule& rule : k_rules)
        if (rule.sets & in.set) rule.apply(in, rule, out);
    return out;
}

}  // namespace

std::vector<cDateMatch> str2pydt_matches(std::string_view str2parse, const cDateMatchOptions& options)
{
    std::vector<cDateMatch> out;
    const cInput in{.set = dates, .text = qzTools::trim(str2parse), .now = local_now(), .date_options = &options};
    for (auto& c : run_rules(in)) {
        if (!c.when) {
            out.push_back({std::nullopt, std::move(*c.label)});
            continue;
        }
        std::string label = c.label ? std::move(*c.label) : iso_date(*c.when);
        out.push_back({c.timed ? localize(*c.when) : mxdt2py_dt(*c.when), std::move(label)});
    }
    return out;
}

std::vector<cFuzzyTimestampMatch> str2fuzzy_timestamp_matches(std::string_view str2parse,
                                                              const cFuzzyTimestampMatchOptions& options)
{
    for (const auto& p : options.patterns)
        if (p.accuracy < acc_years || p.accuracy > acc_subseconds)
            throw std::invalid_argument(
                fmt::format("pattern [{}] with accuracy [{}] outside 1 to 8", p.pattern, p.accuracy));
    std::vector<cFuzzyTimestampMatch> out;
    const cInput in{.set = stamps, .text = qzTools::trim(str2parse), .now = local_now(), .stamp_options = &options};
    for (auto& c : run_rules(in)) {
        if (!c.when) {
            out.push_back({std::nullopt, std::move(*c.label)});
            continue;
        }
        cFuzzyTimestamp value(*c.when, c.accuracy);
        std::string label = c.label ? std::move(*c.label) : value.format_accurately();
        out.push_back({std::move(value), std::move(label)});
    }
    return out;
}

}  // namespace qzDateTime
