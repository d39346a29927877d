/*
 * Builds the person and patient menu entries as one table and holds the GDT export that one of
 * them runs. An entry joins its menu place, sort order, label path and help text to a callable.
 * The entries that work on the current patient also carry a guard text for the case that none is
 * active. The deactivate and export callables dereference the current patient without a test of
 * their own, so they depend on that guard.
 */
#include "qzDemographicsWidgetsNewPerson.hpp"
#include "qzDemographicsWidgetsNotebook.hpp"
#include "qzDemographicsWidgetsTags.hpp"
#include "qzPageMenus.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzXdtObjects.hpp"

#include <wx/utils.h>

#include <exception>
#include <filesystem>

namespace qzDemographicsWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

// Needs an active patient: the pointer is dereferenced unchecked. Success and failure both end in
// a status line message, and no exception derived from std::exception leaves the function.
void export_patient_as_gdt()
{
    using qzI18N::subst;
    using qzI18N::tr;
    auto patient = qzPerson::qzCurrentPatient().patient();
    std::filesystem::path file;
    try {
        // Lives in the try block, so the normal cursor is back before either message is sent.
        wxBusyCursor busy;
        file = qzXdtObjects::export_current_patient_gdt(*patient);
    } catch (const std::exception& e) {
        // A refused field (a name with a line break, say) writes no file.
        _log.error("GDT export failed: {}", e.what());
        qzDispatcher::send_statustext(subst(tr("Cannot export patient as GDT: %s"), {e.what()}), true);
        return;
    }
    qzDispatcher::send_statustext(subst(tr("Exported demographics to GDT file [%s]."), {file.string()}));
}

}  // namespace

// Labels, help and guard texts are marked with tr_noop, so the table holds the untranslated
// strings. A path of two parts, as for the occupation, names a submenu and the entry in it.
qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    return {
        {.place = "person",
         .order = 10,
         .path = {tr_noop("&Register person")},
         .help = tr_noop("Register a new person with Quorel"),
         .run = [](wxWindow* parent) { create_new_person(parent, true); }},
        {.place = "person",
         .order = 30,
         .path = {tr_noop("Add &tag")},
         .help = tr_noop("Add a text/image tag to this person."),
         .guard = {.needs_patient = tr_noop("Cannot add tag to person. No active patient.")},
         .run = [](wxWindow* parent) { add_tag_to_active_patient(parent); }},
        {.place = "person",
         .order = 40,
         .path = {tr_noop("Deactivate record")},
         .help = tr_noop("Deactivate (exclude from search) person record in database."),
         .guard = {.needs_patient = tr_noop("Cannot delete patient. No patient active.")},
         .run = [](wxWindow*) { disable_identity(*qzPerson::qzCurrentPatient().patient()); }},
        {.place = "person.records",
         .order = 20,
         .path = {tr_noop("Export to GDT")},
         .help = tr_noop("Export demographics of currently active person into GDT file."),
         .guard = {.needs_patient = tr_noop("Cannot export patient as GDT. No active patient.")},
         .run = [](wxWindow*) { export_patient_as_gdt(); }},
        {.place = "emr",
         .order = 60,
         .path = {tr_noop("&Add / Edit ..."), tr_noop("&Occupation")},
         .help = tr_noop("Edit occupation details for the current patient."),
         .guard = {.needs_patient = tr_noop("Cannot edit occupation. No active patient.")},
         .run = [](wxWindow*) { edit_occupation(); }},
    };
}

}  // namespace qzDemographicsWidgets
