/*
 * Supplies the two menu entries of the person search, one to load a person from an external source
 * and one to merge two persons. Each entry just hands the parent window to the function that does
 * the work.
 */
#include "qzPageMenus.hpp"
#include "qzPatSearchExternal.hpp"
#include "qzPatSearchWidgets.hpp"

#include "qzI18N.hpp"
#include "qzPersonPatient.hpp"

#include <optional>

namespace qzPatSearchWidgets {

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    // The external search hands back the person it took, or none; the menu has no use for either,
    // so its callback is empty.
    return {
        {.place = "person",
         .order = 20,
         .path = {tr_noop("&Load external")},
         .help = tr_noop("Load and possibly create person from an external source."),
         .run =
             [](wxWindow* parent) {
                 // The user's flag is read on the worker that reads the sources.
                 qzPatSearchExternal::get_person_from_external_sources(parent, std::nullopt, true,
                                                                       [](std::optional<qzPerson::cIdentity>) {});
             }},
        {.place = "person",
         .order = 50,
         .path = {tr_noop("&Merge persons")},
         .help = tr_noop("Merge two persons into one."),
         .run = [](wxWindow* parent) { merge_patients(parent); }},
    };
}

}  // namespace qzPatSearchWidgets
