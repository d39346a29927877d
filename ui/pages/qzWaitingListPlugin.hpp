#pragma once
// The notebook page of the practice's waiting list. It needs no active
// patient: the reception works with it all day.

#include "qzPlugin.hpp"

#include <optional>
#include <string>

class wxWindow;

class qzWaitingListPlugin : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzWaitingListPlugin";

    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    // The page, built once.
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return true; }
};
