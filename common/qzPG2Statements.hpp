#pragma once
// Statements a session keeps (module qzPG2): for reads run often whose
// parsing and rewriting cost (statements over large views, searches of
// several queries in one), prepared once per connection.
//
// The first run of a statement text (with its parameter types) on a
// connection prepares it under a name of that session's own; later runs
// send only the name and the values. The server plans each run as its
// plan cache mode says (a caller that wants a plan for every set of values
// sets plan_cache_mode). A connection the server ended and one opened anew
// in its place (another backend) start without statements.

#include "qzPG2.hpp"

namespace qzPG2 {

// Runs one read as execute() runs it (in the connection's open transaction,
// or on its own without one), its errors thrown as execute() throws them
// (a lost connection announced first).
cRows run_kept_statement(cConnection& conn, const cQuery& query);

}  // namespace qzPG2
