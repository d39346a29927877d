/*
 * Reads typed durations by trying an ordered list of patterns, and writes durations and ages as
 * short clinical text. For reading, translated unit letters are built into regular expressions;
 * the first that matches decides the form, and its one or two numbers become days and then seconds
 * with overflow checks on the way. For writing, a duration is cut into whole days and leftover
 * seconds, and the larger units are divided out of the days. Ages take another path: they are
 * counted field by field between two wall-clock readings and formatted separately. The two
 * interval formatters differ in unit lengths, one taking 365 days for a year and the other 364.
 */
#include "qzDateTimeInterval.hpp"

#include "qzDateTimeRegex.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace qzDateTime {

namespace {

const qzLog2::cLogger _log("qz.datetime");

using namespace std::chrono;

// ---- reading typed intervals ------------------------------------------------------

std::vector<std::string> unit_letters(qzI18N::cMsgid key, std::string_view suffix)
{
    // The suffix goes before the text is split, so "yYaA_keys_year" gives the letters y, Y, a and
    // A. Splitting by UTF-8 character instead of by byte keeps an accented or non-Latin letter
    // whole.
    return utf8_characters(without_suffix(qzI18N::tr(key), suffix));
}

// In the fraction forms the name gives the denominator: "3/12" is twelfths and means three months,
// "30/60" is sixtieths and means thirty minutes.
enum class eIntervalForm {
    years, months, weeks, days, hours,
    twelfths, fifty_seconds, sevenths, twenty_fourths, sixtieths,
    years_and_months, months_and_weeks
};

// Group 1 of the pattern is the first number; only the two combined forms have a group 2.
struct cIntervalRule {
    std::string pattern;
    eIntervalForm form;
};

// None for a group that took no part in the match, and for digits beyond 64 bits, where
// from_chars() reports an error instead of wrapping. The check of `end` demands that every
// character was used.
std::optional<std::int64_t> to_number(std::optional<std::string_view> digits)
{
    if (!digits) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (ec != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
    return value;
}

// a * b + c in seconds, or none when it does not fit.
std::optional<std::int64_t> mul_add(std::int64_t a, std::int64_t b, std::int64_t c = 0)
{
    std::int64_t r = 0;
    // Both built-ins return true on overflow, so `r` is handed on only when it holds the exact
    // result.
    if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r)) return std::nullopt;
    return r;
}

// Uses fixed averages, not a calendar: 2 years and 6 months are 2 * 365 + 6 * 30 = 910 days.
// Products and sums are checked separately, since a long typed number can overflow either.
std::optional<std::int64_t> days_of(std::int64_t years, std::int64_t months, std::int64_t weeks = 0)
{
    auto y = mul_add(years, avg_days_per_gregorian_year);
    auto m = mul_add(months, avg_days_per_gregorian_month);
    auto w = mul_add(weeks, days_per_week);
    if (!y || !m || !w) return std::nullopt;
    std::int64_t r = 0;
    if (__builtin_add_overflow(*y, *m, &r) || __builtin_add_overflow(r, *w, &r)) return std::nullopt;
    return r;
}

// Full years are taken out first so that twelve months equal one year: 17 months are 365 + 5 * 30
// = 515 days, where 17 * 30 would give 510.
std::optional<std::int64_t> month_days(std::int64_t n)
{
    return days_of(n / 12, n % 12);
}

// n + d / q, or none when it does not fit: the carry of a second number
// ("12a17m") must not overflow before the range checks of days_of() see it.
std::optional<std::int64_t> add_carry(std::int64_t n, std::int64_t d, std::int64_t q)
{
    std::int64_t r = 0;
    if (__builtin_add_overflow(n, d / q, &r)) return std::nullopt;
    return r;
}

// `m` matters only for the two combined forms. Hours and minutes go straight to seconds, the
// others through days. A result here fits 64-bit seconds but may still be too large for cInterval,
// so the caller checks again.
std::optional<std::int64_t> interval_seconds(eIntervalForm form, std::int64_t n, std::int64_t m)
{
    std::optional<std::int64_t> days;
    switch (form) {
    case eIntervalForm::years: days = days_of(n, 0); break;
    case eIntervalForm::months:
    case eIntervalForm::twelfths: days = month_days(n); break;
    case eIntervalForm::weeks:
    case eIntervalForm::fifty_seconds: days = days_of(0, 0, n); break;
    case eIntervalForm::days:
    case eIntervalForm::sevenths: days = n; break;
    case eIntervalForm::hours:
    case eIntervalForm::twenty_fourths: return mul_add(n, 3600);
    case eIntervalForm::sixtieths: return mul_add(n, 60);
    // A second number of twelve or more is carried over: "12a17m" becomes 13 years and 5 months.
    case eIntervalForm::years_and_months:
        if (auto years = add_carry(n, m, 12)) days = days_of(*years, m % 12);
        break;
    // Four weeks make a month here: 3 months and 6 weeks become 4 months and 2 weeks, 4 * 30 + 2 *
    // 7 = 134 days.
    case eIntervalForm::months_and_weeks:
        if (auto months = add_carry(n, m, 4)) days = days_of(0, *months, m % 4);
        break;
    }
    if (!days) return std::nullopt;
    return mul_add(*days, seconds_per_day);
}

// The order is the priority, since str2interval() stops at the first match. The letters are looked
// up again on each call, and a unit without letters loses its letter rule; only the year rule
// stays, as a bare number.
std::vector<cIntervalRule> interval_rules()
{
    auto year = unit_letters(qzI18N::tr_noop("yYaA_keys_year"), "_keys_year");
    auto month = unit_letters(qzI18N::tr_noop("mM_keys_month"), "_keys_month");
    auto week = unit_letters(qzI18N::tr_noop("wW_keys_week"), "_keys_week");
    auto day = unit_letters(qzI18N::tr_noop("dD_keys_day"), "_keys_day");
    auto hour = unit_letters(qzI18N::tr_noop("hH_keys_hour"), "_keys_hour");
    // Leading tildes and blanks are accepted and ignored, so "~3" reads like "3".
    const std::string lead = R"(~*\s*([0-9]+))";
    auto one_or_more = [](const std::vector<std::string>& letters) {
        return letters.empty() ? std::string() : letter_class(letters) + "+";
    };
    // A bare number counts as years: the year letter is optional in the first rule, while the
    // later unit rules demand at least one letter.
    std::vector<cIntervalRule> rules;
    // A year letter, unlike the others, must follow the number directly.
    rules.push_back({lead + (year.empty() ? "" : letter_class(year) + "*"), eIntervalForm::years});
    // Without letters the pattern would shrink to a bare number, which the year rule already
    // takes.
    auto unit_rule = [&](const std::vector<std::string>& letters, eIntervalForm form) {
        if (!letters.empty()) rules.push_back({lead + R"(\s*)" + one_or_more(letters), form});
    };
    unit_rule(month, eIntervalForm::months);
    unit_rule(week, eIntervalForm::weeks);
    unit_rule(day, eIntervalForm::days);
    unit_rule(hour, eIntervalForm::hours);
    // The number before the slash has no upper limit: "14/12" is fourteen months, that is 365 + 2
    // * 30 = 425 days.
    auto fraction = [&](std::string_view denominator, eIntervalForm form) {
        rules.push_back({lead + R"(\s*/\s*)" + std::string(denominator), form});
    };
    fraction("12", eIntervalForm::twelfths);
    fraction("52", eIntervalForm::fifty_seconds);
    fraction("7", eIntervalForm::sevenths);
    fraction("24", eIntervalForm::twenty_fourths);
    fraction("60", eIntervalForm::sixtieths);
    // The + after the class demands something between the two numbers; without it the digits of
    // one number could be divided between the two groups.
    if (!month.empty())
        rules.push_back({lead + letter_class(year, R"(\s)") + R"(+([0-9]+)\s*)" + one_or_more(month),
                         eIntervalForm::years_and_months});
    if (!week.empty())
        rules.push_back({lead + letter_class(month, R"(\s)") + R"(+([0-9]+)\s*)" + one_or_more(week),
                         eIntervalForm::months_and_weeks});
    return rules;
}

// ---- writing intervals -------------------------------------------------------------

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    // C++ division rounds toward zero, so an inexact quotient of operands with unlike signs is
    // lowered by one: -1 / 86400 gives 0 and becomes -1.
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct cDaysSeconds {
    std::int64_t days;
    std::int64_t seconds;
};

cDaysSeconds split(cInterval interval)
{
    // Fractions of a second are dropped by rounding down. The seconds end up in 0 to 86399
    // whatever the sign: 90061 s are 1 day and 3661 s, while -1 s is day -1 with 86399 s.
    std::int64_t total = floor<std::chrono::seconds>(interval).count();
    std::int64_t days = floor_div(total, seconds_per_day);
    return {days, total - days * seconds_per_day};
}

std::string last_letter(qzI18N::cMsgid key)
{
    // The key ends in its unit, so "interval_format_tag::years::y" gives "y". An empty translation
    // leaves the number without a unit.
    auto chars = utf8_characters(qzI18N::tr(key));
    return chars.empty() ? std::string() : chars.back();
}

std::string age_unit(qzI18N::cMsgid key, std::string_view suffix)

{
    return without_suffix(qzI18N::tr(key), suffix);
}

}  // namespace

std::optional<cInterval> str2interval(std::string_view str_interval)
{
    std::string_view text = qzTools::trim(str_interval);
    if (text.empty()) return std::nullopt;
    for (const auto& rule : interval_rules()) {
        std::shared_ptr<const cRegex> regex;
        try {
            // A pattern that does not compile costs only its own rule; the loop goes on with the
            // next one.
            regex = cached_regex(rule.pattern);
        } catch (const std::invalid_argument& e) {
            _log.error("interval rule skipped: {}", e.what());
            continue;
        }
        auto m = regex->match(text);
        if (!m) continue;
        auto n = to_number((*m)[1]);
        // A pattern with one number has no group 2, so the second number is 0 here; none would
        // reject the text below.
        auto second = m->size() > 2 ? to_number((*m)[2]) : std::optional<std::int64_t>(0);
        // The first match settles the form: a number that does not fit ends the reading, and later
        // rules are not tried.
        if (!n || !second) return std::nullopt;
        auto secs = interval_seconds(rule.form, *n, *second);
        // cInterval counts microseconds, so converting more seconds than this would overflow.
        // There is no lower limit to check, as the patterns accept no minus sign.
        if (!secs || *secs > duration_cast<std::chrono::seconds>(cInterval::max()).count())
            return std::nullopt;
        return cInterval{std::chrono::seconds{*secs}};
    }
    return std::nullopt;
}

std::string format_interval(cInterval interval, int accuracy_wanted)
{
    // A negative duration reads as its size with a minus sign, not as the
    // seconds left of a negative day.
    if (interval < cInterval::zero()) {
        std::string positive = format_interval(-interval, accuracy_wanted);
        // A negative duration too small for any part gives the empty text, not a lone minus sign.
        return positive.empty() ? positive : "-" + positive;
    }
    // Each unit is taken from what the larger one left: 400 days are 1 year, 1 month, no weeks and
    // 5 days. As 12 * 30 is only 360, a remainder of 360 to 364 days shows as 12 months.
    auto [days, secs] = split(interval);
    std::int64_t years = days / avg_days_per_gregorian_year;
    std::int64_t rest = days % avg_days_per_gregorian_year;
    std::int64_t months = rest / avg_days_per_gregorian_month;
    rest %= avg_days_per_gregorian_month;
    std::int64_t weeks = rest / days_per_week;
    rest %= days_per_week;

    struct cPart {
        int accuracy;
        std::int64_t value;
        std::string unit;
    };
    // The loop stops at the first part finer than wanted, so the accuracies must rise from row to
    // row. `rest` holds the days left after the weeks by now.
    const cPart parts[] = {
        {acc_years, years, last_letter(qzI18N::tr_noop("interval_format_tag::years::y"))},
        {acc_months, months, last_letter(qzI18N::tr_noop("interval_format_tag::months::m"))},
        {acc_weeks, weeks, last_letter(qzI18N::tr_noop("interval_format_tag::weeks::w"))},
        {acc_days, rest, last_letter(qzI18N::tr_noop("interval_format_tag::days::d"))},
        {acc_hours, secs / 3600, "/24"},
        {acc_minutes, secs / 60 % 60, "/60"},
        {acc_seconds, secs % 60, "/60"},
    };
    std::string out;
    for (const auto& part : parts) {
        if (part.accuracy > accuracy_wanted) break;
        if (part.value <= 0) continue;
        if (!out.empty()) out += ' ';
        out += fmt::format("{}{}", part.value, part.unit);
    }
    return out;
}

std::string format_interval_medically(cInterval interval)
{
    if (interval < cInterval::zero()) return "-" + format_interval_medically(-interval);
    auto [days, secs] = split(interval);
    // A year is 52 weeks here, and one day for every four years is added back before the months
    // are counted. 400 days give 1 year and 36 / 30.33, so 1 month; smaller units are dropped.
    if (days > 363) {
        std::int64_t years = days / 364;
        std::int64_t leap_days = years / 4;
        auto months = std::int64_t(double(days % 364 + leap_days) / 30.33);
        if (months == 0) return fmt::format("{}y", years);
        return fmt::format("{}y {}m", years, months);
    }
    // Covers 31 to 363 days. 45 days are 1 month with 14.67 days left, which is 2 weeks and a
    // cut-off 0.67 of a day: "1m 2w".
    if (days > 30) {
        auto months = std::int64_t(double(days) / 30.33);
        double rest = double(days) - double(months) * 30.33;
        auto weeks = std::int64_t(rest / 7);
        double rest_days = rest - double(weeks) * 7;
        // Less than a day beyond the months means no other part follows, and the unit becomes
        // "mo": 61 days leave 0.34 and read "2mo".
        std::string out = fmt::format("{}{}", months, double(weeks) + rest_days < 1 ? "mo" : "m");
        if (weeks != 0) out += fmt::format(" {}w", weeks);
        if (std::int64_t(rest_days) != 0) out += fmt::format(" {}d", std::int64_t(rest_days));
        return out;
    }
    if (days > 7) return fmt::format("{}d", days);
    if (days >= 1) {
        if (secs >= 3600) return fmt::format("{}d ({}h)", days, secs / 3600);
        return fmt::format("{}d", days);
    }
    // Above five hours the minutes are dropped: 5 hours and 10 minutes read "5h".
    if (secs > 18000) return fmt::format("{}h", secs / 3600);
    if (secs >= 3600) {
        std::int64_t minutes = secs % 3600 / 60;
        if (minutes == 0) return fmt::format("{}h", secs / 3600);
        return fmt::format("{}:{:02}", secs / 3600, minutes);
    }
    if (secs > 300) return fmt::format("0:{:02}", secs / 60);
    if (secs < 60) return fmt::format("{}s", secs);
    if (secs % 60 == 0) return fmt::format("0:{:02}", secs / 60);
    // The point separates minutes from seconds and is no decimal sign: 94 s become "1.34s", one
    // minute and 34 seconds.
    return fmt::format("{}.{}s", secs / 60, secs % 60);
}

cAge calculate_apparent_age(const cDateTime& start, const std::optional<cDateTime>& end_opt)
{
    cDateTime end = end_opt ? *end_opt : pydt_now_here();
    if (end < start)
        throw std::invalid_argument(qzI18N::subst("calculate_apparent_age(): <end> (%s) before <start> (%s)",
                                                  std::vector<std::string>{end.iso_text(), start.iso_text()}));
    if (end == start) return {};

    // Each value is read on its own wall clock, as a person reads a date of
    // birth and today's date: a birthday at midnight in summer time stays the
    // birthday when "now" is taken in winter time.
    auto fields = [](cLocalTime wall) {
        auto ymd = date_of(wall);
        hh_mm_ss hms{time_of_day(wall)};
        // Ordered from coarse to fine, so comparing the fields in turn compares the times.
        // Subseconds never appear in the age but decide whether the last second is complete.
        return std::array<std::int64_t, 7>{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                                           hms.hours().count(), hms.minutes().count(),
                                           hms.seconds().count(), hms.subseconds().count()};
    };
    // Instants in order but wall clocks not (less than the offsets' difference
    // apart): no age yet.
    if (end.local() <= start.local()) return {};
    auto s = fields(start.local());
    auto e = fields(end.local());
    // "Is the end, given the start's fields before `from`, earlier than the
    // start?" compares the remaining fields, which also holds where the end
    // is a 29 February that the start's year lacks: someone born on 29
    // February is a year older on 1 March of a common year.
    auto end_before_start = [&](std::size_t from) {
        for (std::size_t i = from; i < s.size(); ++i)
            if (e[i] != s[i]) return e[i] < s[i];
        return false;
    };
    // Counts the full units of one field. A negative difference borrows one cycle, and one unit
    // comes off when the finer fields of the end have not reached those of the start. From the
    // 15th at 10:00 to the next month's 15th at 09:00, starting in a 31-day month, the days go 0,
    // -1, 30 and the hours -1, 23.
    auto step = [&](std::size_t field, std::int64_t cycle) {
        std::int64_t diff = e[field] - s[field];
        if (diff < 0) diff += cycle;
        e[field] = s[field];
        if (end_before_start(field + 1)) {
            --diff;
            if (diff < 0) diff += cycle;
        }
        return int(diff);
    };

    cAge age;
    // From 15 March 2020 10:00 to 10 February 2024 09:00: 4 years less one, 11 months less one, 26
    // days less one and 23 hours, so 3 years, 10 months, 25 days and 23 hours.
    age.years = int(e[0] - s[0]);
    e[0] = s[0];
    if (end_before_start(1)) --age.years;

    std::int64_t start_month_length = gregorian_month_length[std::size_t(s[1] - 1)];
    {
        std::int64_t diff = e[1] - s[1];
        if (diff < 0) diff += 12;
        e[1] = s[1];
        // A day past the length of the start's month is pulled back to that length: 30 April to 31
        // May at the same time is exactly one month. The days are counted from this value, so the
        // cut comes before step(2).
        if (e[2] > start_month_length) e[2] = start_month_length;
        if (end_before_start(2)) {
            --diff;
            if (diff < 0) diff += 12;
        }
        age.months = int(diff);
    }
    age.days = step(2, start_month_length);
    age.hours = step(3, 24);
    age.minutes = step(4, 60);
    age.seconds = step(5, 60);
    return age;
}

std::string format_apparent_age_medically(const cAge& age)
{
    const std::string y = age_unit(qzI18N::tr_noop("y::year_abbreviation"), "::year_abbreviation");
    const std::string m = age_unit(qzI18N::tr_noop("m::month_abbreviation"), "::month_abbreviation");
    const std::string mo = age_unit(qzI18N::tr_noop("mo::month_only_abbreviation"), "::month_only_abbreviation");
    const std::string w = age_unit(qzI18N::tr_noop("w::week_abbreviation"), "::week_abbreviation");
    const std::string d = age_unit(qzI18N::tr_noop("d::day_abbreviation"), "::day_abbreviation");
    const std::string h = age_unit(qzI18N::tr_noop("h::hour_abbreviation"), "::hour_abbreviation");
    const std::string s = age_unit(qzI18N::tr_noop("s::second_abbreviation"), "::second_abbreviation");

    // The branches run from large to small, and each relies on the larger fields being 0. Beside
    // years only months are shown, so 3 years and 20 days read "3y".
    if (age.years > 0) {
        if (age.months != 0) return fmt::format("{}{} {}{}", age.years, y, age.months, m);
        return fmt::format("{}{}", age.years, y);
    }
    // One month is written like more months ("1m2w", "1mo"): only showing the
    // days beyond the month would hide the month from the reader.
    if (age.months >= 1) {
        if (age.days == 0) return fmt::format("{}{}", age.months, mo);
        std::string out = fmt::format("{}{}", age.months, m);
        // 23 days beyond the month are written as "3w2d"; hours are left out.
        if (age.days / 7 != 0) out += fmt::format("{}{}", age.days / 7, w);
        if (age.days % 7 != 0) out += fmt::format("{}{}", age.days % 7, d);
        return out;
    }
    if (age.days > 7) return fmt::format("{}{}", age.days, d);
    if (age.days > 0) {
        if (age.hours != 0) return fmt::format("{}{} ({}{})", age.days, d, age.hours, h);
        return fmt::format("{}{}", age.days, d);
    }
    if (age.hours > 5) return fmt::format("{}{}", age.hours, h);
    // One hour, like more hours, shows as "1h" or "1:05", not as minutes only.
    if (age.hours >= 1) {
        if (age.minutes == 0) return fmt::format("{}{}", age.hours, h);
        return fmt::format("{}:{:02}", age.hours, age.minutes);
    }
    if (age.minutes > 5) return fmt::format("0:{:02}", age.minutes);
    // An age of zero ends here too and reads as 0 seconds.
    if (age.minutes == 0) return fmt::format("{}{}", age.seconds, s);
    if (age.seconds == 0) return fmt::format("0:{:02}", age.minutes);
    return fmt::format("{}.{}{}", age.minutes, age.seconds, s);
}

}  // namespace qzDateTime
