// The serialisation of setting values of type data: every kind it takes
// comes back equal, bytes of others pass unchanged, damage is noticed.

#include "qzCfg.hpp"

#include <gtest/gtest.h>

#include <cstring>

using qzValue::cValue;

namespace {

qzValue::cBytes bytes_of(std::string_view s)
{
    qzValue::cBytes b(s.size());
    if (!s.empty()) std::memcpy(b.data(), s.data(), s.size());  // an empty view may have no data at all
    return b;
}

TEST(qzCfgSerialisation, RoundTripOfEveryKind)
{
    using namespace std::chrono;
    const qzDateTime::cDateTime stamp{qzDateTime::cUtcTime(sys_days(year(1999) / 12 / 31)) + hours(23) + minutes(59),
                                      -hours(5) - minutes(30)};
    // The values are ones that are easily lost on the way: trailing zeros of a numeric, a zero
    // byte, quotes and commas, parts of an interval with different signs, nulls within arrays and
    // nested arrays.
    const std::vector<cValue> values = {
        cValue(true),
        cValue(-42),
        cValue(qzValue::cNumeric("-0.000100")),
        cValue(1e-300),
        cValue("text with \"quotes\", commas and \\ backslashes\n"),
        cValue(qzValue::cBytes{std::byte{0}, std::byte{1}, std::byte{0x80}}),
        cValue(year(2011) / 3 / 2),
        cValue(qzValue::cTime{hours(9) + minutes(5) + microseconds(250)}),
        cValue(stamp),
        cValue(qzValue::cNaiveDateTime{local_days(year(2020) / 2 / 29) + hours(1)}),
        cValue(qzValue::cInterval{.months = -1, .days = 2, .microseconds = 3}),
        cValue(qzValue::cArray{{cValue(1), cValue(), cValue(3)}}),
        cValue(qzValue::cArray{{cValue(qzValue::cArray{{cValue("a")}}), cValue(qzValue::cArray{{cValue("b c")}})}}),
        cValue(qzValue::cArray{{cValue(year(2011) / 1 / 1)}}),
        cValue(qzValue::cArray{{cValue(true), cValue(), cValue(false)}}),
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.to_text());
        auto back = qzCfg::deserialize_value(qzCfg::serialize_value(v));
        EXPECT_EQ(back, v) << back.to_text();
        // The kind is compared separately, so that the test does not depend on how values of
        // different kinds compare.
        EXPECT_EQ(back.kind(), v.kind());
    }
    // The offset of a timestamp survives, not only the instant.
    auto back = qzCfg::deserialize_value(qzCfg::serialize_value(cValue(stamp)));
    EXPECT_EQ(back.get<qzDateTime::cDateTime>().utc_offset, stamp.utc_offset);
}

TEST(qzCfgSerialisation, ForeignBytesRefusalsAndDamage)
{
    // Bytes that another writer stored are binary data as they are.
    for (std::string_view raw : {std::string_view(""), std::string_view("plain"), std::string_view("\0qzcfg", 6)}) {
        // The third text needs its length given, as it begins with a zero byte. It resembles the
        // start of the marker in the damaged cases below but lacks the "1" and the second zero
        // byte, so it counts as foreign data.
        auto b = bytes_of(raw);
        EXPECT_EQ(qzCfg::deserialize_value(b), cValue(b));
    }
    // Refused are a null on its own, a tuple, and an array that mixes a number with a text; a null
    // inside an array is fine, as the round trip shows.
    EXPECT_THROW(qzCfg::serialize_value(cValue()), std::invalid_argument);
    EXPECT_THROW(qzCfg::serialize_value(cValue(qzValue::cTuple{{cValue(1)}})), std::invalid_argument);
    EXPECT_THROW(qzCfg::serialize_value(cValue(qzValue::cArray{{cValue(1), cValue("one")}})), std::invalid_argument);
    // The literal is in two pieces because "\025" would be read as one octal escape. The marker
    // has 8 bytes and "25" adds 2, hence the length of 10; below, 8 and 5 make 13.
    EXPECT_THROW(qzCfg::deserialize_value(bytes_of(std::string_view("\0qzcfg1\0" "25", 10))), std::invalid_argument);
    EXPECT_THROW(qzCfg::deserialize_value(bytes_of(std::string_view("\0qzcfg1\0" "x\0abc", 13))),
                 std::invalid_argument);
}

}  // namespace

TEST(qzCfgFlags, StoredYesNoValuesInEveryForm)
{
    // Of the texts, "1", "true" and "t" mean yes, while "yes" does not; a null means no.
    const std::vector<std::pair<cValue, bool>> cases = {
        {cValue(true), true},     {cValue(false), false},  {cValue(1), true},     {cValue(0), false},
        {cValue(1.0), true},      {cValue("1"), true},     {cValue("true"), true}, {cValue("t"), true},
        {cValue("0"), false},     {cValue("yes"), false},  {cValue(), false},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(qzCfg::is_true(value), expected) << value.to_text();
}
