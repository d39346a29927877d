#pragma once
// The "Medication" page: the active patient's substance intakes in a grid
// and every medication action (qzMedicationWidgets::cCurrentSubstancesPnl).
// Needs an active patient.

#include "qzPlugin.hpp"

#include <optional>
#include <string>

namespace qzMedicationWidgets {
class cCurrentSubstancesPnl;
}

class qzCurrentSubstancesPlugin : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzCurrentSubstancesPlugin";

    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    // The page, built once.
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return _verify_patient_avail(); }

    qzMedicationWidgets::cCurrentSubstancesPnl* panel() const { return m_panel; }

private:
    qzMedicationWidgets::cCurrentSubstancesPnl* m_panel = nullptr;
};
