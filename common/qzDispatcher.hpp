#pragma once
// In-process signals: code announces a named event without knowing who
// listens; every matching receiver runs at once, in the sending thread,
// unless it asked to be called on the GUI thread (below).
//
// A receiver gets the keyword arguments of a send as one map of typed values
// (always with "signal", the name, and "sender", a cSender) and reads what it
// needs with kw_get<T>().
//
// Receivers are held weakly: one whose object is gone is never called again
// and drops out of the registry at the next send. A receiver has an identity
// (a function's address, or object plus operation), so connecting the same
// one twice keeps one entry and moves it to the end of its list.
//
//   // an object owned by a shared_ptr, with a member operation
//   qzDispatcher::connect(qzDispatcher::receiver(self, &cInbox::on_inbox_mod_db),
//                         {.signal = "message_inbox_mod_db"});
//
//   // a GUI view: a connection that undoes itself when the view goes
//   m_on_status = qzDispatcher::cConnection(
//       [this](const qzDispatcher::cKwargs& kw) { show(qzDispatcher::kw_get<std::string>(kw, "msg")); },
//       {.signal = "statustext"});
//
//   qzDispatcher::send("statustext", {{"msg", text}, {"beep", false}});
//
// A receiver that touches the GUI asks for GUI-thread delivery when it
// connects; a send from any thread then queues its call instead of making it:
//
//   m_on_status = qzDispatcher::cConnection(
//       [this](const qzDispatcher::cKwargs& kw) { show(kw); },
//       {.signal = "statustext", .gui_thread = true});
//
// Queued calls wait in one locked queue. The first call queued while none is
// waiting hands one task to qzGuiBroker::call_after; that task runs, on the
// GUI thread, every call queued until it starts, in the order they were
// queued. A burst of sends thus costs one round through the event loop.
//
// Typed events (qzDispatcherEvents.hpp) travel on the same signals: a typed
// send hands its struct to typed subscribers as it is, and the keyword
// arguments named receivers get are derived from it, once per send and only
// when a named receiver is among those called.
//
// The registry is locked; receivers are always called outside the lock, so
// they may connect, disconnect and send themselves. Receivers connected
// during a send are not called by it; receivers disconnected during a send
// are not called after their disconnection, and neither are receivers
// disconnected while their call waits in the GUI queue.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qzDispatcher {

// The wildcard signal name: every signal.
inline constexpr std::string_view Any = "Any";

// Who sends: the wildcard (every sender, the default when connecting), the
// anonymous sender (the default when sending), or an object. An object with
// a lifetime token is held weakly: when the token expires its entries go.
class cSender {
public:
    static cSender any() { return cSender(eKind::any, nullptr, {}, false); }
    static cSender none() { return cSender(eKind::none, nullptr, {}, false); }
    static cSender object(const void* key, std::weak_ptr<const void> lifetime = {})
    {
        const bool has_lifetime = !lifetime.expired();
        return cSender(eKind::object, key, std::move(lifetime), has_lifetime);
    }
    template <class T>
    static cSender object(const std::shared_ptr<T>& obj)
    {
        return object(static_cast<const void*>(obj.get()), std::weak_ptr<const void>(obj));
    }

    bool is_any() const { return m_kind == eKind::any; }
    bool is_none() const { return m_kind == eKind::none; }
    const void* key() const { return m_key; }
    // An object sender whose lifetime token has expired.
    bool dead() const { return m_has_lifetime && m_lifetime.expired(); }
    // "Any", "None" or the object's address.
    std::string describe() const;

    // Same sender: same kind and same object.
    bool operator==(const cSender& other) const { return m_kind == other.m_kind && m_key == other.m_key; }
    bool operator<(const cSender& other) const
    {
        return m_kind != other.m_kind ? m_kind < other.m_kind : std::less<const void*>()(m_key, other.m_key);
    }

private:
    enum class eKind { any, none, object };
    cSender(eKind kind, const void* key, std::weak_ptr<const void> lifetime, bool has_lifetime)
        : m_kind(kind), m_key(key), m_lifetime(std::move(lifetime)), m_has_lifetime(has_lifetime)
    {
    }

    eKind m_kind;
    const void* m_key;
    std::weak_ptr<const void> m_lifetime;
    bool m_has_lifetime;
};

// The keyword arguments of one send.
using cKwargs = std::map<std::string, std::any, std::less<>>;

// The argument `name`, or nothing when it is absent or empty (a send that
// passes "no value"). A value of another type is a programming error: it
// throws std::invalid_argument naming the key. A text given as a C string
// is read as std::string too.
template <class T>
std::optional<T> kw_get(const cKwargs& kwargs, std::string_view name);

// What one send hands its receivers: its keyword arguments (always with
// "signal" and "sender"), and for a typed send the event itself. A typed
// send derives the keyword arguments on first use, once, on whichever
// thread asks first; a named send carries them as given.
class cDelivery {
public:
    // A named send.
    explicit cDelivery(cKwargs kwargs);
    virtual ~cDelivery() = default;
    cDelivery(const cDelivery&) = delete;
    cDelivery& operator=(const cDelivery&) = delete;

    // The event a typed send of E carries; null for a named send and for an
    // event of another type.
    template <class E>
    const E* event() const
    {
        const std::type_info* type = event_type();
        return type && *type == typeid(E) ? static_cast<const E*>(event_address()) : nullptr;
    }
    const cKwargs& kwargs() const;

    // Set by send() before any receiver runs.
    void address(std::string_view signal, const cSender& sender);

protected:
    cDelivery() = default;

private:
    virtual const std::type_info* event_type() const { return nullptr; }
    virtual const void* event_address() const { return nullptr; }
    // The event's keyword arguments, without "signal" and "sender".
    virtual cKwargs derive() const { return {}; }

    std::string m_signal;
    cSender m_sender = cSender::none();
    mutable std::once_flag m_derived;
    mutable cKwargs m_kwargs;
    bool m_named = false;
};

// What identifies a receiver: the object (or function) and the operation.
struct cReceiverId {
    const void* object = nullptr;
    std::string operation;
    auto operator<=>(const cReceiverId&) const = default;
};

using cReceiverFn = std::function<std::any(const cKwargs&)>;

// A receiver ready to connect: its identity, a readable name for the log,
// and how to call it while its object lives. Made by the receiver() helpers.
class cReceiver {
public:
    cReceiver() = default;
    // Empty: nothing to call (connect() refuses it).
    bool empty() const { return !m_call; }
    const cReceiverId& id() const { return m_id; }
    const std::string& description() const { return m_description; }

    // The call: nothing when the receiver's object is gone.
    using cCall = std::function<std::optional<std::any>(const cDelivery&)>;
    // Cheap liveness test used when sweeping the registry.
    using cAlive = std::function<bool()>;

    cReceiver(cReceiverId id, std::string description, cCall call, cAlive alive,
              std::weak_ptr<const void> keeper)
        : m_id(std::move(id)), m_description(std::move(description)), m_call(std::move(call)),
          m_alive(std::move(alive)), m_keeper(std::move(keeper))
    {
    }

    const cCall& call() const { return m_call; }
    const cAlive& alive() const { return m_alive; }
    // What strong holding keeps alive (null when there is nothing to hold).
    // A cReceiver itself holds nothing: keeping one does not keep its object.
    std::shared_ptr<const void> keeper() const { return m_keeper.lock(); }

private:
    cReceiverId m_id;
    std::string m_description;
    cCall m_call;
    cAlive m_alive;
    std::weak_ptr<const void> m_keeper;
};

namespace detail {
template <class F>
std::any call_to_any(F&& f, const cKwargs& kw)
{
    using R = std::invoke_result_t<F, const cKwargs&>;
    if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(f), kw);
        return {};
    } else {
        return std::any(std::invoke(std::forward<F>(f), kw));
    }
}
// The bytes of a member function pointer with its class: equal for the same
// operation of the same class (such pointers cannot be ordered otherwise).
template <class C, class Op>
std::string operation_key(Op op)
{
    std::string key = typeid(C).name();
    key += '#';
    key.append(reinterpret_cast<const char*>(&op), sizeof op);
    return key;
}
std::string type_name(const std::type_info& type);
std::string address(const void* p);
}  // namespace detail

// A free function; identified by its address, lives for ever.
template <class R>
cReceiver receiver(R (*fn)(const cKwargs&))
{
    if (!fn) return {};
    const void* key = reinterpret_cast<const void*>(fn);
    return cReceiver(
        {key, "function"}, "function at " + detail::address(key),
        [fn](const cDelivery& d) -> std::optional<std::any> { return detail::call_to_any(fn, d.kwargs()); },
        [] { return true; }, {});
}

// An operation of an object owned by a shared_ptr; held weakly on the object.
template <class C, class Op>
    requires std::is_member_function_pointer_v<Op> && std::is_invocable_v<Op, C&, const cKwargs&>
cReceiver receiver(const std::shared_ptr<C>& obj, Op op)
{
    if (!obj || !op) return {};
    std::weak_ptr<C> weak = obj;
    return cReceiver(
        {static_cast<const void*>(obj.get()), detail::operation_key<C>(op)},
        "operation of <" + detail::type_name(typeid(C)) + "> at " + detail::address(obj.get()),
        [weak, op](const cDelivery& d) -> std::optional<std::any> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return detail::call_to_any([&](const cKwargs& k) { return std::invoke(op, *self, k); }, d.kwargs());
        },
        [weak] { return !weak.expired(); }, obj);
}

// An operation of an object whose life is marked by a token it owns (a GUI
// view holds a shared_ptr member and hands out weak copies of it). The
// token only tells whether the object is still there; for receivers that may
// run on another thread prefer cConnection, whose destructor also waits for a
// call in progress.
template <class C, class Op>
    requires std::is_member_function_pointer_v<Op> && std::is_invocable_v<Op, C&, const cKwargs&>
cReceiver receiver(C* obj, Op op, std::weak_ptr<const void> lifetime)
{
    auto token = lifetime.lock();
    if (!obj || !op || !token) return {};
    return cReceiver(
        {static_cast<const void*>(obj), detail::operation_key<C>(op)},
        "operation of <" + detail::type_name(typeid(C)) + "> at " + detail::address(obj),
        [obj, op, lifetime](const cDelivery& d) -> std::optional<std::any> {
            auto alive = lifetime.lock();
            if (!alive) return std::nullopt;
            return detail::call_to_any([&](const cKwargs& k) { return std::invoke(op, *obj, k); }, d.kwargs());
        },
        [lifetime] { return !lifetime.expired(); }, std::move(token));
}

// A callable held by a shared_ptr; identified by its address, held weakly.
template <class F>
cReceiver receiver(const std::shared_ptr<F>& callable)
{
    if (!callable) return {};
    std::weak_ptr<F> weak = callable;
    return cReceiver(
        {static_cast<const void*>(callable.get()), "callable"},
        "callable <" + detail::type_name(typeid(F)) + "> at " + detail::address(callable.get()),
        [weak](const cDelivery& d) -> std::optional<std::any> {
            auto f = weak.lock();
            if (!f) return std::nullopt;
            return detail::call_to_any(*f, d.kwargs());
        },
        [weak] { return !weak.expired(); }, callable);
}

// A callable belonging to the owner of `lifetime`, identified by the owner
// and a name the owner chooses ("on_post_patient_selection").
cReceiver receiver(std::weak_ptr<const void> lifetime, std::string name, cReceiverFn fn);

// A callable that belongs to nothing, identified by its name alone; it stays
// until it is disconnected (the debug monitor, a tool).
cReceiver receiver(std::string name, cReceiverFn fn);

// The same for callables that return something else, or nothing.
template <class F>
    requires std::is_invocable_v<F&, const cKwargs&> && (!std::is_convertible_v<F, cReceiverFn>)
cReceiver receiver(std::weak_ptr<const void> lifetime, std::string name, F fn)
{
    return receiver(std::move(lifetime), std::move(name),
                    cReceiverFn([f = std::move(fn)](const cKwargs& kw) mutable { return detail::call_to_any(f, kw); }));
}
template <class F>
    requires std::is_invocable_v<F&, const cKwargs&> && (!std::is_convertible_v<F, cReceiverFn>)
cReceiver receiver(std::string name, F fn)
{
    return receiver(std::move(name),
                    cReceiverFn([f = std::move(fn)](const cKwargs& kw) mutable { return detail::call_to_any(f, kw); }));
}

struct cConnectOptions {
    std::string signal{Any};
    cSender sender = cSender::any();
    // False: the registry keeps the receiver's object alive until disconnected.
    bool weak = true;
    // True: the receiver is called on the GUI thread (see above), never on
    // the sender's stack, also when the sender is the GUI thread itself.
    bool gui_thread = false;
};

struct cWhere {
    std::string signal{Any};
    cSender sender = cSender::any();
};

// Throws std::invalid_argument for an empty receiver. An unknown signal name
// is reported on the log and the standard output and connected all the same.
void connect(const cReceiver& rx, const cConnectOptions& opts = {});

// Takes the receiver out of the list of (sender, signal); complains on the
// log and the standard output when it is not there. When this was its last
// connection, waits until calls of it running on other threads have ended.
void disconnect(const cReceiver& rx, const cWhere& where = {});

struct cSendResult {
    cReceiverId receiver;
    std::any result;  // empty for receivers that return nothing
};

// Calls the receivers of (sender, signal), (sender, Any), (Any, signal),
// (Any, Any) in this order, each in its order of connection and each once.
// A receiver that throws is logged and the others still run. Returns the
// receivers that ran without error, with their results. Receivers that asked
// for the GUI thread are queued (a receiver connected in several of these
// lists is queued when any of them asked so) and not among the results.
std::vector<cSendResult> send(std::string_view signal, cKwargs kwargs = {},
                              const cSender& sender = cSender::none());

namespace detail {
// The typed send (qzDispatcherEvents): as above, for the receivers of
// `signal` and, when the event is named otherwise for named receivers (a
// database change: "clin_narrative_mod_db"), of `named` too, whose lists
// come first.
std::vector<cSendResult> send(std::shared_ptr<cDelivery> delivery, std::string_view signal, std::string_view named,
                              const cSender& sender);
}  // namespace detail

// The receivers of one (sender, signal) list, in order (dead ones included
// until the next send or sweep).
std::vector<cReceiverId> receivers(const cWhere& where = {});

// Drops the entries of receivers and senders that are gone.
void sweep();

// A keyword argument as text, for monitors and logs: texts, truth values
// and numbers as they are, "None" for no value, else the held type's name.
std::string describe_argument(const std::any& value);

// Calls queued for the GUI thread and not yet run.
std::size_t pending_gui_calls();

// The signal names the program knows (unknown names are reported as
// probable misspellings).
std::vector<std::string> known_signals();
bool is_known_signal(std::string_view name);
// Adds a name at run time (the database change signals); once only.
void add_known_signal(std::string name);

// A connection that disconnects in its destructor. Safe to destroy during a
// send (also from within its own receiver); destroyed on one thread while its
// receiver runs on another, it waits for that call to end. Declare it after
// what the receiver uses, so that it goes first.
class cConnection {
public:
    cConnection() = default;
    // `fn` takes the keyword arguments, or the whole delivery (typed subscribers).
    template <class F>
        requires std::is_invocable_v<F&, const cKwargs&> || std::is_invocable_v<F&, const cDelivery&>
    cConnection(F fn, const cConnectOptions& opts)
        : cConnection(wrap(std::move(fn)), opts)
    {
    }
    cConnection(cReceiver rx, const cConnectOptions& opts);
    cConnection(cConnection&& other) noexcept;
    cConnection& operator=(cConnection&& other) noexcept;
    cConnection(const cConnection&) = delete;
    cConnection& operator=(const cConnection&) = delete;
    ~cConnection();

    void disconnect();
    bool connected() const { return m_connected; }

private:
    cConnection(std::pair<std::shared_ptr<const void>, cReceiver> own, const cConnectOptions& opts);
    template <class F>
    static std::pair<std::shared_ptr<const void>, cReceiver> wrap(F fn)
    {
        auto token = std::make_shared<char>('\0');
        std::weak_ptr<const void> lifetime = token;
        cReceiver rx(
            {token.get(), "connection"}, "connection of <object at " + detail::address(token.get()) + ">",
            [lifetime, f = std::move(fn)](const cDelivery& d) mutable -> std::optional<std::any> {
                auto alive = lifetime.lock();
                if (!alive) return std::nullopt;
                if constexpr (std::is_invocable_v<F&, const cDelivery&>) {
                    std::invoke(f, d);
                    return std::any();
                } else {
                    return detail::call_to_any(f, d.kwargs());
                }
            },
            [lifetime] { return !lifetime.expired(); }, lifetime);
        return {std::move(token), std::move(rx)};
    }

    // The identity of a connection made from a bare callable.
    std::shared_ptr<const void> m_token;
    // Only the identity is kept: holding the receiver itself would keep its
    // object alive (a view holding its own connection would never die).
    cReceiverId m_id;
    cWhere m_where;
    bool m_connected = false;
};

// Keeps a connection for the rest of the process (receivers that must outlive
// every static, never disconnected at exit). Any thread.
void keep_for_process(cConnection connection);

// ---------------------------------------------------------------------------

namespace detail {
[[noreturn]] void throw_wrong_type(std::string_view name, const std::type_info& held, const std::type_info& wanted);
}

template <class T>
std::optional<T> kw_get(const cKwargs& kwargs, std::string_view name)
{
    auto it = kwargs.find(name);
    if (it == kwargs.end() || !it->second.has_value()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    if constexpr (std::is_same_v<T, std::string>) {
        if (auto* c = std::any_cast<const char*>(&it->second)) return *c ? std::string(*c) : std::string();
        if (auto* c = std::any_cast<char*>(&it->second)) return *c ? std::string(*c) : std::string();
        if (auto* sv = std::any_cast<std::string_view>(&it->second)) return std::string(*sv);
    }
    detail::throw_wrong_type(name, it->second.type(), typeid(T));
}

}  // namespace qzDispatcher
