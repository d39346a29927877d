#include "qzPubSub.hpp"

#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace qzPubSub {

namespace {

using qzDispatcher::cKwargs;
using qzDispatcher::cSender;

// One alternative of the value's storage after the other.
template <std::size_t I = 1>
std::optional<cValue> stored_kind(const std::any& a)
{
    using cStorage = cValue::cStorage;
    if constexpr (I == std::variant_size_v<cStorage>) {
        return std::nullopt;
    } else {
        if (const auto* p = std::any_cast<std::variant_alternative_t<I, cStorage>>(&a)) return cValue(*p);
        return stored_kind<I + 1>(a);
    }
}

template <class T, class... Rest>
std::optional<cValue> number(const std::any& a)
{
    if (const auto* p = std::any_cast<T>(&a)) return cValue(*p);
    if constexpr (sizeof...(Rest) > 0) {
        return number<Rest...>(a);
    } else {
        return std::nullopt;
    }
}

// Senders write plain C++ values ("msg" as a C string, a count as int).
std::optional<cValue> as_value(const std::any& a)
{
    if (!a.has_value()) return cValue();
    if (const auto* v = std::any_cast<cValue>(&a)) return *v;
    if (auto v = stored_kind(a)) return v;
    if (const auto* s = std::any_cast<const char*>(&a)) return cValue(*s);
    if (const auto* s = std::any_cast<char*>(&a)) return cValue(static_cast<const char*>(*s));
    if (const auto* s = std::any_cast<std::string_view>(&a)) return cValue(std::string(*s));
    return number<int, unsigned, long, unsigned long, long long, unsigned long long, short, unsigned short, float>(a);
}

}  // namespace

std::string to_text(const cValue& value) { return value.to_text(); }

const cValue* cMessage::find(const std::string& key) const
{
    auto it = m_values.find(key);
    return it == m_values.end() ? nullptr : &it->second;
}

cKwargs to_kwargs(const cMessage& message)
{
    cKwargs kwargs;
    for (const auto& [key, value] : message.values()) {
        kwargs.emplace(key, std::visit(
                                [](const auto& held) -> std::any {
                                    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>)
                                        return {};
                                    else
                                        return held;
                                },
                                value.storage()));
    }
    return kwargs;
}

cMessage to_message(const cKwargs& kwargs)
{
    cMessage message;
    for (const auto& [key, any] : kwargs) {
        if (key == "signal" || key == "sender") continue;
        if (auto value = as_value(any)) message.set(key, std::move(*value));
    }
    return message;
}

// ---------------------------------------------------------------------------

cBus::cBus() : m_token(std::make_shared<const char>('\0')) {}

cBus::cBus(cProcessWide) {}

cBus::~cBus() = default;

cSender cBus::sending() const
{
    return m_token ? cSender::object(m_token) : cSender::none();
}

cSender cBus::listening() const
{
    return m_token ? cSender::object(m_token) : cSender::any();
}

cSubscription cBus::subscribe(const std::string& topic, cReceiver receiver)
{
    if (!receiver) throw std::invalid_argument("qzPubSub.subscribe(): must define <receiver>");
    return cSubscription(qzDispatcher::cConnection(
        [fn = std::move(receiver)](const cKwargs& kw) {
            fn(qzDispatcher::kw_get<std::string>(kw, "signal").value_or(""), to_message(kw));
        },
        {.signal = topic, .sender = listening()}));
}

cSubscription cBus::subscribe_all(cReceiver receiver)
{
    return subscribe(std::string(qzDispatcher::Any), std::move(receiver));
}

void cBus::send(const std::string& topic, const cMessage& message)
{
    qzDispatcher::send(topic, to_kwargs(message), sending());
}

std::size_t cBus::receiver_count(const std::string& topic) const
{
    // The lists a send visits (qzDispatcher::send), each receiver once.
    qzDispatcher::sweep();
    const cSender from = sending();
    const std::string any(qzDispatcher::Any);
    std::set<qzDispatcher::cReceiverId> reached;
    for (const auto& sender : {from, cSender::any()}) {
        for (const auto& signal : {topic, any}) {
            for (auto& id : qzDispatcher::receivers({.signal = signal, .sender = sender})) reached.insert(std::move(id));
        }
    }
    return reached.size();
}

cBus& bus()
{
    static cBus the_bus{cBus::cProcessWide{}};
    return the_bus;
}

void send_statustext(const std::string& msg, bool beep)
{
    qzDispatcher::send(topic_statustext, {{"msg", msg}, {"beep", beep}});
}

}  // namespace qzPubSub
