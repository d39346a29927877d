#pragma once
// The GUI layer's typed view of the program's one message bus, the
// dispatcher (qzDispatcher): a topic is a signal name, a message is the
// keyword arguments of a send read as typed values. A message sent here
// reaches the dispatcher's receivers of that signal, and a signal sent
// through the dispatcher reaches the subscribers of that topic: there is one
// path, not two.
//
// A subscription is a handle: destroying it (or calling unsubscribe())
// guarantees that its receiver is never called again, also when that happens
// inside a send, and waits for a call in progress on another thread. A
// receiver may unsubscribe itself or others while it runs. Receivers
// subscribed during a send see the next message, not the current one.
// Topics are signal names: one the program does not know is reported as a
// probable misspelling and delivered all the same.
//
// No wx here: the bus can be used and tested without a display.

#include "qzDispatcher.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qzPubSub {

// The program's one dynamic value; NULL is kept apart from "" and 0.
using cValue = qzValue::cValue;

// The text form of a value, for monitors and logs ("NULL" for null).
std::string to_text(const cValue& value);

class cMessage {
public:
    cMessage() = default;
    cMessage(std::initializer_list<std::pair<const std::string, cValue>> values) : m_values(values) {}

    void set(const std::string& key, cValue value) { m_values[key] = std::move(value); }
    bool has(const std::string& key) const { return m_values.contains(key); }
    const cValue* find(const std::string& key) const;

    // The value under `key` when present and of kind T, else none.
    template <class T>
    std::optional<T> get(const std::string& key) const
    {
        const cValue* v = find(key);
        if (v == nullptr) return std::nullopt;
        if (const T* p = v->get_if<T>()) return *p;
        return std::nullopt;
    }

    const std::map<std::string, cValue>& values() const { return m_values; }
    bool operator==(const cMessage&) const = default;

private:
    std::map<std::string, cValue> m_values;
};

// A message as keyword arguments: each value as the C++ type it holds (text
// as std::string, integers as std::int64_t), NULL as "no value".
qzDispatcher::cKwargs to_kwargs(const cMessage& message);
// Keyword arguments as a message, without "signal" and "sender"; "no value"
// is NULL, and an argument that is no kind of value (a callback) is left out.
cMessage to_message(const qzDispatcher::cKwargs& kwargs);

using cReceiver = std::function<void(const std::string& topic, const cMessage& message)>;

// Move-only; unsubscribes in its destructor. A default-constructed handle is
// inactive.
class [[nodiscard]] cSubscription {
public:
    cSubscription() = default;
    cSubscription(cSubscription&&) noexcept = default;
    // Ends the subscription held before.
    cSubscription& operator=(cSubscription&&) noexcept = default;
    cSubscription(const cSubscription&) = delete;
    cSubscription& operator=(const cSubscription&) = delete;
    ~cSubscription() = default;

    void unsubscribe() { m_connection.disconnect(); }
    bool active() const { return m_connection.connected(); }

private:
    friend class cBus;
    explicit cSubscription(qzDispatcher::cConnection connection) : m_connection(std::move(connection)) {}

    qzDispatcher::cConnection m_connection;
};

class cBus {
public:
    // A bus of its own (tests): its subscribers hear only its own messages;
    // the process bus's subscribers, who listen to every sender, hear them too.
    cBus();
    ~cBus();
    cBus(const cBus&) = delete;
    cBus& operator=(const cBus&) = delete;

    // Receives the messages of one topic. An empty receiver is refused
    // (std::invalid_argument).
    cSubscription subscribe(const std::string& topic, cReceiver receiver);
    // Receives every message of every topic.
    cSubscription subscribe_all(cReceiver receiver);

    // Calls the topic's receivers in the order they subscribed, then the
    // receivers of all topics. A receiver that throws is logged and the
    // others are still called.
    void send(const std::string& topic, const cMessage& message = {});

    // Receivers a send of `topic` on this bus reaches right now, those
    // connected to the dispatcher directly included.
    std::size_t receiver_count(const std::string& topic) const;

private:
    struct cProcessWide {};
    explicit cBus(cProcessWide);
    friend cBus& bus();

    qzDispatcher::cSender sending() const;
    qzDispatcher::cSender listening() const;

    // Null for the process bus, which sends anonymously and listens to all.
    std::shared_ptr<const char> m_token;
};

// The process-wide bus: the dispatcher itself.
cBus& bus();

// The signal that carries short notices for the status bar.
inline constexpr std::string_view topic_statustext = "statustext";

// Sends `statustext` with {msg, beep}. A field's notice does not ring the
// bell unless asked to (the signal's own default is to ring).
void send_statustext(const std::string& msg, bool beep = false);

}  // namespace qzPubSub
