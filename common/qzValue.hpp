#pragma once
// The one dynamic value of the program: a database field, a query argument,
// a signal argument, a stored setting.
//
// NULL is a kind of its own and is never folded into "" or 0: asking a null
// value for its number or text throws. Numerics keep their exact decimal
// text; timestamps with time zone are qzDateTime::cDateTime; timestamps
// without time zone can be read from the server but are refused when sent
// (qzPG2 does that). A tuple is the argument of an SQL `in (...)`: the query
// layer expands it to one parameter per member; an array is one SQL array.

#include "qzDateTime.hpp"

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qzValue {

class cValue;

// An exact decimal number as text ("-12.50", "NaN", "Infinity"); the text is
// checked on construction. Equality is numeric: "1.50" equals "1.5".
class cNumeric {
public:
    // std::invalid_argument for text that is not a decimal number.
    explicit cNumeric(std::string_view text);
    const std::string& text() const { return m_text; }
    bool operator==(const cNumeric& other) const;

private:
    std::string m_text;
};

using cBytes = std::vector<std::byte>;

// Time of day without a zone (SQL `time`), 00:00:00 to 24:00:00.
struct cTime {
    std::chrono::microseconds since_midnight{0};
    bool operator==(const cTime&) const = default;
};

// SQL `timestamp without time zone`: a wall-clock reading without an offset.
struct cNaiveDateTime {
    std::chrono::local_time<std::chrono::microseconds> local{};
    bool operator==(const cNaiveDateTime&) const = default;
};

// SQL `interval`: months, days and microseconds are independent fields, as
// on the server (one month is not a fixed number of days).
struct cInterval {
    std::int32_t months = 0;
    std::int32_t days = 0;
    std::int64_t microseconds = 0;
    bool operator==(const cInterval&) const = default;
};

struct cArray {
    std::vector<cValue> items;
    bool operator==(const cArray&) const;
};

struct cTuple {
    std::vector<cValue> items;
    bool operator==(const cTuple&) const;
};

enum class eKind {
    null,
    boolean,
    integer,
    numeric,
    floating,
    text,
    bytes,
    date,
    time,
    timestamptz,
    timestamp,
    interval,
    array,
    tuple
};

std::string_view kind_name(eKind kind);

// Asking a value for what it does not hold.
class cKindError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class cValue {
public:
    using cStorage = std::variant<std::monostate, bool, std::int64_t, cNumeric, double, std::string,
                                  cBytes, std::chrono::year_month_day, cTime, qzDateTime::cDateTime,
                                  cNaiveDateTime, cInterval, cArray, cTuple>;

    cValue() = default;  // NULL
    cValue(std::nullptr_t) {}
    cValue(std::nullopt_t) {}
    template <class T>
        requires std::same_as<T, bool>
    cValue(T b) : m_v(b) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    cValue(T i) : m_v(checked_int(i)) {}
    template <std::floating_point T>
    cValue(T d) : m_v(static_cast<double>(d)) {}
    // Text constructors are templates so that a braced list such as
    // {"pk", 5} never turns into a text value (it is a named argument).
    template <class S>
        requires std::same_as<std::remove_cvref_t<S>, std::string>
    cValue(S&& s) : m_v(std::string(std::forward<S>(s))) {}
    template <class S>
        requires std::same_as<S, std::string_view>
    cValue(S s) : m_v(std::in_place_type<std::string>, s) {}
    cValue(const char* s);  // a null pointer is NULL
    cValue(cNumeric n) : m_v(std::move(n)) {}
    cValue(cBytes b) : m_v(std::move(b)) {}
    cValue(std::chrono::year_month_day d) : m_v(d) {}
    cValue(cTime t) : m_v(t) {}
    cValue(qzDateTime::cDateTime t) : m_v(t) {}
    cValue(cNaiveDateTime t) : m_v(t) {}
    cValue(cInterval i) : m_v(i) {}
    cValue(cArray a) : m_v(std::move(a)) {}
    cValue(cTuple t) : m_v(std::move(t)) {}
    template <class T>
    cValue(const std::optional<T>& o)
    {
        if (o) *this = cValue(*o);
    }
    // Builds the held alternative in place, without a temporary to move:
    // cValue(std::in_place_type<cNumeric>, text) (decoding uses it).
    template <class T, class... A>
    explicit cValue(std::in_place_type_t<T> type, A&&... args) : m_v(type, std::forward<A>(args)...)
    {
    }

    eKind kind() const { return static_cast<eKind>(m_v.index()); }
    bool is_null() const { return m_v.index() == 0; }
    explicit operator bool() const = delete;  // ambiguous: null? false? use is_null()/as_bool()

    template <class T>
    const T* get_if() const
    {
        return std::get_if<T>(&m_v);
    }
    // The held alternative; cKindError when it is another one (NULL included).
    template <class T>
    const T& get() const
    {
        if (auto* p = std::get_if<T>(&m_v)) return *p;
        throw_kind(kind_of<T>());
    }
    const cStorage& storage() const { return m_v; }

    // Conversions that lose nothing; everything else throws cKindError.
    bool as_bool() const;                // boolean
    std::int64_t as_int() const;         // integer, or an integral numeric
    double as_double() const;            // floating, integer, numeric
    const std::string& as_text() const;  // text
    cNumeric as_numeric() const;         // numeric, integer

    // The value's text form, as PostgreSQL reads it back for its type:
    // "true", "42", "12.50", "2024-01-31", "13:05:00", ISO 8601 timestamps
    // with their offset ("2024-01-31T13:05:00+01:00"), intervals as
    // "1 year 2 mons 3 days 04:05:06", bytes as "\x0a1b", arrays as
    // "{1,NULL,\"a b\"}", tuples as "(1, 2)". NULL gives "NULL".
    std::string to_text() const;
    // to_text(), but NULL as the empty text: for showing a value to a user.
    std::string text_or_empty() const { return is_null() ? std::string() : to_text(); }

    // Same kind and same content; NULL equals only NULL, NaN equals NaN.
    bool operator==(const cValue& other) const;

private:
    template <class T>
    static std::int64_t checked_int(T i)
    {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (i > static_cast<T>(INT64_MAX)) throw std::out_of_range("integer value exceeds 64 bits");
        }
        return static_cast<std::int64_t>(i);
    }
    template <class T, std::size_t I = 0>
    static constexpr eKind kind_of()
    {
        if constexpr (std::is_same_v<T, std::variant_alternative_t<I, cStorage>>)
            return static_cast<eKind>(I);
        else
            return kind_of<T, I + 1>();
    }
    [[noreturn]] void throw_kind(eKind wanted) const;

    cStorage m_v;
};

// Text forms of the pieces, shared with the query layer.
std::string date_text(std::chrono::year_month_day d);     // "2024-01-31", "0044-03-15 BC"
std::string time_text(std::chrono::microseconds since_midnight);  // "13:05:00.250000"
std::string datetime_text(const qzDateTime::cDateTime& t);  // ISO 8601 with offset
std::string naive_datetime_text(const cNaiveDateTime& t);   // ISO 8601 without offset
std::string interval_text(const cInterval& i);
std::string offset_text(std::chrono::seconds offset);  // "+01:00", "-03:30", "+00:53:28"

// The kind and the text form, for diagnostics ("text: abc").
std::ostream& operator<<(std::ostream& os, const cValue& v);

}  // namespace qzValue

template <>
struct fmt::formatter<qzValue::cValue> : fmt::formatter<std::string> {
    auto format(const qzValue::cValue& v, fmt::format_context& ctx) const
    {
        return fmt::formatter<std::string>::format(v.to_text(), ctx);
    }
};
