#pragma once
// The LaTeX tables the placeholders of forms put in (qzForms::cFormTables):
// the forms sit below the exporters and cannot call them, so the tables are
// handed to them here. The client does it at its start-up
// (qzGuiMain::install_client_seams).

namespace qzExportLatexForms {

// Fills the tables of qzForms::form_tables() that are still empty with the
// exporters' (a test's own stays).
void install();

}  // namespace qzExportLatexForms
