// Connections against the test server: the pool, the session settings,
// refused logins, time zones, encodings and the error classes.

#include "test_qzPG2Support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

using namespace qzPG2;
using qzTestDb::eAccount;
using qzValue::cValue;

namespace {

// Exercises the connection layer against a live server, from the choice of login through pooled,
// unpooled and raw connections to the errors they raise. show asks a session for a setting over
// the connection it is given, so the tests compare what the server holds and not what the layer
// meant to send. The default login, the pool, the default time zone and the default encoding are
// shared by the whole process, so a test sets what it needs before it opens a connection that
// depends on it. Roles, terminated sessions and cross-checks go through separate qzTestDb
// connections.
std::string show(const cConnectionPtr& c, const std::string& setting)
{
    auto rows = run_ro_queries({{"select current_setting(%s)", {setting}}}, {.link_obj = c});
    return (*rows.rows)[0][0].as_text();
}

const std::string k_mask = "\xEF\xBF\xBD";

}  // namespace

TEST(qzPG2Connections, PoolGivesEachThreadOneConnectionUpToItsLimit)
{
    qzPG2Test::use_login();
    auto first = get_connection();
    auto again = get_connection();
    EXPECT_EQ(first.get(), again.get());
    EXPECT_TRUE(first->pooled());
    EXPECT_TRUE(first->decorated());

    // close is refused, and the connection goes on working
    try {
        first->close();
        FAIL() << "pooled connection closed";
    } catch (const cTypeError& e) {
        EXPECT_STREQ(e.what(), "close() called on read-only connection");
    }
    EXPECT_FALSE(first->closed());
    EXPECT_EQ((*run_ro_queries({"select 1"}).rows)[0][0], cValue(1));

    // a second thread gets its own connection and keeps it
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::pair<int, int>> second_pids;
    std::thread second([&] {
        auto a = get_connection();
        auto b = get_connection();
        second_pids.set_value({a->backend_pid(), b->backend_pid()});
        // Staying alive keeps this thread's place in the pool taken while the limit is tested.
        released.wait();
    });
    auto [pid_a, pid_b] = second_pids.get_future().get();
    EXPECT_EQ(pid_a, pid_b);
    EXPECT_NE(pid_a, first->backend_pid());

    // the threads up to the limit get one too
    std::vector<std::thread> more;
    // This thread and the second already hold a connection each, so two fewer fill the pool
    // exactly: a limit of 10 would mean 8 threads here.
    std::vector<std::promise<void>> holding(k_pool_max_threads - 2);
    for (auto& h : holding)
        more.emplace_back([&h, released] {
            // The result can be dropped, since the pool keeps the connection for the thread.
            get_connection();
            h.set_value();
            released.wait();
        });
    // Without this wait the next thread could ask before the pool is full and be served.
    for (auto& h : holding) h.get_future().get();

    // one more thread is refused, and a connection of its own still works
    std::thread third([] {
        EXPECT_THROW(get_connection(), cPoolExhaustedError);
        auto own = get_connection({.pooled = false});
        EXPECT_FALSE(own->pooled());
        EXPECT_EQ((*run_ro_queries({"select 2"}, {.link_obj = own}).rows)[0][0], cValue(2));
    });
    // Joined before the release, so the refusal happens while every place is taken.
    third.join();
    release.set_value();
    second.join();
    for (auto& t : more) t.join();

    // the thread that has a connection keeps it after others are refused
    EXPECT_EQ(get_connection().get(), first.get());
    shutdown();
    // The pointer stays valid after shutdown; only its session is closed.
    EXPECT_TRUE(first->closed());
}

TEST(qzPG2Connections, SessionSettingsOfEachKindOfConnection)
{
    qzPG2Test::use_login();
    struct cCase {
        cConnectionOptions options;
        std::string read_only, isolation;
    };
    const std::vector<cCase> cases = {
        {{}, "on", "read committed"},
        {{.readonly = false}, "off", "serializable"},
        // readonly without the pool: a read-write session, read committed
        {{.readonly = true, .pooled = false}, "off", "read committed"},
    };
    for (const auto& c : cases) {
        auto conn = get_connection(c.options);
        EXPECT_EQ(show(conn, "default_transaction_read_only"), c.read_only);
        EXPECT_EQ(show(conn, "transaction_isolation"), c.isolation);
        EXPECT_EQ(show(conn, "client_encoding"), "UTF8");
        // DateStyle also holds the field order, as in "ISO, MDY", and just the output format
        // matters here.
        EXPECT_EQ(show(conn, "DateStyle").substr(0, 3), "ISO");
        EXPECT_EQ(show(conn, "bytea_output"), "escape");
        EXPECT_EQ(show(conn, "jit"), "off");
        EXPECT_EQ(show(conn, "TimeZone"), *default_client_timezone());
        if (!conn->pooled()) conn->close();
    }
    // raw connections carry only the access mode
    auto raw = get_raw_connection({.readonly = true});
    EXPECT_FALSE(raw->decorated());
    EXPECT_EQ(show(raw, "default_transaction_read_only"), "on");
    EXPECT_EQ(show(raw, "bytea_output"), "hex");
}

TEST(qzPG2Connections, RefusedLoginsRaiseAuthenticationErrorWithoutThePassword)
{
    auto wrong = qzPG2Test::login_for();
    wrong.password = "not the password";
    auto unknown = qzPG2Test::login_for();
    unknown.user = "nobody-here";
    for (const auto& login : {wrong, unknown}) {
        std::string dsn = qzLoginInfo::dsn_of(login);
        try {
            get_raw_connection({.dsn = dsn});
            FAIL() << "login accepted";
        } catch (const cAuthenticationError& e) {
            std::string text = e.what();
            EXPECT_TRUE(text.starts_with("PostgreSQL: ")) << text;
            EXPECT_NE(text.find("DSN: "), std::string::npos) << text;
            EXPECT_NE(text.find("password=" + k_mask), std::string::npos) << text;
            EXPECT_EQ(text.find(login.password), std::string::npos) << text;
            // 28P01 is a wrong password and 28000 a refused authorisation; which one comes depends
            // on the server's authentication rules.
            EXPECT_TRUE(e.sqlstate() == "28P01" || e.sqlstate() == "28000") << e.sqlstate();
            // the message shows as libpq shows it, without the code
            EXPECT_EQ(text.find("LOCATION"), std::string::npos) << text;
        }
    }
    // an authentication error is an operational error to broad catchers
    EXPECT_THROW(get_raw_connection({.dsn = qzLoginInfo::dsn_of(wrong)}), cOperationalError);
    // other failures are not authentication errors, whatever their text says
    for (const char* database : {"no_such_database", "authentication_archive"}) {
        auto no_db = qzPG2Test::login_for();
        no_db.database = database;
        try {
            get_raw_connection({.dsn = qzLoginInfo::dsn_of(no_db)});
            ADD_FAILURE() << database;
        } catch (const cAuthenticationError&) {
            // This handler must precede the one for cOperationalError, which would also take the
            // derived class.
            ADD_FAILURE() << "missing database " << database << " taken for a refused login";
        } catch (const cOperationalError& e) {
            EXPECT_EQ(e.sqlstate(), "3D000") << database;
        }
    }
}

TEST(qzPG2Connections, PasswordWithBlanksAndQuotesConnects)
{
    auto su = qzTestDb::connect({.account = eAccount::superuser, .database = "postgres", .read_write = true});
    const std::string role = qzPG2Test::unique_name("qz-test-blank");
    // These are characters a libpq connection string has to quote or escape: the value reads a
    // b'c\d e and can go into it as 'a b\'c\\d e'.
    const std::string password = "a b'c\\d e";
    // CREATE ROLE takes no bound parameters, so the password travels as a session setting that the
    // DO block reads back and %L quotes. The false keeps it beyond this statement; true would drop
    // it when the transaction ends.
    qzTestDb::exec(su.get(), "select set_config('qz.pw', $1, false)", {password});
    qzTestDb::exec(su.get(), "do $$ begin execute format('create role %I login password %L in role \"qz-staff\"', '" +
                                 role + "', current_setting('qz.pw')); end $$");
    struct cDrop {
        PGconn* c;
        std::string role;
        ~cDrop() { qzTestDb::exec(c, "drop role if exists \"" + role + "\""); }
    } drop{su.get(), role};

    auto login = qzPG2Test::login_for();
    login.user = role;
    login.password = password;
    qzLoginInfo::set_default_login(login);
    // An unpooled connection logs in afresh, whatever login the pool's connection was made with.
    auto conn = get_connection({.pooled = false});
    EXPECT_EQ(show(conn, "session_authorization"), role);
    conn->close();
}

TEST(qzPG2Connections, RetiredPublicHostIsRefusedBeforeConnecting)
{
    std::string dsn = qzLoginInfo::make_pg_dsn({.database = "x", .host = std::string(k_retired_public_db_host)});
    try {
        get_raw_connection({.dsn = dsn});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(k_public_db_host), std::string::npos);
    }
}

TEST(qzPG2Connections, TimeZoneCandidatesExpandAbbreviationsOrFallBackToTheOffset)
{
    qzPG2Test::use_login();
    set_default_client_timezone("UTC");  // keep the layer's own detection out of this
    auto conn = get_raw_connection();
    // not a zone the server knows, but the abbreviation of an Area/Location zone
    EXPECT_EQ(expand_timezone_abbreviation(*conn, "JST"), "Asia/Tokyo");
    // The zone comes from the expansion, and the offset of 0 goes unused because a candidate
    // worked.
    auto tz = detect_client_timezone(*conn, {"JST"}, std::chrono::seconds(0));
    EXPECT_EQ(tz.zone, "Asia/Tokyo");
    EXPECT_FALSE(tz.is_offset);
    // Neither name leads to a zone, so the offset is formatted with hours and minutes, 5 h 30 min
    // giving +05:30. A positive sign means east of Greenwich.
    tz = detect_client_timezone(*conn, {"No/Such_Zone", "QQQ"}, std::chrono::hours(5) + std::chrono::minutes(30));
    EXPECT_EQ(tz.zone, "+05:30");
    EXPECT_TRUE(tz.is_offset);
    // the tries leave the connection's own setting as it was
    EXPECT_EQ(show(conn, "TimeZone"), "UTC");
}

TEST(qzPG2Connections, UnusableLocalZoneMakesEveryConnectionUseTheOffset)
{
    // glibc reads this as UTC named "Foo"; the server knows neither name
    ::setenv("TZ", "Foo/Bar", 1);
    qzPG2Test::use_login();
    auto conn = get_connection();
    EXPECT_EQ(default_client_timezone(), std::optional<std::string>("+00:00"));
    // The server shows a fixed offset in POSIX form, where the number after the brackets counts
    // west of Greenwich: +05:30 would read <+05:30>-05:30.
    EXPECT_EQ(show(conn, "TimeZone"), "<+00>-00");
    auto rw = get_connection({.readonly = false});
    EXPECT_EQ(show(rw, "TimeZone"), "<+00>-00");
}

TEST(qzPG2Connections, OtherClientEncodingStillGivesUtf8Text)
{
    qzPG2Test::use_login();
    // A refused name leaves the default as it was, and an accepted one is stored in the server's
    // spelling: latin1 becomes LATIN1.
    EXPECT_THROW(set_default_client_encoding("no-such-encoding"), std::invalid_argument);
    EXPECT_EQ(default_client_encoding(), "UTF8");
    EXPECT_TRUE(set_default_client_encoding("latin1"));
    EXPECT_EQ(default_client_encoding(), "LATIN1");
    auto conn = get_connection();
    EXPECT_EQ(show(conn, "client_encoding"), "LATIN1");
    // Statement, parameter and column name all carry letters outside ASCII, so each has to be
    // converted to LATIN1 on the way out and back to UTF-8 in the result.
    auto rows = run_ro_queries({{"select %s::text || 'ß' as grüße", {"Grüße "}}}, {.get_col_idx = true});
    EXPECT_EQ((*rows.rows)[0][0], cValue("Grüße ß"));
    EXPECT_TRUE(rows.idx->contains("grüße"));
    // a text the wire encoding cannot carry is refused, never changed
    EXPECT_THROW(run_ro_queries({{"select %s::text", {"10 €"}}}), cInvalidValueError);
    EXPECT_THROW(get_connection({.encoding = std::string("bogus"), .pooled = false}), cEncodingError);
    // rows decode when first read, which may be after their connection is gone
    auto own = get_connection({.pooled = false});
    auto later = run_ro_queries({"select 'Grüße' as a, 'Öl' as b from generate_series(1, 3)"}, {.link_obj = own});
    own->close();
    // This gives up the test's own reference, so the rows must themselves keep what they need for
    // decoding.
    own.reset();
    ASSERT_EQ(later.rows->size(), 3u);
    EXPECT_EQ((*later.rows)[2]["b"], cValue("Öl"));
    EXPECT_EQ((*later.rows)[0][0], cValue("Grüße"));
}

TEST(qzPG2Connections, ErrorsCarryTheirClassSqlstateAndStatement)
{
    qzPG2Test::use_login();
    try {
        run_ro_queries({{"select 1/%(zero)s", {{"zero", 0}}}});
        FAIL();
    } catch (const cDataError& e) {
        EXPECT_EQ(e.sqlstate(), sql_error_codes::DIVISION_BY_ZERO);
        // The named placeholder becomes $1, and the statement is kept without the value 0.
        EXPECT_EQ(e.statement(), "select 1/$1");
        EXPECT_EQ(e.server_message(), "division by zero");
        EXPECT_EQ(sql_error_codes::name_of(e.sqlstate()), "DIVISION_BY_ZERO");
    }
    // An unknown table and a syntax error share SQLSTATE class 42, hence the same error type.
    EXPECT_THROW(run_ro_queries({"select * from no_such_table"}), cProgrammingError);
    EXPECT_THROW(run_ro_queries({"selec 1"}), cProgrammingError);
    // writes on a read-only connection
    try {
        run_ro_queries({"create temporary table t (x int)"}, {.return_data = false});
        FAIL();
    } catch (const cDatabaseError& e) {
        EXPECT_EQ(e.sqlstate(), sql_error_codes::READ_ONLY_SQL_TRANSACTION);
    }

    // a connection the server ended is a lost connection
    auto conn = get_connection({.readonly = false});
    int pid = conn->backend_pid();
    auto su = qzTestDb::connect({.account = eAccount::superuser});
    qzTestDb::exec(su.get(), "select pg_terminate_backend($1::int)", {std::to_string(pid)});
    // The loss shows at the next statement, not at the moment the server ends the session.
    EXPECT_THROW(run_rw_queries({"select 1"}, {.link_obj = conn}), cConnectionLostError);
    EXPECT_EQ(extract_msg_from_pg_exception(std::runtime_error("")), "cannot extract message from exception");
}

TEST(qzPG2Connections, ConcurrentWritersOfOneRowGetASerializationFailure)
{
    qzTestDb::cScratchDatabase scratch;
    auto dbo = scratch.connect({.account = eAccount::dbo, .read_write = true});
    qzTestDb::exec(dbo.get(), "create table counter (pk int primary key, n int)");
    qzTestDb::exec(dbo.get(), "insert into counter values (1, 0)");
    qzPG2Test::use_login(eAccount::dbo, scratch.name());

    // Two calls in one thread give two sessions here, as read-write connections do not come from
    // the pool.
    auto a = get_connection({.readonly = false});
    auto b = get_connection({.readonly = false});
    // These reads fix both snapshots at n = 0. Without b's read its snapshot would follow a's
    // commit, and its update would give 2 with no conflict.
    run_rw_queries({"select n from counter where pk = 1"}, {.link_obj = a});
    run_rw_queries({"select n from counter where pk = 1"}, {.link_obj = b});
    run_rw_queries({"update counter set n = n + 1 where pk = 1"}, {.link_obj = a});
    // Committed before b updates the row: otherwise b would wait for a's row lock, and the one
    // thread could never release it.
    a->commit();
    try {
        run_rw_queries({"update counter set n = n + 1 where pk = 1"}, {.link_obj = b});
        // A serialization conflict can also surface only at commit, so the commit belongs inside
        // the try.
        b->commit();
        FAIL() << "both serializable transactions committed";
    } catch (const cSerializationError& e) {
        EXPECT_EQ(e.sqlstate(), sql_error_codes::SERIALIZATION_FAILURE);
    }
    EXPECT_EQ(qzTestDb::query_value(dbo.get(), "select n from counter"), std::optional<std::string>("1"));
    // the failed transaction is the caller's to end; then the connection is usable again
    EXPECT_TRUE(b->in_transaction());
    // Until the rollback the server refuses further queries in the failed transaction.
    b->rollback();
    EXPECT_NO_THROW(run_rw_queries({"select 1"}, {.link_obj = b}));
}
