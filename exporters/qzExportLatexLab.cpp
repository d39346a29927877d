/*
 * Formats test results as a grid with one row per test and one column per day, in LaTeX or in
 * plain text. Both forms take their rows and days from qzPathLab::make_results_grid() and differ
 * in how they lay out a cell that holds several results. format_test_results() chooses the form by
 * name, while format_test_results_of_patient() reads the results itself and gives LaTeX, as the
 * form tables need it.
 */
#include "qzExportLatexLab.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <algorithm>

namespace qzExportLatexLab {

using qzI18N::subst;
using qzI18N::tr;
using qzPathLab::cTestResult;

namespace {

const qzLog2::cLogger _log("qz.export");

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// A range given as text wins over the limits. Limits of 4 and 6 give "4 - 6", a lower one alone "4
// - ", an upper one alone "- 6", and none an empty string.
std::string range_text(const cTestResult& r)
{
    if (const auto range = r.unified_target_range().value_or(""); !range.empty()) return range;
    const auto min = r.unified_target_min();
    const auto max = r.unified_target_max();
    if (!min && !max) return {};
    return (min ? min->text() + " - " : std::string("- ")) + (max ? max->text() : std::string());
}

std::string latex_cell(const std::vector<const cTestResult*>& cell)
{
    std::vector<std::string> parts;
    for (const auto* r : cell) {
        std::string value;
        if (cell.size() > 1) value = "\\tiny " + qzPathLab::result_time_text(r->clin_when()) + "  ";
        // Cut to 8 characters before escaping, because a cut afterwards could split an escape
        // sequence.
        value += "\\normalsize " + qzTools::tex_escape_string(qzUtf8::first_chars(r->unified_val().value_or(""), 8));
        std::string unit = "\\tiny ";
        if (const auto u = r->val_unit().value_or(""); !u.empty()) unit += qzTools::tex_escape_string(u) + ": ";
        unit += qzTools::tex_escape_string(range_text(*r));
        parts.push_back(std::move(value));
        parts.push_back(std::move(unit));
    }
    return join(parts, " \\\\ ");
}

std::string latex_grid(const std::vector<cTestResult>& results)
{
    if (results.empty()) return "\\noindent " + tr("No test results to format.");
    const auto grid = qzPathLab::make_results_grid(results);
    std::vector<std::string> lines;
    lines.push_back("\\noindent " + tr("Test results"));
    lines.push_back("");
    std::string column_types = "\\noindent \\begin{tabular}{|l|";
    // One column per day follows the label column, so each row must bring as many fields.
    // \raggedleft redefines "\\" in the cell, which is why rows end with \tabularnewline and the
    // "\\" of latex_cell() breaks lines inside a cell.
    for (std::size_t i = 0; i < grid.days.size(); ++i) column_types += ">{\\raggedleft}p{1.7cm}|";
    lines.push_back(column_types + "}");
    lines.push_back("\\hline");
    std::vector<std::string> labels;
    for (const auto& c : grid.days) labels.push_back("{\\scriptsize " + c + "}");
    lines.push_back(" & " + join(labels, " & ") + " \\tabularnewline");
    lines.push_back("\\hline");
    lines.push_back("");
    std::vector<std::string> rows;
    for (const auto& [label, cells] : grid.rows) {
        std::vector<std::string> fields{qzTools::tex_escape_string(label)};
        for (const auto& c : grid.days) {
            auto it = cells.find(c);
            // A day without a result still gets a blank field, or later values would move under
            // the wrong day.
            fields.push_back(it == cells.end() ? std::string(" ") : latex_cell(it->second));
        }
        rows.push_back(join(fields, " & "));
    }
    // The separator stands between rows only; the last row gets its end and its rule from the
    // lines added next.
    lines.push_back(join(rows, " \\tabularnewline\n \\hline\n"));
    lines.push_back(" \\tabularnewline");
    lines.push_back("");
    lines.push_back("\\hline");
    lines.push_back("");
    lines.push_back("\\end{tabular}");
    return join(lines, "\n");
}

// The same grid in fixed-width columns: one line per result of a cell
// ("HH:MM value unit" when the cell holds several), columns separated by
// " | ", a rule under the heading.
std::string text_grid(const std::vector<cTestResult>& results)
{
    if (results.empty()) return tr("No test results to format.");
    const auto grid = qzPathLab::make_results_grid(results);
    // The extra column is for the test names, so day c lies in column c + 1. Its heading is empty.
    const std::size_t ncols = grid.days.size() + 1;
    std::vector<std::vector<std::vector<std::string>>> table;  // row, column, lines
    std::vector<std::size_t> width(ncols, 0);
    std::vector<std::vector<std::string>> heading(ncols);
    heading[0].push_back("");
    for (std::size_t c = 0; c < grid.days.size(); ++c) heading[c + 1].push_back(grid.days[c]);
    table.push_back(std::move(heading));
    for (const auto& [label, cells] : grid.rows) {
        std::vector<std::vector<std::string>> row(ncols);
        row[0].push_back(label);
        for (std::size_t c = 0; c < grid.days.size(); ++c) {
            auto it = cells.find(grid.days[c]);
            // The cell keeps no lines and is printed as blanks later.
            if (it == cells.end()) continue;
            for (const auto* r : it->second) {
                std::string line;
                if (it->second.size() > 1) line = qzPathLab::result_time_text(r->clin_when()) + " ";
                line += r->unified_val().value_or("");
                if (const auto u = r->val_unit().value_or(""); !u.empty()) line += " " + u;
                if (const auto ind = r->abnormality_indicator().value_or(""); !qzTools::is_blank(ind))
                    line += " (" + ind + ")";
                row[c + 1].push_back(std::move(line));
            }
        }
        table.push_back(std::move(row));
    }
    // Widths need the complete table, heading included, before anything is printed. pad() relies
    // on this: a text longer than its width would make its unsigned subtraction wrap.
    for (const auto& row : table)
        for (std::size_t c = 0; c < ncols; ++c)
            for (const auto& line : row[c]) width[c] = std::max(width[c], qzUtf8::char_count(line));

    std::string out;
    auto pad = [](std::string& to, const std::string& text, std::size_t w) {
        to += text;
        to.append(w - qzUtf8::char_count(text), ' ');
    };
    for (std::size_t r = 0; r < table.size(); ++r) {
        // A row is as high as its fullest cell. With two results on one day it takes two lines,
        // the second with a blank label, since shorter cells are filled with empty text.
        std::size_t height = 1;
        for (const auto& cell : table[r]) height = std::max(height, cell.size());
        for (std::size_t l = 0; l < height; ++l) {
            std::string line;
            for (std::size_t c = 0; c < ncols; ++c) {
                if (c > 0) line += " | ";
                pad(line, l < table[r][c].size() ? table[r][c][l] : std::string(), width[c]);
            }
            // Drops the padding after the last text, so a line may end before the rule does.
            out += qzTools::rtrim(std::move(line));
            out += '\n';
        }
        if (r == 0) {
            // The rule spans the column widths plus 3 characters for each " | " between them:
            // widths 10, 5 and 5 give 20 + 6 = 26 dashes.
            std::size_t total = 0;
            for (auto w : width) total += w;
            out.append(total + 3 * (ncols - 1), '-');
            out += '\n';
        }
    }
    return out;
}

}  // namespace

// The format name must match exactly, in lower case. An unknown one does not throw: the message is
// logged and returned in place of the grid, so the caller cannot tell it from a result except by
// its text.
std::string format_test_results(const std::vector<cTestResult>& results, const std::string& output_format)
{
    if (output_format == "latex") return latex_grid(results);
    if (output_format == "text") return text_grid(results);
    const auto message = subst(tr("unknown test results output format [%s]"), {output_format});
    _log.error("{}", message);
    return message;
}

// A patient without results gets the short "No test results" line in LaTeX, not an empty string.
std::string format_test_results_of_patient(std::int64_t pk_patient)
{
    return latex_grid(qzPathLab::get_results_of_patient_oldest_first(pk_patient));
}

}  // namespace qzExportLatexLab
