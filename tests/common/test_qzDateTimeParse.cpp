/*
 * Checks the text side of date input: strict parsing by pattern, free parsing of written dates,
 * the filling of label templates and the reading of trigger letters. Both parsers return an empty
 * optional instead of a partial result when some of the text does not fit. The cases sit in
 * tables, where an empty expected value means that the text must be refused. The label and trigger
 * functions are checked on their own, with literal templates.
 */
#include "qzDateTimeParse.hpp"

#include "test_qzDateTimeClock.hpp"

#include <gtest/gtest.h>

using namespace qzDateTime;
using namespace qzDateTimeTest;
using namespace std::chrono;

TEST(qzDateTimeParse, Patterns)
{
    cZoneAndClock here("UTC", 2026, 5, 14, 12);
    // Fields the pattern does not name fall back to 1 January 1900, midnight: "03:07 PM" gives
    // 1900-01-01 15:07. Day 134 of 2026 is 31 + 28 + 31 + 30 = 120 days to the end of April plus
    // 14, so 14 May. Day 366 is refused because 2026 is no leap year.
    const struct {
        const char* text;
        const char* pattern;
        std::optional<cLocalTime> expected;
    } cases[] = {
        {"14.05.2026", "%d.%m.%Y", wall(2026, 5, 14)},
        {"4.5.2026", "%d.%m.%Y", wall(2026, 5, 4)},
        {"14.5.26", "%d.%m.%Y", std::nullopt},          // a year has four digits
        {"14.5.26", "%d.%m.%y", wall(2026, 5, 14)},
        {"1.2.3", "%Y.%m.%d", std::nullopt},
        {"20261.05.01", "%Y.%m.%d", std::nullopt},
        {"2026-05-14 15:07", "%Y-%m-%d %H:%M", wall(2026, 5, 14, 15, 7)},
        {"2026-05-14   15:07:42.25", "%Y-%m-%d %H:%M:%S.%f", wall(2026, 5, 14, 15, 7, 42, 250000)},
        {"2026-05-14 24:00", "%Y-%m-%d %H:%M", std::nullopt},
        {"14 march 2026", "%d %B %Y", wall(2026, 3, 14)},
        {"14 MAR 2026", "%d %b %Y", wall(2026, 3, 14)},
        {"Thu, 14 May 2026", "%a, %d %b %Y", wall(2026, 5, 14)},
        {"03:07 PM", "%I:%M %p", wall(1900, 1, 1, 15, 7)},
        {"12:07 am", "%I:%M %p", wall(1900, 1, 1, 0, 7)},
        {"2026/134", "%Y/%j", wall(2026, 5, 14)},
        {"2026/366", "%Y/%j", std::nullopt},
        {"10%", "%d%%", wall(1900, 1, 10)},
        {"100%", "%d%%", std::nullopt},
        {"31.02.2026", "%d.%m.%Y", std::nullopt},
        {"29.02.2028", "%d.%m.%Y", wall(2028, 2, 29)},
        {"14.05.2026x", "%d.%m.%Y", std::nullopt},      // all of the text or nothing
        {"14.05.2026", "%d.%m.%Q", std::nullopt},       // no such directive
        {"14.05.2026", "%d.%m.%Y%", std::nullopt},
        {"14(05)2026", "%d(%m)%Y", wall(2026, 5, 14)},  // pattern characters stand for themselves
        {"14x05x2026", "%d.%m.%Y", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
        // Comparing the optionals covers both outcomes, a refusal as well as a wrong date.
        EXPECT_EQ(parse_with_pattern(c.text, c.pattern), c.expected);
    }
}

TEST(qzDateTimeParse, WrittenDates)
{
    // Two-digit years are placed relative to this day: 36 becomes 2036, ten years ahead, while 37
    // already falls back to 1937.
    const auto today = year{2026} / May / 14;
    // An empty date means the whole text is refused. An empty time means a date was read without
    // one, which differs from "00:00", where the time is present and zero.
    const struct {
        const char* text;
        std::optional<year_month_day> date;
        std::optional<cMicroseconds> time;
    } cases[] = {
        {"14.05.2026", year{2026} / 5 / 14, std::nullopt},
        {"14/5/2026", year{2026} / 5 / 14, std::nullopt},
        {"1.12.36", year{2036} / 12 / 1, std::nullopt},
        {"1.12.37", year{1937} / 12 / 1, std::nullopt},
        {"5/14/26", year{2026} / 5 / 14, std::nullopt},
        {"2026-5-4", year{2026} / 5 / 4, std::nullopt},
        {"December 24th, 2025", year{2025} / 12 / 24, std::nullopt},
        {"24 Dec 2025 18:30", year{2025} / 12 / 24, hours{18} + minutes{30}},
        {"24.12.2025, 6:30 p.m.", year{2025} / 12 / 24, hours{18} + minutes{30}},
        {"2025-12-24T06:30:15,5", year{2025} / 12 / 24, hours{6} + minutes{30} + seconds{15} + milliseconds{500}},
        {"24.12.2025 00:00", year{2025} / 12 / 24, cMicroseconds{0}},
        {"24.12.2025 13:00 pm", std::nullopt, std::nullopt},
        {"24.12.2025 7:60", std::nullopt, std::nullopt},
        {"29.02.2027", std::nullopt, std::nullopt},
        {"12/13/2026", year{2026} / 12 / 13, std::nullopt},   // no European date: US
        {"13/13/2026", std::nullopt, std::nullopt},
        {"14.05.2026 soon", std::nullopt, std::nullopt},
        {"Mayday 14 2026", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto found = parse_written_date(c.text, today);
        // Fatal, so that past the next line both optionals are known to hold a date.
        ASSERT_EQ(found.has_value(), c.date.has_value());
        if (!found) continue;
        EXPECT_EQ(found->date, *c.date);
        EXPECT_EQ(found->time, c.time);
    }
}

TEST(qzDateTimeParse, LabelsAreFilledNotFormatted)
{
    EXPECT_EQ(fill_label("%d. of %s (this month): a %s", {std::int64_t{3}, "May", "Sunday"}),
              "3. of May (this month): a Sunday");
    // An integer may fill either kind of place: "%.2d" pads 5 to "05", and "%s" writes 2026 as it
    // is.
    EXPECT_EQ(fill_label("%.2d/%s", {std::int64_t{5}, std::int64_t{2026}}), "05/2026");
    // The sign counts towards the width, so -5 already fills "%02d" and gets no zero, while "%3d"
    // pads 7 with two blanks.
    EXPECT_EQ(fill_label("%02d|%3d|%s", {std::int64_t{-5}, std::int64_t{7}, std::int64_t{-1}}), "-5|  7|-1");
    EXPECT_EQ(fill_label("100%% %s", {"sure"}), "100% sure");
    // Values are never read as placeholders, surplus places stay visible, a
    // stray percent sign is kept.
    EXPECT_EQ(fill_label("%s and %s", {"%s%d%n"}), "%s%d%n and %s");
    // Unknown directives use up no value and stay in the label as written.
    EXPECT_EQ(fill_label("%n %x %", {std::int64_t{1}}), "%n %x %");
}

TEST(qzDateTimeParse, TriggerLetters)
{
    // The number limits how many leading letters are taken, which keeps the explanation in
    // brackets out of the result. With "AB" and a limit of 5 below, the shorter text ends the
    // list, and its letters come back in lower case.
    EXPECT_EQ(trigger_letters(qzI18N::tr_noop("dmy (single character date triggers)"), 3), (std::vector<std::string>{"d", "m", "y"}));
    EXPECT_EQ(trigger_letters(qzI18N::tr_noop("ndmy (single character date triggers)"), 4),
              (std::vector<std::string>{"n", "d", "m", "y"}));
    EXPECT_EQ(trigger_letters(qzI18N::tr_noop("AB"), 5), (std::vector<std::string>{"a", "b"}));
}
