/*
 * Runs the checks that precede work with a PostgreSQL database, plus a few small queries against
 * it. The schema check asks the server for an MD5 of its table structure and compares it with a
 * built-in table. The clock and settings checks are each split in two: a sanity_check function
 * reads the live server and hands plain values to an evaluate function, which judges them without
 * a connection. Findings go to the log as well as to the return value, while missing rows or
 * values surface as cDataError.
 */
#include "qzPG2Checks.hpp"

#include "qzCfg2.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzSchemaHash.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>

namespace qzPG2 {

namespace {

const qzLog2::cLogger _log("qz.db");

// The internal option `hipaa` (--hipaa) of the configuration store, read
// as the store reads every flag.
bool hipaa_option()
{
    return qzCfg2::qzCfgData().get_flag(std::nullopt, "hipaa");
}

// Takes the first cell of the first row and ignores the rest, so it suits queries that yield a
// single value. No row, no column or a NULL cell each end in cDataError, so callers need no checks
// of their own.
std::string single_text(const cQueryResult& r)
{
    if (!r.rows || r.rows->empty() || (*r.rows)[0].size() == 0) throw cDataError("the query returned no row");
    const auto& v = (*r.rows)[0][0];
    if (v.is_null()) throw cDataError("the query returned NULL");
    return v.as_text();
}

}  // namespace

const std::map<std::string, std::string>& map_client_branch2required_db_version()
{
    static const std::map<std::string, std::string> k_map = {
        {"GIT tree", "devel"}, {"0.3", "v9"},  {"0.4", "v10"}, {"0.5", "v11"},
        {"0.6", "v12"},        {"0.7", "v13"}, {"0.8", "v14"}, {"0.9", "v15"},
    };
    return k_map;
}

// Version names must match the keys here exactly. The branch map above also names v9 to v14, which
// have no entry in this table, so database_schema_compatible throws for them.
const std::map<std::string, std::string>& known_schema_hashes()
{
    static const std::map<std::string, std::string> k_map = {
        {"devel", "not released, testing only"},
        {"v15", qzSchemaHash::known_schema_hash_v15},
    };
    return k_map;
}

const std::map<std::string, std::string>& map_schema_hash2version()
{
    // The lambda runs once, on first use, and inverts the table above. "devel" is left out because
    // its value is a note, not a digest that a server could report.
    static const std::map<std::string, std::string> k_map = [] {
        std::map<std::string, std::string> m;
        for (const auto& [version, hash] : known_schema_hashes())
            if (version != "devel") m.emplace(hash, version);
        return m;
    }();
    return k_map;
}

bool database_schema_compatible(const std::string& version, const cSchemaCheckOptions& options)
{
    auto it = known_schema_hashes().find(version);
    if (it == known_schema_hashes().end())
        throw std::out_of_range("no known schema hash for version [" + version + "]");
    const std::string& expected = it->second;
    // The part after the "v" becomes the argument of the server function: "v15" gives 15, while
    // "devel" gives 9999. A new key in the table must keep the form of one letter followed by
    // digits, or stoll throws.
    std::int64_t number = version == "devel" ? 9999 : std::stoll(version.substr(1));

    // The server hashes the structure itself, so only the digest travels. This call passes the
    // version number, unlike the one in get_schema_version, which uses the form without arguments.
    std::string detected = single_text(run_ro_queries(
        {{"select md5(qz.concat_table_structure(%(ver)s::integer)) as md5", {{"ver", number}}}},
        {.link_obj = options.link_obj}));
    if (detected == expected) {
        _log.info("detected schema version [{}], hash [{}]", version, detected);
        return true;
    }
    _log.error("database schema version mismatch");
    _log.error("expected: {} ({})", version, expected);
    // This runs another query. A digest that is not in the table comes back as a descriptive text,
    // not as an exception, so the line can be logged either way.
    _log.error("detected: {} ({})", get_schema_version(options.link_obj), detected);
    if (options.verbose) {
        _log.info("schema dump follows:");
        std::istringstream words(get_schema_structure(options.link_obj));
        // Extraction splits at any whitespace, not just at line ends, so a structure line "a b"
        // becomes two log entries.
        for (std::string w; words >> w;) _log.info("{}", w);
        _log.info("schema revision history dump follows:");
        for (const auto& row : get_schema_revision_history(options.link_obj)) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " - " : "") + row[i].to_text();
            _log.info("{}", line);
        }
    }
    return false;
}

std::string get_schema_version(const cLink& link_obj)
{
    // The structure is hashed without a version number, and the digest is looked up in the
    // inverted table.
    std::string md5 = single_text(
        run_ro_queries({"select md5(qz.concat_table_structure()) as md5"}, {.link_obj = link_obj}));
    auto it = map_schema_hash2version().find(md5);
    if (it != map_schema_hash2version().end()) return it->second;
    return qzI18N::subst("unknown database schema version, MD5 hash is [%s]", std::vector<std::string>{md5});
}

std::string get_schema_structure(const cLink& link_obj)
{
    return single_text(run_ro_queries({"select qz.concat_table_structure()"}, {.link_obj = link_obj}));
}

cRows get_schema_revision_history(const cLink& link_obj)
{
    return *run_ro_queries({"select imported::text, version, filename from qz.schema_revision order by imported"},
                           {.link_obj = link_obj})
                .rows;
}

// ---- clock -----------------------------------------------------------------

bool evaluate_time_skew(const cClockReading& reading, double tolerance)
{
    _log.info("client time: {} UTC, server time: {} UTC, query duration: {:.6f}s",
              qzValue::cValue(qzDateTime::cDateTime{reading.client, {}}),
              qzValue::cValue(qzDateTime::cDateTime{reading.server, {}}), reading.query_duration.count());
    // This test comes first because a slow reply makes the difference between the clocks
    // meaningless. With a tolerance of 60, a query of 61 seconds fails even if both clocks agree.
    if (reading.query_duration.count() > tolerance) {
        _log.error("useless to check client/server time skew, wire roundtrip > tolerance");
        return false;
    }
    // Positive when the server is ahead, negative when it is behind; fabs treats both alike. The
    // comparison is strict, so a skew of exactly 60 seconds passes a tolerance of 60.
    std::chrono::duration<double> skew = reading.server - reading.client;
    if (std::fabs(skew.count()) > tolerance) {
        _log.error("client/server time skew > tolerance");
        return false;
    }
    return true;
}

bool sanity_check_time_skew(double tolerance)
{
    _log.info("maximum skew tolerance (seconds): {}", tolerance);
    auto conn = get_raw_connection({.readonly = true});
    // The duration comes from the steady clock, which does not jump when the system time is
    // adjusted; the system clock is used only for the reading that is compared.
    auto start = std::chrono::steady_clock::now();
    // "at time zone 'UTC'" turns the server time into a timestamp without zone that holds UTC wall
    // time. That is why a cNaiveDateTime is expected below and its value can be taken as UTC
    // unchanged.
    auto rows = conn->execute("select now() at time zone 'UTC'").rows();
    auto duration = std::chrono::steady_clock::now() - start;
    // Read after the reply has arrived, so the client time is late by up to the query duration.
    // With equal clocks and a reply that takes 2 seconds, the skew may come out near -2, which is
    // why the duration is judged too.
    auto client = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    conn->rollback();
    conn->close();
    if (rows.empty()) throw cDataError("the server returned no time");
    const auto* server = rows[0][0].get_if<qzValue::cNaiveDateTime>();
    if (!server) throw cDataError("the server returned no timestamp: " + rows[0][0].to_text());
    cClockReading reading{qzDateTime::cUtcTime(server->local.time_since_epoch()), client,
                          std::chrono::duration<double>(duration)};
    return evaluate_time_skew(reading, tolerance);
}

// ---- settings ----------------------------------------------------------------

std::vector<cExpectedSetting> expected_database_settings(bool hipaa, int server_version_num)
{
    using enum eSettingSeverity;
    // With hipaa off, a deviation in the two connection logging options is still logged as a
    // warning but does not raise the status.
    const eSettingSeverity hipaa_severity = hipaa ? fatal : ignored;
    // PostgreSQL 14 replaced the flag by the method name; md5 keeps the
    // problem row.
    const std::string password_encryption = server_version_num >= 140000 ? "scram-sha-256" : "on";
    // Values are compared as exact text, so they must be spelled as pg_settings reports them. An
    // option the server does not have yields no row and is passed over, as with sql_inheritance,
    // which PostgreSQL 10 removed.
    return {
        {"allow_system_table_mods", "off", "system breakage", problem},
        {"check_function_bodies", "on", "suboptimal error detection", problem},
        {"default_transaction_read_only", "on", "accidental database writes", problem},
        {"fsync", "on", "data loss/corruption", fatal},
        {"full_page_writes", "on", "data loss/corruption", problem},
        {"lc_messages", "C", "suboptimal error detection", problem},
        {"password_encryption", password_encryption, "breach of confidentiality", problem},
        {"synchronous_commit", "on", "data loss/corruption", problem},
        {"sql_inheritance", "on", "query breakage, data loss/corruption", fatal},
        {"log_connections", "on", "non-compliance with HIPAA", hipaa_severity},
        {"log_disconnections", "on", "non-compliance with HIPAA", hipaa_severity},
    };
}

// Collects two message lines for each deviating option, whatever its severity, and derives one
// status from the worst of them. Names without an expectation are skipped.
cSettingsCheck evaluate_database_settings(const std::vector<std::pair<std::string, std::string>>& actual,
                                          const std::vector<cExpectedSetting>& expected)
{
    bool found_error = false, found_problem = false;
    std::vector<std::string> lines;
    for (const auto& [name, setting] : actual) {
        auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.name == name; });
        if (it == expected.end() || setting == it->expected) continue;
        if (it->severity == eSettingSeverity::fatal) found_error = true;
        if (it->severity == eSettingSeverity::problem) found_problem = true;
        lines.push_back(qzI18N::subst(qzI18N::tr(" option [%s]: %s"), std::vector<std::string>{name, setting}));
        lines.push_back(qzI18N::subst(qzI18N::tr("  risk: %s"), {it->risk}));
        // The log entry also holds the expected value, which the returned message leaves out.
        _log.warning("PG option [{}] set to [{}], expected [{}], risk: <{}>", name, setting, it->expected, it->risk);
    }
    std::string message;
    for (std::size_t i = 0; i < lines.size(); ++i) message += (i ? "\n" : "") + lines[i];
    // Fatal outranks problem, whatever the order of the rows. If only ignored options deviate, the
    // collected lines are dropped and the result is 0 with an empty message; next to a problem
    // they stay in its message.
    if (found_error) return {2, message};
    if (found_problem) return {1, message};
    return {0, ""};
}

cSettingsCheck sanity_check_database_settings()
{
    // The same connection serves the version lookup and the query, so the expectations fit the
    // server whose settings are read.
    auto conn = get_connection();
    auto expected = expected_database_settings(hipaa_option(), PQserverVersion(conn->native()));
    qzValue::cTuple names;
    // The names to query come from the expectation table, so a new entry there is checked without
    // touching the SQL.
    for (const auto& e : expected) names.items.emplace_back(e.name);
    auto result = run_ro_queries(
        {{"select name, setting from pg_settings where name in %(settings)s", {{"settings", names}}}},
        {.link_obj = conn});
    std::vector<std::pair<std::string, std::string>> actual;
    for (const auto& row : *result.rows) actual.emplace_back(row[0].as_text(), row[1].as_text());
    return evaluate_database_settings(actual, expected);
}

// ---- audit line and catalogue --------------------------------------------------

void log_database_access(const std::string& action)
{
    run_insert("access_log", {{"user_action", action}}, {.schema = "qz"});
}

std::string get_current_user()
{
    // CURRENT_USER is the role in effect, which differs from the login role after SET ROLE.
    return single_text(run_ro_queries({"select CURRENT_USER"}));
}

cRows get_foreign_keys2column(const std::string& schema, const std::string& table, const std::string& column,
                              const cLink& link_obj)
{
    // Gives one row per constraint, found when the column is anywhere in the referenced key. For a
    // key of several columns, referencing_column names just the first, while the two list columns
    // hold the attribute numbers of all. The regclass cast adds a schema to the table name only
    // when the search path requires it. An unknown table or column matches nothing and gives no
    // rows.
    static const std::string k_sql = R"(
select
    %(schema)s::text as referenced_schema,
    %(tbl)s::text as referenced_table,
    %(col)s::text as referenced_column,
    pgc.confkey as referenced_column_list,
    pgc.conrelid::regclass::text as referencing_table,
    pgc.conkey as referencing_column_list,
    (select attname from pg_catalog.pg_attribute
      where attnum = pgc.conkey[1] and attrelid = pgc.conrelid)::text as referencing_column
from pg_catalog.pg_constraint pgc
where pgc.contype = 'f'
  and pgc.confrelid = (
      select c.oid from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace
       where c.relname = %(tbl)s and n.nspname = %(schema)s)
  and (select attnum from pg_catalog.pg_attribute
        where attname = %(col)s and attrelid = pgc.confrelid) = any(pgc.confkey)
order by referencing_table, referencing_column)";
    return *run_ro_queries({{k_sql, {{"schema", schema}, {"tbl", table}, {"col", column}}}},
                           {.link_obj = link_obj})
                .rows;
}

cRows get_child_tables(const std::string& schema, const std::string& table, const cLink& link_obj)
{
    // To walk a deeper hierarchy, call this again for each child. The inner select finds at most
    // one table, since a name is unique within its schema; an unknown table gives no rows.
    // Partitions are listed too, as PostgreSQL records them in pg_inherits.
    static const std::string k_sql = R"(
select n.nspname::text as namespace, c.relname::text as "table"
from pg_catalog.pg_inherits i
    join pg_catalog.pg_class c on c.oid = i.inhrelid
    join pg_catalog.pg_namespace n on n.oid = c.relnamespace
where i.inhparent = (
    select pc.oid from pg_catalog.pg_class pc join pg_catalog.pg_namespace pn on pn.oid = pc.relnamespace
     where pc.relname = %(tbl)s and pn.nspname = %(schema)s)
order by 1, 2)";
    return *run_ro_queries({{k_sql, {{"schema", schema}, {"tbl", table}}}}, {.link_obj = link_obj}).rows;
}

}  // namespace qzPG2
