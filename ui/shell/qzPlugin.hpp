#pragma once
// Notebook plugins: every full page of the main window's notebook is a
// plugin object that names itself, builds its page widget on request, may ask
// for an item in a main menu and decides whether it may be shown now.
//
// Plugins are compiled in. The registry (ui/pages/qzPluginRegistry.cpp) maps a
// plugin class name to a factory; the workplace's stored load list only
// selects and orders entries of it. A stored name that is not registered is
// logged and skipped: no library is loaded and no path is built from a
// stored text.
//
// Everything here runs on the GUI thread. The plugins live in the lists of
// the main window's parts (qzMainWindowParts) until the notebook layout
// manager that holds their pages goes.

#include "qzDispatcherEvents.hpp"
#include "qzMainWindowParts.hpp"

#include <wx/progdlg.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class wxWindow;

namespace qzPlugin {

// A page widget that can refill itself when its page is shown.
class cRepopulatable {
public:
    virtual ~cRepopulatable() = default;
    virtual void repopulate_ui() = 0;
};

// (menu name, item label): the menu name is one of the main window's
// menus (qzMainWindowParts::cMainWindowParts::menus).
using cMenuInfo = std::pair<std::string, std::string>;

class cNotebookPlugin {
public:
    // Subscribes to cDisplayWidget.
    cNotebookPlugin();
    virtual ~cNotebookPlugin();
    cNotebookPlugin(const cNotebookPlugin&) = delete;
    cNotebookPlugin& operator=(const cNotebookPlugin&) = delete;

    // The registry name, which is also what load lists and display_widget use.
    virtual std::string class_name() const = 0;
    // The translated tab label.
    virtual std::string name() const = 0;
    // Builds the page widget as a child of the notebook; called once.
    virtual wxWindow* GetWidget(wxWindow* parent) = 0;
    virtual std::optional<cMenuInfo> MenuInfo() const { return std::nullopt; }
    // Whether the page may be shown now; patient-bound plugins answer
    // _verify_patient_avail().
    virtual bool can_receive_focus() { return true; }
    // The page is being shown: refills a cRepopulatable widget; true.
    virtual bool receive_focus();

    // Puts the page into the parts' notebook, enters the plugin into the
    // parts' lists and announces it with cPluginLoaded. `self` is the shared
    // owner of this plugin (the parts keep it). std::logic_error without a
    // notebook.
    bool register_plugin(const std::shared_ptr<cNotebookPlugin>& self,
                         const qzMainWindowParts::cPartsPtr& parts);
    // Selects the plugin's page.
    void Raise();
    bool _on_raise_by_menu();
    // Subscriber of cDisplayWidget (on the GUI thread): acts when `name` is
    // the class or the display name (raised when can_receive_focus() allows).
    virtual bool _on_raise_by_signal(const qzDispatcher::cDisplayWidget& event);

    wxWindow* widget() const { return _widget; }

protected:
    // Without an active patient posts "Cannot switch to [%s]: no patient
    // selected" and answers false.
    bool _verify_patient_avail();

    std::string _set = "gui";
    wxWindow* _widget = nullptr;
    // The window parts it was registered into (none before, or once gone).
    std::shared_ptr<qzMainWindowParts::cMainWindowParts> parts() const { return m_parts.lock(); }

private:
    std::weak_ptr<qzMainWindowParts::cMainWindowParts> m_parts;
    qzDispatcher::cConnection m_on_display_widget;
};

// For page widgets that follow patient changes. pre runs before the change,
// on the sender's stack (patients change on the GUI thread): commit or drop
// what belongs to the patient who goes. post is queued to the GUI thread:
// show the new one (none after an unset).
class cPatientChange_PluginMixin {
public:
    cPatientChange_PluginMixin();
    virtual ~cPatientChange_PluginMixin() = default;
    cPatientChange_PluginMixin(const cPatientChange_PluginMixin&) = delete;
    cPatientChange_PluginMixin& operator=(const cPatientChange_PluginMixin&) = delete;

protected:
    virtual void _pre_patient_selection(const qzDispatcher::cPatientChanging& event) = 0;
    virtual void _post_patient_selection(const qzDispatcher::cPatientSelected& event) = 0;

private:
    qzDispatcher::cConnection m_on_pre;
    qzDispatcher::cConnection m_on_post;
};

using cPluginList = qzMainWindowParts::cPluginList;
using cPluginMap = qzMainWindowParts::cPluginMap;

// ---- the compiled-in registry ------------------------------------------------

using cPluginFactory = std::function<std::shared_ptr<cNotebookPlugin>()>;
struct cPluginEntry {
    std::string class_name;
    cPluginFactory make;
};
// All plugins this build provides, in a fixed order (ui/pages/qzPluginRegistry.cpp).
const std::vector<cPluginEntry>& plugin_registry();

// For tests only: while a scope lives, instantiate_plugin and
// get_installed_plugins also see its entries (after the compiled ones), so a
// test can load plugins that refuse focus or whose constructor throws. The
// client never creates one; its plugins are exactly plugin_registry(). An
// entry named like a compiled one stands in for it. GUI thread only; scopes
// nest.
class cTestRegistryScope {
public:
    explicit cTestRegistryScope(std::vector<cPluginEntry> entries);
    ~cTestRegistryScope();
    cTestRegistryScope(const cTestRegistryScope&) = delete;
    cTestRegistryScope& operator=(const cTestRegistryScope&) = delete;

private:
    std::vector<cPluginEntry> m_entries;
};

// Names of the registered plugins of the set ("gui"); empty (logged) for an
// unknown set.
std::vector<std::string> get_installed_plugins(const std::string& plugin_dir);
// A new, unregistered plugin, or none (logged) for an unknown name or a
// failing constructor.
std::shared_ptr<cNotebookPlugin> instantiate_plugin(const std::string& aPackage, const std::string& plugin_name);
// The ordered list of plugin names to load for the workplace (the active
// one when none is given).
std::vector<std::string> GetPluginLoadList(const std::string& option, const std::string& plugin_dir,
                                           const std::vector<std::string>& defaults,
                                           const std::optional<std::string>& workplace = std::nullopt);

// The progress dialog shown while the plugins load.
class cLoadProgressBar : public wxProgressDialog {
public:
    explicit cLoadProgressBar(int nr_plugins);
    // result of the previous plugin: -1 none yet, 0 failed, else success.
    void Update(int result, const std::string& plugin);

private:
    int m_idx = 0;
    int m_nr_plugins = 0;
    std::string m_prev_plugin;
};

}  // namespace qzPlugin
