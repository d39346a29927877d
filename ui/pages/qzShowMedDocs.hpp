#pragma once
// The "Documents" page: the active patient's documents as a sortable tree
// (qzDocumentWidgets::cSelectablySortedDocTreePnl). Needs an active
// patient. Raised by "display_widget" like every page; with the argument
// sort_mode "review" (the provider inbox sends it) it also sorts the tree
// by review state, as the "review status" button does.

#include "qzPlugin.hpp"

#include <optional>
#include <string>

namespace qzDocumentWidgets {
class cSelectablySortedDocTreePnl;
}

class qzShowMedDocs : public qzPlugin::cNotebookPlugin {
public:
    std::string class_name() const override { return "qzShowMedDocs"; }
    std::string name() const override;
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return _verify_patient_avail(); }
    bool _on_raise_by_signal(const qzDispatcher::cDisplayWidget& event) override;

    qzDocumentWidgets::cSelectablySortedDocTreePnl* panel() const { return m_panel; }

private:
    qzDocumentWidgets::cSelectablySortedDocTreePnl* m_panel = nullptr;
};
