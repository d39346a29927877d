// The schema qz as the client meets it, and the database the bootstrap
// leaves behind: who may do what, what it records, how it is configured.

#include "qzTestDb.hpp"
#include "qzTestSourceRoot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qzTestDb;

namespace {

// Reaching the line after exec is itself the failure, so a statement that goes through is reported
// with its own text. A refusal passes on the exact SQLSTATE alone, which tells a missing right
// (42501) from a broken constraint, and the server's message is printed on a mismatch. Failures
// here do not stop the calling test.
void expect_sqlstate(PGconn* conn, const std::string& sql, const std::string& sqlstate,
                     const std::vector<std::optional<std::string>>& params = {})
{
    try {
        exec(conn, sql, params);
        ADD_FAILURE() << "succeeded: " << sql;
    } catch (const cSqlError& e) {
        EXPECT_EQ(e.sqlstate(), sqlstate) << e.what();
    }
}

TEST(SchemaQz, NullifyEmptyString)
{
    auto conn = connect();
    // Input and expected output; nullopt stands for SQL NULL on both sides.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t\r\n ", std::nullopt},
        {"a", "a"},
        {" a ", " a "},  // kept exactly, not trimmed
        {"0", "0"},
        {"\u00fc", "\u00fc"},
    };
    for (const auto& [in, out] : cases) {
        // The brackets make blanks visible in a failure message, and a NULL input has no string to
        // print.
        SCOPED_TRACE(in ? "[" + *in + "]" : "NULL");
        EXPECT_EQ(query_value(conn.get(), "SELECT qz.nullify_empty_string($1)", {in}), out);
    }
}

TEST(SchemaQz, AccessLogTakesTheActionAndStampsWhoAndWhen)
{
    // The process id tells this run's row from those of earlier runs, since the query below
    // insists on exactly one match.
    const std::string action = "test login " + std::to_string(::getpid());
    auto user = connect({.read_write = true});
    exec(user.get(), "INSERT INTO qz.access_log (user_action) VALUES ($1)", {action});

    // The row is read back as the owner, because the practice account may not select from the log.
    auto dbo = connect({.account = eAccount::dbo});
    // The age is worked out in SQL, so the server's clock is compared with itself and a client
    // clock that is off does not matter.
    auto res = exec(dbo.get(),
                    "SELECT db_user, abs(extract(epoch FROM now() - happened)) < 60 FROM qz.access_log "
                    "WHERE user_action = $1",
                    {action});
    ASSERT_EQ(PQntuples(res.get()), 1);
    // The insert named no user, so this value must come from the server.
    EXPECT_EQ(PQgetvalue(res.get(), 0, 0), params().user);
    EXPECT_STREQ(PQgetvalue(res.get(), 0, 1), "t");

    // Users write the action only: who and when cannot be forged, and the
    // log is neither read nor changed by them.
    expect_sqlstate(user.get(), "INSERT INTO qz.access_log (user_action, db_user) VALUES ('x', 'somebody')", "42501");
    expect_sqlstate(user.get(), "INSERT INTO qz.access_log (user_action, happened) VALUES ('x', now() - '1 day'::interval)",
                    "42501");
    expect_sqlstate(user.get(), "SELECT user_action FROM qz.access_log", "42501");
    expect_sqlstate(user.get(), "UPDATE qz.access_log SET user_action = 'x'", "42501");
    expect_sqlstate(user.get(), "DELETE FROM qz.access_log", "42501");
    // The account may write this column, so these two refusals come from the table's constraints:
    // 23514 is a failed check, 23502 a NULL in a NOT NULL column.
    expect_sqlstate(user.get(), "INSERT INTO qz.access_log (user_action) VALUES ('')", "23514");
    expect_sqlstate(user.get(), "INSERT INTO qz.access_log (user_action) VALUES (NULL)", "23502");
}

TEST(SchemaQz, SchemaRevisionRecordsEveryLoadedFileInOrder)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(qz_test_source_root() / "server" / "sql")) {
        auto name = e.path().filename().string();
        // The whole name must match: two digits from 10 to 99, an underscore, then lower-case
        // letters, digits or underscores. A name such as 05_x.sql would be left out here and then
        // upset the count below if it had been loaded.
        if (std::regex_match(name, std::regex("[1-9][0-9]_[a-z0-9_]+\\.sql"))) files.push_back(name);
    }
    // A directory is listed in no particular order. Sorting by the two-digit prefix gives the load
    // order, which the rows sorted by import time must match.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    auto conn = connect();
    auto res = exec(conn.get(), "SELECT filename, version, file_md5 FROM qz.schema_revision "
                                "WHERE filename NOT LIKE 'upgrade/%' ORDER BY imported");
    // This has to be an ASSERT: the loop uses the row number as an index into files, and surplus
    // rows would run past its end.
    ASSERT_EQ(PQntuples(res.get()), static_cast<int>(files.size()));
    for (int i = 0; i < PQntuples(res.get()); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(PQgetvalue(res.get(), i, 0), files[i]);
        EXPECT_STREQ(PQgetvalue(res.get(), i, 1), "v15");
        // Binary mode keeps the line ends as they are on disk, which the checksum depends on.
        std::ifstream in(qz_test_source_root() / "server" / "sql" / files[i], std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        // The checksum is taken from the file as it is now, so a script edited after the database
        // was loaded fails here until the database is loaded anew.
        EXPECT_EQ(query_value(conn.get(), "SELECT md5($1)", {content.str()}), PQgetvalue(res.get(), i, 2));
    }
    // A fresh load holds every upgrade step already, and records each.
    std::vector<std::string> steps;
    // No name pattern is applied here: whatever lies in the upgrade directory is expected to be
    // recorded.
    for (const auto& e : fs::directory_iterator(qz_test_source_root() / "server" / "sql" / "upgrade"))
        steps.push_back("upgrade/" + e.path().filename().string());
    std::sort(steps.begin(), steps.end());
    auto recorded = exec(conn.get(), "SELECT filename FROM qz.schema_revision WHERE filename LIKE 'upgrade/%' ORDER BY 1");
    std::vector<std::string> held;
    for (int i = 0; i < PQntuples(recorded.get()); ++i) held.push_back(PQgetvalue(recorded.get(), i, 0));
    // Comparing the whole lists catches a step that was not recorded as well as a recorded one
    // that has no file.
    EXPECT_EQ(held, steps);
}

TEST(SchemaQz, ServerIsConfiguredAsThePracticeServerShouldBe)
{
    auto conn = connect();
    const std::map<std::string, std::string> expected = {
        {"allow_system_table_mods", "off"}, {"check_function_bodies", "on"},
        {"default_transaction_read_only", "on"}, {"fsync", "on"},
        {"full_page_writes", "on"}, {"lc_messages", "C"},
        {"password_encryption", "scram-sha-256"}, {"synchronous_commit", "on"},
        {"log_connections", "on"}, {"log_disconnections", "on"},
        {"server_encoding", "UTF8"},
    };
    // pg_settings shows the value in force for this session, whichever level of the configuration
    // it came from.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(query_value(conn.get(), "SELECT setting FROM pg_settings WHERE name = $1", {name}), value) << name;

    // The bootstrap sets these for the database itself, so that they hold
    // on a server configured otherwise.
    auto settings = query_value(conn.get(),
                                "SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting s "
                                "JOIN pg_database d ON d.oid = s.setdatabase "
                                "WHERE d.datname = current_database() AND s.setrole = 0");
    ASSERT_TRUE(settings);
    // setconfig holds name=value entries, joined above with commas, so the setting can be looked
    // for as plain text. The condition setrole = 0 picked the entry that applies to the database
    // whatever the role.
    EXPECT_NE(settings->find("default_transaction_read_only=on"), std::string::npos) << *settings;
    EXPECT_NE(settings->find("lc_messages=C"), std::string::npos) << *settings;
}

TEST(SchemaQz, OnlyThePracticeConnectsAndNobodyButTheOwnerChangesTheSchema)
{
    // The session must be writable: under the read-only default a write would fail for that
    // reason, with another SQLSTATE, and say nothing about rights.
    auto user = connect({.read_write = true});
    expect_sqlstate(user.get(), "CREATE TABLE qz.intruder (x integer)", "42501");
    expect_sqlstate(user.get(), "CREATE TABLE dem.intruder (x integer)", "42501");
    expect_sqlstate(user.get(), "INSERT INTO qz.notifying_tables (schema_name, table_name, signal, carries_identity_pk) "
                                "VALUES ('qz', 'access_log', 'x', false)",
                    "42501");
    expect_sqlstate(user.get(), "INSERT INTO qz.schema_revision (version, filename, file_md5) "
                                "VALUES ('v15', 'x', md5('x'))",
                    "42501");

    // An account of the cluster outside the practice's group.
    auto su = connect({.account = eAccount::superuser, .database = "postgres", .read_write = true});
    // Roles belong to the whole cluster, not to one database, so the process id keeps the name
    // from clashing with another run.
    const std::string outsider = "qz_outsider_" + std::to_string(::getpid());
    exec(su.get(), "CREATE ROLE " + outsider + " LOGIN PASSWORD 'outsider-pw'");
    std::string dsn_outsider = "host=" + params().host + " port=" + std::to_string(params().port) +
                               " dbname=" + params().database + " user=" + outsider + " password=outsider-pw";
    // Connecting is expected to fail, so libpq is called directly. Even a failed attempt yields a
    // connection object, which carries the error message read below and is held by cConn.
    cConn conn(PQconnectdb(dsn_outsider.c_str()));
    EXPECT_NE(PQstatus(conn.get()), CONNECTION_OK);
    // A wrong password or an unreachable server would fail to connect too; the message proves that
    // the database itself turned the account away.
    EXPECT_NE(std::string(PQerrorMessage(conn.get())).find("permission denied for database"), std::string::npos)
        << PQerrorMessage(conn.get());
    // The checks above are EXPECTs, so the role is dropped even when one of them fails.
    exec(su.get(), "DROP ROLE " + outsider);
}

}  // namespace
