#pragma once
// The database layer: the only place where the program talks to PostgreSQL.
//
// This header holds the connections; it also brings in the rest of the
// module, which lives in sibling files of the same namespace:
//   qzPG2Errors   the error classes, `db_driver`, `sql_error_codes`
//   qzPG2Params   queries, the placeholder grammar, argument binding
//   qzPG2Rows     result rows and the column index
//   qzPG2Runners  run_ro_queries, run_rw_queries, run_insert, bytea transfer
//   qzPG2Checks   schema, clock and settings checks, audit line, catalogue
//
// Connections: raw ones (get_raw_connection) for service work; decorated
// ones (get_connection) with the session settings every query relies on
// (client encoding, isolation level, time zone, ISO date style). Reads use
// the calling thread's pooled read-only connection (task workers have one,
// the GUI thread none: qzPG2GuiThread; a thread gives it back at its end);
// writes use a new read-write, serializable connection that the caller
// closes (or drops: the destructor closes it), or the kept one that the
// caller gives back by dropping it (get_kept_rw_connection; the writers
// that open no connection of their own use it: run_rw_queries, saves of
// business objects, units of work).
//
// Like the usual drivers, a connection opens a transaction with its first
// statement and keeps it until commit() or rollback(), unless it is in
// autocommit mode.

#include "qzPG2Errors.hpp"
#include "qzPG2Params.hpp"
#include "qzPG2Rows.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qzPG2 {

struct cPGconnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct cPGresultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using cPGconnHandle = std::unique_ptr<PGconn, cPGconnDeleter>;
using cPGresultHandle = std::unique_ptr<PGresult, cPGresultDeleter>;

class cConnection;
using cConnectionPtr = std::shared_ptr<cConnection>;

// Asks the server to cancel the statement that one connection runs. It is
// made with the connection and may be used from any thread, also while the
// connection's own thread waits for its statement (libpq only reads it).
class cCanceller {
public:
    explicit cCanceller(PGconn* conn);
    // True when the server took the request: a statement running then ends
    // with cQueryCanceledError. False, with the reason logged, otherwise.
    bool cancel() const;

private:
    struct cDeleter {
        void operator()(PGcancel* c) const { PQfreeCancel(c); }
    };
    std::unique_ptr<PGcancel, cDeleter> m_cancel;
};

enum class eResultFormat { text = 0, binary = 1 };
enum class eIsolation { server_default, read_committed, serializable };

// The result of one statement. Text-format results decode into rows;
// binary ones are read field by field (raw()).
class cResultSet {
public:
    cResultSet(cPGresultHandle result, cTextDecoder decode, eResultFormat format);

    bool has_rows() const;  // the statement produced a result set
    int row_count() const;
    int column_count() const;
    bool is_null(int row, int col) const;
    std::string_view raw(int row, int col) const;  // the field's bytes as received
    cRows rows() const;
    cColIndex index() const;
    std::string command_status() const;  // "SELECT 3", "UPDATE 1", ...
    std::string description() const;     // column names and types, for the log
    const PGresult* native() const { return m_result.get(); }

private:
    cSharedResult m_result;
    cTextDecoder m_decode;
    eResultFormat m_format;
    mutable std::optional<cColIndex> m_index;
};

struct cExecOptions {
    eResultFormat format = eResultFormat::text;
    // Open a transaction first when none is open (and not in autocommit).
    bool open_transaction = true;
};

// A column of a statement's result as the server parsed it.
struct cColumnDescription {
    std::string name;
    Oid type = 0;  // a domain's base type, as the server sends it
};

class cCursor;

class cConnection : public std::enable_shared_from_this<cConnection> {
public:
    ~cConnection();
    cConnection(const cConnection&) = delete;
    cConnection& operator=(const cConnection&) = delete;

    bool readonly() const { return m_readonly; }
    bool decorated() const { return m_decorated; }
    bool pooled() const { return m_pooled; }
    bool closed() const { return !m_conn; }
    eIsolation isolation() const { return m_isolation; }
    int backend_pid() const;
    const std::string& encoding() const { return m_encoding; }

    // A pooled connection refuses: cTypeError "close() called on read-only
    // connection", and it stays open.
    void close();
    // Closes it whatever it is, pooled too: for a session that can no longer
    // be trusted (settings a search could not restore). Its thread's next
    // request gets a new pooled connection; whoever still holds this one
    // gets cInterfaceError "connection already closed".
    void discard();
    void commit();
    void rollback();
    // An open (or failed) transaction is pending.
    bool in_transaction() const;
    void set_autocommit(bool on) { m_autocommit = on; }
    bool autocommit() const { return m_autocommit; }

    cCursor cursor();

    // Runs one query; database errors are thrown as the classes of
    // qzPG2Errors, after the failed statement has been logged.
    cResultSet execute(const cQuery& query, const cExecOptions& options = {});
    // The columns one statement would return, from the server's parse of
    // it; nothing of it runs. Empty for a statement without a result; a
    // text of several statements is refused (cProgrammingError). In the
    // current transaction (opened when none is).
    std::vector<cColumnDescription> describe(const std::string& sql);

    // The underlying handle, for the listener (socket, notifications).
    PGconn* native() const { return m_conn.get(); }
    // The way to cancel this connection's running statement from another
    // thread; it outlives the connection harmlessly.
    const std::shared_ptr<const cCanceller>& canceller() const { return m_canceller; }
    // Quotes a name as an identifier ("dem"."identity").
    std::string quote_identifier(std::string_view name) const;

    // Text conversion for another client encoding than UTF-8.
    std::string to_utf8(std::string_view wire) const;
    std::string from_utf8(std::string_view text) const;
    // to_utf8 as a function that outlives the connection; empty for UTF-8.
    cTextDecoder text_decoder() const;

private:
    friend struct cConnectionFactory;
    explicit cConnection(cPGconnHandle conn, bool readonly);
    void exec_simple(const std::string& sql);  // no transaction of its own
    // raise_for_result, announcing a lost connection first.
    [[noreturn]] void raise_failed(const PGresult* result, std::string_view statement) const;
    void set_client_encoding(const std::string& encoding);
    PGconn* live() const;

    struct cCodec;
    cPGconnHandle m_conn;
    bool m_readonly;
    bool m_decorated = false;
    bool m_pooled = false;
    bool m_autocommit = false;
    eIsolation m_isolation = eIsolation::server_default;
    std::string m_encoding = "UTF8";
    std::shared_ptr<cCodec> m_codec;  // only for encodings other than UTF-8
    std::shared_ptr<const cCanceller> m_canceller;
};

// Runs statements in the connection's current transaction and remembers the
// description of the last result.
class cCursor {
public:
    explicit cCursor(cConnectionPtr conn) : m_conn(std::move(conn)) {}

    const cResultSet& execute(const cQuery& query, const cExecOptions& options = {});
    // The rows of the last result; empty when it had none.
    cRows fetchall() const;
    // The column index of the last result, none when there is none.
    std::optional<cColIndex> description() const;
    std::string status_message() const;
    void close() { m_closed = true; }
    bool closed() const { return m_closed; }
    cConnection& connection() const { return *m_conn; }
    const cConnectionPtr& connection_ptr() const { return m_conn; }

private:
    cConnectionPtr m_conn;
    std::optional<cResultSet> m_last;
    bool m_closed = false;
};

// Where the runners run their queries: a cursor (the caller's transaction),
// a connection, or none (a connection of the runner's own).
class cLink {
public:
    cLink() = default;
    cLink(cConnectionPtr conn) : m_conn(std::move(conn)) {}
    cLink(cCursor& cursor) : m_cursor(&cursor) {}

    bool is_none() const { return !m_conn && !m_cursor; }
    const cConnectionPtr& connection() const { return m_conn; }
    cCursor* cursor() const { return m_cursor; }

private:
    cConnectionPtr m_conn;
    cCursor* m_cursor = nullptr;
};

// The rows of the last query (or none) and its column index (or none).
struct cQueryResult {
    std::optional<cRows> rows;
    std::optional<cColIndex> idx;
};

// ---- process-wide settings -------------------------------------------------

// Checks the driver once (thread safety, protocol version); throws
// std::runtime_error naming the missing capability. The layer calls it
// before its first connection; the launcher may call it earlier.
void check_driver();

// std::invalid_argument ("does not know how to handle client (wire)
// encoding [...]") when libpq does not know it, std::out_of_range when the
// platform cannot convert it; the default stays then. Returns true.
bool set_default_client_encoding(const std::string& encoding);
std::string default_client_encoding();

// A zone name, applied to every decorated connection without a check.
bool set_default_client_timezone(const std::string& timezone);
std::optional<std::string> default_client_timezone();

// ---- connections -----------------------------------------------------------

struct cRawConnectionOptions {
    std::optional<std::string> dsn{};  // none: the default login's
    bool verbose = false;
    bool readonly = true;
};
// A new undecorated connection owned by the caller. Refused logins raise
// cAuthenticationError; other failures cOperationalError, and for the
// default login (no dsn) cConnectionLostError: the server the user logged
// in to is gone (down, restarting, refusing connections).
cConnectionPtr get_raw_connection(const cRawConnectionOptions& options = {});

struct cConnectionOptions {
    std::optional<std::string> dsn{};
    bool readonly = true;
    std::optional<std::string> encoding{};
    bool verbose = false;
    bool pooled = true;
};
// The calling thread's pooled read-only connection when pooled and readonly
// and no dsn; otherwise a new read-write connection owned by the caller.
// cPoolExhaustedError when k_pool_max_threads other threads hold one.
cConnectionPtr get_connection(const cConnectionOptions& options = {});

// A read-write connection kept open between uses, for brief writes that
// come often (the opening of a patient's record, saving a note): a new connection costs
// the server's authentication and a backend whose catalogue caches are
// still cold. One holder at a time; its handle gives the connection back
// when the last copy goes. It is kept for the next holder only when given
// back clean: a transaction still open is rolled back, and a session that
// changed (settings, prepared statements, held cursors, channels, advisory
// locks, temporary tables) closes it, as close() does. A new one comes from
// get_connection(readonly = false) when none is kept, when the default login
// or the decorating defaults changed since, or when the server ended it.
cConnectionPtr get_kept_rw_connection();

// The threads that read through the pool: the task workers (qzTasks) and the
// start-up's, until it is the GUI thread. A thread holds its connection until it ends
// or gives it back; a connection is never opened under the pool's lock, so
// a slow server keeps no other thread from the connection it has.
// A connection the server ended (a restart, a terminated backend) while it
// was idle is found by the first statement it is given, not by a look at
// its socket beforehand: it is opened again in place and the statement sent
// anew, and nothing is lost or said. One that fails inside a transaction
// raises cConnectionLostError to its user and is replaced at its thread's
// next request.
inline constexpr std::size_t k_pool_worker_threads = 3;
inline constexpr std::size_t k_pool_max_threads = k_pool_worker_threads + 1;

// Gives the calling thread's pooled connection back, as its end does: its
// transaction is rolled back and the next thread that asks gets it. One
// that someone else still holds is not handed on again. Nothing without one.
void release_pooled_connection();

// Cancels the statement that the pooled connection of `thread` runs, from
// any thread. False when that thread holds no pooled connection or the
// server did not take the request.
bool cancel_pooled_statement(std::thread::id thread);

// Within its scope, cancel_pooled_statement() for the calling thread also
// cancels what `conn` runs: for work that reads on a connection of its own
// (a report), so that cancelling its task still reaches the server.
class cThreadCancelScope {
public:
    explicit cThreadCancelScope(const cConnection& conn);
    ~cThreadCancelScope();
    cThreadCancelScope(const cThreadCancelScope&) = delete;
    cThreadCancelScope& operator=(const cThreadCancelScope&) = delete;

private:
    std::thread::id m_thread;
};

// The flag of the cancellable work the calling thread runs (qzTasks sets it
// around each task): once it is set, no further statement of that thread is
// sent, so a cancel that fell between two statements holds for the next one
// without a round trip. Null lets every statement through.
void set_thread_cancel_flag(const std::atomic<bool>* flag);

struct cPoolUsage {
    std::size_t threads = 0;  // holding a connection, or opening one
    std::size_t spare = 0;    // open, given back, waiting for the next thread
};
cPoolUsage pool_usage();

// Keeps one new read-write connection to the default database ready,
// opened on a thread of its own, so that a write does not wait for the
// server's authentication. get_connection(readonly = false) without dsn or
// encoding hands it out and the next one is opened in the background; each
// is still used by one caller only. Off by default, when every such call
// opens its own; the desktop client switches it on after login.
void prepare_rw_connections(bool on);
// Whether a prepared connection stands ready within the timeout.
bool wait_for_prepared_rw_connection(std::chrono::milliseconds timeout);
// A new backend reads the catalogue entries of every relation on its first
// use of it, which would fall on the user's next write. So a prepared
// connection has the server plan (EXPLAIN, never run) the most recent
// distinct statements that writes ran before it is handed out. Called by
// run_rw_queries; only the texts are kept, their parameters planned as NULL
// (a text that ran without arguments is planned exactly as it ran). Each is
// planned as one statement of its own; one that cannot be planned is
// skipped, and only a lost connection ends the preparing.
void remember_rw_statements(const cQueries& queries);
// The remembered statement texts, newest first.
std::vector<std::string> statements_planned_in_advance();

// When work fails because the connection is lost (a statement on a
// connection the server ended, a connection to the default login that
// cannot be opened), the layer sends this dispatcher signal on the thread
// that found it, with the keyword argument "msg" (the error's text), and
// then throws cConnectionLostError; the GUI tells the user. A connection
// found ended while idle and replaced is not announced: nothing failed.
inline constexpr const char* k_connection_lost_signal = "db_connection_lost";

// Within its scope, lost connections found on the calling thread are not
// announced: for code that handles the loss itself (the notification
// listener, the layer's checks of connections given back).
class cQuietLoss {
public:
    cQuietLoss();
    ~cQuietLoss();
    cQuietLoss(const cQuietLoss&) = delete;
    cQuietLoss& operator=(const cQuietLoss&) = delete;
};

// Closes every pooled connection, the prepared and the kept read-write
// connections and stops preparing them (at the end of the program, on a
// change of login).
// Threads still reading lose their connection under them: the task runner
// is stopped first (qzTasks::shutdown()).
void shutdown();

// The message of a database error for the user, valid UTF-8; "cannot
// extract message from exception" when it has none.
std::string extract_msg_from_pg_exception(const std::exception& e);

// Time-zone detection: the first settable candidate (after expanding an
// abbreviation to an Area/Location name), else the UTC offset. Exposed for
// tests; the first raw connection runs it when no zone is set.
struct cDetectedTimezone {
    std::string zone;
    bool is_offset = false;  // "+01:00", set with the interval statement
};
cDetectedTimezone detect_client_timezone(cConnection& conn, const std::vector<std::string>& candidates,
                                         std::chrono::seconds local_utc_offset);
std::string expand_timezone_abbreviation(cConnection& conn, const std::string& candidate);

// What a failed connection attempt said, read from libpq's verbose message
// ("FATAL:  28P01: password authentication failed ..."): the message as
// the default verbosity shows it (no SQLSTATE, no LOCATION line), the
// SQLSTATE (empty for libpq's own failures), and whether the login was
// refused. The server words its messages in its own language, so a refusal
// is known by its SQLSTATE (class 28); only a failure without one (libpq
// had no password to send, say) is known by libpq's text. Exposed for
// tests; get_raw_connection reads every failure with it.
struct cConnectFailure {
    std::string message;
    std::string sqlstate;
    bool login_refused = false;
};
cConnectFailure read_connect_failure(std::string_view verbose_message);

// Host of the retired public demonstration database, refused by
// get_raw_connection, and its successor named in the refusal.
inline constexpr std::string_view k_retired_public_db_host = "publicdb.quorel.example";
inline constexpr std::string_view k_public_db_host = "demodb.quorel.example";

}  // namespace qzPG2

// The rest of the module, which builds on the declarations above.
#include "qzPG2Runners.hpp"
#include "qzPG2Checks.hpp"
