#pragma once
// The main window's client area: the patient header on top and the notebook
// of the workplace's plugins below it, tabs at the bottom.
//
// The plugins are loaded during construction, behind a progress dialog. Every
// change of page asks the target plugin first, so that a page that cannot be
// shown now (mostly: no active patient) is not shown; the page shown is told
// it has the focus. After each patient activation the plugin the user chose
// (patient_search.plugin_to_raise_after_search) is raised.
//
// GUI thread only.

#include "qzDispatcherEvents.hpp"
#include "qzMainWindowParts.hpp"
#include "qzTasks.hpp"

#include <wx/panel.h>

#include <cstdint>
#include <string>
#include <vector>

class wxBookCtrlEvent;
class wxNotebook;

namespace qzTopPanel {
class cMainTopPanel;
}

namespace qzTarvoSpace {

inline constexpr const char* k_default_plugin = "qzProviderInboxPlugin";
inline constexpr const char* k_raise_after_search_option = "patient_search.plugin_to_raise_after_search";
// The Notes page: the record's tree page, the first choice elsewhere, is not
// part of this client, and a default that names no loaded page raises nothing.
inline constexpr const char* k_default_raise_after_search = "qzSoapPlugin";

// Reads the workplace's plugin load list (storing the installed plugins when
// there is none), which the layout managers built afterwards load; without
// it they load the default plugin. The start-up calls it before the window
// runs, as the window may not ask the database.
void read_plugin_load_list();

class cTarvoSpaceLayoutMgr : public wxPanel {
public:
    // Puts its notebook, header and plugins into `parts`, and takes them
    // out again when it goes.
    cTarvoSpaceLayoutMgr(wxWindow* parent, wxWindowID id, qzMainWindowParts::cPartsPtr parts);
    ~cTarvoSpaceLayoutMgr() override;

    wxNotebook* nb = nullptr;
    qzTopPanel::cMainTopPanel* top_panel = nullptr;

    // The page-event handlers, public so that tests can feed them the
    // events of a platform that reports the old page as the new one.
    void _on_notebook_page_changing(wxBookCtrlEvent& event);
    void _on_notebook_page_changed(wxBookCtrlEvent& event);

private:
    void load_plugins();
    void veto(wxBookCtrlEvent& event);
    void on_post_patient_selection(const qzDispatcher::cPatientSelected& event);
    // The plugin on notebook page `index`, none when the page has none.
    std::shared_ptr<qzPlugin::cNotebookPlugin> plugin_at(int index) const;

    qzMainWindowParts::cPartsPtr m_parts;
    bool m_new_page_checked = false;
    int m_nb_page_before_switch = wxNOT_FOUND;
    int m_event_page_before_switch = wxNOT_FOUND;
    // Pages asked for by name; a page asked for after a patient change
    // (the new-person editor raises the Demographics page) wins over the
    // page raised after a search.
    std::uint64_t m_pages_asked_for = 0;

    // Last: they go first, so no answer or signal reaches a half-destroyed panel.
    qzTasks::cLatest m_raise_after_search;
    qzDispatcher::cConnection m_on_post_patient_selection;
    qzDispatcher::cConnection m_on_display_widget;
};

}  // namespace qzTarvoSpace
