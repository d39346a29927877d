/*
 * Puts the calendar's appointments page into the notebook and the office menu.
 */
#include "qzKOrganizerPlugin.hpp"

#include "qzDemographicsWidgetsAppointments.hpp"
#include "qzI18N.hpp"

std::string qzKOrganizerPlugin::name() const { return qzI18N::tr("Appointments"); }

wxWindow* qzKOrganizerPlugin::GetWidget(wxWindow* parent)
{
    // The first call's parent counts; later calls get the same page whatever they pass.
    if (_widget == nullptr) _widget = new qzDemographicsWidgets::cKOrganizerSchedulePnl(parent);
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzKOrganizerPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"office", qzI18N::tr("&Appointments")};
}
