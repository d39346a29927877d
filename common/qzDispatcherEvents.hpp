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

}  // namespace qzDispatcher
