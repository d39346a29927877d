#include "qzDispatcher.hpp"

#include "qzGuiBroker.hpp"
#include "qzLog2.hpp"

#include <fmt/format.h>

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace qzDispatcher {

namespace {

const qzLog2::cLogger _log("qz.messaging");

// One per receiver identity, shared by all lists the receiver is in.
struct cSlot {
    cReceiverId id;
    std::string description;
    cReceiver::cCall call;
    cReceiver::cAlive alive;
    int connections = 0;  // entries in lists; guarded by g_mutex

    // Guards `active` and the `live` flag of this slot's entries, so that a
    // disconnect and the start of a call cannot cross.
    std::mutex m;
    std::condition_variable idle;
    int active = 0;  // calls in progress, on all threads
};

struct cEntry {
    std::shared_ptr<cSlot> slot;
    std::shared_ptr<const void> strong;  // set when strong holding was asked for
    bool gui_thread = false;             // guarded by g_mutex
    bool live = true;                    // guarded by slot->m
};

// One receiver to call for one send: the entries that brought it there tell,
// when the call is due, whether it is still connected.
struct cCall {
    std::shared_ptr<cSlot> slot;
    std::vector<std::shared_ptr<cEntry>> entries;
    bool gui_thread = false;
};

using cList = std::vector<std::shared_ptr<cEntry>>;

struct cSenderLists {
    cSender sender;
    std::map<std::string, cList, std::less<>> by_signal;
};

// Entries taken out under the lock are released only after it is let go:
// dropping a strongly held receiver may run its object's destructor, which
// may well disconnect something.
using cGarbage = std::vector<std::shared_ptr<cEntry>>;

// Namespace scope, not function-local: the registry must outlive objects
// created after start-up (a worker that still sends while it winds down).
std::mutex g_mutex;
std::map<cSender, cSenderLists> g_registry;
std::map<cReceiverId, std::shared_ptr<cSlot>> g_slots;

std::mutex g_known_mutex;
std::vector<std::string> g_known_signals = {
    "current_encounter_modified",
    "current_encounter_switched",
    "encounter_mod_db",
    "pre_patient_selection",
    "post_patient_selection",
    "patient_locked",
    "patient_unlocked",
    "import_document_from_file",
    "statustext",
    "display_widget",
    "plugin_loaded",
    "application_closing",
    "request_user_attention",
    "clin_item_updated",
    "register_pre_exit_callback",
    // The signals of typed events that have no name of their own elsewhere
    // (qzDispatcherEvents).
    "db_rows_changed",
    "active_patient_reread",
    "db_connection_lost",
    "db_maintenance_warning",
    "pre_exit",
    std::string(Any),
};

// The slots whose receivers this thread is running right now (a receiver
// that disconnects itself must not wait for its own call).
thread_local std::vector<const cSlot*> t_calling;

// Calls waiting for the GUI thread. `posted` is true while a drain task has
// been handed to call_after and has not yet taken the queue, so that a burst
// of sends costs one task.
struct cGuiCall {
    cCall call;
    std::string signal;
    std::shared_ptr<const cDelivery> delivery;  // shared by the calls of one send
};
std::mutex g_gui_mutex;
std::vector<cGuiCall> g_gui_queue;
bool g_gui_posted = false;

void print_line(std::FILE* stream, const std::string& line)
{
    std::fputs((line + "\n").c_str(), stream);
    std::fflush(stream);
}

// With g_mutex held.
void drop_entry(const std::shared_ptr<cEntry>& entry, cGarbage& garbage)
{
    const auto& slot = entry->slot;
    {
        std::lock_guard lk(slot->m);
        entry->live = false;
    }
    if (--slot->connections == 0) {
        auto it = g_slots.find(slot->id);
        if (it != g_slots.end() && it->second == slot) g_slots.erase(it);
    }
    garbage.push_back(entry);
}

// With g_mutex held.
void sweep_locked(cGarbage& garbage)
{
    for (auto s = g_registry.begin(); s != g_registry.end();) {
        const bool sender_dead = s->second.sender.dead();
        auto& lists = s->second.by_signal;
        for (auto l = lists.begin(); l != lists.end();) {
            auto& list = l->second;
            std::erase_if(list, [&](const std::shared_ptr<cEntry>& e) {
                if (!sender_dead && e->slot->alive()) return false;
                drop_entry(e, garbage);
                return true;
            });
            l = list.empty() ? lists.erase(l) : std::next(l);
        }
        s = lists.empty() ? g_registry.erase(s) : std::next(s);
    }
}

cList* find_list(const cSender& sender, std::string_view signal)
{
    auto s = g_registry.find(sender);
    if (s == g_registry.end()) return nullptr;
    auto l = s->second.by_signal.find(signal);
    return l == s->second.by_signal.end() ? nullptr : &l->second;
}

void wait_until_idle(cSlot& slot)
{
    std::unique_lock lk(slot.m);
    const auto own = std::count(t_calling.begin(), t_calling.end(), &slot);
    slot.idle.wait(lk, [&] { return slot.active <= own; });
}

// Returns whether the receiver was connected there.
bool disconnect_impl(const cReceiverId& id, const std::string& rx_description, const cWhere& where,
                     bool complain)
{
    cGarbage garbage;
    std::shared_ptr<cSlot> unconnected;
    {
        std::lock_guard lock(g_mutex);
        cList* list = find_list(where.sender, where.signal);
        if (!list) {
            if (complain) {
                _log.error("no receivers for signal {} from sender {}", where.signal, where.sender.describe());
                print_line(stdout, fmt::format("DISPATCHER ERROR: no receivers for signal {} from sender {}",
                                               where.signal, where.sender.describe()));
            }
            return false;
        }
        auto it = std::find_if(list->begin(), list->end(),
                               [&](const std::shared_ptr<cEntry>& e) { return e->slot->id == id; });
        if (it == list->end()) {
            if (complain) {
                _log.error("receiver [{}] not connected to signal [{}] from [{}]", rx_description, where.signal,
                           where.sender.describe());
                print_line(stdout, fmt::format("DISPATCHER ERROR: receiver [{}] not connected to signal [{}] from [{}]",
                                               rx_description, where.signal, where.sender.describe()));
            }
            return false;
        }
        auto entry = *it;
        list->erase(it);
        drop_entry(entry, garbage);
        if (entry->slot->connections == 0) unconnected = entry->slot;
        auto s = g_registry.find(where.sender);
        auto l = s->second.by_signal.find(where.signal);
        if (l->second.empty()) s->second.by_signal.erase(l);
        if (s->second.by_signal.empty()) g_registry.erase(s);
    }
    if (unconnected) wait_until_idle(*unconnected);
    return true;
}

void report_unknown(std::string_view signal, std::string_view printed)
{
    _log.error("unknown signal [{}]", signal);
    print_line(stdout, fmt::format("{} [{}]", printed, signal));
}

std::string current_exception_type()
{
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? detail::type_name(*t) : std::string("unknown exception");
}

// Makes one call unless every entry that brought it has been disconnected
// since; returns false when the receiver's object turned out to be gone.
bool call_receiver(const cCall& c, std::string_view signal, const cDelivery& delivery,
                   std::vector<cSendResult>* results)
{
    cSlot& slot = *c.slot;
    {
        std::lock_guard lk(slot.m);
        // Disconnected since the snapshot was taken: its object may be gone.
        if (std::none_of(c.entries.begin(), c.entries.end(), [](const auto& e) { return e->live; })) return true;
        ++slot.active;
    }
    bool alive = true;
    t_calling.push_back(&slot);
    try {
        auto result = slot.call(delivery);
        if (!result) {
            alive = false;
        } else if (results) {
            results->push_back({slot.id, std::move(*result)});
        }
    } catch (const std::exception& e) {
        const auto type = detail::type_name(typeid(e));
        _log.critical("{}, <{}>", type, e.what());
        _log.critical("calling <{}> failed", slot.description);
        print_line(stderr, fmt::format("calling <{}> failed for signal [{}]: {}, <{}>", slot.description, signal,
                                       type, e.what()));
    } catch (...) {
        const auto type = current_exception_type();
        _log.critical("{}, <{}>", type, "?");
        _log.critical("calling <{}> failed", slot.description);
        print_line(stderr, fmt::format("calling <{}> failed for signal [{}]: {}", slot.description, signal, type));
    }
    t_calling.pop_back();
    {
        std::lock_guard lk(slot.m);
        --slot.active;
    }
    slot.idle.notify_all();
    return alive;
}

// Runs, on the GUI thread, every call queued until now.
void drain_gui_queue()
{
    std::vector<cGuiCall> batch;
    {
        std::lock_guard lock(g_gui_mutex);
        batch.swap(g_gui_queue);
        g_gui_posted = false;
    }
    bool found_dead = false;
    for (const auto& q : batch) found_dead = !call_receiver(q.call, q.signal, *q.delivery, nullptr) || found_dead;
    // Released here, outside every lock: the batch may hold the last strong
    // reference to a receiver's object.
    batch.clear();
    if (found_dead) sweep();
}

// Handed to call_after with the drain task. When the task is dropped unrun
// (the event loop ended), the next call queued posts a new one.
struct cDrainTicket {
    bool ran = false;
    cDrainTicket() = default;
    cDrainTicket(const cDrainTicket&) = delete;
    cDrainTicket& operator=(const cDrainTicket&) = delete;
    ~cDrainTicket()
    {
        if (ran) return;
        std::lock_guard lock(g_gui_mutex);
        g_gui_posted = false;
    }
};

void queue_for_gui(std::vector<cCall> calls, std::string_view signal, const std::shared_ptr<const cDelivery>& delivery)
{
    bool post = false;
    {
        std::lock_guard lock(g_gui_mutex);
        for (auto& c : calls) g_gui_queue.push_back({std::move(c), std::string(signal), delivery});
        post = !std::exchange(g_gui_posted, true);
    }
    // Outside the lock: a direct runner (tests) drains at once.
    if (post) {
        auto ticket = std::make_shared<cDrainTicket>();
        qzGuiBroker::call_after([ticket] {
            ticket->ran = true;
            drain_gui_queue();
        });
    }
}

}  // namespace

namespace detail {

std::string type_name(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string address(const void* p)
{
    return fmt::format("{}", p);
}

void throw_wrong_type(std::string_view name, const std::type_info& held, const std::type_info& wanted)
{
    throw std::invalid_argument(fmt::format("keyword argument [{}] holds <{}>, not <{}>", name, type_name(held),
                                            type_name(wanted)));
}

}  // namespace detail

std::string cSender::describe() const
{
    switch (m_kind) {
    case eKind::any: return "Any";
    case eKind::none: return "None";
    case eKind::object: return "<object at " + detail::address(m_key) + ">";
    }
    return {};
}

cReceiver receiver(std::weak_ptr<const void> lifetime, std::string name, cReceiverFn fn)
{
    auto token = lifetime.lock();
    if (!token || !fn) return {};
    const void* key = token.get();
    std::string description = name + " of <object at " + detail::address(key) + ">";
    return cReceiver(
        {key, std::move(name)}, std::move(description),
        [lifetime, fn = std::move(fn)](const cDelivery& d) -> std::optional<std::any> {
            auto alive = lifetime.lock();
            if (!alive) return std::nullopt;
            return fn(d.kwargs());
        },
        [lifetime] { return !lifetime.expired(); }, lifetime);
}

cReceiver receiver(std::string name, cReceiverFn fn)
{
    if (!fn) return {};
    std::string description = name;
    return cReceiver(
        {nullptr, std::move(name)}, std::move(description),
        [fn = std::move(fn)](const cDelivery& d) -> std::optional<std::any> { return fn(d.kwargs()); },
        [] { return true; }, {});
}

void connect(const cReceiver& rx, const cConnectOptions& opts)
{
    if (rx.empty()) throw std::invalid_argument("qzDispatcher.connect(): must define <receiver>");
    if (!is_known_signal(opts.signal)) {
        _log.error("unknown signal [{}]", opts.signal);
        print_line(stdout, fmt::format("DISPATCHER WARNING: connect(): unknown signal [{}]", opts.signal));
    }

    cGarbage garbage;
    std::shared_ptr<const void> old_strong;
    std::lock_guard lock(g_mutex);

    auto found = g_slots.find(rx.id());
    if (found != g_slots.end() && !found->second->alive()) {
        // A dead receiver whose object's address has been taken by a new one.
        sweep_locked(garbage);
        found = g_slots.find(rx.id());
    }
    std::shared_ptr<cSlot> slot;
    if (found != g_slots.end()) {
        slot = found->second;
    } else {
        slot = std::make_shared<cSlot>();
        slot->id = rx.id();
        slot->description = rx.description();
        slot->call = rx.call();
        slot->alive = rx.alive();
        g_slots.emplace(slot->id, slot);
    }

    auto s = g_registry.find(opts.sender);
    if (s != g_registry.end() && s->second.sender.dead()) {
        sweep_locked(garbage);
        s = g_registry.end();
    }
    if (s == g_registry.end()) s = g_registry.insert_or_assign(opts.sender, cSenderLists{opts.sender, {}}).first;
    cList& list = s->second.by_signal[opts.signal];

    std::shared_ptr<const void> strong = opts.weak ? nullptr : rx.keeper();
    auto it = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<cEntry>& e) { return e->slot == slot; });
    if (it != list.end()) {
        // Connecting again moves the receiver to the end.
        auto entry = *it;
        list.erase(it);
        old_strong = std::exchange(entry->strong, std::move(strong));
        entry->gui_thread = opts.gui_thread;
        list.push_back(std::move(entry));
    } else {
        auto entry = std::make_shared<cEntry>();
        entry->slot = slot;
        entry->strong = std::move(strong);
        entry->gui_thread = opts.gui_thread;
        ++slot->connections;
        list.push_back(std::move(entry));
    }
}

void disconnect(const cReceiver& rx, const cWhere& where)
{
    if (rx.empty()) throw std::invalid_argument("qzDispatcher.disconnect(): must define <receiver>");
    if (!is_known_signal(where.signal)) report_unknown(where.signal, "DISPATCHER ERROR: disconnect(): unknown signal");
    disconnect_impl(rx.id(), rx.description(), where, true);
}

cDelivery::cDelivery(cKwargs kwargs) : m_kwargs(std::move(kwargs)), m_named(true) {}

void cDelivery::address(std::string_view signal, const cSender& sender)
{
    m_signal = signal;
    m_sender = sender;
    if (m_named) {
        m_kwargs.insert_or_assign("signal", m_signal);
        m_kwargs.insert_or_assign("sender", m_sender);
    }
}

const cKwargs& cDelivery::kwargs() const
{
    if (m_named) return m_kwargs;
    std::call_once(m_derived, [this] {
        m_kwargs = derive();
        m_kwargs.insert_or_assign("signal", m_signal);
        m_kwargs.insert_or_assign("sender", m_sender);
    });
    return m_kwargs;
}

namespace {

// The receivers of one send, each once at its first place: (sender,
// signal), (sender, Any), (Any, signal), (Any, Any); the named signal of a
// typed send before its own at either sender.
std::vector<cCall> gather(std::string_view named, std::string_view signal, const cSender& sender)
{
    std::vector<cCall> calls;
    cGarbage garbage;
    std::lock_guard lock(g_mutex);
    sweep_locked(garbage);
    const cSender any = cSender::any();
    const std::pair<const cSender*, std::string_view> order[] = {{&sender, named}, {&sender, signal}, {&sender, Any},
                                                                 {&any, named},    {&any, signal},    {&any, Any}};
    for (std::size_t i = 0; i < std::size(order); ++i) {
        const auto& [snd, sig] = order[i];
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j) seen = seen || (*order[j].first == *snd && order[j].second == sig);
        if (seen) continue;
        const cList* list = find_list(*snd, sig);
        if (!list) continue;
        for (const auto& entry : *list) {
            auto c = std::find_if(calls.begin(), calls.end(), [&](const cCall& x) { return x.slot == entry->slot; });
            if (c == calls.end()) {
                calls.push_back({entry->slot, {entry}, entry->gui_thread});
            } else {
                c->entries.push_back(entry);
                c->gui_thread = c->gui_thread || entry->gui_thread;
            }
        }
    }
    return calls;
}

std::vector<cSendResult> deliver(const std::shared_ptr<cDelivery>& delivery, std::string_view signal,
                                 std::string_view named, const cSender& sender)
{
    delivery->address(named, sender);
    auto calls = gather(named, signal, sender);

    // Queued before the direct calls run, so that what those send on in turn
    // reaches the GUI thread after this.
    std::vector<cCall> direct;
    std::vector<cCall> for_gui;
    for (auto& c : calls) (c.gui_thread ? for_gui : direct).push_back(std::move(c));
    // The queue shares the delivery: a direct runner may have drained it
    // before the direct calls run.
    if (!for_gui.empty()) queue_for_gui(std::move(for_gui), named, delivery);

    std::vector<cSendResult> results;
    bool found_dead = false;
    for (const auto& c : direct) found_dead = !call_receiver(c, named, *delivery, &results) || found_dead;
    if (found_dead) sweep();
    return results;
}

}  // namespace

std::vector<cSendResult> send(std::string_view signal, cKwargs kwargs, const cSender& sender)
{
    if (!is_known_signal(signal)) report_unknown(signal, "DISPATCHER ERROR: send(): unknown signal");
    return deliver(std::make_shared<cDelivery>(std::move(kwargs)), signal, signal, sender);
}

namespace detail {

std::vector<cSendResult> send(std::shared_ptr<cDelivery> delivery, std::string_view signal, std::string_view named,
                              const cSender& sender)
{
    if (!is_known_signal(named)) report_unknown(named, "DISPATCHER ERROR: send(): unknown signal");
    return deliver(delivery, signal, named, sender);
}

}  // namespace detail

std::vector<cReceiverId> receivers(const cWhere& where)
{
    std::vector<cReceiverId> ids;
    std::lock_guard lock(g_mutex);
    if (const cList* list = find_list(where.sender, where.signal)) {
        for (const auto& e : *list) ids.push_back(e->slot->id);
    }
    return ids;
}

void sweep()
{
    cGarbage garbage;
    std::lock_guard lock(g_mutex);
    sweep_locked(garbage);
}

std::size_t pending_gui_calls()
{
    std::lock_guard lock(g_gui_mutex);
    return g_gui_queue.size();
}

std::vector<std::string> known_signals()
{
    std::lock_guard lock(g_known_mutex);
    return g_known_signals;
}

bool is_known_signal(std::string_view name)
{
    std::lock_guard lock(g_known_mutex);
    return std::find(g_known_signals.begin(), g_known_signals.end(), name) != g_known_signals.end();
}

void add_known_signal(std::string name)
{
    std::lock_guard lock(g_known_mutex);
    if (std::find(g_known_signals.begin(), g_known_signals.end(), name) == g_known_signals.end()) {
        g_known_signals.push_back(std::move(name));
    }
}

cConnection::cConnection(cReceiver rx, const cConnectOptions& opts)
    : m_id(rx.id()), m_where{opts.signal, opts.sender}
{
    connect(rx, opts);
    m_connected = true;
}

cConnection::cConnection(std::pair<std::shared_ptr<const void>, cReceiver> own, const cConnectOptions& opts)
    : cConnection(std::move(own.second), opts)
{
    m_token = std::move(own.first);
}

cConnection::cConnection(cConnection&& other) noexcept
    : m_token(std::move(other.m_token)), m_id(std::move(other.m_id)), m_where(std::move(other.m_where)),
      m_connected(std::exchange(other.m_connected, false))
{
}

cConnection& cConnection::operator=(cConnection&& other) noexcept
{
    if (this != &other) {
        disconnect();
        m_token = std::move(other.m_token);
        m_id = std::move(other.m_id);
        m_where = std::move(other.m_where);
        m_connected = std::exchange(other.m_connected, false);
    }
    return *this;
}

cConnection::~cConnection()
{
    disconnect();
}

void cConnection::disconnect()
{
    if (!std::exchange(m_connected, false)) return;
    // Quietly: the entry may already be gone with a dead sender.
    disconnect_impl(m_id, {}, m_where, false);
    m_token.reset();
}

void keep_for_process(cConnection connection)
{
    // Never destroyed, and reachable from here to the end: a connection only
    // pointed to by an unused static would look lost to a leak checker.
    static std::mutex mutex;
    static auto* kept = new std::vector<cConnection>;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(connection));
}

std::string describe_argument(const std::any& v)
{
    if (const auto* s = std::any_cast<std::string>(&v)) return *s;
    if (const auto* c = std::any_cast<const char*>(&v)) return *c ? *c : "";
    if (const auto* b = std::any_cast<bool>(&v)) return *b ? "true" : "false";
    if (const auto* i = std::any_cast<int>(&v)) return std::to_string(*i);
    if (const auto* l = std::any_cast<long>(&v)) return std::to_string(*l);
    if (const auto* ll = std::any_cast<long long>(&v)) return std::to_string(*ll);
    if (const auto* d = std::any_cast<double>(&v)) return fmt::format("{}", *d);
    if (!v.has_value()) return "None";
    return "<" + detail::type_name(v.type()) + ">";
}

}  // namespace qzDispatcher
