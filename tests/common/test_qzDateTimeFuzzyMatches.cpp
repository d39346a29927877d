/*
 * These tests check the candidates str2fuzzy_timestamp_matches offers for a typed text, where a
 * result is a timestamp together with an accuracy. The clock and zone are pinned as for the date
 * tests, and a helper pairs each label with its accuracy so that both are compared in one step.
 * Further checks look at the stored wall clock and at the offset it gets when get_pydt turns it
 * into a zoned time. The last test runs the same texts through str2pydt_matches as well, to hold
 * on to where the two sets of rules agree and differ.
 */
#include "qzDateTimeFuzzyMatches.hpp"

#include "qzDateTimeDateMatches.hpp"

#include "test_qzDateTimeClock.hpp"

#include <gtest/gtest.h>

using namespace qzDateTime;
using namespace qzDateTimeTest;
using namespace std::chrono;

namespace qzDateTimeFuzzyMatches_test {

// label, accuracy (0: a completion)
using cExpected = std::vector<std::pair<std::string, int>>;

// A completion has no data and is written as accuracy 0. That value is free for this use, since
// FixedPatterns shows that a pattern with accuracy 0 is refused.
cExpected found(std::string_view text, const cFuzzyTimestampMatchOptions& options = {})
{
    cExpected out;
    for (const auto& m : str2fuzzy_timestamp_matches(text, options))
        out.emplace_back(m.label, m.data ? m.data->accuracy : 0);
    return out;
}

// Thursday, 14 May 2026, 15:07 in Berlin (summer time).
class FuzzyMatches : public ::testing::Test {
protected:
    cZoneAndClock m_here{"Europe/Berlin", 2026, 5, 14, 15, 7};
    // Must name the same moment as m_here. It does not follow when a test calls m_here.set, so it
    // is only good for checks made at the original time.
    const cLocalTime m_now = wall(2026, 5, 14, 15, 7);
};

}  // namespace qzDateTimeFuzzyMatches_test
using namespace qzDateTimeFuzzyMatches_test;

TEST_F(FuzzyMatches, SingleDot)
{
    // Blanks around the text are accepted, but "14 ." with a blank inside is not, and neither is a
    // sign. The date rules take both.
    EXPECT_EQ(found("14."), (cExpected{{"14.5.2026 - a Thursday this month", acc_days},
                                       {"14.6.2026 - a Sunday next month", acc_days},
                                       {"14.4.2026 - a Tuesday last month", acc_days}}));
    EXPECT_EQ(found(" 31. "), (cExpected{{"31.5.2026 - a Sunday this month", acc_days}}));
    EXPECT_EQ(found("-14."), cExpected{});
    EXPECT_EQ(found("0."), cExpected{});
    EXPECT_EQ(found("14 ."), cExpected{});
    auto next = str2fuzzy_timestamp_matches("14.")[1].data;
    EXPECT_EQ(next->timestamp, wall(2026, 6, 14, 15, 7));   // today's time kept
}

TEST_F(FuzzyMatches, NumberOnly)
{
    // Four digits are a year. The rest of the timestamp is filled from now, and the accuracy
    // acc_years records that just the year was meant.
    EXPECT_EQ(found("2010"), (cExpected{{"2010", acc_years}}));
    EXPECT_EQ(str2fuzzy_timestamp_matches("2010")[0].data->timestamp, wall(2010, 5, 14, 15, 7));
    // Zero is a valid offset here and also the start of 1900, while the date rules offer nothing
    // for it.
    EXPECT_EQ(found("0"), (cExpected{{"in 0 day(s) - Thursday, 2026-05-14", acc_subseconds},
                                     {"in 0 week(s) - Thursday, 2026-05-14", acc_subseconds},
                                     {"1900/", 0}}));
    EXPECT_EQ(found("200"), (cExpected{{"in 200 day(s) - Monday, 2026-11-30", acc_subseconds},
                                       {"2026-05-14", acc_days},
                                       {"05/2026", acc_months},
                                       {"2026/", 0},
                                       {"2027/", 0},
                                       {"2025/", 0}}));
    // The accuracy follows the reading: a day of a month or a weekday is good to the day, a month
    // to the month, and an offset from now to the subsecond. Unfinished texts such as "3/200" have
    // no timestamp and show 0.
    EXPECT_EQ(found("3"), (cExpected{{"3. of May (this month) - a Sunday", acc_days},
                                     {"3. of June (next month) - a Wednesday", acc_days},
                                     {"3. of April (last month) - a Friday", acc_days},
                                     {"in 3 day(s) - Sunday, 2026-05-17", acc_subseconds},
                                     {"in 3 week(s) - Thursday, 2026-06-04", acc_subseconds},
                                     {"03/2026 (March this year)", acc_months},
                                     {"03/2027 (March next year)", acc_months},
                                     {"03/2025 (March last year)", acc_months},
                                     {"3/200", 0},
                                     {"3/199", 0},
                                     {"3/198", 0},
                                     {"3/19", 0},
                                     {"Wednesday this week (13 of May)", acc_days},
                                     {"Wednesday next week (20 of May)", acc_days},
                                     {"Wednesday last week (6 of May)", acc_days},
                                     {"1903/", 0}}));
    EXPECT_EQ(found("31"), (cExpected{{"31. of May (this month) - a Sunday", acc_days},
                                      {"in 31 day(s) - Sunday, 2026-06-14", acc_subseconds},
                                      {"in 31 week(s) - Thursday, 2026-12-17", acc_subseconds},
                                      {"1931/", 0}}));
    // Eleven candidates: one for 195 days from now and ten for the years 1950 to 1959, the last of
    // which is checked next.
    EXPECT_EQ(found("195").size(), 11u);
    EXPECT_EQ(found("195").back(), (std::pair<std::string, int>{"1959/", 0}));
    EXPECT_EQ(found("12345"), cExpected{});   // more than four digits
    EXPECT_EQ(found("-3"), cExpected{});      // no sign

    auto in3 = str2fuzzy_timestamp_matches("3");
    // Index 3 is the offset in days and 6 is March of next year. Both keep 15:07, and the month
    // also keeps today's day, the 14th.
    EXPECT_EQ(in3[3].data->timestamp, wall(2026, 5, 17, 15, 7));
    EXPECT_EQ(in3[6].data->timestamp, wall(2027, 3, 14, 15, 7));
}

TEST_F(FuzzyMatches, SingleSlash)
{
    // Completed years come first, then May of this, next and last year, then texts still to be
    // typed on. The month is padded to two digits here, whereas NumberOnly expects "3/200" for a
    // bare 3.
    EXPECT_EQ(found("5/"), (cExpected{{"1905/", 0},
                                      {"2005/", 0},
                                      {"1995/", 0},
                                      {"05/2026", acc_months},
                                      {"05/2027", acc_months},
                                      {"05/2025", acc_months},
                                      {"05/200", 0},
                                      {"05/20", 0},
                                      {"05/199", 0},
                                      {"05/198", 0},
                                      {"05/197", 0},
                                      {"05/19", 0}}));
    auto may = str2fuzzy_timestamp_matches("5/");
    EXPECT_EQ(may[4].data->timestamp, wall(2027, 5, 14, 15, 7));
    EXPECT_EQ(found("5/2010"), (cExpected{{"05/2010", acc_months}}));
    // Blanks and a doubled slash are tolerated between month and year. A month of 13 or 40 is not,
    // so "40/" is left with the year 1940.
    EXPECT_EQ(found(" 12 // 1999 "), (cExpected{{"12/1999", acc_months}}));
    EXPECT_EQ(found("13/2010"), cExpected{});
    EXPECT_EQ(found("40/"), (cExpected{{"1940/", 0}}));
}

TEST_F(FuzzyMatches, SingleCharacter)
{
    // "n" stands for the full current moment, which is why its label goes down to hundredths and
    // its accuracy to subseconds. "d", "m" and "y" name a day and are good to the day.
    auto now = str2fuzzy_timestamp_matches("n");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].label, "right now (Thursday, 2026-05-14 15:07:00.00)");
    EXPECT_EQ(now[0].data->accuracy, acc_subseconds);
    EXPECT_EQ(now[0].data->timestamp, m_now);
    EXPECT_EQ(found(" d "), (cExpected{{"today (Thursday, 2026-05-14)", acc_days}}));
    EXPECT_EQ(found("m"), (cExpected{{"tomorrow (Friday, 2026-05-15)", acc_days}}));
    EXPECT_EQ(found("y"), (cExpected{{"yesterday (Wednesday, 2026-05-13)", acc_days}}));
    // Capitals are refused here, although the date rules accept "D" for today.
    for (const char* text : {"N", "D", "nn", "x"}) EXPECT_EQ(found(text), cExpected{}) << text;
}

TEST_F(FuzzyMatches, ExplicitOffset)
{
    // The same label appears for a bare 3 in NumberOnly, but with acc_subseconds. Typing the unit
    // w lowers the accuracy to days, hours keep subseconds, and a year offset is good to months.
    EXPECT_EQ(found("3w"), (cExpected{{"in 3 week(s) - Thursday, 2026-06-04", acc_days}}));
    EXPECT_EQ(found(" - 3 w "), (cExpected{{"3 week(s) ago - Thursday, 2026-04-23)", acc_days}}));
    EXPECT_EQ(found("+2d"), (cExpected{{"in 2 day(s) - Saturday, 2026-05-16", acc_days}}));
    EXPECT_EQ(found("-2d"), (cExpected{{"2 day(s) ago - Tuesday, 2026-05-12", acc_days}}));
    EXPECT_EQ(found("10h"), (cExpected{{"in 10 hour(s) - 01:07", acc_subseconds}}));
    EXPECT_EQ(found("-1m"), (cExpected{{"1 month(s) ago - Tuesday, 2026-04-14", acc_days}}));
    auto year = str2fuzzy_timestamp_matches("1y");
    ASSERT_EQ(year.size(), 1u);
    EXPECT_EQ(year[0].label, "in 1 year(s) - Friday, 2027-05-14");
    EXPECT_EQ(year[0].data->accuracy, acc_months);
    EXPECT_EQ(year[0].data->timestamp, wall(2027, 5, 14, 15, 7));
    // 15:07 plus ten hours is 01:07 on the next day. The label shows the time alone, so the date
    // is checked here.
    EXPECT_EQ(str2fuzzy_timestamp_matches("10h")[0].data->timestamp, wall(2026, 5, 15, 1, 7));
    for (const char* text : {"3W", "100d", "3 dd"}) EXPECT_EQ(found(text), cExpected{}) << text;
}

TEST_F(FuzzyMatches, WrittenDates)
{
    EXPECT_EQ(found("14.05.2026"), (cExpected{{"2026-05-14", acc_days}}));
    // A typed midnight counts as no time given: the result is good to the day. Any other time in
    // these rows gives acc_subseconds, even if only hours and minutes were typed.
    EXPECT_EQ(found("14.05.2026 00:00"), (cExpected{{"2026-05-14", acc_days}}));
    EXPECT_EQ(found("14.05.2026 14:30"), (cExpected{{"2026-05-14 14:30:00.00", acc_subseconds}}));
    EXPECT_EQ(found("May 14, 2026 2:30:15.5 pm"), (cExpected{{"2026-05-14 14:30:15.50", acc_subseconds}}));
    // The default time fills in when no time or 00:00 was typed, and the accuracy then becomes
    // minutes. A typed 14:30 wins over it.
    const cFuzzyTimestampMatchOptions at_eight{.default_time = hours{8}};
    EXPECT_EQ(found("14.05.2026", at_eight), (cExpected{{"2026-05-14 08:00", acc_minutes}}));
    EXPECT_EQ(found("14.05.2026 00:00", at_eight), (cExpected{{"2026-05-14 08:00", acc_minutes}}));
    EXPECT_EQ(found("14.05.2026 14:30", at_eight), (cExpected{{"2026-05-14 14:30:00.00", acc_subseconds}}));
    // A written date is stored at midnight, unlike the shortcuts above, which keep the current
    // 15:07.
    EXPECT_EQ(str2fuzzy_timestamp_matches("14.05.2026")[0].data->timestamp, wall(2026, 5, 14));
    EXPECT_EQ(found("31.02.2026"), cExpected{});
}

TEST_F(FuzzyMatches, FixedPatterns)
{
    EXPECT_EQ(found("2026.05.20"), (cExpected{{"2026-05-20", acc_days}}));
    EXPECT_EQ(found("2026/05/20"), (cExpected{{"2026-05-20", acc_days}}));
    EXPECT_EQ(found("2026-05-20"), (cExpected{{"2026-05-20", acc_days}}));   // the written date only
    // The first pattern needs a time and does not fit the bare date. For that one the second
    // pattern answers with its own accuracy, so the label shrinks to 05/2026, and the built-in
    // pattern follows with the full day.
    const cFuzzyTimestampMatchOptions own{.patterns = {{"%Y.%m.%d %H:%M", acc_minutes}, {"%Y.%m.%d", acc_months}}};
    EXPECT_EQ(found("2026.05.20 09:15", own), (cExpected{{"2026-05-20 09:15", acc_minutes}}));
    EXPECT_EQ(found("2026.05.20", own), (cExpected{{"05/2026", acc_months}, {"2026-05-20", acc_days}}));
    // The text itself fits no pattern, so the exception shows that the accuracy is checked whether
    // or not the pattern would match.
    EXPECT_THROW(str2fuzzy_timestamp_matches("anything", {.patterns = {{"%Y", 0}}}), std::invalid_argument);
}

TEST_F(FuzzyMatches, AcrossSummerTime)
{
    // In summer; 200 days on is winter: the stored wall clock is kept and
    // goes to the database with the winter offset.
    auto later = str2fuzzy_timestamp_matches("200")[0].data;
    EXPECT_EQ(later->timestamp, wall(2026, 11, 30, 15, 7));
    EXPECT_EQ(later->get_pydt().utc_offset, hours{1});
    EXPECT_EQ(later->get_pydt().local(), wall(2026, 11, 30, 15, 7));
    // Right now keeps the start-up offset when it is stored.
    EXPECT_EQ(str2fuzzy_timestamp_matches("n")[0].data->get_pydt(), pydt_now_here());
    // Last Sunday of October, before and after the repeated hour.
    m_here.set("Europe/Berlin", instant("Europe/Berlin", 2026, 10, 25, 12));
    EXPECT_EQ(str2fuzzy_timestamp_matches("y")[0].data->get_pydt().utc_offset, hours{2});
    // The candidate keeps 12:00, which lies after the change, so today already has the winter
    // offset. The date rules put today at midnight and get two hours for the same text and clock.
    EXPECT_EQ(str2fuzzy_timestamp_matches("d")[0].data->get_pydt().utc_offset, hours{1});
}

TEST_F(FuzzyMatches, UnderUtc)
{
    // The label must not change with the zone, and the stored moment must come out with a zero
    // offset.
    m_here.set("UTC", instant("UTC", 2026, 5, 14, 15, 7));
    EXPECT_EQ(found("14.").front(), (std::pair<std::string, int>{"14.5.2026 - a Thursday this month", acc_days}));
    EXPECT_EQ(str2fuzzy_timestamp_matches("n")[0].data->get_pydt().utc_offset, seconds{0});
}

TEST_F(FuzzyMatches, TextsThatFitNoRule)
{
    // Near misses again: the slash needs a number before it, and nothing may follow the unit in
    // "3d3". The invalid byte \xff must end in an empty list as well.
    for (const char* text : {"", "  ", "\xff", "abc", "14..", "1.2.3", "/5", "3d3"})
        EXPECT_EQ(found(text), cExpected{}) << text;
}

// The rules each field has alone, and the same text where both share a rule.
TEST_F(FuzzyMatches, RulesOfOneFieldOnlyAndSharedOnes)
{
    const struct {
        const char* text;
        std::size_t dates;   // how many candidates the date field offers
        std::size_t stamps;  // and the timestamp field
    } cases[] = {
        {"-14.", 1, 0},        // a signed day: dates only
        {"-3", 2, 0},          // days and weeks ago: dates only
        {"n", 0, 1},           // right now: timestamps only
        {"201", 6, 1},         // this year's shortcuts: dates at 201 ...
        {"200", 1, 6},         // ... timestamps at 200
        {"2026-05-20", 2, 1},  // the ISO pattern: dates only, besides the written date
        {"02/03/2026", 2, 1},  // the European pattern: dates only
        {"14.", 3, 3},         // shared: this, next and last month
        {"5/2010", 1, 1},
        {"3w", 1, 1},
        {"d", 1, 1},
    };
    // Counts are enough here, as the labels are checked in the tests of each field. A rule added
    // to or removed from one side alone changes one of the two numbers.
    for (const auto& c : cases) {
        EXPECT_EQ(str2pydt_matches(c.text).size(), c.dates) << c.text;
        EXPECT_EQ(str2fuzzy_timestamp_matches(c.text).size(), c.stamps) << c.text;
    }
}
