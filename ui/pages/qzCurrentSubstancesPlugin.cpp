/*
 * Provides the "Medication" page of the notebook and its EMR menu entry, building the panel on the
 * first request and returning the same one afterwards.
 */
#include "qzCurrentSubstancesPlugin.hpp"

#include "qzI18N.hpp"
#include "qzMedicationWidgets.hpp"

std::string qzCurrentSubstancesPlugin::name() const { return qzI18N::tr("Medication"); }

wxWindow* qzCurrentSubstancesPlugin::GetWidget(wxWindow* parent)
{
    if (m_panel == nullptr) {
        m_panel = new qzMedicationWidgets::cCurrentSubstancesPnl(parent, wxID_ANY);
        // The inherited pointer and the typed one have to name the same panel.
        _widget = m_panel;
    }
    return m_panel;
}

std::optional<qzPlugin::cMenuInfo> qzCurrentSubstancesPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"emr", qzI18N::tr("Current &medication")};
}
