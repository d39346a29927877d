#pragma once
// The medication list and its notes table as forms show them (the
// current_meds_table and current_meds_notes placeholders, the printed
// medication list): the lines of qzMedication::medication_list_items and
// the entries themselves, every value escaped for LaTeX.
//
// Database errors reach the caller.

#include "qzMedication.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qzExportLatexMedication {

// The LaTeX medication list and notes table of these entries (the current,
// approved medication ordered by brand, then substance).
std::string format_substance_intake_entries(const std::vector<qzMedication::cSubstanceIntakeEntry>& entries);
std::string format_substance_intake_notes_entries(const std::vector<qzMedication::cSubstanceIntakeEntry>& entries);
// The same for the patient's current medication (qzMedication::get_intakes_for_lists),
// by the key alone: safe on a worker. Only LaTeX ordered by brand exists.
std::string format_substance_intake(std::int64_t pk_patient);
std::string format_substance_intake_notes(std::int64_t pk_patient);

}  // namespace qzExportLatexMedication
