/*
 * Contributes two person preference entries, ordered 10 and 20, whose actions open the editors for
 * the region and country that new persons start with.
 */
#include "qzPageMenus.hpp"
#include "qzPersonContactWidgetsProvinces.hpp"

#include "qzI18N.hpp"

namespace qzPersonContactWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    // Each action gets the window it is run from and passes it on as parent for the editor.
    return {
        {.place = "preferences.person",
         .order = 10,
         .path = {tr_noop("Default region")},
         .help = tr_noop("Configure the default province/region/state for person creation."),
         .run = [](wxWindow* parent) { configure_default_region(parent); }},
        {.place = "preferences.person",
         .order = 20,
         .path = {tr_noop("Default country")},
         .help = tr_noop("Configure the default country for person creation."),
         .run = [](wxWindow* parent) { configure_default_country(parent); }},
    };
}

}  // namespace qzPersonContactWidgets
