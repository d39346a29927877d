#pragma once
// Errors of the database layer (module qzPG2).
//
// Every error that comes from the server carries its SQLSTATE, the server's
// message and the statement as sent (connection-string passwords masked).
// The classes follow the usual driver hierarchy, so a caller can catch as
// broadly or as narrowly as it needs:
//
//   cError
//   ├── cInterfaceError                  misuse of the driver, closed connection
//   ├── cPoolExhaustedError              a thread beyond the read-only pool's limit
//   └── cDatabaseError
//       ├── cDataError                   class 22 (bad value, overflow, ...)
//       ├── cIntegrityError              class 23 (unique, foreign key, ...)
//       ├── cInternalError               class XX, P0 (raised by a function)
//       ├── cProgrammingError            classes 42, 3D, 3F, 26, ... (SQL errors)
//       ├── cNotSupportedError           class 0A
//       └── cOperationalError            classes 08, 53, 55, 57, 58, ...
//           ├── cTransactionRollbackError    class 40
//           │   └── cSerializationError      40001
//           ├── cQueryCanceledError          57014
//           ├── cConnectionLostError         the server went away
//           ├── cAuthenticationError         login refused
//           └── cEncodingError               client encoding refused
//
// The same classes are reachable under `qzPG2::db_driver`, and the SQLSTATE
// names under `qzPG2::sql_error_codes`.

#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace qzPG2 {

struct cErrorDetails {
    std::string sqlstate{};      // five characters, empty when unknown
    std::string severity{};      // "ERROR", "FATAL", ...
    std::string server_message{};  // the primary message
    std::string detail{};
    std::string hint{};
    std::string statement{};     // as sent, passwords masked
    std::string constraint{};    // the constraint a refusal names, empty when none
};

class cError : public std::runtime_error {
public:
    cError(const std::string& what, cErrorDetails details = {});
    const std::string& sqlstate() const { return m_details.sqlstate; }
    const std::string& severity() const { return m_details.severity; }
    const std::string& server_message() const { return m_details.server_message; }
    const std::string& detail() const { return m_details.detail; }
    const std::string& hint() const { return m_details.hint; }
    const std::string& statement() const { return m_details.statement; }
    // Which key or check refused the write (a unique key hit, say).
    const std::string& constraint_name() const { return m_details.constraint; }
    const cErrorDetails& details() const { return m_details; }

private:
    cErrorDetails m_details;
};

#define QZ_PG2_ERROR_CLASS(name, base)                                          \
    class name : public base {                                                  \
    public:                                                                     \
        name(const std::string& what, cErrorDetails details = {})               \
            : base(what, std::move(details)) {}                                 \
    };

QZ_PG2_ERROR_CLASS(cInterfaceError, cError)
QZ_PG2_ERROR_CLASS(cPoolExhaustedError, cError)
QZ_PG2_ERROR_CLASS(cDatabaseError, cError)
QZ_PG2_ERROR_CLASS(cDataError, cDatabaseError)
QZ_PG2_ERROR_CLASS(cIntegrityError, cDatabaseError)
QZ_PG2_ERROR_CLASS(cInternalError, cDatabaseError)
QZ_PG2_ERROR_CLASS(cProgrammingError, cDatabaseError)
QZ_PG2_ERROR_CLASS(cNotSupportedError, cDatabaseError)
QZ_PG2_ERROR_CLASS(cOperationalError, cDatabaseError)
QZ_PG2_ERROR_CLASS(cTransactionRollbackError, cOperationalError)
QZ_PG2_ERROR_CLASS(cSerializationError, cTransactionRollbackError)
QZ_PG2_ERROR_CLASS(cQueryCanceledError, cOperationalError)
QZ_PG2_ERROR_CLASS(cConnectionLostError, cOperationalError)

#undef QZ_PG2_ERROR_CLASS

// Login refused. Text: "PostgreSQL: <message>DSN: <connection string with
// the password masked>".
class cAuthenticationError : public cOperationalError {
public:
    cAuthenticationError(std::string_view dsn, std::string_view server_message, std::string sqlstate = {});
    const std::string& dsn() const { return m_dsn; }  // masked

private:
    std::string m_dsn;
};

// Client encoding refused. Text: "PostgreSQL: <message>\nencoding: <encoding>".
class cEncodingError : public cOperationalError {
public:
    cEncodingError(std::string encoding, std::string_view server_message);
    const std::string& encoding() const { return m_encoding; }

private:
    std::string m_encoding;
};

// Misuse of an object of this layer, such as closing a pooled connection.
class cTypeError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A query argument that cannot be sent (a timestamp without time zone);
// raised before anything reaches the server.
class cInvalidValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The error for a failed result (or a missing one) of `conn`; the statement
// is masked before it is stored.
[[noreturn]] void raise_for_result(const PGresult* result, const PGconn* conn, std::string_view statement);

namespace db_driver {
using Error = cError;
using InterfaceError = cInterfaceError;
using DatabaseError = cDatabaseError;
using DataError = cDataError;
using IntegrityError = cIntegrityError;
using InternalError = cInternalError;
using ProgrammingError = cProgrammingError;
using NotSupportedError = cNotSupportedError;
using OperationalError = cOperationalError;
using TransactionRollbackError = cTransactionRollbackError;
using SerializationError = cSerializationError;
}  // namespace db_driver

namespace sql_error_codes {
inline constexpr std::string_view SUCCESSFUL_COMPLETION = "00000";
inline constexpr std::string_view WARNING = "01000";
inline constexpr std::string_view NO_DATA = "02000";
inline constexpr std::string_view CONNECTION_EXCEPTION = "08000";
inline constexpr std::string_view CONNECTION_DOES_NOT_EXIST = "08003";
inline constexpr std::string_view CONNECTION_FAILURE = "08006";
inline constexpr std::string_view SQLCLIENT_UNABLE_TO_ESTABLISH_SQLCONNECTION = "08001";
inline constexpr std::string_view SQLSERVER_REJECTED_ESTABLISHMENT_OF_SQLCONNECTION = "08004";
inline constexpr std::string_view PROTOCOL_VIOLATION = "08P01";
inline constexpr std::string_view FEATURE_NOT_SUPPORTED = "0A000";
inline constexpr std::string_view CARDINALITY_VIOLATION = "21000";
inline constexpr std::string_view DATA_EXCEPTION = "22000";
inline constexpr std::string_view STRING_DATA_RIGHT_TRUNCATION = "22001";
inline constexpr std::string_view NUMERIC_VALUE_OUT_OF_RANGE = "22003";
inline constexpr std::string_view NULL_VALUE_NOT_ALLOWED = "22004";
inline constexpr std::string_view INVALID_DATETIME_FORMAT = "22007";
inline constexpr std::string_view DATETIME_FIELD_OVERFLOW = "22008";
inline constexpr std::string_view INVALID_TIME_ZONE_DISPLACEMENT_VALUE = "22009";
inline constexpr std::string_view DIVISION_BY_ZERO = "22012";
inline constexpr std::string_view INTERVAL_FIELD_OVERFLOW = "22015";
inline constexpr std::string_view INVALID_PARAMETER_VALUE = "22023";
inline constexpr std::string_view CHARACTER_NOT_IN_REPERTOIRE = "22021";
inline constexpr std::string_view INVALID_TEXT_REPRESENTATION = "22P02";
inline constexpr std::string_view INVALID_REGULAR_EXPRESSION = "2201B";
inline constexpr std::string_view UNTRANSLATABLE_CHARACTER = "22P05";
inline constexpr std::string_view INTEGRITY_CONSTRAINT_VIOLATION = "23000";
inline constexpr std::string_view RESTRICT_VIOLATION = "23001";
inline constexpr std::string_view NOT_NULL_VIOLATION = "23502";
inline constexpr std::string_view FOREIGN_KEY_VIOLATION = "23503";
inline constexpr std::string_view UNIQUE_VIOLATION = "23505";
inline constexpr std::string_view CHECK_VIOLATION = "23514";
inline constexpr std::string_view EXCLUSION_VIOLATION = "23P01";
inline constexpr std::string_view INVALID_CURSOR_STATE = "24000";
inline constexpr std::string_view INVALID_TRANSACTION_STATE = "25000";
inline constexpr std::string_view ACTIVE_SQL_TRANSACTION = "25001";
inline constexpr std::string_view READ_ONLY_SQL_TRANSACTION = "25006";
inline constexpr std::string_view NO_ACTIVE_SQL_TRANSACTION = "25P01";
inline constexpr std::string_view IN_FAILED_SQL_TRANSACTION = "25P02";
inline constexpr std::string_view INVALID_SQL_STATEMENT_NAME = "26000";
inline constexpr std::string_view TRIGGERED_DATA_CHANGE_VIOLATION = "27000";
inline constexpr std::string_view INVALID_AUTHORIZATION_SPECIFICATION = "28000";
inline constexpr std::string_view INVALID_PASSWORD = "28P01";
inline constexpr std::string_view INVALID_CATALOG_NAME = "3D000";
inline constexpr std::string_view INVALID_SCHEMA_NAME = "3F000";
inline constexpr std::string_view TRANSACTION_ROLLBACK = "40000";
inline constexpr std::string_view SERIALIZATION_FAILURE = "40001";
inline constexpr std::string_view DEADLOCK_DETECTED = "40P01";
inline constexpr std::string_view SYNTAX_ERROR_OR_ACCESS_RULE_VIOLATION = "42000";
inline constexpr std::string_view INSUFFICIENT_PRIVILEGE = "42501";
inline constexpr std::string_view SYNTAX_ERROR = "42601";
inline constexpr std::string_view UNDEFINED_COLUMN = "42703";
inline constexpr std::string_view UNDEFINED_FUNCTION = "42883";
inline constexpr std::string_view UNDEFINED_TABLE = "42P01";
inline constexpr std::string_view UNDEFINED_PARAMETER = "42P02";
inline constexpr std::string_view UNDEFINED_OBJECT = "42704";
inline constexpr std::string_view DUPLICATE_OBJECT = "42710";
inline constexpr std::string_view DUPLICATE_TABLE = "42P07";
inline constexpr std::string_view AMBIGUOUS_COLUMN = "42702";
inline constexpr std::string_view DATATYPE_MISMATCH = "42804";
inline constexpr std::string_view WRONG_OBJECT_TYPE = "42809";
inline constexpr std::string_view INSUFFICIENT_RESOURCES = "53000";
inline constexpr std::string_view DISK_FULL = "53100";
inline constexpr std::string_view OUT_OF_MEMORY = "53200";
inline constexpr std::string_view TOO_MANY_CONNECTIONS = "53300";
inline constexpr std::string_view PROGRAM_LIMIT_EXCEEDED = "54000";
inline constexpr std::string_view OBJECT_NOT_IN_PREREQUISITE_STATE = "55000";
inline constexpr std::string_view LOCK_NOT_AVAILABLE = "55P03";
inline constexpr std::string_view OPERATOR_INTERVENTION = "57000";
inline constexpr std::string_view QUERY_CANCELED = "57014";
inline constexpr std::string_view ADMIN_SHUTDOWN = "57P01";
inline constexpr std::string_view CRASH_SHUTDOWN = "57P02";
inline constexpr std::string_view CANNOT_CONNECT_NOW = "57P03";
inline constexpr std::string_view DATABASE_DROPPED = "57P04";
inline constexpr std::string_view IO_ERROR = "58030";
inline constexpr std::string_view RAISE_EXCEPTION = "P0001";
inline constexpr std::string_view NO_DATA_FOUND = "P0002";
inline constexpr std::string_view TOO_MANY_ROWS = "P0003";
inline constexpr std::string_view ASSERT_FAILURE = "P0004";
inline constexpr std::string_view INTERNAL_ERROR = "XX000";
inline constexpr std::string_view DATA_CORRUPTED = "XX001";
inline constexpr std::string_view INDEX_CORRUPTED = "XX002";

// "UNIQUE_VIOLATION" for "23505"; empty for a code not in the table.
std::string_view name_of(std::string_view code);
}  // namespace sql_error_codes

}  // namespace qzPG2
