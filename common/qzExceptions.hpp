#pragma once
// Exceptions shared by all layers. Each keeps its message as `errmsg()` and
// shows it as what(). The two attribute errors derive from std::out_of_range,
// the error of a failed key look-up, so a guard around a look-up by name also
// catches them.

#include <stdexcept>
#include <string>

namespace qzExceptions {

class DatabaseObjectInUseError : public std::runtime_error {
public:
    explicit DatabaseObjectInUseError(const std::string& msg) : std::runtime_error(msg) {}
    std::string errmsg() const { return what(); }
};

class ConnectionError : public std::runtime_error {
public:
    explicit ConnectionError(const std::string& msg) : std::runtime_error(msg) {}
    std::string errmsg() const { return what(); }
};

class ConfigError : public std::runtime_error {
public:
    explicit ConfigError(const std::string& msg) : std::runtime_error(msg) {}
    std::string errmsg() const { return what(); }
};

class NoGuiError : public std::runtime_error {
public:
    explicit NoGuiError(const std::string& msg) : std::runtime_error(msg) {}
    std::string errmsg() const { return what(); }
};

class PureVirtualFunction : public std::logic_error {
public:
    explicit PureVirtualFunction(const std::string& msg = "Attempt to call a pure virtual function!")
        : std::logic_error(msg) {}
    std::string errmsg() const { return what(); }
};

// `class_name` names the class whose construction failed; the default message
// says so.
class ConstructorError : public std::runtime_error {
public:
    explicit ConstructorError(const std::string& msg) : std::runtime_error(msg) {}
    static ConstructorError for_class(const std::string& class_name);
    std::string errmsg() const { return what(); }
};

class NoSuchBusinessObjectError : public ConstructorError {
public:
    explicit NoSuchBusinessObjectError(const std::string& msg = "no such business DB-object found")
        : ConstructorError(msg) {}
};

class NoSuchBusinessObjectAttributeError : public std::out_of_range {
public:
    explicit NoSuchBusinessObjectAttributeError(
        const std::string& msg = "no such business DB-object attribute found")
        : std::out_of_range(msg) {}
    std::string errmsg() const { return what(); }
};

class BusinessObjectAttributeNotSettableError : public std::out_of_range {
public:
    explicit BusinessObjectAttributeNotSettableError(
        const std::string& msg = "business DB-object attribute not settable")
        : std::out_of_range(msg) {}
    std::string errmsg() const { return what(); }
};

class InvalidInputError : public std::runtime_error {
public:
    explicit InvalidInputError(const std::string& msg) : std::runtime_error(msg) {}
    static InvalidInputError for_class(const std::string& class_name);
    std::string errmsg() const { return what(); }
};

}  // namespace qzExceptions
