/*
 * Offers the narrative tools as menu entries: two searches and one export, each bound to a lambda
 * that hands the parent window to the matching tool function.
 */
#include "qzNarrativeWidgetsTools.hpp"
#include "qzPageMenus.hpp"

#include "qzI18N.hpp"

namespace qzNarrativeWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    // The lambdas drop the bool that some tools return and leave patient and encounter at their
    // defaults, so the single-patient entries work on whoever is active when clicked.
    return {
        {.place = "emr",
         .order = 10,
         .path = {tr_noop("Search this EMR")},
         .help = tr_noop("Search for data in the EMR of the active patient"),
         .run = [](wxWindow* parent) { search_narrative_in_emr(parent); }},
        {.place = "emr",
         .order = 20,
         .path = {tr_noop("Search all EMRs")},
         .help = tr_noop("Search for data across the EMRs of all patients"),
         .run = [](wxWindow* parent) { search_narrative_across_emrs(parent); }},
        {.place = "emr.export",
         .order = 30,
         .path = {tr_noop("Export as ..."), tr_noop("MEDISTAR import format")},
         .help = tr_noop("Quorel -> MEDISTAR. Export progress notes of active patient's active encounter into a text file."),
         .run = [](wxWindow* parent) { export_narrative_for_medistar_import(parent, "soap"); }},
    };
}

}  // namespace qzNarrativeWidgets
