#pragma once
// The notebook page of the logged-in provider's inbox. It needs no active
// patient; it is the page of a workplace without a stored list.

#include "qzPlugin.hpp"

#include <optional>
#include <string>

class qzProviderInboxPlugin : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzProviderInboxPlugin";
    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return true; }
};
