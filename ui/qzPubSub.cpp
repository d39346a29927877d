/*
 * Delivers messages by topic to the subscribed receivers, synchronously on the sender's thread.
 * The bus keeps the entries in shared state, while a cSubscription holds its entry and a weak
 * reference to that state, so it may outlive the bus. The bus mutex guards the lists, an entry's
 * call mutex the run of its receiver. The bus mutex is never held while a receiver runs, which
 * lets a receiver subscribe, send or unsubscribe from within its call.
 */
#include "qzPubSub.hpp"

#include "qzLog2.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace qzPubSub {

namespace {
const qzLog2::cLogger _log("qz.ui");
}

namespace detail {

struct cEntry {
    std::string topic;  // empty for a receiver of all topics
    bool all_topics = false;
    cReceiver receiver;
    // Atomic because active() and receiver_count() read it without the call mutex.
    std::atomic<bool> active{true};
    // Held while the receiver runs, so that unsubscribing from another thread
    // waits for the call to end; recursive so a receiver may unsubscribe itself.
    std::recursive_mutex call_mutex;
};

struct cBusState {
    mutable std::mutex mutex;
    std::map<std::string, std::vector<std::shared_ptr<cEntry>>, std::less<>> topics;
    std::vector<std::shared_ptr<cEntry>> all_topics;

    void remove(const std::shared_ptr<cEntry>& entry)
    {
        std::lock_guard lock(mutex);
        // Compares pointers, so of two subscriptions to the same topic only the one being ended
        // goes.
        auto drop = [&entry](std::vector<std::shared_ptr<cEntry>>& v) { std::erase(v, entry); };
        if (entry->all_topics) {
            drop(all_topics);
            return;
        }
        if (auto it = topics.find(entry->topic); it != topics.end()) {
            drop(it->second);
            if (it->second.empty()) topics.erase(it);
        }
    }
};

}  // namespace detail

std::string to_text(const cValue& value) { return value.to_text(); }

const cValue* cMessage::find(const std::string& key) const
{
    auto it = m_values.find(key);
    return it == m_values.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------

cSubscription::cSubscription(std::weak_ptr<detail::cBusState> bus, std::shared_ptr<detail::cEntry> entry)
    : m_bus(std::move(bus)), m_entry(std::move(entry))
{
}

cSubscription& cSubscription::operator=(cSubscription&& other) noexcept
{
    if (this != &other) {
        // Ends the subscription held so far; the self-assignment guard keeps this from ending the
        // very one being moved.
        unsubscribe();
        m_bus = std::move(other.m_bus);
        m_entry = std::move(other.m_entry);
    }
    return *this;
}

cSubscription::~cSubscription() { unsubscribe(); }

void cSubscription::unsubscribe()
{
    if (!m_entry) return;
    {
        // Waits for a call running on another thread, so the caller must not hold a lock the
        // receiver needs. The scope ends before remove() takes the bus mutex.
        std::lock_guard call(m_entry->call_mutex);
        m_entry->active = false;
    }
    if (auto bus = m_bus.lock()) bus->remove(m_entry);
    // A send in progress still holds the entry (and so the receiver) until it
    // has stepped past it; the receiver is never called again.
    m_entry.reset();
    m_bus.reset();
}

bool cSubscription::active() const { return m_entry && m_entry->active; }

// ---------------------------------------------------------------------------

cBus::cBus() : m_state(std::make_shared<detail::cBusState>()) {}

cBus::~cBus() = default;

cSubscription cBus::subscribe(const std::string& topic, cReceiver receiver)
{
    auto entry = std::make_shared<detail::cEntry>();
    entry->topic = topic;
    entry->receiver = std::move(receiver);
    std::lock_guard lock(m_state->mutex);
    m_state->topics[topic].push_back(entry);
    return cSubscription(m_state, entry);
}

cSubscription cBus::subscribe_all(cReceiver receiver)
{
    auto entry = std::make_shared<detail::cEntry>();
    entry->all_topics = true;
    entry->receiver = std::move(receiver);
    std::lock_guard lock(m_state->mutex);
    m_state->all_topics.push_back(entry);
    return cSubscription(m_state, entry);
}

void cBus::send(const std::string& topic, const cMessage& message)
{
    std::vector<std::shared_ptr<detail::cEntry>> receivers;
    {
        // Copies the receivers and lets go of the bus mutex before calling them. One subscribed
        // during the send misses this message; one unsubscribed meanwhile is still in the copy and
        // is skipped by the active check. Topic receivers run before those of all topics.
        std::lock_guard lock(m_state->mutex);
        if (auto it = m_state->topics.find(topic); it != m_state->topics.end()) receivers = it->second;
        receivers.insert(receivers.end(), m_state->all_topics.begin(), m_state->all_topics.end());
    }
    for (const auto& entry : receivers) {
        std::lock_guard call(entry->call_mutex);
        if (!entry->active) continue;
        // A throwing receiver does not keep the message from the ones after it.
        try {
            entry->receiver(topic, message);
        } catch (...) {
            _log.exception("receiver of topic [{}] failed", topic);
        }
    }
}

std::size_t cBus::receiver_count(const std::string& topic) const
{
    std::lock_guard lock(m_state->mutex);
    auto is_active = [](const std::shared_ptr<detail::cEntry>& e) { return e->active.load(); };
    // Receivers of all topics count for every topic: with two on "a" and one for all, "a" gives 3
    // and an unknown topic 1.
    std::size_t n = std::ranges::count_if(m_state->all_topics, is_active);
    if (auto it = m_state->topics.find(topic); it != m_state->topics.end())
        n += std::ranges::count_if(it->second, is_active);
    return n;
}

cBus& bus()
{
    static cBus the_bus;
    return the_bus;
}

void send_statustext(const std::string& msg, std::optional<bool> beep)
{
    cMessage m{{"msg", msg}};
    // Left out when not given, so a receiver can tell a missing choice from an explicit false.
    if (beep) m.set("beep", *beep);
    bus().send(std::string(topic_statustext), m);
}

}  // namespace qzPubSub
