/*
 * Supplies the notebook page around the waiting-list panel, which the first GetWidget call creates
 * and later calls return again, whatever parent they pass.
 */
#include "qzWaitingListPlugin.hpp"

#include "qzI18N.hpp"
#include "qzPatSearchWidgetsWaitingList.hpp"

std::string qzWaitingListPlugin::name() const { return qzI18N::tr("Waiting list"); }

wxWindow* qzWaitingListPlugin::GetWidget(wxWindow* parent)
{
    if (_widget == nullptr) _widget = new qzPatSearchWidgets::cWaitingListPnl(parent);
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzWaitingListPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"office", qzI18N::tr("&Waiting list")};
}
