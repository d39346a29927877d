/*
 * Supplies the menu entries for users of the program: adding one, editing the list of them, and
 * enlisting the current person. Each table row gives a place, an order, a label path, a help text
 * and a function that receives the parent window. Adding goes through registration first;
 * enlisting happens in the callback that registration calls with the new person.
 */
#include "qzDemographicsWidgetsNewPerson.hpp"
#include "qzPageMenus.hpp"
#include "qzStaffWidgets.hpp"

#include "qzI18N.hpp"
#include "qzPersonPatient.hpp"

#include <wx/weakref.h>
#include <wx/window.h>

namespace qzStaffWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    return {
        // A user is a registered person first, then enlisted as staff.
        {.place = "users",
         .order = 10,
         .path = {tr_noop("&Add user")},
         .help = tr_noop("Add a new Quorel user"),
         .run =
             [](wxWindow* parent) {
                 // The parent is held weakly: if it is destroyed before registration ends, the
                 // reference turns null and enlisting is skipped.
                 qzDemographicsWidgets::register_new_person(
                     parent, true, [window = wxWeakRef<wxWindow>(parent)](const qzPerson::cIdentity& person, bool) {
                         // Only the new person, never a patient that stayed active.
                         if (window && qzPerson::qzCurrentPatient().pk_identity() == person.ID())
                             enlist_active_patient(window.get());
                     });
             }},
        {.place = "users",
         .order = 20,
         .path = {tr_noop("&Edit users")},
         .help = tr_noop("Edit the list of Quorel users"),
         .run = [](wxWindow* parent) { edit_staff_list(parent); }},
        {.place = "person.records",
         .order = 10,
         .path = {tr_noop("Enlist as user")},
         .help = tr_noop("Enlist current person as Quorel user"),
         .run = [](wxWindow* parent) { enlist_active_patient(parent); }},
    };
}

}  // namespace qzStaffWidgets
