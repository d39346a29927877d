/*
 * Checks the path from typed date text to a stored value and back again. The fixture fixes zone
 * and time; a match provider then turns a fragment into labelled candidates, and interpret_text
 * reduces those to a single value or to null. Values that come from elsewhere go through
 * value_to_fuzzy, date_of_value and fuzzy_of_value, which yield nothing for kinds they cannot use.
 * A picked date carries the marker time 11:11:11.111111, by which has_date_input_time knows it
 * again. The validity rules at the end work on plain arguments and need no clock.
 */
#include "qzDateTimeMatchProviders.hpp"

#include "qzDateTimeFuzzyMatches.hpp"

#include "test_qzDateTimeClock.hpp"

#include <gtest/gtest.h>

using namespace qzDateTimeMatchProviders;
using namespace qzDateTimeTest;
using namespace std::chrono;
using qzDateTime::cDateTime;
using qzDateTime::cFuzzyTimestamp;
using qzValue::cValue;

namespace qzDateTimeMatchProviders_test {

// Thursday, 14 May 2026, 15:07 in Berlin (summer time).
class DateInputLogic : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so relative input has one fixed meaning: "14." is
    // today and "d" is 2026-05-14, whatever day the suite runs on.
    cZoneAndClock m_here{"Europe/Berlin", 2026, 5, 14, 15, 7};
};

// Returns a reference, so the value must outlive its use. A temporary from interpret_text lasts
// just to the end of the expression that reads it.
const cDateTime& as_dt(const cValue& v) { return v.get<cDateTime>(); }

}  // namespace qzDateTimeMatchProviders_test
using namespace qzDateTimeMatchProviders_test;

TEST_F(DateInputLogic, every_date_candidate_carries_the_fixed_time_of_day_in_its_own_offset)
{
    cDateMatchProvider mp;
    // through the fields' entry point: "14." reaches the parser with its dot
    auto found = mp.getMatches("14.");
    // The 14th of this, the next and the last month. The check is fatal because found[0] and
    // found[1] are indexed below.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].label, "2026-5-14: a Thursday this month");
    for (const auto& m : found) {
        // The kind is settled first, since as_dt then reads the value as a cDateTime.
        ASSERT_EQ(m.data.kind(), qzValue::eKind::timestamptz) << m.label;
        EXPECT_EQ(qzDateTime::time_of_day(as_dt(m.data).local()), hours{11} + minutes{11} + seconds{11} + microseconds{111111});
        EXPECT_TRUE(has_date_input_time(as_dt(m.data)));
    }
    EXPECT_EQ(as_dt(found[0].data).local(), wall(2026, 5, 14, 11, 11, 11, 111111));
    // The offset belongs to the candidate's own day: Berlin is two hours ahead of UTC in May, and
    // one hour ahead for the January date below, although the clock stands in summer.
    EXPECT_EQ(as_dt(found[0].data).utc_offset, hours{2});
    EXPECT_EQ(as_dt(found[1].data).local(), wall(2026, 6, 14, 11, 11, 11, 111111));

    // a date in winter keeps its day and its winter offset
    auto winter = mp.getMatches("2026-01-20");
    ASSERT_FALSE(winter.empty());
    EXPECT_EQ(as_dt(winter[0].data).local(), wall(2026, 1, 20, 11, 11, 11, 111111));
    EXPECT_EQ(as_dt(winter[0].data).utc_offset, hours{1});

    // completions stay without data; "*" and blank text offer nothing
    auto completions = mp.getMatches("5/");
    ASSERT_FALSE(completions.empty());
    EXPECT_TRUE(completions[0].data.is_null());
    EXPECT_TRUE(mp.getMatches("*").empty());
    EXPECT_TRUE(mp.getMatches("   ").empty());
    // long fragments are still read as one phrase (no word or substring look-up)
    EXPECT_EQ(mp.getMatches("14 May 2026").size(), 1u);
}

TEST_F(DateInputLogic, the_timestamp_provider_hands_out_fuzzy_timestamps_unchanged)
{
    cMatchProvider_FuzzyTimestamp mp;
    // The parser called directly is the yardstick. Both calls must see the same clock, or relative
    // labels could differ.
    auto direct = qzDateTime::str2fuzzy_timestamp_matches("2026");
    auto found = mp.getMatches("2026");
    ASSERT_EQ(found.size(), direct.size());
    ASSERT_FALSE(found.empty());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].label, direct[i].label);
        auto fts = value_to_fuzzy(found[i].data);
        // Both sides must agree on whether there is data at all. Once they do, a candidate without
        // data has nothing more to compare, and the dereferences below are valid.
        ASSERT_EQ(fts.has_value(), direct[i].data.has_value()) << found[i].label;
        if (!fts) continue;
        EXPECT_EQ(fts->timestamp, direct[i].data->timestamp);
        EXPECT_EQ(fts->accuracy, direct[i].data->accuracy);
        EXPECT_EQ(fts->modifier, direct[i].data->modifier);
    }
    EXPECT_TRUE(mp.getMatches("*").empty());
}

TEST_F(DateInputLogic, fuzzy_timestamps_survive_the_trip_through_a_value)
{
    // The half second is there on purpose: an accuracy of minutes describes the timestamp but must
    // not round it on the way through the value.
    const cFuzzyTimestamp ts(wall(2026, 5, 14, 15, 7, 42, 500000), qzDateTime::acc_minutes, "about");
    auto back = value_to_fuzzy(fuzzy_to_value(ts));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timestamp, ts.timestamp);
    EXPECT_EQ(back->accuracy, qzDateTime::acc_minutes);
    EXPECT_EQ(back->modifier, "about");
    EXPECT_EQ(fuzzy_to_value(ts), fuzzy_to_value(*back));

    // anything else is no fuzzy timestamp
    for (const cValue& v : {cValue(), cValue("2026"), cValue(qzValue::cArray{{cValue(1), cValue(2), cValue(3)}}),
                            cValue(qzValue::cArray{{cValue(qzValue::cNaiveDateTime{ts.timestamp}), cValue(9),
                                                     cValue("")}})})
        EXPECT_FALSE(value_to_fuzzy(v)) << v;

    // what the fields accept as data
    const cDateTime dt = cDateTime::from_local(wall(2026, 5, 14, 15, 7, 42), hours{2});
    EXPECT_EQ(date_of_value(cValue(dt)), dt) << "a plain date-time keeps its own time";
    // A fuzzy timestamp gives up its 15:07:42.5 for the marker time, and only its day counts. The
    // plain date-time above keeps 15:07:42.
    EXPECT_EQ(date_of_value(fuzzy_to_value(ts))->local(), wall(2026, 5, 14, 11, 11, 11, 111111));
    EXPECT_FALSE(date_of_value(cValue("2026-05-14")));
    // A plain date-time counts as exact, so it gets the finest accuracy, and its local wall time
    // becomes the timestamp without the offset.
    EXPECT_EQ(fuzzy_of_value(cValue(dt))->accuracy, qzDateTime::acc_subseconds);
    EXPECT_EQ(fuzzy_of_value(cValue(dt))->timestamp, wall(2026, 5, 14, 15, 7, 42));
    EXPECT_FALSE(fuzzy_of_value(cValue(42)));
}

TEST_F(DateInputLogic, the_text_stands_for_a_value_only_when_it_reads_one_way)
{
    cDateMatchProvider dates;
    struct Case {
        const char* text;
        bool one_value;
    };
    for (const Case& c : {Case{"14.", false},            // this, next and last month
                          Case{"-14.", true},            // only last month
                          Case{"  -14.  ", true},        // stripped
                          Case{"14 May 2026", true},
                          Case{"d", true},
                          Case{"D", true},               // the parser itself ignores the case
                          Case{"*", false},
                          Case{"", false},
                          Case{"nonsense", false}}) {
        // Null covers both failures, no reading and several readings. "14." has three candidates
        // and so yields null, while "-14." has one and yields a value.
        EXPECT_EQ(!interpret_text(dates, c.text).is_null(), c.one_value) << "[" << c.text << "]";
    }
    // The minus sign picks last month, so in May the text means 14 April.
    EXPECT_EQ(as_dt(interpret_text(dates, "-14.")).local(), wall(2026, 4, 14, 11, 11, 11, 111111));

    cMatchProvider_FuzzyTimestamp stamps;
    EXPECT_TRUE(interpret_text(stamps, "nonsense").is_null());
    EXPECT_FALSE(interpret_text(stamps, "14.5.2026 15:07").is_null());
}

TEST_F(DateInputLogic, the_text_a_date_field_shows_reads_back_as_its_day)
{
    cDateMatchProvider dates;
    struct Case {
        const char* text;
        int y;
        unsigned m, d;
    };
    // The field's own form (winter and summer days, with blanks) and the
    // forms it read before.
    for (const Case& c : {Case{"2026-12-20", 2026, 12, 20},
                          Case{" 2026-05-20 ", 2026, 5, 20},
                          Case{"2026.12.20", 2026, 12, 20},
                          Case{"2026/12/20", 2026, 12, 20},
                          Case{"20/12/2026", 2026, 12, 20},
                          Case{"20 December 2026", 2026, 12, 20},
                          Case{"-14.", 2026, 4, 14},
                          Case{"d", 2026, 5, 14}}) {
        SCOPED_TRACE(c.text);
        const cValue v = interpret_text(dates, c.text);
        // Fatal, because a text that was not understood yields null, which as_dt could not read as
        // a date-time.
        ASSERT_EQ(v.kind(), qzValue::eKind::timestamptz);
        EXPECT_EQ(as_dt(v).local(), wall(c.y, c.m, c.d, 11, 11, 11, 111111));
    }
    // What the field writes for a date is what it reads back, and the pick
    // list offers that day once.
    for (const cDateTime& day : {at_date_input_time(cDateTime::from_local(wall(2026, 12, 20), hours{1})),
                                 at_date_input_time(cDateTime::from_local(wall(2027, 7, 1), hours{2}))}) {
        // The loop closes here: a day is written as the field shows it, read again, and must equal
        // the value it started from. One day lies in winter and one in summer, so both offsets are
        // covered.
        const std::string shown = format_date_for_field(day);
        SCOPED_TRACE(shown);
        EXPECT_EQ(interpret_text(dates, shown), cValue(day));
        EXPECT_EQ(dates.getMatches(shown).size(), 1u);
    }
    // A day that does not exist is still refused.
    EXPECT_TRUE(interpret_text(dates, "2026-02-30").is_null());
}

TEST(DateInputRules, validity_before_reading_the_text)
{
    struct Case {
        bool bound;
        const char* text;
        bool allow_empty;
        eDateValidity expected;
    };
    // The cases show which rule wins. A bound value is valid whatever the text says, even "*".
    // Without one, blank text depends on allow_empty, a lone "*" is invalid even where empty is
    // allowed, and other text has to be interpreted first.
    for (const Case& c : {Case{true, "", false, eDateValidity::valid},
                          Case{true, "*", true, eDateValidity::valid},
                          Case{false, "  ", true, eDateValidity::valid},
                          Case{false, "  ", false, eDateValidity::invalid},
                          Case{false, "*", true, eDateValidity::invalid},
                          Case{false, " * ", true, eDateValidity::invalid},
                          Case{false, "14.", true, eDateValidity::interpret}}) {
        EXPECT_EQ(date_validity(c.bound, c.text, c.allow_empty), c.expected)
            << c.bound << " [" << c.text << "] " << c.allow_empty;
    }
}
