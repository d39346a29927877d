// Decoding of the server's text output and the column index, without a
// server; plus the pure parts of the checks and of the login parameters.

#include "qzExceptions.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

using namespace qzPG2;
using qzValue::cValue;
using namespace std::chrono;

namespace {

qzDateTime::cDateTime at(sys_days day, microseconds tod, seconds offset)
{
    return {qzDateTime::cUtcTime(day) + tod - offset, offset};
}

struct cColumn {
    std::string name;
    Oid type;
};

// A text-format result as the server would send it; std::nullopt is NULL.
cSharedResult make_result(const std::vector<cColumn>& columns,
                          const std::vector<std::vector<std::optional<std::string>>>& rows)
{
    PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    std::vector<PGresAttDesc> attrs(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        attrs[c].name = const_cast<char*>(columns[c].name.c_str());
        attrs[c].typid = columns[c].type;
        attrs[c].typlen = -1;
        attrs[c].atttypmod = -1;
    }
    if (!PQsetResultAttrs(r, static_cast<int>(attrs.size()), attrs.data())) throw std::runtime_error("attributes");
    for (std::size_t row = 0; row < rows.size(); ++row)
        for (std::size_t c = 0; c < rows[row].size(); ++c) {
            const auto& v = rows[row][c];
            // a length of -1 makes the field NULL
            if (!PQsetvalue(r, static_cast<int>(row), static_cast<int>(c), v ? const_cast<char*>(v->data()) : nullptr,
                            v ? static_cast<int>(v->size()) : -1))
                throw std::runtime_error("value");
        }
    return cSharedResult(r, [](const PGresult* p) { PQclear(const_cast<PGresult*>(p)); });
}

cRows rows_from(const cSharedResult& result, cTextDecoder decode = {})
{
    return rows_of(result, index_of(result.get(), decode), decode);
}

}  // namespace

TEST(qzPG2Rows, ServerTextOutputDecodesByType)
{
    using qzValue::cArray;
    struct cCase {
        Oid type;
        std::string text;
        cValue expected;
    };
    const std::vector<cCase> cases = {
        {oid::boolean, "t", true},
        {oid::boolean, "f", false},
        {oid::int2, "-32768", -32768},
        {oid::int8, "9223372036854775807", INT64_MAX},
        {oid::oid, "4294967295", INT64_C(4294967295)},
        {oid::float8, "1.5e-10", 1.5e-10},
        {oid::float8, "-Infinity", -HUGE_VAL},
        {oid::numeric, "123456789012345678901234567890.000001",
         qzValue::cNumeric("123456789012345678901234567890.000001")},
        {oid::numeric, "NaN", qzValue::cNumeric("NaN")},
        {oid::text, "", std::string()},
        {oid::varchar, "Grüße", "Grüße"},
        {oid::xid, "12345", "12345"},  // row versions stay text: sent back untyped
        {oid::uuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
        {oid::bytea, "\\x00ff10", qzValue::cBytes{std::byte{0}, std::byte{0xff}, std::byte{0x10}}},
        {oid::bytea, "a\\\\b\\000\\377", qzValue::cBytes{std::byte{'a'}, std::byte{'\\'}, std::byte{'b'}, std::byte{0},
                                                          std::byte{0xff}}},
        {oid::date, "2024-02-29", year_month_day{2024y / 2 / 29}},
        {oid::date, "0044-03-15 BC", year_month_day{year(-43) / 3 / 15}},
        {oid::date, "infinity", "infinity"},
        {oid::time, "24:00:00", qzValue::cTime{24h}},
        {oid::time, "13:05:00.25", qzValue::cTime{13h + 5min + 250ms}},
        {oid::timestamptz, "2024-01-31 13:05:00+01", at(sys_days{2024y / 1 / 31}, 13h + 5min, 1h)},
        {oid::timestamptz, "2024-01-31 13:05:00.123456-03:30",
         at(sys_days{2024y / 1 / 31}, 13h + 5min + 123456us, -(3h + 30min))},
        {oid::timestamptz, "1890-06-01 12:00:00+00:53:28", at(sys_days{1890y / 6 / 1}, 12h, 53min + 28s)},
        {oid::timestamptz, "0044-03-15 12:00:00+00:53:28 BC", at(sys_days{year(-43) / 3 / 15}, 12h, 53min + 28s)},
        {oid::timestamptz, "10000-01-01 00:00:00+00", at(sys_days{year(10000) / 1 / 1}, 0h, 0s)},
        {oid::timestamptz, "2024-01-31 13:05:00", "2024-01-31 13:05:00"},  // no offset: not a timestamptz
        {oid::timestamptz, "2024-01-31 13:5:00+01", "2024-01-31 13:5:00+01"},
        {oid::timestamptz, "2024-02-30 13:05:00+01", "2024-02-30 13:05:00+01"},
        {oid::time, "13:05", "13:05"},
        {oid::timestamp, "2024-01-31 08:00:00.5",
         qzValue::cNaiveDateTime{local_days{2024y / 1 / 31} + 8h + 500ms}},
        {oid::interval, "1 year 2 mons 3 days 04:05:06.789",
         qzValue::cInterval{14, 3, (4 * 3600 + 5 * 60 + 6) * 1'000'000LL + 789'000}},
        {oid::interval, "-1 days +02:03:00", qzValue::cInterval{0, -1, (2 * 3600 + 3 * 60) * 1'000'000LL}},
        {oid::interval, "-00:00:01.5", qzValue::cInterval{0, 0, -1'500'000}},
        {oid::interval, "100:00:00", qzValue::cInterval{0, 0, 100LL * 3600 * 1'000'000}},
        {oid::text_array, R"({a,"b c",NULL,"NULL","x\"y","","{}"})", cArray{{"a", "b c", cValue(), "NULL", "x\"y", "", "{}"}}},
        {oid::int4_array, "{{1,2},{3,NULL}}", cArray{{cArray{{1, 2}}, cArray{{3, cValue()}}}}},
        {oid::int4_array, "[0:1]={7,8}", cArray{{7, 8}}},
        {oid::int4_array, "{}", cArray{}},
        {oid::date_array, R"({2024-01-31,"0044-03-15 BC"})",
         cArray{{year_month_day{2024y / 1 / 31}, year_month_day{year(-43) / 3 / 15}}}},
        {oid::bytea_array, R"({"\\x01"})", cArray{{qzValue::cBytes{std::byte{1}}}}},
        {99999, "(1,2)", "(1,2)"},  // a type without a model of its own stays text
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text_field(c.type, c.text), c.expected) << c.type << " " << c.text;
}

// What the value model writes, the server's input reads back: the text
// forms and the decoders meet in the middle.
TEST(qzPG2Rows, TextFormsDecodeBackToTheSameValue)
{
    const std::vector<std::pair<Oid, cValue>> values = {
        {oid::date, year_month_day{1999y / 12 / 31}},
        {oid::time, qzValue::cTime{23h + 59min + 59s + 999999us}},
        {oid::interval, qzValue::cInterval{-14, 3, -5'500'000}},
        {oid::interval, qzValue::cInterval{0, -1, 1}},
        {oid::numeric, qzValue::cNumeric("-0.000100")},
        {oid::float8, 0.1},
        {oid::bytea, qzValue::cBytes{std::byte{0}, std::byte{'\\'}}},
    };
    for (const auto& [type, v] : values) EXPECT_EQ(decode_text_field(type, v.to_text()), v) << v.to_text();
}

TEST(qzPG2Rows, RepeatedColumnNamesGetTheirPosition)
{
    auto idx = cColIndex::from_column_names({"pk", "name", "pk", "x", "name", "pk"});
    EXPECT_EQ(idx.at("pk"), 0u);
    EXPECT_EQ(idx.at("pk_2"), 2u);
    EXPECT_EQ(idx.at("pk_5"), 5u);
    EXPECT_EQ(idx.at("name_4"), 4u);
    EXPECT_EQ(idx.size(), 6u);
    EXPECT_FALSE(idx.contains("pk_1"));
    EXPECT_EQ(idx.names_by_position(), (std::vector<std::string>{"pk", "name", "pk_2", "x", "name_4", "pk_5"}));

    cRow row({1, "a", 2, cValue(), "b", 3}, idx);
    EXPECT_EQ(row["pk"], cValue(1));
    EXPECT_EQ(row["pk_2"], cValue(2));
    EXPECT_TRUE(row["x"].is_null());
    EXPECT_EQ(row[4], cValue("b"));
    EXPECT_THROW((void)row["nope"], std::out_of_range);
}

// NULL and the empty text are different values in every column, on every
// row; the rows of a result read by position and by name.
TEST(qzPG2Rows, ResultRowsDecodeEveryFieldAndKeepNull)
{
    auto result = make_result({{"pk", oid::int4}, {"name", oid::text}, {"ts", oid::timestamptz}, {"data", oid::bytea},
                               {"pk", oid::int8}},
                              {{"1", "", "2024-01-31 13:05:00+01", "\\x00ff", "10"},
                               {"2", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                               {std::nullopt, "x", "2024-02-01 00:00:00+00", "\\x", "-1"}});
    const cRows rows = rows_from(result);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].values(), (std::vector<cValue>{1, std::string(), at(sys_days{2024y / 1 / 31}, 13h + 5min, 1h),
                                                     qzValue::cBytes{std::byte{0}, std::byte{0xff}}, 10}));
    EXPECT_EQ(rows[1].values(), (std::vector<cValue>{2, cValue(), cValue(), cValue(), cValue()}));
    EXPECT_EQ(rows[2].values(), (std::vector<cValue>{cValue(), "x", at(sys_days{2024y / 2 / 1}, 0h, 0h),
                                                     qzValue::cBytes{}, -1}));
    EXPECT_FALSE(rows[0]["name"].is_null());
    EXPECT_TRUE(rows[1]["name"].is_null());
    EXPECT_EQ(rows[2]["pk_4"], cValue(-1));
    EXPECT_TRUE(rows[2].has_column("pk_4"));
    EXPECT_EQ(rows[0].index(), rows[2].index());
    EXPECT_EQ(rows[0].size(), 5u);
    EXPECT_THROW((void)rows[0][5], std::out_of_range);
    EXPECT_THROW((void)rows[0]["nope"], std::out_of_range);
    EXPECT_THROW((void)rows[0].values().at(5), std::out_of_range);

    EXPECT_TRUE(rows_from(make_result({{"pk", oid::int4}}, {})).empty());
}

// Rows of one result share their values: a row kept, copied or changed
// must stay right after the result and the other rows are gone.
TEST(qzPG2Rows, RowsOutliveTheirResultAndAChangeStaysInItsRow)
{
    const std::string long_text(200, 'n');
    cRow kept, changed, detached;
    {
        cRows rows = rows_from(make_result({{"pk", oid::int4}, {"name", oid::text}},
                                           {{"1", long_text}, {"2", "b"}, {"3", std::nullopt}}));
        kept = rows[0];
        changed = rows[0];
        detached = rows[2];
        detached.detach();
        changed.at("name") = cValue("changed");
        EXPECT_EQ(rows[0]["name"], cValue(long_text)) << "a change reached another row of the result";
        rows[1].at(0) = 20;
        EXPECT_EQ(rows[1][0], cValue(20));
        EXPECT_EQ(rows[2][0], cValue(3));
    }  // the result and its rows are gone
    EXPECT_EQ(kept["name"], cValue(long_text));
    EXPECT_EQ(kept["pk"], cValue(1));
    EXPECT_EQ(changed["name"], cValue("changed"));
    EXPECT_EQ(changed["pk"], cValue(1));
    EXPECT_EQ(changed.index().at("name"), 1u);
    EXPECT_TRUE(detached["name"].is_null());
    EXPECT_EQ(detached.index().names_by_position(), (std::vector<std::string>{"pk", "name"}));

    // a kept copy of the values stays when the row changes
    const std::vector<cValue> before = kept.values();
    kept.at(0) = cValue();
    EXPECT_EQ(before, (std::vector<cValue>{1, long_text}));
    EXPECT_TRUE(kept[0].is_null());

    // rows of no result: the same reads, a default row has no columns
    cRow own({1, "a"}, cColIndex::from_column_names({"pk", "name"}));
    EXPECT_EQ(own["name"], cValue("a"));
    EXPECT_THROW((void)own[2], std::out_of_range);
    EXPECT_EQ(cRow().size(), 0u);
    EXPECT_FALSE(cRow().has_column("pk"));
    EXPECT_EQ(cColIndex(), cColIndex::from_column_names({}));
}

// Text arrives in the client encoding and is turned into UTF-8; bytes are
// never touched, and a field that cannot be converted fails the fetch.
TEST(qzPG2Rows, TheClientEncodingDecoderTurnsTextButNotBytes)
{
    auto result = make_result({{"name", oid::text}, {"data", oid::bytea}, {"n", oid::int4}},
                              {{"abc", "\\x41", "7"}, {"d", std::nullopt, std::nullopt}});
    const cRows rows = rows_from(result, [](std::string_view wire) {
        std::string out(wire);
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return out;
    });
    EXPECT_EQ(rows[0].values(), (std::vector<cValue>{"ABC", qzValue::cBytes{std::byte{0x41}}, 7}));
    EXPECT_EQ(rows[1].values(), (std::vector<cValue>{"D", cValue(), cValue()}));
    auto refuse = [](std::string_view wire) -> std::string {
        if (wire == "d") throw cInvalidValueError("cannot convert");
        return std::string(wire);
    };
    EXPECT_THROW(rows_of(result, index_of(result.get()), refuse), cInvalidValueError);
}

TEST(qzLoginInfo, ConnectionStringQuotesAndSkipsBlankValues)
{
    using qzLoginInfo::make_pg_dsn;
    EXPECT_EQ(make_pg_dsn({.database = "quorel_v15", .host = "db", .port = "5433", .user = "u", .password = "p"}),
              "dbname=quorel_v15 host=db port=5433 user=u password=p sslmode=prefer");
    EXPECT_EQ(make_pg_dsn({.database = "quorel_v15", .host = "  ", .user = "u", .password = ""}),
              "dbname=quorel_v15 port=5432 user=u sslmode=prefer");
    EXPECT_EQ(make_pg_dsn({.port = std::nullopt}), "sslmode=prefer");
    EXPECT_EQ(make_pg_dsn({.port = std::nullopt, .password = "a b'c\\d"}), R"(password='a b\'c\\d' sslmode=prefer)");
    // any white space would end an unquoted value and start another pair
    EXPECT_EQ(make_pg_dsn({.port = std::nullopt, .password = "x\thost=evil"}), "password='x\thost=evil' sslmode=prefer");
}

// A profile's TLS setting reaches the connection string; a mode that is not
// one of ours never becomes a weaker one silently.
TEST(qzLoginInfo, ConnectionStringCarriesTheProfilesTls)
{
    using qzLoginInfo::make_pg_dsn;
    const std::pair<qzLoginInfo::cDsnParts, std::string> cases[] = {
        {{.port = std::nullopt, .sslmode = "require"}, "sslmode=require"},
        {{.port = std::nullopt, .sslmode = " "}, "sslmode=prefer"},
        {{.database = "d", .host = "db.praxis.lan", .port = std::nullopt, .sslmode = "verify-full",
          .sslrootcert = "/etc/quorel/praxis-ca.crt"},
         "dbname=d host=db.praxis.lan sslmode=verify-full sslrootcert=/etc/quorel/praxis-ca.crt"},
        {{.port = std::nullopt, .sslmode = "verify-full", .sslrootcert = "/etc/quorel/CA der Praxis.crt"},
         "sslmode=verify-full sslrootcert='/etc/quorel/CA der Praxis.crt'"},
    };
    for (const auto& [parts, dsn] : cases) EXPECT_EQ(make_pg_dsn(parts), dsn);
    for (const char* bad : {"disable", "allow", "verify_full", "Require"})
        EXPECT_THROW(make_pg_dsn({.sslmode = bad}), std::invalid_argument) << bad;

    qzLoginInfo::LoginInfo login;
    login.database = "d";
    login.sslmode = "verify-full";
    login.sslrootcert = "/ca.crt";
    EXPECT_EQ(qzLoginInfo::dsn_of(login), "dbname=d port=5432 sslmode=verify-full sslrootcert=/ca.crt");
}

TEST(qzLoginInfo, PasswordsAreMaskedInEveryForm)
{
    using qzLoginInfo::mask_dsn;
    const std::string m = "\xEF\xBF\xBD";
    struct cCase {
        std::string text, masked;
    };
    const std::vector<cCase> cases = {
        {"dbname=x password=secret sslmode=prefer", "dbname=x password=" + m + " sslmode=prefer"},
        {R"(password='se cr\'et' user=u)", "password=" + m + " user=u"},
        {"password = secret", "password = " + m},
        {"error: bad dsn [host=h password=a&b]", "error: bad dsn [host=h password=" + m},
        {"postgresql://user:secret@host:5432/db", "postgresql://user:" + m + "@host:5432/db"},
        {"postgresql://host/db?user=u&password=secret&sslmode=prefer",
         "postgresql://host/db?user=u&password=" + m + "&sslmode=prefer"},
        {"password_encryption=md5", "password_encryption=md5"},
        {"no secrets here", "no secrets here"},
        // values as make_pg_dsn quotes them: blanks, quotes, backslashes
        {R"(host=h password='a b c' dbname=d)", "host=h password=" + m + " dbname=d"},
        {R"(host=h password='it\'s "x"' dbname=d)", "host=h password=" + m + " dbname=d"},
        {R"(password='c:\\dir\\' dbname=d)", "password=" + m + " dbname=d"},
        {R"(password='x password=y' host=h)", "password=" + m + " host=h"},
        // "password=" inside another pair's quoted value must not take the
        // quote that opens the real password's value
        {R"(dbname='a password=' password='p q' host=h)", "dbname='a password=' password=" + m + " host=h"},
        {R"(dbname='my password=db' host=h)", "dbname='my password=" + m + "' host=h"},
        {"postgresql://u:secret@h/db", "postgresql://u:" + m + "@h/db"},
        {"postgresql://u:se@cr:et@h/db?sslmode=prefer", "postgresql://u:" + m + "@h/db?sslmode=prefer"},
        // libpq reads the word after "= " as the value
        {"password= host=h", "password= " + m},
        {"password=a password=b", "password=" + m + " password=" + m},
        {"cut password='a b", "cut password=" + m},
        {"dbname='unclosed password=s3cret host=h", "dbname='unclosed password=" + m + " host=h"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_dsn(c.text), c.masked) << c.text;
}

// What is left after masking still reads as the same connection to libpq:
// host, database and user as given, only the password replaced.
TEST(qzLoginInfo, MaskedConnectionStringStillNamesTheConnection)
{
    for (const std::string pw : {"plain", "a b", "it's", R"(back\slash\)", "x password=y", "' host=evil"}) {
        const std::string masked = qzLoginInfo::mask_dsn(qzLoginInfo::make_pg_dsn(
            {.database = "emr db", .host = "db.example", .port = "5433", .user = "o'doc", .password = pw}));
        EXPECT_EQ(masked.find(pw), std::string::npos) << masked;
        char* err = nullptr;
        std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfoParse(masked.c_str(), &err),
                                                                         PQconninfoFree);
        if (err) PQfreemem(err);
        ASSERT_TRUE(opts) << masked;
        std::map<std::string, std::string> got;
        for (auto* o = opts.get(); o->keyword; ++o)
            if (o->val) got[o->keyword] = o->val;
        EXPECT_EQ(got["host"], "db.example") << masked;
        EXPECT_EQ(got["dbname"], "emr db") << masked;
        EXPECT_EQ(got["port"], "5433") << masked;
        EXPECT_EQ(got["user"], "o'doc") << masked;
        EXPECT_EQ(got["password"], "\xEF\xBF\xBD") << masked;
    }
}

TEST(qzLoginInfo, DefaultLoginDropsBlankHost)
{
    EXPECT_FALSE(qzLoginInfo::set_default_login(std::nullopt));
    qzLoginInfo::LoginInfo l;
    l.user = "u";
    l.host = "   ";
    l.database = "db";
    EXPECT_TRUE(qzLoginInfo::set_default_login(l));
    EXPECT_FALSE(qzLoginInfo::get_default_login().host.has_value());
    EXPECT_EQ(qzLoginInfo::get_default_dsn(), "dbname=db port=5432 user=u sslmode=prefer");
}

namespace {

class cScriptedConsole : public qzLoginInfo::cConsole {
public:
    explicit cScriptedConsole(std::vector<std::optional<std::string>> answers) : m_answers(std::move(answers)) {}
    void print_line(std::string_view text) override { lines.emplace_back(text); }
    std::optional<std::string> read_line(std::string_view prompt, bool hidden) override
    {
        prompts.emplace_back(prompt);
        hidden_prompts.push_back(hidden);
        if (m_next >= m_answers.size()) return std::nullopt;
        return m_answers[m_next++];
    }
    std::vector<std::string> lines, prompts;
    std::vector<bool> hidden_prompts;

private:
    std::vector<std::optional<std::string>> m_answers;
    std::size_t m_next = 0;
};

}  // namespace

TEST(qzLoginInfo, ConsoleRequestTakesDefaultsAndNeverAsksTheGuiWithoutDisplay)
{
    ::unsetenv("DISPLAY");
    bool gui_asked = false;
    qzLoginInfo::set_gui_login_request([&] {
        gui_asked = true;
        return std::optional<qzLoginInfo::LoginInfo>();
    });
    cScriptedConsole console({"", "", "", "pw", ""});
    auto login = qzLoginInfo::request_login_params(console);
    EXPECT_FALSE(gui_asked);
    EXPECT_EQ(login.database, "quorel_v15");
    EXPECT_EQ(login.port, "5432");
    EXPECT_FALSE(login.host.has_value());
    EXPECT_EQ(login.user, "");
    EXPECT_EQ(login.password, "pw");
    ASSERT_EQ(console.prompts.size(), 5u);
    EXPECT_EQ(console.prompts[0], "host ('' = non-TCP/IP) (CTRL-C aborts): ");
    EXPECT_EQ(console.prompts[1], "database (CTRL-C aborts) [quorel_v15]: ");
    EXPECT_EQ(console.prompts[3], "password for \"\" (not shown): ");
    EXPECT_EQ(console.hidden_prompts, (std::vector<bool>{false, false, false, true, false}));
    EXPECT_EQ(console.lines.at(1), "Please enter the required login parameters:");
    qzLoginInfo::set_gui_login_request({});
}

TEST(qzLoginInfo, InterruptsAndRefusals)
{
    ::unsetenv("DISPLAY");
    // Ctrl-C at a field leaves it empty; at the password it cancels
    cScriptedConsole partial({std::nullopt, "db", std::nullopt, "pw", std::nullopt});
    auto login = qzLoginInfo::request_login_params(partial);
    EXPECT_EQ(login.database, "db");
    EXPECT_EQ(login.user, "");
    EXPECT_EQ(login.port, "");
    EXPECT_EQ(qzLoginInfo::dsn_of(login), "dbname=db password=pw sslmode=prefer");

    cScriptedConsole cancelled({"h", "db", "u", std::nullopt});
    EXPECT_THROW(qzLoginInfo::request_login_params(cancelled), qzExceptions::ConnectionError);

    // a GUI that cancels leads to the console
    ::setenv("DISPLAY", ":99", 1);
    qzLoginInfo::set_gui_login_request([] { return std::optional<qzLoginInfo::LoginInfo>(); });
    cScriptedConsole console({"h", "db", "u", "pw", "1"});
    EXPECT_EQ(qzLoginInfo::request_login_params(console).host, std::optional<std::string>("h"));
    qzLoginInfo::LoginInfo from_gui;
    from_gui.user = "gui";
    qzLoginInfo::set_gui_login_request([&] { return std::optional(from_gui); });
    cScriptedConsole unused({});
    EXPECT_EQ(qzLoginInfo::request_login_params(unused).user, "gui");
    EXPECT_TRUE(unused.prompts.empty());
    qzLoginInfo::set_gui_login_request({});
    ::unsetenv("DISPLAY");

    qzLoginInfo::set_auto_request_login_params(false);
    EXPECT_THROW(qzLoginInfo::request_login_params(unused), std::runtime_error);
    qzLoginInfo::set_auto_request_login_params(true);
}

TEST(qzPG2Checks, SettingsEvaluation)
{
    using eS = eSettingSeverity;
    auto table = expected_database_settings(false, 150000);
    std::vector<std::pair<std::string, std::string>> good;
    for (const auto& e : table)
        if (e.name != "sql_inheritance") good.emplace_back(e.name, e.expected);  // gone from servers >= 10
    EXPECT_EQ(evaluate_database_settings(good, table).status, 0);

    struct cCase {
        std::string name, value;
        bool hipaa;
        int status;
    };
    const std::vector<cCase> cases = {
        {"fsync", "off", false, 2},
        {"lc_messages", "en_US.UTF-8", false, 1},
        {"password_encryption", "md5", false, 1},
        {"password_encryption", "scram-sha-256", false, 0},
        {"log_connections", "off", false, 0},
        {"log_connections", "off", true, 2},
        {"default_transaction_read_only", "off", false, 1},
    };
    for (const auto& c : cases) {
        auto t = expected_database_settings(c.hipaa, 150000);
        auto rows = good;
        for (auto& [n, v] : rows)
            if (n == c.name) v = c.value;
        auto r = evaluate_database_settings(rows, t);
        EXPECT_EQ(r.status, c.status) << c.name << "=" << c.value;
        auto row = std::find_if(t.begin(), t.end(), [&](auto& e) { return e.name == c.name; });
        std::string lines = " option [" + c.name + "]: " + c.value + "\n  risk: " + row->risk;
        EXPECT_EQ(r.message, c.status ? lines : "") << c.name;
    }
    // before PostgreSQL 14 the setting was a flag
    auto old = expected_database_settings(false, 130000);
    EXPECT_EQ(std::find_if(old.begin(), old.end(), [](auto& e) { return e.name == "password_encryption"; })->expected,
              "on");
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](auto& e) { return e.severity == eS::ignored; }), 2);
}

TEST(qzPG2Checks, ClockSkewAgainstTolerance)
{
    qzDateTime::cUtcTime now(sys_days{2024y / 1 / 31} + 12h);
    auto reading = [&](seconds server_ahead, duration<double> took) {
        return cClockReading{now + server_ahead, now, took};
    };
    EXPECT_TRUE(evaluate_time_skew(reading(59s, 10ms), 60));
    EXPECT_FALSE(evaluate_time_skew(reading(61s, 10ms), 60));
    EXPECT_FALSE(evaluate_time_skew(reading(-61s, 10ms), 60));
    // a link slower than the tolerance proves nothing, even with equal clocks
    EXPECT_FALSE(evaluate_time_skew(reading(0s, duration<double>(61)), 60));
}

TEST(qzPG2Runners, RegexEscapingLeavesOnlyLiterals)
{
    EXPECT_EQ(sanitize_pg_regex("Smith (geb. Meyer)"), R"(Smith \(geb\. Meyer\))");
    EXPECT_EQ(sanitize_pg_regex(R"(a\b^$.|?*+()[]{}z)"), R"(a\\b\^\$\.\|\?\*\+\(\)\[\]\{\}z)");
    EXPECT_EQ(sanitize_pg_regex("plain text 123", true), "plain text 123");
    EXPECT_EQ(quote_ident("dem"), "\"dem\"");
    EXPECT_EQ(quote_ident("a\"; drop"), "\"a\"\"; drop\"");
}
