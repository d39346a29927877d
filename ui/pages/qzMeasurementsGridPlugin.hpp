#pragma once
// The notebook page of the active patient's test results ("Measurements");
// the provider inbox raises it by name for results to review.

#include "qzPlugin.hpp"

#include <optional>
#include <string>

class wxWindow;

class qzMeasurementsGridPlugin : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzMeasurementsGridPlugin";

    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    // The page, built once.
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return _verify_patient_avail(); }
};
