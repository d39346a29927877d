// The schema digest: the client's compiled-in digest must be the one of the
// schema in server/sql, and the structure text must change exactly when a
// table or column of our schemas does.

#include "qzSchemaHash.hpp"
#include "qzTestDb.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qzTestDb;

namespace {

// The tests below share this one query, so the compiled digest, the baseline and the changed
// layouts are all computed the same way.
const std::string digest_sql = "SELECT md5(qz.concat_table_structure(15))";

TEST(SchemaHash, CompiledDigestIsTheSchemasDigest)
{
    auto conn = connect();
    // query_value returns an optional, so a NULL digest compares unequal to the compiled string
    // and fails here as well.
    EXPECT_EQ(query_value(conn.get(), digest_sql), std::string(qzSchemaHash::known_schema_hash_v15))
        << "the schema in server/sql changed: run server/refresh-schema-hash.sh and commit common/qzSchemaHash.hpp";
}

TEST(SchemaHash, CurrentLayoutAndVersionArgument)
{
    auto conn = connect();
    auto v15 = query_value(conn.get(), "SELECT qz.concat_table_structure(15)");
    // Asserted rather than expected, because the text is dereferenced further down.
    ASSERT_TRUE(v15);
    // No argument and a version above the newest both give the current layout, while NULL gives
    // NULL. An older version such as 14 is an error instead of a silent fallback.
    EXPECT_EQ(query_value(conn.get(), "SELECT qz.concat_table_structure()"), v15);
    EXPECT_EQ(query_value(conn.get(), "SELECT qz.concat_table_structure(9999)"), v15);
    EXPECT_EQ(query_value(conn.get(), "SELECT qz.concat_table_structure(NULL)"), std::nullopt);
    try {
        query_value(conn.get(), "SELECT qz.concat_table_structure(14)");
        // Reached only when the query did not throw. ADD_FAILURE records the failure without
        // throwing, so the catch below sees nothing but SQL errors.
        ADD_FAILURE() << "a layout for a version we do not have";
    } catch (const cSqlError& e) {
        EXPECT_EQ(e.sqlstate(), "22023") << e.what();
    }
    // The client logs the text word by word: one word per column.
    EXPECT_EQ(v15->find(' '), std::string::npos);
    // The newlines on both sides pin a whole line of the form schema.table.column::type, so a
    // longer column or type name could not match by accident.
    EXPECT_NE(v15->find("\nqz.access_log.user_action::text\n"), std::string::npos) << *v15;
    // Spaces within a type name come out as underscores: "timestamp with time zone" stays one
    // word.
    EXPECT_NE(v15->find("qz.access_log.happened::timestamp_with_time_zone"), std::string::npos) << *v15;
}

TEST(SchemaHash, DigestFollowsTablesAndColumnsOfOurSchemasOnly)
{
    cScratchDatabase scratch;
    // The changes and the digest queries must share this connection, because uncommitted DDL is
    // visible only to the session that made it.
    auto dbo = scratch.connect({.account = eAccount::dbo, .read_write = true});
    const auto baseline = query_value(dbo.get(), digest_sql);
    // If the untouched scratch schema already differs from the compiled digest, the comparisons
    // below would mean little, so the test stops here.
    ASSERT_EQ(baseline, std::string(qzSchemaHash::known_schema_hash_v15));

    // The statements in ddl run in order within one transaction; changes tells whether the digest
    // must then differ from the baseline.
    struct cCase {
        std::string what;
        std::vector<std::string> ddl;
        bool changes;
    };
    // A column that is dropped and added again gets a new column number in PostgreSQL. That case
    // expects the baseline digest, so the text must not depend on that number.
    std::vector<cCase> cases = {
        {"added column", {"ALTER TABLE qz.access_log ADD COLUMN extra text"}, true},
        {"dropped column", {"ALTER TABLE qz.access_log DROP COLUMN happened"}, true},
        {"renamed column", {"ALTER TABLE qz.access_log RENAME COLUMN user_action TO action"}, true},
        {"changed type", {"ALTER TABLE qz.schema_revision ALTER COLUMN version TYPE varchar(20)"}, true},
        {"renamed table", {"ALTER TABLE qz.access_log RENAME TO access_log2"}, true},
        {"column dropped and added again", {"ALTER TABLE qz.access_log DROP COLUMN happened",
                                            "ALTER TABLE qz.access_log ADD COLUMN happened timestamp with time zone"},
         false},
        {"table in public", {"CREATE TABLE public.t (x integer)"}, false},
        {"view", {"CREATE VIEW qz.v_t AS SELECT 1 AS x"}, false},
        {"index", {"CREATE INDEX idx_t ON qz.access_log (happened)"}, false},
        {"default and constraint", {"ALTER TABLE qz.access_log ALTER COLUMN user_action SET DEFAULT 'x'",
                                    "ALTER TABLE qz.access_log ADD CHECK (pk > 0)"}, false},
    };
    // Every area's schema counts, including the ones that are empty so far.
    for (const char* schema : {"audit", "blobs", "cfg", "clin", "dem", "i18n", "qz", "ref"})
        cases.push_back({std::string("table in ") + schema,
                         {std::string("CREATE TABLE ") + schema + ".t (x integer)"}, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // DDL is transactional in PostgreSQL, so the ROLLBACK restores the baseline schema after
        // each case. That is why several cases can drop or rename the same columns of
        // qz.access_log without regard to their order.
        exec(dbo.get(), "BEGIN");
        for (const auto& s : c.ddl) exec(dbo.get(), s);
        auto digest = query_value(dbo.get(), digest_sql);
        exec(dbo.get(), "ROLLBACK");
        if (c.changes)
            EXPECT_NE(digest, baseline);
        else
            EXPECT_EQ(digest, baseline);
    }

    // A type's modifier is part of it.
    exec(dbo.get(), "BEGIN");
    exec(dbo.get(), "ALTER TABLE qz.schema_revision ALTER COLUMN version TYPE varchar(20)");
    auto v20 = query_value(dbo.get(), digest_sql);
    // The two lengths are compared with each other, not with the baseline: both differ from it
    // anyway, and only varchar(20) against varchar(21) shows that the length itself counts.
    exec(dbo.get(), "ALTER TABLE qz.schema_revision ALTER COLUMN version TYPE varchar(21)");
    EXPECT_NE(query_value(dbo.get(), digest_sql), v20);
    exec(dbo.get(), "ROLLBACK");
}

TEST(SchemaHash, SearchPathDoesNotChangeTheText)
{
    // Type names are qualified by what the search path shows; the function
    // fixes its own path, so every session sees the same text.
    cScratchDatabase scratch;
    auto dbo = scratch.connect({.account = eAccount::dbo, .read_write = true});
    // A type outside pg_catalog is needed here, since built-in names such as text print
    // unqualified under both search paths and would show no difference.
    exec(dbo.get(), "CREATE DOMAIN qz.t_word AS text");
    exec(dbo.get(), "CREATE TABLE qz.t (w qz.t_word)");
    // SET lasts for the session, so it is in force when the function is called. Under this path
    // PostgreSQL would print the type as qz.t_word, under the next one as plain t_word; the texts
    // are equal only if the caller's path has no influence.
    exec(dbo.get(), "SET search_path = pg_catalog");
    auto plain = query_value(dbo.get(), "SELECT qz.concat_table_structure()");
    exec(dbo.get(), "SET search_path = qz, pg_catalog");
    EXPECT_EQ(query_value(dbo.get(), "SELECT qz.concat_table_structure()"), plain);
    // Equality alone would also hold if both texts lacked the schema, so the qualified form is
    // checked too.
    EXPECT_NE(plain->find("qz.t.w::qz.t_word"), std::string::npos) << *plain;
}

}  // namespace
