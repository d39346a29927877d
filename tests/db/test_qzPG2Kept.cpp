// The read-write connection kept between uses: the next holder gets it only
// clean (nothing left open, the session as it was), only for the same login
// and defaults, and only while the server still holds it.

#include "test_qzPG2Support.hpp"

#include "qzPG2Once.hpp"
#include "qzUnitOfWork.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace qzPG2;
using qzTestDb::eAccount;
using namespace std::chrono_literals;

namespace qzPG2Kept_test {

// Runs one statement on the connection it is handed and returns the first cell of the result as
// text. The commit ends the transaction the statement opened, so the check leaves nothing open for
// the caller. It also commits whatever the caller had pending on the same connection.
std::string kept_value(const cConnectionPtr& c, const std::string& sql)
{
    auto rows = run_rw_queries({cQuery(sql)}, {.link_obj = c, .return_data = true});
    c->commit();
    return (*rows.rows)[0][0].to_text();
}

// The pointer is a temporary, so the connection is already given back when the caller gets the
// number. Two calls in a row therefore compare what is kept, while a call made during another
// holder's use reports a different connection.
int kept_pid()
{
    return get_kept_rw_connection()->backend_pid();
}

// The login is set before a test asks for its first connection, since the kept one belongs to a
// login. The shutdown drops it, so that no test starts with a connection another test left.
class qzPG2Kept : public ::testing::Test {
protected:
    void SetUp() override { qzPG2Test::use_login(); }
    void TearDown() override { shutdown(); }
};

}  // namespace qzPG2Kept_test
using namespace qzPG2Kept_test;

TEST_F(qzPG2Kept, TheNextHolderGetsTheSameConnectionWithItsUncommittedWorkRolledBack)
{
    // The unique text ties the count in qz.access_log to this run, whatever rows other runs have
    // committed there.
    const std::string action = qzPG2Test::unique_name("kept connection test");
    int pid = 0;
    {
        auto conn = get_kept_rw_connection();
        pid = conn->backend_pid();
        EXPECT_FALSE(conn->readonly());
        // The commit inside kept_value matters for the next statement: PostgreSQL refuses to
        // change the isolation level of a transaction that has already run a query.
        EXPECT_EQ(kept_value(conn, "SELECT current_setting('transaction_isolation')"), "serializable");
        // A setting of one transaction is no change of the session.
        run_rw_queries({cQuery("SET TRANSACTION ISOLATION LEVEL READ COMMITTED")}, {.link_obj = conn});
        conn->commit();
        // Left open by a holder that fails half-way.
        run_rw_queries({cQuery("SELECT qz.log_access2emr(%(a)s)", cArgs{{"a", action}})}, {.link_obj = conn});
        // Makes sure there really is open work when conn goes out of scope, or the checks below
        // would pass without a rollback.
        EXPECT_TRUE(conn->in_transaction());
    }
    auto again = get_kept_rw_connection();
    EXPECT_EQ(again->backend_pid(), pid);
    EXPECT_FALSE(again->in_transaction());
    auto su = qzTestDb::connect({.account = eAccount::superuser});
    // Another session sees only committed rows, so a row still pending would count as 0 too. Only
    // together with the in_transaction() check above does the 0 show that the row was rolled back.
    EXPECT_EQ(qzTestDb::query_value(su.get(), "SELECT count(*) FROM qz.access_log WHERE user_action = $1",
                                    {"EMR access: " + action}),
              "0");
    EXPECT_EQ(kept_value(again, "SELECT current_setting('transaction_isolation')"), "serializable");

    // While one holds it, another gets a connection of its own; of the two
    // given back one is kept.
    auto other = get_kept_rw_connection();
    EXPECT_NE(other->backend_pid(), pid);
    const int other_pid = other->backend_pid();
    again.reset();
    other.reset();
    // Either pid will do: the test does not fix which of the two returned connections stays.
    const int next = kept_pid();
    EXPECT_TRUE(next == pid || next == other_pid);
}

TEST_F(qzPG2Kept, ASessionLeftChangedIsNotHandedOnAgain)
{
    // Each committed, so that only the session carries them on.
    const char* const changes[] = {
        "SET search_path TO public",
        "SET SESSION statement_timeout TO 12345",
        "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ COMMITTED",
        "PREPARE kept_stmt AS SELECT 1",
        "DECLARE kept_cursor CURSOR WITH HOLD FOR SELECT 1",
        "LISTEN kept_channel",
        "SELECT pg_advisory_lock(4242)",
        "CREATE TEMPORARY TABLE kept_scratch (i integer)",
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        int pid = 0;
        {
            auto conn = get_kept_rw_connection();
            pid = conn->backend_pid();
            // With link_obj given the transaction stays open after the call, so the change reaches
            // the session only through the commit that follows.
            run_rw_queries({cQuery(change)}, {.link_obj = conn});
            conn->commit();
        }
        auto next = get_kept_rw_connection();
        // A different pid shows that the changed connection was replaced and not reset. For the
        // temporary table this is the whole evidence, as the query below does not look for one.
        EXPECT_NE(next->backend_pid(), pid);
        // One boolean for all the traces: a single one left over turns it false. pg_locks lists
        // the locks of the whole server, hence the filter on the session's own pid.
        EXPECT_EQ(kept_value(next, "SELECT current_setting('search_path') <> 'public' "
                                   "AND current_setting('transaction_isolation') = 'serializable' "
                                   "AND current_setting('statement_timeout') = '0' "
                                   "AND NOT EXISTS (SELECT 1 FROM pg_prepared_statements) "
                                   "AND NOT EXISTS (SELECT 1 FROM pg_cursors) "
                                   "AND NOT EXISTS (SELECT 1 FROM pg_listening_channels()) "
                                   "AND NOT EXISTS (SELECT 1 FROM pg_locks WHERE pid = pg_backend_pid() "
                                   "AND locktype = 'advisory')"),
                  "true");
    }
    // Closed by its holder, it is gone for good.
    int closed_pid = 0;
    {
        auto conn = get_kept_rw_connection();
        closed_pid = conn->backend_pid();
        conn->close();
    }
    EXPECT_NE(kept_pid(), closed_pid);
}

TEST_F(qzPG2Kept, NotHandedOutAfterTheServerEndedItOrTheDefaultsOrLoginChanged)
{
    int pid = kept_pid();
    auto su = qzTestDb::connect({.account = eAccount::superuser});
    qzTestDb::exec(su.get(), "SELECT pg_terminate_backend($1::int)", {std::to_string(pid)});
    // pg_terminate_backend only sends a signal, so the test waits until the process has left
    // pg_stat_activity, for up to 100 rounds of 20 ms, about two seconds.
    for (int i = 0; i < 100 && qzTestDb::query_value(su.get(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int",
                                                     {std::to_string(pid)}) != "0";
         ++i)
        std::this_thread::sleep_for(20ms);
    {
        auto conn = get_kept_rw_connection();
        EXPECT_NE(conn->backend_pid(), pid);
        EXPECT_EQ(kept_value(conn, "SELECT 'alive'"), "alive");
        pid = conn->backend_pid();
    }
    // The replacement is kept in its turn. From here on pid follows the latest connection, so each
    // step compares with the one directly before it.
    EXPECT_EQ(kept_pid(), pid);

    const auto zone = default_client_timezone();
    set_default_client_timezone("Pacific/Auckland");
    {
        auto conn = get_kept_rw_connection();
        EXPECT_NE(conn->backend_pid(), pid);
        EXPECT_EQ(kept_value(conn, "SELECT current_setting('TimeZone')"), "Pacific/Auckland");
        pid = conn->backend_pid();
    }
    // Setting the zone back is a change of the defaults as well, so the connection made for
    // Auckland must not come back either. If no zone was set before, UTC stays as the default.
    set_default_client_timezone(zone.value_or("UTC"));
    {
        auto conn = get_kept_rw_connection();
        EXPECT_NE(conn->backend_pid(), pid);
        pid = conn->backend_pid();
    }

    // Another login: the owner's connection is not the user's.
    qzPG2Test::use_login(eAccount::dbo);
    {
        auto conn = get_kept_rw_connection();
        EXPECT_NE(conn->backend_pid(), pid);
        EXPECT_EQ(kept_value(conn, "SELECT current_user"), qzTestDb::params().dbo_user);
        pid = conn->backend_pid();
    }
    // The login and defaults stay the same here, so only the shutdown can account for the new pid.
    shutdown();
    EXPECT_NE(kept_pid(), pid);
}

TEST_F(qzPG2Kept, WritesWithoutAConnectionOfTheirOwnRunOnItAndGiveItBackChecked)
{
    // Runs the given statements and then asks for the pid in the same call, so the answer names
    // the connection they ran on. The rows returned are those of the last query.
    auto write_pid = [](const qzPG2::cQueries& before = {}) {
        qzPG2::cQueries queries = before;
        queries.emplace_back("SELECT pg_backend_pid()");
        auto r = run_rw_queries(queries, {.return_data = true});
        return static_cast<int>((*r.rows)[0][0].as_int());
    };
    const int pid = write_pid();
    EXPECT_EQ(write_pid(), pid) << "the next write finds the same connection";
    EXPECT_EQ(kept_pid(), pid);
    {
        // The unit has to go out of scope before the writes below, which expect the connection to
        // be back.
        qzUnitOfWork::cUnitOfWork unit;
        auto r = unit.run({cQuery("SELECT pg_backend_pid()")}, {.return_data = true});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ((*r.value().rows)[0][0].as_int(), pid) << "a unit of work of its own takes it too";
        ASSERT_TRUE(unit.commit().ok());
    }
    // A write that fails is rolled back when given back, and the next one
    // finds the connection clean.
    EXPECT_THROW(run_rw_queries({cQuery("SELECT no_such_column FROM qz.access_log")}), qzPG2::cProgrammingError);
    EXPECT_EQ(write_pid(), pid);
    // A write that changes the session leaves it behind: the next write
    // gets another connection, in the session every write relies on.
    EXPECT_EQ(write_pid({cQuery("SET SESSION statement_timeout TO 4321")}), pid);
    EXPECT_NE(write_pid(), pid);
    auto r = run_rw_queries({cQuery("SELECT current_setting('statement_timeout')")}, {.return_data = true});
    EXPECT_EQ((*r.rows)[0][0].as_text(), "0");
}

// The answer comes from the text of the statement alone, so this test needs neither the fixture
// nor a connection.
TEST(qzPG2KeptSession, AStatementMayChangeTheSessionUnlessItOnlyReadsOrWritesRowsOrControlsTheTransaction)
{
    struct cCase {
        const char* sql;
        bool may_change;
    };
    // Leading blanks, comments and a parenthesis do not hide the first keyword, and case does not
    // matter. INTO after INSERT is harmless, but SELECT 1 INTO TEMP x creates a table.
    // pg_advisory_xact_lock ends with its transaction, whereas pg_advisory_lock outlives it. A
    // trailing semicolon changes nothing, but a second statement after one counts. A DO block
    // counts as a change even when its body only performs 1.
    const cCase cases[] = {
        {"SELECT 1", false},
        {"  -- why\n (SELECT pk FROM clin.encounter WHERE fk_patient = $1)", false},
        {"/* note */ WITH made AS (INSERT INTO t (a) VALUES ($1) RETURNING pk) SELECT pk FROM made", false},
        {"insert into t values (1);", false},
        {"UPDATE t SET a = 1", false},
        {"DELETE FROM t", false},
        {"BEGIN ISOLATION LEVEL READ COMMITTED", false},
        {"commit", false},
        {"ROLLBACK", false},
        {"SAVEPOINT s", false},
        {"SET TRANSACTION ISOLATION LEVEL READ COMMITTED", false},
        {"set local statement_timeout = 5", false},
        {"SELECT pg_advisory_xact_lock(1)", false},
        {"SET search_path TO public", true},
        {"set session statement_timeout to 1", true},
        {"SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ COMMITTED", true},
        {"PREPARE p AS SELECT 1", true},
        {"DECLARE c CURSOR WITH HOLD FOR SELECT 1", true},
        {"LISTEN ch", true},
        {"CREATE TEMPORARY TABLE x (i integer)", true},
        {"SELECT 1 INTO TEMP x", true},
        {"SELECT pg_advisory_lock(1)", true},
        {"select pg_try_advisory_lock(1)", true},
        {"SELECT set_config('search_path', 'public', false)", true},
        {"SELECT 1; SET search_path TO public", true},
        {"RESET ALL", true},
        {"DISCARD ALL", true},
        {"DO $$BEGIN PERFORM 1; END$$", true},
    };
    for (const auto& c : cases) EXPECT_EQ(may_change_session(c.sql), c.may_change) << c.sql;
}

TEST_F(qzPG2Kept, AWriteOfRowsGivesTheConnectionBackWithoutAskingTheServerAboutItsSession)
{
    int pid = 0;
    {
        auto conn = get_kept_rw_connection();
        pid = conn->backend_pid();
        run_rw_queries({cQuery("SELECT qz.log_access2emr(%(a)s)", cArgs{{"a", qzPG2Test::unique_name("kept")}})},
                       {.link_obj = conn});
        conn->commit();
    }
    // What the server process ran last: the commit, no look at its session.
    auto su = qzTestDb::connect({.account = eAccount::superuser});
    // For an idle process this view shows the last statement it ran, so a look at the session on
    // giving back would have taken the place of COMMIT. A superuser asks because other accounts'
    // statements are hidden from ordinary ones.
    EXPECT_EQ(qzTestDb::query_value(su.get(), "SELECT query FROM pg_stat_activity WHERE pid = $1::int",
                                    {std::to_string(pid)}),
              "COMMIT");
    EXPECT_EQ(kept_pid(), pid);
}

TEST_F(qzPG2Kept, AStatementMarkedPreparedIsPreparedOncePerConnectionAndGoesWithIt)
{
    const std::string sql = "SELECT %(a)s::integer + 1";
    // The underscores are escaped because a bare one in LIKE matches any character.
    const std::string own = "SELECT statement FROM pg_prepared_statements WHERE name LIKE 'qz\\_once\\_%' ORDER BY name";
    // Asks through the connection itself, since pg_prepared_statements lists only the statements
    // of the session that reads it.
    auto own_statements = [&own](const cConnectionPtr& c) {
        auto r = run_rw_queries({cQuery(own)}, {.link_obj = c, .return_data = true});
        c->commit();
        std::vector<std::string> out;
        for (const auto& row : *r.rows) out.push_back(row[0].as_text());
        return out;
    };
    int pid = 0;
    {
        auto conn = get_kept_rw_connection();
        pid = conn->backend_pid();
        // The value travels as a parameter, so 1, 2 and 3 give 2, 3 and 4 from one prepared
        // statement.
        for (int i : {1, 2, 3}) {
            auto r = run_rw_queries({prepared_once(cQuery(sql, cArgs{{"a", i}}))}, {.link_obj = conn, .return_data = true});
            EXPECT_EQ((*r.rows)[0][0].as_int(), i + 1);
        }
        // The same text with a parameter of another type is a statement
        // of its own; one not marked is never prepared.
        auto r = run_rw_queries({prepared_once(cQuery(sql, cArgs{{"a", "41"}}))}, {.link_obj = conn, .return_data = true});
        EXPECT_EQ((*r.rows)[0][0].as_int(), 42);
        run_rw_queries({cQuery("SELECT %(a)s::integer * 2", cArgs{{"a", 1}})}, {.link_obj = conn});
        conn->commit();
        // Two statements: one for the integer parameter, one for the text "41". Their SQL is the
        // same, so the server lists it twice. The unmarked query adds none.
        EXPECT_EQ(own_prepared_statements(*conn), 2u);
        EXPECT_EQ(own_statements(conn),
                  (std::vector<std::string>{"SELECT $1::integer + 1", "SELECT $1::integer + 1"}));
    }
    {
        // Kept with them: they are the layer's own, no change of the session.
        auto conn = get_kept_rw_connection();
        EXPECT_EQ(conn->backend_pid(), pid);
        // The integer 7 finds the statement prepared by the earlier holder, so the count stays at
        // 2.
        run_rw_queries({prepared_once(cQuery(sql, cArgs{{"a", 7}}))}, {.link_obj = conn});
        conn->commit();
        EXPECT_EQ(own_prepared_statements(*conn), 2u);
        conn->close();
        // The server drops prepared statements with their session, so the connection's own count
        // has to fall to 0 on closing.
        EXPECT_EQ(own_prepared_statements(*conn), 0u);
    }
    auto next = get_kept_rw_connection();
    EXPECT_NE(next->backend_pid(), pid);
    EXPECT_EQ(own_statements(next), std::vector<std::string>{});
}
