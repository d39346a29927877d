#include "qzPG2.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzPG2GuiThread.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2Once.hpp"
#include "qzPG2Prepared.hpp"
#include "qzUtf8.hpp"

#include <iconv.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <map>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace qzPG2 {

namespace {

const qzLog2::cLogger _log("qz.db");

// ---- process-wide state ----------------------------------------------------

class cConnectionPool;

struct cLayerState {
    std::mutex mutex;  // guards everything below
    std::string client_encoding = "UTF8";
    std::optional<std::string> timezone;
    bool timezone_is_offset = false;
    bool first_raw_done = false;
    bool first_decorated_done = false;
    std::shared_ptr<cConnectionPool> pool;
    std::deque<cQuery> recent_rw_statements;  // newest first, parameters NULL
};

// How many of the recent write statements a prepared connection plans.
constexpr std::size_t k_planned_in_advance = 16;

cLayerState& layer()
{
    static cLayerState s;
    return s;
}

// The read-write connection opened in advance (off until switched on).
qzPG2Prepared::cPreparedConnection& prepared_rw();

// Closes the pool's spare connections: they carry the session settings in
// force when they were first handed out.
void drop_pool_spares();

// Closes the kept read-write connection and refuses the one handed out
// when it comes back: it carries the settings of its first decoration.
void drop_kept_rw();

std::string thread_key(std::thread::id id)
{
    std::ostringstream os;
    os << id;
    return os.str();
}

// iconv names of the server's client encodings; UTF8 and SQL_ASCII need no
// conversion (SQL_ASCII: the server passes bytes through as stored).
std::optional<std::string> iconv_name(const std::string& pg_name)
{
    static const std::map<std::string, std::string> k_names = {
        {"LATIN1", "ISO-8859-1"},   {"LATIN2", "ISO-8859-2"},   {"LATIN3", "ISO-8859-3"},
        {"LATIN4", "ISO-8859-4"},   {"LATIN5", "ISO-8859-9"},   {"LATIN6", "ISO-8859-10"},
        {"LATIN7", "ISO-8859-13"},  {"LATIN8", "ISO-8859-14"},  {"LATIN9", "ISO-8859-15"},
        {"LATIN10", "ISO-8859-16"}, {"ISO_8859_5", "ISO-8859-5"}, {"ISO_8859_6", "ISO-8859-6"},
        {"ISO_8859_7", "ISO-8859-7"}, {"ISO_8859_8", "ISO-8859-8"}, {"WIN866", "CP866"},
        {"WIN874", "CP874"},        {"WIN1250", "CP1250"},      {"WIN1251", "CP1251"},
        {"WIN1252", "CP1252"},      {"WIN1253", "CP1253"},      {"WIN1254", "CP1254"},
        {"WIN1255", "CP1255"},      {"WIN1256", "CP1256"},      {"WIN1257", "CP1257"},
        {"WIN1258", "CP1258"},      {"KOI8R", "KOI8-R"},        {"KOI8U", "KOI8-U"},
        {"EUC_JP", "EUC-JP"},       {"EUC_CN", "EUC-CN"},       {"EUC_KR", "EUC-KR"},
        {"EUC_TW", "EUC-TW"},       {"SJIS", "SHIFT_JIS"},      {"BIG5", "BIG5"},
        {"GBK", "GBK"},             {"UHC", "CP949"},           {"GB18030", "GB18030"},
        {"JOHAB", "JOHAB"},         {"EUC_JIS_2004", "EUC-JISX0213"}, {"SHIFT_JIS_2004", "SHIFT_JISX0213"},
    };
    auto it = k_names.find(pg_name);
    if (it != k_names.end()) return it->second;
    return std::nullopt;
}

bool needs_codec(const std::string& pg_name)
{
    return pg_name != "UTF8" && pg_name != "SQL_ASCII";
}

std::string canonical_encoding(const std::string& name)
{
    int id = pg_char_to_encoding(name.c_str());
    if (id < 0) return {};
    return pg_encoding_to_char(id);
}

bool platform_can_convert(const std::string& pg_name)
{
    auto name = iconv_name(pg_name);
    if (!name) return false;
    iconv_t cd = iconv_open("UTF-8", name->c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

extern "C" void log_notice(void*, const char* message)
{
    std::string_view m(message);
    while (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    _log.info("PG notice: {}", qzUtf8::replace_invalid(m));
}

thread_local int t_quiet_loss = 0;

static_assert(qzDispatcher::cConnectionLost::signal == std::string_view(k_connection_lost_signal));

// Tells whoever listens that work failed for a lost connection; never throws.
void announce_lost_connection(const std::string& what) noexcept
{
    if (t_quiet_loss > 0) return;
    try {
        static std::once_flag known;
        std::call_once(known, [] { qzDispatcher::add_known_signal(k_connection_lost_signal); });
        const std::string text = qzLoginInfo::mask_dsn(what);
        _log.warning("lost connection to the database: {}", text);
        qzDispatcher::send(qzDispatcher::cConnectionLost{.msg = text});
    } catch (const std::exception& e) {
        _log.error("cannot announce a lost connection: {}", e.what());
    } catch (...) {
        _log.error("cannot announce a lost connection");
    }
}

// Whether the connection is known closed or broken, without asking its
// socket: a pooled connection that the server ended while idle is found by
// its next statement, which opens it again in place.
bool known_broken(const cConnection& c)
{
    return !c.native() || PQstatus(c.native()) != CONNECTION_OK;
}

// Opens the pooled connection's session again, decorated as before, in
// place: its holder keeps the same object.
void reopen_pooled(cConnection& c);

// Whether the server ended the connection, or it was closed. An idle
// connection hears from the server only when it is being ended (restart,
// terminated backend, idle timeout); one in a transaction is left to its
// user, whose next statement fails: the work is lost and must be told.
bool ended(const cConnection& c)
{
    PGconn* native = c.native();
    if (!native || PQstatus(native) != CONNECTION_OK) return true;
    if (PQtransactionStatus(native) != PQTRANS_IDLE) return false;
    pollfd p{.fd = PQsocket(native), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) != 0;
}

}  // namespace

// ---- what the layer knows of a session --------------------------------------

bool may_change_session(std::string_view sql)
{
    std::string text(sql);
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A later statement is not read: a text of several counts as a change.
    if (const auto semicolon = text.find(';');
        semicolon != std::string::npos && text.find_first_not_of(" \t\r\n;", semicolon) != std::string::npos)
        return true;
    std::size_t at = 0;
    // The next word, after blanks, comments and opening parentheses.
    auto next_word = [&text, &at] {
        while (at < text.size()) {
            if (std::isspace(static_cast<unsigned char>(text[at])) || text[at] == '(') {
                ++at;
            } else if (text.compare(at, 2, "--") == 0) {
                at = std::min(text.find('\n', at), text.size());
            } else if (text.compare(at, 2, "/*") == 0) {
                const auto end = text.find("*/", at);
                at = end == std::string::npos ? text.size() : end + 2;
            } else {
                break;
            }
        }
        const std::size_t start = at;
        while (at < text.size() && std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
        return std::string_view(text).substr(start, at - start);
    };
    auto one_of = [](std::string_view word, std::initializer_list<std::string_view> words) {
        return std::find(words.begin(), words.end(), word) != words.end();
    };
    const auto word = next_word();
    if (one_of(word, {"begin", "start", "commit", "end", "rollback", "abort", "savepoint", "release", "show", "notify",
                      "lock"}))
        return false;
    if (word == "set") return !one_of(next_word(), {"local", "transaction", "constraints"});
    if (!one_of(word, {"select", "insert", "update", "delete", "with", "values", "table", "explain"})) return true;
    // Rows only, unless a function changes a setting or takes a lock for
    // the session, or SELECT INTO makes a temporary table.
    for (std::string_view marker : {"set_config", "advisory_lock", "advisory_unlock", "temp"})
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

namespace {

// The texts marked to be prepared once per connection.
struct cOnceTexts {
    std::shared_mutex mutex;  // guards texts
    std::unordered_set<std::string> texts;
};
cOnceTexts& once_texts()
{
    static cOnceTexts t;
    return t;
}
// Enough for the statements that run often; a text built with values in it
// would otherwise grow the set without end.
constexpr std::size_t k_max_once_texts = 512;
constexpr std::size_t k_max_prepared_per_connection = 64;

// What a connection knows of its session beyond libpq's handle: whether a
// statement since the session was last read may have changed it, and the
// statements it has prepared (text and parameter types to name). Kept
// beside the connection, by its address, from its first statement to its
// end; only the connection's own thread touches its book.
struct cSessionBook {
    bool maybe_changed = true;
    std::map<std::string, std::string> prepared;
};
std::mutex g_books_mutex;  // guards the map, not the books
std::unordered_map<const cConnection*, cSessionBook> g_books;

cSessionBook& book_of(const cConnection& c)
{
    std::lock_guard lock(g_books_mutex);
    return g_books[&c];  // a node stays where it is while others come and go
}

void forget_book(const cConnection& c)
{
    std::lock_guard lock(g_books_mutex);
    g_books.erase(&c);
}

void forget_prepared(const cConnection& c)
{
    std::lock_guard lock(g_books_mutex);
    if (auto it = g_books.find(&c); it != g_books.end()) it->second.prepared.clear();
}

void note_sent(const cConnection& c, std::string_view sql)
{
    auto& book = book_of(c);
    if (!book.maybe_changed && may_change_session(sql)) book.maybe_changed = true;
}

bool session_maybe_changed(const cConnection& c) { return book_of(c).maybe_changed; }
void mark_session_known(const cConnection& c) { book_of(c).maybe_changed = false; }

}  // namespace

cQuery prepared_once(cQuery query)
{
    {
        std::shared_lock lock(once_texts().mutex);
        if (once_texts().texts.contains(query.cmd)) return query;
    }
    std::lock_guard lock(once_texts().mutex);
    if (once_texts().texts.size() < k_max_once_texts) once_texts().texts.insert(query.cmd);
    return query;
}

bool is_prepared_once(std::string_view cmd)
{
    std::shared_lock lock(once_texts().mutex);
    return once_texts().texts.contains(std::string(cmd));
}

std::size_t own_prepared_statements(const cConnection& conn)
{
    std::lock_guard lock(g_books_mutex);
    auto it = g_books.find(&conn);
    return it == g_books.end() ? 0 : it->second.prepared.size();
}

cQuietLoss::cQuietLoss() { ++t_quiet_loss; }
cQuietLoss::~cQuietLoss() { --t_quiet_loss; }

// ---- text conversion for other client encodings ----------------------------

struct cConnection::cCodec {
    struct cIconvDeleter {
        void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
    };
    std::mutex mutex;
    std::unique_ptr<void, cIconvDeleter> to_utf8, from_utf8;
    std::string name;

    static std::shared_ptr<cCodec> make(const std::string& pg_name)
    {
        auto in = iconv_name(pg_name);
        if (!in) return nullptr;
        iconv_t a = iconv_open("UTF-8", in->c_str());
        if (a == reinterpret_cast<iconv_t>(-1)) return nullptr;
        iconv_t b = iconv_open(in->c_str(), "UTF-8");
        if (b == reinterpret_cast<iconv_t>(-1)) {
            iconv_close(a);
            return nullptr;
        }
        auto c = std::make_shared<cCodec>();
        c->to_utf8.reset(a);
        c->from_utf8.reset(b);
        c->name = pg_name;
        return c;
    }

    // Throws cInvalidValueError when a character cannot be converted: a
    // value must never reach the database changed.
    std::string convert(void* cd, std::string_view in)
    {
        std::lock_guard lock(mutex);
        auto handle = static_cast<iconv_t>(cd);
        iconv(handle, nullptr, nullptr, nullptr, nullptr);
        std::string out(in.size() * 4 + 16, '\0');
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        char* dst = out.data();
        std::size_t dst_left = out.size();
        while (src_left > 0) {
            if (iconv(handle, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
                if (errno == E2BIG) {
                    std::size_t used = out.size() - dst_left;
                    out.resize(out.size() * 2);
                    dst = out.data() + used;
                    dst_left = out.size() - used;
                    continue;
                }
                throw cInvalidValueError("text cannot be converted between UTF-8 and client encoding [" + name + "]");
            }
        }
        out.resize(out.size() - dst_left);
        return out;
    }
};

// ---- results -----------------------------------------------------------------

cResultSet::cResultSet(cPGresultHandle result, cTextDecoder decode, eResultFormat format)
    : m_result(std::move(result)), m_decode(std::move(decode)), m_format(format)
{
}

bool cResultSet::has_rows() const
{
    return m_result && PQresultStatus(m_result.get()) == PGRES_TUPLES_OK;
}

int cResultSet::row_count() const { return m_result ? PQntuples(m_result.get()) : 0; }
int cResultSet::column_count() const { return m_result ? PQnfields(m_result.get()) : 0; }

bool cResultSet::is_null(int row, int col) const
{
    return PQgetisnull(m_result.get(), row, col) != 0;
}

std::string_view cResultSet::raw(int row, int col) const
{
    return {PQgetvalue(m_result.get(), row, col), static_cast<std::size_t>(PQgetlength(m_result.get(), row, col))};
}

cRows cResultSet::rows() const
{
    if (!has_rows()) return {};
    if (m_format == eResultFormat::binary)
        throw std::logic_error("rows() of a binary-format result: read its fields with raw()");
    return rows_of(m_result, index(), m_decode);
}

cColIndex cResultSet::index() const
{
    if (!m_result) return {};
    if (!m_index) m_index = index_of(m_result.get(), m_decode);
    return *m_index;
}

std::string cResultSet::command_status() const
{
    return m_result ? PQcmdStatus(const_cast<PGresult*>(m_result.get())) : "";
}

std::string cResultSet::description() const
{
    if (!has_rows()) return "no result description";
    std::string out;
    for (int c = 0; c < column_count(); ++c) {
        if (c) out += ", ";
        out += fmt::format("{} (type {})", PQfname(m_result.get(), c), PQftype(m_result.get(), c));
    }
    return out;
}

struct cConnectionFactory {
    static cConnectionPtr make(cPGconnHandle conn, bool readonly)
    {
        return cConnectionPtr(new cConnection(std::move(conn), readonly));
    }
    static void set_pooled(cConnection& c) { c.m_pooled = true; }
    static void set_decorated(cConnection& c) { c.m_decorated = true; }
    static void set_isolation(cConnection& c, eIsolation i) { c.m_isolation = i; }
    static void exec_simple(cConnection& c, const std::string& sql) { c.exec_simple(sql); }
    static void set_client_encoding(cConnection& c, const std::string& e) { c.set_client_encoding(e); }
    // The pool's own close, which users of a pooled connection cannot call.
    static void really_close(cConnection& c)
    {
        c.m_conn.reset();
        forget_prepared(c);
    }
    // `to` goes on with the session of `from` (new, decorated as `to` was);
    // its canceller is set by the pool (under the pool's lock: another
    // thread may be reading it to cancel).
    static void take_session(cConnection& to, cConnection& from)
    {
        to.m_conn = std::move(from.m_conn);
        to.m_encoding = from.m_encoding;
        to.m_codec = from.m_codec;
        to.m_isolation = from.m_isolation;
        forget_prepared(to);
        book_of(to).maybe_changed = true;
    }
    static void set_canceller(cConnection& c, std::shared_ptr<const cCanceller> canceller)
    {
        c.m_canceller = std::move(canceller);
    }
    [[noreturn]] static void raise_failed(const cConnection& c, const PGresult* r, std::string_view statement)
    {
        c.raise_failed(r, statement);
    }

    // BEGIN; a pooled connection that it finds ended is opened again first:
    // nothing of its user's had reached the server.
    static void begin_or_reopen(cConnection& conn)
    {
        PGconn* c = conn.live();
        cPGresultHandle r(PQexec(c, "BEGIN"));
        if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return;
        if (conn.pooled() && PQstatus(c) == CONNECTION_BAD) {
            _log.info("pooled connection (backend PID {}) was ended while idle, opening a new one", PQbackendPID(c));
            reopen_pooled(conn);
            conn.exec_simple("BEGIN");
            return;
        }
        conn.raise_failed(r.get(), "BEGIN");
    }

    // One statement on an idle pooled connection, with its parse answered
    // apart in a pipeline (one round trip still): a connection that fails
    // before the parse was ended while idle, and is opened again for it.
    static PGresult* run_first_on_pooled(cConnection& conn, const std::string& sql, int n, const Oid* types,
                                         const char* const* values, const int* lengths, const int* formats,
                                         int result_format, bool simple);

    // The name of the statement prepared for `sql` with these parameter
    // types, prepared now when it is not yet; none when the connection
    // prepares no more.
    static const std::string* prepared_name(cConnection& conn, const std::string& sql, const Oid* types,
                                            std::size_t n)
    {
        auto& book = book_of(conn);
        std::string key = sql;
        key += '\0';
        for (std::size_t i = 0; i < n; ++i) {
            key += std::to_string(types[i]);
            key += ',';
        }
        if (auto it = book.prepared.find(key); it != book.prepared.end()) return &it->second;
        if (book.prepared.size() >= k_max_prepared_per_connection) return nullptr;
        std::string name = std::string(k_own_statement_prefix) + std::to_string(book.prepared.size() + 1);
        PGconn* c = conn.live();
        cPGresultHandle made(PQprepare(c, name.c_str(), sql.c_str(), static_cast<int>(n), types));
        if (!made || PQresultStatus(made.get()) != PGRES_COMMAND_OK)
            conn.raise_failed(made.get(), conn.m_codec ? conn.to_utf8(sql) : sql);
        return &book.prepared.emplace(std::move(key), std::move(name)).first->second;
    }
};

namespace {

// The results of the commands of a pipeline and of its sync, so that the
// connection leaves pipeline mode; stops at a broken connection.
std::vector<cPGresultHandle> finish_pipeline(PGconn* c, int commands)
{
    std::vector<cPGresultHandle> results;
    for (int i = 0; i < commands && PQstatus(c) == CONNECTION_OK; ++i) {
        results.emplace_back(PQgetResult(c));
        if (results.back()) cPGresultHandle end(PQgetResult(c));  // the NULL after each command
    }
    if (PQstatus(c) == CONNECTION_OK) {
        cPGresultHandle sync(PQgetResult(c));
        PQexitPipelineMode(c);
    }
    results.resize(static_cast<std::size_t>(commands));
    return results;
}

bool is_several_statements(const PGresult* r)
{
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return state && std::string_view(state) == "42601" &&
           std::string_view(PQresultErrorMessage(r)).find("multiple commands") != std::string_view::npos;
}

}  // namespace

PGresult* cConnectionFactory::run_first_on_pooled(cConnection& conn, const std::string& sql, int n, const Oid* types,
                                                  const char* const* values, const int* lengths, const int* formats,
                                                  int result_format, bool simple)
{
    PGconn* c = conn.live();
    if (PQenterPipelineMode(c) == 1 && PQsendPrepare(c, "", sql.c_str(), n, types) == 1 &&
        PQsendQueryPrepared(c, "", n, values, lengths, formats, result_format) == 1 && PQpipelineSync(c) == 1) {
        auto results = finish_pipeline(c, 2);
        const auto parsed = results[0] ? PQresultStatus(results[0].get()) : PGRES_FATAL_ERROR;
        if (parsed == PGRES_COMMAND_OK) return results[1].release();
        if (PQstatus(c) == CONNECTION_OK) {
            // A text of several statements goes as it stands, as it would
            // without the pipeline; nothing of it has run.
            if (simple && is_several_statements(results[0].get())) return PQexec(c, sql.c_str());
            return results[0].release();
        }
    } else if (PQstatus(c) == CONNECTION_OK) {
        const std::string why = qzUtf8::replace_invalid(PQerrorMessage(c));
        if (PQpipelineStatus(c) != PQ_PIPELINE_OFF) finish_pipeline(c, 0);
        throw cInterfaceError("cannot send the statement: " + why);
    }
    // Broken before the server parsed it: ended while idle.
    _log.info("pooled connection (backend PID {}) was ended while idle, opening a new one", PQbackendPID(c));
    reopen_pooled(conn);
    c = conn.live();
    if (simple) return PQexec(c, sql.c_str());
    return PQexecParams(c, sql.c_str(), n, types, values, lengths, formats, result_format);
}

// ---- connections -------------------------------------------------------------

cConnection::cConnection(cPGconnHandle conn, bool readonly)
    : m_conn(std::move(conn)), m_readonly(readonly), m_canceller(std::make_shared<cCanceller>(m_conn.get()))
{
    PQsetNoticeProcessor(m_conn.get(), log_notice, nullptr);
}

cCanceller::cCanceller(PGconn* conn) : m_cancel(conn ? PQgetCancel(conn) : nullptr) {}

bool cCanceller::cancel() const
{
    if (!m_cancel) {
        _log.warning("cannot cancel: the connection had no server process");
        return false;
    }
    char err[256] = {};
    if (PQcancel(m_cancel.get(), err, sizeof err) == 1) return true;
    _log.warning("cannot cancel the running statement: {}", qzUtf8::replace_invalid(err));
    return false;
}

cConnection::~cConnection()
{
    forget_book(*this);
    if (m_conn && PQtransactionStatus(m_conn.get()) != PQTRANS_IDLE)
        _log.debug("closing connection (backend PID {}) with an open transaction, the server rolls it back",
                   PQbackendPID(m_conn.get()));
}

PGconn* cConnection::live() const
{
    if (!m_conn) throw cInterfaceError("connection already closed");
    return m_conn.get();
}

int cConnection::backend_pid() const
{
    return m_conn ? PQbackendPID(m_conn.get()) : 0;
}

void cConnection::close()
{
    if (m_pooled) throw cTypeError("close() called on read-only connection");
    m_conn.reset();
    forget_prepared(*this);
}

void cConnection::discard()
{
    if (!m_conn) return;
    _log.info("discarding database connection (backend PID {}, pooled: {})", PQbackendPID(m_conn.get()), m_pooled);
    m_conn.reset();
    forget_prepared(*this);
}

void cConnection::raise_failed(const PGresult* result, std::string_view statement) const
{
    try {
        raise_for_result(result, m_conn.get(), statement);
    } catch (const cConnectionLostError& e) {
        announce_lost_connection(e.what());
        throw;
    }
}

bool cConnection::in_transaction() const
{
    return m_conn && PQtransactionStatus(m_conn.get()) != PQTRANS_IDLE;
}

void cConnection::exec_simple(const std::string& sql)
{
    PGconn* c = live();
    if (!m_pooled) note_sent(*this, sql);
    cPGresultHandle r(PQexec(c, sql.c_str()));
    auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) raise_failed(r.get(), sql);
}

void cConnection::commit()
{
    PGconn* c = live();
    auto status = PQtransactionStatus(c);
    if (status == PQTRANS_IDLE) return;
    if (status == PQTRANS_INERROR) {
        // The server would answer COMMIT with a silent ROLLBACK; a caller
        // must never believe that this work was stored.
        exec_simple("ROLLBACK");
        throw cOperationalError("cannot commit: the transaction had failed and was rolled back");
    }
    exec_simple("COMMIT");
}

void cConnection::rollback()
{
    PGconn* c = live();
    if (PQtransactionStatus(c) == PQTRANS_IDLE) return;
    // Undoing work loses nothing more when the connection is gone: the
    // server rolled it back, and the work that failed told of the loss.
    cQuietLoss quiet;
    exec_simple("ROLLBACK");
}

cCursor cConnection::cursor()
{
    live();
    return cCursor(shared_from_this());
}

namespace {
thread_local const std::atomic<bool>* t_cancel_flag = nullptr;
}

void set_thread_cancel_flag(const std::atomic<bool>* flag) { t_cancel_flag = flag; }

cResultSet cConnection::execute(const cQuery& query, const cExecOptions& options)
{
    refuse_on_gui_thread(query.cmd);
    PGconn* c = live();
    if (t_cancel_flag && t_cancel_flag->load()) throw cQueryCanceledError("not sent: the task was cancelled");
    // Binding and conversion refuse before anything is sent.
    cBoundStatement bound = bind_query(query);
    std::string sql = m_codec ? from_utf8(bound.sql) : std::move(bound.sql);
    const std::size_t n = bound.params.size();
    // Most statements have a few parameters: their arrays live on the stack.
    constexpr std::size_t k_few = 16;
    std::array<Oid, k_few> few_types{};
    std::array<const char*, k_few> few_values{};
    std::array<int, k_few> few_lengths{}, few_formats{};
    std::vector<Oid> many_types;
    std::vector<const char*> many_values;
    std::vector<int> many_lengths, many_formats;
    if (n > k_few) {
        many_types.resize(n);
        many_values.resize(n);
        many_lengths.resize(n);
        many_formats.resize(n);
    }
    Oid* types = n > k_few ? many_types.data() : few_types.data();
    const char** values = n > k_few ? many_values.data() : few_values.data();
    int* lengths = n > k_few ? many_lengths.data() : few_lengths.data();
    int* formats = n > k_few ? many_formats.data() : few_formats.data();
    std::vector<std::string> converted;
    if (m_codec) converted.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& p = bound.params[i];
        types[i] = p.type;
        formats[i] = p.format;
        if (!p.data) continue;
        const std::string* data = &*p.data;
        if (m_codec && p.format == 0) {
            converted.push_back(from_utf8(*p.data));
            data = &converted.back();
        }
        values[i] = data->data();
        lengths[i] = static_cast<int>(data->size());
    }

    // A pooled connection's session is never checked: only its readers use it.
    if (!m_pooled) note_sent(*this, query.cmd);
    if (options.open_transaction && !m_autocommit && PQtransactionStatus(c) == PQTRANS_IDLE) {
        if (m_pooled)
            cConnectionFactory::begin_or_reopen(*this);
        else
            exec_simple("BEGIN");
        c = live();
    }
    const bool simple = !query.args && options.format == eResultFormat::text;
    const std::string* name = nullptr;
    PGresult* r = nullptr;
    if (m_pooled && PQtransactionStatus(c) == PQTRANS_IDLE) {
        // The first exchange of an idle pooled connection (a read that runs
        // alone): the one place where its end while idle shows.
        r = cConnectionFactory::run_first_on_pooled(*this, sql, static_cast<int>(n), types, values, lengths, formats,
                                                    static_cast<int>(options.format), simple);
        c = live();
    } else if (simple) {
        // Sent as it stands, through the simple protocol (a text of several
        // statements included).
        r = PQexec(c, sql.c_str());
    } else if (query.args && is_prepared_once(query.cmd) &&
               (name = cConnectionFactory::prepared_name(*this, sql, types, n)) != nullptr) {
        r = PQexecPrepared(c, name->c_str(), static_cast<int>(n), values, lengths, formats,
                           static_cast<int>(options.format));
    } else {
        r = PQexecParams(c, sql.c_str(), static_cast<int>(n), types, values, lengths, formats,
                         static_cast<int>(options.format));
    }
    cPGresultHandle result(r);
    auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    switch (st) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY: break;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
        throw cInterfaceError("COPY is not supported through execute()", {.statement = qzLoginInfo::mask_dsn(sql)});
    default: raise_failed(r, m_codec ? to_utf8(sql) : sql);
    }
    return cResultSet(std::move(result), text_decoder(), options.format);
}

std::vector<cColumnDescription> cConnection::describe(const std::string& sql)
{
    refuse_on_gui_thread(sql);
    PGconn* c = live();
    if (t_cancel_flag && t_cancel_flag->load()) throw cQueryCanceledError("not sent: the task was cancelled");
    const std::string wire = m_codec ? from_utf8(sql) : sql;
    if (!m_autocommit && PQtransactionStatus(c) == PQTRANS_IDLE) {
        if (m_pooled)
            cConnectionFactory::begin_or_reopen(*this);
        else
            exec_simple("BEGIN");
        c = live();
    }
    // The unnamed statement: the next statement with parameters replaces it.
    cPGresultHandle prepared(PQprepare(c, "", wire.c_str(), 0, nullptr));
    if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) raise_failed(prepared.get(), sql);
    cPGresultHandle described(PQdescribePrepared(c, ""));
    if (!described || PQresultStatus(described.get()) != PGRES_COMMAND_OK) raise_failed(described.get(), sql);
    std::vector<cColumnDescription> columns;
    const int n = PQnfields(described.get());
    columns.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        columns.push_back({.name = to_utf8(PQfname(described.get(), i)), .type = PQftype(described.get(), i)});
    return columns;
}

std::string cConnection::quote_identifier(std::string_view name) const
{
    PGconn* c = live();
    std::string wire = m_codec ? from_utf8(name) : std::string(name);
    char* q = PQescapeIdentifier(c, wire.data(), wire.size());
    if (!q) throw cInvalidValueError("cannot quote identifier: " + qzUtf8::replace_invalid(PQerrorMessage(c)));
    std::string out(q);
    PQfreemem(q);
    return m_codec ? to_utf8(out) : out;
}

std::string cConnection::to_utf8(std::string_view wire) const
{
    if (!m_codec) return std::string(wire);
    return m_codec->convert(m_codec->to_utf8.get(), wire);
}

std::string cConnection::from_utf8(std::string_view text) const
{
    if (!m_codec) return std::string(text);
    return m_codec->convert(m_codec->from_utf8.get(), text);
}

cTextDecoder cConnection::text_decoder() const
{
    if (!m_codec) return {};
    return [codec = m_codec](std::string_view wire) { return codec->convert(codec->to_utf8.get(), wire); };
}

void cConnection::set_client_encoding(const std::string& encoding)
{
    PGconn* c = live();
    std::string canonical = canonical_encoding(encoding);
    if (canonical.empty() || PQsetClientEncoding(c, canonical.c_str()) != 0) {
        if (PQstatus(c) == CONNECTION_BAD) {
            std::string lost = qzUtf8::replace_invalid(PQerrorMessage(c));
            announce_lost_connection(lost);
            throw cConnectionLostError(lost);
        }
        std::string msg = qzUtf8::replace_invalid(PQerrorMessage(c));
        if (msg.empty()) msg = "can't set encoding to " + encoding + "\n";
        throw cEncodingError(encoding, msg);
    }
    std::shared_ptr<cCodec> codec;
    if (needs_codec(canonical)) {
        codec = cCodec::make(canonical);
        if (!codec) throw cEncodingError(encoding, "the platform cannot convert this encoding\n");
    }
    m_encoding = canonical;
    m_codec = std::move(codec);
}

// ---- cursors ----------------------------------------------------------------

const cResultSet& cCursor::execute(const cQuery& query, const cExecOptions& options)
{
    if (m_closed) throw cInterfaceError("cursor already closed");
    m_last.reset();
    m_last.emplace(m_conn->execute(query, options));
    return *m_last;
}

cRows cCursor::fetchall() const
{
    if (!m_last) return {};
    return m_last->rows();
}

std::optional<cColIndex> cCursor::description() const
{
    if (!m_last || !m_last->has_rows()) return std::nullopt;
    return m_last->index();
}

std::string cCursor::status_message() const
{
    return m_last ? m_last->command_status() : "";
}

// ---- the driver and the defaults -------------------------------------------

void check_driver()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!PQisthreadsafe())
            throw std::runtime_error("the PostgreSQL client library is not thread-safe (connections are used "
                                     "from several threads)");
        int v = PQlibVersion();
        _log.info("libpq version: {}, thread-safe: yes, parameters: server-side ($n), protocol: 3", v);
    });
}

bool set_default_client_encoding(const std::string& encoding)
{
    std::string canonical = canonical_encoding(encoding);
    if (canonical.empty())
        throw std::invalid_argument(
            qzI18N::subst(qzI18N::tr("does not know how to handle client (wire) encoding [%s]"), {encoding}));
    if (needs_codec(canonical) && !platform_can_convert(canonical))
        throw std::out_of_range("cannot convert between UTF-8 and client encoding [" + encoding + "]");
    {
        std::lock_guard lock(layer().mutex);
        _log.info("setting default client encoding from [{}] to [{}]", layer().client_encoding, canonical);
        layer().client_encoding = canonical;
    }
    prepared_rw().invalidate();
    drop_pool_spares();
    drop_kept_rw();
    return true;
}

std::string default_client_encoding()
{
    std::lock_guard lock(layer().mutex);
    return layer().client_encoding;
}

bool set_default_client_timezone(const std::string& timezone)
{
    {
        std::lock_guard lock(layer().mutex);
        _log.info("setting default client time zone from [{}] to [{}]", layer().timezone.value_or("None"), timezone);
        layer().timezone = timezone;
        layer().timezone_is_offset = false;
    }
    prepared_rw().invalidate();
    drop_pool_spares();
    drop_kept_rw();
    return true;
}

std::optional<std::string> default_client_timezone()
{
    std::lock_guard lock(layer().mutex);
    return layer().timezone;
}

// ---- opening connections ---------------------------------------------------

namespace {

// libpq gives no SQLSTATE for a failed connection attempt except inside a
// verbose message ("FATAL:  28P01: password authentication failed ..."): the
// attempt runs verbose, and the code is cut out of the message again.
bool is_code_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

cConnectFailure split_verbose_message(std::string_view verbose)
{
    cConnectFailure f;
    std::string& out = f.message;
    std::size_t i = 0;
    while (i < verbose.size()) {
        // "\nLOCATION:  file, line" lines go
        if (verbose.compare(i, 12, "\nLOCATION:  ") == 0) {
            std::size_t end = verbose.find('\n', i + 1);
            i = end == std::string::npos ? verbose.size() : end;
            continue;
        }
        // "FATAL:  28P01: " loses its code
        bool cut = false;
        for (std::string_view sev : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
            if (verbose.compare(i, sev.size(), sev) != 0) continue;
            std::size_t c = i + sev.size();
            if (c + 7 <= verbose.size() && verbose.compare(c + 5, 2, ": ") == 0 &&
                std::all_of(verbose.begin() + static_cast<long>(c), verbose.begin() + static_cast<long>(c + 5),
                            is_code_char)) {
                if (f.sqlstate.empty()) f.sqlstate = std::string(verbose.substr(c, 5));
                out.append(sev);
                i = c + 7;
                cut = true;
            }
            break;
        }
        if (!cut) out += verbose[i++];
    }
    return f;
}

// `user "..." does not exist`
bool names_missing_user(const std::string& message)
{
    auto start = message.find("user \"");
    if (start == std::string::npos) return false;
    auto end = message.rfind("\" does not exist");
    return end != std::string::npos && end >= start + 5;
}

}  // namespace

cConnectFailure read_connect_failure(std::string_view verbose_message)
{
    cConnectFailure f = split_verbose_message(verbose_message);
    if (!f.sqlstate.empty())
        f.login_refused = f.sqlstate.starts_with("28");
    else
        f.login_refused = f.message.find("fe_sendauth") != std::string::npos ||
                          f.message.find("uthenti") != std::string::npos || names_missing_user(f.message);
    return f;
}

namespace {

bool poll_socket(PGconn* c, bool for_write)
{
    pollfd p{PQsocket(c), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    if (p.fd < 0) return false;
    while (true) {
        int n = ::poll(&p, 1, -1);
        if (n >= 0) return true;
        if (errno != EINTR) return false;
    }
}

cPGconnHandle open_libpq(const std::string& dsn)
{
    cPGconnHandle conn(PQconnectStart(dsn.c_str()));
    if (!conn) throw std::bad_alloc();
    if (PQstatus(conn.get()) == CONNECTION_BAD)
        throw cOperationalError(qzUtf8::replace_invalid(PQerrorMessage(conn.get())));
    PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
        if (!poll_socket(conn.get(), st == PGRES_POLLING_WRITING)) break;
        st = PQconnectPoll(conn.get());
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        auto f = read_connect_failure(qzUtf8::replace_invalid(PQerrorMessage(conn.get())));
        if (f.login_refused) throw cAuthenticationError(dsn, f.message, f.sqlstate);
        throw cOperationalError(f.message, {.sqlstate = f.sqlstate, .server_message = f.message});
    }
    PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
    return conn;
}

void refuse_retired_host(const std::string& dsn)
{
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
    if (err) PQfreemem(err);
    if (!opts) return;  // libpq reports the malformed string itself
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> guard(opts, PQconninfoFree);
    for (auto* o = opts; o->keyword; ++o) {
        if (std::string_view(o->keyword) != "host" || !o->val) continue;
        std::string host = o->val;
        for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (host.find(k_retired_public_db_host) != std::string::npos)
            throw std::invalid_argument(qzI18N::subst(
                qzI18N::tr("The public demonstration database has moved. Please point the configuration files "
                           "to the current public demonstration host [%s]."),
                {std::string(k_public_db_host)}));
    }
}

void log_first_connection(cConnection& c, bool verbose)
{
    auto rs = c.execute("select setting from pg_settings where name = 'server_version'");
    auto rows = rs.rows();
    if (!rows.empty() && !rows[0][0].is_null()) {
        // the first "<1-2 digits>.<1-2 digits>"
        const std::string& v = rows[0][0].as_text();
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!digit(v[i]) || (i > 0 && digit(v[i - 1]))) continue;
            std::size_t j = i;
            while (j < v.size() && digit(v[j]) && j - i < 2) ++j;
            if (j >= v.size() || v[j] != '.' || j + 1 >= v.size() || !digit(v[j + 1])) continue;
            std::size_t k = j + 1;
            while (k < v.size() && digit(v[k]) && k - j - 1 < 2) ++k;
            _log.info("PostgreSQL version (numeric): {}", std::stod(v.substr(i, k - i)));
            break;
        }
    }
    try {
        auto size = c.execute("select pg_size_pretty(pg_database_size(current_database()))").rows();
        if (!size.empty()) _log.info("database size: {}", size[0][0]);
    } catch (const cError& e) {
        _log.warning("cannot determine database size: {}", e.what());
        c.rollback();
    }
    if (verbose) {
        for (const auto& row : c.execute("show all").rows())
            _log.info("PG option [{}]: {}", row[0], row[1]);
    }
    c.commit();
}

std::vector<std::string> local_timezone_candidates()
{
    std::vector<std::string> out;
    if (const char* tz = std::getenv("TZ"); tz && *tz) out.push_back(qzUtf8::replace_invalid(tz));
    ::tzset();
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    if (tm.tm_zone && *tm.tm_zone) out.push_back(qzUtf8::replace_invalid(tm.tm_zone));
    return out;
}

std::chrono::seconds local_utc_offset()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return std::chrono::seconds(tm.tm_gmtoff);
}

// A setting the server may not know (removed from newer servers): its own
// transaction, so that a refusal costs only this setting.
void set_tolerated(cConnection& c, const std::string& statement, std::string_view failure_line)
{
    try {
        c.execute(cQuery(statement));
        c.commit();
    } catch (const cProgrammingError& e) {
        c.rollback();
        _log.log(qzLog2::eLevel::info, std::string(failure_line) + ": " + e.what());
    }
}

void decorate(cConnection& c, bool readonly, const std::optional<std::string>& encoding)
{
    if (c.decorated()) return;
    std::optional<std::string> zone;
    bool zone_is_offset = false;
    std::string enc;
    bool first = false;
    {
        std::lock_guard lock(layer().mutex);
        zone = layer().timezone;
        zone_is_offset = layer().timezone_is_offset;
        enc = encoding.value_or(layer().client_encoding);
        first = !layer().first_decorated_done;
        layer().first_decorated_done = true;
    }
    cConnectionFactory::set_client_encoding(c, enc);
    eIsolation iso = readonly ? eIsolation::read_committed : eIsolation::serializable;
    cConnectionFactory::exec_simple(c, readonly ? "set session characteristics as transaction isolation level read committed"
                                                : "set session characteristics as transaction isolation level serializable");
    cConnectionFactory::set_isolation(c, iso);
    _log.info("client string encoding [{}], isolation level [{}], time zone [{}], datestyle [ISO], sql_inheritance [ON]",
              c.encoding(), readonly ? "read committed" : "serializable", zone.value_or("None"));
    if (zone) {
        if (zone_is_offset) {
            // SET takes no parameters: the library quotes the literal.
            char* lit = PQescapeLiteral(c.native(), zone->data(), zone->size());
            if (!lit) throw cInvalidValueError("cannot quote time zone [" + *zone + "]");
            std::string sql = std::string("set time zone interval ") + lit + " hour to minute";
            PQfreemem(lit);
            c.execute(cQuery(sql));
        } else {
            c.execute({"select set_config('timezone', %s, false)", {*zone}});
        }
    }
    c.execute("set datestyle to 'ISO'");
    if (first) {
        auto v = c.execute("select version()").rows();
        if (!v.empty()) _log.info("PostgreSQL version (string): \"{}\"", v[0][0]);
    }
    c.commit();
    set_tolerated(c, "set sql_inheritance to on", "cannot set sql_inheritance");
    set_tolerated(c, "set bytea_output to 'escape'", "cannot set bytea_output format");
    // The record's reads of a long record are estimated dear enough for the
    // server to compile them first, which costs more than they do.
    set_tolerated(c, "set jit to off", "cannot switch off jit");
    cConnectionFactory::set_decorated(c);
}

// Read-only connections, one per thread, keyed by the thread. A thread
// that ends (or lets go) gives its connection back; the next thread takes
// it as it is, prepared and decorated. The lock guards the books only:
// opening a connection and closing one happen outside it.
class cConnectionPool : public std::enable_shared_from_this<cConnectionPool> {
public:
    cConnectionPool(std::size_t maxconn, bool verbose) : m_max(maxconn), m_verbose(verbose) {}

    // `encoding`: the client encoding the caller wants (canonical), which a
    // spare connection must have been decorated with.
    cConnectionPtr get(std::thread::id key, const std::string& encoding)
    {
        // Connections the server ended are closed outside the lock.
        std::vector<cConnectionPtr> ended_ones;
        struct cCloser {
            std::vector<cConnectionPtr>& conns;
            ~cCloser()
            {
                for (auto& c : conns) cConnectionFactory::really_close(*c);
            }
        } closer{ended_ones};
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_conns.find(key); it != m_conns.end()) {
                if (!known_broken(*it->second)) return it->second;
                _log.info("pooled connection (backend PID {}) of thread {} was ended, opening a new one",
                          it->second->backend_pid(), thread_key(key));
                ended_ones.push_back(std::move(it->second));
                m_conns.erase(it);
            }
            if (m_closed) throw cInterfaceError("the connection pool was shut down");
            std::erase_if(m_spare, [&ended_ones](cConnectionPtr& c) {
                if (!known_broken(*c)) return false;
                _log.info("spare pooled connection (backend PID {}) was ended by the server", c->backend_pid());
                ended_ones.push_back(std::move(c));
                return true;
            });
            if (m_conns.size() + m_opening >= m_max)
                throw cPoolExhaustedError(fmt::format(
                    "connection pool exhausted: {} threads hold a pooled read-only connection, the limit (the "
                    "start-up's thread and {} task workers); hand the read to qzTasks or use a connection of its "
                    "own",
                    m_conns.size() + m_opening, m_max - 1));
            auto fits = std::find_if(m_spare.rbegin(), m_spare.rend(), [&encoding](const cConnectionPtr& c) {
                return !c->decorated() || c->encoding() == encoding;
            });
            if (fits != m_spare.rend()) {
                auto c = std::move(*fits);
                m_spare.erase(std::next(fits).base());
                m_conns.emplace(key, c);
                return c;
            }
            ++m_opening;  // the slot is this thread's while it connects
        }
        cConnectionPtr c;
        try {
            // the current login (no dsn): after a change of login the layer is
            // shut down, and the next pool opens with the new one
            c = get_raw_connection({.verbose = m_verbose, .readonly = true});
            cConnectionFactory::set_pooled(*c);
        } catch (...) {
            std::lock_guard lock(m_mutex);
            --m_opening;
            throw;
        }
        std::lock_guard lock(m_mutex);
        --m_opening;
        if (m_closed) {
            cConnectionFactory::really_close(*c);
            throw cInterfaceError("the connection pool was shut down");
        }
        m_conns.emplace(key, c);
        return c;
    }

    // Called on the thread `key` (its end, or its own letting go).
    void release(std::thread::id key)
    {
        cConnectionPtr c;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_conns.find(key);
            if (it == m_conns.end()) return;
            c = std::move(it->second);
            m_conns.erase(it);
        }
        if (c->closed()) return;
        // Someone kept it (a reader object, say): it stays theirs and closes
        // when they let go, but no other thread shares it.
        if (c.use_count() > 1) {
            _log.debug("pooled connection (backend PID {}) is still held after its thread let go: not handed on",
                       c->backend_pid());
            return;
        }
        bool clean = true;
        try {
            c->set_autocommit(false);
            c->rollback();
        } catch (const std::exception& e) {
            _log.info("pooled connection (backend PID {}) given back unusable, closing it: {}", c->backend_pid(),
                      e.what());
            clean = false;
        }
        {
            std::lock_guard lock(m_mutex);
            if (clean && !m_closed && m_spare.size() < m_max) {
                m_spare.push_back(std::move(c));
                return;
            }
        }
        if (c) cConnectionFactory::really_close(*c);
    }

    void drop_spares()
    {
        std::vector<cConnectionPtr> spare;
        {
            std::lock_guard lock(m_mutex);
            spare.swap(m_spare);
        }
        for (auto& c : spare) cConnectionFactory::really_close(*c);
    }

    // The canceller of a connection that goes on with a new session.
    void set_canceller(cConnection& c, std::shared_ptr<const cCanceller> canceller)
    {
        std::lock_guard lock(m_mutex);
        cConnectionFactory::set_canceller(c, std::move(canceller));
    }

    bool cancel(std::thread::id key)
    {
        std::shared_ptr<const cCanceller> canceller;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_conns.find(key);
            if (it == m_conns.end()) return false;
            canceller = it->second->canceller();
        }
        return canceller && canceller->cancel();
    }

    cPoolUsage usage()
    {
        std::lock_guard lock(m_mutex);
        return {.threads = m_conns.size() + m_opening, .spare = m_spare.size()};
    }

    void close_all()
    {
        std::map<std::thread::id, cConnectionPtr> conns;
        std::vector<cConnectionPtr> spare;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            conns.swap(m_conns);
            spare.swap(m_spare);
        }
        for (auto& [key, c] : conns) {
            _log.info("closing pooled database connection, pool key: {}, backend PID: {}", thread_key(key),
                      c->backend_pid());
            cConnectionFactory::really_close(*c);
        }
        for (auto& c : spare) cConnectionFactory::really_close(*c);
    }

private:
    std::mutex m_mutex;  // guards everything below
    std::size_t m_max;
    bool m_verbose;
    bool m_closed = false;
    std::size_t m_opening = 0;
    std::map<std::thread::id, cConnectionPtr> m_conns;
    std::vector<cConnectionPtr> m_spare;
};

std::mutex g_pool_mutex;  // guards layer().pool, the pointer (not the pool)

// Gives the thread's connection back when the thread ends. The pool is held
// weakly: one shut down meanwhile has nothing to take back.
struct cPoolSlot {
    std::weak_ptr<cConnectionPool> pool;
    ~cPoolSlot()
    {
        if (auto p = pool.lock()) p->release(std::this_thread::get_id());
    }
};
thread_local cPoolSlot t_pool_slot;

std::shared_ptr<cConnectionPool> current_pool()
{
    std::lock_guard lock(g_pool_mutex);
    return layer().pool;
}

void drop_pool_spares()
{
    if (auto pool = current_pool()) pool->drop_spares();
}

void reopen_pooled(cConnection& c)
{
    // The current login, as the pool opens its connections; a server that
    // refuses it is announced as lost there.
    auto fresh = get_raw_connection({.readonly = true});
    cConnectionFactory::set_pooled(*fresh);
    decorate(*fresh, true, c.encoding());
    auto canceller = fresh->canceller();
    cConnectionFactory::take_session(c, *fresh);
    if (auto pool = current_pool())
        pool->set_canceller(c, std::move(canceller));
    else
        cConnectionFactory::set_canceller(c, std::move(canceller));
}

}  // namespace

cConnectionPtr get_raw_connection(const cRawConnectionOptions& options)
{
    refuse_on_gui_thread("(opening a database connection)");
    check_driver();
    std::string dsn = options.dsn ? *options.dsn : qzLoginInfo::get_default_dsn();
    refuse_retired_host(dsn);
    cPGconnHandle handle;
    try {
        handle = open_libpq(dsn);
    } catch (const cAuthenticationError&) {
        throw;
    } catch (const cOperationalError& e) {
        if (options.dsn) throw;
        // The server the user logged in to is gone (down, restarting,
        // refusing connections): for the work that needed it, a lost
        // connection like one the server ended.
        announce_lost_connection(e.what());
        throw cConnectionLostError(e.what(), e.details());
    }
    auto conn = cConnectionFactory::make(std::move(handle), options.readonly);
    if (PQprotocolVersion(conn->native()) != 3)
        throw cInterfaceError("the server does not speak version 3 of the PostgreSQL protocol");
    _log.info("new database connection, backend PID: {}, readonly: {}", conn->backend_pid(), options.readonly);

    bool first = false, need_zone = false;
    {
        std::lock_guard lock(layer().mutex);
        first = !layer().first_raw_done;
        layer().first_raw_done = true;
        need_zone = !layer().timezone;
    }
    if (first) log_first_connection(*conn, options.verbose);
    if (need_zone) {
        auto tz = detect_client_timezone(*conn, local_timezone_candidates(), local_utc_offset());
        std::lock_guard lock(layer().mutex);
        if (!layer().timezone) {
            layer().timezone = tz.zone;
            layer().timezone_is_offset = tz.is_offset;
        }
    }
    if (options.readonly) {
        cConnectionFactory::exec_simple(*conn, "set session characteristics as transaction READ ONLY");
        cConnectionFactory::exec_simple(*conn, "set default_transaction_read_only to on");
    } else {
        cConnectionFactory::exec_simple(*conn, "set session characteristics as transaction READ WRITE");
        cConnectionFactory::exec_simple(*conn, "set default_transaction_read_only to off");
    }
    return conn;
}

cConnectionPtr get_connection(const cConnectionOptions& options)
{
    if (options.pooled && options.readonly && !options.dsn) {
        std::shared_ptr<cConnectionPool> pool;
        {
            std::lock_guard lock(g_pool_mutex);
            if (!layer().pool) layer().pool = std::make_shared<cConnectionPool>(k_pool_max_threads, options.verbose);
            pool = layer().pool;
        }
        std::string encoding = options.encoding ? canonical_encoding(*options.encoding) : default_client_encoding();
        auto conn = pool->get(std::this_thread::get_id(), encoding);
        t_pool_slot.pool = pool;
        // Only this thread uses the connection: no lock needed.
        decorate(*conn, true, options.encoding);
        return conn;
    }
    if (!options.readonly && !options.dsn && !options.encoding && prepared_rw().running()) {
        if (auto conn = prepared_rw().take(qzLoginInfo::get_default_dsn())) return conn;
    }
    auto conn = get_raw_connection({.dsn = options.dsn, .verbose = options.verbose, .readonly = false});
    decorate(*conn, options.readonly, options.encoding);
    return conn;
}

namespace {

// Only statements that EXPLAIN takes; the rest (SET, SAVEPOINT, ...) cost
// nothing on a new backend anyway.
bool explainable(std::string_view cmd)
{
    const auto start = cmd.find_first_not_of(" \t\r\n(");
    if (start == std::string_view::npos) return false;
    std::string word;
    for (auto i = start; i < cmd.size() && std::isalpha(static_cast<unsigned char>(cmd[i])); ++i)
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(cmd[i])));
    return word == "select" || word == "insert" || word == "update" || word == "delete" || word == "with";
}

cQuery with_null_parameters(const cQuery& q)
{
    if (!q.args) return cQuery(q.cmd);
    if (const auto* named = q.args->named()) {
        cNamedArgs nulls;
        for (const auto& [name, value] : *named) nulls.emplace(name, qzValue::cValue());
        return cQuery(q.cmd, cArgs(std::move(nulls)));
    }
    return cQuery(q.cmd, cArgs(cPositionalArgs(q.args->positional()->size())));
}

// A text that ran without arguments went to the server as it stands, "%"
// and all; with its percent signs doubled the placeholder grammar gives it
// back unchanged.
std::string with_literal_percent_signs(std::string_view cmd)
{
    std::string out;
    out.reserve(cmd.size() + 8);
    for (char ch : cmd) {
        if (ch == '%') out += '%';
        out += ch;
    }
    return out;
}

void plan_recent_statements(cConnection& c)
{
    std::deque<cQuery> statements;
    {
        std::lock_guard lock(layer().mutex);
        statements = layer().recent_rw_statements;
    }
    for (const auto& q : statements) {
        try {
            // Always with (possibly no) parameters: that protocol takes one
            // statement only, so a remembered text of several statements is
            // refused here instead of having its later statements run.
            c.execute(q.args ? cQuery("EXPLAIN " + q.cmd, *q.args)
                             : cQuery("EXPLAIN " + with_literal_percent_signs(q.cmd), cArgs()));
        } catch (const cConnectionLostError&) {
            throw;
        } catch (const std::exception& e) {
            // A statement for a relation since dropped, or one that cannot
            // be planned on its own: the write itself will tell its caller.
            _log.debug("cannot plan [{}] in advance: {}", q.cmd, e.what());
        }
        c.rollback();
    }
}

qzPG2Prepared::cPreparedConnection& prepared_rw()
{
    layer();  // constructed first, so it outlives the worker
    static qzPG2Prepared::cPreparedConnection prepared([](const std::string& dsn) {
        // Nobody waits for it: a connection lost here costs no work.
        cQuietLoss quiet;
        auto conn = get_raw_connection({.dsn = dsn, .readonly = false});
        decorate(*conn, false, std::nullopt);
        plan_recent_statements(*conn);
        return conn;
    });
    return prepared;
}

// ---- the kept read-write connection -----------------------------------------

// What a user of the connection could leave behind in its session: settings
// changed by SET, prepared statements (other than the layer's own), cursors
// held past their transaction, channels listened to, advisory locks, a
// temporary schema. The settings of one transaction (SET TRANSACTION marks
// them as the session's, yet each transaction starts from the defaults) do
// not count. One round trip, outside a transaction: when the connection is
// first kept, and after a statement that may have changed the session
// (may_change_session); a use that only read and wrote rows costs none.
const char* const k_session_state_sql =
    "SELECT coalesce((SELECT string_agg(name || '=' || setting, ',' ORDER BY name) FROM pg_settings "
    "WHERE source = 'session' "
    "AND name NOT IN ('transaction_isolation', 'transaction_read_only', 'transaction_deferrable')), '') "
    "|| '|' || (SELECT count(*) FROM pg_prepared_statements WHERE name NOT LIKE 'qz\\_once\\_%') "
    "|| '|' || (SELECT count(*) FROM pg_cursors) "
    "|| '|' || (SELECT count(*) FROM pg_listening_channels()) "
    "|| '|' || (SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'advisory') "
    "|| '|' || pg_my_temp_schema()::bigint";

std::string session_state(cConnection& c)
{
    auto rows = c.execute(cQuery(k_session_state_sql), {.open_transaction = false}).rows();
    if (rows.empty() || rows[0][0].is_null()) throw cInterfaceError("cannot read the session state");
    return rows[0][0].as_text();
}

bool idle_and_alive(const cConnection& c)
{
    return c.native() && PQtransactionStatus(c.native()) == PQTRANS_IDLE && !ended(c);
}

struct cKept {
    cConnectionPtr conn;
    std::string session;  // its state when it was first handed out
    std::string dsn;
    unsigned long generation = 0;
};

struct cKeptState {
    std::mutex mutex;  // guards everything below
    std::optional<cKept> idle;
    unsigned long generation = 0;  // a change of defaults, a shutdown
};

cKeptState& kept_state()
{
    static cKeptState s;
    return s;
}

void drop_kept_rw()
{
    std::optional<cKept> idle;
    {
        std::lock_guard lock(kept_state().mutex);
        ++kept_state().generation;
        idle.swap(kept_state().idle);
    }
    // closed here, outside the lock
}

// Called when the last handle of the holder goes; never throws.
void give_back_kept(cKept k) noexcept
{
    // A connection lost under its holder was announced when its work failed.
    cQuietLoss quiet;
    try {
        cConnection& c = *k.conn;
        if (c.closed()) return;
        // Someone still holds the connection itself (a cursor, say): it
        // stays theirs and is not handed to the next user.
        if (c.shared_from_this().use_count() > 2) {
            _log.debug("kept read-write connection (backend PID {}) is still held: not kept", c.backend_pid());
            return;
        }
        c.set_autocommit(false);
        // Work not committed is not stored, as when a connection closes.
        if (c.in_transaction()) {
            _log.debug("kept read-write connection (backend PID {}) given back in a transaction: rolled back",
                       c.backend_pid());
            c.rollback();
        }
        if (session_maybe_changed(c)) {
            if (session_state(c) != k.session) {
                _log.info("read-write connection (backend PID {}) given back with its session changed: closing it",
                          c.backend_pid());
                return;
            }
            mark_session_known(c);
        }
        if (!idle_and_alive(c)) return;
        {
            std::lock_guard lock(kept_state().mutex);
            auto& st = kept_state();
            if (k.generation != st.generation || st.idle) return;  // k closes after the lock is let go
            st.idle.emplace(std::move(k));
        }
    } catch (const std::exception& e) {
        _log.info("read-write connection given back unusable, closing it: {}", e.what());
    } catch (...) {
        _log.info("read-write connection given back unusable, closing it");
    }
}

}  // namespace

cConnectionPtr get_kept_rw_connection()
{
    const std::string dsn = qzLoginInfo::get_default_dsn();
    std::optional<cKept> k;
    std::optional<cKept> unfit;
    unsigned long generation = 0;
    {
        std::lock_guard lock(kept_state().mutex);
        auto& st = kept_state();
        generation = st.generation;
        if (st.idle && st.idle->dsn == dsn && st.idle->generation == generation)
            k.swap(st.idle);
        else
            unfit.swap(st.idle);
    }
    unfit.reset();
    if (k && !idle_and_alive(*k->conn)) {
        _log.info("kept read-write connection was closed by the server, opening a new one");
        k.reset();
    }
    if (!k) {
        auto conn = get_connection({.readonly = false});
        std::string session = session_state(*conn);
        mark_session_known(*conn);
        k.emplace(cKept{.conn = std::move(conn), .session = std::move(session), .dsn = dsn, .generation = generation});
    }
    // The holder's handle gives it back when its last copy goes.
    cConnection* raw = k->conn.get();
    return cConnectionPtr(raw, [keep = std::move(*k)](cConnection*) mutable { give_back_kept(std::move(keep)); });
}

void remember_rw_statements(const cQueries& queries)
{
    std::lock_guard lock(layer().mutex);
    auto& recent = layer().recent_rw_statements;
    for (const auto& q : queries) {
        if (!explainable(q.cmd)) continue;
        auto known = std::find_if(recent.begin(), recent.end(), [&q](const cQuery& r) { return r.cmd == q.cmd; });
        if (known != recent.end()) recent.erase(known);
        recent.push_front(with_null_parameters(q));
        if (recent.size() > k_planned_in_advance) recent.pop_back();
    }
}

std::vector<std::string> statements_planned_in_advance()
{
    std::lock_guard lock(layer().mutex);
    std::vector<std::string> out;
    for (const auto& q : layer().recent_rw_statements) out.push_back(q.cmd);
    return out;
}

void prepare_rw_connections(bool on)
{
    if (on)
        prepared_rw().start(qzLoginInfo::get_default_dsn());
    else
        prepared_rw().stop();
}

bool wait_for_prepared_rw_connection(std::chrono::milliseconds timeout)
{
    return prepared_rw().wait_ready(timeout);
}

void release_pooled_connection()
{
    if (auto pool = t_pool_slot.pool.lock()) pool->release(std::this_thread::get_id());
}

namespace {

// The connections of their own that threads read on within a
// cThreadCancelScope, by thread.
std::mutex g_scoped_cancel_mutex;
std::map<std::thread::id, std::shared_ptr<const cCanceller>> g_scoped_cancellers;

}  // namespace

cThreadCancelScope::cThreadCancelScope(const cConnection& conn) : m_thread(std::this_thread::get_id())
{
    std::lock_guard lock(g_scoped_cancel_mutex);
    g_scoped_cancellers[m_thread] = conn.canceller();
}

cThreadCancelScope::~cThreadCancelScope()
{
    std::lock_guard lock(g_scoped_cancel_mutex);
    g_scoped_cancellers.erase(m_thread);
}

bool cancel_pooled_statement(std::thread::id thread)
{
    std::shared_ptr<const cCanceller> scoped;
    {
        std::lock_guard lock(g_scoped_cancel_mutex);
        if (auto it = g_scoped_cancellers.find(thread); it != g_scoped_cancellers.end()) scoped = it->second;
    }
    // Outside the lock: a cancel is a connection to the server.
    const bool own = scoped && scoped->cancel();
    auto pool = current_pool();
    const bool pooled = pool && pool->cancel(thread);
    return own || pooled;
}

cPoolUsage pool_usage()
{
    auto pool = current_pool();
    return pool ? pool->usage() : cPoolUsage{};
}

void shutdown()
{
    prepared_rw().stop();
    drop_kept_rw();
    std::shared_ptr<cConnectionPool> pool;
    {
        std::lock_guard lock(g_pool_mutex);
        pool.swap(layer().pool);
    }
    if (pool) pool->close_all();
}

std::string extract_msg_from_pg_exception(const std::exception& e)
{
    std::string msg = e.what();
    if (msg.empty()) return "cannot extract message from exception";
    return qzUtf8::replace_invalid(msg);
}

// ---- time-zone detection ----------------------------------------------------

std::string expand_timezone_abbreviation(cConnection& conn, const std::string& candidate)
{
    std::string result = candidate;
    try {
        conn.commit();
        auto rows = conn.execute({"select distinct on (abbrev) name from pg_timezone_names "
                                  "where abbrev = %(cand)s and name ~ %(one_slash)s and name !~ %(etc)s",
                                  {{"cand", candidate}, {"one_slash", "^[^/]+/[^/]+$"}, {"etc", "^Etc/"}}})
                        .rows();
        if (!rows.empty()) result = rows[0][0].as_text();
    } catch (const cError& e) {
        _log.debug("cannot expand time zone [{}]: {}", candidate, e.what());
    }
    conn.rollback();
    return result;
}

namespace {

bool timezone_settable(cConnection& conn, const std::string& zone)
{
    bool ok = false;
    try {
        conn.commit();
        conn.execute({"select set_config('timezone', %s, false)", {zone}});
        try {
            conn.execute("select '1920-01-19 23:00:00+01'::timestamp with time zone");
            ok = true;
        } catch (const cError& e) {
            _log.error("time zone [{}] cannot be used: {}", zone, e.what());
        }
    } catch (const cDataError&) {
        _log.info("time zone [{}] is not settable", zone);
    } catch (const cError& e) {
        _log.error("cannot set time zone [{}]: {}", zone, e.what());
    }
    conn.rollback();
    return ok;
}

}  // namespace

cDetectedTimezone detect_client_timezone(cConnection& conn, const std::vector<std::string>& candidates,
                                         std::chrono::seconds local_offset)
{
    std::vector<std::string> tries;
    for (const auto& c : candidates) {
        tries.push_back(c);
        std::string expanded = expand_timezone_abbreviation(conn, c);
        if (expanded != c) tries.push_back(expanded);
    }
    cDetectedTimezone result;
    bool found = false;
    for (const auto& zone : tries) {
        if (timezone_settable(conn, zone)) {
            result = {zone, false};
            found = true;
            break;
        }
    }
    if (!found) result = {qzValue::offset_text(local_offset), true};
    _log.info("client system time zone detected as equivalent to [{}]", result.zone);
    return result;
}

}  // namespace qzPG2
