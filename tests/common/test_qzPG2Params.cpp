// The placeholder grammar and the binding of values, without a server.

#include "qzPG2.hpp"

#include <gtest/gtest.h>

using namespace qzPG2;
using qzValue::cValue;
using namespace std::chrono;

namespace {

std::vector<std::optional<std::string>> datas(const cBoundStatement& b)
{
    std::vector<std::optional<std::string>> out;
    for (const auto& p : b.params) out.push_back(p.data);
    return out;
}

}  // namespace

TEST(qzPG2Params, PlaceholdersBecomeNumberedParameters)
{
    struct cCase {
        cQuery query;
        std::string sql;
        std::vector<std::optional<std::string>> params;
    };
    const std::vector<cCase> cases = {
        // without arguments the text goes as it stands, "%" and all
        {cQuery("select 5 % 3, '%s', '%(x)s'"), "select 5 % 3, '%s', '%(x)s'", {}},
        {{"select %s, %s", {1, "a"}}, "select $1, $2", {"1", "a"}},
        {{"select 5 %% 3 where x like 'a%%'", cArgs{}}, "select 5 % 3 where x like 'a%'", {}},
        // a name used twice is one parameter
        {{"select %(a)s, %(b)s, %(a)s", {{"a", 1}, {"b", 2}}}, "select $1, $2, $1", {"1", "2"}},
        // unused names are fine
        {{"select %(a)s", {{"a", 1}, {"unused", 2}}}, "select $1", {"1"}},
        {{"select %s is null", {cValue()}}, "select $1 is null", {std::nullopt}},
        // tuples expand for in (...), an empty one to a list that matches nothing
        {{"x in %s and y = %s", {qzValue::cTuple{{1, 2, 3}}, "z"}}, "x in ($1, $2, $3) and y = $4", {"1", "2", "3", "z"}},
        {{"x in %(t)s or x in %(t)s", {{"t", qzValue::cTuple{{"a", "b"}}}}}, "x in ($1, $2) or x in ($1, $2)", {"a", "b"}},
        {{"x in %(t)s", {{"t", qzValue::cTuple{}}}}, "x in (NULL)", {}},
        // a value never reaches the text, whatever it holds
        {{"select %s", {"'); drop table x; --"}}, "select $1", {"'); drop table x; --"}},
        {{"select %s", {"%s %(x)s $1"}}, "select $1", {"%s %(x)s $1"}},
    };
    for (const auto& c : cases) {
        auto b = bind_query(c.query);
        EXPECT_EQ(b.sql, c.sql) << c.query.cmd;
        EXPECT_EQ(datas(b), c.params) << c.query.cmd;
    }
}

TEST(qzPG2Params, MalformedPlaceholdersAndArgumentMismatchesAreRefused)
{
    const std::vector<cQuery> invalid = {
        {"select %s, %s", {1}},                  // too few
        {"select %s", {1, 2}},                   // too many
        {"select %(a)s", {1}},                   // named placeholder, positional args
        {"select %s", {{"a", 1}}},               // positional placeholder, named args
        {"select 5 % 3", {1}},                   // lone percent with arguments
        {"select %d", {1}},                      // unsupported conversion
        {"select %(a", {{"a", 1}}},              // unterminated name
        {"select %(a)d", {{"a", 1}}},            // wrong conversion after the name
        {"select 100%", cArgs{}},                // percent at the end
        {"x in %s", {qzValue::cTuple{{qzValue::cTuple{{1}}}}}},  // tuple in a tuple
    };
    for (const auto& q : invalid) EXPECT_THROW(bind_query(q), std::invalid_argument) << q.cmd;
    EXPECT_THROW(bind_query({"select %(missing)s", {{"a", 1}}}), std::out_of_range);
}

TEST(qzPG2Params, ValuesGoWithTheirTypes)
{
    using qzValue::cArray;
    struct cCase {
        cValue value;
        Oid type;
        std::optional<std::string> data;
        int format;
    };
    const qzDateTime::cDateTime ts{qzDateTime::cUtcTime(sys_days{2024y / 1 / 31}) + 12h, 1h};
    const std::vector<cCase> cases = {
        {cValue(), oid::unknown, std::nullopt, 0},
        {true, oid::boolean, "t", 0},
        {42, oid::int4, "42", 0},
        {INT64_C(5000000000), oid::int8, "5000000000", 0},
        {qzValue::cNumeric("1.50"), oid::numeric, "1.50", 0},
        {2.5, oid::float8, "2.5", 0},
        // untyped like a quoted literal: the server takes the type of the context
        {"2024-01-31", oid::unknown, "2024-01-31", 0},
        {qzValue::cBytes{std::byte{0}, std::byte{0xff}}, oid::bytea, std::string("\0\xff", 2), 1},
        {year_month_day{2024y / 1 / 31}, oid::date, "2024-01-31", 0},
        {qzValue::cTime{9h}, oid::time, "09:00:00", 0},
        {ts, oid::timestamptz, "2024-01-31T13:00:00+01:00", 0},
        {qzValue::cInterval{1, 2, 3'000'000}, oid::interval, "1 mon 2 days 00:00:03", 0},
        {cArray{{1, 2}}, oid::int4_array, "{1,2}", 0},
        {cArray{{INT64_C(5000000000), 1}}, oid::int8_array, "{5000000000,1}", 0},
        {cArray{{"a", cValue()}}, oid::text_array, "{\"a\",NULL}", 0},
        {cArray{{1, "a"}}, oid::unknown, "{1,\"a\"}", 0},
        {cArray{}, oid::unknown, "{}", 0},
    };
    for (const auto& c : cases) {
        auto w = to_wire(c.value);
        EXPECT_EQ(w.type, c.type) << c.value.to_text();
        EXPECT_EQ(w.data, c.data) << c.value.to_text();
        EXPECT_EQ(w.format, c.format) << c.value.to_text();
    }
}

TEST(qzPG2Params, TimestampWithoutZoneIsRefusedWithTheTextItWouldHaveSent)
{
    qzValue::cNaiveDateTime naive{local_days{2024y / 1 / 31} + 8h};
    try {
        bind_query({"select %s", {naive}});
        FAIL() << "naive timestamp accepted";
    } catch (const cInvalidValueError& e) {
        EXPECT_NE(std::string(e.what()).find("cast('2024-01-31T08:00:00' as timestamp with time zone)"),
                  std::string::npos)
            << e.what();
    }
    // also inside an array or a tuple
    EXPECT_THROW(bind_query({"select %s", {qzValue::cArray{{naive}}}}), cInvalidValueError);
    EXPECT_THROW(bind_query({"x in %s", {qzValue::cTuple{{1, naive}}}}), cInvalidValueError);
    qzDateTime::cDateTime aware{qzDateTime::cUtcTime(sys_days{2024y / 1 / 31}) + 7h, 1h};
    EXPECT_EQ(cAdapterDateTime::sql_text(aware), "cast('2024-01-31T08:00:00+01:00' as timestamp with time zone)");
}

TEST(qzPG2Params, ArgumentListsReadAsNamedOrPositional)
{
    EXPECT_TRUE(cArgs({{"a", 1}}).is_named());
    EXPECT_TRUE(cArgs({{"a", "b"}}).is_named());
    EXPECT_FALSE(cArgs({"a", 1}).is_named());
    EXPECT_FALSE(cArgs({"a", "b"}).is_named());
    EXPECT_EQ(cArgs({"a", "b"}).positional()->size(), 2u);
}

TEST(qzPG2Params, TypedTextBecomesALiteralPartOfALikePattern)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Paul", "Paul"},
        {"", ""},
        {"%", "\\%"},
        {"P_ul", "P\\_ul"},
        {"50%_off", "50\\%\\_off"},
        // the escape character itself first, so that it cannot escape ours
        {"a\\b", "a\\\\b"},
        {"\\%", "\\\\\\%"},
        {"Ölmühle", "Ölmühle"},
    };
    for (const auto& [typed, pattern] : cases) EXPECT_EQ(escape_like(typed), pattern) << typed;
}

TEST(qzPG2Params, TextWithANulByteIsRefusedNamingTheArgument)
{
    const std::string nul("ab\0cd", 5);
    struct cCase {
        cQuery query;
        std::string named;  // what the error names
    };
    const std::vector<cCase> cases = {
        {{"select %(comment)s", {{"comment", nul}}}, "\"%(comment)s\""},
        {{"select %s, %s", {"fine", nul}}, "argument 2"},
        {{"x in %s", {qzValue::cTuple{{"a", nul}}}}, "member 2"},
        {{"select %(tags)s", {{"tags", qzValue::cArray{{"a", nul}}}}}, "\"%(tags)s\""},
    };
    for (const auto& c : cases) {
        try {
            bind_query(c.query);
            ADD_FAILURE() << "sent cut at the NUL: " << c.query.cmd;
        } catch (const cInvalidValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << e.what();
        }
    }
    // a statement is a C string too
    EXPECT_THROW(bind_query(cQuery(std::string("select 1\0; drop table x", 23))), cInvalidValueError);
    // bytes go binary, NUL and all
    auto b = bind_query({"select %s", {qzValue::cBytes{std::byte{'a'}, std::byte{0}, std::byte{'b'}}}});
    ASSERT_EQ(b.params.size(), 1u);
    EXPECT_EQ(b.params[0].data, std::string("a\0b", 3));
}
