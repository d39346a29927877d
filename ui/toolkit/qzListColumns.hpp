#pragma once
// How the report lists of the toolkit size their columns (window-free):
// columns as wide as their texts, the room left to the main column, and a
// bounded sample of the rows to measure.

#include <cstddef>
#include <functional>
#include <vector>

namespace qzListWidgets {

// Columns whose policy is wxLIST_AUTOSIZE or wxLIST_AUTOSIZE_USEHEADER (or
// that have no policy) take the width of their content, header included,
// but no more than the list's client width (none while it has no width
// yet); a policy of a width (0 or more) keeps that width. The main column
// then takes what is left of the client width, never less than that.
struct cColumnFit {
    std::vector<int> content;  // per column: its widest text with its margins
    std::vector<int> policy;   // per column (missing: automatic)
    int client_width = 0;
    int main_column = -1;  // -1: the last
};
std::vector<int> fitted_column_widths(const cColumnFit& fit);

// Which rows a list measures for its column widths: the first `first`
// rows and the rows shown (from `top`, `per_page` of them and the one
// partly shown below), each once and in order, within `count`. A list of
// thousands of rows is thus never measured row by row on the GUI thread.
std::vector<long> measured_rows(long count, long first, long top, long per_page);
inline constexpr long k_measured_rows = 200;

// The widest of some texts, from an estimate of each text's width (its
// letters' widths added up) and the real width of a few: the `exactly`
// texts of the largest estimates are measured (`measure(i)`, text i), the
// others count by their estimates. Laying a text out costs the toolkit far
// more than adding up its letters, so a column of hundreds of rows is
// measured a few texts deep.
int widest_text(const std::vector<int>& estimates, std::size_t exactly, const std::function<int(std::size_t)>& measure);
inline constexpr std::size_t k_exactly_measured = 4;

}  // namespace qzListWidgets
