/*
 * Returns a menu table with one preferences entry for setting the image editor's command; its
 * handler passes on the window it receives as the dialog's parent.
 */
#include "qzVisualSoapWidgets.hpp"
#include "qzPageMenus.hpp"

#include "qzI18N.hpp"

namespace qzVisualSoapWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    return {
        {.place = "preferences.external_tools",
         .order = 10,
         .path = {tr_noop("Visual SOAP editor")},
         .help = tr_noop("Set the command for calling the visual progress note editor."),
         .run = [](wxWindow* parent) { configure_visual_progress_note_editor(parent); }},
    };
}

}  // namespace qzVisualSoapWidgets
