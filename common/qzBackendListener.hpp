#pragma once
// The database notification listener: one connection of its own (in
// autocommit mode) listening for the notifications that the server's
// triggers send when rows of registered tables change, turned into
// dispatcher signals on a thread of its own.
//
// Channels, read from qz.notifying_tables at start-up:
//   <signal>_mod_db:<person key>   data of one person; listened for only
//                                  for the active patient
//   <signal>_mod_db:               data of nobody in particular
//   db_maintenance_warning:        the server goes down for maintenance soon
//   db_maintenance_disconnect:
// A notification on channel "<name>:<key>" becomes one typed event:
// qzDispatcher::cRowsChanged (the tables registered behind the name, the
// person key as a number or none), cMaintenanceWarning or
// cMaintenanceDisconnect. Receivers connected by name get it as the signal
// <name> with the keyword arguments derived from the event:
//   originated_in_database  bool, true
//   listener_pid            int, the server process of the listening connection
//   sending_backend_pid     int, the server process that sent it
//   pk_identity             std::string, the person key, empty for the others
// Notifications that arrive together are sent newest first.
//
// When the server ends the connection (a restart, a terminated backend) the
// thread opens a new one with the same parameters: at once, then after
// waits that double from cOptions::reconnect_delay up to
// reconnect_delay_max. It listens again (the active patient's channels
// too), and since changes made meanwhile were not notified it then sends
// every change signal once as if its data had changed: the patient signals
// with the active patient's key (none without a patient), the unspecific
// ones with an empty key (not the maintenance names), each marked
// `reconnected` (the extra keyword argument reconnected, true) and with
// sending_backend_pid 0 (no server process sent it). The views read
// their data again as after any change, so nothing changed meanwhile is
// missed.
//
// The receivers run on the listener thread: they do no GUI and no database
// work there but queue it to the GUI thread (qzGuiBroker::call_after).
//
// The thread waits on the connection's socket and wakes as soon as
// something arrives; the poll interval only bounds one wait. A patient
// change only notes the new patient: the thread moves the channels on its
// turn, so that the GUI thread, which changes the patient, sends nothing;
// a change on another thread returns once they are moved. Notifications
// of a person who is not the patient are dropped. Every use of the
// connection holds one lock; signals are sent without it.
//
// The application uses the shared qzBackendListener: created once after
// login with the connection the login was tested with, shut down when the
// main window closes, never started again in the same process. cListener is
// the engine itself, for callers that need one of their own.

#include "qzBorg.hpp"
#include "qzDispatcher.hpp"
#include "qzPG2.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qzBackendListener {

struct cOptions {
    // The longest single wait of the thread, and so how long it may take to
    // notice the order to end; shutdown() waits this plus 2 seconds.
    std::chrono::milliseconds poll_interval = std::chrono::seconds(3);
    // The active patient's person key, when one is active at start.
    std::optional<std::string> pk_identity{};
    // The first wait between two tries to open a lost connection again, and
    // the longest one.
    std::chrono::milliseconds reconnect_delay = std::chrono::milliseconds(500);
    std::chrono::milliseconds reconnect_delay_max = std::chrono::seconds(10);
};

// The names of the unspecific signals that are not database tables.
inline constexpr const char* maintenance_warning = "db_maintenance_warning";
inline constexpr const char* maintenance_disconnect = "db_maintenance_disconnect";

class cListener {
public:
    // Takes over the connection (a pending transaction is rolled back, then
    // autocommit), reads the notifying tables, adds their signal names to
    // the dispatcher's known signals, connects to pre_patient_selection and
    // post_patient_selection, listens and starts the thread. Throws
    // qzExceptions::ConstructorError for a missing or closed connection or
    // when the thread's wake-up event cannot be made, and the database
    // layer's errors when the registry cannot be read; no thread runs then.
    explicit cListener(qzPG2::cConnectionPtr conn, const cOptions& options = {});
    ~cListener();  // shuts down
    cListener(const cListener&) = delete;
    cListener& operator=(const cListener&) = delete;

    // Stops the thread (waiting at most the poll interval plus 2 seconds),
    // unlistens and closes the connection. Errors are logged; it always
    // completes. A second call does nothing.
    void shutdown();

    // The thread runs until shutdown(), also while it opens a lost
    // connection again.
    bool running() const;
    // The server process id of the listening connection; 0 while the
    // connection is lost.
    int backend_pid() const;
    // The person whose channels are listened on.
    std::optional<std::string> pk_identity() const;
    // Signal names, "<signal>_mod_db", as read at start.
    const std::vector<std::string>& patient_notifications() const;
    // Likewise, plus the two maintenance names.
    const std::vector<std::string>& unspecific_notifications() const;
    // After shutdown(): true once the connection has been closed.
    bool connection_closed() const;
    // Sends the maintenance warning (NOTIFY "db_maintenance_warning:") from
    // the listening connection. Receivers accept the warning only after they
    // found its sending process connected under an account that may
    // announce downtime; this connection lives as long as the client, where
    // a connection of its own would be gone before they look. Throws the
    // database layer's error; std::runtime_error after shutdown() and
    // while the connection is lost.
    void send_maintenance_warning();
    // Listens on the channels of the person about to become the patient,
    // from the worker that opens the record: the patient change itself
    // only notes the new patient and the thread moves the channels a moment
    // later, and a change made meanwhile must not go unheard. Given up at
    // the next patient change unless it made the person the patient;
    // meanwhile its notifications are dropped. Waits for the server: never
    // on the GUI thread. Errors are logged; nothing after shutdown().
    void listen_ahead(std::int64_t pk_identity);

private:
    struct cCore;
    std::shared_ptr<cCore> m_core;
    std::thread m_thread;
    bool m_shut_down = false;
    // Last, so that they go first: their receivers use the core.
    qzDispatcher::cConnection m_on_pre_selection;
    qzDispatcher::cConnection m_on_post_selection;
};

struct cListenerState {
    std::mutex mutex;
    std::shared_ptr<cListener> listener;
    bool shut_down = false;
};

class qzBackendListener : public qzBorg::cBorg<cListenerState> {
public:
    // A handle onto the shared listener (for shutdown at exit).
    qzBackendListener();
    // The first such construction in the process starts the listener; later
    // ones, and any after shutdown(), do nothing with their arguments.
    explicit qzBackendListener(qzPG2::cConnectionPtr conn, const cOptions& options = {});

    // Nothing when it was never started.
    void shutdown();
    bool running() const;
    // 0 when no listener was started.
    int backend_pid() const;
    // cListener::send_maintenance_warning; std::runtime_error without a
    // running listener.
    void send_maintenance_warning();
    // cListener::listen_ahead; nothing without a running listener.
    void listen_ahead(std::int64_t pk_identity);
    std::optional<std::string> pk_identity() const;

protected:
    explicit qzBackendListener(cListenerState& own) : cBorg(own) {}

private:
    std::shared_ptr<cListener> listener() const;
};

}  // namespace qzBackendListener
