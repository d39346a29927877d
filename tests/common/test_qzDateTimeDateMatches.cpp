/*
 * These tests pin the clock and time zone, pass short typed texts to str2pydt_matches and compare
 * the offered dates with hand-checked lists. The fixture sets the moment on which the relative
 * texts depend, and a test may move it with m_here.set before asking again. A helper reduces the
 * candidates to their labels, so a table row checks wording, number and order at once. The data
 * behind a label is then checked separately, since a label can leave out the time, the offset or
 * even the date.
 */
#include "qzDateTimeDateMatches.hpp"

#include "qzTestGermanLocale.hpp"
#include "test_qzDateTimeClock.hpp"

#include <gtest/gtest.h>

using namespace qzDateTime;
using namespace qzDateTimeTest;
using namespace std::chrono;

namespace qzDateTimeDateMatches_test {

using cLabels = std::vector<std::string>;

// Returns the labels in the order in which they were offered, so swapped candidates fail a
// comparison just as missing ones do. An empty list means the text fitted no rule. Whether a
// candidate carries data is not visible here.
cLabels labels(std::string_view text, const cDateMatchOptions& options = {})
{
    cLabels out;
    for (const auto& m : str2pydt_matches(text, options)) out.push_back(m.label);
    return out;
}

// Thursday, 14 May 2026, 15:07 in Berlin (summer time).
class DateMatches : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a clock moved by m_here.set does not carry
    // over to the next one. The expected labels are worked out from this moment: changing it means
    // recalculating the tables below.
    cZoneAndClock m_here{"Europe/Berlin", 2026, 5, 14, 15, 7};
};

}  // namespace qzDateTimeDateMatches_test
using namespace qzDateTimeDateMatches_test;

TEST_F(DateMatches, SingleDot)
{
    // A day the month lacks is dropped, not moved: "31." leaves May only, because June and April
    // have 30 days. A minus sign asks for last month alone, so "-31." would need 31 April and
    // yields nothing. A plus sign changes nothing.
    const struct {
        const char* text;
        cLabels expected;
    } cases[] = {
        {"14.", {"2026-5-14: a Thursday this month", "2026-6-14: a Sunday next month",
                 "2026-4-14: a Tuesday last month"}},
        {"14 .", {"2026-5-14: a Thursday this month", "2026-6-14: a Sunday next month",
                  "2026-4-14: a Tuesday last month"}},
        {"+3.", {"2026-5-3: a Sunday this month", "2026-6-3: a Wednesday next month",
                 "2026-4-3: a Friday last month"}},
        {"-14.", {"2026-4-14: a Tuesday last month"}},
        {"31.", {"2026-5-31: a Sunday this month"}},
        {"-31.", {}},
        {"0.", {}},
        {"32.", {}},
        {"-32.", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(labels(c.text), c.expected) << c.text;

    // The labels write the month without a leading zero and name no time. The data shows that the
    // candidates stand for midnight and not for the current 15:07.
    auto found = str2pydt_matches("14.");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].data->local(), wall(2026, 5, 14));
    EXPECT_EQ(found[1].data->local(), wall(2026, 6, 14));
    EXPECT_EQ(found[2].data->local(), wall(2026, 4, 14));
}

TEST_F(DateMatches, NumberOnly)
{
    // One number is tried under several readings, each with its own range. 3 can be a day, an
    // offset, a month, the end of a year or a weekday counted from Monday; 31 is no month or
    // weekday, and 195 is offered in days but no longer in weeks. Backwards, 400 days are accepted
    // and 401 are not. The backslash in "19?\?-3" keeps two question marks and a hyphen from being
    // read as a trigraph; the text itself has no backslash.
    const struct {
        const char* text;
        cLabels expected;
    } cases[] = {
        {"3",
         {"3. of May (this month): a Sunday", "3. of June (next month): a Wednesday",
          "3. of April (last month): a Friday", "in 3 day(s): Sunday, 2026-05-17",
          "in 3 week(s): Thursday, 2026-06-04", "2026-03-14 (March this year)",
          "2027-03-14 (March next year)", "2025-03-14 (March last year)", "200?-3", "199?-3", "198?-3",
          "19?\?-3", "Wednesday this week (13 of May)", "Wednesday next week (20 of May)",
          "Wednesday last week (6 of May)", "1903-"}},
        {"-3", {"3 day(s) ago: Monday, 2026-05-11", "3 week(s) ago: Thursday, 2026-04-23"}},
        {"1975", {"1975-05-14"}},
        {"201", {"in 201 day(s): Tuesday, 2026-12-01", "2026-05-14", "2026-05", "2026", "2027-", "2025-"}},
        {"195", {"in 195 day(s): Wednesday, 2026-11-25", "1950-", "1951-", "1952-", "1953-", "1954-",
                 "1955-", "1956-", "1957-", "1958-", "1959-"}},
        {"31",
         {"31. of May (this month): a Sunday", "in 31 day(s): Sunday, 2026-06-14",
          "in 31 week(s): Thursday, 2026-12-17", "1931-"}},
        {"-400", {"400 day(s) ago: Wednesday, 2025-04-09"}},
        {"-401", {}},
        {"0", {}},
        {"99999999999999999999", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(labels(c.text), c.expected) << c.text;

    auto found = str2pydt_matches("3");
    // The indexes below depend on this layout: 0 to 2 days of a month, 3 and 4 offsets, 5 to 7
    // months, 8 to 11 unfinished years, 12 to 14 weekdays, 15 the year 1903. The size is asserted
    // first so that a shorter list stops the test before it is indexed.
    ASSERT_EQ(found.size(), 16u);
    EXPECT_EQ(found[3].data->local(), wall(2026, 5, 17));
    EXPECT_FALSE(found[8].data.has_value());   // a completion
    EXPECT_EQ(found[12].data->local(), wall(2026, 5, 13));
}

TEST_F(DateMatches, DaysBeyondTheTargetMonth)
{
    // On 31 January: the typed 31st of a month without one is dropped, today's
    // 31st in another month becomes that month's last day.
    m_here.set("Europe/Berlin", instant("Europe/Berlin", 2026, 1, 31, 10));
    // The next month is missing here because February has no 30th. December belongs to the year
    // before, 2025.
    EXPECT_EQ(labels("30"), (cLabels{"30. of January (this month): a Friday", "30. of December (last month): a Tuesday",
                                     "in 30 day(s): Monday, 2026-03-02", "in 30 week(s): Saturday, 2026-08-29",
                                     "1930-"}));
    auto feb = str2pydt_matches("2");
    // Index 5 is reached after three days of a month and two offsets. Today's 31 is cut to 28 in
    // both years, while 2/2028 below gives 29 because that is a leap year.
    ASSERT_GE(feb.size(), 8u);
    EXPECT_EQ(feb[5].label, "2026-02-28 (February this year)");
    EXPECT_EQ(feb[6].label, "2027-02-28 (February next year)");
    EXPECT_EQ(labels("2/2028"), cLabels{"2028-02-29"});
    EXPECT_EQ(labels("1m"), cLabels{"in 1 month(s): Saturday, 2026-02-28"});
    // 29 February in a year without one.
    m_here.set("Europe/Berlin", instant("Europe/Berlin", 2028, 2, 29, 10));
    // A four-digit number keeps today's day and month and changes the year, so 29 February has to
    // fall back to the 28th.
    EXPECT_EQ(labels("2027").front(), "2027-02-28");
}

TEST_F(DateMatches, SingleSlash)
{
    // A single digit before the slash is read as the last digit of a year (1905, 2005, 1995) and
    // as a month. 25 is no month and leaves the two years ending in 25; 0 is no month either and
    // leaves 1900, 2000 and 1990.
    EXPECT_EQ(labels("5/"), (cLabels{"1905-", "2005-", "1995-", "2026-05-", "2027-05-", "2025-05-", "201?-05-",
                                     "200?-05-", "20?\?-05-", "199?-05-", "198?-05-", "197?-05-", "19?\?-05-"}));
    EXPECT_EQ(labels("5 //"), labels("5/"));
    EXPECT_EQ(labels("25/"), (cLabels{"1925-", "2025-"}));
    EXPECT_EQ(labels("0/"), (cLabels{"1900-", "2000-", "1990-"}));
    // Month and year are typed and the day comes from today, the 14th. With a month of 13 no
    // candidate is left.
    EXPECT_EQ(labels("7/2010"), cLabels{"2010-07-14"});
    EXPECT_EQ(labels("7 / 2010"), cLabels{"2010-07-14"});
    EXPECT_EQ(str2pydt_matches("7/2010").front().data->local(), wall(2010, 7, 14));
    EXPECT_EQ(labels("13/2010"), cLabels{});
}

TEST_F(DateMatches, SingleCharacter)
{
    // Case and outer blanks do not matter for a lone letter. They are not treated alike
    // everywhere: with a number in front, the capital in "3D" is refused in ExplicitOffset.
    for (const char* text : {"d", "D", " d "})
        EXPECT_EQ(labels(text), cLabels{"today (Thursday, 2026-05-14)"}) << text;
    EXPECT_EQ(labels("m"), cLabels{"tomorrow (Friday, 2026-05-15)"});
    EXPECT_EQ(labels("Y"), cLabels{"yesterday (Wednesday, 2026-05-13)"});
    EXPECT_EQ(labels("dd"), cLabels{});
    EXPECT_EQ(labels("x"), cLabels{});
    EXPECT_EQ(str2pydt_matches("m").front().data->local(), wall(2026, 5, 15));
}

TEST_F(DateMatches, ExplicitOffset)
{
    // Here m means months, whereas a lone m means tomorrow. Labels for hours show the clock time
    // only: 15:07 minus 16 hours is 23:07, with no hint that this is the day before. Three digits,
    // as in "123d", are refused.
    const struct {
        const char* text;
        cLabels expected;
    } cases[] = {
        {"+3d", {"in 3 day(s): Sunday, 2026-05-17"}},
        {"3 d", {"in 3 day(s): Sunday, 2026-05-17"}},
        {"- 2w", {"2 week(s) ago: Thursday, 2026-04-30"}},
        {"-2w", {"2 week(s) ago: Thursday, 2026-04-30"}},
        {"5h", {"in 5 hour(s): 20:07"}},
        {"-16h", {"16 hour(s) ago: 23:07"}},
        {"13m", {"in 13 month(s): Monday, 2027-06-14"}},
        {"-1y", {"1 year(s) ago: Wednesday, 2025-05-14"}},
        {"3D", {}},
        {"123d", {}},
        {"3x", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(labels(c.text), c.expected) << c.text;
    // Its date is the date of the moment.
    EXPECT_EQ(str2pydt_matches("10h").front().data->local(), wall(2026, 5, 15));
    // 23:07 falls on 13 May, and the data holds that date at midnight, not the hour itself.
    EXPECT_EQ(str2pydt_matches("-16h").front().data->local(), wall(2026, 5, 13));
}

TEST_F(DateMatches, WrittenDatesAndFixedPatterns)
{
    // A text can be read both as a written date and by a fixed pattern, and equal results are not
    // merged: "02/03/2026" gives 2 March twice. "05/14/2026" has no month 14, so just the US
    // reading remains. A two-digit 26 becomes 2026 but 40 becomes 1940. The time is ignored in the
    // result yet must be valid, as 25:00 spoils the whole text.
    const struct {
        const char* text;
        cLabels expected;
    } cases[] = {
        {"14.05.2026", {"2026-05-14"}},
        {"14.5.26", {"2026-05-14"}},
        {"14-05-1975", {"1975-05-14"}},
        {"2.3.40", {"1940-03-02"}},
        {"02/03/2026", {"2026-03-02", "2026-03-02"}},   // European first; and %d/%m/%Y
        {"05/14/2026", {"2026-05-14"}},                 // no European date: US
        {"May 14, 2026", {"2026-05-14"}},
        {"sept 3rd 2026", {"2026-09-03"}},
        {"14 May 2026", {"2026-05-14"}},
        {"14. MAI 2026", {}},                           // no such month name in this locale
        {"14. march 2026", {"2026-03-14"}},
        {"Thursday, 14 May 2026", {"2026-05-14"}},
        {"20260514", {"2026-05-14"}},
        {"2026-May-14", {"2026-05-14"}},
        {"14.05.2026 15:30", {"2026-05-14"}},           // the time is ignored
        {"2026-05-14T15:30:12.5", {"2026-05-14"}},
        {"14.05.2026 3:30 pm", {"2026-05-14"}},
        {"14.05.2026 25:00", {}},
        {"31.02.2026", {}},
        {"2026-05-20", {"2026-05-20", "2026-05-20"}},
        {"2026.05.20", {"2026-05-20"}},
        {"2026/05/20", {"2026-05-20"}},
        {"2026/02/30", {}},
        {"0000-01-01", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(labels(c.text), c.expected) << c.text;

    // The written date at midnight, the fixed pattern at 11:11:11.
    auto both = str2pydt_matches("2026-05-20");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].data->local(), wall(2026, 5, 20));
    // Both candidates have the same label, so the time of day is what tells which reading came
    // first.
    EXPECT_EQ(both[1].data->local(), wall(2026, 5, 20, 11, 11, 11));
    // The caller's patterns come first among the fixed ones.
    auto own = str2pydt_matches("20.05.2026", {.patterns = {"%d.%m.%Y"}});
    // Without the option a date written with dots yields one candidate, as the table shows. The
    // second one here therefore comes from the caller's pattern.
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[1].data->local(), wall(2026, 5, 20, 11, 11, 11));
}

// On a German workstation the candidates name German months and weekdays,
// and written dates with German names are read.
TEST_F(DateMatches, UnderAGermanLocaleTheNamesAreGerman)
{
    qzTestGermanLocale::cGuard german;
    // Where the German locale is not active the test is skipped and not failed, since the expected
    // names could not appear.
    if (!german.active()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    m_here.set("Europe/Berlin", instant("Europe/Berlin", 2026, 12, 10, 9));   // a Thursday
    const cLabels seventeen = labels("17");
    // Needed before the next check, because begin() + 4 on a shorter list would be undefined
    // behaviour.
    ASSERT_GE(seventeen.size(), 4u);
    EXPECT_EQ(cLabels(seventeen.begin(), seventeen.begin() + 4),
              (cLabels{"17. of Dezember (this month): a Donnerstag", "17. of Januar (next month): a Sonntag",
                       "17. of November (last month): a Dienstag", "in 17 day(s): Sonntag, 2026-12-27"}));
    EXPECT_EQ(labels("d"), cLabels{"today (Donnerstag, 2026-12-10)"});
    // "14. MAI 2026" gave no candidate in WrittenDatesAndFixedPatterns; here the month name is
    // known. The English row makes sure that German names are added and do not replace the others.
    const struct {
        const char* text;
        cLabels expected;
    } written[] = {
        {"14. MAI 2026", {"2026-05-14"}},
        {"17. M\u00e4rz 2026", {"2026-03-17"}},
        {"Donnerstag, 17. Dezember 2026", {"2026-12-17"}},
        {"17. Dez. 2026", {"2026-12-17"}},
        {"14 May 2026", {"2026-05-14"}},   // English names are read as well
    };
    for (const auto& c : written) EXPECT_EQ(labels(c.text), c.expected) << c.text;
}

TEST_F(DateMatches, DatesKeepTheirDayAcrossSummerTime)
{
    // In summer; a winter date carries the winter offset.
    auto winter = str2pydt_matches("2026-01-15").front().data;
    // The clock stands in May at two hours, so one hour shows that the offset belongs to the found
    // date and not to today.
    EXPECT_EQ(winter->utc_offset, hours{1});
    EXPECT_EQ(winter->local(), wall(2026, 1, 15));
    // In winter; 100 days on is summer.
    m_here.set("Europe/Berlin", instant("Europe/Berlin", 2026, 1, 14, 9));
    auto found = str2pydt_matches("100");
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].label, "in 100 day(s): Friday, 2026-04-24");
    EXPECT_EQ(found[0].data->utc_offset, hours{2});
    // Days are counted on the calendar. Adding 100 times 24 hours to midnight in winter time would
    // end at 01:00 in summer time.
    EXPECT_EQ(found[0].data->local(), wall(2026, 4, 24));
    // Around the change on the last Sunday of March.
    m_here.set("Europe/Berlin", instant("Europe/Berlin", 2026, 3, 29, 1, 30));
    auto today = str2pydt_matches("d").front().data;
    auto tomorrow = str2pydt_matches("m").front().data;
    // Both values are midnights, on either side of the change at 02:00, so the two days differ in
    // offset even though the current time is still in winter time.
    EXPECT_EQ(today->utc_offset, hours{1});
    EXPECT_EQ(tomorrow->utc_offset, hours{2});
    EXPECT_EQ(tomorrow->local(), wall(2026, 3, 30));
    // 01:30 plus 2 is shown as 03:30; the label makes no jump for the hour the clocks skip that
    // night.
    EXPECT_EQ(str2pydt_matches("2h").front().label, "in 2 hour(s): 03:30");
    // And on the last Sunday of October.
    m_here.set("Europe/Berlin", instant("Europe/Berlin", 2026, 10, 25, 12));
    EXPECT_EQ(str2pydt_matches("y").front().data->utc_offset, hours{2});
    EXPECT_EQ(str2pydt_matches("d").front().data->utc_offset, hours{2});   // midnight was still summer
    EXPECT_EQ(str2pydt_matches("m").front().data->utc_offset, hours{1});
}

TEST_F(DateMatches, SameRulesUnderUtc)
{
    // Half an hour before midnight, so that "2h" crosses into the next day: the label shows 01:30
    // and the data has to hold 15 May.
    m_here.set("UTC", instant("UTC", 2026, 5, 14, 23, 30));
    EXPECT_EQ(labels("14.").front(), "2026-5-14: a Thursday this month");
    EXPECT_EQ(labels("2h"), cLabels{"in 2 hour(s): 01:30"});
    EXPECT_EQ(str2pydt_matches("2h").front().data->local(), wall(2026, 5, 15));
    EXPECT_EQ(str2pydt_matches("2h").front().data->utc_offset, seconds{0});
}

TEST_F(DateMatches, TextsThatFitNoRule)
{
    // Several of these are one character away from an accepted text: "14.." from "14.", "3dd" from
    // "3d", "--3" from "-3". The byte \xff is not valid UTF-8 and has to give an empty list too;
    // an exception would fail the test.
    for (const char* text : {"", "   ", "\xff", "14..", "abc", "1.2.3", "--3", "5//x", "3dd", "-0."})
        EXPECT_EQ(labels(text), cLabels{}) << text;
}
