/*
 * Connects the LaTeX formatters of lab results, medication and vaccinations to the form
 * placeholders, filling just the entries that nobody has set.
 */
#include "qzExportLatexForms.hpp"

#include "qzExportLatexLab.hpp"
#include "qzExportLatexMedication.hpp"
#include "qzExportLatexVaccinations.hpp"
#include "qzFormTables.hpp"

namespace qzExportLatexForms {

void install()
{
    // This is a copy: the entries filled below take effect when set_form_tables() stores it at the
    // end. Entries already set go back unchanged, so a second call replaces nothing.
    auto tables = qzForms::form_tables();
    if (!tables.test_results) tables.test_results = qzExportLatexLab::format_test_results_of_patient;
    if (!tables.medication_list)
        tables.medication_list = [](std::int64_t pk_patient) {
            return qzExportLatexMedication::format_substance_intake(pk_patient);
        };
    if (!tables.medication_notes)
        tables.medication_notes = [](std::int64_t pk_patient) {
            return qzExportLatexMedication::format_substance_intake_notes(pk_patient);
        };
    if (!tables.latest_vaccinations)
        tables.latest_vaccinations = [](std::int64_t pk_patient) {
            return qzExportLatexVaccinations::format_latest_vaccinations(pk_patient);
        };
    qzForms::set_form_tables(std::move(tables));
}

}  // namespace qzExportLatexForms
