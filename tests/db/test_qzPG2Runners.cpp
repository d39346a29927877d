// The query runners and the binary transfer against the test server.

#include "test_qzPG2Support.hpp"

#include "qzFileAccess.hpp"
#include "qzTestPipes.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

using namespace qzPG2;
using qzTestDb::eAccount;
using qzValue::cValue;
using namespace std::chrono;

namespace {

// A scratch database with one table the tests may write, used as qz-dbo.
class cScratch {
public:
    // The table is created over this class's own connection, and use_login then points the runners
    // at the new database under the dbo account. A test therefore has to build its cScratch before
    // it calls get_connection or a runner.
    cScratch()
    {
        m_dbo = m_db.connect({.account = eAccount::dbo, .read_write = true});
        qzTestDb::exec(m_dbo.get(), "create table item (pk serial primary key, label text, data bytea)");
        qzPG2Test::use_login(eAccount::dbo, m_db.name());
    }
    PGconn* dbo() { return m_dbo.get(); }
    // Reads over m_dbo, not over the connection a test is writing on, so it sees rows of other
    // connections only once they are committed. The tests rely on this to tell committed from
    // pending writes.
    std::optional<std::string> value(const std::string& sql) { return qzTestDb::query_value(m_dbo.get(), sql); }

private:
    // Declared before m_dbo on purpose: members are destroyed in reverse order, so the connection
    // is closed before the scratch database object goes away.
    qzTestDb::cScratchDatabase m_db;
    qzTestDb::cConn m_dbo;
};

// Opened in binary mode and copied byte by byte, so NUL bytes and line ends survive. A file that
// cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Dereferences rows without checking, so it is meant for queries that were asked to return data
// and give at least one row.
cValue single(const cQueryResult& r)
{
    return (*r.rows).at(0)[0];
}

}  // namespace

TEST(qzPG2Runners, ReadsSeeCommittedDataAndSurviveAFailedQuery)
{
    qzPG2Test::use_login();
    // The second query fails after the first has succeeded. The exception must not leave the
    // connection in a broken transaction, because the next read gets the same pooled connection
    // back.
    EXPECT_THROW(run_ro_queries({"select 1", "select * from no_such_table"}), cProgrammingError);
    auto conn = get_connection();
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(single(run_ro_queries({"select 42"})), cValue(42));

    // several queries: the rows are the last one's; the index follows the
    // rule for repeated names
    auto r = run_ro_queries({"select 1", "select 1 as pk, 'a' as name, 2 as pk"}, {.get_col_idx = true});
    ASSERT_TRUE(r.idx);
    // The result has the columns pk, name, pk. Plain "pk" keeps meaning position 0, and the repeat
    // at position 2 is reached as "pk_2", through the index as well as through the row.
    EXPECT_EQ(r.idx->at("pk"), 0u);
    EXPECT_EQ(r.idx->at("pk_2"), 2u);
    EXPECT_EQ((*r.rows)[0]["pk_2"], cValue(2));
    EXPECT_EQ((*r.rows)[0]["name"], cValue("a"));
    // without return_data nothing is fetched
    auto none = run_ro_queries({"select 1"}, {.return_data = false});
    EXPECT_FALSE(none.rows);
    EXPECT_FALSE(none.idx);
}

TEST(qzPG2Runners, PercentSignsAndPlaceholdersOnTheServer)
{
    qzPG2Test::use_login();
    // A query given without arguments is not scanned for placeholders, so the percent sign reaches
    // the server as the modulo operator: 7 % 3 is 1.
    EXPECT_EQ(single(run_ro_queries({"select 7 % 3"})), cValue(1));
    // with arguments a literal percent sign is doubled, a single one refused
    EXPECT_EQ(single(run_ro_queries({{"select %s %% 3", {7}}})), cValue(1));
    // The expected type is std::invalid_argument and not a database error: the statement is
    // rejected while its placeholders are being read, not by the server.
    EXPECT_THROW(run_ro_queries({{"select %s % 3", {7}}}), std::invalid_argument);
}

TEST(qzPG2Runners, ValuesRoundTripThroughTheServer)
{
    qzPG2Test::use_login();
    using qzValue::cArray;
    // The first part is the instant in UTC, 12:00:00.345678 on 31 January 2024, and the second the
    // offset from it, so the local reading is 14:00. The microseconds show that no precision is
    // lost.
    const qzDateTime::cDateTime ts{qzDateTime::cUtcTime(sys_days{2024y / 1 / 31}) + 12h + 345678us, 2h};
    const std::vector<cValue> values = {
        cValue(),
        true,
        -7,
        INT64_C(9000000000),
        qzValue::cNumeric("12345678901234567890.123456789"),
        0.1,
        "Grüße, 'quoted' \"and\" \\ back",
        std::string(),
        qzValue::cBytes{std::byte{0}, std::byte{'\\'}, std::byte{0xff}, std::byte{'\''}},
        year_month_day{2024y / 2 / 29},
        qzValue::cTime{23h + 59min + 59s + 1us},
        ts,
        qzValue::cInterval{14, -3, -5'500'000},
        cArray{{1, cValue(), 3}},
        cArray{{"a b", "", cValue(), "x\"y\\z", "NULL"}},
        cArray{{cArray{{1, 2}}, cArray{{3, 4}}}},
        cArray{{ts}},
    };
    // Each value travels as the argument of a bare %s and has to compare equal when it returns.
    // The list holds the awkward ones: an integer beyond 32 bits, a numeric with more digits than
    // a double keeps, a leap day, mixed signs in an interval, and the text "NULL" beside a real
    // NULL in one array.
    for (const auto& v : values) {
        auto back = single(run_ro_queries({{"select %s", {v}}}));
        EXPECT_EQ(back, v) << v << " came back as " << back;
    }
    // a NULL stays NULL next to an empty text; untyped arguments need a
    // cast where nothing around them gives a type
    EXPECT_THROW(run_ro_queries({{"select %s is null", {cValue()}}}), cProgrammingError);
    // Traced by column: NULL is null gives true, the empty text is null gives false, and the empty
    // text equals '' gives true.
    auto r = run_ro_queries({{"select %s::text is null, %s::text is null, %s = ''", {cValue(), "", ""}}});
    EXPECT_EQ((*r.rows)[0].values(), (std::vector<cValue>{true, false, true}));
}

TEST(qzPG2Runners, TuplesExpandForInAndAnEmptyOneMatchesNothing)
{
    qzPG2Test::use_login();
    const std::string sql = "select x from generate_series(1, 5) as x where x in %(wanted)s order by x";
    // 99 lies outside the series 1 to 5 and simply finds no row, so 2 and 4 remain, with 4 second
    // because of the order by.
    auto r = run_ro_queries({{sql, {{"wanted", qzValue::cTuple{{2, 4, 99}}}}}});
    ASSERT_EQ(r.rows->size(), 2u);
    EXPECT_EQ((*r.rows)[1][0], cValue(4));
    // PostgreSQL rejects a literal "in ()" as a syntax error, so an empty tuple has to be expanded
    // into something valid that matches no row.
    EXPECT_TRUE(run_ro_queries({{sql, {{"wanted", qzValue::cTuple{}}}}}).rows->empty());
    // Two tuples of different length in one statement: each placeholder expands to its own list,
    // so 'b' in ('a', 'b') is true and 'z' in ('a') is false.
    auto texts = run_ro_queries({{"select 'b' in %s, 'z' in %s", {qzValue::cTuple{{"a", "b"}}, qzValue::cTuple{{"a"}}}}});
    EXPECT_EQ((*texts.rows)[0].values(), (std::vector<cValue>{true, false}));
    // a list is one array parameter
    EXPECT_EQ(single(run_ro_queries({{"select 3 = any(%s)", {qzValue::cArray{{1, 2, 3}}}}})), cValue(true));
}

// Every row of a large result arrives whole, NULL apart from the empty
// text, and stays readable on another thread after the connection has run
// other queries.
TEST(qzPG2Runners, ManyRowsArriveWholeAndStayReadableOnAnotherThread)
{
    qzPG2Test::use_login();
    // Every column can be recomputed from g, which lets the reader check a row without a second
    // query. For g = 5 the row is 5, 'n5' (5 % 3 is 2), 7.5, five seconds past midnight, false,
    // and the bytes 00 05. With g = 300 the last byte is 300 % 256 = 44. The percent signs are
    // doubled because the query has an argument.
    auto r = run_ro_queries({{"select g, case g %% 3 when 0 then null when 1 then '' else 'n' || g end, g * 1.5, "
                              "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second', g %% 2 = 0, "
                              "decode('00' || lpad(to_hex(g %% 256), 2, '0'), 'hex') "
                              "from generate_series(1, %s) as g order by g",
                              {3000}}},
                            {.get_col_idx = true});
    run_ro_queries({"select 1"});  // the connection moves on
    // The rows are copied out and the result they came from is then reset, so from here on they
    // must keep their data alive by themselves.
    const qzPG2::cRows rows = *r.rows;
    r = {};
    std::int64_t pk_sum = 0, nulls = 0, empties = 0, evens = 0, zero_bytes = 0, bad = 0;
    double amounts = 0;
    // Mismatches are counted in bad instead of being asserted row by row. The counters are plain
    // variables captured by reference: this is safe only because the main thread does not touch
    // them until join() has returned.
    std::thread reader([&] {
        for (const auto& row : rows) {
            const std::int64_t g = row[0].as_int();
            pk_sum += g;
            if (row[1].is_null()) ++nulls;
            else if (row[1].as_text().empty()) ++empties;
            else if (row[1].as_text() != "n" + std::to_string(g)) ++bad;
            amounts += row[2].as_double();
            const auto ts = row[3].get<qzDateTime::cDateTime>().utc;
            if (ts != qzDateTime::cUtcTime(sys_days{2024y / 1 / 1}) + seconds(g)) ++bad;
            evens += row[4].as_bool();
            const auto& bytes = row[5].get<qzValue::cBytes>();
            if (bytes.size() != 2 || bytes[1] != static_cast<std::byte>(g % 256)) ++bad;
            zero_bytes += bytes[0] == std::byte{0};
        }
    });
    reader.join();
    EXPECT_EQ(pk_sum, 3000 * 3001 / 2);
    // Of the 3000 numbers a third each leave the remainders 0, 1 and 2, hence 1000 NULLs and 1000
    // empty texts. The other 1000 texts are compared in the loop.
    EXPECT_EQ(nulls, 1000);
    EXPECT_EQ(empties, 1000);
    EXPECT_EQ(evens, 1500);
    EXPECT_EQ(zero_bytes, 3000);
    EXPECT_DOUBLE_EQ(amounts, 1.5 * 3000 * 3001 / 2);
    EXPECT_EQ(bad, 0);
}

TEST(qzPG2Runners, TimestampWithoutZoneIsRefusedBeforeAnythingIsSent)
{
    cScratch db;
    qzValue::cNaiveDateTime naive{local_days{2024y / 1 / 31} + 8h};
    // The connection is taken by the test and passed in, so that its transaction state can be
    // inspected after the refusal.
    auto conn = get_connection({.readonly = false});
    EXPECT_THROW(run_rw_queries({{"insert into item (label) values (%s::text)", {naive}}}, {.link_obj = conn}),
                 cInvalidValueError);
    // not even the transaction was begun
    EXPECT_FALSE(conn->in_transaction());
    // The same value inside an array is refused too, so the check has to descend into array
    // elements.
    EXPECT_THROW(run_ro_queries({{"select %s", {qzValue::cArray{{naive}}}}}), cInvalidValueError);
    EXPECT_EQ(db.value("select count(*) from item"), std::optional<std::string>("0"));
}

TEST(qzPG2Runners, TextWithANulByteIsRefusedBeforeAnythingIsSent)
{
    cScratch db;
    auto conn = get_connection({.readonly = false});
    try {
        // The length 5 is needed: built from the literal alone, the string would end at the NUL
        // and hold just "ab". PostgreSQL text cannot contain a NUL byte, which is why the value is
        // refused instead of being cut short.
        run_rw_queries({{"insert into item (label) values (%(label)s)", {{"label", std::string("ab\0cd", 5)}}}},
                       {.link_obj = conn});
        FAIL() << "a text with a NUL byte was sent";
    } catch (const cInvalidValueError& e) {
        // The message has to name the placeholder, so that a caller with many arguments can tell
        // which one was refused.
        EXPECT_NE(std::string(e.what()).find("%(label)s"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(db.value("select count(*) from item"), std::optional<std::string>("0"));
    // bytes keep their NUL bytes
    const qzValue::cBytes bytes{std::byte{'a'}, std::byte{0}, std::byte{'b'}};
    // Runs on the connection that has just seen the refusal, which shows it is still usable. A
    // stored length of 3 proves the value was not cut at the NUL in the middle.
    run_rw_queries({{"insert into item (label, data) values ('bytes', %s)", {bytes}}}, {.link_obj = conn});
    conn->commit();
    EXPECT_EQ(db.value("select length(data) from item"), std::optional<std::string>("3"));
}

TEST(qzPG2Runners, WritesOnAGivenConnectionAreNeverCommittedThere)
{
    cScratch db;
    // Counts over the dbo connection, outside the transaction under test, so a pending insert does
    // not show up here.
    auto count = [&] { return db.value("select count(*) from item"); };
    auto conn = get_connection({.readonly = false});

    run_rw_queries({{"insert into item (label) values (%s)", {"a"}}}, {.link_obj = conn});
    EXPECT_TRUE(conn->in_transaction());
    EXPECT_EQ(count(), std::optional<std::string>("0"));
    // a second call joins the same transaction, which the caller ends
    auto r = run_rw_queries({{"insert into item (label) values (%s) returning pk", {"b"}}},
                            {.link_obj = conn, .return_data = true, .get_col_idx = true});
    // Rows "a" and "b" are both pending in one transaction at this point, so the single rollback
    // below removes both and the count stays 0.
    EXPECT_EQ(r.idx->at("pk"), 0u);
    conn->rollback();
    EXPECT_EQ(count(), std::optional<std::string>("0"));

    run_rw_queries({{"insert into item (label) values (%s)", {"c"}}}, {.link_obj = conn});
    EXPECT_TRUE(conn->in_transaction());
    conn->commit();
    EXPECT_EQ(count(), std::optional<std::string>("1"));

    // without a link object: a connection of its own, committed
    auto own = run_rw_queries({{"insert into item (label) values (%s) returning label", {"d"}}}, {.return_data = true});
    EXPECT_EQ((*own.rows)[0][0], cValue("d"));
    // The two rows are "c", committed by the test, and "d", committed by the runner itself before
    // it returned.
    EXPECT_EQ(count(), std::optional<std::string>("2"));

    // a failure leaves the failed transaction to its owner, nothing committed
    EXPECT_THROW(run_rw_queries({{"insert into item (label) values (%s)", {"e"}}, "insert into item (pk) values (1/0)"},
                                {.link_obj = conn}),
                 cDataError);
    EXPECT_TRUE(conn->in_transaction());
    conn->rollback();
    EXPECT_EQ(count(), std::optional<std::string>("2"));
    // without return_data: none, none
    auto nothing = run_rw_queries({"select 1"}, {.link_obj = conn});
    EXPECT_FALSE(nothing.rows);
    conn->rollback();
}

TEST(qzPG2Runners, CursorLinkStaysInTheCallersTransaction)
{
    cScratch db;
    auto conn = get_connection({.readonly = false});
    cCursor cur = conn->cursor();
    // Before the cursor has run a query there are no columns to index, and the answer is empty
    // rather than an error.
    EXPECT_FALSE(get_col_indices(cur));
    run_rw_queries({{"insert into item (label) values (%s)", {"x"}}}, {.link_obj = cur});
    // a read on the cursor sees the uncommitted row and rolls nothing back
    EXPECT_EQ(single(run_ro_queries({"select count(*) from item"}, {.link_obj = cur})), cValue(1));
    // A read on its own may end its transaction, but here that would throw away the caller's
    // pending row, and the commit below would store nothing.
    EXPECT_TRUE(conn->in_transaction());
    EXPECT_EQ(get_col_indices(cur)->at("count"), 0u);
    conn->commit();
    EXPECT_EQ(db.value("select label from item"), std::optional<std::string>("x"));
}

TEST(qzPG2Runners, InsertQuotesNamesAndReturnsColumns)
{
    cScratch db;
    qzTestDb::exec(db.dbo(), R"(create table "Odd Table" ("Label" text, "x""y" int, pk serial))");
    // PostgreSQL folds unquoted names to lower case, and a quote inside a quoted name has to be
    // doubled. The table name with a space, the capital L and the column x"y therefore work only
    // if run_insert quotes every name.
    auto r = run_insert("Odd Table", {{"Label", "a"}, {"x\"y", 3}},
                        {.returning = {"pk", "Label"}, .get_col_idx = true});
    EXPECT_EQ((*r.rows)[0]["Label"], cValue("a"));
    EXPECT_EQ(db.value(R"(select "x""y" from "Odd Table")"), std::optional<std::string>("3"));
    // Without a returning list there are no rows to hand back. The count read over the other
    // connection shows that the insert was nevertheless committed.
    auto plain = run_insert("item", {{"label", "b"}});
    EXPECT_FALSE(plain.rows);
    EXPECT_EQ(db.value("select count(*) from item"), std::optional<std::string>("1"));
}

TEST(qzPG2Runners, ByteaTransferTakesChunksAtTheRightPositions)
{
    qzPG2Test::use_login();
    // the data query hands back the positions it was asked for
    const cQuery positions("select convert_to(%(start)s::text || ':' || %(size)s::text || ';', 'UTF8')", cArgs(cNamedArgs{}));
    // Runs one transfer and returns the concatenated answers, so the text lists the start and size
    // of each chunk in the order they were requested. The transfer supplies both arguments itself.
    auto run = [&](std::size_t chunk, std::optional<std::size_t> size) {
        std::ostringstream out;
        EXPECT_TRUE(bytea2file_object(positions, out, {.chunk_size = chunk, .data_size = size}));
        return out.str();
    };
    // Positions count from 1, as in SQL substring. Ten bytes in chunks of 4 give 1 to 4, 5 to 8,
    // and a last chunk shortened to the 2 bytes left.
    EXPECT_EQ(run(4, 10), "1:4;5:4;9:2;");
    // A chunk size of 0 means the whole value in one request.
    EXPECT_EQ(run(0, 10), "1:10;");
    // When the size is an exact multiple of the chunk, no empty request follows the last full one.
    EXPECT_EQ(run(5, 10), "1:5;6:5;");
    EXPECT_EQ(run(4, 0), "");

    // a size query giving NULL or 0: an empty file and no data query
    const cQuery failing("select 1/0");
    auto path = std::filesystem::temp_directory_path() / qzPG2Test::unique_name("qz_bytea");
    for (const char* size_sql : {"select NULL::int", "select 0"}) {
        // The old content makes the check meaningful: the file must be emptied even though no
        // chunk is written. The data query would divide by zero if it were run at all.
        std::ofstream(path) << "old content";
        EXPECT_TRUE(bytea2file(failing, path, {.chunk_size = 4, .data_size_query = cQuery(size_sql)}));
        EXPECT_EQ(read_file(path), "");
    }

    // real bytes, sized by a query
    const cQuery data("select substring('\\x00015c27ff0506070809'::bytea from %(start)s for %(size)s)", cArgs(cNamedArgs{}));
    // Ten bytes in chunks of 3 are fetched from positions 1, 4, 7 and 10, the last one a single
    // byte. The expected string needs its explicit length because it starts with a NUL.
    EXPECT_TRUE(bytea2file(data, path, {.chunk_size = 3, .data_size_query = cQuery("select 10")}));
    EXPECT_EQ(read_file(path), std::string("\x00\x01\x5c\x27\xff\x05\x06\x07\x08\x09", 10));

    // a failing chunk raises; the file holds what came before
    const cQuery breaks("select case when %(start)s::int > 4 then (1/0)::text::bytea else 'ab'::bytea end", cArgs(cNamedArgs{}));
    // With chunks of 2 the starts are 1, 3, 5 and 7. The first two give "ab" each, and the third
    // exceeds 4 and divides by zero, so "abab" is already in the file when the exception arrives.
    EXPECT_THROW(bytea2file(breaks, path, {.chunk_size = 2, .data_size = 8}), cDataError);
    EXPECT_EQ(read_file(path), "abab");
    std::filesystem::remove(path);
}

TEST(qzPG2Runners, FileIntoByteaAndBack)
{
    cScratch db;
    // Three full blocks of 65536 bytes plus 123, so the transfer has to handle a short last piece.
    // The generator has a fixed seed, which keeps a failure repeatable.
    std::string content(3 * 65536 + 123, '\0');
    std::mt19937 rng(7);
    for (auto& c : content) c = static_cast<char>(rng());
    auto in = std::filesystem::temp_directory_path() / qzPG2Test::unique_name("qz_in");
    auto out = std::filesystem::temp_directory_path() / qzPG2Test::unique_name("qz_out");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is sent.
    std::ofstream(in, std::ios::binary) << content;
    qzTestDb::exec(db.dbo(), "insert into item (label) values ('doc')");

    // The caller supplies only the label; the value for %(data)s is added by the transfer.
    file2bytea({"update item set data = %(data)s::bytea where label = %(label)s"}, in,
               {.args = cNamedArgs{{"label", "doc"}}});
    EXPECT_EQ(db.value("select octet_length(data) from item"), std::optional<std::string>(std::to_string(content.size())));
    EXPECT_TRUE(bytea2file({"select substring(data from %(start)s for %(size)s) from item where label = %(label)s",
                            {{"label", "doc"}}},
                           out, {.chunk_size = 65536, .data_size_query = cQuery("select octet_length(data) from item")}));
    EXPECT_EQ(read_file(out), content);
    // PostgreSQL keeps one row per large object in this catalog, so a count of 0 means that
    // nothing was left behind by the transfer.
    EXPECT_EQ(db.value("select count(*) from pg_largeobject_metadata"), "0") << "the transfer's object is gone";

    // A file beyond the limit and a FIFO are refused before anything is
    // sent: the value stays as it was, and nobody waits on the FIFO.
    qzTestPipes::cFifo fifo(std::filesystem::temp_directory_path() / qzPG2Test::unique_name("qz_fifo"));
    struct cCase {
        std::filesystem::path file;
        std::uint64_t max_bytes;
        qzFileAccess::eRefusal why;
    };
    // The first limit is one byte below the file's size. The FIFO gets a limit that is large
    // enough, so its refusal can come only from the kind of file.
    for (const auto& c : {cCase{in, content.size() - 1, qzFileAccess::eRefusal::too_large},
                          cCase{fifo.path(), content.size(), qzFileAccess::eRefusal::not_regular}}) {
        SCOPED_TRACE(c.file.string());
        try {
            file2bytea({"update item set data = %(data)s::bytea where label = %(label)s"}, c.file,
                       {.args = cNamedArgs{{"label", "doc"}}, .max_bytes = c.max_bytes});
            ADD_FAILURE() << "stored";
        } catch (const qzFileAccess::cRefusedFileError& e) {
            EXPECT_EQ(e.why(), c.why);
        }
        EXPECT_EQ(db.value("select octet_length(data) from item"), std::optional<std::string>(std::to_string(content.size())));
    }
    EXPECT_FALSE(fifo.released());
    EXPECT_EQ(db.value("select count(*) from pg_largeobject_metadata"), "0");
    std::filesystem::remove(in);
    std::filesystem::remove(out);
}

TEST(qzPG2Runners, MaintenanceNotificationReachesListeners)
{
    qzPG2Test::use_login();
    auto listener = qzTestDb::connect();
    // The listener must be subscribed before the notification is sent, since PostgreSQL delivers
    // it only to sessions already listening. The channel name is quoted because of its colon.
    qzTestDb::exec(listener.get(), R"(listen "db_maintenance_warning:")");
    send_maintenance_notification();
    std::string channel;
    // Waits at most 50 times 100 ms, about five seconds, and stops as soon as a channel name has
    // arrived.
    for (int i = 0; i < 50 && channel.empty(); ++i) {
        pollfd p{PQsocket(listener.get()), POLLIN, 0};
        ::poll(&p, 1, 100);
        // PQnotifies looks only at what libpq has already read, so the input has to be consumed
        // first. The name is copied before PQfreemem releases the notification.
        PQconsumeInput(listener.get());
        if (PGnotify* n = PQnotifies(listener.get())) {
            channel = n->relname;
            PQfreemem(n);
        }
    }
    EXPECT_EQ(channel, "db_maintenance_warning:");
}

TEST(qzPG2Runners, IntervalCandidatesAndSanitizedRegexes)
{
    qzPG2Test::use_login();
    EXPECT_TRUE(is_pg_interval());
    EXPECT_TRUE(is_pg_interval(1));
    EXPECT_TRUE(is_pg_interval("2 weeks 3 days"));
    EXPECT_TRUE(is_pg_interval(qzValue::cInterval{0, 1, 0}));
    // A text that cannot be cast gives false; the server's error must not reach the caller.
    EXPECT_FALSE(is_pg_interval("abc"));
    // the pooled connection is fine after the refused casts
    EXPECT_EQ(single(run_ro_queries({"select 1"})), cValue(1));

    struct cCase {
        std::string text, user_input;
        bool matches;
    };
    const std::vector<cCase> cases = {
        {"Meyer (geb. Schmidt)", "(geb. Schmidt)", true},
        {"Meyer geb Schmidt", "(geb. Schmidt)", false},
        {"a|b", "a|b", true},
        {"a", "a|b", false},
        {"x\\dy", "\\d", true},
        {"x5y", "\\d", false},
        {"[a]?", "[a]?", true},
        {"", "[a]?", false},
        {"{1}", "{1}", true},
        {"$^", "$^", true},
    };
    for (const auto& c : cases) {
        // The sanitized input has to match itself literally, without its special characters taking
        // effect: "a|b" must not match "a", and "\d" must match a backslash followed by d but not
        // the digit in "x5y".
        auto r = run_ro_queries({{"select %s ~ %s", {c.text, sanitize_pg_regex(c.user_input)}}});
        EXPECT_EQ(single(r), cValue(c.matches)) << c.text << " ~ " << c.user_input;
    }
}
