#pragma once
// Queries and their arguments (module qzPG2).
//
// A query is a statement text and, optionally, its arguments: a map for
// "%(name)s" placeholders or a sequence for "%s" placeholders. With
// arguments a literal percent sign is written "%%"; without arguments the
// text is sent unchanged. The placeholders become server-side parameters
// ($1, $2, ...): values never become part of the statement text. A name used
// twice is one parameter; a tuple becomes one parameter per member, in
// parentheses, for `in (...)`; an empty tuple becomes "(NULL)", which matches
// no row.
//
// Text and NULL go untyped, as a quoted literal would: the server gives them
// the type their context asks for (a date column, a row version). Where
// nothing around them gives a type ("%s is null" alone), the statement
// needs a cast ("%s::text is null"). Numbers, dates, times, timestamps,
// intervals, bytes and arrays go typed.

#include "qzValue.hpp"

#include <libpq-fe.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qzPG2 {

using cNamedArgs = std::map<std::string, qzValue::cValue, std::less<>>;
using cPositionalArgs = std::vector<qzValue::cValue>;

class cArgs {
public:
    cArgs() : m_args(cPositionalArgs{}) {}
    cArgs(std::initializer_list<std::pair<const std::string, qzValue::cValue>> named) : m_args(cNamedArgs(named)) {}
    cArgs(std::initializer_list<qzValue::cValue> positional) : m_args(cPositionalArgs(positional)) {}
    cArgs(cNamedArgs named) : m_args(std::move(named)) {}
    cArgs(cPositionalArgs positional) : m_args(std::move(positional)) {}

    bool is_named() const { return std::holds_alternative<cNamedArgs>(m_args); }
    const cNamedArgs* named() const { return std::get_if<cNamedArgs>(&m_args); }
    const cPositionalArgs* positional() const { return std::get_if<cPositionalArgs>(&m_args); }
    cNamedArgs* named() { return std::get_if<cNamedArgs>(&m_args); }

private:
    std::variant<cNamedArgs, cPositionalArgs> m_args;
};

struct cQuery {
    std::string cmd;
    std::optional<cArgs> args;

    cQuery(std::string c) : cmd(std::move(c)) {}
    cQuery(const char* c) : cmd(c) {}
    cQuery(std::string c, cArgs a) : cmd(std::move(c)), args(std::move(a)) {}
};
using cQueries = std::vector<cQuery>;

// Type identifiers of the server's built-in types used on the wire.
namespace oid {
inline constexpr Oid unknown = 0, boolean = 16, bytea = 17, char_ = 18, name = 19, int8 = 20, int2 = 21,
                     int4 = 23, text = 25, oid = 26, xid = 28, json = 114, float4 = 700, float8 = 701,
                     bpchar = 1042, varchar = 1043, date = 1082, time = 1083, timestamp = 1114,
                     timestamptz = 1184, interval = 1186, numeric = 1700, uuid = 2950, jsonb = 3802;
inline constexpr Oid bool_array = 1000, bytea_array = 1001, name_array = 1003, int2_array = 1005,
                     int4_array = 1007, text_array = 1009, bpchar_array = 1014, varchar_array = 1015,
                     int8_array = 1016, float4_array = 1021, float8_array = 1022, oid_array = 1028,
                     timestamp_array = 1115, date_array = 1182, time_array = 1183, timestamptz_array = 1185,
                     interval_array = 1187, numeric_array = 1231;
}  // namespace oid

// One parameter as PQexecParams takes it.
struct cWireParam {
    Oid type = oid::unknown;
    std::optional<std::string> data;  // none: NULL
    int format = 0;                   // 0 text, 1 binary
};

// The statement with $n placeholders and its parameters.
struct cBoundStatement {
    std::string sql;
    std::vector<cWireParam> params;
};

// Turns the placeholders into $n and the arguments into parameters. Throws
// std::invalid_argument for a malformed placeholder, a missing or surplus
// positional argument or placeholders of both kinds, std::out_of_range for
// a name not in the map, cInvalidValueError for a value that cannot be sent
// (a text-format value or a statement holding a NUL byte: the error names
// the argument).
cBoundStatement bind_query(const cQuery& query);

// One value as a parameter (a tuple is refused here: it only makes sense
// where bind_query expands it).
cWireParam to_wire(const qzValue::cValue& value);

// Timestamp arguments: with a time zone they go as ISO 8601 text with their
// offset, typed timestamp with time zone; without one they are refused.
struct cAdapterDateTime {
    // "cast('2024-01-31T13:05:00+01:00' as timestamp with time zone)"
    static std::string sql_text(const qzValue::cValue& timestamp);
    [[noreturn]] static void refuse(const qzValue::cNaiveDateTime& value);
};

// Typed text as a literal part of a LIKE/ILIKE pattern: backslash, percent
// and underscore are escaped with the server's default escape character, so
// "P_ul" matches only "P_ul". The caller adds its own wildcards around it.
std::string escape_like(std::string_view typed);

}  // namespace qzPG2
