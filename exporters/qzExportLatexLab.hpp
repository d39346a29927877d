#pragma once
// The grid of a patient's test results as forms and text exports show it
// (the layout of qzPathLab::make_results_grid: a row per test, a column per
// day, the newest leftmost): the LaTeX tabular of the lab_table placeholder
// and the plain-text grid beside it, which shares the layout.
//
// Database errors reach the caller.

#include "qzPathLab.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qzExportLatexLab {

// "latex" gives the tabular for forms, every value escaped; "text" a plain
// grid in fixed-width columns. Another format gives (and logs) the
// translated "unknown test results output format [%s]".
std::string format_test_results(const std::vector<qzPathLab::cTestResult>& results,
                                const std::string& output_format = "latex");
// The LaTeX grid of all the patient's results: the cells list a day's
// results in the order they were taken. By the patient's key alone: safe on
// a worker.
std::string format_test_results_of_patient(std::int64_t pk_patient);

}  // namespace qzExportLatexLab
