#pragma once
// Checks before a user works with a database (module qzPG2): the schema
// this client was built for, the server clock, the server configuration;
// plus the audit line and a few catalogue look-ups.

#include "qzPG2.hpp"

#include "qzDateTime.hpp"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qzPG2 {

// Client branch → schema version it requires ("0.9" → "v15").
const std::map<std::string, std::string>& map_client_branch2required_db_version();
// Schema version → MD5 of its structure text; "devel" holds a note instead
// of a digest. Only versions whose schema this project has are listed.
const std::map<std::string, std::string>& known_schema_hashes();
const std::map<std::string, std::string>& map_schema_hash2version();

struct cSchemaCheckOptions {
    cLink link_obj{};
    bool verbose = true;  // log the structure and revision history on a mismatch
};
// std::out_of_range for a version missing from the table.
bool database_schema_compatible(const std::string& version, const cSchemaCheckOptions& options = {});
// The version whose digest the current schema has, or "unknown database
// schema version, MD5 hash is [...]".
std::string get_schema_version(const cLink& link_obj = {});
std::string get_schema_structure(const cLink& link_obj = {});
// (imported as text, version, filename), oldest first.
cRows get_schema_revision_history(const cLink& link_obj = {});

// One reading of both clocks and the time the query took.
struct cClockReading {
    qzDateTime::cUtcTime server;
    qzDateTime::cUtcTime client;
    std::chrono::duration<double> query_duration{};
};
// False when the query took longer than the tolerance or the clocks differ
// by more than it (seconds).
bool evaluate_time_skew(const cClockReading& reading, double tolerance);
bool sanity_check_time_skew(double tolerance = 60);

enum class eSettingSeverity { fatal, problem, ignored };
struct cExpectedSetting {
    std::string name;
    std::string expected;
    std::string risk;
    eSettingSeverity severity;
};
// The table of expected server settings; `server_version_num` as the
// server reports it (150004): from PostgreSQL 14 on password_encryption is
// a method name.
std::vector<cExpectedSetting> expected_database_settings(bool hipaa, int server_version_num);

struct cSettingsCheck {
    int status = 0;  // 0 fine, 1 a problem, 2 fatal
    std::string message;
};
// `actual`: (name, setting) rows as pg_settings gives them; settings
// missing there are skipped.
cSettingsCheck evaluate_database_settings(const std::vector<std::pair<std::string, std::string>>& actual,
                                          const std::vector<cExpectedSetting>& expected);
// Against the live server, with the internal option `hipaa`.
cSettingsCheck sanity_check_database_settings();

// One row in qz.access_log, committed in a transaction of its own.
void log_database_access(const std::string& action);

std::string get_current_user();

// Foreign keys that reference schema.table(column): referenced_schema,
// referenced_table, referenced_column, referenced_column_list,
// referencing_table, referencing_column_list, referencing_column.
cRows get_foreign_keys2column(const std::string& schema, const std::string& table, const std::string& column,
                              const cLink& link_obj = {});
// (namespace, table) of the tables inheriting directly from schema.table.
cRows get_child_tables(const std::string& schema, const std::string& table, const cLink& link_obj = {});

}  // namespace qzPG2
