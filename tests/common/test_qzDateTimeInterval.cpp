/*
 * These tests cover the way from typed text to an interval and from intervals and ages back to
 * short texts. str2interval and format_interval are checked on fixed lengths, where a year is 365
 * days and a month 30. calculate_apparent_age compares two calendar dates instead, and its result
 * goes on to format_apparent_age_medically. Rows of a table are independent, and SCOPED_TRACE
 * names the failing one.
 */
#include "qzDateTimeInterval.hpp"
#include "qzDateTimeRegex.hpp"

#include "test_qzDateTimeClock.hpp"

#include <gtest/gtest.h>

using namespace qzDateTime;
using namespace qzDateTimeTest;
using namespace std::chrono;

namespace {
// Converts to cInterval so that table rows can mix days with hours and minutes. Years and months
// are written out as days, for example 12 * 365 + 30.
cInterval d(int n) { return days{n}; }
}

TEST(qzDateTimeInterval, TypedIntervals)
{
    // Surplus units carry into the larger one before days are counted. "17 m" is one year and five
    // months, 365 + 150 = 515. In "10m5w" four weeks make a month, so it is 11 * 30 + 7 = 337, and
    // "1 13w" becomes four months and a week. "0/12" is a valid interval of zero, which is not the
    // same as no result.
    const struct {
        const char* text;
        std::optional<cInterval> expected;
    } cases[] = {
        // a bare number or a year letter directly after it: years
        {"7", d(2555)}, {"~12", d(4380)}, {" ~ 12", d(4380)}, {"~~12", d(4380)}, {"12a", d(4380)},
        {"12yY", d(4380)}, {"12 a", std::nullopt}, {"12j", std::nullopt},
        // units after optional blanks
        {"12m", d(365)}, {"17 m", d(515)}, {"12w", d(84)}, {"3 D", d(3)}, {"5h", hours{5}},
        {"~ 6 MM", d(180)},
        // fractions of a larger unit
        {"7/12", d(210)}, {"0/12", d(0)}, {"14 / 12", d(425)}, {"2/52", d(14)}, {"3/7", d(3)},
        {"7/24", hours{7}}, {"190/60", minutes{190}}, {"3/13", std::nullopt},
        // years and months, months and weeks
        {"12a1m", d(12 * 365 + 30)}, {"12 a 1  M", d(12 * 365 + 30)}, {"12a17m", d(4895)},
        {"12 7m", d(12 * 365 + 7 * 30)}, {"10m1w", d(307)}, {"10m5w", d(337)}, {"1 13w", d(4 * 30 + 7)},
        // nothing
        {"", std::nullopt}, {"   ", std::nullopt}, {"invalid interval input", std::nullopt},
        {"-3", std::nullopt}, {"3.5", std::nullopt}, {"\xff", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"999999999999", std::nullopt},
        // the carry of the second number would overflow the first
        {"9223372036854775807a12m", std::nullopt}, {"9223372036854775807 12m", std::nullopt},
        {"9223372036854775807m4w", std::nullopt},
        {"\u0663", std::nullopt},   // a digit of another script is no number here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(str2interval(c.text), c.expected);
    }
}

TEST(qzDateTimeInterval, TranslatedLettersAreLiteralsInsideTheRules)
{
    // Letters a translation brings go into character classes: each must stand
    // for itself only, however special it is to a regular expression.
    const std::vector<std::string> letters{"]", "-", "^", "\\", "j", "\u00e4", "."};
    cRegex re("[0-9]+" + letter_class(letters) + "+");
    for (const char* text : {"3]", "3-", "3^", "3\\", "3j", "3\u00e4", "3.", "3]-^"})
        EXPECT_TRUE(re.matches(text)) << text;
    // The whole text has to match, so "3" fails for want of a letter. Case counts too: the small
    // umlaut is in the set, the capital one is not.
    for (const char* text : {"3a", "3x", "3", "3[", "3\u00c4"}) EXPECT_FALSE(re.matches(text)) << text;
    // Without letters the result is empty text and not an empty pair of brackets. The second
    // argument goes into the class unescaped, so \s keeps its meaning there.
    EXPECT_EQ(letter_class({}), "");
    EXPECT_EQ(letter_class({}, "\\s"), "[\\s]");
    // A byte that is not valid UTF-8 becomes the replacement character, so it neither vanishes nor
    // stops the split.
    EXPECT_EQ(utf8_characters("y\u00e4\xff"), (std::vector<std::string>{"y", "\u00e4", "\uFFFD"}));
    EXPECT_EQ(without_suffix("yYaA_keys_year", "_keys_year"), "yYaA");
    EXPECT_EQ(without_suffix("jJ", "_keys_year"), "jJ");
}

TEST(qzDateTimeInterval, FormatDownToAnAccuracy)
{
    // 400 days split into 365 + 30 + 5. Units finer than the accuracy are cut off, which can leave
    // an empty text, as for 3 days at month accuracy. A negative interval gets one minus sign in
    // front of the whole text.
    const struct {
        cInterval interval;
        int accuracy;
        const char* expected;
    } cases[] = {
        {d(400), acc_days, "1y 1m 5d"},
        {d(400), acc_years, "1y"},
        {d(400), acc_months, "1y 1m"},
        {d(0), acc_seconds, ""},
        {d(3), acc_months, ""},
        {d(380) + hours{3} + minutes{4} + seconds{5}, acc_seconds, "1y 2w 1d 3/24 4/60 5/60"},
        {d(380) + hours{3} + minutes{4} + seconds{5}, acc_hours, "1y 2w 1d 3/24"},
        {minutes{90}, acc_minutes, "1/24 30/60"},
        {d(37), acc_weeks, "1m 1w"},
        {-d(400), acc_days, "-1y 1m 5d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_interval(c.interval, c.accuracy), c.expected);
    }
    // Without an accuracy the text goes down to seconds. 7/60 means seconds here, while
    // str2interval reads 190/60 as minutes, so this text cannot simply be read back.
    EXPECT_EQ(format_interval(d(8) + seconds{7}), "1w 1d 7/60");
}

TEST(qzDateTimeInterval, FormatMedically)
{
    // "1.34s" is one minute and 34 seconds, not a decimal fraction, and "0:02" is hours and
    // minutes. Months are not the 30 days used above: 37 days read "1m 6d" here but "1m 1w" from
    // format_interval, and 364 days already make a year.
    const struct {
        cInterval interval;
        const char* expected;
    } cases[] = {
        {seconds{0}, "0s"},        {seconds{1}, "1s"},        {seconds{59}, "59s"},
        {seconds{94}, "1.34s"},    {seconds{120}, "0:02"},    {seconds{301}, "0:05"},
        {minutes{30}, "0:30"},     {hours{1}, "1h"},          {minutes{90}, "1:30"},
        {hours{5}, "5h"},          {minutes{400}, "6h"},      {hours{25}, "1d (1h)"},
        {d(1) + minutes{59}, "1d"}, {d(8), "8d"},             {d(30), "30d"},
        {d(31), "1mo"},            {d(37), "1m 6d"},          {d(45), "1m 2w"},
        {d(61), "2mo"},            {d(363), "11m 4w 1d"},     {d(364), "1y"},
        {d(365), "1y"},            {d(400), "1y 1m"},         {d(36500), "100y 4m"},
        {d(7) + hours{23}, "7d (23h)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_interval_medically(c.interval), c.expected);
    }
}

TEST(qzDateTimeInterval, ApparentAge)
{
    // Start and end share one offset, so these rows test the calendar arithmetic alone.
    auto at = [](int y, unsigned m, unsigned dd, int hh = 0, int mm = 0, int ss = 0) {
        return cDateTime::from_local(wall(y, m, dd, hh, mm, ss), hours{1});
    };
    // In the first row the days are 10 - 15 = -5; the 28 days of February, the start's month, are
    // added and give 23. In the second, 8 - 12 hours borrows a day and gives 20 hours, and the
    // missing day then borrows the 31 days of March, leaving 30.
    const struct {
        cDateTime start, end;
        cAge expected;
        const char* text;
    } cases[] = {
        {at(2009, 2, 15), at(2010, 2, 10, 12), {0, 11, 23, 12, 0, 0}, "11m3w2d"},
        {at(2000, 3, 15, 12), at(2010, 4, 15, 8), {10, 0, 30, 20, 0, 0}, "10y"},
        // the end's day is first set back to the length of the start's month
        {at(1979, 2, 2, 9), at(1979, 3, 31, 9), {0, 1, 26, 0, 0, 0}, "1m3w5d"},
        {at(1980, 6, 1), at(1983, 8, 1), {3, 2, 0, 0, 0, 0}, "3y 2m"},
        {at(2026, 5, 14, 8), at(2026, 5, 14, 8), {0, 0, 0, 0, 0, 0}, "0s"},
        {at(2026, 5, 14, 8), at(2026, 5, 14, 8, 4, 30), {0, 0, 0, 0, 4, 30}, "4.30s"},
        {at(2026, 5, 14, 23, 59, 59), at(2026, 5, 15, 0, 0, 1), {0, 0, 0, 0, 0, 2}, "2s"},
        {at(2025, 12, 31, 23), at(2026, 1, 1, 1), {0, 0, 0, 2, 0, 0}, "2h"},
        // born on 29 February: a year older on 1 March of a common year
        {at(2000, 2, 29), at(2001, 2, 28), {0, 11, 27, 0, 0, 0}, "11m3w6d"},
        {at(2000, 2, 29), at(2001, 3, 1), {1, 0, 0, 0, 0, 0}, "1y"},
        {at(2001, 3, 1), at(2004, 2, 29), {2, 11, 28, 0, 0, 0}, "2y 11m"},
        {at(2001, 2, 28), at(2004, 2, 29), {3, 0, 0, 0, 0, 0}, "3y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto age = calculate_apparent_age(c.start, c.end);
        EXPECT_EQ(age, c.expected) << age.years << "y " << age.months << "m " << age.days << "d "
                                   << age.hours << "h " << age.minutes << "min " << age.seconds << "s";
        // Formats the age just calculated, so a wrong calculation can show up in both checks of a
        // row.
        EXPECT_EQ(format_apparent_age_medically(age), c.text);
    }
}

TEST(qzDateTimeInterval, ApparentAgeReadsEachValueOnItsOwnWallClock)
{
    // Born at midnight of 1 July in summer time; "now" in winter time.
    cZoneAndClock here("Europe/Berlin", 2026, 11, 30, 23, 30);
    auto dob = localize(wall(1990, 7, 1));
    ASSERT_EQ(dob.utc_offset, hours{2});
    // Without an end the pinned current time is used. Converted to the winter offset, the birth
    // would read 30 June 23:00 and the age would already be five months past the birthday; reading
    // each wall clock keeps it at four months until midnight.
    EXPECT_EQ(calculate_apparent_age(dob), (cAge{36, 4, 29, 23, 30, 0}));
    auto next_day = cDateTime::from_local(wall(2026, 12, 1, 0, 30), hours{1});
    EXPECT_EQ(calculate_apparent_age(dob, next_day), (cAge{36, 5, 0, 0, 30, 0}));
    // An hour apart as instants, but the end's wall clock reads earlier.
    auto start = cDateTime::from_local(wall(2026, 3, 29, 10, 0), hours{2});
    auto end = cDateTime::from_local(wall(2026, 3, 29, 9, 30), hours{1});
    // In UTC the start is 08:00 and the end 08:30, so the end is not refused as too early. The
    // clock readings run backwards from 10:00 to 09:30, and the age is then zero in every field.
    EXPECT_EQ(calculate_apparent_age(start, end), cAge{});
}

TEST(qzDateTimeInterval, ApparentAgeRefusesAnEndBeforeTheStart)
{
    auto start = cDateTime::from_local(wall(2026, 5, 14), hours{2});
    auto end = cDateTime::from_local(wall(2026, 5, 13, 23, 59), hours{2});
    try {
        // If nothing is thrown, FAIL records the failure and returns from the test. An exception
        // of another type is not caught here and fails the test as well.
        calculate_apparent_age(start, end);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "calculate_apparent_age(): <end> (2026-05-13 23:59:00.000000+02:00) before "
                               "<start> (2026-05-14 00:00:00.000000+02:00)");
    }
}

TEST(qzDateTimeInterval, AgeTexts)
{
    // Ages are given directly, so combinations can be tested without finding dates for them.
    // Smaller units drop out as the age grows: 3 hours 5 minutes is "3:05" but 6 hours 5 minutes
    // is "6h", and 8 days lose their hours while 3 days keep them. In "4.5s" the seconds are not
    // padded: it means 4 minutes and 5 seconds.
    const struct {
        cAge age;
        const char* expected;
    } cases[] = {
        {{3, 0, 0, 0, 0, 0}, "3y"},      {{3, 2, 20, 0, 0, 0}, "3y 2m"},
        {{0, 2, 0, 0, 0, 0}, "2mo"},     {{0, 2, 14, 0, 0, 0}, "2m2w"},
        {{0, 2, 3, 0, 0, 0}, "2m3d"},    {{0, 11, 23, 0, 0, 0}, "11m3w2d"},
        // one month reads like more months
        {{0, 1, 0, 5, 0, 0}, "1mo"},     {{0, 1, 9, 0, 0, 0}, "1m1w2d"},
        {{0, 0, 8, 5, 0, 0}, "8d"},      {{0, 0, 3, 4, 0, 0}, "3d (4h)"},
        {{0, 0, 3, 0, 0, 0}, "3d"},      {{0, 0, 0, 6, 5, 0}, "6h"},
        {{0, 0, 0, 3, 5, 0}, "3:05"},    {{0, 0, 0, 3, 0, 9}, "3h"},
        // one hour reads like more hours
        {{0, 0, 0, 1, 0, 0}, "1h"},      {{0, 0, 0, 1, 20, 0}, "1:20"},
        {{0, 0, 0, 0, 30, 0}, "0:30"},   {{0, 0, 0, 0, 0, 42}, "42s"},
        {{0, 0, 0, 0, 4, 0}, "0:04"},    {{0, 0, 0, 0, 4, 30}, "4.30s"},
        {{0, 0, 0, 0, 4, 5}, "4.5s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_apparent_age_medically(c.age), c.expected);
    }
}
