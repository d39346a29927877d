#pragma once
// Typed events on the dispatcher (module qzDispatcher): each notification
// is a small struct, and a receiver names the struct it wants instead of a
// signal name and reads typed members instead of casting keyword arguments.
//
//   // a view: called on the GUI thread while the handle lives
//   m_on_patient = qzDispatcher::subscribe<qzDispatcher::cPatientSelected>(
//       [this](const qzDispatcher::cPatientSelected& e) { show(e.pk_identity); }, {.gui_thread = true});
//
//   qzDispatcher::send(qzDispatcher::cPatientSelected{.pk_identity = 12});
//
// A typed send hands the struct to typed subscribers as it is. The event
// travels as its signal (E::signal, or for a database change the name of
// the change, signal_name()), so receivers connected by name, the debug
// monitor among them, hear it too: they get the keyword arguments derived
// from the struct's declared fields (E::fields), the same for every event,
// and derived only when such a receiver is called. A named send of the
// signal (a plugin, a tool) reaches typed subscribers with the event read
// back from its keyword arguments by the same declaration.
//
// Delivery is the dispatcher's: at once in the sending thread, or queued to
// the GUI thread with one wake-up per burst; a subscription is a
// cConnection and ends with it, also for a call still waiting in the GUI
// queue. Windows use qzWindowEvents (ui/toolkit), which ends a subscription
// with its window.
//
// A keyword argument that cannot be read as the event's member (a person
// key that is no number, a required one missing) makes the named send's
// call of the subscriber fail, logged like every receiver's error.

#include "qzDispatcher.hpp"
#include "qzLog2.hpp"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qzDispatcher {

// ---- the declaration of an event's keyword arguments ----------------------

// How a member is carried as a keyword argument.
enum class eForm {
    plain,     // as its type; an empty optional as no value; absent: the member's default
    required,  // as plain, and a named send without it is refused
    key_text,  // a person key as its text, the empty text for none
    flag,      // a truth value carried only when true
};

template <class E, class M>
struct cField {
    std::string_view name;
    M E::*member;
    eForm form = eForm::plain;
};

// A keyword argument of fixed value that the event's named form carries
// and that no member holds ("originated_in_database").
template <class V>
struct cConstant {
    std::string_view name;
    V value;
};

template <class E, class M>
constexpr cField<E, M> field(std::string_view name, M E::*member, eForm form = eForm::plain)
{
    return {name, member, form};
}
template <class V>
constexpr cConstant<V> constant(std::string_view name, V value)
{
    return {name, value};
}

template <class E>
concept cEventType = requires {
    { E::signal } -> std::convertible_to<std::string_view>;
    E::fields;
};

// A person key as senders pass it (a whole number of any width, its text,
// a value, an optional); none for no value, NULL and the empty text.
// std::invalid_argument for anything else.
std::optional<std::int64_t> key_argument(const cKwargs& kwargs, std::string_view name);

namespace detail {
std::any argument(const std::string& v);
std::any argument(const std::optional<std::string>& v);
std::any argument(bool v);
std::any argument(int v);
std::any argument(const std::optional<int>& v);
std::any argument(const std::optional<std::int64_t>& v);
std::any argument(const std::optional<qzLog2::eLevel>& v);
std::any argument(std::string_view v);
std::any key_text(const std::optional<std::int64_t>& key);

// Each sets the member only when the argument has a value.
void read(const cKwargs& kw, std::string_view name, std::string& out);
void read(const cKwargs& kw, std::string_view name, std::optional<std::string>& out);
void read(const cKwargs& kw, std::string_view name, bool& out);
void read(const cKwargs& kw, std::string_view name, int& out);
void read(const cKwargs& kw, std::string_view name, std::optional<int>& out);
void read(const cKwargs& kw, std::string_view name, std::optional<std::int64_t>& out);
void read(const cKwargs& kw, std::string_view name, std::optional<qzLog2::eLevel>& out);
[[noreturn]] void throw_missing(std::string_view signal, std::string_view name);
bool has_argument(const cKwargs& kw, std::string_view name);

template <class E, class M>
void put(cKwargs& kw, const E& e, const cField<E, M>& f)
{
    if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
        if (f.form == eForm::key_text) {
            kw.insert_or_assign(std::string(f.name), key_text(e.*f.member));
            return;
        }
    }
    if constexpr (std::is_same_v<M, bool>) {
        if (f.form == eForm::flag && !(e.*f.member)) return;
    }
    kw.insert_or_assign(std::string(f.name), argument(e.*f.member));
}
template <class E, class V>
void put(cKwargs& kw, const E&, const cConstant<V>& c)
{
    kw.insert_or_assign(std::string(c.name), argument(c.value));
}
template <class E, class M>
void take(const cKwargs& kw, E& e, const cField<E, M>& f)
{
    if (f.form == eForm::required && !has_argument(kw, f.name)) throw_missing(E::signal, f.name);
    read(kw, f.name, e.*f.member);
}
template <class E, class V>
void take(const cKwargs&, E&, const cConstant<V>&)
{
}
}  // namespace detail

// The keyword arguments named receivers get for the event (without
// "signal" and "sender", which the dispatcher adds).
template <cEventType E>
cKwargs to_kwargs(const E& event)
{
    cKwargs kw;
    std::apply([&](const auto&... f) { (detail::put(kw, event, f), ...); }, E::fields);
    return kw;
}

// The event a named send's keyword arguments describe; members without an
// argument keep their defaults.
template <cEventType E>
E from_kwargs(const cKwargs& kwargs)
{
    E event{};
    std::apply([&](const auto&... f) { (detail::take(kwargs, event, f), ...); }, E::fields);
    return event;
}

namespace detail {
template <cEventType E>
class cEventDelivery final : public cDelivery {
public:
    explicit cEventDelivery(const E& event) : m_event(event) {}
    const E& held() const { return m_event; }

private:
    const std::type_info* event_type() const override { return &typeid(E); }
    const void* event_address() const override { return &m_event; }
    cKwargs derive() const override { return to_kwargs(m_event); }

    E m_event;
};
}  // namespace detail

template <cEventType E>
std::vector<cSendResult> send(const E& event, const cSender& sender = cSender::none())
{
    auto delivery = std::make_shared<detail::cEventDelivery<E>>(event);
    std::string_view named = E::signal;
    if constexpr (requires { delivery->held().signal_name(); }) named = delivery->held().signal_name();
    return detail::send(delivery, E::signal, named, sender);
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
    return cConnection(
        [f = std::move(fn)](const cDelivery& delivery) mutable {
            if (const E* event = delivery.event<E>())
                f(*event);
            else
                f(from_kwargs<E>(delivery.kwargs()));
        },
        {.signal = std::string(E::signal), .sender = options.sender, .gui_thread = options.gui_thread});
}

// ---- the events ----------------------------------------------------------------

// The active patient has changed; none: no patient is active now.
struct cPatientSelected {
    static constexpr std::string_view signal = "post_patient_selection";
    std::optional<std::int64_t> pk_identity{};

    static constexpr auto fields = std::tuple{field("pk_identity", &cPatientSelected::pk_identity)};
};

// The active patient is about to change (views store their edits); the
// patient being left.
struct cPatientChanging {
    static constexpr std::string_view signal = "pre_patient_selection";
    std::optional<std::int64_t> pk_identity{};

    static constexpr auto fields = std::tuple{field("pk_identity", &cPatientChanging::pk_identity)};
};

// Rows of tables whose changes the database announces were changed and
// committed, by this or another workstation: one notification of the
// listener. Named receivers get it as the change signal `name`
// ("clin_narrative_mod_db") with the person key as text.
struct cRowsChanged {
    static constexpr std::string_view signal = "db_rows_changed";
    std::string name{};                         // "clin_narrative_mod_db"
    std::vector<std::string> tables{};          // behind the name: {"clin.clin_narrative"}
    std::optional<std::int64_t> pk_identity{};  // the person the rows belong to; none for nobody's
    int sending_backend_pid = 0;                // the server process of the writer; 0 after a reconnect
    int listener_pid = 0;                       // and of the listening connection
    bool reconnected = false;                   // sent again after the listener's connection came back

    static constexpr auto fields =
        std::tuple{constant("originated_in_database", true), field("listener_pid", &cRowsChanged::listener_pid),
                   field("sending_backend_pid", &cRowsChanged::sending_backend_pid),
                   field("pk_identity", &cRowsChanged::pk_identity, eForm::key_text),
                   field("reconnected", &cRowsChanged::reconnected, eForm::flag)};
    std::string_view signal_name() const { return name.empty() ? signal : std::string_view(name); }
    // The change is of one of these tables ("clin.encounter").
    bool of(std::initializer_list<std::string_view> tables) const;
    // The change concerns the person: his rows, or rows of nobody's.
    bool concerns(std::optional<std::int64_t> person) const { return !pk_identity || pk_identity == person; }
};

// A short notice for the status bar, also written to the log at `loglevel`.
// Sent through send_statustext().
struct cStatusText {
    static constexpr std::string_view signal = "statustext";
    std::optional<std::string> msg{};
    std::optional<qzLog2::eLevel> loglevel{};
    bool beep = true;  // a named send without it rings

    static constexpr auto fields = std::tuple{
        field("msg", &cStatusText::msg), field("loglevel", &cStatusText::loglevel), field("beep", &cStatusText::beep)};
};

// The one way to put a notice on the status bar, from any thread: it rings
// the bell only when asked to.
void send_statustext(std::string msg, bool beep = false);

// The main window is closing.
struct cApplicationClosing {
    static constexpr std::string_view signal = "application_closing";
    static constexpr auto fields = std::tuple{};
};

// The program is about to end: subscribers store what they hold (the notes
// page its editors). Subscribe without gui_thread: the exit does not wait
// for queued calls. It takes the place of the callbacks registered through
// "register_pre_exit_callback".
struct cPreExit {
    static constexpr std::string_view signal = "pre_exit";
    static constexpr auto fields = std::tuple{};
};

// Work on the database failed because its connection is gone (a restart,
// a terminated backend); the GUI tells the user.
struct cConnectionLost {
    static constexpr std::string_view signal = "db_connection_lost";
    std::string msg{};

    static constexpr auto fields = std::tuple{field("msg", &cConnectionLost::msg)};
};

// The clinical record has a new active encounter.
struct cEncounterSwitched {
    static constexpr std::string_view signal = "current_encounter_switched";
    static constexpr auto fields = std::tuple{};
};

// The active encounter was changed elsewhere and has been reloaded.
struct cEncounterModified {
    static constexpr std::string_view signal = "current_encounter_modified";
    static constexpr auto fields = std::tuple{};
};

// The active patient's own row was read again after a change elsewhere and
// is taken: views that show it (the title, the name in the search field)
// follow. The key of the patient.
struct cPatientReread {
    static constexpr std::string_view signal = "active_patient_reread";
    std::optional<std::int64_t> pk_identity{};

    static constexpr auto fields = std::tuple{field("pk_identity", &cPatientReread::pk_identity)};
};

// The active patient was locked against changes, or a lock was released.
struct cPatientLocked {
    static constexpr std::string_view signal = "patient_locked";
    static constexpr auto fields = std::tuple{};
};
struct cPatientUnlocked {
    static constexpr std::string_view signal = "patient_unlocked";
    static constexpr auto fields = std::tuple{};
};

// A file (a filled form, a letter the office suite closed) is to be stored
// as a document of the active patient; `unlock_patient`: the sender locked
// the patient for it.
struct cImportDocumentFromFile {
    static constexpr std::string_view signal = "import_document_from_file";
    std::string filename{};
    std::string document_type{};
    bool unlock_patient = false;

    static constexpr auto fields = std::tuple{field("filename", &cImportDocumentFromFile::filename),
                                              field("document_type", &cImportDocumentFromFile::document_type),
                                              field("unlock_patient", &cImportDocumentFromFile::unlock_patient)};
};

// A notebook plugin is to be raised: its class name or its tab name.
struct cDisplayWidget {
    static constexpr std::string_view signal = "display_widget";
    std::string name{};
    std::optional<std::string> sort_mode{};  // "review": documents by review state

    static constexpr auto fields = std::tuple{field("name", &cDisplayWidget::name, eForm::required),
                                              field("sort_mode", &cDisplayWidget::sort_mode)};
};

// A notebook plugin was loaded; with its menu entry when it asked for one.
struct cPluginLoaded {
    static constexpr std::string_view signal = "plugin_loaded";
    std::string plugin_name{};
    std::string class_name{};
    std::optional<std::string> menu_name{};
    std::optional<std::string> menu_item_name{};
    std::optional<std::string> menu_help_string{};

    static constexpr auto fields = std::tuple{
        field("plugin_name", &cPluginLoaded::plugin_name), field("class_name", &cPluginLoaded::class_name),
        field("menu_name", &cPluginLoaded::menu_name), field("menu_item_name", &cPluginLoaded::menu_item_name),
        field("menu_help_string", &cPluginLoaded::menu_help_string)};
};

// The user's attention is needed (new inbox messages).
struct cRequestUserAttention {
    static constexpr std::string_view signal = "request_user_attention";
    std::optional<std::string> msg{};
    bool urgent = false;

    static constexpr auto fields =
        std::tuple{field("msg", &cRequestUserAttention::msg), field("urgent", &cRequestUserAttention::urgent)};
};

// Clinical items were changed by an import.
struct cClinItemUpdated {
    static constexpr std::string_view signal = "clin_item_updated";
    static constexpr auto fields = std::tuple{};
};

// The server goes down for maintenance soon: the notification listener's
// event, which names the sending server process; the GUI checks it before
// it believes the warning (any account that may connect can notify).
struct cMaintenanceWarning {
    static constexpr std::string_view signal = "db_maintenance_warning";
    bool originated_in_database = false;
    std::optional<int> sending_backend_pid{};
    std::optional<int> listener_pid{};

    static constexpr auto fields =
        std::tuple{field("originated_in_database", &cMaintenanceWarning::originated_in_database),
                   field("listener_pid", &cMaintenanceWarning::listener_pid),
                   field("sending_backend_pid", &cMaintenanceWarning::sending_backend_pid),
                   constant("pk_identity", std::string_view())};
};

// The server is about to disconnect its clients; the listener passes it
// on for whoever connects to it.
struct cMaintenanceDisconnect {
    static constexpr std::string_view signal = "db_maintenance_disconnect";
    std::optional<int> sending_backend_pid{};
    std::optional<int> listener_pid{};

    static constexpr auto fields = std::tuple{
        constant("originated_in_database", true), field("listener_pid", &cMaintenanceDisconnect::listener_pid),
        field("sending_backend_pid", &cMaintenanceDisconnect::sending_backend_pid),
        constant("pk_identity", std::string_view())};
};

}  // namespace qzDispatcher
