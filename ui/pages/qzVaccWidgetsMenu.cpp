/*
 * Supplies two menu entries: one re-creates the generic vaccines, the other opens the patient's
 * vaccination history and is guarded, as it needs an active patient. Re-creating does its work
 * directly in the menu handler, then logs and shows how many vaccines were new.
 */
#include "qzPageMenus.hpp"
#include "qzVaccWidgets.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzVaccination.hpp"

#include <wx/utils.h>

#include <string>

namespace qzVaccWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

void create_fake_vaccines()
{
    // The call below holds up the window until it is done. The busy cursor ends with this scope,
    // also when an exception leaves it.
    wxBusyCursor busy;
    const auto created = qzVaccination::regenerate_generic_vaccines();
    _log.info("re-created generic vaccines: {} new", created);
    qzDispatcher::send_statustext(
        qzI18N::subst(qzI18N::tr("Re-created the generic vaccines: %s new."), {std::to_string(created)}));
}

}  // namespace

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    return {
        {.place = "master_data",
         .order = 30,
         .path = {tr_noop("Create fake vaccines")},
         .help = tr_noop("Re-create fake generic vaccines."),
         .run = [](wxWindow*) { create_fake_vaccines(); }},
        {.place = "emr",
         .order = 100,
         .path = {tr_noop("&Add / Edit ..."), tr_noop("&Vaccination(s)")},
         .help = tr_noop("Add (a) vaccination(s) for the current patient."),
         .guard = {.needs_patient = tr_noop("Cannot add vaccinations. No active patient.")},
         .run = [](wxWindow* parent) { manage_vaccinations(parent); }},
    };
}

}  // namespace qzVaccWidgets
