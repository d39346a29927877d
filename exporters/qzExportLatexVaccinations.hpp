#pragma once
// The table of a patient's latest vaccinations as forms show it (the
// latest_vaccs_table placeholder): per target condition the last
// vaccination, its vaccine, lot, source and the number recorded, with the
// site, reaction and comment below it.
//
// Database errors reach the caller.

#include "qzVaccination.hpp"

#include <cstdint>
#include <string>

namespace qzExportLatexVaccinations {

// The LaTeX table of the latest vaccination per target condition; another
// format than "latex" gives (and logs) "unknown vaccinations output format
// [%s]". Every value is escaped for LaTeX.
std::string format_latest_vaccinations_table(const qzVaccination::cLatestVaccinations& latest,
                                             const std::string& output_format = "latex");
// The same for the patient, by the key alone: safe on a worker.
std::string format_latest_vaccinations(std::int64_t pk_patient, const std::string& output_format = "latex");

}  // namespace qzExportLatexVaccinations
