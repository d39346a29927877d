#pragma once
// Finding a person and making one the active patient.
//
// cPersonSearchCtrl is a one-line field that holds at most one person: the
// user types part of a name, a date of birth or an identifier and presses
// Enter; one match is held at once, several are offered in the person pick
// dialog, none ask whether to go back. Down lists the persons found lately,
// Up recalls the last search text, F2 takes a person from the external
// sources (read on a worker as a search is). cActivePatientSelector, the
// field of the patient header, activates the person found and always shows
// the active patient. set_active_patient() is the one GUI entry through
// which every view activates a patient, as a task; cMergePatientsDlg merges
// one person into another.
//
// The search runs on the task runner: a newer Enter supersedes the search
// still on its way (its statement is cancelled, its answer dropped), Escape
// cancels it, and the field's destruction drops whatever is pending. The
// pick list's texts are read there too, for all the persons shown in one
// statement. A search that finds more persons than the pick list shows
// (the stored setting patient_search.pick_list_limit, default
// k_default_pick_list_limit) lists the first of them and asks the user to
// refine it; Cancel then gives the typed text back to the field. Dialogs
// run on the GUI thread, the activation's reads on the task runner.

#include "qzDispatcherEvents.hpp"
#include "qzPerson.hpp"
#include "qzPersonDTO.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonSearch.hpp"
#include "qzTasks.hpp"

#include "wxgMergePatientsDlg.hpp"
#include "wxgSelectPersonFromListDlg.hpp"

#include <wx/textctrl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class wxBusyCursor;
class wxListEvent;

namespace qzHeldControls {
class cHeld;
}

namespace qzListWidgets {
class cReportListCtrl;
class cVirtualReportListCtrl;
}

namespace qzPatSearchWidgets {

// ---------------------------------------------------------------------------
// window-free logic

// A stored flag of the current user at the active workplace; false when
// unset or when it cannot be read (logged). Reads the database: call it on
// a worker.
bool read_user_flag(const std::string& option);

// The field's tooltip while it holds no person.
const std::string& search_hints();

using cPersonPtr = std::shared_ptr<qzPerson::cIdentity>;

// What a search field stands for: nobody, a person record (a cIdentity or a
// cPatient) or the active-patient holder, which stands for whoever is
// active.
using cHeldPerson = std::variant<std::monostate, cPersonPtr, qzPerson::qzCurrentPatient>;

// Nobody, an empty record pointer and a holder without patient hold no one.
bool holds_person(const cHeldPerson& held);
// The person record behind `held` (the holder's current patient); null when
// it holds no one.
cPersonPtr person_of(const cHeldPerson& held);
// "Weber, Dr. Anna (Ann)", empty when it holds no one.
std::string description_of(const cHeldPerson& held);

// What Enter does with the field's text.
struct cEnterDecision {
    bool search = false;
    std::string search_term;        // the text without surrounding white space
    bool remember_as_term = false;  // the user typed it: it becomes the previous search term
};
// `held_description`: the description of the held person, none when the
// field holds no one. `edited`: the user changed the text since the
// program last set it. Blank text, and the unchanged description of the
// held person, search nothing.
cEnterDecision decide_on_enter(const std::string& text, const std::optional<std::string>& held_description,
                               bool edited);

// The persons found lately: at most 10, unique by pk_identity, oldest first.
class cRememberedPersons {
public:
    static constexpr std::size_t k_capacity = 10;
    // False for anything but a person record (nobody, the holder). A person
    // remembered already keeps its place and its old snapshot (true).
    bool remember(const cHeldPerson& held);
    const std::deque<cPersonPtr>& persons() const { return m_persons; }
    bool empty() const { return m_persons.empty(); }

private:
    std::deque<cPersonPtr> m_persons;
};

// The birthday notice "%(pat)s turns %(age)s on %(month)s %(day)s ! (today
// is %(month_now)s %(day_now)s)": `medical_age` loses every "y" at its
// start and end; months are full names in the user's locale, days two
// digits.
std::string birthday_text(const std::string& description_gender, const std::string& medical_age,
                          std::chrono::year_month_day dob, std::chrono::year_month_day today);

// The warning shown before activating a person without date of birth.
std::string dob_warning_text(const std::string& description_gender);

// The tooltip of a field holding `person`: the emergency contact and the
// comment where set, a line of hyphens and the search hints. The search
// hints alone for no one.
std::string person_tooltip(qzPerson::cIdentity* person);

// ---------------------------------------------------------------------------
// the GUI entry

// A person record, the holder (standing for its patient), or
// qzPerson::unset_patient to unset.
using cActivationArg =
    std::variant<int, cPersonPtr, std::shared_ptr<qzPerson::cPatient>, qzPerson::qzCurrentPatient>;

// Makes `patient` the active patient without the GUI thread waiting: the
// one entry through which every view activates a patient. A person without
// date of birth is warned about first (also when the switch then changes
// nothing); the checks and the pre-selection callbacks run first (they may
// answer later: a question, a store on a worker; a request while they run
// is dropped); the person's row becomes the patient without being read again; the record
// opens on a worker of `slot`, with the encounter-continuation question
// asked here between the two halves of its opening; then the switch, and a
// birthday near today is announced on the status bar (read and decided on
// a worker, so the notice follows a moment later). `done` gets false when
// the switch failed (the patient before stays active), true also when it
// was refused (locked, vetoed) or not needed: callers that must know
// compare the active patient. It is not called once `slot` is gone or has
// a newer task. Unsetting, the holder (its own patient again) and a test's
// own record opener switch as soon as the checks agree, before it returns
// when they answer at once. An empty pointer or
// another number than unset_patient raises std::invalid_argument. GUI
// thread.
void set_active_patient(qzTasks::cLatest& slot, const cActivationArg& patient, bool forced_reload,
                        std::function<void(bool)> done);
// set_active_patient for the person with the key `pk_identity`, whose row is
// read first on a worker of `slot` (the GUI thread does not wait for it).
// `done` gets false also when there is no such person or the read failed
// (logged); it is not called once `slot` is gone or has a newer task.
void activate_patient_by_key(qzTasks::cLatest& slot, std::int64_t pk_identity, bool forced_reload,
                             std::function<void(bool)> done);
// `done` with the controls of `window` held disabled until it has run, or
// until its answer is dropped: for a window on which the user could act on
// the patient about to go. A null window holds nothing.
std::function<void(bool)> holding(wxWindow* window, std::function<void(bool)> done);
// The slot of activations whose starter does not outlive the answer (a
// dialog that closes, a handler of a message, a remote call): a newer one
// supersedes the one on its way, and their continuations touch no window.
qzTasks::cLatest& shared_activation_slot();
// Whether the birthday check of the last activation is still on its way.
bool birthday_check_pending();
// The held person as an activation argument; none when it holds no one.
std::optional<cActivationArg> activation_arg(const cHeldPerson& held);

// ---------------------------------------------------------------------------
// the search field

// The most persons a pick list shows when no setting says otherwise.
inline constexpr std::size_t k_default_pick_list_limit = 300;

// What the worker reads for a search: how many persons match (counted up
// to one more than the pick list shows), the first of them (as many as the
// pick list shows) and, for several, the texts of their pick-list rows.
struct cSearchOutcome {
    std::optional<qzPersonSearch::cIdentities> found;
    std::size_t matches = 0;
    std::vector<std::vector<std::string>> rows;
};

class cPersonSearchCtrl : public wxTextCtrl {
public:
    cPersonSearchCtrl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = wxEmptyString,
                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = 0,
                      const wxValidator& validator = wxDefaultValidator, const wxString& name = wxTextCtrlNameStr);
    ~cPersonSearchCtrl() override;

    const cHeldPerson& person() const { return m_person; }
    // Stores the person and queues the redisplay (the text changes after
    // the current event).
    void set_person(cHeldPerson person);

    // Runs on the GUI thread whenever a search has ended, whatever it found
    // (after the dialogs); for forms that follow the field.
    void set_on_search_done(std::function<void()> callback) { m_on_search_done = std::move(callback); }

    const cRememberedPersons& remembered() const { return m_remembered; }
    const std::optional<std::string>& previous_search_term() const { return m_previous_term; }
    // A search (or F2's reading of the external sources), or the activation
    // of what it found, is on its way.
    bool search_pending() const { return m_search_pending || m_activation_pending || m_settings_pending; }
    // The task of the search on its way (for a benchmark of its cancel).
    const qzTasks::cTask& search_task() const { return m_search.task(); }

    // What the Enter key runs on the field's text.
    void process_enter();

protected:
    virtual void _display_name();
    bool _remember_ident(const cHeldPerson& ident) { return m_remembered.remember(ident); }
    // One key.
    virtual void _on_char(wxKeyEvent& evt);
    // The field holds a person the user chose without a search: from the
    // persons found lately (Down) or from the external sources (F2).
    virtual void _on_person_chosen();
    // Starts the search for the text; _after_search follows on the GUI
    // thread once the field holds its result (or kept its person).
    virtual void _on_enter(const std::string& search_term);
    // The end of every search, whatever it found.
    virtual void _after_search();

    // Sets the text as the program (not the user) does.
    void set_text_programmatically(const std::string& text);
    void set_tooltip_for_held_person();
    wxWindow* top_level();
    // Shows the pick dialog over `persons` (rows: their texts, read when
    // empty); the chosen person, none on Cancel. `matches` above the number
    // of persons: they are the first of a search for `search_term`, and the
    // dialog asks to refine it.
    cPersonPtr pick_person(const std::vector<cPersonPtr>& persons, const std::vector<std::vector<std::string>>& rows,
                           std::size_t matches = 0, const std::string& search_term = {});
    // The typed text back in the field, to be typed on.
    void refine_search(const std::string& search_term);
    // Shows the text of a search being refined, if there is one.
    bool show_refine_text();

    cHeldPerson m_person;
    bool m_activation_pending = false;  // set by a field that activates what it found
    bool m_settings_pending = false;    // the settings a search starts with are being read

private:
    void on_text_enter(wxCommandEvent& evt);
    void on_key_down(wxKeyEvent& evt);
    void on_text(wxCommandEvent& evt);
    void on_set_focus(wxFocusEvent& evt);
    void on_kill_focus(wxFocusEvent& evt);
    void take_outcome(const std::string& search_term, cSearchOutcome outcome);
    // F2: the external sources read on a worker, the person taken from them.
    void take_from_external_sources();
    void cancel_search();
    void end_search();

    std::function<void()> m_on_search_done;
    qzPersonSearch::cSearcherOptions m_searcher_options;
    cRememberedPersons m_remembered;
    std::optional<std::string> m_previous_term;
    std::optional<std::string> m_refine_text;  // a search being refined
    bool m_edited = false;
    bool m_search_pending = false;
    std::unique_ptr<wxBusyCursor> m_busy;
    qzTasks::cLatest m_search;  // last member: its end drops a pending answer
};

// The field of the patient header: activates the person found and shows the
// active patient, " (locked)" while it is locked.
class cActivePatientSelector : public cPersonSearchCtrl {
public:
    cActivePatientSelector(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cActivePatientSelector() override;

    // As read for the last search.
    bool dismiss_before_search() const { return m_dismiss_before_search; }
    bool reload_after_search() const { return m_reload_after_search; }

protected:
    void _display_name() override;
    void _on_char(wxKeyEvent& evt) override;
    void _on_person_chosen() override;
    void _on_enter(const std::string& search_term) override;
    void _after_search() override;

private:
    // Activates (a task), then remembers the person and shows who is
    // active, whatever the switch did.
    void _set_person_as_active_patient(const cActivationArg& pat);
    void follow_active_patient();

    bool m_dismiss_before_search = false;
    bool m_reload_after_search = false;
    qzTasks::cLatest m_flags;       // the stored flags a search starts with
    qzTasks::cLatest m_activation;  // last member: its end drops the activation on its way
};

// ---------------------------------------------------------------------------
// pick lists

// The texts of a person's pick-list row, in column order: Title, Lastname,
// Firstname, Nickname, DOB, Gender, last visit, found via. Whether the
// person is a patient and its last encounter come from the row of a pick
// list search (qzPersonSearch::cFirstMatches) when it has them; otherwise
// they are read: call it on a worker for more than a few such persons.
std::vector<std::string> person_row(qzPerson::cIdentity& person);
std::vector<std::string> person_columns();

// The pick list's message when it shows the first `shown` of more persons
// found for `search_term` (the search counts no further than one more).
std::string refine_message(std::size_t shown, const std::string& search_term);

// The rows are shown in virtual mode: only those on screen are built, and
// the columns are as wide as the texts of the first rows need (the list's
// bounded sample, qzListColumns.hpp), however many the list holds.
class cSelectPersonFromListDlg
    : public wxGladeWidgets::wxgSelectPersonFromListDlg<qzListWidgets::cVirtualReportListCtrl> {
public:
    explicit cSelectPersonFromListDlg(wxWindow* parent, wxWindowID id = wxID_ANY);
    // Fills the list in the order given, reading each row's texts; false
    // for an empty list (left empty).
    bool set_persons(const std::vector<cPersonPtr>& persons);
    // The same with the rows read already (one per person).
    bool set_persons(const std::vector<cPersonPtr>& persons, const std::vector<std::vector<std::string>>& rows);
    // The persons listed are the first of `matches` found for
    // `search_term`, more than it lists: the message says so and Cancel
    // becomes "Refine".
    void offer_refinement(std::size_t matches, const std::string& search_term);
    cPersonPtr get_selected_person() const;

    qzListWidgets::cReportListCtrl* list() const;
    wxButton* select_button() const { return m_BTN_select; }

private:
    std::vector<cPersonPtr> m_persons;
};

// A person record read from outside, with the label of its source.
struct cCandidateRecord {
    std::shared_ptr<qzPerson::cDTO_person> dto;
    std::string source;
};

class cSelectPersonDTOFromListDlg
    : public wxGladeWidgets::wxgSelectPersonFromListDlg<qzListWidgets::cReportListCtrl> {
public:
    explicit cSelectPersonDTOFromListDlg(wxWindow* parent, wxWindowID id = wxID_ANY);
    bool set_dtos(const std::vector<cCandidateRecord>& dtos);
    std::optional<cCandidateRecord> get_selected_dto() const;

    qzListWidgets::cReportListCtrl* list() const { return m_LCTRL_persons; }
    wxButton* select_button() const { return m_BTN_select; }

private:
    std::vector<cCandidateRecord> m_dtos;
};

// ---------------------------------------------------------------------------
// merging

// The merge runs over the database owner's connection: the password is
// asked on the GUI thread, the connection opened and the merge made in one
// task on a worker, with the dialog held (its controls disabled, closing
// refused) until the answer. A connection that cannot be opened and a merge
// that fails are told, and nothing changes.
class cMergePatientsDlg : public wxGladeWidgets::wxgMergePatientsDlg<cPersonSearchCtrl> {
public:
    explicit cMergePatientsDlg(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cMergePatientsDlg() override;

    cPersonSearchCtrl* patient1() const { return m_TCTRL_patient1; }
    cPersonSearchCtrl* patient2() const { return m_TCTRL_patient2; }

    // The merge's answer is on its way.
    bool merging() const { return m_merge.pending(); }

protected:
    void _on_merge_button_pressed(wxCommandEvent& evt) override;

private:
    void show_details(cPersonSearchCtrl* field, wxTextCtrl* details);
    // The controls and the cursor as they were before the merge.
    void release();

    std::unique_ptr<qzHeldControls::cHeld> m_held;
    std::unique_ptr<wxBusyCursor> m_busy;
    qzTasks::cLatest m_merge;  // last member: its end drops the answer on its way
};

// Shows the merge dialog modally.
void merge_patients(wxWindow* parent);

}  // namespace qzPatSearchWidgets
