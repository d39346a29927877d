#pragma once
// The parts of the main window that its modules hand each other: the menu
// builder puts the menus in, the layout manager the notebook, the patient
// header and the plugins it loads; the plugins, the menu's plugin entries
// and the remote control read them. One explicit struct, shared by the
// main window and its layout manager, in place of a registry of objects by
// name: a part that is not built is a null pointer, never a wrong type.
//
// Plugins hold it weakly: they live in its lists, which must not keep the
// window's parts alive. GUI thread only.

#include <map>
#include <memory>
#include <string>
#include <vector>

class wxFrame;
class wxMenu;
class wxMenuBar;
class wxNotebook;

namespace qzTopPanel {
class cMainTopPanel;
}
namespace qzPlugin {
class cNotebookPlugin;
}

namespace qzMainWindowParts {

using cPluginList = std::vector<std::shared_ptr<qzPlugin::cNotebookPlugin>>;
using cPluginMap = std::map<std::string, std::shared_ptr<qzPlugin::cNotebookPlugin>>;

struct cMainWindowParts {
    wxFrame* frame = nullptr;
    wxMenuBar* menu_bar = nullptr;
    // The menus plugins may add to, by the name of their menu entry
    // (qzPlugin::cMenuInfo): "patient", "emr", "emr_show", "tools", ...
    std::map<std::string, wxMenu*> menus{};
    wxMenu* plugins_menu = nullptr;  // "&Go to plugin ..."
    wxNotebook* notebook = nullptr;
    qzTopPanel::cMainTopPanel* top_panel = nullptr;
    cPluginList pages{};    // in the notebook's order
    cPluginMap plugins{};   // by class name

    // The menu of that name; null when the menu bar has none.
    wxMenu* menu(const std::string& name) const
    {
        auto it = menus.find(name);
        return it == menus.end() ? nullptr : it->second;
    }
};

using cPartsPtr = std::shared_ptr<cMainWindowParts>;

}  // namespace qzMainWindowParts
