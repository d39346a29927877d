#pragma once
// The notebooked progress-note input: a plain list of the active patient's
// problems beside a notebook of editors, each editor five labelled growing
// lines (patient request, history, findings, assessment, plan). An editor's
// notes are stored through the SOAP importer, together with a new episode
// when the problem is new and with whatever its keyword popups delivered,
// in one unit of work: all of it or nothing, and the text stays.
//
// GUI thread; the reads of the problem list and the store of the Save
// button run on task workers, the editor locked until the answer.

#include "qzClinicalRecord.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEMRStructItemsProblems.hpp"
#include "qzExitSaves.hpp"
#include "qzPlugin.hpp"
#include "qzRegetMixin.hpp"
#include "qzResizingWidgets.hpp"
#include "qzResult.hpp"
#include "qzSOAPimporter.hpp"
#include "qzTasks.hpp"

#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/weakref.h>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class wxButton;
class wxListBox;
class wxSplitterWindow;

namespace qzSOAPWidgets {

// ---------------------------------------------------------------------------
// window-free parts

struct cSOAPLineDef {
    std::string label = "label missing";
    std::string text{};
    std::string soap_cat = "soap cat missing";
    bool is_rfe = false;  // holds the reason for the encounter
    std::any data{};
};
// Patient request (s, the reason for the encounter), history (s),
// findings (o), assessment (a), plan (p).
std::vector<cSOAPLineDef> default_line_defs();

// The popup keywords of a category's lines: "phx$" and "ea$:" open the
// health-issue popup, "$vacc" and "impf:" the vaccination popup (in a
// subjective line a vaccination the patient reports, in the plan one given
// here); those without an action say so when typed.
qzResizingWidgets::cPopupKeywords progress_note_keywords(const std::string& soap_cat);

// What an editor's keyword popups delivered, by type and description.
class cPopupDataHolder {
public:
    struct cItem {
        std::string popup_type;
        std::string description;
        std::any data;
    };
    // A later item of a description replaces the earlier one; an old
    // description given is dropped.
    void store_data(qzResizingWidgets::cPopupData item);
    // What the note stores of every item (the health-issue and the
    // vaccination popup deliver one each); a failure when an item is
    // something a note cannot store.
    qzResult::cResult<std::vector<qzClinicalRecord::cNoteEntry>> note_entries() const;
    void clear() { m_items.clear(); }
    bool empty() const { return m_items.empty(); }
    const std::vector<cItem>& items() const { return m_items; }

private:
    std::vector<cItem> m_items;
};

// One line of an editor as saving reads it.
struct cLineValue {
    std::string text;
    std::string soap_cat;
    bool is_rfe = false;
};
// The bundle of the lines in the order given: lines blank after trimming
// left out, trailing white space removed, no context yet. The reason for
// the encounter (the lines marked so) and the assessment (category "a")
// are their lines joined by line breaks.
struct cNoteBundle {
    qzSOAPimporter::cSoapBundle bundle;
    std::string rfe;
    std::string aoe;
};
cNoteBundle bundle_of(const std::vector<cLineValue>& lines);

// The name a new problem is offered under: the assessment, else the reason
// for the encounter, with CR and LF as "//".
std::string proposed_episode_name(const cNoteBundle& note);

// ---------------------------------------------------------------------------
// an editor

class cResizingSoapWin : public qzResizingWidgets::cResizingWindow {
public:
    // std::invalid_argument without line definitions.
    cResizingSoapWin(wxWindow* parent, std::vector<cSOAPLineDef> input_defs,
                     std::optional<qzEMRStructItems::cProblem> problem = std::nullopt, wxSize size = wxDefaultSize);

    const std::optional<qzEMRStructItems::cProblem>& get_problem() const { return m_problem; }
    bool is_empty() const;
    // The lines in the order shown.
    std::vector<qzResizingWidgets::cResizingSTC*> lines() const { return m_lines; }
    std::vector<cLineValue> line_values() const;
    cPopupDataHolder& popup_data() { return m_popup_data; }
    void Clear();

protected:
    void DoLayout() override;

private:
    std::vector<cSOAPLineDef> m_defs;
    std::optional<qzEMRStructItems::cProblem> m_problem;
    std::vector<qzResizingWidgets::cResizingSTC*> m_lines;
    cPopupDataHolder m_popup_data;
};

class cResizingSoapPanel : public wxPanel {
public:
    // The default lines without definitions.
    cResizingSoapPanel(wxWindow* parent, std::optional<qzEMRStructItems::cProblem> problem = std::nullopt,
                       std::vector<cSOAPLineDef> input_defs = {});

    const std::optional<qzEMRStructItems::cProblem>& get_problem() const { return m_soap->get_problem(); }
    cResizingSoapWin* soap_win() const { return m_soap; }
    void Clear();
    bool editor_empty() const { return m_soap->is_empty(); }

    // The note to store, after asking the name of a new problem; the
    // failure says why there is none (the user cancelled, gave no name).
    qzResult::cResult<qzClinicalRecord::cBundleNote> begin_save();
    // Stores on a worker, the lines locked until the answer; `done` gets
    // whether it was stored and, when not, why. Nothing while a save runs.
    void save(std::function<void(bool saved, const std::string& why)> done);
    bool saving() const { return m_saving; }

private:
    bool finish(const qzClinicalRecord::cBundleAnswer& answer);
    void lock(bool locked);
    void store(qzClinicalRecord::cBundleNote note, std::function<void(bool saved, const std::string& why)> done);
    // The error answer of the read before a store and of the store: the panel
    // unlocked, the error shown, `done` told why.
    qzTasks::cErrorFn store_failed(std::function<void(bool saved, const std::string& why)> done);

    cResizingSoapWin* m_soap = nullptr;
    bool m_saving = false;
    qzTasks::cLifetime m_lifetime;  // last: drops the answer of a save
};

// ---------------------------------------------------------------------------
// the editors' notebook

class cProgressNoteInputNotebook : public wxNotebook, public qzRegetMixin::cRegetOnPaintMixin {
public:
    explicit cProgressNoteInputNotebook(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cProgressNoteInputNotebook() override;

    // An editor for the problem (none: a new problem), or the one already
    // open for it raised. True when an editor shows it.
    bool add_editor(std::optional<qzEMRStructItems::cProblem> problem = std::nullopt,
                    bool allow_same_problem = false);
    // Asks first when the editor holds text.
    void close_current_editor();
    // False (after the warning) when an editor holds text.
    bool warn_on_unsaved_soap();
    // Before the client closes: every editor with text saved, or skipped
    // when the user says so; each save one the close waits for
    // (qzExitSaves).
    void save_unsaved_soap();
    void remove_all_editors();

    cResizingSoapPanel* editor(std::size_t page) const;
    cResizingSoapPanel* current_editor() const;

protected:
    bool _populate_with_data() override { return true; }

private:
    struct cQueuedSave {
        wxWeakRef<cResizingSoapPanel> editor;
        qzExitSaves::cSave job;
    };
    void save_one_after_another(std::vector<cQueuedSave> queue);

    qzTasks::cLifetime m_lifetime;
};

// ---------------------------------------------------------------------------
// the page

// One row of the problem list.
struct cProblemEntry {
    qzEMRStructItems::cProblem problem;
    std::string label;
};
// The active problems of the patient as the list shows them.
std::vector<cProblemEntry> read_problem_entries(std::int64_t patient);

class cNotebookedProgressNoteInputPanel : public wxPanel, public qzPlugin::cRepopulatable {
public:
    explicit cNotebookedProgressNoteInputPanel(wxWindow* parent, wxWindowID id = wxID_ANY);

    void reset_ui_content();
    // The problem list read again (on a worker).
    void repopulate_ui() override;

    cProgressNoteInputNotebook* notebook() const { return m_NB_soap_editors; }
    wxListBox* problems() const { return m_LBOX_problems; }
    bool loading() const { return m_load.pending(); }
    // "New" asks on a worker whether the same problem may have several
    // editors; the buttons are held until the editor is there.
    bool opening_new_editor() const { return m_new_editor.pending(); }
    // The shown problems, by row.
    const std::vector<qzEMRStructItems::cProblem>& problem_rows() const { return m_rows; }

    wxButton* m_BTN_new = nullptr;
    wxButton* m_BTN_clear = nullptr;
    wxButton* m_BTN_save = nullptr;
    wxButton* m_BTN_discard = nullptr;

private:
    void on_new(wxCommandEvent& event);
    void on_clear(wxCommandEvent& event);
    void on_save(wxCommandEvent& event);
    void on_discard(wxCommandEvent& event);
    void on_problem_activated(wxCommandEvent& event);
    void lock_buttons(bool locked);

    wxSplitterWindow* m_splitter = nullptr;
    wxListBox* m_LBOX_problems = nullptr;
    cProgressNoteInputNotebook* m_NB_soap_editors = nullptr;
    std::vector<qzEMRStructItems::cProblem> m_rows;
    qzTasks::cLatest m_new_editor;
    qzTasks::cLatest m_load;  // last: drops a pending answer
};

}  // namespace qzSOAPWidgets
