#pragma once
// The LaTeX tables of a patient that the table placeholders of forms put in
// (qzForms::cPatientPlaceholders). The domain modules give their rows; the
// exporters, above this layer, make the LaTeX and install these at the
// client's start-up (qzExportLatexForms::install). A placeholder whose table
// nobody installed fails (logged, invalid).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qzForms {

struct cFormTables {
    using cTable = std::function<std::string(std::int64_t pk_patient)>;
    cTable test_results;         // lab_table
    cTable medication_list;      // current_meds_table
    cTable medication_notes;     // current_meds_notes
    cTable latest_vaccinations;  // latest_vaccs_table
};
// Process-wide; the tables are called on the workers that fill forms.
void set_form_tables(cFormTables tables);
cFormTables form_tables();
// The tables still empty ("cFormTables::test_results", ...).
std::vector<std::string> unset_form_tables();

}  // namespace qzForms
