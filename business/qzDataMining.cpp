/*
 * Keeps named report queries in cfg.report_query, offers them for type-ahead, runs a report's SQL
 * and writes gnuplot files for pairs of values. A run goes from the trimmed command through the
 * row-limit wrapper to a server parse that yields the columns, and only then to execution through
 * qz.run_report. The steps of a run share one connection and transaction, so their order matters:
 * limits are set first, the cut flag is read last, then everything is rolled back. Saving and
 * deleting do not check the SQL itself.
 */
#include "qzDataMining.hpp"

#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include "qzPG2Runners.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <stdexcept>

namespace qzDataMining {

using qzPG2::cArgs;
using qzPG2::cQuery;

namespace {

const qzLog2::cLogger _log("qz.reports");

}  // namespace

bool report_exists(const std::string& name)
{
    auto result = qzPG2::run_ro_queries(
        {cQuery("SELECT EXISTS (SELECT 1 FROM cfg.report_query WHERE label = %(label)s::text)",
                cArgs{{"label", name}})});
    return result.rows && !result.rows->empty() && result.rows->front()[0].as_bool();
}

bool save_report_definition(const std::string& name, const std::string& query, bool overwrite)
{
    if (qzTools::is_blank(name)) throw std::invalid_argument("a report needs a name");
    if (qzTools::is_blank(query)) throw std::invalid_argument("a report needs a query");
    const cArgs args{{"label", name}, {"cmd", query}};
    if (!overwrite) {
        // One statement: a report saved meanwhile under that name by
        // another workstation is not doubled (the transaction is
        // serializable, one of the two fails).
        auto result = qzPG2::run_rw_queries(
            {cQuery("INSERT INTO cfg.report_query (label, cmd) SELECT %(label)s::text, %(cmd)s::text "
                    "WHERE NOT EXISTS (SELECT 1 FROM cfg.report_query WHERE label = %(label)s::text) RETURNING pk",
                    args)},
            {.return_data = true});
        // RETURNING gives a row only when the INSERT took place, so an empty result means the name
        // was already there.
        const bool stored = result.rows && !result.rows->empty();
        if (!stored) _log.info("report [{}] exists, not overwritten", name);
        return stored;
    }
    // The DELETE removes however many rows carry the name, so that the INSERT leaves exactly one.
    // Both must stay in one unit, or a failing INSERT would lose the old report.
    qzUnitOfWork::cUnitOfWork unit;
    unit.run_or_throw({cQuery("DELETE FROM cfg.report_query WHERE label = %(label)s::text", args),
                       cQuery("INSERT INTO cfg.report_query (label, cmd) VALUES (%(label)s::text, %(cmd)s::text)",
                              args)});
    unit.commit_or_throw();
    return true;
}

bool delete_report_definition(const std::string& name)
{
    qzPG2::run_rw_queries(
        {cQuery("DELETE FROM cfg.report_query WHERE label = %(label)s::text", cArgs{{"label", name}})});
    return true;
}

// DISTINCT ON keeps one row per label and needs the ORDER BY to begin with that same label. The
// fragment condition stands twice because a fragment may match either the name or the command.
cMatchProvider_Reports::cMatchProvider_Reports()
    : cMatchProvider_SQL2("SELECT DISTINCT ON (label) cmd AS data, label FROM cfg.report_query "
                          "WHERE label %(fragment_condition)s OR cmd %(fragment_condition)s ORDER BY label")
{
    setThresholds(2, 3, 5);
}

std::unique_ptr<qzMatchProvider::cMatchProvider> cMatchProvider_Reports::clone_for_worker() const
{
    return copy_of_exactly(*this);
}

// ---- running a report ------------------------------------------------------------

std::string trimmed_command(const std::string& command)
{
    // The cast is needed because isspace is undefined for negative values, which the bytes of
    // non-ASCII characters have where char is signed.
    auto is_trim = [](char c) { return c == ';' || std::isspace(static_cast<unsigned char>(c)); };
    std::size_t b = 0, e = command.size();
    while (b < e && is_trim(command[b])) ++b;
    while (e > b && is_trim(command[e - 1])) --e;
    // Semicolons and blanks may alternate at the ends: " ;select 1; ; " gives b = 2 and e = 10,
    // hence "select 1". Semicolons inside the text stay. If nothing else is in the text, b meets e
    // and the result is empty.
    return command.substr(b, e - b);
}

std::string wrapped_command(const std::string& command, std::size_t limit)
{
    // The newline before the parenthesis ends a trailing "--" comment in the command, which would
    // otherwise swallow the rest of the wrapper. A limit of 1024 asks for 1025 rows.
    return "select * from (" + command + "\n) as real_query limit " + std::to_string(limit + 1);
}

namespace {

// The column types the report's rows are returned as, in order: the types
// the server's parse named, pseudo-types (an anonymous record, void) as
// text, which a column definition list cannot name.
std::vector<std::string> column_types(qzPG2::cConnection& conn, const std::vector<qzPG2::cColumnDescription>& columns)
{
    // The type oids go over as one array literal, such as "{23,25}" for an integer and a text
    // column. WITH ORDINALITY numbers them, so the names come back in column order and a type used
    // twice is named twice.
    std::string oids = "{";
    for (std::size_t i = 0; i < columns.size(); ++i) oids += (i ? "," : "") + std::to_string(columns[i].type);
    oids += "}";
    auto found = conn.execute(cQuery("SELECT CASE WHEN t.typtype = 'p' THEN 'pg_catalog.text' "
                                     "ELSE pg_catalog.format_type(t.oid, NULL) END "
                                     "FROM unnest(%s::oid[]) WITH ORDINALITY AS u (o, n) "
                                     "JOIN pg_catalog.pg_type t ON t.oid = u.o ORDER BY u.n",
                                     cArgs{oids}))
                     .rows();
    // The join drops an oid that has no pg_type row. The remaining names would then shift against
    // the columns, so a differing count must not pass.
    if (found.size() != columns.size()) throw std::runtime_error("cannot name the types of the report's columns");
    std::vector<std::string> types;
    for (const auto& r : found) types.push_back(r[0].as_text());
    return types;
}

}  // namespace

cReportResult run_report(const std::string& command, const cReportOptions& options)
{
    const std::string cmd = trimmed_command(command);
    if (cmd.empty()) throw std::invalid_argument("a report needs a command");
    cReportResult out;
    out.statement = wrapped_command(cmd, options.row_limit);

    // Nothing else uses this connection, and it ends with the report.
    auto conn = qzPG2::get_connection({.readonly = true, .pooled = false});
    // Declared after conn, so it is destroyed before the connection it refers to, also when a
    // statement below throws.
    qzPG2::cThreadCancelScope cancellable(*conn);
    // PostgreSQL takes a statement_timeout of 0 as no timeout at all, so zero and negative values
    // become 1 ms.
    const auto ms = std::max<std::int64_t>(1, options.timeout.count());
    conn->execute(cQuery("SET TRANSACTION READ ONLY"));
    conn->execute(cQuery("SET LOCAL statement_timeout = " + std::to_string(ms)));
    const auto described = conn->describe(out.statement);
    if (described.empty()) throw std::invalid_argument("a report needs at least one column");
    const auto types = column_types(*conn, described);

    // The user's query under names of ours (its own may repeat), each
    // column cast to the type named for it: the server function returns
    // rows of exactly these types.
    std::string aliases, casts, definitions;
    // Two columns both named "id", an integer and a text, give the aliases "c1, c2", the casts
    // "r.c1::integer, r.c2::text" and the definitions "c1 integer, c2 text". The three lists must
    // keep the same order and length, since the server matches them by position.
    for (std::size_t i = 0; i < described.size(); ++i) {
        const std::string c = "c" + std::to_string(i + 1);
        aliases += (i ? ", " : "") + c;
        casts += (i ? ", " : "") + ("r." + c + "::" + types[i]);
        definitions += (i ? ", " : "") + (c + " " + types[i]);
    }
    const std::string inner = "SELECT " + casts + " FROM (" + out.statement + "\n) AS r (" + aliases + ")";
    // The user's query travels as a value; only the type names stand in
    // the statement, where a percent sign would read as a placeholder.
    std::string statement = "SELECT * FROM qz.run_report(%s::text, %s::bigint) AS t (";
    for (char ch : definitions) statement += ch == '%' ? std::string("%%") : std::string(1, ch);
    statement += ")";
    auto result = conn->execute(cQuery(statement, cArgs{inner, static_cast<std::int64_t>(options.byte_limit)}));
    out.rows = result.rows();
    // Must run on this connection before the rollback, which would undo a setting made within the
    // transaction. The second argument makes an unknown setting NULL instead of an error.
    const auto cut_by_size = conn->execute(cQuery("SELECT pg_catalog.current_setting('qz.report_cut', true)")).rows();
    conn->rollback();
    conn->close();

    for (const auto& c : described) out.columns.push_back(c.name);
    out.cut = !cut_by_size.empty() && cut_by_size.front()[0].to_text() == "true";
    // With a row limit of 1024, a 1025th row shows that there was more and is dropped. Exactly
    // 1024 rows leave the flag as the server's size limit set it.
    if (out.rows.size() > options.row_limit) {
        out.cut = true;
        out.rows.resize(options.row_limit);
    }
    _log.debug("report returned {} rows{}", out.rows.size(), out.cut ? " (cut)" : "");
    return out;
}

std::string gnuplot_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            // Compared as unsigned, so the bytes of UTF-8 characters, all 0x80 or above, are kept;
            // as signed values they would count as control characters and vanish.
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
        }
    }
    return out + "\"";
}

namespace {

bool is_number(const std::string& text)
{
    if (text.empty()) return false;
    double d = 0;
    // The whole text has to be consumed: "1.5" is a number, while "1.5 mg", "+3" and " 7" are not,
    // as from_chars takes neither a plus sign nor leading blanks. A value out of range for double
    // fails too.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

std::filesystem::path write_plot_files(const std::filesystem::path& dir, const std::string& title,
                                       const std::string& x_label, const std::string& y_label,
                                       const std::vector<std::pair<std::string, std::string>>& points)
{
    // The names are fixed, so a second plot in the same directory replaces the first.
    const auto data = dir / "report-plot.dat";
    const auto script = dir / "report-plot.gnuplot";
    {
        std::ofstream out(data);
        // Quoting keeps a value with blanks in one column, and escaped newlines keep each pair on
        // one line, as "using 1:2" in the script relies on.
        for (const auto& [x, y] : points)
            out << (is_number(x) ? x : gnuplot_string(x)) << '\t' << (is_number(y) ? y : gnuplot_string(y)) << '\n';
        if (!out) throw std::runtime_error("cannot write the plot data file [" + data.string() + "]");
    }
    {
        std::ofstream out(script);
        out << "set title " << gnuplot_string(title) << "\n"
            << "set xlabel " << gnuplot_string(x_label) << "\n"
            << "set ylabel " << gnuplot_string(y_label) << "\n"
            << "plot " << gnuplot_string(data.string()) << " using 1:2 with linespoints notitle\n";
        if (!out) throw std::runtime_error("cannot write the plot script [" + script.string() + "]");
    }
    return script;
}

}  // namespace qzDataMining
