#pragma once
// The notebook page of today's appointments from the desktop calendar. It
// needs no active patient. A workstation without the calendar's export
// program still gets the page, which then says what is missing.

#include "qzPlugin.hpp"

#include <optional>
#include <string>

class wxWindow;

class qzKOrganizerPlugin : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzKOrganizerPlugin";

    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    // The page, built once.
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return true; }
};
