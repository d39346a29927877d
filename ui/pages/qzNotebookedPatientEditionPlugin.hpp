#pragma once
// The "Demographics" page: the active patient's contacts, identity and
// social network (qzDemographicsWidgetsNotebook).

#include "qzPlugin.hpp"

#include <optional>
#include <string>

class qzNotebookedPatientEditionPlugin : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzNotebookedPatientEditionPlugin";

    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return _verify_patient_avail(); }
};
