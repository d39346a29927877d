/*
 * Supplies the notes page: GetWidget() builds the panel and keeps it in m_panel for panel() and in
 * the base's _widget.
 */
#include "qzSoapPlugin.hpp"

#include "qzI18N.hpp"
#include "qzNarrativeWidgets.hpp"

std::string qzSoapPlugin::name() const { return qzI18N::tr("Notes"); }

wxWindow* qzSoapPlugin::GetWidget(wxWindow* parent)
{
    m_panel = new qzNarrativeWidgets::cSoapPluginPnl(parent, wxID_ANY);
    _widget = m_panel;
    return m_panel;
}

std::optional<qzPlugin::cMenuInfo> qzSoapPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"emr", qzI18N::tr("&Notes")};
}
