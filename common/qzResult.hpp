#pragma once
// The outcome of an operation whose failure the user is meant to see: a
// success flag together with either the value or a message (and, where the
// caller tells failures apart, a short error key such as "cannot update row").
// Failures that are programming or database errors are exceptions instead.
//
//   qzResult::cResult<int> r = qzResult::cResult<int>::success(3);
//   if (!r.ok()) show(r.message());

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace qzResult {

template <class T>
class cResult {
public:
    static cResult success(T value) { return cResult(std::move(value)); }
    static cResult failure(std::string message, std::string error = {})
    {
        return cResult(std::move(error), std::move(message));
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
    const std::string& error() const { return m_error; }

private:
    explicit cResult(T value) : m_value(std::move(value)) {}
    cResult(std::string error, std::string message) : m_error(std::move(error)), m_message(std::move(message)) {}

    std::optional<T> m_value;
    std::string m_error;
    std::string m_message;
};

// Success without a value.
template <>
class cResult<void> {
public:
    static cResult success() { return cResult(true, {}, {}); }
    static cResult failure(std::string message, std::string error = {})
    {
        return cResult(false, std::move(error), std::move(message));
    }

    bool ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    const std::string& message() const { return m_message; }
    const std::string& error() const { return m_error; }

private:
    cResult(bool ok, std::string error, std::string message)
        : m_ok(ok), m_error(std::move(error)), m_message(std::move(message))
    {
    }

    bool m_ok;
    std::string m_error;
    std::string m_message;
};

}  // namespace qzResult
