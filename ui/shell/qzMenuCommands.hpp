#pragma once
// What the notebook pages give the main menu: the commands each page module
// owns, in a table beside its plugin, and the master-data lists they manage.
// The main menu (qzMainMenu) leaves named places for the pages in its own
// tables and fills them from these when it builds the bar; it knows no page,
// and a page knows nothing of the main window but the parent it is handed.
//
// Every table is collected in one list, ui/pages/qzMenuRegistry.cpp.
//
// GUI thread only.

#include "qzI18N.hpp"

#include <functional>
#include <string>
#include <vector>

class wxWindow;

namespace qzMenuCommands {

// A command; it gets the main window as the parent of its dialogs.
using cRun = std::function<void(wxWindow* parent)>;

// Checked when the entry is used, before the command runs.
struct cGuard {
    // Set: without an active patient the command does not run and this
    // reason goes to the status line instead.
    qzI18N::cMsgid needs_patient{};
    bool alert = false;  // the reason rings the bell
};

struct cMenuCommand {
    std::string place;   // a place the main menu's tables leave for the pages
    int order = 0;       // its rank among the commands of every page at that place
    // The submenus below the place (created where first named), then the
    // entry's own label; untranslated, each marked with tr_noop.
    std::vector<std::string> path;
    std::string help{};  // untranslated, marked with tr_noop
    cGuard guard{};
    cRun run{};
};

using cMenuTable = std::vector<cMenuCommand>;

// The tables of every page module of this build.
std::vector<cMenuTable> menu_tables();

// A list of the master-data dialog: key, label, manager (none: not in this
// build; such a list is not offered).
struct cMasterDataList {
    std::string key;
    std::string label;  // untranslated
    std::function<void(wxWindow* parent)> manage{};
};
// Every master-data list of the client, in menu order, with this build's managers.
const std::vector<cMasterDataList>& master_data_registry();

}  // namespace qzMenuCommands
