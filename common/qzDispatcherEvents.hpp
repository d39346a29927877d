#pragma once
// Typed events on the dispatcher (module qzDispatcher): each notification
// is a small struct, and a receiver names the struct it wants instead of a
// signal name and reads typed members instead of casting keyword arguments.
//
//   // a view: called on the GUI thread while the handle lives
//   m_on_patient = qzDispatcher::subscribe<qzDispatcher::cPatientSelected>(
//       [this](const qzDispatcher::cPatientSelected& e) { show(e.pk_identity); }, {.gui_thread = true});
//
//   qzDispatcher::send(qzDispatcher::cStatusText{.msg = "saved", .beep = false});
//
// An event travels as its signal (E::signal), with its keyword arguments
// and itself under "event": receivers of the signal by name get it as
// before, and typed subscribers also hear the named sends of their signal
// (the event is made from the keyword arguments), so that senders and
// receivers change over one at a time. Delivery is the dispatcher's: at
// once in the sending thread, or queued to the GUI thread with one wake-up
// per burst; a subscription is a cConnection and ends with it, also for a
// call still waiting in the GUI queue. Windows use qzWindowEvents
// (ui/toolkit), which ends a subscription with its window.
//
// A keyword argument that cannot be read as the event's member (a person
// key that is no number) makes the named send's call of the subscriber
// fail, logged like every receiver's error.

#include "qzDispatcher.hpp"
#include "qzLog2.hpp"

#include <any>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzDispatcher {

// The keyword argument that carries the event itself.
inline constexpr std::string_view k_event_argument = "event";

template <class E>
concept cEventType = requires(const E& e, const cKwargs& kw) {
    { E::signal } -> std::convertible_to<std::string_view>;
    { e.to_kwargs() } -> std::same_as<cKwargs>;
    { E::from_kwargs(kw) } -> std::same_as<E>;
};

// The event a send carries, or the one its keyword arguments describe.
template <cEventType E>
E event_from(const cKwargs& kwargs)
{
    if (auto it = kwargs.find(k_event_argument); it != kwargs.end())
        if (const E* e = std::any_cast<E>(&it->second)) return *e;
    return E::from_kwargs(kwargs);
}

template <cEventType E>
std::vector<cSendResult> send(const E& event, const cSender& sender = cSender::none())
{
    cKwargs kwargs = event.to_kwargs();
    kwargs.insert_or_assign(std::string(k_event_argument), event);
    return send(E::signal, std::move(kwargs), sender);
}

struct cSubscribeOptions {
    cSender sender = cSender::any();
    bool gui_thread = false;
};

// Whether a send of the event reaches anyone (typed subscribers and named
// receivers alike): for senders whose work waits for a receiver (a file to
// file as a document).
template <cEventType E>
bool has_receivers()
{
    return !receivers({.signal = std::string(E::signal)}).empty();
}

// Keep the handle: the subscription ends when it goes.
template <cEventType E, class F>
    requires std::invocable<F&, const E&>
[[nodiscard]] cConnection subscribe(F fn, const cSubscribeOptions& options = {})
{
    return cConnection([f = std::move(fn)](const cKwargs& kwargs) mutable { f(event_from<E>(kwargs)); },
                       {.signal = std::string(E::signal), .sender = options.sender, .gui_thread = options.gui_thread});
}

// A person key as senders pass it (a whole number of any width, its text,
// a value, an optional); none for no value, NULL and the empty text.
// std::invalid_argument for anything else.
std::optional<std::int64_t> key_argument(const cKwargs& kwargs, std::string_view name);

// ---- the events ----------------------------------------------------------------

// The active patient has changed; none: no patient is active now.
struct cPatientSelected {
    static constexpr std::string_view signal = "post_patient_selection";
    std::optional<std::int64_t> pk_identity{};

    cKwargs to_kwargs() const;
    static cPatientSelected from_kwargs(const cKwargs& kwargs);
};

// The active patient is about to change (views store their edits); the
// patient being left.
struct cPatientChanging {
    static constexpr std::string_view signal = "pre_patient_selection";
    std::optional<std::int64_t> pk_identity{};

    cKwargs to_kwargs() const;
    static cPatientChanging from_kwargs(const cKwargs& kwargs);
};

// Rows of a table whose changes the database announces were changed and
// committed, by this or another workstation. The notification listener
// sends it beside the table's named signal ("clin_narrative_mod_db", which
// may stand for several tables: then one event per table).
struct cRowsChanged {
    static constexpr std::string_view signal = "db_rows_changed";
    std::string table;                          // "clin.clin_narrative"
    std::string name;                           // the named signal sent beside it
    std::optional<std::int64_t> pk_identity{};  // the person the rows belong to; none for nobody's
    int sending_backend_pid = 0;                // the server process of the writer
    int listener_pid = 0;                       // and of the listening connection

    cKwargs to_kwargs() const;
    static cRowsChanged from_kwargs(const cKwargs& kwargs);
    // The change is one of these tables' ("clin.encounter").
    bool of(std::initializer_list<std::string_view> tables) const;
    // The change concerns the person: his rows, or rows of nobody's.
    bool concerns(std::optional<std::int64_t> person) const { return !pk_identity || pk_identity == person; }
};

// A short notice for the status bar, also written to the log at `loglevel`.
struct cStatusText {
    static constexpr std::string_view signal = "statustext";
    std::optional<std::string> msg{};
    std::optional<qzLog2::eLevel> loglevel{};
    bool beep = true;

    cKwargs to_kwargs() const;
    static cStatusText from_kwargs(const cKwargs& kwargs);
};

// The main window is closing.
struct cApplicationClosing {
    static constexpr std::string_view signal = "application_closing";

    cKwargs to_kwargs() const { return {}; }
    static cApplicationClosing from_kwargs(const cKwargs&) { return {}; }
};

// The program is about to end: subscribers store what they hold (the notes
// page its editors). Subscribe without gui_thread: the exit does not wait
// for queued calls. It takes the place of the callbacks registered through
// "register_pre_exit_callback".
struct cPreExit {
    static constexpr std::string_view signal = "pre_exit";

    cKwargs to_kwargs() const { return {}; }
    static cPreExit from_kwargs(const cKwargs&) { return {}; }
};

// Work on the database failed because its connection is gone (a restart,
// a terminated backend); the GUI tells the user.
struct cConnectionLost {
    static constexpr std::string_view signal = "db_connection_lost";
    std::string msg{};

    cKwargs to_kwargs() const;
    static cConnectionLost from_kwargs(const cKwargs& kwargs);
};

// The clinical record has a new active encounter.
struct cEncounterSwitched {
    static constexpr std::string_view signal = "current_encounter_switched";

    cKwargs to_kwargs() const { return {}; }
    static cEncounterSwitched from_kwargs(const cKwargs&) { return {}; }
};

// The active encounter was changed elsewhere and has been reloaded.
struct cEncounterModified {
    static constexpr std::string_view signal = "current_encounter_modified";

    cKwargs to_kwargs() const { return {}; }
    static cEncounterModified from_kwargs(const cKwargs&) { return {}; }
};

// The active patient was locked against changes, or a lock was released.
struct cPatientLocked {
    static constexpr std::string_view signal = "patient_locked";

    cKwargs to_kwargs() const { return {}; }
    static cPatientLocked from_kwargs(const cKwargs&) { return {}; }
};
struct cPatientUnlocked {
    static constexpr std::string_view signal = "patient_unlocked";

    cKwargs to_kwargs() const { return {}; }
    static cPatientUnlocked from_kwargs(const cKwargs&) { return {}; }
};

// A file (a filled form, a letter the office suite closed) is to be stored
// as a document of the active patient; `unlock_patient`: the sender locked
// the patient for it.
struct cImportDocumentFromFile {
    static constexpr std::string_view signal = "import_document_from_file";
    std::string filename{};
    std::string document_type{};
    bool unlock_patient = false;

    cKwargs to_kwargs() const;
    static cImportDocumentFromFile from_kwargs(const cKwargs& kwargs);
};

// A notebook plugin is to be raised: its class name or its tab name.
struct cDisplayWidget {
    static constexpr std::string_view signal = "display_widget";
    std::string name{};
    std::optional<std::string> sort_mode{};  // "review": documents by review state

    cKwargs to_kwargs() const;
    static cDisplayWidget from_kwargs(const cKwargs& kwargs);
};

// A notebook plugin was loaded; with its menu entry when it asked for one.
struct cPluginLoaded {
    static constexpr std::string_view signal = "plugin_loaded";
    std::string plugin_name{};
    std::string class_name{};
    std::optional<std::string> menu_name{};
    std::optional<std::string> menu_item_name{};
    std::optional<std::string> menu_help_string{};

    cKwargs to_kwargs() const;
    static cPluginLoaded from_kwargs(const cKwargs& kwargs);
};

// The user's attention is needed (new inbox messages).
struct cRequestUserAttention {
    static constexpr std::string_view signal = "request_user_attention";
    std::optional<std::string> msg{};
    bool urgent = false;

    cKwargs to_kwargs() const;
    static cRequestUserAttention from_kwargs(const cKwargs& kwargs);
};

// Clinical items were changed by an import.
struct cClinItemUpdated {
    static constexpr std::string_view signal = "clin_item_updated";

    cKwargs to_kwargs() const { return {}; }
    static cClinItemUpdated from_kwargs(const cKwargs&) { return {}; }
};

// The server goes down for maintenance soon. From the database (the
// notification listener) it names the sending server process, which the
// GUI checks before it believes it; the client's own send does not.
struct cMaintenanceWarning {
    static constexpr std::string_view signal = "db_maintenance_warning";
    bool originated_in_database = false;
    std::optional<int> sending_backend_pid{};

    cKwargs to_kwargs() const;
    static cMaintenanceWarning from_kwargs(const cKwargs& kwargs);
};

}  // namespace qzDispatcher
