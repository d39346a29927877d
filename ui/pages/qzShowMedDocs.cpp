/*
 * Creates the document tree panel once, on the first GetWidget call, and re-sorts it when a raise
 * signal asks for review order.
 */
#include "qzShowMedDocs.hpp"

#include "qzDocumentWidgetsTree.hpp"
#include "qzI18N.hpp"


std::string qzShowMedDocs::name() const { return qzI18N::tr("Documents"); }

wxWindow* qzShowMedDocs::GetWidget(wxWindow* parent)
{
    if (m_panel == nullptr) {
        m_panel = new qzDocumentWidgets::cSelectablySortedDocTreePnl(parent);
        _widget = m_panel;
    }
    return m_panel;
}

std::optional<qzPlugin::cMenuInfo> qzShowMedDocs::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"emr", qzI18N::tr("&Documents review")};
}

bool qzShowMedDocs::_on_raise_by_signal(const qzDispatcher::cDisplayWidget& event)
{
    // The base receives the event on the GUI thread.
    if (!cNotebookPlugin::_on_raise_by_signal(event)) return false;
    // An absent sort_mode compares unequal to "review", and m_panel is null until GetWidget has
    // run; in both cases the page still counts as raised.
    if (event.sort_mode == std::optional<std::string>("review") && m_panel) m_panel->sort_by("review");
    return true;
}
