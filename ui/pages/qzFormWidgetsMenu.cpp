/*
 * Adds one entry to the correspondence menu; it is guarded by the need for an active patient and
 * leads to the template choice and printing, with a copy kept.
 */
#include "qzFormWidgets.hpp"
#include "qzPageMenus.hpp"

#include "qzI18N.hpp"

namespace qzFormWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    return {
        {.place = "correspondence",
         .order = 10,
         .path = {tr_noop("&Write letter")},
         .help = tr_noop("Write a letter for the current patient."),
         .guard = {.needs_patient = tr_noop("Cannot write letter. No active patient."), .alert = true},
         .run = [](wxWindow* parent) { print_doc_from_template(parent, {.keep_a_copy = true}); }},
    };
}

}  // namespace qzFormWidgets
