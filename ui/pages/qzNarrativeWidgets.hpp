#pragma once
// The Notes page and its progress-note editors.
//
// The page (cSoapPluginPnl) shows the active patient's problem list with the
// latest notes on the selected problem, the active encounter's details and a
// notebook of editors (cSoapNoteInputNotebook), one per problem being worked
// on. An editor (cSoapNoteExpandoEditAreaPnl) has four growing lines for the
// SOAP categories and one for the problem's summary; saving it is where a new
// problem (episode) comes into being and where the notes reach the record.
// The lines (cSoapLineTextCtrl) expand text-expansion keywords as they are
// typed.
//
// Unsaved text is never dropped silently: the page vetoes a change of the
// active patient while an editor holds text, saves every editor before the
// client closes, and an editor whose store fails (a row changed elsewhere, a
// refused name) stays open with its text and says why.
//
// Everything here runs on the GUI thread; the page's reads and the saves of
// its buttons run on task workers (qzTasks), and their answers fill the
// controls or unlock the editor when they arrive.

#include "wxgSoapNoteExpandoEditAreaPnl.hpp"
#include "wxgSoapPluginPnl.hpp"

#include "qzClinNarrative.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzDateTimeInput.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEMRStructItemsProblems.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzListWidgets.hpp"
#include "qzPlugin.hpp"
#include "qzRegetMixin.hpp"
#include "qzResult.hpp"
#include "qzTasks.hpp"

#include <wx/event.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qzClinicalRecord {
class cClinicalRecord;
}
namespace qzVisualSoapWidgets {
class cVisualSoapPresenterPnl;
}

namespace qzNarrativeWidgets {

// ---------------------------------------------------------------------------
// window-free rules

// The tab label of an editor for a problem of that name: names longer than
// 23 characters are cut to 21 and "…" (U+2026).
std::string problem_tab_label(const std::string& name);

// Whether `c` ends a keyword: one of ! ? ' " . , : ; ) } ] or white space.
bool is_keyword_separator(wchar_t c);

// The word that ends the text (the part of the caret's line before the
// caret): what follows its last separator; empty when it ends in one.
wxString word_before_caret(const wxString& line_to_caret);

// The proposed name of a new problem: the first candidate that has a value,
// trimmed, with every CR and LF replaced by "//"; empty when none has one.
std::string default_episode_name(const std::vector<std::optional<std::string>>& candidates);

// Episode names are stored with at most 45 characters.
std::string cut_episode_name(const std::string& name);

// The notes of an editor: (category, text) of each non-blank line, trimmed,
// in the order s, o, a, p.
using cSoapNotes = std::vector<std::pair<qzClinNarrative::cSoapCat, std::string>>;
cSoapNotes soap_notes(const std::array<std::string, 4>& lines);

// What a new episode under an issue that runs another carries once the
// rule (qzClinicalRecord::new_episode_under_issue) is settled: the expired
// running episode closed, or the one the user chose; cancelled, the new
// episode stays outside the issue (the user is told).
struct cIssueSettled {
    std::optional<std::int64_t> issue{};
    std::optional<std::int64_t> close_running{};
    bool new_episode_open = true;
    bool closed_expired = false;  // for the status line after the store
};
// Asks on the GUI thread, for both progress-note inputs.
cIssueSettled settle_new_episode_under_issue(const qzClinicalRecord::cNewEpisodeUnderIssue& rule,
                                             std::int64_t issue, const std::string& new_name);
// The rule read on a worker, with the workplace's days after which a
// running episode expires.
qzClinicalRecord::cNewEpisodeUnderIssue read_new_episode_rule(std::int64_t issue, const std::string& workplace);

// ---------------------------------------------------------------------------
// the growing line

// Sent by a growing line when its height changed (int: the height, extra
// long: the number of visual lines) and, with both 0, when it gains focus,
// so that the window around it can bring it into view. It propagates
// upwards like a command event.
wxDECLARE_EVENT(EVT_ETC_LAYOUT_NEEDED, wxCommandEvent);

// Sent by an editor when its save starts (int 1: the editor is locked) and
// when its answer came (int 0); it propagates upwards like a command event,
// so that the page locks its buttons meanwhile.
wxDECLARE_EVENT(EVT_SOAP_SAVING, wxCommandEvent);

// A multi-line text control without scroll bar whose height follows its
// visual (wrapped) lines.
class cExpandoTextCtrl : public wxTextCtrl {
public:
    cExpandoTextCtrl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                     long style = wxTE_MULTILINE | wxTE_WORDWRAP);

    // The visual lines as the control shows them now (at least 1), counted
    // up to one more than max_lines().
    int visual_line_count() const;
    // The lines the control grows to at most: a third of its display. Beyond
    // them it scrolls: a window as high as a pasted book is more than the
    // display server can make.
    int max_lines() const;
    // Fits the height to the lines; sends EVT_ETC_LAYOUT_NEEDED when it
    // changed.
    void adjust_height();
    // At its largest, with more text than it shows.
    bool scrolls() const { return m_scrolls; }

private:
    int height_for(int lines) const;
    void show_scroll_bar(bool show);
    int m_lines = 0;
    bool m_scrolls = false;
};

// A SOAP line: expands text-expansion keywords as they are typed (a known
// keyword followed by a separator), and offers the keywords that begin with
// the typed fragment on Ctrl+Alt+Enter.
class cSoapLineTextCtrl : public cExpandoTextCtrl {
public:
    cSoapLineTextCtrl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                      long style = wxTE_MULTILINE | wxTE_WORDWRAP);

    // Replaces `keyword`, typed at `position`, by its expansion, read on a
    // worker (the keywords too, for a typed word, which most often is
    // none); with `show_list` the keyword is the typed fragment and the
    // expansion that of a keyword beginning with it (the user picks when
    // several do). Nothing happens when the text at `position` is no longer
    // the keyword once the expansion is there.
    void replace_keyword_with_expansion(const wxString& keyword, long position, bool show_list);
    // An expansion is still being read.
    bool expanding() const { return m_expanding > 0; }

private:
    void on_char(wxKeyEvent& event);
    void on_set_focus(wxFocusEvent& event);
    void put_expansion(const wxString& keyword, long position, const std::string& expansion);

    int m_expanding = 0;
    qzTasks::cLifetime m_lifetime;  // the answers find no control once it is gone
};

// ---------------------------------------------------------------------------
// one editor

struct cStoreAnswer;

class cSoapNoteExpandoEditAreaPnl : public wxGladeWidgets::wxgSoapNoteExpandoEditAreaPnl<cSoapLineTextCtrl> {
public:
    // `episode`: the episode of an episode problem as read with it (an
    // episode problem without it is std::invalid_argument: the editor reads
    // nothing); its row version guards the summary against edits made
    // elsewhere meanwhile.
    cSoapNoteExpandoEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                                std::optional<qzEMRStructItems::cProblem> problem = std::nullopt,
                                std::optional<qzEMRStructItems::cEpisode> episode = std::nullopt);

    const std::optional<qzEMRStructItems::cProblem>& problem() const { return m_problem; }
    // The lines s, o, a, p (made now if the editor was never shown).
    std::array<cSoapLineTextCtrl*, 4> fields() const
    {
        ensure_built();
        return {m_TCTRL_Soap, m_TCTRL_sOap, m_TCTRL_soAp, m_TCTRL_soaP};
    }
    cSoapLineTextCtrl* summary_field() const
    {
        ensure_built();
        return m_TCTRL_summary;
    }
    // The lines are made when the editor is first shown or asked for them:
    // a patient change opens several editors, of which one is seen.
    bool built() const { return m_TCTRL_Soap != nullptr; }
    void ensure_built() const;

    cSoapNotes soap() const;
    // No note typed and the summary as it came.
    bool empty() const;

    // The summary again, unless the user has changed it.
    void refresh();
    void refresh_summary();
    void clear();

    // Stores the notes (and the summary) under the encounter as a task:
    // the questions here (the name of a new problem, which of an issue's
    // running episodes closes), the reads and the store (one unit) on a
    // worker, the editor locked until the answer. `done` gets whether it was
    // stored (true for an empty editor) and, when not, why; it is not called
    // once the editor is gone. A refused save (name dialog cancelled or
    // empty, a row changed elsewhere, a database error, each told to the
    // user) leaves the text and unlocks the editor.
    void save(std::int64_t encounter, const std::vector<std::optional<std::string>>& candidates,
              std::function<void(bool saved, const std::string& why)> done);
    // A save is on its way: the lines take no typing.
    bool saving() const { return m_saving; }

private:
    // The note to store, after the name of a new problem was asked for;
    // none when the user gave none.
    std::optional<qzClinicalRecord::cProgressNote> begin_note(
        std::int64_t encounter, const std::vector<std::optional<std::string>>& candidates);
    // One running episode per issue: the expired one is closed, a recent
    // one makes the user choose.
    void settle_issue(qzClinicalRecord::cProgressNote& note, const qzClinicalRecord::cNewEpisodeUnderIssue& rule);
    // True when stored; else `why` says what went wrong.
    bool finish_save(const cStoreAnswer& answer, std::string& why);
    void lock(bool locked);
    void on_layout_needed(wxCommandEvent& event);
    void keep_focused_line_in_view();
    std::string problem_summary() const;

    std::optional<qzEMRStructItems::cProblem> m_problem;
    std::optional<qzEMRStructItems::cEpisode> m_episode;
    qzVisualSoapWidgets::cVisualSoapPresenterPnl* m_visual_notes = nullptr;
    bool m_saving = false;
    // The issue whose expired running episode the save closes, for the
    // status line after it, and the days after which one expires.
    std::optional<std::string> m_closed_expired;
    int m_ttl_days = 0;
    // Answers of the save's tasks reach the editor only while it lives.
    qzTasks::cLifetime m_lifetime;
};

// ---------------------------------------------------------------------------
// the editors' notebook

class cSoapNoteInputNotebook : public wxNotebook {
public:
    explicit cSoapNoteInputNotebook(wxWindow* parent, wxWindowID id = wxID_ANY);

    // A new editor for the problem (none: a new problem) unless one for the
    // same problem is open and `allow_same_problem` is false: that one is
    // raised then ("Raising existing editor."). True when an editor shows it.
    // An episode problem comes with its episode as the editor's constructor
    // wants it (std::invalid_argument otherwise, unless an editor is raised).
    bool add_editor(std::optional<qzEMRStructItems::cProblem> problem = std::nullopt,
                    bool allow_same_problem = false,
                    std::optional<qzEMRStructItems::cEpisode> episode = std::nullopt);

    // Closes the shown editor, asking first when it holds text.
    void close_current_editor();
    // Editors that hold unsaved text.
    std::size_t unsaved_editors() const;
    // False (after the warning) when an editor holds unsaved text.
    bool warn_on_unsaved_soap();
    // The saves of cSoapNoteExpandoEditAreaPnl::save, closing the saved
    // editors: the shown one, or every editor one after the other from the
    // last to the first; `done` gets whether all were saved and, when not,
    // why the first one was not.
    void save_current_editor(std::int64_t encounter, const std::vector<std::optional<std::string>>& candidates,
                             std::function<void(bool saved, const std::string& why)> done);
    void save_all_editors(std::int64_t encounter, const std::vector<std::optional<std::string>>& candidates,
                          std::function<void(bool saved, const std::string& why)> done);
    // Editors whose save is on its way.
    std::size_t saving_editors() const;
    void clear_current_editor();
    void refresh_current_editor();
    // Removes every editor without saving (the page's reset).
    void remove_all_editors();

    cSoapNoteExpandoEditAreaPnl* editor(std::size_t page) const;
    cSoapNoteExpandoEditAreaPnl* current_editor() const;

private:
    struct cSaveAllRun;
    void save_next(const std::shared_ptr<cSaveAllRun>& run);
    // The shown editor gets its lines; while the notebook is frozen (several
    // editors opened in a row) only the one shown at the end does.
    void build_shown_editor();
    bool m_build_pending = false;
    void remove_editor(std::size_t page);
    void remove_editor(cSoapNoteExpandoEditAreaPnl* editor);
    void ensure_one_editor();
};

// ---------------------------------------------------------------------------
// the page

// What one row of the problem list shows.
struct cProblemRow {
    qzEMRStructItems::cProblem problem;
    std::string last;      // "%m/%Y" of the latest encounter, else of the last change
    std::string in_issue;  // the episode's issue, "?" without, U+21B5 for an issue
};

// What one fill of the page reads (on a worker): the problem list and, after
// a change of patient, the problems of the editors to open.
struct cPageReads {
    std::vector<cProblemRow> rows;
    std::vector<std::pair<qzEMRStructItems::cProblem, qzEMRStructItems::cEpisode>> initial_editors;
};
struct cPageReadOptions {
    bool include_closed_episodes = false;
    bool include_irrelevant_issues = false;
    // The open episodes of the active and the previous encounter, unless
    // tarvospace.soap_editor.auto_open_latest_episodes says no.
    bool initial_editors = false;
    std::string workplace;
};
cPageReads read_page(std::int64_t patient, std::int64_t active_encounter, const cPageReadOptions& options);
// The statement of read_page for the episodes of the initial editors.
qzPG2::cQuery initial_editors_query(std::int64_t patient, std::int64_t active_encounter);

// What the encounter fields store, checked on the GUI thread.
struct cEncounterEntries {
    std::int64_t type = 0;
    qzDateTime::cDateTime started{}, last_affirmed{};
    std::optional<std::string> rfe{}, aoe{};
};
// The store's answer: the encounter as stored, or after a refusal (the row
// changed elsewhere) its row as it is now with the refusal.
struct cEncounterStore {
    qzResult::cResult<void> result;
    qzEMRStructItems::cEncounter encounter;
};
// Stores the entries into a copy of the active encounter alone; any thread.
cEncounterStore store_encounter(qzEMRStructItems::cEncounter encounter, const cEncounterEntries& entries);

class cSoapPluginPnl
    : public wxGladeWidgets::wxgSoapPluginPnl<qzListWidgets::cReportListCtrl,
                                              qzEMRStructWidgets::cEncounterTypePhraseWheel,
                                              qzDateTimeInput::cFuzzyTimestampInput, cSoapNoteInputNotebook>,
      public qzRegetMixin::cRegetOnPaintMixin,
      public qzPlugin::cRepopulatable {
public:
    cSoapPluginPnl(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cSoapPluginPnl() override;

    void repopulate_ui() override { cRegetOnPaintMixin::repopulate_ui(); }

    // Checks the encounter fields and stores them as a task, the fields and
    // the encounter buttons held until the answer; `done` gets whether they
    // were stored and, when not, why (also told in the status line: a field
    // missing, the row changed elsewhere, a database error). Not called once
    // the page is gone.
    void save_encounter(std::function<void(bool saved, const std::string& why)> done = {});
    // A store of the encounter fields or a new encounter is on its way.
    bool encounter_busy() const { return m_encounter_busy; }
    // Whether the encounter fields, filled from the active encounter, were
    // changed by the user since.
    bool encounter_modified();

    // Registered with the active-patient holder: false (after a warning)
    // while an editor holds text; changed encounter fields are saved or
    // dropped as the user answers (Cancel, or a failed save, stays). The
    // save runs on a worker with the fields held; `answer` follows it.
    void _pre_selection_callback(std::function<void(bool)> answer);
    // Run before the client closes: starts the saves of changed encounter
    // fields and of every editor of the active patient, each a save the
    // close waits for (qzExitSaves).
    void _pre_exit_callback();

    // Saves all editors with the page's name candidates as tasks; `done`
    // gets whether all were saved (else the status text says some were
    // kept open) and, when not, why.
    void save_all_editors(std::function<void(bool saved, const std::string& why)> done = {});

    cSoapNoteInputNotebook* editors() const { return m_NB_soap_editors; }
    qzListWidgets::cReportListCtrl* problem_list() const { return m_LCTRL_active_problems; }
    // A fill of the page is on its way.
    bool filling() const { return fetch_running(); }
    // The reads behind an activated problem's editor are on their way.
    bool activating() const { return m_activation.pending(); }

protected:
    bool _populate_with_data() override;

private:
    void prepare_controls();
    void reset_content();
    void show_problems(const std::vector<cProblemRow>& rows);
    void refresh_problem_list();
    void refresh_encounter_fields();
    void show_recent_notes(const qzEMRStructItems::cProblem& problem);
    void activate_problem(const qzEMRStructItems::cProblem& problem);
    std::vector<std::optional<std::string>> name_candidates() const;
    void register_interests();
    void save_all_second_half();
    void refresh_recent_notes();
    // Saves the shown editor under the encounter (none: the active one).
    void save_shown_editor(std::optional<std::int64_t> encounter);
    // The save buttons wait while an editor's save is on its way, the
    // encounter's fields and buttons while its store or a new encounter is.
    void update_save_buttons();
    void hold_encounter(bool held);
    // The fields as stored; none (`failure` says which is missing) when one
    // is missing.
    std::optional<cEncounterEntries> encounter_entries(std::string& failure) const;
    // The record takes the answer; the refusal (also in the status line),
    // empty when stored.
    std::string took_encounter(qzClinicalRecord::cClinicalRecord& emr, cEncounterStore stored);

    void on_problem_selected(wxListEvent& event);
    void on_problem_activated(wxListEvent& event);
    void on_filter_changed(wxCommandEvent& event);
    void on_new_editor(wxCommandEvent& event);
    void on_clear_editor(wxCommandEvent& event);
    void on_discard_editor(wxCommandEvent& event);
    void on_save_note(wxCommandEvent& event);
    void on_save_note_under(wxCommandEvent& event);
    void on_new_encounter(wxCommandEvent& event);
    void on_save_encounter(wxCommandEvent& event);
    void on_save_all(wxCommandEvent& event);

    // Set by the post-selection receiver (any thread), cleared when the
    // initial editors are opened.
    std::atomic<bool> m_patient_changed{false};
    bool m_sashes_placed = false;
    // The encounter the encounter fields were filled from.
    std::optional<std::int64_t> m_shown_encounter;
    // The problem whose notes the recent-notes box shows.
    std::optional<qzEMRStructItems::cProblem> m_recent_problem;
    bool m_encounter_busy = false;
    // Work queued for the page and the callback given to the patient
    // holder run only while it lives.
    qzTasks::cLifetime m_lifetime;
    // Last: their end drops an answer on its way first.
    qzTasks::cLatest m_recent_notes;
    // The reads behind an activated problem's editor.
    qzTasks::cLatest m_activation;
};

}  // namespace qzNarrativeWidgets
