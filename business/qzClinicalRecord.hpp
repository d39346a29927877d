#pragma once
// The clinical record of one patient: the one access point to the patient's
// clinical data while the patient is active. Opening it chooses the active
// encounter, under which everything recorded from now on is filed: a very
// recent encounter is re-used, a fairly recent one is offered through the
// continuation question the GUI registers, otherwise a new one is started;
// it writes the access to the audit line, the new encounter and the
// patient's allergy state if there is none, one transaction before the
// question and one after it. Leaving it
// (cleanup()) deletes the patient's stale empty encounters in the
// background. The record watches the active encounter for changes made by
// other workstations.
//
// Used from the GUI thread; the halves of its opening run on a worker. The
// changes of the active encounter (typed row changes) are queued to the GUI
// thread (qzTasks::run_on_gui_thread_later).
//
// Stored settings read (bias "user", at the active workplace), interval
// texts cast by the server:
//   encounter.ttl_if_empty  "1 week"             empty encounters older are deleted
//   encounter.minimum_ttl   "1 hour 30 minutes"  affirmed more recently: re-used
//   encounter.maximum_ttl   "6 hours"            affirmed since then: offered
//   encounter.default_type  "in surgery"         type of a new encounter

#include "qzAllergy.hpp"
#include "qzClinNarrative.hpp"
#include "qzDateTime.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEMRStructItemsProblems.hpp"
#include "qzMedication.hpp"
#include "qzPathLab.hpp"
#include "qzSOAPimporter.hpp"
#include "qzTasks.hpp"
#include "qzVaccination.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qzClinicalRecord {

// What the continuation question is asked with.
struct cAskUserArgs {
    std::string msg;
    std::string caption;
    const qzEMRStructItems::cEncounter& encounter;
};
// True: continue the offered encounter; false: start a new one. What it
// throws counts as false.
using cAskUser = std::function<bool(const cAskUserArgs&)>;

// For every record opened afterwards; an empty callable is refused (logged,
// false) and the registered one stays.
bool set_func_ask_user(cAskUser a_func);
// Forgets the registered question (the GUI going away; tests).
void reset_func_ask_user();
bool has_func_ask_user();

// The time against which encounters are judged very or fairly recent;
// none: the database's current time. For tests that must hit a boundary
// exactly.
void set_reference_time(std::optional<qzDateTime::cDateTime> when);

// ---- opening a record ------------------------------------------------------------------------
// Opening is two halves of database work with the continuation question
// between them, so that the GUI runs the halves on a worker and asks on
// its own thread: begin_opening(), then, when it offers an encounter, the
// question and finish_opening(). Each half stores what it did in one unit
// of work on the kept read-write connection before it returns; errors of
// the database reach the caller, except while deleting empty encounters
// (logged and ignored). open_record() runs all of it on the calling thread.
class cClinicalRecord;

struct cOpening {
    std::int64_t pk_patient = 0;
    // The encounter the record files under; none while the question is open.
    std::optional<qzEMRStructItems::cEncounter> active{};
    // The fairly recent encounter to offer, and the question's text.
    std::optional<qzEMRStructItems::cEncounter> offered{};
    std::string question{};
    std::string caption{};
};
// Writes the access to the audit line, deletes the patient's stale empty
// encounters and re-uses a very recent encounter; else, when `offer`, looks
// for a fairly recent one to offer; else starts a new one. The active
// encounter is affirmed and the patient has an allergy state once `active`
// is set.
cOpening begin_opening(std::int64_t pk_patient, bool offer);
// After the question: continues the offered encounter or starts a new one.
cOpening finish_opening(cOpening opening, bool resume);
// The registered question about the opening's offered encounter, on the
// GUI thread between the halves: true continues it. False without a
// question, without an offered encounter, or when asking throws (logged).
bool ask_to_continue(const cOpening& opening);
// Both halves, asking through the registered question when one is set.
std::shared_ptr<cClinicalRecord> open_record(std::int64_t pk_patient);


class cClinicalRecord {
public:
    // The record of an opening whose active encounter is set
    // (std::invalid_argument otherwise); asks the database nothing, sends
    // current_encounter_switched.
    explicit cClinicalRecord(cOpening opening);
    // Opens the record on the calling thread without offering a fairly
    // recent encounter (open_record asks). Errors of the database reach the
    // caller and no record is made.
    explicit cClinicalRecord(std::int64_t pk_patient);
    ~cClinicalRecord();
    cClinicalRecord(const cClinicalRecord&) = delete;
    cClinicalRecord& operator=(const cClinicalRecord&) = delete;

    std::int64_t pk_patient() const { return m_pk_patient; }

    // The active encounter; there is always one.
    qzEMRStructItems::cEncounter& active_encounter() { return *m_encounter; }
    const qzEMRStructItems::cEncounter& active_encounter() const { return *m_encounter; }
    qzEMRStructItems::cEncounter& current_encounter() { return *m_encounter; }
    // std::invalid_argument "unsaved changes in active encounter, cannot
    // switch to another one" while the active one has unsaved changes; it
    // stays active then. An encounter never affirmed after its start is
    // stamped as affirmed now. Sends current_encounter_switched.
    void set_active_encounter(qzEMRStructItems::cEncounter encounter);
    // new_affirmed_encounter() and the start below on the calling thread;
    // refused as set_active_encounter before anything is made.
    void start_new_encounter();
    // The same with the encounter new_affirmed_encounter made (on a
    // worker): it becomes active without a statement.
    void start_new_encounter(qzEMRStructItems::cEncounter affirmed);
    // A copy of the active encounter stored elsewhere (on a worker), or its
    // row read again after a refused store, becomes the record's with its
    // row version; `announce` sends current_encounter_modified. A copy of
    // another encounter changes nothing (false).
    bool take_stored_encounter(qzEMRStructItems::cEncounter stored, bool announce = true);

    // Deletes the patient's empty encounters last affirmed longer ago than
    // encounter.ttl_if_empty; errors are logged. True.
    bool remove_empty_encounters();
    // The record is left: the same deletion starts on a task worker
    // (qzTasks), on a connection of its own; its errors are logged. True.
    bool cleanup();
    // The deletion the last cleanup() started.
    const qzTasks::cTask& background_cleanup() const { return m_cleanup; }

    // -- writers, filing under the active encounter
    // Each (category, text) pair in order, in one unit of work; blank texts
    // are skipped and identical notes re-used. True.
    bool add_notes(const std::vector<std::pair<qzClinNarrative::cSoapCat, std::string>>& notes, std::int64_t episode,
                   std::optional<std::int64_t> encounter = std::nullopt);
    // None for a blank text (nothing stored).
    std::optional<qzClinNarrative::cNarrative> add_clin_narrative(const std::string& note,
                                                                  const qzClinNarrative::cSoapCat& soap_cat,
                                                                  const qzEMRStructItems::cEpisode& episode);
    // The failure of qzEMRStructItems::create_episode when a re-used
    // episode cannot take the asked open state.
    qzResult::cResult<qzEMRStructItems::cEpisode> add_episode(
        const std::string& episode_name, std::optional<std::int64_t> pk_health_issue = std::nullopt,
        bool is_open = false);
    qzEMRStructItems::cHealthIssue add_health_issue(const std::string& issue_name);

    // The change receiver's work: reloads the active encounter when another
    // workstation changed it and sends current_encounter_modified;
    // std::invalid_argument while it has unsaved changes (they are kept).
    // Queued from the receiver, the row is read on a worker and taken on
    // the GUI thread (dropped when the record was left or its encounter
    // saved or switched meanwhile), which tells the user through
    // "statustext" instead of throwing. A record that is left (cleanup)
    // drops a re-read on its way.
    void on_encounter_mod_db();

    // ---- accessors and summaries (qzClinicalRecordAccessors.cpp) ---------------------------
    // No cache: every call asks the database afresh. A filter that is none
    // does not narrow; given filters all apply, except in get_encounters.
    using cKeys = std::optional<std::vector<std::int64_t>>;

    struct cEpisodeFilter {
        cKeys id_list{};
        cKeys issues{};
        std::optional<bool> open_status{};
    };
    // (The filter structs cannot be default arguments inside their own class.)
    std::vector<qzEMRStructItems::cEpisode> get_episodes(const cEpisodeFilter& filter) const;
    std::vector<qzEMRStructItems::cEpisode> get_episodes() const;
    // The episodes with items in the encounter (default: the active one).
    std::vector<qzEMRStructItems::cEpisode> get_episodes_by_encounter(
        std::optional<std::int64_t> pk_encounter = std::nullopt) const;
    // The episode of the latest changed item (of the issue, when given),
    // else the patient's (issue's) most recently changed episode.
    std::optional<qzEMRStructItems::cEpisode> get_most_recent_episode(
        std::optional<std::int64_t> issue = std::nullopt) const;
    // std::invalid_argument for an empty id_list (a programming error).
    std::vector<qzEMRStructItems::cHealthIssue> get_health_issues(const cKeys& id_list = std::nullopt) const;

    struct cProblemFilter {
        cKeys episodes{};
        cKeys issues{};
        bool include_closed_episodes = false;
        bool include_irrelevant_issues = false;
    };
    // Open episodes and relevant issues, then on request closed episodes and
    // irrelevant issues.
    std::vector<qzEMRStructItems::cProblem> get_problems(const cProblemFilter& filter) const;
    std::vector<qzEMRStructItems::cProblem> get_problems() const;
    qzEMRStructItems::cProblem episode2problem(const qzEMRStructItems::cEpisode& episode) const;
    qzEMRStructItems::cProblem health_issue2problem(const qzEMRStructItems::cHealthIssue& issue) const;
    qzEMRStructItems::cEpisode problem2episode(const qzEMRStructItems::cProblemLike& problem) const;
    qzEMRStructItems::cHealthIssue problem2issue(const qzEMRStructItems::cProblemLike& problem) const;

    struct cEncounterFilter {
        std::optional<qzDateTime::cDateTime> since{};  // started at or after
        std::optional<qzDateTime::cDateTime> until{};  // last affirmed at or before
        cKeys id_list{};
        // The issues widen the episodes (all their episodes are added);
        // then only encounters with items in one of them remain.
        cKeys episodes{};
        cKeys issues{};
    };
    // By start.
    std::vector<qzEMRStructItems::cEncounter> get_encounters(const cEncounterFilter& filter) const;
    std::vector<qzEMRStructItems::cEncounter> get_encounters() const;
    std::optional<qzEMRStructItems::cEncounter> get_first_encounter(
        std::optional<std::int64_t> issue_id = std::nullopt, std::optional<std::int64_t> episode_id = std::nullopt) const;
    std::optional<qzEMRStructItems::cEncounter> get_last_encounter(
        std::optional<std::int64_t> issue_id = std::nullopt, std::optional<std::int64_t> episode_id = std::nullopt) const;
    // The latest encounter (with a note of the issue / episode, when given)
    // that is not the active one, of the latest two.
    std::optional<qzEMRStructItems::cEncounter> get_last_but_one_encounter(
        std::optional<std::int64_t> issue_id = std::nullopt, std::optional<std::int64_t> episode_id = std::nullopt) const;

    struct cClinNarrativeFilter {
        std::optional<qzDateTime::cDateTime> since{};  // at or after
        std::optional<qzDateTime::cDateTime> until{};  // before
        cKeys encounters{};
        cKeys episodes{};
        cKeys issues{};
        std::optional<std::vector<qzClinNarrative::cSoapCat>> soap_cats{};  // none member: administrative notes
        std::optional<std::vector<std::string>> providers{};
    };
    // By date, then category rank.
    std::vector<qzClinNarrative::cNarrative> get_clin_narrative(const cClinNarrativeFilter& filter) const;
    std::vector<qzClinNarrative::cNarrative> get_clin_narrative() const;
    struct cRecordJournalFilter {
        cKeys episodes{};
        cKeys issues{};
        std::optional<std::vector<qzClinNarrative::cSoapCat>> soap_cats{};
        std::string order_by{};  // columns of clin.v_emr_journal, ASC/DESC
        std::optional<std::int64_t> time_range{};  // days
    };
    std::vector<qzClinNarrative::cJournalEntry> get_as_journal(const cRecordJournalFilter& filter) const;
    std::vector<qzClinNarrative::cJournalEntry> get_as_journal() const;
    // The texts of this record matching the term (a case-sensitive regular
    // expression), by encounter start. A blank term gives none; an invalid
    // expression or a search that runs too long gives a failure for the
    // user (qzClinNarrative::run_pattern_search).
    qzClinNarrative::cNarrativeHits search_narrative_simple(
        const std::string& search_term, const qzClinNarrative::cSearchOptions& options = {}) const;

    std::vector<qzEMRStructItems::cHospitalStay> get_hospital_stays(const cKeys& episodes = std::nullopt,
                                                                    const cKeys& issues = std::nullopt) const;
    std::vector<qzEMRStructItems::cPerformedProcedure> get_performed_procedures(
        const cKeys& episodes = std::nullopt, const cKeys& issues = std::nullopt) const;

    struct cSubstanceIntakeFilter {
        bool include_inactive = true;     // else only is_currently_active true or unknown
        bool include_unapproved = false;  // else only intake_is_approved_of true or unknown
        std::string order_by{};           // columns of clin.v_pat_substance_intake, ASC/DESC
        cKeys episodes{};
        cKeys issues{};
    };
    std::vector<qzMedication::cSubstanceIntakeEntry> get_current_substance_intake(
        const cSubstanceIntakeFilter& filter) const;
    std::vector<qzMedication::cSubstanceIntakeEntry> get_current_substance_intake() const;
    struct cVaccinationFilter {
        std::string order_by{};  // columns of clin.v_pat_vaccinations, ASC/DESC
        cKeys episodes{};        // an empty list does not narrow
        cKeys issues{};
        cKeys encounters{};
    };
    std::vector<qzVaccination::cVaccination> get_vaccinations(const cVaccinationFilter& filter) const;
    std::vector<qzVaccination::cVaccination> get_vaccinations() const;
    // The latest vaccination per translated indication with the number of
    // vaccinations against it; narrowed as get_vaccinations.
    qzVaccination::cLatestVaccinations get_latest_vaccinations(const cKeys& episodes = std::nullopt,
                                                               const cKeys& issues = std::nullopt) const;
    // Filed under the active encounter; none when the patient already takes
    // the drug component.
    std::optional<qzMedication::cSubstanceIntakeEntry> add_substance_intake(
        std::optional<std::int64_t> pk_substance, std::optional<std::int64_t> pk_component, std::int64_t episode,
        const std::optional<std::string>& preparation = std::nullopt);
    qzVaccination::cVaccination add_vaccination(std::int64_t episode, std::int64_t vaccine,
                                                const std::optional<std::string>& batch_no = std::nullopt);

    // Test results, newest first, then by episode and name; narrowed to
    // one encounter and to episodes when given.
    std::vector<qzPathLab::cTestResult> get_test_results_by_date(std::optional<std::int64_t> encounter = std::nullopt,
                                                                 const cKeys& episodes = std::nullopt) const;
    // One per test type among the results, by its newest result (newest
    // first), then by name.
    std::vector<qzPathLab::cUnifiedTestType> get_test_types_for_results() const;
    // The distinct days of the results (column cwhen), newest first.
    qzPG2::cRows get_dates_for_results() const;
    // The results nobody has signed yet.
    std::int64_t count_unreviewed_results() const;

    struct cAllergyFilter {
        bool remove_sensitivities = false;
        std::optional<qzDateTime::cDateTime> since{};  // at or after
        std::optional<qzDateTime::cDateTime> until{};  // before
        cKeys encounters{};
        cKeys episodes{};
        cKeys issues{};
        cKeys ID_list{};  // when given, the only filter applied
    };
    // By descriptor; none (logged) when an ID_list matches nothing.
    std::optional<std::vector<qzAllergy::cAllergy>> get_allergies(const cAllergyFilter& filter) const;
    std::optional<std::vector<qzAllergy::cAllergy>> get_allergies() const;
    bool delete_allergy(std::int64_t pk_allergy);

    // One agent, by any of its ATC codes, its generic names and its brand.
    struct cAgent {
        std::vector<std::string> atcs{};
        std::vector<std::string> inns{};
        std::optional<std::string> brand{};
    };
    struct cAllergyCheck {
        // none: allergy state unknown; false: no known reaction (or nothing
        // to check); true: `allergy` is the patient's matching allergy.
        std::optional<bool> answer{};
        std::optional<qzAllergy::cAllergy> allergy{};
    };
    cAllergyCheck is_allergic_to(const cAgent& agent) const;

    // The patient's state, created (unknown) under the active encounter
    // when missing.
    qzAllergy::cAllergyState allergy_state() const;
    // none, 0 or 1, else std::invalid_argument naming the valid states; the
    // result of the save.
    bool set_allergy_state(std::optional<std::int64_t> state);

    struct cStatistics {
        std::int64_t problems = 0;
        std::int64_t encounters = 0;
        std::int64_t items = 0;
        std::int64_t documents = 0;
        std::int64_t results = 0;
        std::int64_t stays = 0;
        std::int64_t procedures = 0;
        std::int64_t active_drugs = 0;
        std::int64_t vaccinations = 0;
    };
    // In one round trip.
    cStatistics get_statistics() const;
    std::string format_statistics() const;
    // `dob` gives the age at each vaccination.
    std::string format_summary(const std::optional<qzDateTime::cDateTime>& dob = std::nullopt) const;

    // Writers of allergies, stays and procedures, filing under the active
    // encounter. Without an episode an allergy goes under a closed episode
    // named after the allergene, under the issue "allergies/intolerances";
    // when that episode exists and cannot be closed, nothing is stored and
    // add_episode's failure is the result.
    qzResult::cResult<qzAllergy::cAllergy> add_allergy(const std::string& allergene,
                                                       const qzAllergy::cAllergyType& allg_type,
                                                       std::optional<std::int64_t> encounter_id = std::nullopt,
                                                       std::optional<std::int64_t> episode_id = std::nullopt);
    qzEMRStructItems::cHospitalStay add_hospital_stay(std::int64_t episode);
    qzEMRStructItems::cPerformedProcedure add_performed_procedure(
        std::int64_t episode, const std::optional<std::string>& location = std::nullopt,
        std::optional<std::int64_t> hospital_stay = std::nullopt,
        const std::optional<std::string>& procedure = std::nullopt);
    // A result under the active encounter; the intended reviewer defaults
    // to the staff member of the connected account (std::runtime_error
    // when the account has none).
    qzPathLab::cTestResult add_test_result(std::int64_t episode, std::int64_t type,
                                           const std::optional<qzValue::cValue>& val_num,
                                           const std::optional<std::string>& val_alpha = std::nullopt,
                                           const std::optional<std::string>& unit = std::nullopt,
                                           std::optional<std::int64_t> intended_reviewer = std::nullopt);
    // ---- end of accessors and summaries ------------------------------------------------------

private:
    enum class eRemoteChange { none, reloaded, kept_local_edits };
    // The active encounter as read again (none: deleted), unless it holds
    // local edits or is the row already held.
    eRemoteChange take_changed_encounter(std::optional<qzEMRStructItems::cEncounter> fresh);
    // On the GUI thread: the re-read on a worker, taken when it answers.
    void on_encounter_mod_db_queued();
    void switch_to(qzEMRStructItems::cEncounter encounter, bool affirm = true);

    std::int64_t m_pk_patient;
    std::optional<qzEMRStructItems::cEncounter> m_encounter;
    qzTasks::cTask m_cleanup;
    // The active encounter read again after a change elsewhere; a newer
    // change supersedes it, leaving the record drops it.
    qzTasks::cLatest m_encounter_reread;
    // Work queued for the record runs only while it lives.
    qzTasks::cLifetime m_lifetime;
    // Last: goes first, waiting for a call in progress on the listener's thread.
    qzDispatcher::cConnection m_on_encounter_mod_db;
};

// The statements of start_new_encounter, for a worker: a new encounter of
// the patient of the default type (encounter.default_type), stored and
// stamped as affirmed in one unit, which start_new_encounter(encounter)
// then makes active without asking the database.
qzEMRStructItems::cEncounter new_affirmed_encounter(std::int64_t pk_patient);

// ---- a progress note, stored whole ------------------------------------------------------------
// What an editor of the Notes page stores: its notes under its problem,
// with the problem's summary. Made on the GUI thread, stored on a worker.
struct cProgressNote {
    std::int64_t encounter = 0;
    std::vector<std::pair<qzClinNarrative::cSoapCat, std::string>> notes{};
    std::optional<std::string> summary{};  // none: no summary
    // The problem: its episode as the editor holds it, or a new episode of
    // this name (an episode of the patient by that name is re-used).
    std::optional<qzEMRStructItems::cEpisode> episode{};
    std::string new_episode{};
    // The issue a new episode goes under, the issue's running episode to
    // close first, and whether the new episode is open (only one episode of
    // an issue runs at a time; the user chose which one).
    std::optional<std::int64_t> issue{};
    std::optional<std::int64_t> close_running{};
    bool new_episode_open = true;
};
struct cStoredNote {
    qzEMRStructItems::cEpisode episode;  // as stored, with its new row version
    std::size_t notes = 0;               // the notes stored or found stored
};
// One unit of work: the running episode closed, the episode made or its
// summary saved, its issue link, then every note (blank ones skipped, one
// stored already re-used), with RETURNING. A failure anywhere stores
// nothing. The episode's row changed elsewhere is the failure "cannot
// update row"; a unit that lost to another workstation's write (the same
// note saved there) is run again on what is stored then, and "concurrent
// write" when that keeps failing. Database errors are thrown.
qzResult::cResult<cStoredNote> store_progress_note(const cProgressNote& note);

// The other episode running under an issue that a new open episode would
// join, read before the user is asked which one to close; `expired` when it
// was last worked on at least `ttl_days` ago (it is closed without asking).
struct cRunningEpisode {
    qzEMRStructItems::cEpisode episode;
    qzDateTime::cDateTime first, last;  // its access range
    bool expired = false;
};
std::optional<cRunningEpisode> running_episode_of_issue(std::int64_t issue, int ttl_days);

// The rule of both progress-note inputs for a new open episode under an
// issue: only one episode of an issue runs at a time. What the input must
// settle before it stores: nothing (the issue runs none), the expired
// running episode closed without asking, or the user asked which of the
// two to close. Read on a worker.
struct cNewEpisodeUnderIssue {
    enum class eSettle { nothing, close_expired, ask };
    eSettle settle = eSettle::nothing;
    std::string issue_name;
    int ttl_days = 0;
    std::optional<cRunningEpisode> running{};
};
cNewEpisodeUnderIssue new_episode_under_issue(std::int64_t issue, int ttl_days);

// ---- a SOAP bundle, stored whole --------------------------------------------------------------
// What a note's keyword popups record with it. A past-history item: the
// patient's issue of that description, else a new one noted during the
// note's encounter.
struct cNoteHealthIssue {
    std::string description;
    std::optional<qzValue::cInterval> age_noted{};
    std::optional<std::string> laterality{};  // "s", "d" or "sd"
    bool is_active = true;
    bool clinically_relevant = true;
};
// A vaccination filed under the note's episode and encounter, given by the
// note's provider.
struct cNoteVaccination {
    std::int64_t pk_vaccine = 0;
    qzDateTime::cDateTime date_given;
    std::optional<std::string> batch_no{};
    std::optional<std::string> site{};
    bool anamnestic = false;  // reported by the patient, not given here
};
using cNoteEntry = std::variant<cNoteHealthIssue, cNoteVaccination>;

// What the notebooked progress-note input stores: the lines of one editor
// as a SOAP bundle under its problem's episode, or under a new episode
// settled as a cProgressNote's (its issue, the issue's running episode to
// close first, whether it is open), with what the editor's keyword popups
// delivered.
struct cBundleNote {
    std::int64_t patient = 0;
    std::int64_t encounter = 0;
    std::optional<std::int64_t> staff{};
    qzSOAPimporter::cSoapBundle bundle{};  // the context is filled in
    std::optional<std::int64_t> episode{};
    std::string new_episode{};
    std::optional<std::int64_t> issue{};
    std::optional<std::int64_t> close_running{};
    bool new_episode_open = true;
    std::vector<cNoteEntry> entries{};  // stored under the note's episode, after it
};
struct cStoredBundle {
    std::int64_t episode = 0;
    std::size_t notes = 0;  // stored or found stored
};
struct cBundleAnswer {
    qzResult::cResult<cStoredBundle> stored;
    // The failure was an entry's (the user is told the embedded data failed).
    bool entry_failed = false;
};
// One unit of work: the running episode closed, the new episode made (or
// the problem's used), the notes through the SOAP importer, then the
// entries; committed together, nothing stored on any failure, which the
// answer names. Database errors outside the unit's steps are thrown.
cBundleAnswer store_bundle_note(const cBundleNote& note);

// ---- the Notes page's reads, by the patient's key alone (for workers) ----------------------

// The latest encounter of the patient other than the active one, narrowed to
// those with notes on the issue or episode when given.
std::optional<qzEMRStructItems::cEncounter> last_but_one_encounter(std::int64_t patient, std::int64_t active,
                                                                  std::optional<std::int64_t> issue = std::nullopt,
                                                                  std::optional<std::int64_t> episode = std::nullopt);

// A row of the problem list: the active problems, then the potential ones
// asked for (closed episodes, irrelevant issues), by name. The last
// encounter of every problem (the latest started of those its items were
// recorded in) comes from one pass over the patient's items, not from a look
// per problem.
struct cProblemListRow {
    qzEMRStructItems::cProblemKey key;
    bool potential = false;
    qzValue::cValue last_encounter{};  // its last_affirmed; NULL without items
    qzValue::cValue modified{};        // when the episode (or issue) was last changed
    qzValue::cValue issue{};           // the episode's issue's name
};
std::vector<cProblemListRow> read_problem_list(std::int64_t pk_patient, bool include_closed, bool include_irrelevant);

// The patient's episodes outside any health issue.
std::vector<std::int64_t> episodes_outside_issues(std::int64_t pk_patient);

// search_narrative_simple by the patient's key alone, for a worker thread
// that must not touch the record object.
qzClinNarrative::cNarrativeHits search_patient_narrative(std::int64_t pk_patient, const std::string& search_term,
                                                         const qzClinNarrative::cSearchOptions& options = {});

}  // namespace qzClinicalRecord
