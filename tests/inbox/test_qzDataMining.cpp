// Saved report queries against the schema: saving with and without
// overwrite, deleting, and who may write them at all (a saved report is
// SQL that others run: only members of "qz-doctors" store one). And the
// running of a typed report: on a connection of its own that ends with it,
// with rights that cannot end the account's other sessions, its result
// bounded in rows and in bytes.

#include "test_settings_support.hpp"

#include "qzDataMining.hpp"
#include "qzPG2Errors.hpp"
#include "qzTasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace qzDataMining;

namespace {

// A login account of its own, member of the staff group and of the group
// that may write reports, dropped again at the end. Roles belong to the
// whole server, hence the name of this process.
class Reports : public qzSettingsTest::cScratchFixture {
protected:
    void SetUp() override
    {
        qzSettingsTest::cScratchFixture::SetUp();
        _su = _scratch.connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
        qzTestDb::exec(_su.get(), "SET client_min_messages = warning");
        _doctor = qzPG2Test::unique_name("qz_test_doctor");
        _password = "pw-" + _doctor;
        qzTestDb::exec(_su.get(), "DROP ROLE IF EXISTS \"" + _doctor + "\"");
        qzTestDb::exec(_su.get(), "CREATE ROLE \"" + _doctor + "\" LOGIN PASSWORD '" + _password +
                                      "' IN ROLE \"qz-staff\", \"qz-doctors\"");
        login_as_doctor();
    }
    void TearDown() override
    {
        qzPG2::shutdown();
        qzTestDb::exec(_su.get(), "DROP ROLE IF EXISTS \"" + _doctor + "\"");
        qzSettingsTest::cScratchFixture::TearDown();
    }
    void login_as_doctor()
    {
        qzPG2::shutdown();
        auto login = qzPG2Test::login_for(qzTestDb::eAccount::user, _scratch.name());
        login.user = _doctor;
        login.password = _password;
        qzLoginInfo::set_default_login(login);
    }
    void login_as_plain_user()
    {
        qzPG2::shutdown();
        qzPG2Test::use_login(qzTestDb::eAccount::user, _scratch.name());
    }
    std::vector<std::string> stored(const std::string& label)
    {
        return dbo_column("SELECT cmd FROM cfg.report_query WHERE label = $1 ORDER BY pk", {label});
    }

    qzTestDb::cConn _su;
    std::string _doctor;
    std::string _password;
};

TEST_F(Reports, SaveKeepsOrReplacesAndDeleteAlwaysSucceeds)
{
    const std::string name = "diabetics 'over' 60";  // quotes reach the server as data
    EXPECT_FALSE(report_exists(name));
    EXPECT_TRUE(save_report_definition(name, "SELECT 1"));
    EXPECT_TRUE(report_exists(name));

    // Again without overwrite: refused, the first text stays.
    EXPECT_FALSE(save_report_definition(name, "SELECT 2"));
    EXPECT_EQ(stored(name), std::vector<std::string>{"SELECT 1"});

    // With overwrite: one row, the new text.
    EXPECT_TRUE(save_report_definition(name, "SELECT 3 -- ; DROP TABLE cfg.report_query", true));
    EXPECT_EQ(stored(name), std::vector<std::string>{"SELECT 3 -- ; DROP TABLE cfg.report_query"});
    // Overwrite of a name not yet used simply stores it.
    EXPECT_TRUE(save_report_definition("other", "SELECT 4", true));
    EXPECT_EQ(stored("other"), std::vector<std::string>{"SELECT 4"});

    EXPECT_TRUE(delete_report_definition(name));
    EXPECT_FALSE(report_exists(name));
    EXPECT_TRUE(report_exists("other")) << "only that name";
    EXPECT_TRUE(delete_report_definition("never saved"));

    EXPECT_THROW(save_report_definition(" ", "SELECT 1"), std::invalid_argument);
    EXPECT_THROW(save_report_definition("empty", "\n"), std::invalid_argument);
    EXPECT_FALSE(report_exists("empty"));
}

TEST_F(Reports, OverwriteReplacesEveryRowOfTheName)
{
    // Rows left by an older client under one name are replaced together.
    dbo("INSERT INTO cfg.report_query (label, cmd) VALUES ('twice', 'SELECT 1'), ('twice', 'SELECT 2')");
    EXPECT_FALSE(save_report_definition("twice", "SELECT 3"));
    EXPECT_TRUE(save_report_definition("twice", "SELECT 3", true));
    EXPECT_EQ(stored("twice"), std::vector<std::string>{"SELECT 3"});
}

TEST_F(Reports, AnOverwriteWhoseInsertFailsKeepsTheOldReport)
{
    ASSERT_TRUE(save_report_definition("kept", "SELECT 1"));
    // The delete is allowed, the insert after it is not.
    qzTestDb::exec(_su.get(), "REVOKE INSERT ON cfg.report_query FROM \"qz-doctors\"");
    EXPECT_THROW(save_report_definition("kept", "SELECT 2", true), qzPG2::cDatabaseError);
    EXPECT_EQ(stored("kept"), std::vector<std::string>{"SELECT 1"});
}

TEST_F(Reports, AccountWithoutTheRoleReadsButCannotWrite)
{
    ASSERT_TRUE(save_report_definition("kept", "SELECT 1"));

    login_as_plain_user();
    EXPECT_TRUE(report_exists("kept"));
    for (bool overwrite : {false, true}) {
        try {
            save_report_definition(overwrite ? "kept" : "new", "SELECT 2", overwrite);
            ADD_FAILURE() << "saved without the right, overwrite " << overwrite;
        } catch (const qzPG2::cDatabaseError& e) {
            EXPECT_EQ(e.sqlstate(), "42501") << e.what();
        }
    }
    EXPECT_THROW(delete_report_definition("kept"), qzPG2::cDatabaseError);
    EXPECT_EQ(stored("kept"), std::vector<std::string>{"SELECT 1"}) << "a failed save keeps the old report";
    EXPECT_EQ(stored("new"), std::vector<std::string>{});
}

// ---- running a typed report ---------------------------------------------------------

class RunReport : public qzSettingsTest::cScratchFixture {
protected:
    void SetUp() override
    {
        qzSettingsTest::cScratchFixture::SetUp();
        _su = _scratch.connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
    }
    // Another session of the same account: another workstation.
    qzTestDb::cConn other_session() { return _scratch.connect({.account = qzTestDb::eAccount::user}); }
    static std::string pid_of(PGconn* conn) { return std::to_string(PQbackendPID(conn)); }
    static bool alive(PGconn* conn)
    {
        qzTestDb::cResult r(PQexec(conn, "SELECT 1"));
        return PQresultStatus(r.get()) == PGRES_TUPLES_OK;
    }
    // Whether `probe` (a query of one boolean, which sees every session)
    // turns true within ten seconds: a closed connection's server process
    // ends a moment after.
    bool becomes_true(const std::string& probe)
    {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            if (qzTestDb::query_value(_su.get(), probe) == "t") return true;
        return false;
    }

    qzTestDb::cConn _su;
};

TEST_F(RunReport, AReportRunsOnAConnectionOfItsOwnThatEndsWithIt)
{
    const auto pooled = qzPG2::run_ro_queries({"SELECT pg_backend_pid()"}).rows->front()[0].as_int();
    const auto report = run_report("select pg_backend_pid() as pid, pg_advisory_lock(4711)");
    ASSERT_EQ(report.rows.size(), 1u);
    const auto pid = std::to_string(report.rows[0][0].as_int());
    EXPECT_NE(report.rows[0][0].as_int(), pooled) << "the pooled connection ran the report";
    // Its session is gone, and with it the lock that would have held up
    // every other workstation.
    EXPECT_TRUE(becomes_true("SELECT NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = " + pid + ")"));
    EXPECT_TRUE(becomes_true("SELECT pg_try_advisory_lock(4711)"));
    qzTestDb::exec(_su.get(), "SELECT pg_advisory_unlock(4711)");
    // The pooled connection is as it was.
    EXPECT_EQ(qzPG2::run_ro_queries({"SELECT pg_backend_pid()"}).rows->front()[0].as_int(), pooled);
}

TEST_F(RunReport, AReportCannotEndOrCancelTheAccountsOtherSessions)
{
    auto workstation = other_session();
    const auto victim = pid_of(workstation.get());
    const auto pooled = std::to_string(qzPG2::run_ro_queries({"SELECT pg_backend_pid()"}).rows->front()[0].as_int());
    for (const std::string& command :
         {"select pg_terminate_backend(" + victim + ")", "select pg_cancel_backend(" + victim + ")",
          "select pg_terminate_backend(" + pooled + ")",
          // its own rights back first, in the same statement
          "select set_config('role', 'none', false), pg_terminate_backend(" + victim + ")",
          "select set_config('session_authorization', session_user, false), pg_terminate_backend(" + victim + ")",
          std::string("select pg_terminate_backend(pid) from pg_stat_activity where usename = session_user")}) {
        SCOPED_TRACE(command);
        try {
            (void)run_report(command);
            ADD_FAILURE() << "the report ran";
        } catch (const qzPG2::cDatabaseError& e) {
            EXPECT_EQ(e.sqlstate(), "42501") << e.what();
        }
        EXPECT_TRUE(alive(workstation.get()));
    }
    EXPECT_EQ(std::to_string(qzPG2::run_ro_queries({"SELECT pg_backend_pid()"}).rows->front()[0].as_int()), pooled);
    // The query reads as its user: the login is the account's, the rights
    // are the staff group's, and writing stays refused.
    auto who = run_report("select session_user::text as login, pg_has_role(current_user, 'qz-staff', 'USAGE') as staff");
    ASSERT_EQ(who.rows.size(), 1u);
    EXPECT_EQ(who.rows[0][0].as_text(), me());
    EXPECT_TRUE(who.rows[0][1].as_bool());
    EXPECT_THROW(run_report("select * from (insert into cfg.report_query (label, cmd) values ('x', 'y') returning *) i"),
                 qzPG2::cDatabaseError);
    EXPECT_EQ(dbo("SELECT count(*) FROM cfg.report_query"), "0");
    // and in its user's language
    dbo("SELECT i18n.upd_tx('de', 'in surgery', 'in der Praxis')");
    dbo("SELECT i18n.force_curr_lang('de', $1)", {me()});
    EXPECT_EQ(run_report("select i18n._('in surgery') as label").rows.at(0)[0].as_text(), "in der Praxis");
}

TEST_F(RunReport, ColumnsKeepTheirNamesTypesAndNulls)
{
    // Names may repeat; a domain arrives as its base type; an anonymous
    // record and void, which no column list can name, as text.
    auto r = run_report("select 1 as a, 2 as a, 'x'::varchar(3) as v, null::text as n, 12::information_schema.cardinal_number "
                        "as d, row(1, 'b') as rec, pg_sleep(0) as s, date '2024-02-29' as day, '100%' as share");
    EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "a", "v", "n", "d", "rec", "s", "day", "share"}));
    ASSERT_EQ(r.rows.size(), 1u);
    const auto& row = r.rows[0];
    EXPECT_EQ(row[0].as_int(), 1);
    EXPECT_EQ(row[1].as_int(), 2);
    EXPECT_EQ(row[2].as_text(), "x");
    EXPECT_TRUE(row[3].is_null());
    EXPECT_EQ(row[4].as_int(), 12);
    EXPECT_EQ(row[5].as_text(), "(1,b)");
    EXPECT_EQ(row[6].as_text(), "");
    EXPECT_EQ(row[7].kind(), qzValue::eKind::date);
    EXPECT_EQ(row[8].as_text(), "100%");
    EXPECT_FALSE(r.cut);
    EXPECT_THROW(run_report("select from generate_series(1, 3)"), std::invalid_argument);
    EXPECT_THROW(run_report("select 1; select 2"), qzPG2::cDatabaseError);
}

TEST_F(RunReport, AResultIsBoundInBytesAsInRows)
{
    // Twenty rows of a megabyte each: far more than a report may bring back.
    auto big = run_report("select repeat('x', 1024 * 1024) as blob from generate_series(1, 20)");
    EXPECT_TRUE(big.cut);
    EXPECT_LT(big.rows.size(), 20u);
    EXPECT_GT(big.rows.size(), 0u);

    // Each row weighs its text and two parentheses: three fit in 100000.
    struct cCase {
        const char* command;
        cReportOptions options;
        std::size_t rows;
        bool cut;
    };
    for (const auto& c : std::vector<cCase>{
             {"select repeat('x', 30000) from generate_series(1, 10)", {.byte_limit = 100000}, 3, true},
             {"select repeat('x', 30000) from generate_series(1, 3)", {.byte_limit = 100000}, 3, false},
             {"select repeat('x', 200000)", {.byte_limit = 100000}, 0, true},
             {"select g from generate_series(1, 5) g", {.row_limit = 2, .byte_limit = 100000}, 2, true},
             {"select g from generate_series(1, 2) g", {.row_limit = 2, .byte_limit = 100000}, 2, false}}) {
        SCOPED_TRACE(c.command);
        auto r = run_report(c.command, c.options);
        EXPECT_EQ(r.rows.size(), c.rows);
        EXPECT_EQ(r.cut, c.cut);
    }
}

TEST_F(RunReport, CancellingTheTaskEndsTheReportOnItsConnection)
{
    auto task = qzTasks::submit([] { return run_report("select pg_sleep(120)", {.timeout = std::chrono::minutes(5)}); },
                                [](const qzDataMining::cReportResult&) {});
    ASSERT_TRUE(becomes_true("SELECT EXISTS (SELECT 1 FROM pg_stat_activity WHERE query LIKE '%qz.run_report%' "
                             "AND state = 'active' AND pid <> pg_backend_pid())"));
    task.cancel();
    // Far below the two minutes the report would take.
    EXPECT_TRUE(task.wait_done(std::chrono::seconds(60)));
    EXPECT_TRUE(becomes_true("SELECT NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE query LIKE '%qz.run_report%' "
                             "AND pid <> pg_backend_pid())"));
}

}  // namespace
