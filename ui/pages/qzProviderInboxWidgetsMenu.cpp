/*
 * Offers two menu entries, the fallback primary doctor under "preferences.emr" and the audit trail
 * under "office", each opening its view on the window it is handed; labels and help pass through
 * tr_noop, which marks them for translation.
 */
#include "qzPageMenus.hpp"
#include "qzProviderInboxWidgetsAdmin.hpp"

#include "qzI18N.hpp"

namespace qzProviderInboxWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    return {
        {.place = "preferences.emr",
         .order = 20,
         .path = {tr_noop("Primary doctor")},
         .help = tr_noop("Select the primary doctor to fall back to for patients without one."),
         .run = [](wxWindow* parent) { configure_fallback_primary_provider(parent); }},
        {.place = "office",
         .order = 10,
         .path = {tr_noop("Audit trail")},
         .help = tr_noop("Display database audit trail."),
         .run = [](wxWindow* parent) { show_audit_trail(parent); }},
    };
}

}  // namespace qzProviderInboxWidgets
