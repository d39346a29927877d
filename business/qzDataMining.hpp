#pragma once
// Saved report queries: SQL texts that users of the report generator keep
// under a name (cfg.report_query, label and cmd). This module only stores,
// finds and removes them; running one is the report page's business, which
// runs the text on an ordinary connection in a read-only transaction with
// a time limit.
//
// Writing is granted to the members of "qz-doctors" only: a report written
// by one user is run by others. For any other account a save or delete
// fails with the server's permission error (qzPG2::cDatabaseError, SQLSTATE
// 42501). Names and texts reach the server as bound parameters only.
// Database errors reach the caller.

#include <string>

namespace qzDataMining {

// Whether a report of that name is stored.
bool report_exists(const std::string& name);

// Without overwrite, a report of that name present: false, nothing
// written. Otherwise the reports of that name are replaced by this one in
// one unit of work (a failure keeps the old one; one lost to a concurrent
// write is qzUnitOfWork::cFailedError); true. A blank name or query:
// std::invalid_argument.
bool save_report_definition(const std::string& name, const std::string& query, bool overwrite = false);

// Deletes the reports of that name; true, also when there was none.
bool delete_report_definition(const std::string& name);

}  // namespace qzDataMining
