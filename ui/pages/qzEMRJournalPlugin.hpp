#pragma once
// The "EMR journal" page: the active patient's record as one chronological
// text, the same text as the journal export. Built on a task worker when
// the page is raised, and again after a patient change while it is shown;
// put into the page in slices, so that the window answers while a long
// record's text goes in.

#include "qzPlugin.hpp"
#include "qzSlicedText.hpp"
#include "qzTasks.hpp"

#include <wx/panel.h>

#include <optional>
#include <string>

class wxTextCtrl;

namespace qzEMRJournalWidgets {

class cEMRJournalPanel : public wxPanel, public qzPlugin::cRepopulatable {
public:
    explicit cEMRJournalPanel(wxWindow* parent, wxWindowID id = wxID_ANY);

    // Asks for the journal of the active patient; the text follows when it
    // is built (the error text without a patient or when building fails).
    void repopulate_ui() override;

    wxTextCtrl* text() const { return m_TCTRL_journal; }
    // A journal is being built, or is not all in the page yet.
    bool loading() const { return m_load.pending() || m_fill.filling(); }

private:
    void show(std::string text);

    wxTextCtrl* m_TCTRL_journal = nullptr;
    qzSlicedText::cSlicedFill m_fill;
    qzTasks::cLatest m_load;  // last member: its end drops a pending answer
};

}  // namespace qzEMRJournalWidgets

class qzEMRJournalPlugin : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzEMRJournalPlugin";

    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return _verify_patient_avail(); }
};
