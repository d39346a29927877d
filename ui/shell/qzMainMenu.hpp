#pragma once
// The main window's menu bar: eight menus of fixed entries, built once in
// the window's constructor (through cFrameSeams::build_menu_bar). Each menu
// is one table of the shell's own entries (path of labels, help text, part
// name, command) and of places for the pages: at a place go the commands the
// page modules' tables put there (qzMenuCommands), by their rank. An entry
// whose command this build lacks stands in the menu disabled, so that the
// menu always shows the client's whole command set. Debug-only entries exist
// only when the internal option `debug` is set while the menu is built. The
// notebook plugins append their own items later (the frame's subscriber of
// cPluginLoaded) to "&Go to plugin ..." and to the menus the window's parts
// (qzMainWindowParts) name.
//
// GUI thread only.

#include "qzMenuCommands.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class wxWindow;

namespace qzTopLevelFrame {
class qzTopLevelFrame;
}

namespace qzMainMenu {

// A menu command; it gets the main window (the parent of its dialogs).
using cCommand = std::function<void(qzTopLevelFrame::qzTopLevelFrame& frame)>;

enum class eKind { item, separator, submenu, pages };

// One line of a menu table.
struct cEntry {
    // The labels of the submenus the entry lies in, then its own label
    // (untranslated; a submenu is created where it is first named). Of a
    // place for the pages: the submenus it lies in only.
    std::vector<std::string> path{};
    std::string help{};
    cCommand command{};           // none: the entry is shown disabled
    eKind kind = eKind::item;
    std::string part_name{};      // a submenu plugins may add to, by this name
    int id = -1;                  // a standard identifier (exit, about); -1 a new one
    bool debug_only = false;
    bool translate = true;        // the entry's own label
    std::string place{};          // of a place for the pages: its name in their tables
    // Checked at build: false disables an entry that has a command.
    std::function<bool()> available{};
};

struct cMenu {
    std::string label;  // untranslated
    std::string part_name{};  // the name plugins add to it by; empty: none
    bool translate = true;
    std::vector<cEntry> entries{};
};

// The tables as this build fills them, in menu-bar order.
std::vector<cMenu> menu_tables();

// Builds the tables into the frame's menu bar: sets the frame's `mainmenu`
// and `menu_plugins`, binds the commands and puts the menu bar and the
// named menus into the frame's parts.
void build_menu_bar(qzTopLevelFrame::qzTopLevelFrame& frame);

// ---- master data ------------------------------------------------------------
// The lists are the pages' (qzMenuCommands::master_data_registry).

// Those of `registry` that have a manager, in order.
std::vector<qzMenuCommands::cMasterDataList> available_master_data_lists(
    const std::vector<qzMenuCommands::cMasterDataList>& registry);
// The list dialog "Master data management": choosing a list (Edit) opens its
// manager with `parent` as parent; OK does nothing.
void manage_master_data(wxWindow* parent, const std::vector<qzMenuCommands::cMasterDataList>& lists);

// ---- commands of the first menu and the debugging aids ---------------------

// Asks, then sends the maintenance notification from the notification
// listener's connection (on a task worker); every connected client, this one
// too, shows the warning once it found that connection's account allowed.
void announce_downtime();

// <home>/quorel/export/quorel-screenshot-<%Y-%m-%d_%H-%M-%S>.png
std::filesystem::path screenshot_name(const std::filesystem::path& home, std::chrono::system_clock::time_point when);
// Saves the screen area of `window`, widened by its decorations, as PNG;
// false (logged) when it cannot.
bool save_screenshot(wxWindow* window, const std::filesystem::path& file);

}  // namespace qzMainMenu
