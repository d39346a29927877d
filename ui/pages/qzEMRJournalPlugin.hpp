#pragma once
// The "EMR journal" page: the active patient's record as one chronological
// text, the same text as the journal export, in a view that draws only the
// lines on screen. Read when the page is raised, and again after a patient
// change while it is shown, in two tasks: the newest notes first (the page
// opens at the journal's end), then the whole record, whose older part is
// put in above them while the user keeps the newest lines in view.

#include "qzLineView.hpp"
#include "qzPlugin.hpp"
#include "qzTasks.hpp"

#include <wx/panel.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qzEMRJournalWidgets {

class cEMRJournalPanel : public wxPanel, public qzPlugin::cRepopulatable {
public:
    // The notes read first: some screens' worth.
    static constexpr std::size_t k_newest_notes = 200;

    explicit cEMRJournalPanel(wxWindow* parent, wxWindowID id = wxID_ANY);

    // Asks for the journal of the active patient; the text follows when it
    // is read (the error text without a patient or when reading fails).
    void repopulate_ui() override;

    qzLineView::cLineView* view() const { return m_view; }
    // A journal, or its older part, is being read.
    bool loading() const { return m_load.pending(); }

private:
    // The head and foot of the journal shown first, and the newest notes'
    // lines between them.
    struct cNewest {
        std::string head, foot, table;
        std::size_t head_lines = 0;
    };
    void read_older(std::int64_t patient, cNewest newest);
    void show_error();

    qzLineView::cLineView* m_view = nullptr;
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
