#pragma once
// The clinical record of one patient: the one access point to the patient's
// clinical data while the patient is active. Opening it writes the access to
// the audit line, deletes the patient's stale empty encounters and chooses
// the active encounter, under which everything recorded from now on is
// filed: a very recent encounter is re-used, a fairly recent one is offered
// through the continuation question the GUI registers, otherwise a new one
// is started. The record watches the active encounter for changes made by
// other workstations.
//
// Used from the GUI thread. The change receiver runs on the listener's
// thread and hands its work to the GUI thread (qzGuiBroker::call_after).
//
// Stored settings read (bias "user", at the active workplace), interval
// texts cast by the server:
//   encounter.ttl_if_empty  "1 week"             empty encounters older are deleted
//   encounter.minimum_ttl   "1 hour 30 minutes"  affirmed more recently: re-used
//   encounter.maximum_ttl   "6 hours"            affirmed since then: offered
//   encounter.default_type  "in surgery"         type of a new encounter

#include "qzClinNarrative.hpp"
#include "qzDateTime.hpp"
#include "qzDispatcher.hpp"
#include "qzEMRStructItems.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

class cClinicalRecord {
public:
    // Opens the record of the patient (see above). Errors of the database
    // reach the caller and no record is made, except while deleting empty
    // encounters (logged and ignored).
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
    void start_new_encounter();

    // Deletes the patient's empty encounters last affirmed longer ago than
    // encounter.ttl_if_empty; errors are logged. True.
    bool remove_empty_encounters();
    bool cleanup();

    // -- writers, filing under the active encounter
    // Each (category, text) pair in order; blank texts are skipped and
    // identical notes re-used. True.
    bool add_notes(const std::vector<std::pair<qzClinNarrative::cSoapCat, std::string>>& notes, std::int64_t episode,
                   std::optional<std::int64_t> encounter = std::nullopt);
    // None for a blank text (nothing stored).
    std::optional<qzClinNarrative::cNarrative> add_clin_narrative(const std::string& note,
                                                                  const qzClinNarrative::cSoapCat& soap_cat,
                                                                  const qzEMRStructItems::cEpisode& episode);
    qzEMRStructItems::cEpisode add_episode(const std::string& episode_name,
                                           std::optional<std::int64_t> pk_health_issue = std::nullopt,
                                           bool is_open = false);
    qzEMRStructItems::cHealthIssue add_health_issue(const std::string& issue_name);

    // The change receiver's work (on the GUI thread): reloads the active
    // encounter when another workstation changed it and sends
    // current_encounter_modified; std::invalid_argument while it has
    // unsaved changes (they are kept).
    void on_encounter_mod_db();

private:
    qzPG2::cQuery stale_encounters_query() const;
    void choose_active_encounter(const qzPG2::cConnectionPtr& conn);
    void start_new_encounter(const qzPG2::cConnectionPtr& conn);
    void switch_to(qzEMRStructItems::cEncounter encounter, const qzPG2::cConnectionPtr& conn);
    std::string setting(const std::string& option, const std::string& default_value) const;
    std::string continuation_question(const qzEMRStructItems::cEncounter& encounter) const;

    std::int64_t m_pk_patient;
    std::optional<qzEMRStructItems::cEncounter> m_encounter;
    // Queued work checks it before touching the record.
    std::shared_ptr<char> m_alive = std::make_shared<char>('\0');
    // Last: goes first, waiting for a receiver call in progress.
    qzDispatcher::cConnection m_on_encounter_mod_db;
};

}  // namespace qzClinicalRecord
