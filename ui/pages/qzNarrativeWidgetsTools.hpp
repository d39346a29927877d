#pragma once
// Tools over progress notes already stored (module qzNarrativeWidgets, the
// part beside the note editors): moving notes to another encounter or all
// of an encounter's items to another episode, editing and deleting one's
// own notes, searching the notes of the active patient or of all patients,
// and picking notes through health issues and episodes.
//
// Everything here is called on the GUI thread, and every read and store runs
// on the task runner; the searches run their query under the statement
// timeout of the stored setting "narrative.search_timeout" (seconds, default
// 5) and show their results when they arrive. A missing parent is the
// application's top window.

#include "qzClinNarrative.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzTasks.hpp"
#include "wxgMoveNarrativeDlg.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class wxWindow;

namespace qzNarrativeWidgets {

using cKeys = std::optional<std::vector<std::int64_t>>;

// A note on one line: line ends become "/".
std::string one_line(const std::string& text);
// "when", "who", "type", "entry".
qzListWidgets::cRow narrative_row(const qzClinNarrative::cNarrative& note);

// ---- moving notes between encounters ------------------------------------------------

// One note that could not be stored: its key, its text on one line and why.
struct cFailedStore {
    std::int64_t pk_narrative = 0;
    std::string narrative;
    std::string message;
};
struct cStoreReport {
    std::vector<std::int64_t> stored;
    std::vector<cFailedStore> failed;
    bool all_stored() const { return failed.empty(); }
};
// Files each note under the encounter and stores it on its own. A note whose
// store fails (changed or deleted meanwhile, refused by the server) stays
// where it was, in the database and in `notes`, and is named in the report.
cStoreReport move_notes_to_encounter(std::vector<qzClinNarrative::cNarrative>& notes, std::int64_t pk_encounter);
// The report for the user: none when everything was stored.
std::optional<std::string> describe_failures(const cStoreReport& report, const std::string& what);

struct cMoveNotesOptions {
    cKeys encounters{};
    cKeys episodes{};
    std::optional<std::int64_t> patient{};  // none: the active patient
    bool move_all = false;
    // On the GUI thread once the move has ended: false when a note could not
    // be moved (each failure shown to the user), true otherwise, also when
    // the user chose nothing.
    std::function<void(bool moved)> done{};
};
// The lists of encounters and notes are asked for on the GUI thread, their
// rows and the notes of a move of all are read on a worker, and the notes
// are stored on a worker under the busy cursor; the target list opens once
// the notes are read. False when nothing was started: no patient, or a move
// still on its way (said in the status line).
bool move_progress_notes_to_another_encounter(wxWindow* parent, cMoveNotesOptions options = {});
// A move's read or store still on its way.
bool moving_progress_notes();

// ---- one's own notes --------------------------------------------------------------------

struct cManageNotesOptions {
    cKeys encounters{};
    cKeys episodes{};
    std::optional<std::int64_t> patient{};
};
// The notes of the patient, narrowed to the encounters and episodes, that
// the provider (short alias) wrote.
std::vector<qzClinNarrative::cNarrative> notes_by_provider(std::int64_t patient, const std::string& provider,
                                                           const cKeys& encounters, const cKeys& episodes);
// The note with the new text stored; a failure names the note and why (a
// changed row, the server refusing another author's note).
qzResult::cResult<void> update_note_text(qzClinNarrative::cNarrative& note, const std::string& text);
qzResult::cResult<void> delete_note(const qzClinNarrative::cNarrative& note);
// One's own note's text edited: Save stores it on a worker with the dialog
// held (its controls disabled, no closing) until the answer; a stored text
// ends it (wxID_SAVE), a refusal is shown and leaves it open as it was; an
// empty text ends it unstored (wxID_CANCEL).
class cNoteTextEditDlg : public qzGuiHelpers::cMultilineTextEntryDlg {
public:
    cNoteTextEditDlg(wxWindow* parent, const qzClinNarrative::cNarrative& note);

    // The note as stored by the last Save.
    const qzClinNarrative::cNarrative& note() const { return m_note; }
    bool storing() const { return m_store.pending(); }
    wxButton* save_button() { return m_BTN_save; }
    wxTextCtrl* text_ctrl() { return m_TCTRL_text; }

protected:
    void _on_save_button_pressed(wxCommandEvent& event) override;

private:
    void hold(bool held);

    qzClinNarrative::cNarrative m_note;
    qzTasks::cLatest m_store;  // last: its end drops a pending answer
};
// Lists the provider's notes (read on a worker); Edit opens a
// cNoteTextEditDlg, Delete deletes on a worker.
// False without a patient; true once the list was closed.
bool manage_progress_notes(wxWindow* parent, const cManageNotesOptions& options = {});

// ---- moving an encounter's items to another episode -------------------------------------

// The episode's items of one encounter moved to another episode. The notes
// shown are read on a worker. Move runs as a task: the dialog's controls
// stay disabled and it cannot be closed until the answer; a move ends it
// (wxID_OK), a failure is shown and leaves it open as it was.
class cMoveNarrativeDlg
    : public wxGladeWidgets::wxgMoveNarrativeDlg<qzEMRStructWidgets::cEpisodeSelectionPhraseWheel> {
public:
    cMoveNarrativeDlg(wxWindow* parent, const qzEMRStructItems::cEncounter& encounter,
                      const qzEMRStructItems::cEpisode& episode, wxWindowID id = wxID_ANY);

    qzEMRStructWidgets::cEpisodeSelectionPhraseWheel& episode_selector() { return *m_PRW_episode_selector; }
    wxButton* move_button() { return m_BTN_move; }
    bool moving() const { return m_move.pending(); }
    bool reading() const { return m_read.pending(); }

protected:
    void _on_move_button_pressed(wxCommandEvent& event) override;

private:
    void hold(bool held);

    qzEMRStructItems::cEncounter m_encounter;
    qzEMRStructItems::cEpisode m_episode;
    qzTasks::cLatest m_read;
    qzTasks::cLatest m_move;  // last: its end drops a pending answer
};

// ---- searching -----------------------------------------------------------------------------

// The search's statement timeout, from the stored setting.
std::chrono::milliseconds search_timeout(const std::string& workplace);

// One hit of the search across records: the patient (key and description)
// and where the text matched.
struct cEmrSearchHit {
    std::int64_t pk_patient = 0;
    std::string patient;
    std::string narrative;
    std::string src_table;
};
// The search across records as the worker runs it: the pattern bound, in
// a read-only transaction under `timeout`; an invalid pattern or a search
// cut off at the timeout is a failure for the user.
qzResult::cResult<std::vector<cEmrSearchHit>> find_text_across_emrs(const std::string& term,
                                                                    std::chrono::milliseconds timeout);

// Asks for a term, searches on the task runner and shows the hits (a
// chosen one becomes the active patient) or the failure.
void search_narrative_across_emrs(wxWindow* parent);
// A search still on its way (for tests and the shut-down).
bool search_across_emrs_running();

// The same within the active patient's record; false without a patient or
// when cancelled.
bool search_narrative_in_emr(wxWindow* parent, std::optional<std::int64_t> patient = std::nullopt);
bool search_in_emr_running();
// The text of the result box of search_narrative_in_emr.
std::string format_emr_search_result(const std::string& term, const std::vector<qzClinNarrative::cNarrativeHit>& hits);

// ---- picking notes ---------------------------------------------------------------------------

class cNarrativeListSelectorDlg : public qzListWidgets::cGenericListSelectorDlg {
public:
    cNarrativeListSelectorDlg(wxWindow* parent, const std::vector<qzClinNarrative::cNarrative>& narrative,
                              qzListWidgets::cSelectorDlgOptions options = {});
    // The rows again (for notes read while the dialog shows).
    void set_narrative(const std::vector<qzClinNarrative::cNarrative>& narrative);
};

// Issue list, episode list, note list, round after round until the issue
// list is cancelled; the notes picked on the way (a pick stays picked).
// None in `soap_cats`: s, o, a, p; a none member: notes without category.
// The issues with their episodes, then the notes, are read on a worker
// while their list shows, empty and without OK until the answer; the
// call returns once the issue list is cancelled.
std::vector<qzClinNarrative::cNarrative> select_narrative_from_episodes(
    wxWindow* parent, const std::optional<std::vector<qzClinNarrative::cSoapCat>>& soap_cats = std::nullopt);

// Asks for a file (in ~/quorel/export) and writes the notes of the
// categories of the encounter (none: the active one) of the active patient
// for Medistar into it, copying it as the import file of every local
// Medistar installation. False without an active patient (said in the
// status line), when cancelled, or when the export failed (an error box).
bool export_narrative_for_medistar_import(wxWindow* parent, const std::string& soap_cats = "soap",
                                          std::optional<std::int64_t> encounter = std::nullopt);

}  // namespace qzNarrativeWidgets
