#pragma once
// The outcome of an operation whose failure the user is meant to see: a
// success flag together with either the value or a message, and with a
// failure its kind, for callers that act on why it failed (a conflict
// dialog, a retry). The kind is a value; the message is for people and is
// never compared.
// Failures that are programming or database errors are exceptions instead.
//
//   qzResult::cResult<int> r = qzResult::cResult<int>::success(3);
//   if (r.is_conflict()) offer_reload();
//   else if (!r.ok()) show(r.message());

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace qzResult {

enum class eFailure {
    // Another workstation changed or deleted the rows since they were read,
    // or the server refused the write for a concurrent one: reload, retry.
    conflict,
    // A rule said no: a check, key or trigger of the database, or one of
    // ours (a duplicate, a row still in use, a login refused).
    refused,
    // The server went away; whether a commit under way was stored is unknown.
    connection_lost,
    // The user chose not to go on, or a statement was cancelled (a timeout).
    cancelled,
    other,
};

// For logs.
constexpr const char* name(eFailure kind)
{
    switch (kind) {
    case eFailure::conflict: return "conflict";
    case eFailure::refused: return "refused";
    case eFailure::connection_lost: return "connection lost";
    case eFailure::cancelled: return "cancelled";
    case eFailure::other: break;
    }
    return "other";
}

inline std::ostream& operator<<(std::ostream& os, eFailure kind) { return os << name(kind); }

namespace detail {
// The kind of a failure; std::logic_error for a success.
inline eFailure kind_of(const std::optional<eFailure>& kind)
{
    if (!kind) throw std::logic_error("kind() of a successful result");
    return *kind;
}
}  // namespace detail

template <class T>
class cResult {
public:
    static cResult success(T value) { return cResult(std::move(value)); }
    static cResult failure(std::string message, eFailure kind = eFailure::other)
    {
        return cResult(kind, std::move(message));
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }

    // The value; std::logic_error on a failure (a caller that did not check).
    const T& value() const
    {
        if (!m_value) throw std::logic_error("value() of a failed result: " + m_message);
        return *m_value;
    }
    T& value()
    {
        if (!m_value) throw std::logic_error("value() of a failed result: " + m_message);
        return *m_value;
    }
    const std::string& message() const { return m_message; }
    // Why it failed; std::logic_error on a success.
    eFailure kind() const { return detail::kind_of(m_kind); }
    bool is_conflict() const { return m_kind == eFailure::conflict; }

private:
    explicit cResult(T value) : m_value(std::move(value)) {}
    cResult(eFailure kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    std::optional<T> m_value;
    std::optional<eFailure> m_kind;
    std::string m_message;
};

// Success without a value.
template <>
class cResult<void> {
public:
    static cResult success() { return cResult(std::nullopt, {}); }
    static cResult failure(std::string message, eFailure kind = eFailure::other)
    {
        return cResult(kind, std::move(message));
    }

    bool ok() const { return !m_kind; }
    explicit operator bool() const { return ok(); }
    const std::string& message() const { return m_message; }
    eFailure kind() const { return detail::kind_of(m_kind); }
    bool is_conflict() const { return m_kind == eFailure::conflict; }

private:
    cResult(std::optional<eFailure> kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    std::optional<eFailure> m_kind;
    std::string m_message;
};

// The failure of one result as the failure of another type (a step's
// outcome as the function's).
template <class T, class U>
cResult<T> failure_of(const cResult<U>& failed)
{
    return cResult<T>::failure(failed.message(), failed.kind());
}

}  // namespace qzResult
