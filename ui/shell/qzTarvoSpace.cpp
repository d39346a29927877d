/*
 * Builds the main panel, a top panel above a notebook of plugin pages, and controls which page
 * comes to the front. read_plugin_load_list must run before the panel is constructed, since the
 * constructor loads the plugins and falls back to the default one if no list was read. Notebook,
 * pages and plugins are kept in a shared parts object that the destructor clears again. A page
 * switch passes through two handlers: the first asks the target plugin and may veto, the second
 * tells it that it has the focus. After a patient was selected, a configured page is raised unless
 * another was asked for meanwhile.
 */
#include "qzTarvoSpace.hpp"

#include "qzCfg.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiBroker.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzSurgery.hpp"
#include "qzTopPanel.hpp"
#include "qzValue.hpp"

#include <wx/notebook.h>
#include <wx/platinfo.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace qzTarvoSpace {

namespace {

const qzLog2::cLogger _log("qz.tarvospace");

// Read by the start-up before the window runs.
std::optional<std::vector<std::string>> g_plugin_load_list;

using qzI18N::tr;

}  // namespace

// Relies on the page list having the same order as the notebook's pages. wxNOT_FOUND is -1 and
// gives null like an index past the end, so callers can pass event values unchecked.
std::shared_ptr<qzPlugin::cNotebookPlugin> cTarvoSpaceLayoutMgr::plugin_at(int index) const
{
    const auto& pages = m_parts->pages;
    if (index < 0 || static_cast<std::size_t>(index) >= pages.size()) return nullptr;
    return pages[static_cast<std::size_t>(index)];
}

// Without parts from the caller the panel makes its own, so m_parts is never null after
// construction and is used without a test.
cTarvoSpaceLayoutMgr::cTarvoSpaceLayoutMgr(wxWindow* parent, wxWindowID id, qzMainWindowParts::cPartsPtr parts)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxNO_BORDER, "TarvoSpace.LayoutMgrPnl"),
      m_parts(parts ? std::move(parts) : std::make_shared<qzMainWindowParts::cMainWindowParts>())
{
    nb = new wxNotebook(this, wxID_ANY, wxDefaultPosition, wxSize(320, 240), wxNB_BOTTOM);
    // A new notebook starts with no plugins on it.
    m_parts->notebook = nb;
    m_parts->pages.clear();
    m_parts->plugins.clear();
    top_panel = new qzTopPanel::cMainTopPanel(this, wxID_ANY);
    m_parts->top_panel = top_panel;

    // Stands after the parts are filled, because registering a plugin is handed those parts, and
    // before the handlers are bound, so page changes caused by adding pages do not reach them.
    load_plugins();

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // Proportion 0 keeps the top panel at its own height; the notebook with proportion 1 takes up
    // the remaining space.
    sizer->Add(top_panel, 0, wxEXPAND);
    sizer->Add(nb, 1, wxEXPAND);
    SetSizer(sizer);

    nb->Bind(wxEVT_NOTEBOOK_PAGE_CHANGING, &cTarvoSpaceLayoutMgr::_on_notebook_page_changing, this);
    nb->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &cTarvoSpaceLayoutMgr::_on_notebook_page_changed, this);
    // Delivered on the GUI thread, after the receivers that were connected
    // before (header, title).
    m_on_post_patient_selection = qzDispatcher::subscribe<qzDispatcher::cPatientSelected>(
        [this](const qzDispatcher::cPatientSelected& e) { on_post_patient_selection(e); }, {.gui_thread = true});
    // Counts requests to show a page. on_post_patient_selection compares two readings of this
    // counter to notice a request that came in between.
    m_on_display_widget = qzDispatcher::subscribe<qzDispatcher::cDisplayWidget>(
        [this](const qzDispatcher::cDisplayWidget&) { ++m_pages_asked_for; }, {.gui_thread = true});
}

cTarvoSpaceLayoutMgr::~cTarvoSpaceLayoutMgr()
{
    // The subscriptions and the pending read hold a bare this pointer, so they are ended before
    // any member goes away.
    m_on_post_patient_selection.disconnect();
    m_on_display_widget.disconnect();
    m_raise_after_search.cancel();
    // The notebook still exists here, as wx destroys child windows in the base class destructor,
    // after this body. Without the unbinding, page events during that teardown could reach members
    // already destroyed.
    nb->Unbind(wxEVT_NOTEBOOK_PAGE_CHANGING, &cTarvoSpaceLayoutMgr::_on_notebook_page_changing, this);
    nb->Unbind(wxEVT_NOTEBOOK_PAGE_CHANGED, &cTarvoSpaceLayoutMgr::_on_notebook_page_changed, this);
    // The plugins live as long as their notebook: they must not be raised
    // onto a notebook that is gone.
    if (m_parts->notebook == nb) {
        m_parts->notebook = nullptr;
        m_parts->pages.clear();
        m_parts->plugins.clear();
        m_parts->top_panel = nullptr;
    }
}

// Leaves the list set whether the read succeeds or throws a standard exception, so load_plugins
// can tell a failed read from one that was never made.
void read_plugin_load_list()
{
    try {
        g_plugin_load_list = qzPlugin::GetPluginLoadList(qzSurgery::k_plugin_load_order_option, "gui", {k_default_plugin});
    } catch (const std::exception&) {
        // The client stays usable with the default page; nothing is stored.
        _log.exception("cannot read the plugin load list, loading the default");
        g_plugin_load_list = std::vector<std::string>{k_default_plugin};
    }
}

void cTarvoSpaceLayoutMgr::load_plugins()
{
    if (!g_plugin_load_list) _log.info("the plugin load list was not read before the window: loading the default");
    // The default replaces a list that was not read; a list that was read but is empty stays
    // empty, and no plugin is loaded.
    const std::vector<std::string> names = g_plugin_load_list.value_or(std::vector<std::string>{k_default_plugin});
    _log.info("plugins to load: {}", names.size());
    if (!names.empty()) {
        wxBusyCursor busy;
        qzPlugin::cLoadProgressBar progress(static_cast<int>(names.size()));
        // Holds the outcome of the plugin before, which the bar receives together with the next
        // name: -1 for none yet, 0 for failed, 1 for loaded. If the first of two plugins fails,
        // the calls get -1 and then 0.
        int result = -1;
        for (const auto& name : names) {
            progress.Update(result, name);
            // The try block sits inside the loop so that one failing plugin does not keep the
            // following ones from loading.
            try {
                if (auto plugin = qzPlugin::instantiate_plugin("gui", name)) {
                    plugin->register_plugin(plugin, m_parts);
                    result = 1;
                } else {
                    _log.error("plugin [{}] not loaded, see errors above", name);
                    result = 0;
                }
            } catch (const std::exception&) {
                _log.exception("failed to load plugin {}", name);
                result = 0;
            }
        }
    }
    if (nb->GetPageCount() > 0) nb->GetPage(0)->Refresh();
}

void cTarvoSpaceLayoutMgr::on_post_patient_selection(const qzDispatcher::cPatientSelected& event)
{
    // The event also ends the unsetting of the patient: nothing to follow then.
    if (!event.pk_identity) return;
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    // The setting is read on a worker, and the callback gets the counter as it stood when the
    // patient was selected, because the init-capture copies it at once.
    m_raise_after_search.submit(
        [workplace] {
            auto v = qzCfg::cCfgSQL().get2(k_raise_after_search_option, workplace, "user",
                                           {.default_value = qzValue::cValue(std::string(k_default_raise_after_search))});
            // A setting that holds something other than text is treated like a missing one.
            if (!v || v->kind() != qzValue::eKind::text) return std::string(k_default_raise_after_search);
            return v->as_text();
        },
        [this, asked = m_pages_asked_for](std::string plugin) {
            // With a counter of 4 at the selection, one request during the read makes it 5; the
            // two differ and the configured page is not raised over the one just asked for.
            if (m_pages_asked_for != asked) {
                _log.debug("a page was asked for after the patient change: [{}] not raised", plugin);
                return;
            }
            const auto& pages = m_parts->pages;
            // Accepts the class name as well as the name of a plugin. A miss is only logged here;
            // the request is sent all the same.
            if (std::none_of(pages.begin(), pages.end(),
                             [&](const auto& p) { return p && (p->class_name() == plugin || p->name() == plugin); }))
                _log.warning("{} names [{}], which is no page of this workplace: no page raised",
                             k_raise_after_search_option, plugin);
            // Queued once more: the receivers of the patient change that are
            // queued behind this answer run before the page changes.
            qzGuiBroker::call_after([plugin] { qzDispatcher::send(qzDispatcher::cDisplayWidget{.name = plugin}); });
        },
        [](std::exception_ptr e) {
            _log.error("cannot read {}: {}", k_raise_after_search_option, qzExceptionText::error_text(e));
        });
}

void cTarvoSpaceLayoutMgr::veto(wxBookCtrlEvent& event)
{
    event.Veto();
    // GTK 3 shows the new page even when the change is vetoed (wx only skips
    // its page-changed event): go back to the page before, without events.
    const int back = m_nb_page_before_switch;
    // Runs after the current event is finished, by which time pages may have been removed, hence
    // the new range check. The index is copied beforehand because a further switch would overwrite
    // the member. ChangeSelection is used since SetSelection would send page events and start the
    // handlers again.
    CallAfter([this, back] {
        if (back != wxNOT_FOUND && back < static_cast<int>(nb->GetPageCount()) && nb->GetSelection() != back)
            nb->ChangeSelection(static_cast<size_t>(back));
    });
}

void cTarvoSpaceLayoutMgr::_on_notebook_page_changing(wxBookCtrlEvent& event)
{
    // The events of a notebook inside a page pass by on their way up.
    if (event.GetEventObject() != nb) {
        event.Skip();
        return;
    }
    // Cleared at the start so that a check made for an earlier switch cannot count for this one.
    // It is set again only at the end, once the target has been dealt with.
    m_new_page_checked = false;
    m_nb_page_before_switch = nb->GetSelection();
    m_event_page_before_switch = event.GetOldSelection();
    const int id_new_page = event.GetSelection();
    _log.debug("page changing: event old {} new {}, notebook {}", m_event_page_before_switch, id_new_page,
               m_nb_page_before_switch);
    if (m_event_page_before_switch != m_nb_page_before_switch)
        _log.debug("event old page {} differs from notebook page {}", m_event_page_before_switch,
                   m_nb_page_before_switch);

    if (id_new_page == m_event_page_before_switch) {
        // Some platforms report the old page as the new one: the target
        // cannot be asked.
        _log.debug("platform [{}] reports old page as new page: notebook {}, event old {}, event new {}",
                   std::string(wxPlatformInfo::Get().GetOperatingSystemIdName().utf8_str()), m_nb_page_before_switch,
                   m_event_page_before_switch, id_new_page);
        // With the target unknown, an active patient is the one condition that can be tested. If
        // the change is allowed, the flag stays false and the page-changed handler asks the plugin
        // instead.
        if (!qzPerson::qzCurrentPatient().connected()) {
            qzDispatcher::send_statustext(tr("Cannot change notebook tabs. No active patient."), true);
            veto(event);
            return;
        }
        event.Allow();
        event.Skip();
        return;
    }

    auto plugin = plugin_at(id_new_page);
    // A page without a plugin has nobody to object and is let through.
    if (plugin && !plugin->can_receive_focus()) {
        _log.debug("veto: plugin [{}] cannot receive focus", plugin->class_name());
        veto(event);
        return;
    }
    m_new_page_checked = true;
    event.Allow();
    event.Skip();
}

void cTarvoSpaceLayoutMgr::_on_notebook_page_changed(wxBookCtrlEvent& event)
{
    if (event.GetEventObject() != nb) {
        event.Skip();
        return;
    }
    const int id_old_page = event.GetOldSelection();
    const int id_new_page = event.GetSelection();
    _log.debug("page changed: event old {} new {}, notebook {}", id_old_page, id_new_page, nb->GetSelection());
    if (m_nb_page_before_switch != id_old_page)
        _log.debug("notebook page before the switch {} differs from event old page {}", m_nb_page_before_switch,
                   id_old_page);

    auto plugin = plugin_at(id_new_page);
    // The flag is cleared on this way out too, or it would remain set after a switch to a page
    // without a plugin.
    if (!plugin) {
        m_new_page_checked = false;
        event.Skip();
        return;
    }
    // The plugin has already agreed in the page-changing handler and is not asked a second time.
    if (m_new_page_checked) {
        plugin->receive_focus();
        m_new_page_checked = false;
        event.Skip();
        return;
    }
    _log.debug("page {} was not checked before the change (notebook before {}, event old {})", id_new_page,
               m_nb_page_before_switch, id_old_page);
    // Reached when the target was not asked before the switch. The page is already showing, so a
    // refusal can merely keep receive_focus from being called.
    if (plugin->can_receive_focus())
        plugin->receive_focus();
    else
        _log.warning("new page cannot receive focus but too late for veto");
    event.Skip();
}

}  // namespace qzTarvoSpace
