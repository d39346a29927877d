/*
 * Builds the exceptions of the database layer and decides which one a failed libpq result becomes.
 * raise_for_result gathers the diagnostic fields, settles on a message and then walks an ordered
 * chain of tests on connection state and SQLSTATE, throwing the first class that fits. Connection
 * strings and statements pass through mask_dsn before they are stored. A separate table turns
 * SQLSTATE codes back into their symbolic names.
 */
#include "qzPG2Errors.hpp"

#include "qzLoginInfo.hpp"

#include <array>
#include <utility>

namespace qzPG2 {

cError::cError(const std::string& what, cErrorDetails details)
    : std::runtime_error(what), m_details(std::move(details))
{
}

// No separator is put before "DSN: ", so a line break there has to come from the end of
// server_message. The connection string is masked both for the text and for m_dsn, and the raw one
// is not kept.
cAuthenticationError::cAuthenticationError(std::string_view dsn, std::string_view server_message,
                                           std::string sqlstate)
    : cOperationalError("PostgreSQL: " + std::string(server_message) + "DSN: " + qzLoginInfo::mask_dsn(dsn),
                        cErrorDetails{.sqlstate = std::move(sqlstate), .server_message = std::string(server_message)}),
      m_dsn(qzLoginInfo::mask_dsn(dsn))
{
}

// The base class is initialised before m_encoding, so the text is built while encoding still has
// its value; only then is it moved.
cEncodingError::cEncodingError(std::string encoding, std::string_view server_message)
    : cOperationalError("PostgreSQL: " + std::string(server_message) + "\nencoding: " + encoding,
                        cErrorDetails{.server_message = std::string(server_message)}),
      m_encoding(std::move(encoding))
{
}

namespace {

std::string field(const PGresult* r, int code)
{
    // libpq returns null for a field the server did not send, and a std::string must not be built
    // from null. A missing result gives empty fields in the same way.
    const char* v = r ? PQresultErrorField(r, code) : nullptr;
    return v ? v : "";
}

std::string without_trailing_newlines(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

// Does not return: each path ends in a throw. Both pointers may be null, in which case the error
// is a cInterfaceError reading "unknown database error".
void raise_for_result(const PGresult* result, const PGconn* conn, std::string_view statement)
{
    cErrorDetails d{.sqlstate = field(result, PG_DIAG_SQLSTATE),
                    .severity = field(result, PG_DIAG_SEVERITY_NONLOCALIZED),
                    .server_message = field(result, PG_DIAG_MESSAGE_PRIMARY),
                    .detail = field(result, PG_DIAG_MESSAGE_DETAIL),
                    .hint = field(result, PG_DIAG_MESSAGE_HINT),
                    .statement = qzLoginInfo::mask_dsn(statement),
                    .constraint = field(result, PG_DIAG_CONSTRAINT_NAME)};
    std::string what;
    if (result) what = without_trailing_newlines(PQresultErrorMessage(result));
    // Without a result, or with one that has no text, the message of the connection is the next
    // best source.
    if (what.empty() && conn) what = without_trailing_newlines(PQerrorMessage(conn));
    if (what.empty()) what = "unknown database error";
    if (d.server_message.empty()) d.server_message = what;

    // Looks at the connection as well as the code, since a dropped connection may leave no
    // SQLSTATE at all.
    const bool lost = conn && PQstatus(conn) == CONNECTION_BAD;
    // A reference into d, so it must not be read once d has been moved. That holds because each
    // move sits in a throw that leaves the function.
    const std::string& s = d.sqlstate;
    // The first two characters are the SQLSTATE class: "23505" gives "23". An empty code gives an
    // empty class, which is valid for substr at position 0.
    const std::string cls = s.substr(0, 2);
    // Tested first so that a lost connection wins over the code: 57P01 on a dead connection
    // becomes cConnectionLostError, on a live one cOperationalError.
    if (lost || cls == "08") throw cConnectionLostError(what, std::move(d));
    if (s.empty()) throw cInterfaceError(what, std::move(d));
    // Single codes must be tested before their class. 40001 ends here, while a deadlock, 40P01,
    // falls through to cTransactionRollbackError; likewise 57014 is picked out before class 57
    // below.
    if (s == sql_error_codes::SERIALIZATION_FAILURE) throw cSerializationError(what, std::move(d));
    if (cls == "40") throw cTransactionRollbackError(what, std::move(d));
    if (s == sql_error_codes::QUERY_CANCELED) throw cQueryCanceledError(what, std::move(d));
    if (cls == "22") throw cDataError(what, std::move(d));
    if (cls == "23") throw cIntegrityError(what, std::move(d));
    if (cls == "0A") throw cNotSupportedError(what, std::move(d));
    if (cls == "XX" || cls == "P0" || cls == "39" || cls == "38" || cls == "2D")
        throw cInternalError(what, std::move(d));
    if (cls == "42" || cls == "3D" || cls == "3F" || cls == "26" || cls == "24" || cls == "25" || cls == "27" ||
        cls == "28" || cls == "2B" || cls == "2F" || cls == "34" || cls == "44" || cls == "21")
        throw cProgrammingError(what, std::move(d));
    if (cls == "53" || cls == "54" || cls == "55" || cls == "57" || cls == "58" || cls == "F0" || cls == "HV")
        throw cOperationalError(what, std::move(d));
    // Classes not listed above still arrive as cDatabaseError, so a handler for that type catches
    // them.
    throw cDatabaseError(what, std::move(d));
}

namespace sql_error_codes {

std::string_view name_of(std::string_view code)
{
// Pairs the value of a constant with its own spelling, so the two cannot drift apart. A constant
// added to the header must be added to this list too, or name_of returns an empty view for it.
#define QZ_CODE(n) std::pair<std::string_view, std::string_view>{n, #n}
    static constexpr std::array k_names = {
        QZ_CODE(SUCCESSFUL_COMPLETION), QZ_CODE(WARNING), QZ_CODE(NO_DATA), QZ_CODE(CONNECTION_EXCEPTION),
        QZ_CODE(CONNECTION_DOES_NOT_EXIST), QZ_CODE(CONNECTION_FAILURE),
        QZ_CODE(SQLCLIENT_UNABLE_TO_ESTABLISH_SQLCONNECTION),
        QZ_CODE(SQLSERVER_REJECTED_ESTABLISHMENT_OF_SQLCONNECTION), QZ_CODE(PROTOCOL_VIOLATION),
        QZ_CODE(FEATURE_NOT_SUPPORTED), QZ_CODE(CARDINALITY_VIOLATION), QZ_CODE(DATA_EXCEPTION),
        QZ_CODE(STRING_DATA_RIGHT_TRUNCATION), QZ_CODE(NUMERIC_VALUE_OUT_OF_RANGE), QZ_CODE(NULL_VALUE_NOT_ALLOWED),
        QZ_CODE(INVALID_DATETIME_FORMAT), QZ_CODE(DATETIME_FIELD_OVERFLOW),
        QZ_CODE(INVALID_TIME_ZONE_DISPLACEMENT_VALUE), QZ_CODE(DIVISION_BY_ZERO), QZ_CODE(INTERVAL_FIELD_OVERFLOW),
        QZ_CODE(INVALID_PARAMETER_VALUE), QZ_CODE(CHARACTER_NOT_IN_REPERTOIRE), QZ_CODE(INVALID_TEXT_REPRESENTATION),
        QZ_CODE(INVALID_REGULAR_EXPRESSION), QZ_CODE(UNTRANSLATABLE_CHARACTER),
        QZ_CODE(INTEGRITY_CONSTRAINT_VIOLATION), QZ_CODE(RESTRICT_VIOLATION), QZ_CODE(NOT_NULL_VIOLATION),
        QZ_CODE(FOREIGN_KEY_VIOLATION), QZ_CODE(UNIQUE_VIOLATION), QZ_CODE(CHECK_VIOLATION),
        QZ_CODE(EXCLUSION_VIOLATION), QZ_CODE(INVALID_CURSOR_STATE), QZ_CODE(INVALID_TRANSACTION_STATE),
        QZ_CODE(ACTIVE_SQL_TRANSACTION), QZ_CODE(READ_ONLY_SQL_TRANSACTION), QZ_CODE(NO_ACTIVE_SQL_TRANSACTION),
        QZ_CODE(IN_FAILED_SQL_TRANSACTION), QZ_CODE(INVALID_SQL_STATEMENT_NAME),
        QZ_CODE(TRIGGERED_DATA_CHANGE_VIOLATION), QZ_CODE(INVALID_AUTHORIZATION_SPECIFICATION),
        QZ_CODE(INVALID_PASSWORD), QZ_CODE(INVALID_CATALOG_NAME), QZ_CODE(INVALID_SCHEMA_NAME),
        QZ_CODE(TRANSACTION_ROLLBACK), QZ_CODE(SERIALIZATION_FAILURE), QZ_CODE(DEADLOCK_DETECTED),
        QZ_CODE(SYNTAX_ERROR_OR_ACCESS_RULE_VIOLATION), QZ_CODE(INSUFFICIENT_PRIVILEGE), QZ_CODE(SYNTAX_ERROR),
        QZ_CODE(UNDEFINED_COLUMN), QZ_CODE(UNDEFINED_FUNCTION), QZ_CODE(UNDEFINED_TABLE),
        QZ_CODE(UNDEFINED_PARAMETER), QZ_CODE(UNDEFINED_OBJECT), QZ_CODE(DUPLICATE_OBJECT), QZ_CODE(DUPLICATE_TABLE),
        QZ_CODE(AMBIGUOUS_COLUMN), QZ_CODE(DATATYPE_MISMATCH), QZ_CODE(WRONG_OBJECT_TYPE),
        QZ_CODE(INSUFFICIENT_RESOURCES), QZ_CODE(DISK_FULL), QZ_CODE(OUT_OF_MEMORY), QZ_CODE(TOO_MANY_CONNECTIONS),
        QZ_CODE(PROGRAM_LIMIT_EXCEEDED), QZ_CODE(OBJECT_NOT_IN_PREREQUISITE_STATE), QZ_CODE(LOCK_NOT_AVAILABLE),
        QZ_CODE(OPERATOR_INTERVENTION), QZ_CODE(QUERY_CANCELED), QZ_CODE(ADMIN_SHUTDOWN), QZ_CODE(CRASH_SHUTDOWN),
        QZ_CODE(CANNOT_CONNECT_NOW), QZ_CODE(DATABASE_DROPPED), QZ_CODE(IO_ERROR), QZ_CODE(RAISE_EXCEPTION),
        QZ_CODE(NO_DATA_FOUND), QZ_CODE(TOO_MANY_ROWS), QZ_CODE(ASSERT_FAILURE), QZ_CODE(INTERNAL_ERROR),
        QZ_CODE(DATA_CORRUPTED), QZ_CODE(INDEX_CORRUPTED),
    };
#undef QZ_CODE
    // Compares whole codes: "23505" gives "UNIQUE_VIOLATION", but the bare class "23" finds
    // nothing. The returned view points to a string literal and stays valid for the whole run.
    for (const auto& [c, n] : k_names)
        if (c == code) return n;
    return {};
}

}  // namespace sql_error_codes

}  // namespace qzPG2
