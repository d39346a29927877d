#pragma once
// The "Notes" page: progress notes of the active patient under the active
// encounter (qzNarrativeWidgets::cSoapPluginPnl). Needs an active patient.

#include "qzPlugin.hpp"

#include <optional>
#include <string>

namespace qzNarrativeWidgets {
class cSoapPluginPnl;
}

class qzSoapPlugin : public qzPlugin::cNotebookPlugin {
public:
    qzSoapPlugin() = default;

    std::string class_name() const override { return "qzSoapPlugin"; }
    std::string name() const override;
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return _verify_patient_avail(); }

    qzNarrativeWidgets::cSoapPluginPnl* panel() const { return m_panel; }

private:
    qzNarrativeWidgets::cSoapPluginPnl* m_panel = nullptr;
};
