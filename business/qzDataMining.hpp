#pragma once
// Saved report queries: SQL texts that users of the report generator keep
// under a name (cfg.report_query, label and cmd), and the running of a
// report's text (run_report), which the report page calls.
//
// Writing is granted to the members of "qz-doctors" only: a report written
// by one user is run by others. For any other account a save or delete
// fails with the server's permission error (qzPG2::cDatabaseError, SQLSTATE
// 42501). Names and texts reach the server as bound parameters only.
// Database errors reach the caller.

#include "qzMatchProvider.hpp"
#include "qzPG2.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Type-ahead over the stored reports, matched on name or command: data the
// command, label the name, one per name.
class cMatchProvider_Reports : public qzMatchProvider::cMatchProvider_SQL2 {
public:
    cMatchProvider_Reports();
    std::unique_ptr<qzMatchProvider::cMatchProvider> clone_for_worker() const override;
};

// ---- running a report ------------------------------------------------------------

inline constexpr std::size_t k_report_row_limit = 1024;
// What a report's rows may weigh, as the server writes them as text: a
// list of 1024 rows needs far less, and a query that selects whole
// documents would otherwise fill the workstation's memory.
inline constexpr std::size_t k_report_byte_limit = 16 * 1024 * 1024;

// The command as it is run: blanks, then semicolons, trimmed at both ends
// ("select 1;;" runs as "select 1"); empty for a command of only those.
std::string trimmed_command(const std::string& command);
// The command wrapped so that at most `limit` + 1 rows come back (the one
// more tells that the result was cut).
std::string wrapped_command(const std::string& command, std::size_t limit = k_report_row_limit);

struct cReportOptions {
    std::size_t row_limit = k_report_row_limit;
    // Rows beyond this many bytes are not sent; the result is cut there.
    std::size_t byte_limit = k_report_byte_limit;
    // The server ends a statement that runs longer (SQLSTATE 57014).
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};
struct cReportResult {
    std::vector<std::string> columns;
    qzPG2::cRows rows;       // at most row_limit, within byte_limit
    bool cut = false;        // the query had more rows than that
    std::string statement;   // the wrapped statement as the user's query
};
// Runs the report's command: one statement (a text of several is refused
// by the server), in a read-only transaction with the statement timeout,
// on a new connection of the report's own that is closed afterwards, so
// that nothing the query leaves in its session (an advisory lock, a
// setting) reaches any other work; cancelling the calling task cancels it
// there (qzPG2::cThreadCancelScope). The query runs through the server's
// qz.run_report with the rights of "qz-report", which cannot signal or end
// the sessions of the user's account. Its columns are learnt first from
// the server's parse of it, without running it. Database errors are thrown
// (qzPG2::cDatabaseError, the timeout as SQLSTATE 57014); an empty
// command, or a query without columns, is std::invalid_argument.
cReportResult run_report(const std::string& command, const cReportOptions& options = {});

// A text as a gnuplot string literal: in double quotes, backslash and
// double quote escaped, control characters as \n, \t or dropped.
std::string gnuplot_string(std::string_view text);

// The files of a plot of (x, y) pairs: a data file (one pair a line, the
// values quoted as gnuplot strings when they are no numbers) and the
// script that reads it; the title and labels reach the script only as
// gnuplot strings. Returns the script's path.
std::filesystem::path write_plot_files(const std::filesystem::path& dir, const std::string& title,
                                       const std::string& x_label, const std::string& y_label,
                                       const std::vector<std::pair<std::string, std::string>>& points);

}  // namespace qzDataMining
