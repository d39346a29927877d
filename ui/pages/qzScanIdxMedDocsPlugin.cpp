/*
 * Creates the page's panel on the first GetWidget call, hands back that same panel on later calls,
 * and supplies the translated page name and "emr" menu entry.
 */
#include "qzScanIdxMedDocsPlugin.hpp"

#include "qzDocumentWidgetsScan.hpp"
#include "qzI18N.hpp"

std::string qzScanIdxMedDocsPlugin::name() const { return qzI18N::tr("Attach documents"); }

wxWindow* qzScanIdxMedDocsPlugin::GetWidget(wxWindow* parent)
{
    if (m_panel == nullptr) {
        m_panel = new qzDocumentWidgets::cScanIdxDocsPnl(parent);
        _widget = m_panel;
    }
    return m_panel;
}

std::optional<qzPlugin::cMenuInfo> qzScanIdxMedDocsPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"emr", qzI18N::tr("&Attach documents")};
}
