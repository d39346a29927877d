// Saved report queries against the schema: saving with and without
// overwrite, deleting, and who may write them at all (a saved report is
// SQL that others run: only members of "qz-doctors" store one).

#include "test_settings_support.hpp"

#include "qzDataMining.hpp"
#include "qzPG2Errors.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
