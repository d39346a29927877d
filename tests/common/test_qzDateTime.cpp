/*
 * Checks date and time handling against literal expected values: zone facts, conversion of
 * wall-clock times to values with a UTC offset, calendar arithmetic, timestamps of limited
 * accuracy, locale formatting and byte decoding. Tests that depend on zone or time first build a
 * cZoneAndClock, so results do not follow the machine they run on. That guard has to be a named
 * local, because the calls after it read the zone and clock it has set. Start-up facts are shared
 * state: a moved clock alone leaves them as they were, and init() refreshes them. The German test
 * also holds a locale guard for the length of its body.
 */
#include "qzDateTime.hpp"

#include "qzDateTimeParse.hpp"

#include "qzTestGermanLocale.hpp"
#include "test_qzDateTimeClock.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

using namespace qzDateTime;
using namespace qzDateTimeTest;
using namespace std::chrono;

// ---- time-zone facts ------------------------------------------------------------

struct cFactsCase {
    const char* zone;
    int y;
    unsigned m, d;
    // Seconds to add to UTC to get local time, so zones west of Greenwich are negative: New York
    // in winter is -5 * 3600 = -18000.
    int offset;
    // The offset as text, with a sign only when it is negative. The same text is expected as the
    // name of qzCurrentLocalTimezone().
    const char* iso;
    // dst_used tells whether the zone has summer time at all, dst_now whether it applies on the
    // row's date. Berlin in January is therefore true and false.
    bool dst_used, dst_now;
    const char* std_name;
    const char* dst_name;
};

// No init() is called here, so building the guard must already leave the library with the facts of
// the row's zone.
TEST(qzDateTime, FactsTakenAtInit)
{
    const cFactsCase cases[] = {
        {"Europe/Berlin", 2026, 5, 14, 7200, "02:00:00.00", true, true, "CET", "CEST"},
        {"Europe/Berlin", 2026, 1, 14, 3600, "01:00:00.00", true, false, "CET", "CEST"},
        {"UTC", 2026, 5, 14, 0, "00:00:00.00", false, false, "UTC", "UTC"},
        {"America/New_York", 2026, 1, 14, -18000, "-05:00:00.00", true, false, "EST", "EDT"},
        {"Asia/Kolkata", 2026, 5, 14, 19800, "05:30:00.00", false, false, "IST", "IST"},
    };
    for (const auto& c : cases) {
        // Berlin occurs twice, so the month is needed to tell which row failed.
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.m));
        // Built inside the loop, so one row's guard is destroyed before the next row sets its
        // zone.
        cZoneAndClock here(c.zone, c.y, c.m, c.d, 12);
        auto f = local_timezone_facts();
        EXPECT_EQ(f->current_local_utc_offset_in_seconds, c.offset);
        EXPECT_EQ(f->current_local_timezone_interval, seconds{c.offset});
        EXPECT_EQ(f->current_local_iso_numeric_timezone_string, c.iso);
        EXPECT_EQ(f->dst_locally_in_use, c.dst_used);
        EXPECT_EQ(f->dst_currently_in_effect, c.dst_now);
        EXPECT_EQ(f->py_timezone_name, c.std_name);
        // Zones without summer time have no second name to rely on, so only the standard name is
        // compared for them.
        if (c.dst_used) {
            EXPECT_EQ(f->py_dst_timezone_name, c.dst_name);
        }
        EXPECT_EQ(f->current_local_timezone_name, c.zone);   // TZ is set
        EXPECT_EQ(qzCurrentLocalTimezone().offset, seconds{c.offset});
        EXPECT_EQ(qzCurrentLocalTimezone().name, c.iso);
        EXPECT_EQ(pydt_now_here().utc_offset, seconds{c.offset});
        EXPECT_EQ(pydt_now_here().local(), wall(c.y, c.m, c.d, 12));
    }
}

// "Now" uses the offset stored at initialisation, even when the clock passes a change of summer
// time. Code that runs across such a change sees the old offset until init() is called again.
TEST(qzDateTime, NowKeepsTheStartUpOffsetUntilTheNextInit)
{
    cZoneAndClock here("Europe/Berlin", 2026, 3, 29, 1, 30);   // 30 minutes before summer time
    EXPECT_EQ(pydt_now_here().utc_offset, hours{1});
    // 04:00 summer time is 02:00 UTC. With the stored offset of one hour that reads 03:00, and
    // with the refreshed two hours 04:00.
    here.move_clock(instant("Europe/Berlin", 2026, 3, 29, 4, 0));
    EXPECT_EQ(pydt_now_here().utc_offset, hours{1});
    EXPECT_EQ(local_now(), wall(2026, 3, 29, 3, 0));   // the fixed offset's wall clock
    init();
    EXPECT_EQ(pydt_now_here().utc_offset, hours{2});
    EXPECT_EQ(local_now(), wall(2026, 3, 29, 4, 0));
}

// ---- the local rules and the decision that dates keep their day ------------------

TEST(qzDateTime, RuleStringInTzIsServedByTheCLibrary)
{
    // A POSIX rule is no zone of the database: the C library's rules answer.
    cZoneAndClock here("UTC", 2026, 1, 14);
    // Replaces zone and clock together. In a POSIX rule the sign counts westward, so CET-1 means
    // one hour ahead of UTC.
    here.set("CET-1CEST,M3.5.0,M10.5.0/3", instant("Europe/Berlin", 2026, 5, 14, 15, 7));
    auto f = local_timezone_facts();
    EXPECT_EQ(f->current_local_utc_offset_in_seconds, 7200);
    EXPECT_EQ(f->current_local_timezone_interval, hours{2});
    EXPECT_EQ(f->current_local_timezone_name, "CET-1CEST,M3.5.0,M10.5.0/3");
    // The clock stands in May, yet a January date gets the winter offset: the lookup goes by the
    // date passed in, not by the start-up offset.
    EXPECT_EQ(local_utc_offset(wall(2026, 1, 15)), hours{1});
    // On the day of the change itself, 03:30 lies after the clocks went back from 03:00 to 02:00,
    // so it is already winter time.
    EXPECT_EQ(local_utc_offset(wall(2026, 10, 25, 3, 30)), hours{1});
    EXPECT_EQ(local_zone_abbreviation(wall(2026, 7, 1)), "CEST");
    EXPECT_EQ(mxdt2py_dt(wall(2026, 12, 24, 18)).utc_offset, hours{1});
    EXPECT_EQ(pydt_strftime(cDateTime::from_local(wall(2026, 7, 1, 9), hours{2}), {.format = "%H:%M %Z"}),
              "09:00 CEST");
}

TEST(qzDateTime, LocalRulesAroundTheChangesOfSummerTime)
{
    cZoneAndClock here("Europe/Berlin", 2026, 5, 14, 15, 7);
    // An offset_hours of 0 is a marker, not an expected offset: it selects the local mean time
    // check in the loop.
    struct {
        cLocalTime wall;
        int offset_hours;
    } const cases[] = {
        {wall(2026, 3, 29, 0, 0), 1},    // last Sunday of March, before the change
        {wall(2026, 3, 29, 1, 59), 1},
        {wall(2026, 3, 29, 2, 30), 1},   // in the gap: the offset before the change
        {wall(2026, 3, 29, 3, 0), 2},
        {wall(2026, 10, 25, 0, 0), 2},   // last Sunday of October
        {wall(2026, 10, 25, 2, 30), 2},  // repeated hour: the first (summer) reading
        {wall(2026, 10, 25, 3, 0), 1},
        {wall(2026, 10, 26, 0, 0), 1},
        {wall(2037, 7, 1), 2},
        {wall(2040, 7, 1), 2},           // beyond the changes listed one by one
        {wall(2040, 12, 24), 1},
        {wall(2099, 3, 29, 3, 0), 2},    // last Sunday of March 2099
        {wall(2099, 3, 28, 23, 0), 1},
        {wall(1850, 3, 1), 0},           // local mean time, less than an hour
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(full_text(c.wall));
        if (c.offset_hours == 0) {
            // Local mean time is 3208 seconds ahead of UTC, which whole hours cannot express, so
            // this row is compared in seconds and skips the checks below.
            EXPECT_EQ(local_utc_offset(c.wall), seconds{53 * 60 + 28});
            continue;
        }
        EXPECT_EQ(local_utc_offset(c.wall), hours{c.offset_hours});
        // localize() must choose the same offset as local_utc_offset(), also in the gap and the
        // repeated hour. 02:30 on 29 March takes +1 and so means 01:30 UTC.
        EXPECT_EQ(localize(c.wall).utc_offset, hours{c.offset_hours});
    }
    EXPECT_EQ(local_zone_abbreviation(wall(2026, 1, 1)), "CET");
    EXPECT_EQ(local_zone_abbreviation(wall(2026, 7, 1)), "CEST");
    EXPECT_EQ(local_zone_abbreviation(wall(2050, 7, 1)), "CEST");
}

TEST(qzDateTime, DatesBecomeZonedWithTheirOwnDaysOffset)
{
    // Summer at start-up; a winter date must not slip to the day before.
    cZoneAndClock here("Europe/Berlin", 2026, 5, 14, 15, 7);
    // Both conversions must give midnight of the same day: mxdt2py_dt drops the 17:45, and
    // wxDate2py_dt counts months from 0, so 0 is January.
    for (auto dt : {mxdt2py_dt(wall(2026, 1, 15, 17, 45)), wxDate2py_dt(2026, 0, 15)}) {
        EXPECT_EQ(dt.utc_offset, hours{1});
        EXPECT_EQ(dt.local(), wall(2026, 1, 15));
        // Midnight at +1 is 23:00 UTC the day before. With the start-up offset of +2 it would be
        // 22:00 UTC, which reads as 23:00 on 14 January in winter time: the wrong day.
        EXPECT_EQ(dt.utc, instant("UTC", 2026, 1, 14, 23));
        EXPECT_EQ(dt.in_offset(hours{1}).date(), year{2026} / January / 15);
    }
    // Winter at start-up, summer date.
    here.set("Europe/Berlin", instant("Europe/Berlin", 2026, 1, 14, 9));
    // Month 6 counted from 0 is July.
    auto summer = wxDate2py_dt(2026, 6, 1);
    EXPECT_EQ(summer.utc_offset, hours{2});
    EXPECT_EQ(summer.local(), wall(2026, 7, 1));
    // A value that already has an offset comes back equal, so converting twice does no harm.
    EXPECT_EQ(mxdt2py_dt(summer), summer);
}

TEST(qzDateTime, InvalidToolkitDateNamesItsFields)
{
    cZoneAndClock here("UTC", 2026, 5, 14);
    // With months counted from 0 these are 30 February, a month past December, a negative month
    // and day 0. The first row spells out std::tuple to fix the element type for the others.
    for (auto [y, m, d] : {std::tuple{2026, 1, 30}, {2026, 12, 1}, {2026, -1, 1}, {2026, 3, 0}}) {
        try {
            wxDate2py_dt(y, m, d);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "accepted " << y << "/" << m << "/" << d;
        } catch (const std::invalid_argument& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find("year [" + std::to_string(y) + "]"), std::string::npos) << msg;
            // The message repeats the month as it was passed in, still counted from 0.
            EXPECT_NE(msg.find("month [" + std::to_string(m) + "]"), std::string::npos) << msg;
            EXPECT_NE(msg.find("day [" + std::to_string(d) + "]"), std::string::npos) << msg;
        }
    }
    // The counterpart: month 1 is February, and 2028 is a leap year, so day 29 is accepted.
    EXPECT_EQ(wxDate2py_dt(2028, 1, 29).local(), wall(2028, 2, 29));
}

// ---- calendar arithmetic ----------------------------------------------------------

TEST(qzDateTime, CalendarArithmeticOnZonedValues)
{
    // The offset is given explicitly, so this test needs no zone or clock guard.
    auto at = [](cLocalTime w) { return cDateTime::from_local(w, hours{1}); };
    auto jan31 = at(wall(2026, 1, 31, 8, 30));
    // The day is cut to the length of the target month: 31 January gives 28 February, 25 months on
    // gives 29 February in leap year 2028, and two months back gives 30 November.
    EXPECT_EQ(jan31.add_months(1).local(), wall(2026, 2, 28, 8, 30));
    EXPECT_EQ(jan31.add_months(25).local(), wall(2028, 2, 29, 8, 30));
    EXPECT_EQ(jan31.add_months(-2).local(), wall(2025, 11, 30, 8, 30));
    EXPECT_EQ(at(wall(2028, 2, 29)).add_years(1).local(), wall(2029, 2, 28));
    EXPECT_EQ(jan31.add_months(1).utc_offset, hours{1});

    auto may14 = at(wall(2026, 5, 14, 15, 7));   // a Thursday
    EXPECT_EQ(may14.with_day(1).local(), wall(2026, 5, 1, 15, 7));
    // Unlike add_months, with_day does not shorten the day: 31 April is refused.
    EXPECT_THROW(at(wall(2026, 4, 2)).with_day(31), std::invalid_argument);
    // Weekdays run from 1 for Monday to 7 for Sunday. An optional second argument shifts by whole
    // weeks, so Sunday one week on is 17 + 7 = 24 May.
    EXPECT_EQ(may14.weekday_of_week(1).local(), wall(2026, 5, 11, 15, 7));
    EXPECT_EQ(may14.weekday_of_week(7).local(), wall(2026, 5, 17, 15, 7));
    EXPECT_EQ(may14.weekday_of_week(7, 1).local(), wall(2026, 5, 24, 15, 7));
    EXPECT_EQ(may14.weekday_of_week(1, -1).local(), wall(2026, 5, 4, 15, 7));
    // A Sunday belongs to the week that began the Monday before.
    EXPECT_EQ(at(wall(2026, 5, 17)).weekday_of_week(1).local(), wall(2026, 5, 11));
    EXPECT_THROW(may14.weekday_of_week(0), std::invalid_argument);

    EXPECT_EQ(cDateTime::from_local(wall(2026, 5, 14, 15, 7, 42, 500000), hours{2}).iso_text(),
              "2026-05-14 15:07:42.500000+02:00");
    // The sign covers hours and minutes together: minus five and a half hours reads -05:30.
    EXPECT_EQ(cDateTime::from_local(wall(2026, 1, 2), -hours{5} - minutes{30}).iso_text(),
              "2026-01-02 00:00:00.000000-05:30");
}

// ---- fuzzy timestamp ----------------------------------------------------------------

TEST(qzDateTime, FuzzyTimestampFormatsByAccuracy)
{
    cZoneAndClock here("Europe/Berlin", 2026, 5, 14, 15, 7);
    const cLocalTime ts = wall(2026, 5, 14, 15, 7, 42, 369000);
    // Accuracies run from 1 to 8, hence the index acc - 1. Months and weeks share the form
    // "05/2026", and the fraction is cut, not rounded: .369 gives .36.
    const char* expected[] = {"2026",       "05/2026",          "05/2026",
                              "2026-05-14", "2026-05-14 03PM",  "2026-05-14 15:07",
                              "2026-05-14 15:07:42", "2026-05-14 15:07:42.36"};
    for (int acc = acc_years; acc <= acc_subseconds; ++acc) {
        cFuzzyTimestamp value(ts, acc);
        EXPECT_EQ(value.format_accurately(), expected[acc - 1]) << accuracy_name(acc);
        EXPECT_EQ(value.to_string(), expected[acc - 1]);
    }
    EXPECT_EQ(cFuzzyTimestamp(wall(2026, 5, 14, 9, 5), acc_hours).format_accurately(), "2026-05-14 09AM");
    // Hours use the twelve-hour clock, so just after midnight reads 12AM.
    EXPECT_EQ(cFuzzyTimestamp(wall(2026, 5, 14, 0, 5), acc_hours).format_accurately(), "2026-05-14 12AM");

    cFuzzyTimestamp broken(ts, acc_days);
    // The field can be changed after the constructor has checked it, so format_accurately() has to
    // check again.
    broken.accuracy = 9;
    EXPECT_THROW(broken.format_accurately(), std::invalid_argument);
    EXPECT_THROW(cFuzzyTimestamp(ts, 0), std::invalid_argument);
    EXPECT_THROW(cFuzzyTimestamp(ts, 9), std::invalid_argument);
}

TEST(qzDateTime, FuzzyTimestampConstructionAndConversion)
{
    cZoneAndClock here("Europe/Berlin", 2026, 5, 14, 15, 7);

    // From a zoned value: its own wall clock, without the fraction.
    auto zoned = cDateTime::from_local(wall(2026, 5, 14, 15, 7, 42, 987654), hours{5});
    cFuzzyTimestamp from_zoned(zoned);
    // The value keeps 15:07 from its own +5 offset and is not moved to Berlin time. The .00 shows
    // that the 987654 microseconds were dropped.
    EXPECT_EQ(from_zoned.format_accurately(), "2026-05-14 15:07:42.00");

    cFuzzyTimestamp half(wall(2026, 5, 14, 15, 7, 42, 500000));
    auto pydt = half.get_pydt();
    EXPECT_EQ(pydt.local(), wall(2026, 5, 14, 15, 7, 42, 500000));
    EXPECT_EQ(pydt.utc_offset, hours{2});
    EXPECT_EQ(half.get_mxdt(), wall(2026, 5, 14, 15, 7, 42, 500000));
    // A winter timestamp goes to the database with the winter offset.
    EXPECT_EQ(cFuzzyTimestamp(wall(2026, 12, 24, 18)).get_pydt().utc_offset, hours{1});

    // Without a timestamp: now, whatever accuracy and modifier were given.
    cFuzzyTimestamp now(std::nullopt, acc_years, "summer");
    EXPECT_EQ(now.accuracy, acc_subseconds);
    EXPECT_EQ(now.modifier, "");
    EXPECT_EQ(now.timestamp, wall(2026, 5, 14, 15, 7));
    EXPECT_EQ(cFuzzyTimestamp().timestamp, wall(2026, 5, 14, 15, 7));

    cFuzzyTimestamp days(wall(2026, 5, 14, 15, 7, 42), acc_days, "summer");
    // The requested pattern counts at accuracy acc_seconds. At days and at subseconds the
    // timestamp's own form is returned instead.
    EXPECT_EQ(days.strftime("%d.%m.%Y"), "2026-05-14");
    days.accuracy = acc_seconds;
    EXPECT_EQ(days.strftime("%d.%m.%Y"), "14.05.2026");
    EXPECT_EQ(days.Format("%H:%M %Z"), "15:07 CEST");
    days.accuracy = acc_subseconds;
    EXPECT_EQ(days.Format("%d.%m.%Y"), "2026-05-14 15:07:42.00");

    std::string debug = cFuzzyTimestamp(wall(2026, 5, 14), acc_days, "summer").debug_form();
    // rfind with position 0 only tests the start of the text, which leaves out the address after
    // 0x because it differs from run to run.
    EXPECT_EQ(debug.rfind("<[cFuzzyTimestamp]: timestamp [2026-05-14 00:00:00.000000 CEST], "
                          "accuracy [4] (days), modifier [summer] at 0x", 0),
              0u)
        << debug;
}

// ---- locale formatting ---------------------------------------------------------------

TEST(qzDateTime, LocaleFormattingAndItsIsoFallBack)
{
    cZoneAndClock here("Europe/Berlin", 2026, 5, 14, 15, 7);
    auto dt = cDateTime::from_local(wall(2026, 5, 14, 15, 7, 42), hours{2});
    EXPECT_EQ(pydt_strftime(dt), "Thu May 14 15:07:42 2026");
    EXPECT_EQ(pydt_strftime(dt, {.format = "%A, %d. %B %Y %z %Z"}), "Thursday, 14. May 2026 +0200 CEST");
    // A value shown in an offset the local rules do not give is named by it.
    EXPECT_EQ(pydt_strftime(dt.in_offset(hours{5} + minutes{30}), {.format = "%H:%M %z %Z"}),
              "18:37 +0530 +05:30");
    // C's strftime returns 0 both for an empty result and for a buffer that is too small, so 0
    // alone must not trigger the ISO fallback.
    EXPECT_EQ(pydt_strftime(dt, {.format = "%p"}), "PM");   // empty results are results too

    // A text the platform refuses (it outgrows what strftime may produce)
    // falls back to the ISO form of the accuracy.
    std::string huge;
    // Each %c yields 24 characters here, so the whole text would need 14400.
    for (int i = 0; i < 600; ++i) huge += "%c";
    auto dob = cDateTime::from_local(wall(1850, 3, 1, 11, 11, 11), seconds{3208});
    EXPECT_EQ(pydt_strftime(dob, {.format = huge, .accuracy = acc_days}), "1850-03-01");
    EXPECT_EQ(pydt_strftime(dob, {.format = huge, .accuracy = acc_minutes}), "1850-03-01 11:11");
    // Without an accuracy the fallback goes down to seconds, while format_dob falls back to the
    // date alone.
    EXPECT_EQ(pydt_strftime(dob, {.format = huge}), "1850-03-01 11:11:11");
    EXPECT_EQ(format_dob(dob, {.format = huge}), "1850-03-01");
    EXPECT_EQ(format_dob(dob, {.format = "%d.%m.%Y"}), "01.03.1850");
    // The locale's date keeps all four digits of the year (C: "%m/%d/%y").
    EXPECT_EQ(format_dob(dob), "03/01/1850");
    struct cCase {
        const char* format;
        const char* text;
    };
    // Widening the year applies to %x wherever it stands in the pattern, but an escaped %%x stays
    // literal text and a %y written by the caller keeps two digits.
    for (const auto& c : std::vector<cCase>{{"%x", "05/14/2026"},
                                            {"%x  %H:%M", "05/14/2026  15:07"},
                                            {"(%x|%x)", "(05/14/2026|05/14/2026)"},
                                            {"%%x %y", "%x 26"}})
        EXPECT_EQ(pydt_strftime(dt, {.format = c.format}), c.text) << c.format;

    EXPECT_EQ(format_dob(std::nullopt), "** DOB unknown **");
    EXPECT_EQ(format_dob(std::nullopt, {.none_string = "?"}), "?");
}

// On a German workstation the patterns that leave the date to the locale
// (its date, its date and time, month and weekday names) read German; the
// fixed patterns and the fuzzy timestamp's forms do not move, and numbers
// keep their point.
TEST(qzDateTime, AGermanLocaleDecidesLocaleDatesOnly)
{
    qzTestGermanLocale::cGuard german;
    // GTEST_SKIP returns from the test body, so the expectations below run only with the German
    // locale active.
    if (!german.active()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    cZoneAndClock here("Europe/Berlin", 2026, 12, 17, 15, 7);
    // Day 17 cannot be mistaken for a month, so a swapped order of day and month would show.
    const auto dt = cDateTime::from_local(wall(2026, 12, 17, 15, 7, 42), hours{1});
    struct cCase {
        const char* format;
        const char* text;
    };
    for (const auto& c : std::vector<cCase>{
             {"%x", "17.12.2026"},
             {"%x %H:%M", "17.12.2026 15:07"},
             {"%c", "Do 17 Dez 2026 15:07:42 CET"},
             {"%A, %d. %B %Y (%x)", "Donnerstag, 17. Dezember 2026 (17.12.2026)"},
             {"%d.%b %Y", "17.Dez 2026"},
             {"%Y %B %d", "2026 Dezember 17"},
             {"%a, %b %d %Y", "Do, Dez 17 2026"},
             // named numeric patterns stay as written
             {"%Y-%m-%d", "2026-12-17"},
             {"%Y-%m-%d %H:%M", "2026-12-17 15:07"},
             {"%m/%Y", "12/2026"},
             {".%Y%m%d-%H%M%S", ".20261217-150742"},
         })
        EXPECT_EQ(pydt_strftime(dt, {.format = c.format}), c.text) << c.format;
    EXPECT_EQ(format_dob(dt), "17.12.2026");
    EXPECT_EQ(local_strftime(dt.local(), {.format = "%x"}), "17.12.2026");
    EXPECT_EQ(weekday_name(dt.local()), "Donnerstag");
    EXPECT_EQ(month_name(dt.local()), "Dezember");

    const std::pair<int, const char*> accurate[] = {
        {acc_years, "2026"},
        {acc_months, "12/2026"},
        {acc_days, "2026-12-17"},
        {acc_minutes, "2026-12-17 15:07"},
        {acc_seconds, "2026-12-17 15:07:42"},
    };
    for (const auto& [accuracy, text] : accurate)
        EXPECT_EQ(cFuzzyTimestamp(dt.local(), accuracy).format_accurately(), text) << accuracy;
    EXPECT_EQ(dt.iso_text(), "2026-12-17 15:07:42.000000+01:00");

    // The C library's number conventions are untouched by the German ones.
    EXPECT_EQ(std::to_string(2.5), "2.500000");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 2.5);
    EXPECT_STREQ(buf, "2.5");
    // Under a decimal comma std::stod would stop at the point and return 37, and the texts above
    // would read 2,500000 and 2,5.
    EXPECT_DOUBLE_EQ(std::stod("37.5"), 37.5);
}

TEST(qzDateTime, DecodingReplacesWhatCannotBeRead)
{
    EXPECT_EQ(decode("M\xE4rz", "ISO-8859-1"), "M\u00e4rz");
    // This byte is the euro sign in ISO-8859-15 but the general currency sign in ISO-8859-1, so
    // the two encodings must be kept apart.
    EXPECT_EQ(decode("\xA4", "ISO-8859-15"), "\u20ac");
    // The literal is split because a hex escape would otherwise take the following b as another
    // digit.
    EXPECT_EQ(decode("a\xFF" "b", "UTF-8"), "a\uFFFD" "b");
    // Each unreadable byte gets its own replacement character, so the two bytes of the cut-off
    // sequence give two.
    EXPECT_EQ(decode("\xC3\xA4\xE2\x82", "utf8"), "\u00e4\uFFFD\uFFFD");   // cut-off sequence
    EXPECT_EQ(decode("\xC0\xAF", "UTF-8"), "\uFFFD\uFFFD");               // over-long form
    EXPECT_EQ(decode("M\xE4rz", "ANSI_X3.4-1968"), "M\uFFFDrz");
    EXPECT_EQ(decode("a\x81z", "CP1252"), "a\uFFFDz");                    // undefined in that code page
    // An unknown encoding name does not throw: the bytes are read as UTF-8.
    EXPECT_EQ(decode("M\xC3\xA4rz", "no-such-encoding"), "M\u00e4rz");
}

TEST(qzDateTime, AccuracyNames)
{
    EXPECT_EQ(accuracy_name(acc_years), "years");
    EXPECT_EQ(accuracy_name(acc_weeks), "weeks");
    EXPECT_EQ(accuracy_name(acc_subseconds), "subseconds");
    EXPECT_THROW(accuracy_name(0), std::invalid_argument);
}
