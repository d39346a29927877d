/*
 * Carries event members into keyword arguments and back, doing the type-specific work for the
 * templates to_kwargs and from_kwargs. On the way out the argument overloads wrap a member in a
 * std::any; on the way in the read overloads look the name up, and person keys pass through
 * key_argument, which accepts several held types. An absent argument and one holding no value are
 * treated alike: the member is left as it was, so the struct's defaults survive. No state is kept
 * between calls.
 */
#include "qzDispatcherEvents.hpp"

#include "qzValue.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace qzDispatcher {

namespace {

std::optional<std::int64_t> key_from_text(std::string_view text, std::string_view name)
{
    if (text.empty()) return std::nullopt;
    std::int64_t key = 0;
    // The whole text must be the number: "12" gives 12, while "12a", " 12" and a number too large
    // for 64 bits are refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), key);
    if (error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument(fmt::format("keyword argument [{}] is no person key: [{}]", name, text));
    return key;
}

// Null unless the any holds exactly T, as any_cast does not convert; hence the separate tries for
// each integer type in key_argument.
template <class T>
const T* held(const std::any& a)
{
    return std::any_cast<T>(&a);
}

// An empty optional becomes an empty any, which has_argument and the readers take as not given.
template <class T>
std::any optional_argument(const std::optional<T>& v)
{
    return v ? std::any(*v) : std::any();
}

}  // namespace

std::optional<std::int64_t> key_argument(const cKwargs& kwargs, std::string_view name)
{
    auto it = kwargs.find(name);
    if (it == kwargs.end() || !it->second.has_value()) return std::nullopt;
    const std::any& a = it->second;
    // Named senders pass what they hold: a 64-bit key, an int, the text of
    // a change signal, a value.
    if (auto* v = held<std::int64_t>(a)) return *v;
    if (auto* v = held<int>(a)) return *v;
    if (auto* v = held<long long>(a)) return *v;
    if (auto* v = held<unsigned>(a)) return *v;
    // An optional is held as its own type, so the tries above miss it; an empty one means no key,
    // not an error.
    if (auto* v = held<std::optional<long>>(a)) return *v ? std::optional<std::int64_t>(**v) : std::nullopt;
    if (auto* v = held<std::optional<long long>>(a)) return *v ? std::optional<std::int64_t>(**v) : std::nullopt;
    if (auto* v = held<std::optional<int>>(a)) return *v ? std::optional<std::int64_t>(**v) : std::nullopt;
    if (auto* v = held<std::string>(a)) return key_from_text(*v, name);
    if (auto* v = held<const char*>(a)) return *v ? key_from_text(*v, name) : std::nullopt;
    if (auto* v = held<qzValue::cValue>(a)) {
        if (v->is_null()) return std::nullopt;
        // Text is tried before as_int so that empty text gives no key and bad text is reported
        // with the argument's name.
        if (const auto* text = v->get_if<std::string>()) return key_from_text(*text, name);
        return v->as_int();
    }
    // Other held types, a bool or a double for instance, end here.
    throw std::invalid_argument(
        fmt::format("keyword argument [{}] of unexpected type <{}>", name, detail::type_name(a.type())));
}

namespace detail {

std::any argument(const std::string& v) { return v; }
std::any argument(const std::optional<std::string>& v) { return optional_argument(v); }
std::any argument(bool v) { return v; }
std::any argument(int v) { return v; }
std::any argument(const std::optional<int>& v) { return optional_argument(v); }
std::any argument(const std::optional<std::int64_t>& v) { return optional_argument(v); }
std::any argument(const std::optional<qzLog2::eLevel>& v) { return optional_argument(v); }
// Copied into a std::string, so the argument owns its text and is found under the same type as
// other text.
std::any argument(std::string_view v) { return std::string(v); }

// Key 12 travels as "12" and no key as empty text, which key_from_text turns back into none.
std::any key_text(const std::optional<std::int64_t>& key)
{
    return key ? std::to_string(*key) : std::string();
}

bool has_argument(const cKwargs& kw, std::string_view name)
{
    auto it = kw.find(name);
    return it != kw.end() && it->second.has_value();
}

void throw_missing(std::string_view signal, std::string_view name)
{
    throw std::invalid_argument(fmt::format("{}: argument <{}> missing", signal, name));
}

void read(const cKwargs& kw, std::string_view name, std::string& out)
{
    if (auto v = kw_get<std::string>(kw, name)) out = std::move(*v);
}

void read(const cKwargs& kw, std::string_view name, std::optional<std::string>& out)
{
    if (auto v = kw_get<std::string>(kw, name)) out = std::move(*v);
}

void read(const cKwargs& kw, std::string_view name, bool& out)
{
    if (auto v = kw_get<bool>(kw, name)) out = *v;
}

void read(const cKwargs& kw, std::string_view name, int& out)
{
    if (auto v = kw_get<int>(kw, name)) out = *v;
}

void read(const cKwargs& kw, std::string_view name, std::optional<int>& out)
{
    if (auto v = kw_get<int>(kw, name)) out = *v;
}

void read(const cKwargs& kw, std::string_view name, std::optional<std::int64_t>& out)
{
    if (auto v = key_argument(kw, name)) out = *v;
}

void read(const cKwargs& kw, std::string_view name, std::optional<qzLog2::eLevel>& out)
{
    auto it = kw.find(name);
    if (it == kw.end() || !it->second.has_value()) return;
    // Named senders may give the level as its number.
    if (auto* level = held<qzLog2::eLevel>(it->second))
        out = *level;
    else
        out = static_cast<qzLog2::eLevel>(kw_get<int>(kw, name).value_or(0));
}

}  // namespace detail

// Compares exact names including the schema. The table list is not among the event's declared
// fields, so an event read back from keyword arguments has none and gives false.
bool cRowsChanged::of(std::initializer_list<std::string_view> wanted) const
{
    for (const auto& table : tables)
        for (auto t : wanted)
            if (t == table) return true;
    return false;
}

void send_statustext(std::string msg, bool beep)
{
    // The level stays unset; beep is always passed on because the member's own default is true.
    send(cStatusText{.msg = std::move(msg), .beep = beep});
}

}  // namespace qzDispatcher
