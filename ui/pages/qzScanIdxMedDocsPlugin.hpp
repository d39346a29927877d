#pragma once
// The "Attach documents" page: the parts of a new document from the scanner
// or from files, indexed and stored as one document of the active patient
// (qzDocumentWidgets::cScanIdxDocsPnl). Needs an active patient.

#include "qzPlugin.hpp"

#include <optional>
#include <string>

namespace qzDocumentWidgets {
class cScanIdxDocsPnl;
}

class qzScanIdxMedDocsPlugin : public qzPlugin::cNotebookPlugin {
public:
    std::string class_name() const override { return "qzScanIdxMedDocsPlugin"; }
    std::string name() const override;
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return _verify_patient_avail(); }

    qzDocumentWidgets::cScanIdxDocsPnl* panel() const { return m_panel; }

private:
    qzDocumentWidgets::cScanIdxDocsPnl* m_panel = nullptr;
};
