/*
 * Offers the medication module's commands to the main menu as a table of data. Each entry says
 * where it belongs, its rank there, its label path and its help text, and ends in a small function
 * that opens the matching dialog or jumps to the drug database.
 */
#include "qzMedicationWidgets.hpp"
#include "qzPageMenus.hpp"

#include "qzI18N.hpp"

namespace qzMedicationWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    // The same rank can recur because the entries with it sit at different places. Only adding an
    // intake carries a patient guard; edit_intake_of_substance repeats that test itself for its
    // other callers.
    return {
        {.place = "preferences.external_tools.drugs",
         .order = 10,
         .path = {tr_noop("Drug data source")},
         .help = tr_noop("Select the drug data source."),
         .run = [](wxWindow* parent) { configure_drug_data_source(parent); }},
        {.place = "preferences.emr",
         .order = 10,
         .path = {tr_noop("Medication list template")},
         .help = tr_noop("Select the template for printing a medication list."),
         .run = [](wxWindow* parent) { configure_medication_list_template(parent); }},
        {.place = "master_data",
         .order = 10,
         .path = {tr_noop("Update ATC")},
         .help = tr_noop("Install ATC reference data."),
         .run = [](wxWindow* parent) { update_atc_reference_data(parent); }},
        {.place = "emr",
         .order = 40,
         .path = {tr_noop("&Add / Edit ..."), tr_noop("&Medication")},
         .help = tr_noop("Add medication / substance use entry."),
         .guard = {.needs_patient = tr_noop("Cannot add medication. No active patient.")},
         .run = [](wxWindow* parent) { edit_intake_of_substance(parent); }},
        {.place = "knowledge.drugs",
         .order = 10,
         .path = {tr_noop("&Database")},
         .help = tr_noop("Jump to the drug database configured as the default."),
         .run = [](wxWindow*) { jump_to_drug_database(); }},
    };
}

}  // namespace qzMedicationWidgets
