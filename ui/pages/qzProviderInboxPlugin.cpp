#include "qzProviderInboxPlugin.hpp"

#include "qzI18N.hpp"
#include "qzProviderInboxWidgets.hpp"

std::string qzProviderInboxPlugin::name() const { return qzI18N::tr("Inbox"); }

wxWindow* qzProviderInboxPlugin::GetWidget(wxWindow* parent)
{
    if (_widget == nullptr) _widget = new qzProviderInboxWidgets::cProviderInboxPnl(parent);
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzProviderInboxPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"office", qzI18N::tr("Provider &inbox")};
}
