/*
 * Builds the table of commands for past history, hospital stays, procedures and encounters, each
 * placed under "emr". An entry joins its menu texts and sort order with a guard message for when
 * no patient is active and a lambda that does the work. Building the table opens no dialog and
 * reads no patient; that happens when an entry's run is called.
 */
#include "qzEMRStructWidgets.hpp"
#include "qzEMRStructWidgetsIssues.hpp"
#include "qzEMRStructWidgetsProcedures.hpp"
#include "qzEMRStructWidgetsStays.hpp"
#include "qzPageMenus.hpp"

#include "qzI18N.hpp"
#include "qzPersonPatient.hpp"

namespace qzEMRStructWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    // Held once so that the first path step of the three entries using it stays identical when the
    // label is changed.
    const std::string add = tr_noop("&Add / Edit ...");
    // The order numbers leave gaps, so a new entry can go between two others without renumbering.
    // The encounter entry dereferences the current patient directly, so a patient must be active
    // when it runs; the dialog entries hand on the parent and drop the result.
    return {
        {.place = "emr",
         .order = 30,
         .path = {add, tr_noop("&Past history (health issue / PMH)")},
         .help = tr_noop("Add a past/previous medical history item (health issue) to the EMR of the active patient"),
         .guard = {.needs_patient = tr_noop("Cannot add health issue. No active patient.")},
         .run = [](wxWindow* parent) { edit_health_issue(parent); }},
        {.place = "emr",
         .order = 70,
         .path = {add, tr_noop("&Hospitalizations")},
         .help = tr_noop("Manage hospital stays."),
         .guard = {.needs_patient = tr_noop("Cannot manage hospital stays. No active patient.")},
         .run = [](wxWindow* parent) { manage_hospital_stays(parent); }},
        {.place = "emr",
         .order = 80,
         .path = {add, tr_noop("&Procedures")},
         .help = tr_noop("Manage procedures performed on the patient."),
         .guard = {.needs_patient = tr_noop("Cannot manage performed procedures. No active patient.")},
         .run = [](wxWindow* parent) { manage_performed_procedures(parent); }},
        {.place = "emr",
         .order = 110,
         .path = {tr_noop("Start new encounter")},
         .help = tr_noop("Start a new encounter for the active patient right now."),
         .guard = {.needs_patient = tr_noop("Cannot start new encounter. No active patient.")},
         .run = [](wxWindow*) { start_new_encounter(qzPerson::qzCurrentPatient().patient()->get_emr()); }},
        {.place = "emr",
         .order = 120,
         .path = {tr_noop("&Encounters list")},
         .help = tr_noop("List all encounters including empty ones."),
         .guard = {.needs_patient = tr_noop("Cannot list encounters. No active patient.")},
         .run = [](wxWindow* parent) { select_encounters({.parent = parent}); }},
    };
}

}  // namespace qzEMRStructWidgets
