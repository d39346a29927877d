/*
 * Supplies the measurement menu entries as plain data, each pairing a menu position and help text
 * with a lambda that calls the matching measurement function.
 */
#include "qzMeasurementWidgets.hpp"
#include "qzPageMenus.hpp"

#include "qzI18N.hpp"

namespace qzMeasurementWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    // Designated initializers must keep the member declaration order, so .guard goes before .run.
    // Only the second entry sets a patient guard; the LOINC update has none and ignores its window
    // argument.
    return {
        {.place = "master_data",
         .order = 20,
         .path = {tr_noop("Update LOINC")},
         .help = tr_noop("Download and install LOINC reference data."),
         .run = [](wxWindow*) { update_loinc_reference_data(); }},
        {.place = "emr",
         .order = 90,
         .path = {tr_noop("&Add / Edit ..."), tr_noop("&Measurement(s)")},
         .help = tr_noop("Add (a) measurement result(s) for the current patient."),
         .guard = {.needs_patient = tr_noop("Cannot add measurement. No active patient.")},
         .run = [](wxWindow* parent) { edit_measurement(parent, std::nullopt, false); }},
    };
}

}  // namespace qzMeasurementWidgets
