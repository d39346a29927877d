/*
 * Pins down how a database value is built, compared, copied, read and printed, and how a result
 * carries a failure. Values are made through the converting constructors, then read back by kind,
 * by typed accessor or as text, and a wrong accessor has to throw instead of converting silently.
 * Numerics get tests of their own, since they keep their text exactly but compare by value. The
 * last test covers the result type, whose failures pass from one value type to another. The tests
 * need no database and share no state.
 */
#include "qzResult.hpp"
#include "qzValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

using namespace qzValue;
using namespace std::chrono;

namespace {

// Takes the time of day as the clock at that offset shows it and subtracts the offset to get the
// UTC instant: 13:05 at +1h is kept as 12:05 UTC together with 3600 s. The offset has to be kept
// as well, since the text form prints local time.
qzDateTime::cDateTime at(sys_days day, microseconds tod, seconds offset)
{
    return {qzDateTime::cUtcTime(day) + tod - offset, offset};
}

}  // namespace

TEST(qzValue, NullIsNeverEmptyTextOrZero)
{
    cValue null;
    EXPECT_TRUE(null.is_null());
    EXPECT_NE(null, cValue(""));
    EXPECT_NE(null, cValue(0));
    EXPECT_NE(null, cValue(false));
    EXPECT_EQ(null, cValue(nullptr));
    EXPECT_EQ(null, cValue(std::optional<int>{}));
    // A null C string has to become the null value; building a std::string from it would be
    // undefined behaviour.
    EXPECT_EQ(cValue(static_cast<const char*>(nullptr)), null);
    EXPECT_THROW((void)null.as_text(), cKindError);
    EXPECT_THROW((void)null.as_int(), cKindError);
    EXPECT_THROW((void)null.as_bool(), cKindError);
    EXPECT_THROW((void)null.as_double(), cKindError);
    // Text output is the one reading here that accepts null, so values can be logged without
    // checking them first; the typed accessors above throw.
    EXPECT_EQ(null.to_text(), "NULL");
}

TEST(qzValue, KindsAndTextForms)
{
    struct cCase {
        cValue value;
        eKind kind;
        std::string text;
    };
    // Years before 1 are counted with a year 0, which is 1 BC, so year -43 prints as 1 + 43 = 0044
    // BC. In arrays, the text "NULL", empty text and text with spaces, quotes or backslashes are
    // quoted; without quotes the text "NULL" would look like a null element. Bytes in an array are
    // quoted too, with the backslash of \x doubled. A tuple prints its text bare.
    const std::vector<cCase> cases = {
        {true, eKind::boolean, "true"},
        {-42, eKind::integer, "-42"},
        {static_cast<unsigned char>(200), eKind::integer, "200"},
        {INT64_MIN, eKind::integer, "-9223372036854775808"},
        {cNumeric("-12.50"), eKind::numeric, "-12.50"},
        {0.1, eKind::floating, "0.1"},
        {1e300, eKind::floating, "1e+300"},
        {HUGE_VAL, eKind::floating, "Infinity"},
        {-HUGE_VAL, eKind::floating, "-Infinity"},
        {std::nan(""), eKind::floating, "NaN"},
        {"Grüße", eKind::text, "Grüße"},
        {std::string(), eKind::text, ""},
        {cBytes{std::byte{0x0a}, std::byte{0xff}, std::byte{0}}, eKind::bytes, "\\x0aff00"},
        {cBytes{}, eKind::bytes, "\\x"},
        {year_month_day{2024y / 2 / 29}, eKind::date, "2024-02-29"},
        {year_month_day{year(-43) / 3 / 15}, eKind::date, "0044-03-15 BC"},
        {cTime{13h + 5min}, eKind::time, "13:05:00"},
        {cTime{24h}, eKind::time, "24:00:00"},
        {cTime{1s + 250ms}, eKind::time, "00:00:01.25"},
        {cTime{1us}, eKind::time, "00:00:00.000001"},
        {at(sys_days{2024y / 1 / 31}, 13h + 5min, 1h), eKind::timestamptz, "2024-01-31T13:05:00+01:00"},
        {at(sys_days{1999y / 12 / 31}, 23h + 59min + 59s + 999999us, -(3h + 30min)), eKind::timestamptz,
         "1999-12-31T23:59:59.999999-03:30"},
        {at(sys_days{1890y / 6 / 1}, 12h, 53min + 28s), eKind::timestamptz, "1890-06-01T12:00:00+00:53:28"},
        {cNaiveDateTime{local_days{2024y / 1 / 31} + 8h}, eKind::timestamp, "2024-01-31T08:00:00"},
        {cArray{{1, cValue(), 3}}, eKind::array, "{1,NULL,3}"},
        {cArray{{"a b", "x\"y", "back\\slash", "NULL", "", "plain"}}, eKind::array,
         R"({"a b","x\"y","back\\slash","NULL","","plain"})"},
        {cArray{{cArray{{1, 2}}, cArray{{3, 4}}}}, eKind::array, "{{1,2},{3,4}}"},
        {cArray{{cBytes{std::byte{1}}}}, eKind::array, R"({"\\x01"})"},
        {cArray{{year_month_day{year(-1) / 1 / 1}}}, eKind::array, R"({"0002-01-01 BC"})"},
        {cArray{}, eKind::array, "{}"},
        {cTuple{{1, "a"}}, eKind::tuple, "(1, a)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.kind(), c.kind) << c.text;
        EXPECT_EQ(c.value.to_text(), c.text);
    }
}

// The same forms the server prints in its default interval style.
TEST(qzValue, IntervalTextFollowsServerStyle)
{
    // The three parts are months, days and microseconds, and they are never carried into each
    // other: 100 hours stay 100:00:00 and don't become 4 days. Only months are split for display,
    // 14 into 1 year 2 mons.
    struct cCase {
        cInterval value;
        std::string text;
    };
    // A positive time after negative days gets a plus sign, as in "-1 days +02:03:00", or it would
    // read as negative too. The singular is used for exactly 1, so -1 gives "-1 days" and "-1
    // years".
    const std::vector<cCase> cases = {
        {{}, "00:00:00"},
        {{14, 3, (4 * 3600 + 5 * 60 + 6) * 1'000'000LL + 789'000}, "1 year 2 mons 3 days 04:05:06.789"},
        {{0, -1, (2 * 3600 + 3 * 60) * 1'000'000LL}, "-1 days +02:03:00"},
        {{0, 1, -1'000'000}, "1 day -00:00:01"},
        {{-14, 0, 0}, "-1 years -2 mons"},
        {{1, 0, 0}, "1 mon"},
        {{0, 0, 100LL * 3600 * 1'000'000}, "100:00:00"},
        {{0, 0, -1}, "-00:00:00.000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(cValue(c.value).to_text(), c.text);
}

TEST(qzValue, NumericIsExactAndComparedByValue)
{
    // Equality ignores trailing zeros, exponent notation and the sign of zero, while the text form
    // returns the digits as they were given: 123456789012345678.90 keeps its last zero.
    EXPECT_EQ(cNumeric("1.50"), cNumeric("1.5"));
    EXPECT_EQ(cNumeric("15e-1"), cNumeric("1.5"));
    EXPECT_EQ(cNumeric("-0.0"), cNumeric("0"));
    EXPECT_NE(cNumeric("1.5"), cNumeric("-1.5"));
    EXPECT_NE(cNumeric("10"), cNumeric("1"));
    EXPECT_EQ(cNumeric("NaN"), cNumeric("nan"));
    EXPECT_EQ(cValue(cNumeric("123456789012345678.90")).to_text(), "123456789012345678.90");
    for (const char* bad : {"", "abc", "1.2.3", "--1", "1e", ".", "1 "})
        EXPECT_THROW(cNumeric{bad}, std::invalid_argument) << bad;

    // A numeric is read as an integer only when nothing is lost: 42.000 passes and 42.5 throws.
    // 9223372036854775808 is one above INT64_MAX and throws as well, while its negative is exactly
    // INT64_MIN and fits.
    EXPECT_EQ(cValue(cNumeric("42.000")).as_int(), 42);
    EXPECT_EQ(cValue(cNumeric("-9223372036854775808")).as_int(), INT64_MIN);
    EXPECT_THROW((void)cValue(cNumeric("42.5")).as_int(), cKindError);
    EXPECT_THROW((void)cValue(cNumeric("9223372036854775808")).as_int(), cKindError);
    EXPECT_DOUBLE_EQ(cValue(cNumeric("+2.5")).as_double(), 2.5);
    EXPECT_EQ(cValue(7).as_numeric(), cNumeric("7"));
}

TEST(qzValue, NumericTextIsCheckedAndReadAsDouble)
{
    // A sign is accepted before infinity but not before NaN, and a digit is needed on at least one
    // side of the point: ".5" and "5." pass, "." and ".e1" don't.
    for (const char* good : {".5", "5.", "1e+5", "-2E-3", "0", "-0.000", "NaN", "inf", "+Infinity", "-Infinity"})
        EXPECT_NO_THROW(cNumeric{good}) << good;
    for (const char* bad : {"+nan", "-NaN", "e5", "1e5.0", "1.5x", "+", "-", ".e1", "1e+", " 1", "infinite"})
        EXPECT_THROW(cNumeric{bad}, std::invalid_argument) << bad;

    struct cCase {
        std::string text;
        double expected;
    };
    const std::string huge = "1" + std::string(400, '0');  // numerics have room for far more digits
    // Numbers beyond the range of a double, which ends near 1.8e308, become infinity with their
    // sign, and those too small become 0; neither throws. Both are tried as plain digits and with
    // an exponent.
    const std::vector<cCase> cases = {
        {"-12.50", -12.5},       {"15e-1", 1.5},          {"+2.5", 2.5},  {"Infinity", HUGE_VAL},
        {"-Infinity", -HUGE_VAL}, {huge, HUGE_VAL},        {"-" + huge + ".5", -HUGE_VAL},
        {"1e400", HUGE_VAL},     {"1e-400", 0.0},         {"0." + std::string(400, '0') + "1", 0.0},
    };
    for (const auto& c : cases) EXPECT_EQ(cValue(cNumeric(c.text)).as_double(), c.expected) << c.text;
    // NaN stays out of the table because a double NaN is not equal to itself, so EXPECT_EQ would
    // fail.
    EXPECT_TRUE(std::isnan(cValue(cNumeric("NaN")).as_double()));
}

// Values are copied and moved into rows, maps and signal arguments: every
// kind must arrive whole, the source of a copy unchanged.
TEST(qzValue, CopiesAndMovesKeepKindAndContent)
{
    const std::string long_text(100, 'x');  // beyond any small-string buffer
    // One value of each kind, with null and NUL bytes included, so a kind whose copy or move is
    // wrong shows up here. A new kind needs a line of its own.
    const std::vector<cValue> values = {
        cValue(),
        false,
        INT64_MAX,
        cNumeric("-123456789012345678901234567890.5"),
        0.25,
        long_text,
        std::string_view("a\0b", 3),
        cBytes{std::byte{0}, std::byte{1}, std::byte{0}},
        year_month_day{2024y / 2 / 29},
        cTime{13h},
        at(sys_days{2024y / 1 / 31}, 13h, 1h),
        cNaiveDateTime{local_days{2024y / 1 / 31} + 8h},
        cInterval{1, 2, 3},
        cArray{{1, cValue(), long_text}},
        cTuple{{"a", 2}},
    };
    for (const auto& v : values) {
        const cValue copy = v;
        EXPECT_EQ(copy, v) << v;
        EXPECT_EQ(copy.kind(), v.kind());
        cValue source = copy;
        const cValue moved = std::move(source);
        EXPECT_EQ(moved, v) << v;
        // Starts as an integer so that the assignment has to replace one kind by another, not just
        // overwrite content of the same kind.
        cValue assigned = 7;
        assigned = moved;
        EXPECT_EQ(assigned, v) << v;
        // Overwrites the assigned value and then looks at the one it was copied from, which would
        // change too if the two shared storage.
        assigned = cValue("other");
        EXPECT_EQ(moved, v) << "a copy shares nothing with its source: " << v;
    }
    // built in place or converted: one value
    EXPECT_EQ(cValue(std::in_place_type<cNumeric>, "1.50"), cValue(cNumeric("1.5")));
    EXPECT_EQ(cValue(std::in_place_type<std::string>, long_text), cValue(long_text));
    // Building in place checks the text just as the cNumeric constructor does, so a decimal comma
    // is refused here too.
    EXPECT_THROW(cValue(std::in_place_type<cNumeric>, "1,5"), std::invalid_argument);
}

TEST(qzValue, TextAndBytesKeepNulBytes)
{
    // The length 3 is given explicitly, since a string built from the bare literal would end at
    // the NUL and hold just "a".
    const std::string with_nul("a\0b", 3);
    EXPECT_EQ(cValue(with_nul).as_text().size(), 3u);
    EXPECT_EQ(cValue(std::string_view(with_nul)).as_text(), with_nul);
    EXPECT_EQ(cValue(std::in_place_type<std::string>, with_nul.data(), with_nul.size()).as_text(), with_nul);
    EXPECT_NE(cValue(with_nul), cValue("a"));
    EXPECT_EQ(cValue(with_nul.c_str()).as_text(), "a");  // a C string ends at its NUL

    const cBytes bytes{std::byte{'a'}, std::byte{0}, std::byte{0}, std::byte{'b'}};
    const cValue v(bytes);
    EXPECT_EQ(v.get<cBytes>().size(), 4u);
    EXPECT_EQ(v.to_text(), "\\x61000062");
    EXPECT_NE(v, cValue(cBytes{std::byte{'a'}}));
}

TEST(qzValue, EqualityIsByKindAndContent)
{
    EXPECT_NE(cValue(1), cValue(1.0));
    EXPECT_NE(cValue(1), cValue(cNumeric("1")));
    EXPECT_NE(cValue("1"), cValue(1));
    // Unlike plain doubles, two NaN values are equal here; otherwise a copy of such a value would
    // count as different from its source.
    EXPECT_EQ(cValue(std::nan("")), cValue(std::nan("")));
    EXPECT_NE(cValue(cArray{{1, 2}}), cValue(cTuple{{1, 2}}));
    EXPECT_EQ(cValue(cArray{{1, cValue()}}), cValue(cArray{{1, cValue()}}));
    EXPECT_NE(cValue(cArray{{1, cValue()}}), cValue(cArray{{1, 0}}));
    // one instant shown in two offsets is one value
    EXPECT_EQ(cValue(at(sys_days{2024y / 1 / 1}, 12h, 1h)), cValue(at(sys_days{2024y / 1 / 1}, 11h, 0h)));
    // Intervals are compared part by part, so a month is not 30 days, although the server's own =
    // operator treats the two as equal.
    EXPECT_NE(cValue(cInterval{1, 0, 0}), cValue(cInterval{0, 30, 0}));
}

TEST(qzValue, AccessorsRefuseOtherKinds)
{
    cValue text("12");
    EXPECT_EQ(text.as_text(), "12");
    EXPECT_THROW((void)text.as_int(), cKindError);
    EXPECT_THROW((void)text.get<std::int64_t>(), cKindError);
    // get_if reports a wrong kind with a null pointer where get throws, so callers can test for a
    // kind without catching anything.
    EXPECT_EQ(text.get_if<std::int64_t>(), nullptr);
    EXPECT_THROW((void)cValue(1).as_bool(), cKindError);
    // An integer can be read as a double, even though the values 1 and 1.0 are not equal.
    EXPECT_DOUBLE_EQ(cValue(3).as_double(), 3.0);
    EXPECT_EQ(cValue(std::optional<std::string>("x")).as_text(), "x");
    try {
        (void)cValue(true).as_text();
        // Reached only if as_text() didn't throw.
        FAIL();
    } catch (const cKindError& e) {
        EXPECT_STREQ(e.what(), "value of kind [boolean] is not [text]");
    }
    // Integers are held as signed 64-bit, so an unsigned value above INT64_MAX is refused on
    // construction instead of wrapping to -1.
    EXPECT_THROW(cValue(static_cast<unsigned long long>(UINT64_MAX)), std::out_of_range);
}

TEST(qzResult, FailureCarriesItsKindAndMessageAndNoValue)
{
    using qzResult::cResult;
    using qzResult::eFailure;
    auto ok = cResult<int>::success(3);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), 3);
    EXPECT_FALSE(ok.is_conflict());
    // Callers have to check ok() first: asking a success for its kind throws, just as asking a
    // failure for its value does.
    EXPECT_THROW((void)ok.kind(), std::logic_error) << "a success has no kind of failure";
    EXPECT_THROW((void)cResult<void>::success().kind(), std::logic_error);

    auto bad = cResult<int>::failure("row in use", eFailure::conflict);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.kind(), eFailure::conflict);
    EXPECT_TRUE(bad.is_conflict());
    EXPECT_EQ(bad.message(), "row in use");
    EXPECT_THROW((void)bad.value(), std::logic_error);
    EXPECT_EQ(cResult<void>::failure("x").kind(), eFailure::other) << "a failure is of no particular kind unless told";
    EXPECT_TRUE(cResult<void>::success().ok());

    // Each kind survives the hand-over to a result of another type, and only
    // a conflict is one.
    for (eFailure kind : {eFailure::conflict, eFailure::refused, eFailure::connection_lost, eFailure::cancelled,
                          eFailure::other}) {
        SCOPED_TRACE(qzResult::name(kind));
        auto step = cResult<void>::failure("step", kind);
        // Carries kind and message over to a result of another value type, so a function can hand
        // on the failure of one of its steps. The last line of the loop takes it back to void.
        auto passed = qzResult::failure_of<std::string>(step);
        EXPECT_FALSE(passed.ok());
        EXPECT_EQ(passed.kind(), kind);
        EXPECT_EQ(passed.message(), "step");
        EXPECT_EQ(passed.is_conflict(), kind == eFailure::conflict);
        EXPECT_EQ(qzResult::failure_of<void>(passed).kind(), kind);
    }
}
