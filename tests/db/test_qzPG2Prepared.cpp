// The read-write connection opened in advance: handed out once, never one
// that no longer fits the login, the session settings or the server.

#include "test_qzPG2Support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace qzPG2;
using qzTestDb::eAccount;
using namespace std::chrono_literals;

namespace {

std::string show(const cConnectionPtr& c, const std::string& sql)
{
    auto rows = run_rw_queries({cQuery(sql)}, {.link_obj = c, .return_data = true});
    c->commit();
    return (*rows.rows)[0][0].as_text();
}

class qzPG2Prepared : public ::testing::Test {
protected:
    void SetUp() override
    {
        qzPG2Test::use_login();
        prepare_rw_connections(true);
        ASSERT_TRUE(wait_for_prepared_rw_connection(10s));
    }
    void TearDown() override { shutdown(); }
};

}  // namespace

TEST_F(qzPG2Prepared, EachWriteGetsANewDecoratedConnectionAndTheNextIsOpenedAfterItIsGivenBack)
{
    auto first = get_connection({.readonly = false});
    const int first_pid = first->backend_pid();
    EXPECT_FALSE(first->pooled());
    EXPECT_EQ(show(first, "SELECT current_setting('transaction_isolation')"), "serializable");
    EXPECT_EQ(show(first, "SELECT current_setting('transaction_read_only')"), "off");
    EXPECT_EQ(show(first, "SELECT current_setting('DateStyle')"), "ISO, MDY");
    // Taken while the first is out: nothing is prepared yet, so it is a
    // connection of its own.
    auto second = get_connection({.readonly = false});
    EXPECT_NE(second->backend_pid(), first_pid);
    second->close();
    first->close();
    first.reset();
    second.reset();

    ASSERT_TRUE(wait_for_prepared_rw_connection(10s));
    auto third = get_connection({.readonly = false});
    EXPECT_NE(third->backend_pid(), first_pid);
    EXPECT_EQ(show(third, "SELECT 'works'"), "works");

    // Switched off, writes open their own connection again.
    prepare_rw_connections(false);
    EXPECT_FALSE(wait_for_prepared_rw_connection(200ms));
    auto own = get_connection({.readonly = false});
    EXPECT_EQ(show(own, "SELECT 'still works'"), "still works");
}

TEST(qzPG2PreparedEnded, AConnectionTheServerEndedIsNotHandedOut)
{
    // Other test processes use the same account: only this process's
    // connections carry this name.
    const std::string app = qzPG2Test::unique_name("qz_prepared");
    ::setenv("PGAPPNAME", app.c_str(), 1);
    qzPG2Test::use_login();
    prepare_rw_connections(true);
    ASSERT_TRUE(wait_for_prepared_rw_connection(10s));
    const int pooled_pid = get_connection()->backend_pid();
    auto su = qzTestDb::connect({.account = eAccount::superuser});
    const std::string mine =
        "FROM pg_stat_activity WHERE application_name = $1 AND pid <> $2::int AND pid <> pg_backend_pid()";
    qzTestDb::exec(su.get(), "SELECT pg_terminate_backend(pid) " + mine, {app, std::to_string(pooled_pid)});
    for (int i = 0; i < 100 && qzTestDb::query_value(su.get(), "SELECT count(*) " + mine, {app, std::to_string(pooled_pid)}) != "0";
         ++i)
        std::this_thread::sleep_for(20ms);

    auto conn = get_connection({.readonly = false});
    EXPECT_EQ(show(conn, "SELECT 'alive'"), "alive");
    conn.reset();
    shutdown();
    ::unsetenv("PGAPPNAME");
}

TEST_F(qzPG2Prepared, ALoginOrSessionSettingChangedSinceIsNotHandedOut)
{
    set_default_client_timezone("Pacific/Auckland");
    auto zoned = get_connection({.readonly = false});
    EXPECT_EQ(show(zoned, "SELECT current_setting('TimeZone')"), "Pacific/Auckland");
    zoned.reset();

    ASSERT_TRUE(wait_for_prepared_rw_connection(10s));
    set_default_client_timezone("UTC");
    qzPG2Test::use_login(eAccount::dbo);
    auto owner = get_connection({.readonly = false});
    EXPECT_EQ(show(owner, "SELECT current_user"), qzTestDb::params().dbo_user);
    EXPECT_EQ(show(owner, "SELECT current_setting('TimeZone')"), "UTC");
}

TEST_F(qzPG2Prepared, RecentWriteStatementsArePlannedAndOnesThatCannotBeDoNoHarm)
{
    // Only statements EXPLAIN takes; the newest first, each once.
    remember_rw_statements({cQuery("SET LOCAL statement_timeout = 1000"), cQuery("SAVEPOINT s"),
                            cQuery("SELECT 1 FROM clin.encounter WHERE pk = %(pk)s", cArgs{{"pk", 7}}),
                            cQuery("  WITH x AS (SELECT 1) SELECT * FROM x")});
    remember_rw_statements({cQuery("SELECT 1 FROM clin.encounter WHERE pk = %(pk)s", cArgs{{"pk", 8}})});
    auto planned = statements_planned_in_advance();
    ASSERT_GE(planned.size(), 2u);
    EXPECT_EQ(planned[0], "SELECT 1 FROM clin.encounter WHERE pk = %(pk)s");
    EXPECT_EQ(planned[1], "  WITH x AS (SELECT 1) SELECT * FROM x");
    EXPECT_EQ(std::count(planned.begin(), planned.end(), planned[0]), 1);

    // A statement the server refuses to plan leaves the preparing working.
    remember_rw_statements({cQuery("SELECT * FROM no_such_table WHERE x = %s", cArgs(cPositionalArgs{qzValue::cValue(1)}))});
    auto taken = get_connection({.readonly = false});
    taken.reset();
    ASSERT_TRUE(wait_for_prepared_rw_connection(10s));
    auto conn = get_connection({.readonly = false});
    EXPECT_EQ(show(conn, "SELECT 'planned'"), "planned");

    // The list is bounded: an endless stream of distinct statements keeps
    // only the newest.
    for (int i = 0; i < 40; ++i) remember_rw_statements({cQuery("SELECT " + std::to_string(i))});
    planned = statements_planned_in_advance();
    EXPECT_EQ(planned.size(), 16u);
    EXPECT_EQ(planned.front(), "SELECT 39");
}

TEST(qzPG2PreparedPlanning, WritesWithoutArgumentsArePlannedAsTheyRanAndNeverRunInPart)
{
    qzTestDb::cScratchDatabase scratch;
    auto dbo = scratch.connect({.account = eAccount::dbo, .read_write = true});
    qzTestDb::exec(dbo.get(), "create table probe (x int)");
    qzPG2Test::use_login(eAccount::dbo, scratch.name());
    prepare_rw_connections(true);
    ASSERT_TRUE(wait_for_prepared_rw_connection(10s));

    // Without arguments a "%" is just a character of the statement.
    run_rw_queries({cQuery("select 7 % 3 where '%s' <> '%(x)s'")});
    EXPECT_TRUE(wait_for_prepared_rw_connection(10s)) << "the next connection could not be prepared";
    auto conn = get_connection({.readonly = false});
    EXPECT_EQ(show(conn, "SELECT 'prepared'"), "prepared");
    conn.reset();

    // Planning a text of several statements must not run the later ones.
    remember_rw_statements({cQuery("select 1; insert into probe values (1); commit")});
    get_connection({.readonly = false}).reset();
    ASSERT_TRUE(wait_for_prepared_rw_connection(10s));
    EXPECT_EQ(qzTestDb::query_value(dbo.get(), "select count(*) from probe"), std::optional<std::string>("0"));
    shutdown();
}
