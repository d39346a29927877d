// Schema, clock and settings checks, the audit line and the catalogue
// look-ups against the test server.

#include "test_qzPG2Support.hpp"

#include "qzCfg2.hpp"

#include <gtest/gtest.h>

using namespace qzPG2;
using qzTestDb::eAccount;
using qzValue::cValue;

// Compares the results of the server checks, the audit entry and the catalogue look-ups with state
// that the tests set up or know. The functions under test take no connection, so a test picks the
// default login through use_login before calling them. Preparation and cross-checks go over
// separate qzTestDb connections, apart from the sessions being judged. Where a changed login or
// environment has to take effect, shutdown drops the pooled connection so that the next check logs
// in anew.
TEST(qzPG2Checks, SchemaHashMatchesOurSchemaAndNotAChangedOne)
{
    qzTestDb::cScratchDatabase scratch;
    qzPG2Test::use_login(eAccount::dbo, scratch.name());
    EXPECT_EQ(map_client_branch2required_db_version().at("0.9"), "v15");
    EXPECT_TRUE(database_schema_compatible("v15"));
    EXPECT_EQ(get_schema_version(), "v15");
    EXPECT_FALSE(get_schema_revision_history().empty());
    // A version without a known hash throws, so callers can tell it from a known version whose
    // schema differs, which gives false.
    EXPECT_THROW(database_schema_compatible("v3"), std::out_of_range);

    auto dbo = scratch.connect({.account = eAccount::dbo, .read_write = true});
    qzTestDb::exec(dbo.get(), "alter table qz.access_log add column extra text");
    EXPECT_FALSE(database_schema_compatible("v15"));
    auto version = get_schema_version();
    EXPECT_TRUE(version.starts_with("unknown database schema version, MD5 hash is [")) << version;
    EXPECT_NE(get_schema_structure().find("qz.access_log.extra::text"), std::string::npos);
    EXPECT_FALSE(database_schema_compatible("devel"));
}

TEST(qzPG2Checks, LiveSettingsOfThePracticeServer)
{
    qzPG2Test::use_login();
    EXPECT_EQ(sanity_check_database_settings().status, 0);
    qzCfg2::qzCfgData().set_option("hipaa", true);
    EXPECT_EQ(sanity_check_database_settings().status, 0);  // the server logs connections

    // an account whose sessions commit asynchronously
    auto su = qzTestDb::connect({.account = eAccount::superuser, .database = "postgres", .read_write = true});
    // Roles belong to the whole server and not to one database, so the name must be unique. Its
    // hyphens are why the statements below quote it.
    const std::string role = qzPG2Test::unique_name("qz-test-async");
    qzTestDb::exec(su.get(), "create role \"" + role + "\" login password 'pw' in role \"qz-staff\"");
    qzTestDb::exec(su.get(), "alter role \"" + role + "\" set synchronous_commit = off");
    // Drops the role on every way out of the test. Declared after su, it is destroyed first, while
    // that connection is still open.
    struct cDrop {
        PGconn* c;
        std::string role;
        ~cDrop() { qzTestDb::exec(c, "drop role if exists \"" + role + "\""); }
    } drop{su.get(), role};
    auto login = qzPG2Test::login_for();
    login.user = role;
    login.password = "pw";
    qzLoginInfo::set_default_login(login);
    shutdown();  // the pool keeps the old login's connection
    auto r = sanity_check_database_settings();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, " option [synchronous_commit]: off\n  risk: data loss/corruption");
    shutdown();
}

TEST(qzPG2Checks, TheHipaaFlagMakesUnloggedConnectionsFatal)
{
    // Sessions that do not log their connections: only a superuser may ask
    // for that, and only when the session starts.
    ::setenv("PGOPTIONS", "-c log_connections=off", 1);
    // libpq reads PGOPTIONS at each connect, so a value left behind would reach the sessions of
    // later tests in the process.
    struct cUnset {
        ~cUnset() { ::unsetenv("PGOPTIONS"); }
    } unset;
    qzPG2Test::use_login(eAccount::superuser);
    // A pooled session from before setenv would lack the option, so the first check must open a
    // new one.
    shutdown();

    // Flags are read as the store reads them: any true value counts.
    const std::vector<std::pair<std::optional<qzCfg2::cCfgValue>, int>> cases{
        {std::nullopt, 0}, {true, 2}, {1LL, 2}, {std::string("yes"), 2}, {false, 0}, {0LL, 0}};
    for (const auto& [flag, status] : cases) {
        // The case without a value comes first because the loop writes the flag but never clears
        // it.
        if (flag) qzCfg2::qzCfgData().set_option("hipaa", *flag);
        auto r = sanity_check_database_settings();
        EXPECT_EQ(r.status, status) << r.message;
        if (status == 2) {
            EXPECT_NE(r.message.find("non-compliance with HIPAA"), std::string::npos) << r.message;
        }
    }
    shutdown();
}

TEST(qzPG2Checks, ClockOfTheLocalServerAgrees)
{
    qzPG2Test::use_login();
    EXPECT_TRUE(sanity_check_time_skew(60));
}

TEST(qzPG2Checks, AuditLineIsWrittenAsTheUser)
{
    qzPG2Test::use_login();
    // A unique text makes the query below find this run's entry alone.
    const std::string action = qzPG2Test::unique_name("logged in");
    log_database_access(action);
    auto dbo = qzTestDb::connect({.account = eAccount::dbo});
    // Another session sees the row only once it is committed, so this also shows that
    // log_database_access commits. db_user has to be the login that wrote the line, not the dbo
    // that reads it.
    EXPECT_EQ(qzTestDb::query_value(dbo.get(), "select db_user from qz.access_log where user_action = $1", {action}),
              std::optional<std::string>(qzTestDb::params().user));
    EXPECT_EQ(get_current_user(), qzTestDb::params().user);
}

TEST(qzPG2Checks, ForeignKeysAndChildTablesFromTheCatalogue)
{
    qzTestDb::cScratchDatabase scratch;
    auto dbo = scratch.connect({.account = eAccount::dbo, .read_write = true});
    // unique (other, pk) is there for t.pair, as a foreign key needs a unique constraint over the
    // columns it refers to. The column x refers to other and must stay out of the result for pk.
    for (const char* sql : {
             R"(create schema t)",
             R"(create table t.person (pk int primary key, other int unique, unique (other, pk)))",
             R"(create table t.note (pk int, fk_person int references t.person(pk)))",
             R"(create table t."odd name" ("who" int references t.person(pk), x int references t.person(other)))",
             R"(create table t.pair (a int, b int, foreign key (b, a) references t.person(other, pk)))",
             R"(create table t.root (pk int))",
             R"(create table t.leaf_a () inherits (t.root))",
             R"(create table t.leaf_b () inherits (t.root))",
             R"(create table t.leaf_leaf () inherits (t.leaf_a))",
         })
        qzTestDb::exec(dbo.get(), sql);
    qzPG2Test::use_login(eAccount::dbo, scratch.name());

    auto fks = get_foreign_keys2column("t", "person", "pk");
    ASSERT_EQ(fks.size(), 3u);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : fks) {
        EXPECT_EQ(r["referenced_schema"], cValue("t"));
        EXPECT_EQ(r["referenced_table"], cValue("person"));
        EXPECT_EQ(r["referenced_column"], cValue("pk"));
        // The table comes with its schema and quoted where needed, as in t."odd name", while the
        // column comes bare.
        got.emplace_back(r["referencing_table"].as_text(), r["referencing_column"].as_text());
    }
    // a key over several columns is reported by its first column
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"t.\"odd name\"", "who"}, {"t.note", "fk_person"}, {"t.pair", "b"}}));
    // The list holds column numbers in the order of the key: (b, a) in a table declared (a, b)
    // gives 2, 1.
    EXPECT_EQ(fks[2]["referencing_column_list"], cValue(qzValue::cArray{{2, 1}}));
    EXPECT_TRUE(get_foreign_keys2column("t", "note", "pk").empty());

    auto children = get_child_tables("t", "root");
    // t.leaf_leaf inherits from t.leaf_a, so it is a grandchild and is left out.
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]["table"], cValue("leaf_a"));
    EXPECT_EQ(children[1]["namespace"], cValue("t"));
    EXPECT_EQ(children[1]["table"], cValue("leaf_b"));
}
