/*
 * Runs lists of SQL statements on a cursor, a connection or a pooled connection, and moves binary
 * values between files and the database in chunks. Reads go through run_ro_queries and writes
 * through run_rw_queries; the insert builder, the notification, the sender check and the interval
 * test are thin layers that build a statement and hand it to one of the two. Both runners fetch
 * rows and column names before they release the cursor, and end a transaction themselves only when
 * no cursor was passed in (reads) or no link at all (writes). Downloads use a raw connection
 * directly, while uploads take a callback, so they can join a caller's transaction.
 */
#include "qzPG2Runners.hpp"

#include "qzFileAccess.hpp"
#include "qzPG2GuiThread.hpp"
#include "qzLog2.hpp"
#include "qzLoginInfo.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace qzPG2 {

namespace {

const qzLog2::cLogger _log("qz.db");

// The statement as the server saw it, for the log.
std::string sent_statement(const cQuery& q)
{
    // Binding can fail for the very statement being reported, for instance over a missing
    // argument. The unbound text is logged then, so that logging does not replace the error under
    // way. Both forms pass through mask_dsn first.
    try {
        return qzLoginInfo::mask_dsn(bind_query(q).sql);
    } catch (const std::exception&) {
        return qzLoginInfo::mask_dsn(q.cmd);
    }
}

// A single read on an idle read-only, read-committed connection runs as its
// own transaction: the same effect as begin/rollback around it, without the
// two extra round trips. Everything else gets an explicit transaction.
bool runs_alone(const cConnection& conn, const cQueries& queries)
{
    // Each condition matters: a second query would see a different snapshot or session state than
    // the explicit transaction gives, an open transaction must be joined, and another isolation
    // level would not be applied to a statement sent on its own.
    return queries.size() == 1 && !conn.in_transaction() && !conn.autocommit() && conn.readonly() &&
           conn.isolation() == eIsolation::read_committed;
}

void log_verbose(const cQuery& q, const cCursor& cur)
{
    _log.info("query: [{}]", sent_statement(q));
    _log.info("PG status message: {}", cur.status_message());
    if (auto d = cur.description()) _log.info("result description: {}", fmt::join(d->names_by_position(), ", "));
}

}  // namespace

std::string quote_ident(std::string_view name)
{
    // PostgreSQL names cannot hold a NUL, and libpq takes statements as C strings, which would end
    // at it.
    if (name.find('\0') != std::string_view::npos) throw std::invalid_argument("identifier contains a NUL byte");
    std::string out = "\"";
    // Example: a"b becomes "a""b". Quoting also keeps upper case, which the server folds to lower
    // case in bare names.
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

cQueryResult run_ro_queries(const cQueries& queries, const cRoOptions& options)
{
    refuse_on_gui_thread(queries.empty() ? std::string_view() : std::string_view(queries.front().cmd));
    cConnectionPtr own_conn;
    // When the link carries a cursor, own_conn stays empty. That emptiness is what later tells
    // clean_up and the choice of transaction to leave the caller's transaction alone.
    cCursor* cur = options.link_obj.cursor();
    std::optional<cCursor> own_cursor;
    if (!cur) {
        own_conn = options.link_obj.connection() ? options.link_obj.connection() : get_connection();
        own_cursor.emplace(own_conn->cursor());
        cur = &*own_cursor;
    }
    // Decided before the first execute, because in_transaction() has to describe the connection as
    // it was found.
    const bool alone = own_conn && runs_alone(*own_conn, queries);
    // Closes the runner's cursor first, then rolls back. This applies to a connection passed in
    // the link as well, so uncommitted work on that connection is lost here; a caller that wants
    // to keep its transaction passes a cursor.
    auto clean_up = [&] {
        if (!own_conn) return;
        own_cursor->close();
        if (!own_conn->closed()) own_conn->rollback();
    };

    // Names the statement in the error log; null until the loop has started, which the handlers
    // below allow for.
    const cQuery* current = nullptr;
    try {
        for (const auto& q : queries) {
            current = &q;
            cur->execute(q, {.open_transaction = !alone});
            if (options.verbose) log_verbose(q, *cur);
        }
        cQueryResult result;
        if (options.return_data) {
            // An empty list counts as an error when rows are wanted, which is the default of
            // cRoOptions. The description checked is that of the last statement, so only its rows
            // are returned.
            if (queries.empty() || !cur->description())
                throw cProgrammingError("no results to fetch", {.statement = current ? sent_statement(*current) : ""});
            result.rows = cur->fetchall();
        }
        // Has to come before clean_up, which closes the cursor the description is read from.
        if (options.get_col_idx) result.idx = get_col_indices(*cur);
        clean_up();
        return result;
    } catch (const std::exception& e) {
        // A cError from the clean-up is logged and dropped, so the throw at the end still passes
        // on the query's own exception.
        try {
            clean_up();
        } catch (const cError& ce) {
            _log.error("cannot clean up after a failed read: {}", ce.what());
        }
        _log.error("query failed: [{}]", current ? sent_statement(*current) : std::string());
        _log.error("PG status message: {}", e.what());
        throw;
    }
}

cQueryResult run_rw_queries(const cQueries& queries, const cRwOptions& options)
{
    refuse_on_gui_thread(queries.empty() ? std::string_view() : std::string_view(queries.front().cmd));
    // Three cases follow: a cursor in the link leaves conn empty, a connection in the link fills
    // conn but not own_connection, and no link sets both. Commit and rollback depend on
    // own_connection alone.
    cConnectionPtr conn;
    bool own_connection = false;
    cCursor* cur = options.link_obj.cursor();
    std::optional<cCursor> own_cursor;
    if (!cur) {
        conn = options.link_obj.connection();
        if (!conn) {
            // A connection that has written before: a new one pays the
            // server's start-up of triggers and keys on its first insert.
            conn = get_kept_rw_connection();
            own_connection = true;
        }
        own_cursor.emplace(conn->cursor());
        cur = &*own_cursor;
    }

    // Called from inside a catch block, whose own throw then passes on the original error. It
    // drops the runner's cursor in any case but rolls back only the kept connection.
    auto fail = [&](const std::exception& e, std::string_view what) {
        _log.exception("{}", what);
        try {
            own_cursor.reset();
            if (own_connection && !conn->closed()) conn->rollback();
            // Given back (the cursor gone, which holds it too), the kept
            // connection is checked before anyone takes it again.
            if (own_connection) conn.reset();
        } catch (const cInterfaceError& ie) {
            // This throw passes on the interface error instead of the original one, and the throw
            // that follows the call to fail is not reached.
            _log.error("cannot cleanup: {}", ie.what());
            throw;
        } catch (const cError& ce) {
            _log.error("cannot roll back after [{}]: {}", e.what(), ce.what());
            if (own_connection) conn.reset();
        }
    };

    const cQuery* current = nullptr;
    try {
        for (const auto& q : queries) {
            current = &q;
            cur->execute(q);
            if (options.verbose) log_verbose(q, *cur);
        }
    } catch (const std::exception& e) {
        if (current) _log.error("query failed: [{}]", sent_statement(*current));
        fail(e, "error running RW query");
        throw;
    }

    cQueryResult result;
    // Fetching precedes the commit, so if the rows cannot be read, the writes on the kept
    // connection are rolled back too.
    try {
        if (options.return_data) {
            if (!cur->description()) throw cProgrammingError("no results to fetch");
            result.rows = cur->fetchall();
        }
        if (options.get_col_idx) result.idx = get_col_indices(*cur);
    } catch (const std::exception& e) {
        fail(e, "error fetching data from RW query");
        throw;
    }

    // The order counts: cursor released, transaction committed, connection given back. If the
    // commit throws, the exception goes straight to the caller and the statements are not
    // remembered.
    own_cursor.reset();
    if (own_connection) conn->commit();
    if (own_connection) conn.reset();
    // Reached only after success, with a link object too, although the caller's transaction may
    // still be rolled back later.
    remember_rw_statements(queries);
    return result;
}

cQueryResult run_insert(const std::string& table, const cNamedArgs& values, const cInsertOptions& options)
{
    std::string cols, placeholders;
    for (const auto& [key, value] : values) {
        // The key is also used inside "%(key)s", where a ")" would end the name early and a "%"
        // would be taken for the placeholder syntax.
        if (key.find(')') != std::string::npos || key.find('%') != std::string::npos)
            throw std::invalid_argument("column name [" + key + "] cannot be a placeholder name");
        if (!cols.empty()) {
            cols += ", ";
            placeholders += ", ";
        }
        // Both lists grow in the same pass, so each column stays opposite its value. Keys a and b
        // give ("a", "b") VALUES (%(a)s, %(b)s).
        cols += quote_ident(key);
        placeholders += "%(" + key + ")s";
    }
    std::string sql = "INSERT INTO " + quote_ident(options.schema.empty() ? "public" : options.schema) + "." +
                      quote_ident(table);
    // PostgreSQL does not accept empty parentheses here; a row without given values needs DEFAULT
    // VALUES.
    sql += values.empty() ? std::string(" DEFAULT VALUES") : " (" + cols + ") VALUES (" + placeholders + ")";
    if (!options.returning.empty()) {
        sql += " RETURNING ";
        for (std::size_t i = 0; i < options.returning.size(); ++i) {
            if (i) sql += ", ";
            sql += quote_ident(options.returning[i]);
        }
    }
    _log.debug("running SQL: >>>{}<<<", sql);
    // Rows are fetched only when RETURNING was added, since a plain INSERT has no result
    // description and run_rw_queries would throw.
    return run_rw_queries({cQuery(sql, cArgs(values))}, {.link_obj = options.link_obj,
                                                         .return_data = !options.returning.empty(),
                                                         .get_col_idx = options.get_col_idx,
                                                         .verbose = options.verbose});
}

std::optional<cColIndex> get_col_indices(const cCursor& cursor)
{
    auto d = cursor.description();
    if (!d) _log.debug("no result description available: unused cursor or last query did not select rows");
    return d;
}

// ---- binary values and files ----------------------------------------------

bool bytea2file(const cQuery& data_query, const std::filesystem::path& filename, const cByteaOptions& options)
{
    // The file is emptied before the query runs, so a failed transfer leaves an empty or partial
    // file behind.
    std::ofstream out(filename, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open file [" + filename.string() + "] for writing");
    bool ok = bytea2file_object(data_query, out, options);
    // Closing writes out what is still buffered; the stream is tested afterwards because a full
    // disk may show up only then.
    out.close();
    if (!out) throw std::runtime_error("cannot write file [" + filename.string() + "]");
    return ok;
}

bool bytea2file_object(const cQuery& data_query, std::ostream& file_obj, const cByteaOptions& options)
{
    // A known size of zero needs no connection and counts as success, with nothing written. A size
    // query that gives no row, NULL or a number below one ends the same way.
    if (options.data_size && *options.data_size == 0) return true;
    if (data_query.args && !data_query.args->is_named())
        throw std::invalid_argument("the data query of a binary transfer takes named arguments");

    auto conn = get_raw_connection({.readonly = true});
    std::size_t size = 0;
    if (options.data_size) {
        size = *options.data_size;
    } else {
        if (!options.data_size_query) throw std::invalid_argument("neither data size nor data size query given");
        auto rows = conn->execute(*options.data_size_query).rows();
        if (rows.empty() || rows[0].size() == 0 || rows[0][0].is_null() || rows[0][0].as_int() <= 0) {
            conn->rollback();
            conn->close();
            return true;
        }
        size = static_cast<std::size_t>(rows[0][0].as_int());
    }
    // size is above zero by now, so chunk is too and the divisions are defined. For 2500 bytes in
    // chunks of 1000 there are 2 full chunks and a remainder of 500, fetched from positions 1,
    // 1001 and 2001. A chunk larger than the value gives no full chunk, only the remainder.
    std::size_t chunk = options.chunk_size == 0 ? std::min(size, k_default_bytea_chunk) : options.chunk_size;
    std::size_t needed_chunks = size / chunk;
    std::size_t remainder = size % chunk;
    _log.debug("{} bytes: {} chunks of {} bytes, remainder of {} bytes", size, needed_chunks, chunk, remainder);

    try {
        // The chunks are fetched in binary format, which this setting does not affect, so a
        // refusal is only logged. The rollback ends the aborted transaction, in which the server
        // would reject the next statement.
        conn->execute("set bytea_output to 'escape'");
    } catch (const cProgrammingError& e) {
        _log.debug("cannot set bytea_output format: {}", e.what());
        conn->rollback();
    }

    // A copy of the caller's arguments. fetch overwrites start and size in it for each chunk, so a
    // caller's own values under these two names are not used.
    cNamedArgs args = data_query.args ? *data_query.args->named() : cNamedArgs{};
    auto fetch = [&](std::size_t start, std::size_t length) {
        args["start"] = static_cast<std::int64_t>(start);
        args["size"] = static_cast<std::int64_t>(length);
        auto rs = conn->execute(cQuery(data_query.cmd, cArgs(args)), {.format = eResultFormat::binary});
        // Exactly one row is required: none means the record is gone, several mean the query does
        // not single one out.
        if (rs.row_count() != 1 || rs.column_count() < 1 || rs.is_null(0, 0))
            throw cDataError("the data query returned no value for bytes " + std::to_string(start) + " to " +
                             std::to_string(start + length - 1));
        auto bytes = rs.raw(0, 0);
        file_obj.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file_obj) throw std::runtime_error("cannot write the binary value to the file");
    };

    for (std::size_t n = 0; n < needed_chunks; ++n) {
        try {
            fetch(n * chunk + 1, chunk);
        } catch (const std::exception&) {
            _log.exception("cannot retrieve chunk [{}/{}], size [{}], try decreasing chunk size", n + 1,
                           needed_chunks, chunk);
            if (!conn->closed()) conn->rollback();
            throw;
        }
    }
    if (remainder > 0) {
        try {
            fetch(needed_chunks * chunk + 1, remainder);
        } catch (const std::exception&) {
            _log.exception("cannot retrieve remaining [{}] bytes", remainder);
            if (!conn->closed()) conn->rollback();
            throw;
        }
    }
    // The transaction only read, so there is nothing to commit.
    conn->rollback();
    conn->close();
    return true;
}

cQueryResult file2bytea_in(const cRunStatements& run, const cQuery& query, const std::filesystem::path& filename,
                           const cFile2ByteaOptions& options)
{
    // Without the placeholder the statement would never refer to the uploaded object.
    if (query.cmd.find("%(data)s") == std::string::npos)
        throw std::invalid_argument("the statement of a file transfer takes the bytes as %(data)s");
    auto file = qzFileAccess::open_for_reading(filename, {.max_bytes = options.max_bytes});

    // Zero lets the server pick a free oid. Oids are unsigned 32-bit numbers, so they travel as
    // bigint and are cast back to oid in the later statements.
    auto made = run({cQuery("SELECT pg_catalog.lo_create(0)::bigint")}, true);
    if (!made.rows || made.rows->empty()) throw cDataError("no large object was made for the file transfer");
    const std::int64_t lo = made.rows->front()[0].as_int();
    const std::size_t chunk = options.chunk_size == 0 ? k_default_bytea_chunk : options.chunk_size;
    std::vector<char> buffer(chunk);
    std::uint64_t sent = 0;
    while (true) {
        // A full chunk per statement, however the reads come.
        std::size_t filled = 0;
        // One read may return less than asked for; zero means the end of the file. Filling the
        // buffer first means that a short chunk can only be the last one.
        while (filled < chunk) {
            const std::size_t n = qzFileAccess::read_some(file.fd.get(), buffer.data() + filled, chunk - filled, filename);
            if (n == 0) break;
            filled += n;
        }
        if (filled == 0) break;
        // Tested before sending, so the chunk that would cross the limit is not stored.
        if (sent + filled > options.max_bytes)
            throw qzFileAccess::cRefusedFileError(
                qzFileAccess::eRefusal::too_large, filename,
                "the file [" + filename.string() + "] grew past " + qzFileAccess::size_text(options.max_bytes) +
                    " while it was stored",
                options.max_bytes);
        const auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
        // lo_put counts offsets from 0, unlike substring(). A file of 2.5 MiB goes in three
        // statements with the default chunk, at 0, 1048576 and 2097152. An empty file sends none,
        // and lo_get later returns an empty value.
        run({cQuery("SELECT pg_catalog.lo_put(%(lo)s::bigint::oid, %(at)s, %(chunk)s::bytea)",
                    cArgs{{"lo", lo},
                          {"at", static_cast<std::int64_t>(sent)},
                          {"chunk", qzValue::cBytes(bytes, bytes + filled)}})},
            false);
        sent += filled;
        if (filled < chunk) break;
    }
    _log.debug("[{}]: {} bytes sent in chunks of {} bytes", filename.string(), sent, chunk);

    // The value comes from the object; the key is what is bound.
    const std::string placeholder = "%(data)s", value = "pg_catalog.lo_get(%(data)s::bigint::oid)";
    std::string cmd = query.cmd;
    // The replacement contains the placeholder itself, so the search resumes behind it; starting
    // again at the same place would never end. "data = %(data)s::bytea" becomes "data =
    // pg_catalog.lo_get(%(data)s::bigint::oid)::bytea".
    for (std::size_t at = cmd.find(placeholder); at != std::string::npos; at = cmd.find(placeholder, at + value.size()))
        cmd.replace(at, placeholder.size(), value);
    cNamedArgs args = options.args.value_or(cNamedArgs{});
    // Set last, so the object's key wins over an entry "data" among the caller's arguments.
    args["data"] = lo;
    auto result = run({cQuery(cmd, cArgs(std::move(args)))}, options.return_data);
    // Comes after the statement that reads the object; unlinked earlier, lo_get would find
    // nothing.
    run({cQuery("SELECT pg_catalog.lo_unlink(%(lo)s::bigint::oid)", cArgs{{"lo", lo}})}, false);
    return result;
}

void file2bytea(const cQuery& query, const std::filesystem::path& filename, const cFile2ByteaOptions& options)
{
    auto conn = get_raw_connection({.readonly = false});
    try {
        // Passing the connection as link keeps run_rw_queries from committing between the steps,
        // so the object, its chunks and the statement form one transaction until the commit below.
        file2bytea_in(
            [&conn](const cQueries& q, bool rows) {
                return run_rw_queries(q, {.link_obj = conn, .return_data = rows});
            },
            query, filename, options);
        conn->commit();
    } catch (...) {
        try {
            // Closing without a commit makes the server discard the transaction, the large object
            // included.
            if (!conn->closed()) conn->close();
        } catch (const cError& e) {
            _log.error("cannot close after a failed file transfer: {}", e.what());
        }
        throw;
    }
    conn->close();
}

void send_maintenance_notification()
{
    // The server delivers a notification only at commit, which run_rw_queries does here because no
    // link is given. The channel name is quoted for its colon.
    run_rw_queries({cQuery(R"(notify "db_maintenance_warning:")")});
}

cDowntimeAnnouncer check_downtime_announcer(int sending_backend_pid)
{
    // The left joins keep the session's row when the role or the group does not exist, and
    // coalesce turns an undecided answer into false. The inner join and the database test drop
    // processes of other databases or of none, so no row means not connected.
    auto res = run_ro_queries({{R"(
        SELECT a.usename,
               coalesce(a.usesysid = d.datdba OR r.rolsuper
                        OR CASE WHEN s.oid IS NULL THEN false
                                ELSE pg_catalog.pg_has_role(a.usesysid, s.oid, 'MEMBER') END, false) AS allowed
          FROM pg_catalog.pg_stat_activity a
          JOIN pg_catalog.pg_database d ON d.oid = a.datid
          LEFT JOIN pg_catalog.pg_roles r ON r.oid = a.usesysid
          LEFT JOIN pg_catalog.pg_roles s ON s.rolname = 'qz-staff'
         WHERE a.pid = %(pid)s
           AND d.datname = pg_catalog.current_database())",
                                {{"pid", qzValue::cValue(std::int64_t(sending_backend_pid))}}}});
    cDowntimeAnnouncer out;
    if (!res.rows || res.rows->empty()) return out;
    const auto& row = (*res.rows)[0];
    out.connected = true;
    if (!row[0].is_null()) out.account = row[0].as_text();
    out.allowed = !row[1].is_null() && row[1].as_bool();
    return out;
}

bool is_pg_interval(const qzValue::cValue& candidate)
{
    // Success is the server accepting the cast; the value is not looked at. A cError means no,
    // while other exceptions pass through to the caller.
    try {
        run_ro_queries({{"select %(candidate)s::interval", {{"candidate", candidate}}}});
        return true;
    } catch (const cError&) {
        _log.debug("[{}] is not an interval, trying its text form", candidate);
    }
    // Some types have no cast to interval but a readable text form: the integer 5 is refused as
    // such, while the text '5' is read as five seconds.
    try {
        run_ro_queries({{"select %(candidate)s::text::interval", {{"candidate", candidate}}}});
        return true;
    } catch (const cError&) {
        _log.debug("[{}] is not an interval", candidate);
    }
    return false;
}

std::string sanitize_pg_regex(std::string_view expression, bool /*escape_all*/)
{
    static constexpr std::string_view k_meta = "\\^$.|?*+()[]{}";
    std::string out;
    out.reserve(expression.size() * 2);
    // Each input character is looked at once, so added backslashes are not escaped again: a.b*
    // becomes a\.b\*. Bytes of multi-byte UTF-8 characters never equal an ASCII metacharacter and
    // pass unchanged.
    for (char c : expression) {
        if (k_meta.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace qzPG2
