/*
 * Adds the allergy manager to the EMR menu as a table entry that carries its position, its texts,
 * a patient guard and the call that opens the dialog.
 */
#include "qzAllergyWidgets.hpp"
#include "qzPageMenus.hpp"

#include "qzI18N.hpp"

namespace qzAllergyWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    // The entry's texts are only marked for translation here; run translates its message when
    // called.
    return {
        {.place = "emr",
         .order = 50,
         .path = {tr_noop("&Add / Edit ..."), tr_noop("&Allergies")},
         .help = tr_noop("Manage documentation of allergies for the current patient."),
         .guard = {.needs_patient = tr_noop("Cannot add allergy. No active patient.")},
         .run = [](wxWindow* parent) { manage_allergies(parent, qzI18N::tr("Cannot add allergy. No active patient.")); }},
    };
}

}  // namespace qzAllergyWidgets
