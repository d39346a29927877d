#include "qzExportLatexForms.hpp"

#include "qzExportLatexLab.hpp"
#include "qzExportLatexVaccinations.hpp"
#include "qzFormTables.hpp"

namespace qzExportLatexForms {

void install()
{
    auto tables = qzForms::form_tables();
    if (!tables.test_results) tables.test_results = qzExportLatexLab::format_test_results_of_patient;
    if (!tables.latest_vaccinations)
        tables.latest_vaccinations = [](std::int64_t pk_patient) {
            return qzExportLatexVaccinations::format_latest_vaccinations(pk_patient);
        };
    qzForms::set_form_tables(std::move(tables));
}

}  // namespace qzExportLatexForms
