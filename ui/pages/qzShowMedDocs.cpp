#include "qzShowMedDocs.hpp"

#include "qzDocumentWidgetsTree.hpp"
#include "qzGuiBroker.hpp"
#include "qzI18N.hpp"

#include <wx/thread.h>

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

bool qzShowMedDocs::_on_raise_by_signal(const qzDispatcher::cKwargs& kw)
{
    if (!wxThread::IsMain()) {
        // The page is raised and sorted on the GUI thread only.
        qzGuiBroker::call_after([this, kw, alive = m_alive.token()] {
            if (alive.lock()) _on_raise_by_signal(kw);
        });
        return false;
    }
    if (!cNotebookPlugin::_on_raise_by_signal(kw)) return false;
    if (qzDispatcher::kw_get<std::string>(kw, "sort_mode") == std::optional<std::string>("review") && m_panel)
        m_panel->sort_by("review");
    return true;
}
