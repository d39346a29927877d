#pragma once
// Views around the clinical record's structure: choosing, listing and
// re-arranging episodes and health issues; the encounter editor, the list of
// encounters and the encounter types; the question whether to continue a
// fairly recent encounter, which the application installs into the clinical
// record at start-up.
//
// Everything here runs on the GUI thread and works on the active patient
// unless a patient is given. Look-ups of the type-ahead fields run on task
// workers (their SQL providers copy themselves); lists read through refresh
// queries on workers.

#include "qzDateTimeInput.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzListWidgets.hpp"
#include "qzPhraseWheel.hpp"
#include "qzResult.hpp"
#include "qzTasks.hpp"
#include "qzValue.hpp"
#include "wxgEncounterEditAreaPnl.hpp"
#include "wxgEncounterTypeEditAreaPnl.hpp"

#include <wx/colour.h>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>


namespace qzClinicalRecord {
class cClinicalRecord;
}

namespace qzEMRStructWidgets {

// ---- episodes and health issues ------------------------------------------------

// A type-ahead field for one episode of the active patient (data: the
// episode key). Open episodes come before closed ones ("<name> (closed)"),
// each labelled with its issue when it has one; at most 30. The field
// follows every change of the active patient.
class cEpisodeSelectionPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cEpisodeSelectionPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                                          const wxPoint& pos = wxDefaultPosition,
                                          const wxSize& size = wxDefaultSize, long style = 0);

    // The patient whose episodes are offered; none offers nothing.
    void set_patient(std::optional<std::int64_t> pk_patient);
};

// The same for a health issue of the active patient: active issues first,
// then inactive ones ("<name> (inactive)").
class cIssueSelectionPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cIssueSelectionPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                                        const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                        long style = 0);

    void set_patient(std::optional<std::int64_t> pk_patient);
};

// Episode names of all patients; a name that matches none is taken as new.
class cEpisodeDescriptionPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cEpisodeDescriptionPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY,
                                            const wxString& value = {}, const wxPoint& pos = wxDefaultPosition,
                                            const wxSize& size = wxDefaultSize, long style = 0);
};

// The four diagnostic certainty codes (data: the letter); other text gives
// no code.
class cDiagnosticCertaintyClassificationPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cDiagnosticCertaintyClassificationPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY,
                                                           const wxString& value = {},
                                                           const wxPoint& pos = wxDefaultPosition,
                                                           const wxSize& size = wxDefaultSize, long style = 0);
};

// Rows of the episode list: "Episode", "Status" ("ongoing" when open),
// "Health Issue".
std::vector<qzListWidgets::cRow> episode_rows(const std::vector<qzEMRStructItems::cEpisode>& episodes);

// Multiple selection of episodes; the row data are the episodes.
class cEpisodeListSelectorDlg : public qzListWidgets::cGenericListSelectorDlg {
public:
    cEpisodeListSelectorDlg(wxWindow* parent, const std::vector<qzEMRStructItems::cEpisode>& episodes,
                            qzListWidgets::cSelectorDlgOptions options = {});
    std::vector<qzEMRStructItems::cEpisode> get_selected_episodes() const;
};

// What the issue list shows of a real issue or the pseudo issue.
using cIssueLike = std::variant<qzEMRStructItems::cHealthIssue, qzEMRStructItems::cDummyHealthIssue>;
// Five columns: "confidential" (red), description, "relevant", "active",
// "fatal", each per its flag.
qzListWidgets::cRow issue_row(const cIssueLike& issue);
// The key of a real issue, none for the pseudo issue.
std::optional<std::int64_t> issue_key(const cIssueLike& issue);

class cIssueListSelectorDlg : public qzListWidgets::cGenericListSelectorDlg {
public:
    cIssueListSelectorDlg(wxWindow* parent, const std::vector<cIssueLike>& issues,
                          qzListWidgets::cSelectorDlgOptions options = {});
    // The rows again (for issues read while the dialog shows).
    void set_issues(const std::vector<cIssueLike>& issues);
    std::vector<cIssueLike> get_selected_issues() const;
};

// Where an episode moves: a stored issue, a new one of this name (made in
// the move's unit, an issue of the patient by that name re-used), or
// neither (out of any issue).
struct cEpisodeMoveTarget {
    std::optional<std::int64_t> issue{};
    std::optional<std::string> new_issue{};
};
// What a move or a promotion did.
enum class ePromotion { moved, cancelled, refused };
using cPromotionDone = std::function<void(ePromotion)>;
// Links the episode to the issue in one unit of work, keeping to one
// running episode per issue: an expired running episode of the issue is
// closed with it, a recent one makes the user choose which to close
// (cancelled: nothing changed). The read of the issue's running episode
// and the store run as tasks, the question is asked here between them; a
// refused store (a conflict) stores nothing and goes to the status line.
// `done` runs on the GUI thread unless `owner` has gone.
void move_episode_to_issue(const qzEMRStructItems::cEpisode& episode, cEpisodeMoveTarget target, std::int64_t encounter,
                           const qzTasks::cLifetime& owner, cPromotionDone done);

// How long an episode runs without being worked on (setting episode.ttl of
// the workplace, 60 days without one). Reads the database: any thread.
int episode_ttl_days(const std::string& workplace);

// Which of two running episodes of an issue the user closes.
enum class eRunningChoice { close_old, close_new, cancelled };
struct cRunningPair {
    std::string issue_name;
    std::string new_name;
    qzDateTime::cDateTime new_first, new_last;
    std::string old_name;
    qzDateTime::cDateTime old_first, old_last;
};
eRunningChoice ask_which_running_episode_to_close(const cRunningPair& pair);

// Moves the episode into a health issue of its own name, asking when the
// patient has one already (use it, or name a new one). The issue is looked
// up on a worker and a new one made in the move's unit: a refused move
// stores no issue either, and one that was there stays. `done` as for
// move_episode_to_issue.
void promote_episode_to_issue(wxWindow* parent, const qzEMRStructItems::cEpisode& episode, std::int64_t encounter,
                              const qzTasks::cLifetime& owner, cPromotionDone done);

// ---- encounters ----------------------------------------------------------------------

// Local names of encounter types first, then system names; data: the type's
// key. Only a chosen match is taken.
class cEncounterTypePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cEncounterTypePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                                       const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                       long style = 0);
};

// Type, start, end, reason for and assessment of one encounter. Its store
// is a task (start_save): the fields are checked (type chosen, start and
// end readable and given; else the focus goes to the first bad field and
// nothing starts) and copied into the job on the GUI thread, the encounter
// is stored on a worker. A refused store (the row changed elsewhere) is
// said on the status line and keeps the fields and the stored encounter.
class cEncounterEditAreaPnl
    : public wxGladeWidgets::wxgEncounterEditAreaPnl<cEncounterTypePhraseWheel, qzDateTimeInput::cFuzzyTimestampInput>,
      public qzEditAreaTasks::cTaskEditAreaOf<qzResult::cResult<qzEMRStructItems::cEncounter>> {
public:
    explicit cEncounterEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    // A message replaces the instructions; an encounter replaces the held
    // one. Without an encounter the fields stay as they are. The patient's
    // name is read on a worker and shown when it arrives.
    bool refresh(std::optional<qzEMRStructItems::cEncounter> encounter = std::nullopt,
                 const std::optional<std::string>& msg = std::nullopt);

    std::optional<cJob> save_job() override;
    bool saved(qzResult::cResult<qzEMRStructItems::cEncounter> answer) override;
    void save_failed(std::exception_ptr error) override;

    const std::optional<qzEMRStructItems::cEncounter>& encounter() const { return m_encounter; }

private:
    bool valid_for_save();
    qzTasks::cLatest m_patient_read;
    std::optional<qzEMRStructItems::cEncounter> m_encounter;
    // The texts the time fields were filled with: a field left as it was
    // keeps its stored value, which is finer than the minutes it shows.
    std::string m_shown_start, m_shown_end;
    wxColour m_valid_colour;
};

// Save stores as a task: the edit area and both buttons stay disabled and
// the dialog cannot be closed until the answer; a stored encounter ends the
// dialog, a refused one leaves it open as it was.
class cEncounterEditAreaDlg : public wxGladeWidgets::wxgEncounterEditAreaDlg<cEncounterEditAreaPnl> {
public:
    cEncounterEditAreaDlg(wxWindow* parent, const qzEMRStructItems::cEncounter& encounter,
                          wxWindowID id = wxID_ANY);
    cEncounterEditAreaPnl& edit_area() { return *m_PNL_edit_area; }
    wxButton* save_button() { return m_BTN_save; }
    bool saving() const { return m_runner.running(); }

protected:
    void _on_save_button_pressed(wxCommandEvent& event) override;

private:
    qzEditAreaTasks::cSaveRunner m_runner;  // last: its end drops a pending answer
};

// Modal editor of the encounter; true when saved. Null parent: the
// application's top window. The encounter takes what was stored.
bool edit_encounter(wxWindow* parent, qzEMRStructItems::cEncounter& encounter);

// Starts a new encounter in the record as a task and tells the user when
// it is the active one. One at a time: while one is being made the command
// does nothing and gives false, as it does while the active encounter has
// unsaved changes (said on the status line). A record left meanwhile does
// not take the answer; an error is shown.
bool start_new_encounter(const std::shared_ptr<qzClinicalRecord::cClinicalRecord>& emr);
// A new encounter is being made.
bool starting_new_encounter();

struct cSelectEncountersOptions {
    wxWindow* parent = nullptr;
    std::optional<std::int64_t> patient{};  // none: the active patient
    bool single_selection = true;
    // none: all encounters of the patient
    std::optional<std::vector<qzEMRStructItems::cEncounter>> encounters{};
    // Without `encounters`: only those with items in one of these episodes.
    std::optional<std::vector<std::int64_t>> episodes{};
};
// No patient: "Cannot list encounters. No active patient." and the error
// alternative (false). Cancel or nothing chosen: an empty vector.
struct cNoPatient {};
std::variant<cNoPatient, std::vector<qzEMRStructItems::cEncounter>> select_encounters(
    const cSelectEncountersOptions& options = {});

// The list row of one encounter: started, ended, type, RFE, AOE, "✓" when it
// holds nothing, key. `empty` is whether it holds no clinical data.
qzListWidgets::cRow encounter_row(const qzEMRStructItems::cEncounter& encounter, bool empty);

// ---- encounter types ------------------------------------------------------------------

// Local name and system name.
class cEncounterTypeEditAreaPnl
    : public wxGladeWidgets::wxgEncounterTypeEditAreaPnl,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<std::optional<qzEMRStructItems::cEncounterTypeText>> {
public:
    explicit cEncounterTypeEditAreaPnl(wxWindow* parent,
                                       std::optional<qzEMRStructItems::cEncounterTypeText> type = std::nullopt,
                                       wxWindowID id = wxID_ANY);

    // The type stored on a worker; a name that exists with another local
    // name is refused, said, and the form kept.
    std::optional<cJob> save_job() override;
    bool saved(std::optional<qzEMRStructItems::cEncounterTypeText> answer) override;
    void save_failed(std::exception_ptr error) override;

    using wxgEncounterTypeEditAreaPnl::m_TCTRL_l10n_name;
    using wxgEncounterTypeEditAreaPnl::m_TCTRL_name;

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;
};

bool edit_encounter_type(wxWindow* parent, const std::optional<qzEMRStructItems::cEncounterTypeText>& type);
void manage_encounter_types(wxWindow* parent = nullptr);

// ---- start-up ---------------------------------------------------------------------------

// Asks modally, without parent window, whether to continue the fairly
// recent encounter: "Continue" (true) or "Start new" (the default, false);
// closing the dialog is "Start new". The encounter itself is not shown.
bool ask_for_encounter_continuation(const std::string& msg, const std::string& caption,
                                    const qzEMRStructItems::cEncounter* encounter = nullptr,
                                    wxWindow* parent = nullptr);

// Registers the question above with the clinical record.
void install_encounter_continuation_question();

}  // namespace qzEMRStructWidgets
