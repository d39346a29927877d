#pragma once
// The results that a cardiovascular risk calculator leaves: PDF files named
// arriba-<date>-*.pdf, filed as documents of the patient the calculator ran
// for, and removed once filed.
//
// The calculator runs in a private directory of its own for each run, so
// that a result of an earlier run (another patient's, say) is never filed
// under this one. Database work: for a worker thread. Logger "qz.risk".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qzRiskAssessment {

namespace fs = std::filesystem;

// The document type of both calculators' results (translated).
std::string document_type();
// "arriba: " and the translated "cardiovascular risk assessment".
std::string document_comment();

// The files of `dir` named arriba-<day as %Y-%m-%d>-*.pdf, sorted.
std::vector<fs::path> result_files(const fs::path& dir, std::chrono::year_month_day day);

// A new directory below `parent` (created when missing) that only this
// process's user can enter; std::runtime_error when it cannot be made.
fs::path make_private_run_dir(const fs::path& parent);

struct cFiling {
    int documents = 0;
    std::vector<fs::path> unreadable;  // not filed
};
// Each readable file becomes a new document of the type under the encounter
// (in the patient's episode of the comment's name) and is deleted (a failed
// deletion is logged). With `xml`, it is added to each document as a second
// part named "arriba-result.xml" with the comment "XML-Daten".
cFiling file_results(const std::vector<fs::path>& files, std::int64_t encounter,
                     const std::optional<fs::path>& xml = std::nullopt);

// Today's local date.
std::chrono::year_month_day local_today();

}  // namespace qzRiskAssessment
