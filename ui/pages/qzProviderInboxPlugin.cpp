/*
 * Puts the inbox panel into the notebook and tells the inbox code which review pages the main
 * window has loaded.
 */
#include "qzProviderInboxPlugin.hpp"

#include "qzI18N.hpp"
#include "qzMainWindowParts.hpp"
#include "qzProviderInboxWidgets.hpp"

std::string qzProviderInboxPlugin::name() const { return qzI18N::tr("Inbox"); }

wxWindow* qzProviderInboxPlugin::GetWidget(wxWindow* parent)
{
    if (_widget == nullptr) _widget = new qzProviderInboxWidgets::cProviderInboxPnl(parent);
    // The weak pointer keeps this stored query from prolonging the window's life; once the window
    // is gone, the answer is false.
    qzProviderInboxWidgets::set_review_pages(
        [window = std::weak_ptr<qzMainWindowParts::cMainWindowParts>(parts())](const std::string& plugin) {
            auto p = window.lock();
            return p != nullptr && p->plugins.count(plugin) > 0;
        });
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzProviderInboxPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"office", qzI18N::tr("Provider &inbox")};
}
