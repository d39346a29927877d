/*
 * Supplies the Demographics page and its entry in the patient menu; the panel is built on the
 * first request, and later requests return it whatever parent they pass.
 */
#include "qzNotebookedPatientEditionPlugin.hpp"

#include "qzDemographicsWidgetsNotebook.hpp"
#include "qzI18N.hpp"

std::string qzNotebookedPatientEditionPlugin::name() const { return qzI18N::tr("Demographics"); }

wxWindow* qzNotebookedPatientEditionPlugin::GetWidget(wxWindow* parent)
{
    if (_widget == nullptr) _widget = new qzDemographicsWidgets::cNotebookedPatEditionPanel(parent);
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzNotebookedPatientEditionPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"patient", qzI18N::tr("&Demographics")};
}
