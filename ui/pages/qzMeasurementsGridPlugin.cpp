/*
 * Supplies the notebook with the measurements page: a translated title, a menu entry under "emr",
 * and one panel that is created on first request and reused afterwards.
 */
#include "qzMeasurementsGridPlugin.hpp"

#include "qzI18N.hpp"
#include "qzMeasurementWidgets.hpp"

std::string qzMeasurementsGridPlugin::name() const { return qzI18N::tr("Measurements"); }

wxWindow* qzMeasurementsGridPlugin::GetWidget(wxWindow* parent)
{
    if (_widget == nullptr) _widget = new qzMeasurementWidgets::cMeasurementsPnl(parent);
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzMeasurementsGridPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"emr", qzI18N::tr("&Measurements overview")};
}
