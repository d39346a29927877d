#pragma once
// Views around the clinical record's structure: for now the question
// whether to continue a fairly recent encounter, which the application
// installs into the clinical record at start-up.

#include <string>

class wxWindow;

namespace qzEMRStructItems {
class cEncounter;
}

namespace qzEMRStructWidgets {

// Asks modally, without parent window, whether to continue the fairly
// recent encounter: "Continue" (true) or "Start new" (the default, false);
// closing the dialog is "Start new". The encounter itself is not shown.
bool ask_for_encounter_continuation(const std::string& msg, const std::string& caption,
                                    const qzEMRStructItems::cEncounter* encounter = nullptr,
                                    wxWindow* parent = nullptr);

// Registers the question above with the clinical record.
void install_encounter_continuation_question();

}  // namespace qzEMRStructWidgets
