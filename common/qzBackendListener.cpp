#include "qzBackendListener.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzExceptions.hpp"
#include "qzFd.hpp"
#include "qzLog2.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2GuiThread.hpp"
#include "qzUtf8.hpp"
#include "qzValue.hpp"

#include <fmt/format.h>

#include <libpq-fe.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace qzBackendListener {

namespace {

const qzLog2::cLogger _log("qz.db");

using qzFd::cFd;

struct cNote {
    std::string channel;
    int sending_pid;
};

std::string joined(const std::vector<std::string>& names)
{
    return fmt::format("{}", fmt::join(names, ", "));
}

// The threads of the process by name, for the log when one will not end.
std::string thread_list()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(task.path().filename().string() + ":" + name);
    }
    return joined(names);
}

std::optional<std::string> key_text(const std::optional<std::int64_t>& key)
{
    return key ? std::optional<std::string>(std::to_string(*key)) : std::nullopt;
}

// The person key of a channel ("12" of "name_mod_db:12"), none for the
// unspecific channels.
std::optional<std::int64_t> channel_key(const std::string& key)
{
    return qzDispatcher::key_argument({{"pk_identity", key}}, "pk_identity");
}

// The parameters `conn` was opened with, as a connection string (password
// included: never logged), so that a lost connection is opened again to the
// same server and database as the same account.
std::string connection_string_of(PGconn* conn)
{
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfo(conn), PQconninfoFree);
    if (!options) throw qzExceptions::ConstructorError("qzBackendListener: cannot read the connection's parameters");
    std::string out;
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        if (!out.empty()) out += ' ';
        out += o->keyword;
        out += "='";
        for (const char* c = o->val; *c; ++c) {
            if (*c == '\'' || *c == '\\') out += '\\';
            out += *c;
        }
        out += '\'';
    }
    return out;
}

}  // namespace

// ---- the state shared by the owner, the receivers and the thread ----------

struct cListener::cCore {
    // Every use of the connection holds it: the thread (its waits on the
    // socket are outside it, its LISTEN commands inside) and the workers
    // that listen ahead. The patient-change receivers never take it.
    std::mutex conn_lock;
    qzPG2::cConnectionPtr conn;  // null once closed
    // The person whose channels the connection listens on (conn_lock).
    std::optional<std::string> listened;

    // The active patient as the patient changes announce it. The receivers
    // only note it here: the thread moves the channels on its own turn, so
    // that a patient change on the GUI thread sends no statement. Each
    // change counts up `wanted_serial`; `moved_serial` is the last one the
    // thread has applied; `selected_serial` counts the selections alone
    // (not the announcements that one is coming).
    mutable std::mutex want_mutex;
    std::condition_variable moved_cv;
    std::optional<std::string> wanted;
    std::uint64_t wanted_serial = 0;
    std::uint64_t moved_serial = 0;
    std::uint64_t selected_serial = 0;
    std::thread::id thread_id;

    std::atomic<int> backend_pid{0};  // 0 while the connection is lost
    std::string dsn;                  // to open it again
    bool readonly = true;
    std::chrono::milliseconds poll_interval{};
    std::chrono::milliseconds reconnect_delay{};
    std::chrono::milliseconds reconnect_delay_max{};
    std::vector<std::string> patient_names;
    std::vector<std::string> unspecific_names;
    // The tables behind each signal name, for the typed row-change events.
    std::map<std::string, std::vector<std::string>, std::less<>> tables_of;

    std::atomic<bool> quit{false};
    cFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;

    // The thread also drains notifications that a command of another thread
    // has read into the connection's queue.
    void wake_up() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    }

    static std::string channel_for(const std::string& name, const std::optional<std::string>& key)
    {
        return name + ":" + key.value_or("");
    }

    // Caller holds conn_lock. False (logged) when the command failed.
    bool command(const char* verb, const std::string& channel)
    {
        if (!conn || conn->closed()) return false;
        // A lost connection is the thread's to open again; nobody's work failed.
        qzPG2::cQuietLoss quiet;
        if (std::strcmp(verb, "LISTEN") == 0)
            _log.info("starting to listen for [{}]", channel);
        else
            _log.info("stopping to listen for [{}]", channel);
        try {
            conn->execute(qzPG2::cQuery(std::string(verb) + " " + conn->quote_identifier(channel)));
            return true;
        } catch (const std::exception& e) {
            _log.error("{} [{}] failed: {}", verb, channel, e.what());
            return false;
        }
    }

    // Caller holds conn_lock.
    bool set_patient_channels(const char* verb, const std::optional<std::string>& key)
    {
        if (!key) return true;
        bool ok = true;
        for (const auto& name : patient_names) ok = command(verb, channel_for(name, key)) && ok;
        return ok;
    }
    bool set_unspecific_channels(const char* verb)
    {
        bool ok = true;
        for (const auto& name : unspecific_names) ok = command(verb, channel_for(name, std::nullopt)) && ok;
        return ok;
    }

    std::optional<std::string> wanted_key() const
    {
        std::lock_guard lock(want_mutex);
        return wanted;
    }

    // A patient change: noted for the thread, which moves the channels. A
    // caller that may wait (any thread but the GUI thread and the listener's
    // own) returns once they are moved, so that a change committed right
    // after its switch is heard; the GUI thread never waits for the server.
    // The activation's worker listens ahead for the coming patient
    // (listen_ahead), so nothing is missed while the thread catches up.
    void want_patient(std::optional<std::string> key, bool selected)
    {
        std::uint64_t serial;
        std::thread::id listener_thread;
        {
            std::lock_guard lock(want_mutex);
            wanted = std::move(key);
            serial = ++wanted_serial;
            if (selected) ++selected_serial;
            listener_thread = thread_id;
        }
        wake_up();
        if (qzPG2::on_gui_thread() || std::this_thread::get_id() == listener_thread) return;
        std::unique_lock lock(want_mutex);
        moved_cv.wait_for(lock, poll_interval + std::chrono::seconds(2), [&] {
            // Lost or ended: the connection opened again listens for the
            // wanted patient, an ended one for nobody.
            return moved_serial >= serial || backend_pid.load() == 0 || quit.load();
        });
    }

    // The thread's turn: the channels follow the wanted patient; those a
    // worker listened on ahead are given up at the next selection unless it
    // made their person the patient.
    void move_patient_channels()
    {
        std::optional<std::string> want;
        std::uint64_t serial, selection;
        {
            std::lock_guard lock(want_mutex);
            want = wanted;
            serial = wanted_serial;
            selection = selected_serial;
        }
        {
            std::lock_guard lock(conn_lock);
            for (auto it = ahead.begin(); it != ahead.end();) {
                if (it->selection == selection) {
                    ++it;
                    continue;
                }
                if (it->key != want && it->key != listened) set_patient_channels("UNLISTEN", it->key);
                it = ahead.erase(it);
            }
            if (listened != want) {
                set_patient_channels("UNLISTEN", listened);
                set_patient_channels("LISTEN", want);
                listened = want;
            }
        }
        {
            std::lock_guard lock(want_mutex);
            moved_serial = std::max(moved_serial, serial);
        }
        moved_cv.notify_all();
    }

    // Persons listened on ahead of their activation, with the selection
    // they came after (conn_lock).
    struct cAhead {
        std::string key;
        std::uint64_t selection;
    };
    std::vector<cAhead> ahead;

    void listen_ahead(const std::string& key)
    {
        std::uint64_t selection;
        {
            std::lock_guard lock(want_mutex);
            selection = selected_serial;
        }
        std::lock_guard lock(conn_lock);
        if (listened == key) return;
        for (const auto& a : ahead)
            if (a.key == key && a.selection == selection) return;
        if (set_patient_channels("LISTEN", key)) ahead.push_back({key, selection});
    }

    // Channels of a patient no longer (or not yet) active carry nothing
    // for the receivers.
    bool of_another_patient(const std::string& signal, const std::string& key) const
    {
        if (std::find(patient_names.begin(), patient_names.end(), signal) == patient_names.end()) return false;
        return wanted_key() != key;
    }

    // One notification, one event: a change of the tables behind its name,
    // or a maintenance notice. Named receivers get it as the signal of the
    // notification's name.
    void send_event(const std::string& signal, const std::string& key, int sending_pid, bool reconnected) const
    {
        const int listener = backend_pid.load();
        if (signal == maintenance_warning) {
            qzDispatcher::send(qzDispatcher::cMaintenanceWarning{
                .originated_in_database = true, .sending_backend_pid = sending_pid, .listener_pid = listener});
            return;
        }
        if (signal == maintenance_disconnect) {
            qzDispatcher::send(
                qzDispatcher::cMaintenanceDisconnect{.sending_backend_pid = sending_pid, .listener_pid = listener});
            return;
        }
        auto tables = tables_of.find(signal);
        qzDispatcher::send(qzDispatcher::cRowsChanged{.name = signal,
                                                      .tables = tables == tables_of.end() ? std::vector<std::string>()
                                                                                          : tables->second,
                                                      .pk_identity = channel_key(key),
                                                      .sending_backend_pid = sending_pid,
                                                      .listener_pid = listener,
                                                      .reconnected = reconnected});
    }

    void route(const cNote& note) const
    {
        const auto colon = note.channel.find(':');
        const std::string signal = note.channel.substr(0, colon);
        const std::string key = colon == std::string::npos ? std::string() : note.channel.substr(colon + 1);
        if (of_another_patient(signal, key)) return;
        try {
            send_event(signal, key, note.sending_pid, false);
        } catch (const std::exception& e) {
            std::printf("problem routing notification [%s] from backend [%d] to intra-client dispatcher\n",
                        note.channel.c_str(), note.sending_pid);
            std::printf("%s\n", e.what());
            std::fflush(stdout);
            _log.error("problem routing notification [{}] from backend [{}] to intra-client dispatcher: {}",
                       note.channel, note.sending_pid, e.what());
        }
    }

    void run()
    {
        try {
            loop();
        } catch (const std::exception& e) {
            _log.critical("backend notifications listener thread failed: {}", e.what());
        }
        // Told to end: the channels are given up here, on the thread's own
        // turn, so that whoever ends the listener (the GUI thread at the
        // client's end) sends no statement and waits for no server.
        if (quit.load()) unlisten_all();
        {
            std::lock_guard lock(done_mutex);
            done = true;
        }
        done_cv.notify_all();
        moved_cv.notify_all();
    }

    void loop()
    {
        std::vector<cNote> notes;
        const int timeout = static_cast<int>(poll_interval.count());
        while (!quit.load()) {
            // Read afresh each round: a command of another thread may have
            // found the connection lost, and libpq then closed the socket.
            int socket = -1;
            {
                std::lock_guard lock(conn_lock);
                if (conn && !conn->closed() && PQstatus(conn->native()) == CONNECTION_OK)
                    socket = PQsocket(conn->native());
            }
            if (socket < 0) {
                close_connection();
                if (!reconnect()) return;
                continue;
            }
            pollfd fds[2] = {{wake.get(), POLLIN, 0}, {socket, POLLIN, 0}};
            const int n = ::poll(fds, 2, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                _log.error("cannot wait for notifications: {}", std::strerror(errno));
                return;
            }
            if (quit.load()) return;
            if (n == 0) continue;
            if (fds[0].revents != 0) {
                std::uint64_t count;
                [[maybe_unused]] auto r = ::read(wake.get(), &count, sizeof count);
                move_patient_channels();
            }
            bool lost = false;
            {
                std::lock_guard lock(conn_lock);
                if (!conn || conn->closed()) continue;
                PGconn* c = conn->native();
                if (fds[1].revents != 0 && PQconsumeInput(c) == 0) lost = true;
                while (PGnotify* note = PQnotifies(c)) {
                    notes.push_back({note->relname, note->be_pid});
                    PQfreemem(note);
                }
                if (lost || PQstatus(c) != CONNECTION_OK) {
                    lost = true;
                    _log.error("listener connection (backend PID [{}]) lost, opening it again: {}", backend_pid.load(),
                               qzUtf8::replace_invalid(PQerrorMessage(c)));
                }
            }
            // Newest first; the order to end is honoured between two signals.
            for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
                if (quit.load()) return;
                route(*it);
            }
            notes.clear();
            if (lost) close_connection();  // the next round opens a new one
        }
    }

    // Opens the connection again until it works, waiting longer after each
    // failure; false when the order to end came meanwhile.
    bool reconnect()
    {
        auto delay = reconnect_delay;
        for (int attempt = 1; !quit.load(); ++attempt) {
            try {
                open_again();
                return !quit.load();
            } catch (const std::exception& e) {
                const std::string text =
                    fmt::format("cannot open the listener connection again (attempt {}), next try in {} ms: {}",
                                attempt, delay.count(), qzLoginInfo::mask_dsn(e.what()));
                if (attempt == 1)
                    _log.warning("{}", text);
                else
                    _log.info("{}", text);
            }
            if (!sleep_unless_ended(delay)) return false;
            delay = std::min(delay * 2, reconnect_delay_max);
        }
        return false;
    }

    // False when the order to end came before `span` was over; patient
    // changes wake the thread too and do not shorten the wait.
    bool sleep_unless_ended(std::chrono::milliseconds span)
    {
        const auto until = std::chrono::steady_clock::now() + span;
        while (!quit.load()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            pollfd fd{wake.get(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) > 0) {
                std::uint64_t count;
                [[maybe_unused]] auto r = ::read(wake.get(), &count, sizeof count);
            }
        }
        return false;
    }

    // Throws when the connection cannot be opened or listen.
    void open_again()
    {
        qzPG2::cQuietLoss quiet;
        auto fresh = qzPG2::get_raw_connection({.dsn = dsn, .readonly = readonly});
        fresh->set_autocommit(true);
        std::optional<std::string> key;
        {
            std::lock_guard lock(conn_lock);
            if (quit.load()) return;  // shut down meanwhile: `fresh` closes unused
            conn = fresh;
            backend_pid = fresh->backend_pid();
            ahead.clear();  // the new connection listens on none of them
            key = wanted_key();
            const bool listening = set_unspecific_channels("LISTEN") && set_patient_channels("LISTEN", key);
            if (!listening) {
                conn.reset();
                backend_pid = 0;
                throw std::runtime_error("the new connection cannot listen");
            }
            listened = key;
        }
        move_patient_channels();  // a change that came meanwhile
        _log.info("listener connection opened again, backend PID [{}]", fresh->backend_pid());
        send_everything_may_have_changed(key);
    }

    // What changed while nobody listened was not notified: every view reads
    // its data again, as after a change of it.
    void send_everything_may_have_changed(const std::optional<std::string>& key) const
    {
        auto send = [this](const std::string& signal, const std::string& pk) {
            if (quit.load()) return;
            try {
                send_event(signal, pk, 0, true);
            } catch (const std::exception& e) {
                _log.error("problem routing [{}] after the listener connection was opened again: {}", signal,
                           e.what());
            }
        };
        if (key)
            for (const auto& name : patient_names) send(name, *key);
        for (const auto& name : unspecific_names)
            if (name != maintenance_warning && name != maintenance_disconnect) send(name, "");
    }

    void unlisten_all()
    {
        std::lock_guard lock(conn_lock);
        // Lost and not opened again: nothing listens any more.
        if (!conn) return;
        bool ok = set_patient_channels("UNLISTEN", listened);
        for (const auto& a : ahead) ok = set_patient_channels("UNLISTEN", a.key) && ok;
        ahead.clear();
        if (!ok) _log.error("unable to unregister patient notifications");
        if (!set_unspecific_channels("UNLISTEN")) _log.error("unable to unregister unspecific notifications");
    }

    // Rolls back and closes, ignoring errors.
    void close_connection()
    {
        std::lock_guard lock(conn_lock);
        backend_pid = 0;
        if (!conn) return;
        qzPG2::cQuietLoss quiet;
        try {
            if (!conn->closed()) conn->rollback();
        } catch (const std::exception&) {
        }
        try {
            conn->close();
        } catch (const std::exception&) {
        }
        conn.reset();
        moved_cv.notify_all();  // who waits for a move waits no longer
    }
};

// ---- cListener --------------------------------------------------------------

cListener::cListener(qzPG2::cConnectionPtr conn, const cOptions& options)
{
    _log.info("starting backend notifications listener thread");
    if (!conn || conn->closed())
        throw qzExceptions::ConstructorError("qzBackendListener: no open connection to listen on");
    auto core = std::make_shared<cCore>();
    if (core->wake.get() < 0)
        throw qzExceptions::ConstructorError(
            fmt::format("qzBackendListener: cannot create the thread's wake-up event: {}", std::strerror(errno)));

    if (conn->in_transaction()) conn->rollback();
    conn->set_autocommit(true);
    core->backend_pid = conn->backend_pid();
    _log.info("connection has backend PID [{}]", core->backend_pid.load());
    if (PQsocket(conn->native()) < 0)
        throw qzExceptions::ConstructorError("qzBackendListener: the connection has no socket");
    core->dsn = connection_string_of(conn->native());
    core->readonly = conn->readonly();
    core->conn = std::move(conn);
    core->poll_interval = std::max(options.poll_interval, std::chrono::milliseconds(1));
    core->reconnect_delay = std::max(options.reconnect_delay, std::chrono::milliseconds(1));
    core->reconnect_delay_max = std::max(options.reconnect_delay_max, core->reconnect_delay);
    core->listened = options.pk_identity;
    core->wanted = options.pk_identity;

    {
        std::lock_guard lock(core->conn_lock);
        auto result = qzPG2::run_ro_queries(
            {qzPG2::cQuery("SELECT signal, carries_identity_pk, schema_name || '.' || table_name FROM qz.notifying_tables "
                           "ORDER BY carries_identity_pk, signal, schema_name, table_name")},
            {.link_obj = core->conn});
        for (const auto& row : result.rows.value_or(qzPG2::cRows{})) {
            std::string name = row[0].as_text() + "_mod_db";
            auto& names = row[1].as_bool() ? core->patient_names : core->unspecific_names;
            if (names.empty() || names.back() != name) names.push_back(name);
            core->tables_of[name].push_back(row[2].as_text());
        }
        core->unspecific_names.emplace_back(maintenance_warning);
        core->unspecific_names.emplace_back(maintenance_disconnect);
    }
    _log.info("configured patient specific notifications: {}", joined(core->patient_names));
    _log.info("configured unspecific notifications: {}", joined(core->unspecific_names));
    for (const auto& name : core->patient_names) qzDispatcher::add_known_signal(name);
    for (const auto& name : core->unspecific_names) qzDispatcher::add_known_signal(name);

    m_on_pre_selection = qzDispatcher::subscribe<qzDispatcher::cPatientChanging>(
        [core](const qzDispatcher::cPatientChanging&) { core->want_patient(std::nullopt, false); });
    m_on_post_selection = qzDispatcher::subscribe<qzDispatcher::cPatientSelected>(
        [core](const qzDispatcher::cPatientSelected& selected) {
            core->want_patient(key_text(selected.pk_identity), true);
        });

    {
        std::lock_guard lock(core->conn_lock);
        core->set_patient_channels("LISTEN", core->listened);
        core->set_unspecific_channels("LISTEN");
    }
    // What arrived while the LISTEN commands ran waits in the queue.
    core->wake_up();

    m_core = core;
    m_thread = std::thread([core] { core->run(); });
    {
        std::lock_guard lock(core->want_mutex);
        core->thread_id = m_thread.get_id();
    }
    // Named after the class (as far as the 15 characters allow).
    pthread_setname_np(m_thread.native_handle(), "qzBackendListen");
}

cListener::~cListener()
{
    shutdown();
}

void cListener::shutdown()
{
    if (m_shut_down || !m_core) return;
    m_shut_down = true;
    const auto grace = m_core->poll_interval + std::chrono::seconds(2);

    if (m_thread.joinable()) {
        _log.info("stopping backend notifications listener thread");
        m_core->quit.store(true);
        m_core->wake_up();
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Asked from one of the signals it sends: it ends after that send.
            m_thread.detach();
        } else {
            std::unique_lock lock(m_core->done_mutex);
            if (m_core->done_cv.wait_for(lock, grace, [this] { return m_core->done; })) {
                lock.unlock();
                m_thread.join();
            } else {
                lock.unlock();
                _log.error("listener thread still alive after join()");
                _log.error("running threads: {}", thread_list());
                // It holds the core; it never touches the connection again
                // once it sees the order to end.
                m_thread.detach();
            }
        }
    }

    m_on_pre_selection.disconnect();
    m_on_post_selection.disconnect();

    // The thread gave up its channels before it ended; one that has not
    // ended yet finds the connection closed (the server forgets its channels
    // with it).
    m_core->close_connection();
}

bool cListener::running() const
{
    if (!m_core || m_shut_down || !m_thread.joinable()) return false;
    std::lock_guard lock(m_core->done_mutex);
    return !m_core->done;
}

int cListener::backend_pid() const
{
    return m_core ? m_core->backend_pid.load() : 0;
}

std::optional<std::string> cListener::pk_identity() const
{
    return m_core->wanted_key();
}

void cListener::listen_ahead(std::int64_t pk_identity)
{
    if (m_shut_down || !running()) return;
    m_core->listen_ahead(std::to_string(pk_identity));
    m_core->wake_up();  // what the command read waits in the queue
}

const std::vector<std::string>& cListener::patient_notifications() const
{
    return m_core->patient_names;
}

const std::vector<std::string>& cListener::unspecific_notifications() const
{
    return m_core->unspecific_names;
}

bool cListener::connection_closed() const
{
    std::lock_guard lock(m_core->conn_lock);
    return !m_core->conn;
}

void cListener::send_maintenance_warning()
{
    {
        std::lock_guard lock(m_core->conn_lock);
        if (!m_core->conn || m_core->conn->closed())
            throw std::runtime_error("the notification listener is not running");
        const std::string channel = cCore::channel_for(maintenance_warning, std::nullopt);
        _log.info("sending [{}] from backend PID [{}]", channel, m_core->backend_pid.load());
        // Its caller hears of a failure; a lost connection is the thread's
        // to open again, and no signal goes out under the connection lock.
        qzPG2::cQuietLoss quiet;
        m_core->conn->execute(qzPG2::cQuery("NOTIFY " + m_core->conn->quote_identifier(channel)));
    }
    // The connection may have read its own notification while waiting for
    // the answer; the thread takes it from the queue.
    m_core->wake_up();
}

// ---- the shared listener ----------------------------------------------------

qzBackendListener::qzBackendListener() : cBorg(instance_for<qzBackendListener>()) {}

qzBackendListener::qzBackendListener(qzPG2::cConnectionPtr conn, const cOptions& options)
    : cBorg(instance_for<qzBackendListener>())
{
    std::lock_guard lock(state().mutex);
    if (state().listener) return;
    if (state().shut_down) {
        _log.warning("backend notifications listener was shut down, not starting it again");
        return;
    }
    state().listener = std::make_shared<cListener>(std::move(conn), options);
}

std::shared_ptr<cListener> qzBackendListener::listener() const
{
    std::lock_guard lock(state().mutex);
    return state().listener;
}

void qzBackendListener::shutdown()
{
    std::shared_ptr<cListener> l;
    {
        std::lock_guard lock(state().mutex);
        l = state().listener;
        if (l) state().shut_down = true;
    }
    // Outside the state's lock: a receiver on the listener thread may be
    // asking for the listener meanwhile.
    if (l) l->shutdown();
}

bool qzBackendListener::running() const
{
    auto l = listener();
    return l && l->running();
}

int qzBackendListener::backend_pid() const
{
    auto l = listener();
    return l ? l->backend_pid() : 0;
}

void qzBackendListener::send_maintenance_warning()
{
    auto l = listener();
    if (!l || !l->running()) throw std::runtime_error("the notification listener is not running");
    l->send_maintenance_warning();
}

void qzBackendListener::listen_ahead(std::int64_t pk_identity)
{
    if (auto l = listener()) l->listen_ahead(pk_identity);
}

std::optional<std::string> qzBackendListener::pk_identity() const
{
    auto l = listener();
    return l ? l->pk_identity() : std::nullopt;
}

}  // namespace qzBackendListener
