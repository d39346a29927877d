#pragma once
// Query runners and bulk data transfer (module qzPG2).
//
// Every statement of the program goes through these runners. The link
// object says where the queries run: a cursor (the caller's transaction,
// left untouched), a connection (a cursor of the runner's own on it) or none
// (the calling thread's pooled read-only connection for reads, a new
// read-write connection for writes).

#include "qzPG2.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzPG2 {

struct cRoOptions {
    cLink link_obj{};
    bool verbose = false;
    bool return_data = true;
    bool get_col_idx = false;
};
// Reads; the transaction of the runner's own cursor is rolled back at the
// end, so the next read sees everything committed meanwhile. A database
// error is logged and thrown after that clean-up.
cQueryResult run_ro_queries(const cQueries& queries, const cRoOptions& options = {});

struct cRwOptions {
    cLink link_obj{};
    bool return_data = false;
    bool get_col_idx = false;
    bool verbose = false;
};
// Writes, as one transaction. Without a link object they run on the kept
// read-write connection (get_kept_rw_connection: serializable, checked when
// it is given back) and are committed: a write of one statement. With a
// link object the statements join the caller's transaction, which is never
// ended here, not even after a failure: whoever opened it ends it (a unit
// of work, qzUnitOfWork, is the one that does so for writes of several
// statements).
cQueryResult run_rw_queries(const cQueries& queries, const cRwOptions& options = {});

struct cInsertOptions {
    cLink link_obj{};
    std::string schema = "public";
    std::vector<std::string> returning{};
    bool get_col_idx = false;
    bool verbose = false;
};
// INSERT INTO schema.table (keys) VALUES (the values bound), RETURNING the
// listed columns; names are quoted as identifiers. Runs through
// run_rw_queries with the options given.
cQueryResult run_insert(const std::string& table, const cNamedArgs& values, const cInsertOptions& options = {});

// The column index of the cursor's last result; none (logged) when it had
// no result description.
std::optional<cColIndex> get_col_indices(const cCursor& cursor);

// The chunk size of a transfer whose caller leaves it to the layer. In one
// query a large value costs more than in chunks: libpq grows its buffer to
// the value's size, on the transfer's connection of its own, and the server
// copies the value whole for substring().
inline constexpr std::size_t k_default_bytea_chunk = 1024 * 1024;

struct cByteaOptions {
    std::size_t chunk_size = 0;  // 0: k_default_bytea_chunk
    std::optional<std::size_t> data_size{};
    std::optional<cQuery> data_size_query{};  // one row, one value: the octet length
};
// Writes a binary value into a file in chunks on a raw read-only connection
// of its own. `data_query` selects "substring(<column> from %(start)s for
// %(size)s)" of its one row; its named arguments are extended with start
// (counting from 1) and size for each chunk.
bool bytea2file(const cQuery& data_query, const std::filesystem::path& filename, const cByteaOptions& options = {});
bool bytea2file_object(const cQuery& data_query, std::ostream& file_obj, const cByteaOptions& options = {});

// The largest file stored as one binary value: the server holds at most
// 1 GiB in a field, less its header and what compressing it takes.
inline constexpr std::uint64_t k_max_bytea_file_bytes = 1000ull * 1024 * 1024;

struct cFile2ByteaOptions {
    std::optional<cNamedArgs> args{};
    std::size_t chunk_size = 0;  // 0: k_default_bytea_chunk
    std::uint64_t max_bytes = k_max_bytea_file_bytes;
    bool return_data = false;  // the rows of the statement (one that returns some)
};
// Runs statements in the caller's transaction (a unit's run_or_throw, or
// run_rw_queries on a connection), with the rows of the last when asked.
using cRunStatements = std::function<cQueryResult(const cQueries&, bool return_data)>;
// Runs `query`, in which "%(data)s" stands for the file's bytes (as in
// "UPDATE t SET data = %(data)s::bytea WHERE pk = %(pk)s"), without holding
// the file in memory: the bytes go in chunks into a large object of the
// transaction, which the statement reads and which is removed after it (a
// rollback removes it as well). The file is opened as qzFileAccess does:
// qzFileAccess::cRefusedFileError, before any statement runs, for one that
// is not a regular file or is larger than max_bytes; one that grows past
// it meanwhile is refused as well (the caller's transaction then holds a
// part of the transfer and must be rolled back).
cQueryResult file2bytea_in(const cRunStatements& run, const cQuery& query, const std::filesystem::path& filename,
                           const cFile2ByteaOptions& options = {});
// file2bytea_in on a raw read-write connection of its own, committed and
// closed, also after a failure.
void file2bytea(const cQuery& query, const std::filesystem::path& filename, const cFile2ByteaOptions& options = {});

// notify "db_maintenance_warning:" in a transaction of its own.
void send_maintenance_notification();

// Who sent a maintenance notification, looked up by the sending server
// process in pg_stat_activity (which shows every session's account to every
// account, only the query text is hidden). A downtime announcement counts
// only from the database owner, a superuser or a member of the practice's
// staff group "qz-staff"; anyone else who may connect could send the
// notification too. A sender that has disconnected
// by the time of the look-up cannot be told apart from an impostor and
// does not count either.
struct cDowntimeAnnouncer {
    bool connected = false;  // the process still runs in this database
    std::string account;     // its login account, empty when not connected
    bool allowed = false;
};
cDowntimeAnnouncer check_downtime_announcer(int sending_backend_pid);

// Whether the server reads the value as an interval, directly or through
// its text form; NULL counts (a NULL interval).
bool is_pg_interval(const qzValue::cValue& candidate = {});

// Escapes every metacharacter of the server's regular expressions (the
// backslash included), so that user text matches only itself. The second
// argument does not change the result.
std::string sanitize_pg_regex(std::string_view expression, bool escape_all = false);

// "name" with inner quotes doubled: SQL's quoting of an identifier.
std::string quote_ident(std::string_view name);

}  // namespace qzPG2
