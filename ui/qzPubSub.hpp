#pragma once
// The GUI layer's publish/subscribe message bus: named topics, messages that
// are maps of typed values. The toolkit has none, so this is ours.
//
// A subscription is a handle: destroying it (or calling unsubscribe())
// guarantees that its receiver is never called again, also when that happens
// inside a send, and waits for a call in progress on another thread. A
// receiver may unsubscribe itself or others while it runs. Receivers
// subscribed during a send see the next message, not the current one.
//
// No wx here: the bus can be used and tested without a display.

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

using cReceiver = std::function<void(const std::string& topic, const cMessage& message)>;

namespace detail {
struct cBusState;
struct cEntry;
}  // namespace detail

// Move-only; unsubscribes in its destructor. A default-constructed handle is
// inactive.
class [[nodiscard]] cSubscription {
public:
    cSubscription() = default;
    cSubscription(cSubscription&&) noexcept = default;
    cSubscription& operator=(cSubscription&& other) noexcept;
    cSubscription(const cSubscription&) = delete;
    cSubscription& operator=(const cSubscription&) = delete;
    ~cSubscription();

    void unsubscribe();
    bool active() const;

private:
    friend class cBus;
    cSubscription(std::weak_ptr<detail::cBusState> bus, std::shared_ptr<detail::cEntry> entry);

    std::weak_ptr<detail::cBusState> m_bus;
    std::shared_ptr<detail::cEntry> m_entry;
};

class cBus {
public:
    cBus();
    ~cBus();
    cBus(const cBus&) = delete;
    cBus& operator=(const cBus&) = delete;

    // Receives the messages of one topic.
    cSubscription subscribe(const std::string& topic, cReceiver receiver);
    // Receives every message of every topic (the debug monitor).
    cSubscription subscribe_all(cReceiver receiver);

    // Calls the topic's receivers in the order they subscribed, then the
    // receivers of all topics. A receiver that throws is logged and the
    // others are still called.
    void send(const std::string& topic, const cMessage& message = {});

    // Receivers currently reached by `topic` (its own plus those of all topics).
    std::size_t receiver_count(const std::string& topic) const;

private:
    std::shared_ptr<detail::cBusState> m_state;
};

// The process-wide bus of the GUI layer.
cBus& bus();

// The topic on which fields post short notices for the status bar.
inline constexpr std::string_view topic_statustext = "statustext";

// Posts {msg, beep?} on "statustext" of the process bus; without `beep` the
// message carries none (and the status bar does not ring).
void send_statustext(const std::string& msg, std::optional<bool> beep = std::nullopt);

}  // namespace qzPubSub
