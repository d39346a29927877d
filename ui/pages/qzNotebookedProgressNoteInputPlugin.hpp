#pragma once
// The notebooked progress-note page: the problem list beside a notebook of
// five-line note editors (qzSOAPWidgets). No menu entry: a workplace shows
// it by naming it in its plugin list.

#include "qzPlugin.hpp"

class qzNotebookedProgressNoteInputPlugin : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzNotebookedProgressNoteInputPlugin";

    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    wxWindow* GetWidget(wxWindow* parent) override;
    bool can_receive_focus() override { return _verify_patient_avail(); }
};
