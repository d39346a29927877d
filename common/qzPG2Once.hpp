#pragma once
// Statements a connection prepares once and runs by name after, and what the
// layer reads from a statement's text about the session it leaves (module
// qzPG2).
//
// A statement that runs often on the same connection (the reads and writes
// of a note's save or of a record's opening, the read-back of a row by its
// key) is marked by its text; every connection then prepares it on its
// first use, with the parameter types of that use, and runs it by name
// after: the server parses and plans it once per session. The statements go
// with the connection. A statement of a read that runs alone on an idle
// pooled connection is sent unnamed all the same (its parse is what tells a
// connection ended while idle from a statement that failed).

#include "qzPG2.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qzPG2 {

// Marks the query's text to be prepared once per connection, and returns
// the query. Only statements with arguments are prepared; past a few
// hundred texts no more are marked.
cQuery prepared_once(cQuery query);
bool is_prepared_once(std::string_view cmd);

// The names of the statements a connection prepares for itself start so;
// the session check of the kept connection leaves them out.
inline constexpr std::string_view k_own_statement_prefix = "qz_once_";
// How many statements the connection has prepared for itself.
std::size_t own_prepared_statements(const cConnection& conn);

// Whether a statement text may leave something in the session beyond its
// transaction: anything but reads and writes of rows (SELECT, INSERT,
// UPDATE, DELETE, WITH, VALUES, TABLE, EXPLAIN), transaction control, SHOW,
// NOTIFY, LOCK and SET LOCAL / SET TRANSACTION / SET CONSTRAINTS; also such
// a statement when it calls a function that changes a setting or takes a
// session lock, or makes a temporary table, and any text of several
// statements. Errs on the side of true. The kept read-write connection asks
// the server about its session only after such a statement.
bool may_change_session(std::string_view sql);

}  // namespace qzPG2
