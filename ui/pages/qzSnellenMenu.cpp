/*
 * Contributes one entry to the Tools menu, its texts marked by tr_noop for translation, that opens
 * the chart through show_snellen_chart().
 */
#include "qzSnellen.hpp"
#include "qzPageMenus.hpp"

#include "qzI18N.hpp"

namespace qzSnellen {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    return {
        {.place = "tools",
         .order = 10,
         .path = {tr_noop("Snellen chart")},
         .help = tr_noop("Display fullscreen snellen chart."),
         .run = [](wxWindow* parent) { show_snellen_chart(parent); }},
    };
}

}  // namespace qzSnellen
