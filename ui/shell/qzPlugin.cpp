/*
 * Takes a notebook page from its entry in the compiled-in registry to a tab that can be raised.
 * The load list comes from the workplace's setting or else from the registry, a name on it becomes
 * a plugin through its factory, and register_plugin then puts the plugin's widget into the
 * notebook and announces it. From then on a menu call or a cDisplayWidget event can raise the
 * page, provided the plugin agrees to be shown. The state they share is the parts' page list,
 * whose order has to match the notebook's tabs because a page is selected by its position there.
 */
#include "qzPlugin.hpp"

#include "qzCfg.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzValue.hpp"

#include <wx/icon.h>
#include <wx/notebook.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace qzPlugin {

namespace {

const qzLog2::cLogger _log("qz.plugin");

using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

// The scopes of tests that add plugins, innermost last.
std::vector<const std::vector<cPluginEntry>*>& test_entries()
{
    // Holds the addresses of the scopes' own vectors, not copies, so a pointer in here is good
    // only while its scope lives.
    static std::vector<const std::vector<cPluginEntry>*> scopes;
    return scopes;
}

// The compiled-in plugins, then those of live test scopes.
std::vector<const cPluginEntry*> known_entries()
{
    // The pointers lead into the registry and the live scopes, so use the result at once and don't
    // keep it. The order matters to both callers: of two entries with the same name,
    // get_installed_plugins keeps the first and instantiate_plugin takes the last.
    std::vector<const cPluginEntry*> all;
    for (const auto& e : plugin_registry()) all.push_back(&e);
    for (const auto* scope : test_entries())
        for (const auto& e : *scope) all.push_back(&e);
    return all;
}

// Reads a list of names as well as a single text, so a setting that holds just one name works too.
// Empty texts and items of other kinds are dropped: an array of "qzA", "" and 7 gives only "qzA".
// A value of another kind gives an empty list, which GetPluginLoadList treats like a missing
// setting.
std::vector<std::string> texts_of(const qzValue::cValue& v)
{
    std::vector<std::string> names;
    if (const auto* a = v.get_if<qzValue::cArray>()) {
        for (const auto& item : a->items)
            if (item.kind() == qzValue::eKind::text && !item.as_text().empty()) names.push_back(item.as_text());
    } else if (v.kind() == qzValue::eKind::text && !v.as_text().empty()) {
        names.push_back(v.as_text());
    }
    return names;
}

qzValue::cValue text_array(const std::vector<std::string>& names)
{
    qzValue::cArray a;
    for (const auto& n : names) a.items.emplace_back(n);
    return qzValue::cValue(std::move(a));
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

// ---- cNotebookPlugin -----------------------------------------------------------------------

cNotebookPlugin::cNotebookPlugin()
    : m_on_display_widget(qzDispatcher::subscribe<qzDispatcher::cDisplayWidget>(
          [this](const qzDispatcher::cDisplayWidget& e) { _on_raise_by_signal(e); }, {.gui_thread = true}))
{
}

cNotebookPlugin::~cNotebookPlugin() = default;

bool cNotebookPlugin::receive_focus()
{
    // The cast goes sideways, from the window to an interface its class may implement as well. It
    // yields null for a page without that interface and for a widget not built yet, and then
    // nothing is refilled.
    if (auto* page = dynamic_cast<cRepopulatable*>(_widget)) page->repopulate_ui();
    return true;
}

bool cNotebookPlugin::register_plugin(const std::shared_ptr<cNotebookPlugin>& self,
                                      const qzMainWindowParts::cPartsPtr& parts)
{
    // The parts' lists share ownership through this pointer, so it must own this very object;
    // otherwise the tab of one plugin would be listed under another.
    if (self.get() != this) throw std::invalid_argument("register_plugin: <self> is not this plugin");
    const std::string cls = class_name();
    const std::string display = name();
    _log.info("set: [{}] class: [{}] name: [{}]", _set, cls, display);

    if (!parts || parts->notebook == nullptr) throw std::logic_error("register_plugin: no notebook");
    m_parts = parts;
    auto* nb = parts->notebook;
    // The notebook is passed as parent because AddPage needs the page to be its child. A widget
    // that already exists is kept, not built again.
    if (_widget == nullptr) _widget = GetWidget(nb);
    if (_widget == nullptr) throw std::logic_error("plugin [" + cls + "] built no page widget");

    // List first, page second: adding the first page may already fire the
    // notebook's page events, whose handlers look the page up in the list.
    parts->pages.push_back(self);
    parts->plugins[cls] = self;
    nb->AddPage(_widget, to_wx(display));

    // Sent only after the page is in the list and the notebook, so a subscriber that raises it at
    // once finds it. With a menu entry, the item label also serves as plugin name and the tab
    // label as help text; without one, the menu fields keep their defaults.
    if (auto menu = MenuInfo())
        qzDispatcher::send(qzDispatcher::cPluginLoaded{.plugin_name = menu->second,
                                                       .class_name = cls,
                                                       .menu_name = menu->first,
                                                       .menu_item_name = menu->second,
                                                       .menu_help_string = display});
    else
        qzDispatcher::send(qzDispatcher::cPluginLoaded{.plugin_name = display, .class_name = cls});
    return true;
}

void cNotebookPlugin::Raise()
{
    auto parts = m_parts.lock();
    if (!parts) {
        _log.warning("plugin [{}] is not loaded, cannot raise it", class_name());
        return;
    }
    const auto& pages = parts->pages;
    // The position in the list doubles as the tab index: the third plugin in it is selected as
    // page 2. Code that moves, inserts or removes a tab has to do the same to the list.
    auto it = std::find_if(pages.begin(), pages.end(), [this](const auto& p) { return p.get() == this; });
    if (it == pages.end() || parts->notebook == nullptr) {
        _log.warning("plugin [{}] is not loaded, cannot raise it", class_name());
        return;
    }
    // SetSelection (not ChangeSelection): the page events run, with their veto.
    parts->notebook->SetSelection(static_cast<size_t>(it - pages.begin()));
}

bool cNotebookPlugin::_on_raise_by_menu()
{
    // Asked before the selection, so a refusal leaves the current page showing. True means that
    // the plugin agreed; Raise itself reports only to the log.
    if (!can_receive_focus()) return false;
    Raise();
    return true;
}

bool cNotebookPlugin::_on_raise_by_signal(const qzDispatcher::cDisplayWidget& event)
{
    // Each plugin has its own subscription and so sees requests meant for others; those are
    // answered with false before can_receive_focus() could post a message about the wrong page.
    if (event.name != class_name() && event.name != name()) return false;
    return _on_raise_by_menu();
}

bool cNotebookPlugin::_verify_patient_avail()
{
    if (qzPerson::qzCurrentPatient().connected()) return true;
    qzDispatcher::send_statustext(subst(tr("Cannot switch to [%s]: no patient selected"), {name()}), true);
    return false;
}

// ---- cPatientChange_PluginMixin ------------------------------------------------------------

// pre runs on the sender's stack, before the patient changes (patients are
// activated on the GUI thread), so that what belongs to the old patient is
// still his; post is queued to the GUI thread like every view's.
cPatientChange_PluginMixin::cPatientChange_PluginMixin()
    : m_on_pre(qzDispatcher::subscribe<qzDispatcher::cPatientChanging>(
          [this](const qzDispatcher::cPatientChanging& e) { _pre_patient_selection(e); })),
      m_on_post(qzDispatcher::subscribe<qzDispatcher::cPatientSelected>(
          [this](const qzDispatcher::cPatientSelected& e) { _post_patient_selection(e); }, {.gui_thread = true}))
{
}

// ---- registry ------------------------------------------------------------------------------

cTestRegistryScope::cTestRegistryScope(std::vector<cPluginEntry> entries) : m_entries(std::move(entries))
{
    test_entries().push_back(&m_entries);
}

cTestRegistryScope::~cTestRegistryScope()
{
    auto& scopes = test_entries();
    // Removes by address and not from the end, so scopes may also end in another order than they
    // began.
    scopes.erase(std::remove(scopes.begin(), scopes.end(), &m_entries), scopes.end());
}

std::vector<std::string> get_installed_plugins(const std::string& plugin_dir)
{
    if (plugin_dir != "gui") {
        _log.error("no plugin set [{}]", plugin_dir);
        return {};
    }
    std::vector<std::string> names;
    // A test entry that stands in for a compiled one adds no second name, so the plugin is not
    // listed for loading twice.
    for (const auto* e : known_entries())
        if (e->class_name.starts_with("qz") && std::find(names.begin(), names.end(), e->class_name) == names.end())
            names.push_back(e->class_name);
    return names;
}

std::shared_ptr<cNotebookPlugin> instantiate_plugin(const std::string& aPackage, const std::string& plugin_name)
{
    if (aPackage != "gui") {
        _log.error("no plugin set [{}], cannot load [{}]", aPackage, plugin_name);
        return nullptr;
    }
    const cPluginEntry* entry = nullptr;
    for (const auto* e : known_entries())
        if (e->class_name == plugin_name) entry = e;  // the last one: a test may stand in for a compiled one
    // An entry with an empty factory counts as not found, since calling an empty std::function
    // would throw.
    if (entry == nullptr || !entry->make) {
        _log.error("plugin [{}] not found in set [{}]", plugin_name, aPackage);
        return nullptr;
    }
    _log.info("instantiating plugin [{}]", plugin_name);
    std::shared_ptr<cNotebookPlugin> plugin;
    // Whatever a factory throws ends here as a null result, so one broken plugin need not stop the
    // loading of the others.
    try {
        plugin = entry->make();
    } catch (...) {
        _log.exception("Cannot open module \"{}.{}\".", aPackage, plugin_name);
        return nullptr;
    }
    if (!plugin) {
        _log.error("[{}] not a subclass of cNotebookPlugin", plugin_name);
        return nullptr;
    }
    return plugin;
}

std::vector<std::string> GetPluginLoadList(const std::string& option, const std::string& plugin_dir,
                                           const std::vector<std::string>& defaults,
                                           const std::optional<std::string>& workplace)
{
    const std::string wp = workplace ? *workplace : qzSurgery::qzCurrentPractice().active_workplace();
    qzCfg::cCfgSQL dbcfg;
    qzCfg::cGetOptions opts;
    // Defaults go along only if there are some, so an empty array is not offered as the setting's
    // value.
    if (!defaults.empty()) opts.default_value = text_array(defaults);
    if (auto stored = dbcfg.get2(option, wp, "workplace", opts)) {
        auto names = texts_of(*stored);
        // A setting without a single usable name falls through to the installed plugins, as a
        // missing one does.
        if (!names.empty()) return names;
    }
    auto installed = get_installed_plugins(plugin_dir);
    if (installed.empty()) {
        _log.error("no plugins to load for workplace [{}]", wp);
        return {};
    }
    // Writes the full list back for this workplace, so that later calls can read it as the stored
    // setting, to be shortened or reordered there.
    dbcfg.set(option, text_array(installed), {.workplace = wp});
    _log.info("plugin load list for workplace [{}] stored: {}", wp, joined(installed));
    return installed;
}

// ---- cLoadProgressBar ----------------------------------------------------------------------

namespace {
// The dialog needs a positive range; a list without plugins shows none anyway.
int positive(int n) { return n > 0 ? n : 1; }
}  // namespace

cLoadProgressBar::cLoadProgressBar(int nr_plugins)
    : wxProgressDialog(
          to_wx(subst(tr("Quorel: configuring [%s] (%s plugins)"),
                      {qzSurgery::qzCurrentPractice().active_workplace(), std::to_string(nr_plugins)})),
          // The blanks reserve the width of the later messages.
          to_wx(tr("loading list of plugins") + std::string(31, ' ')), positive(nr_plugins), nullptr,
          wxPD_ELAPSED_TIME | wxPD_AUTO_HIDE),
      m_nr_plugins(nr_plugins)
{
    if (auto icon = qzTools::get_icon_file()) {
        wxIcon ico;
        if (ico.LoadFile(to_wx(icon->string()), wxBITMAP_TYPE_ANY)) SetIcon(ico);
    }
}

// Call it before loading each plugin, with the result of the one before. For three plugins the
// first call passes -1, leaves the result word empty and shows "1/3" with the gauge at 0; the
// second shows "2/3" with the gauge at 1.
void cLoadProgressBar::Update(int result, const std::string& plugin)
{
    std::string word;
    if (result == 0)
        word = tr("failed");
    else if (result != -1)
        word = tr("success");
    // The base class has to be named because this method hides its Update. The cap keeps the gauge
    // within the range given to the constructor, which is 1 when there are no plugins.
    wxProgressDialog::Update(std::min(m_idx, positive(m_nr_plugins)),
                             to_wx(subst(tr("previous: %s (%s)\ncurrent (%s/%s): %s"),
                                         {m_prev_plugin, word, std::to_string(m_idx + 1),
                                          std::to_string(m_nr_plugins), plugin})));
    // Kept for the next call, which reports this plugin as the previous one together with its
    // result.
    m_prev_plugin = plugin;
    ++m_idx;
}

}  // namespace qzPlugin
