/*
 * Turns a typed fragment into candidate timestamps that each carry how precise they are, plus text
 * completions without a value. The public function checks the caller's pattern accuracies, trims
 * the text and runs a single-use rule object over seven rule groups in a fixed order, which is
 * also the order of the candidates. The rules share one reading of the clock and append to one
 * result list. Many candidates keep the present time of day in their timestamp, and it is the
 * accuracy that tells how much of it counts and is shown.
 */
#include "qzDateTimeFuzzyMatches.hpp"

#include "qzDateTimeRegex.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace qzDateTime {

namespace {

const qzLog2::cLogger _log("qz.datetime");

using namespace std::chrono;
using qzI18N::tr;

// Reports no error: a text without leading digits gives 0. That suffices because the patterns in
// front of the calls let through at most four digits, which cannot overflow.
std::int64_t digits_value(std::string_view digits)
{
    std::int64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}



// Works on one text and keeps only a view of it and a reference to the options, so both must stay
// alive until run() has returned.
class cFuzzyRules {
public:
    // The single clock reading keeps "now", "today" and the offsets consistent with each other
    // within one run.
    cFuzzyRules(std::string_view text, const cFuzzyTimestampMatchOptions& options)
        : m_text(text), m_options(options), m_now(local_now())
    {
    }

    std::vector<cFuzzyTimestampMatch> run()
    {
        if (m_text.empty()) return {};
        single_dot();
        number_only();
        single_slash();
        single_character();
        explicit_offset();
        written_date();
        fixed_patterns();
        // Moves the member out explicitly, which leaves the object without its result; use a new
        // object for the next text.
        return std::move(m_out);
    }

private:
    // The accuracy must lie within 1 to 8, otherwise the cFuzzyTimestamp constructor throws.
    void add(cLocalTime when, int accuracy, std::string label)
    {
        m_out.push_back({cFuzzyTimestamp(when, accuracy), std::move(label)});
    }
    // Labelled with its own accurate form.
    void add(cLocalTime when, int accuracy)
    {
        cFuzzyTimestamp value(when, accuracy);
        // The label has to be made before the value is moved into the result. The accuracy shapes
        // it: the same day reads "2026" at acc_years and "2026-05-14" at acc_days.
        std::string label = value.format_accurately();
        m_out.push_back({std::move(value), std::move(label)});
    }
    void complete(std::string label) { m_out.push_back({std::nullopt, std::move(label)}); }

    void single_dot()
    {
        static const cRegex re(R"(([0-9]{1,2})\.)");
        auto g = re.match(m_text);
        if (!g) return;
        auto d = unsigned(digits_value(*(*g)[1]));
        const char* which[3] = {"this month", "next month", "last month"};
        const int away[3] = {0, 1, -1};
        for (int i = 0; i < 3; ++i) {
            // Rejects "0." and days past the month's table length before asking for the date. The
            // lookup can still return none, which is checked separately.
            if (d < 1 || d > table_length(m_now, away[i])) continue;
            auto day = day_of_month_offset(m_now, away[i], d);
            if (!day) continue;
            auto ymd = date_of(*day);
            add(*day, acc_days,
                fmt::format("{}.{}.{} - a {} {}", unsigned(ymd.day()), unsigned(ymd.month()),
                            int(ymd.year()), weekday_name(*day), which[i]));
        }
    }

    // Takes unsigned numbers of up to four digits and offers each reading that fits. Unlike the
    // day, month and weekday readings, the day and week offsets also accept 0, so "0" yields "in 0
    // day(s)", "in 0 week(s)" and the completion "1900/".
    void number_only()
    {
        static const cRegex re(R"([0-9]{1,4})");
        if (!re.matches(m_text)) return;
        const std::int64_t v = digits_value(m_text);
        const auto today = date_of(m_now);
        const int this_year = int(today.year());

        // Only the year counts at this accuracy; the current month merely completes the timestamp,
        // so "1950" is labelled "1950".
        if (v > 1850 && v < 2100) add(month_on_day(int(v), unsigned(today.month()), m_now), acc_years);
        auto day_of_month = [&](int months_away, const std::string& label) {
            if (v < 1 || v > table_length(m_now, months_away)) return;
            if (auto day = day_of_month_offset(m_now, months_away, unsigned(v)))
                add(*day, acc_days, fill_label(label, {v, month_name(*day), weekday_name(*day)}));
        };
        day_of_month(0, tr("%d. of %s (this month) - a %s"));
        day_of_month(1, tr("%d. of %s (next month) - a %s"));
        day_of_month(-1, tr("%d. of %s (last month) - a %s"));
        // A bare number means exactly that many days from this moment, to the sub-second. The
        // explicit form "3d" handled in explicit_offset() is accurate to the day only.
        if (v <= 400) {
            auto when = m_now + days{v};
            add(when, acc_subseconds,
                fill_label(tr("in %d day(s) - %s"), {v, format_label_date(when, "%A, %Y-%m-%d")}));
        }
        if (v <= 50) {
            auto when = m_now + weeks{v};
            add(when, acc_subseconds,
                fill_label(tr("in %d week(s) - %s"), {v, format_label_date(when, "%A, %Y-%m-%d")}));
        }
        if (v >= 1 && v < 13) {
            // Does not use add(), because the label embeds the value's own accurate form: "3" in
            // 2026 gives "03/2026" followed by the month name. The text is again built before the
            // value is moved.
            auto in_year = [&](int year, const std::string& label) {
                cFuzzyTimestamp value(month_on_day(year, unsigned(v), m_now), acc_months);
                std::string text = fill_label(label, {value.format_accurately(), month_name(value.timestamp)});
                m_out.push_back({std::move(value), std::move(text)});
            };
            in_year(this_year, tr("%s (%s this year)"));
            in_year(this_year + 1, tr("%s (%s next year)"));
            in_year(this_year - 1, tr("%s (%s last year)"));
            // Leaves the year unfinished for further typing: "3" offers "3/200", "3/199", "3/198"
            // and "3/19".
            for (const char* decade : {"200", "199", "198", "19"}) complete(fmt::format("{}/{}", v, decade));
        }
        if (v >= 1 && v < 8) {
            // Weekday and day of the month in the label come from the computed date, so a week
            // that crosses into another month names the right month.
            auto in_week = [&](int weeks, const std::string& label) {
                auto day = weekday_of_week(m_now, unsigned(v), weeks);
                add(day, acc_days,
                    fill_label(label, {weekday_name(day), std::int64_t(unsigned(date_of(day).day())),
                                       month_name(day)}));
            };
            in_week(0, tr("%s this week (%s of %s)"));
            in_week(1, tr("%s next week (%s of %s)"));
            in_week(-1, tr("%s last week (%s of %s)"));
        }
        if (v < 100) complete(fmt::format("{}/", 1900 + v));
        if (v == 200) {
            add(m_now, acc_days,
                fmt::format("{:04}-{:02}-{:02}", this_year, unsigned(today.month()), unsigned(today.day())));
            add(m_now, acc_months, fmt::format("{:02}/{}", unsigned(today.month()), this_year));
            for (int year : {this_year, this_year + 1, this_year - 1}) complete(fmt::format("{}/", year));
        }
        // Completes the last digit of a year: "195" offers "1950/" up to "1959/".
        if (v >= 190 && v < 200)
            for (int digit = 0; digit < 10; ++digit) complete(fmt::format("{}{}/", v, digit));
    }

    void single_slash()
    {
        static const cRegex open(R"(([0-9]{1,2})\s*/+)");
        static const cRegex month_year(R"(([0-9]{1,2})\s*/+\s*([0-9]{4}))");
        if (auto g = open.match(m_text)) {
            std::int64_t v = digits_value(*(*g)[1]);
            // A number before a slash may be a short year. "5/" gives "1905/", "2005/" and
            // "1995/", while "26/" gives only "1926/".
            if (v < 100) complete(fmt::format("{}/", 1900 + v));
            if (v < 26) complete(fmt::format("{}/", 2000 + v));
            if (v < 10) complete(fmt::format("{}/", 1990 + v));
            if (v > 0 && v < 13) {
                int year = int(date_of(m_now).year());
                // A month with a year is already a full value at acc_months, so these are real
                // candidates and not completions. In 2026 "5/" gives 05/2026, 05/2027 and 05/2025.
                for (int y : {year, year + 1, year - 1})
                    add(month_on_day(y, unsigned(v), m_now), acc_months, fmt::format("{:02}/{}", v, y));
                for (const char* decade : {"200", "20", "199", "198", "197", "19"})
                    complete(fmt::format("{:02}/{}", v, decade));
            }
            return;
        }
        if (auto g = month_year.match(m_text)) {
            std::int64_t month = digits_value(*(*g)[1]);
            std::int64_t year = digits_value(*(*g)[2]);
            // Month and year are checked before month_on_day is called, so "13/2026" gives no
            // candidate.
            if (month >= 1 && month <= 12 && year >= 1)
                add(month_on_day(int(year), unsigned(month), m_now), acc_months);
        }
    }

    void single_character()
    {
        auto letters = trigger_letters(qzI18N::tr_noop("ndmy (single character date triggers)"), 4);
        for (std::size_t i = 0; i < letters.size(); ++i) {
            // Only the lower-case letter counts: "N" is no "now".
            if (m_text != letters[i]) continue;
            // The first trigger means this very moment and keeps sub-second accuracy; the other
            // three are days.
            if (i == 0) {
                add(m_now, acc_subseconds, fill_label(tr("right now (%s, %s)"), {weekday_name(m_now), full_text(m_now)}));
                continue;
            }
            // Indexed like the trigger letters: today, tomorrow and yesterday sit at 1 to 3. The
            // entry at 0 only keeps the positions aligned, since the first letter was handled
            // above.
            static const int shift[4] = {0, 0, 1, -1};
            auto day = m_now + days{shift[i]};
            std::string label = i == 1 ? tr("today (%s)") : i == 2 ? tr("tomorrow (%s)") : tr("yesterday (%s)");
            add(day, acc_days, fill_label(label, {format_label_date(day, "%A, %Y-%m-%d")}));
        }
    }

    void explicit_offset()
    {
        auto letters = trigger_letters(qzI18N::tr_noop("hdwmy (single character date offset triggers)"), 5);
        if (letters.empty()) return;
        std::shared_ptr<const cRegex> re;
        try {
            // The sign has no capture group here, so the digits are group 1 and the letter is
            // group 2. The direction is read from the text itself further down.
            re = cached_regex(R"([+-]?\s*([0-9]{1,2})\s*()" + letter_class(letters) + ")");
        } catch (const std::invalid_argument& e) {
            // A rejected pattern costs only the offset rule; written dates and fixed patterns are
            // still tried.
            _log.error("offset rule skipped: {}", e.what());
            return;
        }
        auto g = re->match(m_text);
        if (!g) return;
        // The letter's position picks the unit in the order hours, days, weeks, months, years, so
        // the trigger string and the cases below must agree.
        std::size_t unit = 0;
        while (unit < letters.size() && letters[unit] != *(*g)[2]) ++unit;
        const bool past = m_text.find('-') != std::string_view::npos;
        const std::int64_t n = digits_value(*(*g)[1]);
        const int signed_n = int(past ? -n : n);
        // The moment passed in is already shifted by the signed count, while the label shows the
        // unsigned n, because the wording carries the direction.
        auto dated = [&](cLocalTime when, int accuracy, const std::string& label) {
            add(when, accuracy, fill_label(label, {n, format_label_date(when, "%A, %Y-%m-%d")}));
        };
        switch (unit) {
        case 0: {
            // Hours are the one unit here that keeps sub-second accuracy, since rounding to a day
            // would lose the offset.
            auto when = m_now + hours{signed_n};
            add(when, acc_subseconds,
                fill_label(past ? tr("%d hour(s) ago - %s") : tr("in %d hour(s) - %s"),
                           {n, format_label_date(when, "%H:%M")}));
            return;
        }
        case 1:
            dated(m_now + days{signed_n}, acc_days, past ? tr("%d day(s) ago - %s") : tr("in %d day(s) - %s"));
            return;
        case 2:
            dated(m_now + weeks{signed_n}, acc_days,
                  past ? tr("%d week(s) ago - %s)") : tr("in %d week(s) - %s"));
            return;
        case 3:
            // The day is clipped where the target month is shorter: "1m" on 31 March gives 30
            // April.
            dated(add_months(m_now, signed_n), acc_days,
                  past ? tr("%d month(s) ago - %s") : tr("in %d month(s) - %s"));
            return;
        case 4:
            // Years are accurate to the month only: "2y" typed on 2026-05-14 is a value that
            // displays as 05/2028.
            dated(add_years(m_now, signed_n), acc_months,
                  past ? tr("%d year(s) ago - %s") : tr("in %d year(s) - %s"));
            return;
        default: return;
        }
    }

    void written_date()
    {
        auto found = parse_written_date(m_text, date_of(m_now));
        if (!found) return;
        // A time of 00:00 cannot be told from no time at all.
        if (found->time && *found->time != cMicroseconds::zero()) {
            // A typed time wins and is kept in full. Otherwise the default time fills in at
            // acc_minutes, and without one the day stands alone at acc_days. With a default of
            // 11:00, a text ending in 00:00 therefore becomes 11:00.
            add(make_local(found->date, *found->time), acc_subseconds);
        } else if (m_options.default_time) {
            add(make_local(found->date, *m_options.default_time), acc_minutes);
        } else {
            add(make_local(found->date), acc_days);
        }
    }

    void fixed_patterns()
    {
        // The accuracy belongs to the pattern, not to the text, and also decides how the candidate
        // is labelled.
        auto try_pattern = [&](std::string_view pattern, int accuracy) {
            if (auto found = parse_with_pattern(m_text, pattern)) add(*found, accuracy);
        };
        // Caller patterns precede the built-in ones and do not end the search, so one text may
        // match several and be listed more than once.
        for (const auto& p : m_options.patterns) try_pattern(p.pattern, p.accuracy);
        try_pattern("%Y.%m.%d", acc_days);
        try_pattern("%Y/%m/%d", acc_days);
    }

    std::string_view m_text;
    const cFuzzyTimestampMatchOptions& m_options;
    cLocalTime m_now;
    std::vector<cFuzzyTimestampMatch> m_out;
};

}  // namespace

std::vector<cFuzzyTimestampMatch> str2fuzzy_timestamp_matches(std::string_view str2parse,
                                                              const cFuzzyTimestampMatchOptions& options)
{
    // Checked up front, because the constructor would throw only once a pattern matches. This way
    // a wrong accuracy shows with whatever text is typed, even an empty one.
    for (const auto& p : options.patterns)
        if (p.accuracy < acc_years || p.accuracy > acc_subseconds)
            throw std::invalid_argument(
                fmt::format("pattern [{}] with accuracy [{}] outside 1 to 8", p.pattern, p.accuracy));
    // Trimming happens once here, so a text of blanks only counts as empty and yields no
    // candidates.
    return cFuzzyRules(qzTools::trim(str2parse), options).run();
}

}  // namespace qzDateTime
