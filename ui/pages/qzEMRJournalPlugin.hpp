#pragma once
// The "EMR journal" page: the active patient's record as one chronological
// text, the same text as the journal export. Built on a task worker when
// the page is raised, and again after a patient change while it is shown.
// The page opens at the journal's end, the newest notes: the worker hands
// them over first, and the page shows them while it builds the older parts,
// which go in front of them in slices between events, the view left on the
// lines it shows, so that the window answers while a long record goes in.

#include "qzPlugin.hpp"
#include "qzSlicedText.hpp"
#include "qzTasks.hpp"

#include <wx/panel.h>

#include <memory>
#include <optional>
#include <string>

class wxTextCtrl;

namespace qzEMRJournalWidgets {

class cEMRJournalPanel : public wxPanel, public qzPlugin::cRepopulatable {
public:
    explicit cEMRJournalPanel(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cEMRJournalPanel() override;

    // Asks for the journal of the active patient; the text follows when it
    // is built (the error text without a patient or when building fails).
    void repopulate_ui() override;

    wxTextCtrl* text() const { return m_TCTRL_journal; }
    // A journal is being built, or is not all in the page yet.
    bool loading() const { return m_load.pending() || m_fill.filling(); }

private:
    class cParts;

    void take_parts();
    void drop_parts();
    void show(std::string text);

    wxTextCtrl* m_TCTRL_journal = nullptr;
    qzSlicedText::cSlicedFill m_fill;
    std::shared_ptr<cParts> m_parts;  // of the journal being built
    bool m_first_part = true;         // the next part replaces the page's text
    qzTasks::cLatest m_load;          // last member: its end drops a pending answer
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
