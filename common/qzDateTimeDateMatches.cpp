/*
 * Turns a typed date fragment into a list of dated candidates and text completions. The public
 * function trims the input and hands it to a single-use rule object, which reads the clock once
 * and runs seven rule groups in a fixed order. No group stops the next, so one text can collect
 * candidates from several of them, and their order in the result is the order of the groups.
 * Candidates are zoned for their own day through the helpers that append to the shared result,
 * while completions carry a label and no date.
 */
#include "qzDateTimeDateMatches.hpp"

#include "qzDateTimeRegex.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace qzDateTime {

namespace {

const qzLog2::cLogger _log("qz.datetime");

using namespace std::chrono;
using qzI18N::tr;

// Strict reading: the whole text must be one number that fits 64 bits, otherwise the result is
// empty. from_chars accepts a leading minus but no plus, so the plus is cut off first: "+14" gives
// 14, "-14" gives -14, and an empty text or a digit run too long for the type gives none.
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



// One object serves one text. It holds a view of the text and a reference to the options, so both
// must outlive it.
class cDateRules {
public:
    // The clock is read once and today is derived from that reading, so rules cannot disagree when
    // midnight passes during a run. This relies on m_now being declared before m_today, because
    // members are initialised in declaration order.
    cDateRules(std::string_view text, const cDateMatchOptions& options)
        : m_text(text), m_options(options), m_now(local_now()), m_today(make_local(date_of(m_now)))
    {
    }

    std::vector<cDateMatch> run()
    {
        if (m_text.empty()) return {};
        single_dot();
        number_only();
        single_slash();
        single_character();
        explicit_offset();
        written_date();
        fixed_patterns();
        // A member is not moved implicitly on return, hence the explicit move. It empties the
        // object's result, so run() is meant to be called once.
        return std::move(m_out);
    }

private:
    // Conversion goes through mxdt2py_dt, which cuts the reading down to midnight of its date.
    // Callers may therefore pass a moment with a time of day, as the explicit offsets do.
    void add(cLocalTime day, std::string label)
    {
        m_out.push_back({mxdt2py_dt(day), std::move(label)});
    }
    // Calls localize() directly, since mxdt2py_dt would reset the 11:11:11 to midnight.
    void add_at_noonish(cLocalTime day, std::string label)
    {
        auto at = make_local(date_of(day), hours{11} + minutes{11} + seconds{11});
        m_out.push_back({localize(at), std::move(label)});
    }
    void complete(std::string label) { m_out.push_back({std::nullopt, std::move(label)}); }

    // Supplies year, month, day and weekday in that order, so a label passed here needs four
    // placeholders in the same order.
    std::string date_label(std::string_view label, cLocalTime day)
    {
        auto ymd = date_of(day);
        return fill_label(label, {std::int64_t(int(ymd.year())), std::int64_t(unsigned(ymd.month())),
                                  std::int64_t(unsigned(ymd.day())), weekday_name(day)});
    }

    void single_dot()
    {
        static const cRegex re(R"(([+-]?)\s*([0-9]+)\s*\.)");
        auto g = re.match(m_text);
        if (!g) return;
        // The pattern sets no limit on the number of digits, so the conversion can overflow; that
        // ends the rule quietly, as do 0 and values above 31.
        auto value = to_int64(*(*g)[2]);
        if (!value || *value > 31 || *value == 0) return;
        auto d = unsigned(*value);
        bool past = (*g)[1] == "-";
        // Gives the typed day in a neighbouring month, or none when that month is too short. On 14
        // April "31." yields nothing for April but 31 May and 31 March.
        auto day_in = [&](int months_away) -> std::optional<cLocalTime> {
            if (d > table_length(m_today, months_away)) return std::nullopt;
            return day_of_month_offset(m_today, months_away, d);
        };
        // A minus narrows the rule to last month, while a plus is accepted and changes nothing.
        if (past) {
            if (auto day = day_in(-1)) add(*day, date_label(tr("%s-%s-%s: a %s last month"), *day));
            return;
        }
        if (auto day = day_in(0)) add(*day, date_label(tr("%s-%s-%s: a %s this month"), *day));
        if (auto day = day_in(1)) add(*day, date_label(tr("%s-%s-%s: a %s next month"), *day));
        if (auto day = day_in(-1)) add(*day, date_label(tr("%s-%s-%s: a %s last month"), *day));
    }

    // A bare number is ambiguous, so each reading whose range it fits is offered. "3" gives the
    // 3rd of three months, in 3 days, in 3 weeks, March of three years, Wednesday of three weeks,
    // and completions. "-3" gives only 3 days ago and 3 weeks ago, and "0" gives nothing.
    void number_only()
    {
        static const cRegex re(R"([+-]?[0-9]+)");
        if (!re.matches(m_text)) return;
        auto parsed = to_int64(m_text);
        if (!parsed) return;
        const std::int64_t v = *parsed;
        const auto today = date_of(m_today);
        const int this_year = int(today.year());

        // Numbers from 1851 to 2099 are read as a year and combined with the current month.
        if (v > 1850 && v < 2100) {
            auto day = month_on_day(int(v), unsigned(today.month()), m_today);
            add(day, iso_date(day));
        }
        auto day_of_month = [&](int months_away, std::string_view label) {
            if (auto day = day_of_month_offset(m_today, months_away, unsigned(v)))
                add(*day, fill_label(label, {v, month_name(*day), weekday_name(*day)}));
        };
        if (v > 0 && v <= table_length(m_today, 0)) day_of_month(0, tr("%d. of %s (this month): a %s"));
        // The typed day is what was asked for: a month without it offers
        // nothing rather than another day.
        if (v > 0 && v < 32) day_of_month(1, tr("%d. of %s (next month): a %s"));
        if (v > 0 && v < 32) day_of_month(-1, tr("%d. of %s (last month): a %s"));

        // The signed shift in days moves the date, while n is the positive count shown in the
        // label. For "-2" the week reading passes shift -14 and n 2, which becomes "2 week(s)
        // ago".
        auto in_days = [&](std::int64_t shift, std::int64_t n, const std::string& label) {
            auto day = m_today + days{shift};
            add(day, fill_label(label, {n, format_label_date(day, "%A, %Y-%m-%d")}));
        };
        if (v > 0 && v <= 400) in_days(v, v, tr("in %d day(s): %s"));
        if (v >= -400 && v < 0) in_days(v, -v, tr("%d day(s) ago: %s"));
        if (v > 0 && v <= 50) in_days(7 * v, v, tr("in %d week(s): %s"));
        if (v >= -50 && v < 0) in_days(7 * v, -v, tr("%d week(s) ago: %s"));

        if (v > 0 && v < 13) {
            auto in_year = [&](int year, std::string_view label) {
                auto day = month_on_day(year, unsigned(v), m_today);
                add(day, fill_label(label, {iso_date(day), month_name(day)}));
            };
            in_year(this_year, tr("%s (%s this year)"));
            in_year(this_year + 1, tr("%s (%s next year)"));
            in_year(this_year - 1, tr("%s (%s last year)"));
            for (const char* decade : {"200?-", "199?-", "198?-", "19\?\?-"}) complete(fmt::format("{}{}", decade, v));
        }
        // 1 to 7 count as Monday to Sunday. On Thursday 2026-05-14 "1" offers Monday the 11th,
        // then the 18th, then the 4th.
        if (v > 0 && v < 8) {
            auto in_week = [&](int weeks, std::string_view label) {
                auto day = weekday_of_week(m_today, unsigned(v), weeks);
                add(day, fill_label(label, {weekday_name(day), std::int64_t(unsigned(date_of(day).day())),
                                            month_name(day)}));
            };
            in_week(0, tr("%s this week (%s of %s)"));
            in_week(1, tr("%s next week (%s of %s)"));
            in_week(-1, tr("%s last week (%s of %s)"));
        }
        if (v > 0 && v < 100) complete(fmt::format("{}-", 1900 + v));
        if (v == 201) {
            add(m_today, iso_date(m_today));
            complete(fmt::format("{:04}-{:02}", this_year, unsigned(today.month())));
            complete(fmt::format("{:04}", this_year));
            complete(fmt::format("{}-", this_year + 1));
            complete(fmt::format("{}-", this_year - 1));
        }
        // Three digits that begin a year of the 1900s are completed with each last digit: "195"
        // offers "1950-" to "1959-".
        if (v >= 190 && v < 200)
            for (int digit = 0; digit < 10; ++digit) complete(fmt::format("{}{}-", v, digit));
    }

    void single_slash()
    {
        static const cRegex month_year(R"(([0-9]{1,2})\s*/+\s*([0-9]{4}))");
        static const cRegex open(R"(([0-9]{1,2})\s*/+)");
        if (auto g = month_year.match(m_text)) {
            auto month = to_int64(*(*g)[1]);
            auto year = to_int64(*(*g)[2]);
            // The range check comes before month_on_day, so "13/1999" or "5/0000" yields no
            // candidate.
            if (month && year && *month >= 1 && *month <= 12 && *year >= 1) {
                auto day = month_on_day(int(*year), unsigned(*month), m_today);
                add(day, iso_date(day));
            }
            return;
        }
        auto g = open.match(m_text);
        if (!g) return;
        auto v = *to_int64(*(*g)[1]);
        // The ranges overlap on purpose of offering several years: "5/" gives "1905-", "2005-" and
        // "1995-", whereas "30/" gives only "1930-".
        if (v < 100) complete(fmt::format("{}-", 1900 + v));
        if (v < 26) complete(fmt::format("{}-", 2000 + v));
        if (v < 10) complete(fmt::format("{}-", 1990 + v));
        // The number is also a possible month here. In 2026 "5/" goes on with "2026-05-",
        // "2027-05-" and "2025-05-", then the decade forms.
        if (v > 0 && v < 13) {
            int year = int(date_of(m_today).year());
            for (int y : {year, year + 1, year - 1}) complete(fmt::format("{}-{:02}-", y, v));
            for (const char* decade : {"201?", "200?", "20??", "199?", "198?", "197?", "19??"})
                complete(fmt::format("{}-{:02}-", decade, v));
        }
    }

    void single_character()
    {
        auto letters = trigger_letters(qzI18N::tr_noop("dmy (single character date triggers)"), 3);
        // Lower-casing the input lets "D" work like "d"; the trigger letters themselves are
        // compared as they come.
        std::string typed = qzTools::lower(m_text);
        const std::string labels[3] = {tr("today (%s)"), tr("tomorrow (%s)"), tr("yesterday (%s)")};
        const int shift[3] = {0, 1, -1};
        // Position in the trigger string decides the meaning, so labels and shifts must stay in
        // the same order. The loop does not stop at a hit: if two triggers share a letter, both
        // meanings are offered.
        for (std::size_t i = 0; i < letters.size(); ++i) {
            if (typed != letters[i]) continue;
            auto day = m_today + days{shift[i]};
            add(day, fill_label(labels[i], {format_label_date(day, "%A, %Y-%m-%d")}));
        }
    }

    void explicit_offset()
    {
        auto letters = trigger_letters(qzI18N::tr_noop("hdwmy (single character date offset triggers)"), 5);
        if (letters.empty()) return;
        std::shared_ptr<const cRegex> re;
        try {
            // The pattern depends on the trigger letters and is therefore built at run time. If it
            // is rejected, only this rule is dropped and logged, and the other groups still run.
            re = cached_regex(R"(([+-]?)\s*([0-9]{1,2})\s*()" + letter_class(letters) + ")");
        } catch (const std::invalid_argument& e) {
            _log.error("offset rule skipped: {}", e.what());
            return;
        }
        auto g = re->match(m_text);
        if (!g) return;
        // The index of the typed letter selects the unit: 0 hours, 1 days, 2 weeks, 3 months, 4
        // years. Reordering the trigger string would change what the cases mean.
        std::size_t unit = 0;
        while (unit < letters.size() && letters[unit] != *(*g)[3]) ++unit;
        bool past = (*g)[1] == "-";
        std::int64_t n = *to_int64(*(*g)[2]);
        int signed_n = int(past ? -n : n);
        switch (unit) {
        case 0: {
            // Hours count from the present moment, not from midnight. At 23:00 "3h" is labelled
            // 02:00, and the stored value is midnight of the following day.
            auto moment = m_now + hours{signed_n};
            add(moment, fill_label(past ? tr("%d hour(s) ago: %s") : tr("in %d hour(s): %s"),
                                   {n, format_label_date(moment, "%H:%M")}));
            return;
        }
        case 1: {
            auto moment = m_now + days{signed_n};
            add(moment, fill_label(past ? tr("%d day(s) ago: %s") : tr("in %d day(s): %s"),
                                   {n, format_label_date(moment, "%A, %Y-%m-%d")}));
            return;
        }
        case 2: {
            auto moment = m_now + weeks{signed_n};
            add(moment, fill_label(past ? tr("%d week(s) ago: %s") : tr("in %d week(s): %s"),
                                   {n, format_label_date(moment, "%A, %Y-%m-%d")}));
            return;
        }
        case 3: {
            // Month steps clip to the end of the target month, so "1m" on 31 January lands on the
            // last day of February.
            auto moment = add_months(m_now, signed_n);
            add(moment, fill_label(past ? tr("%d month(s) ago: %s") : tr("in %d month(s): %s"),
                                   {n, format_label_date(moment, "%A, %Y-%m-%d")}));
            return;
        }
        case 4: {
            auto moment = add_years(m_now, signed_n);
            add(moment, fill_label(past ? tr("%d year(s) ago: %s") : tr("in %d year(s): %s"),
                                   {n, format_label_date(moment, "%A, %Y-%m-%d")}));
            return;
        }
        default: return;
        }
    }

    void written_date()
    {
        // Only the date is taken; a time found in the text is ignored because these candidates
        // stand for whole days.
        if (auto found = parse_written_date(m_text, date_of(m_today))) {
            auto day = make_local(found->date);
            add(day, iso_date(day));
        }
    }

    void fixed_patterns()
    {
        auto try_pattern = [&](std::string_view pattern) {
            if (auto found = parse_with_pattern(m_text, pattern)) add_at_noonish(*found, iso_date(*found));
        };
        // The caller's patterns come first and so rank higher. Trying does not end at a match, so
        // a caller pattern equal to a built-in one yields the same day twice.
        for (const auto& pattern : m_options.patterns) try_pattern(pattern);
        for (const char* pattern : {"%Y.%m.%d", "%Y/%m/%d", "%Y-%m-%d", "%d/%m/%Y"}) try_pattern(pattern);
    }

    std::string_view m_text;
    const cDateMatchOptions& m_options;
    cLocalTime m_now;
    cLocalTime m_today;   // midnight of today
    std::vector<cDateMatch> m_out;
};

}  // namespace

std::vector<cDateMatch> str2pydt_matches(std::string_view str2parse, const cDateMatchOptions& options)
{
    return cDateRules(qzTools::trim(str2parse), options).run();
}

}  // namespace qzDateTime
