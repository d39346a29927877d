#include "qzClinicalRecord.hpp"

#include "qzCfg.hpp"
#include "qzGuiBroker.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <cstdio>
#include <mutex>

namespace qzClinicalRecord {

using qzEMRStructItems::cEncounter;
using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.emr");

const char* const k_unsaved = "unsaved changes in active encounter, cannot switch to another one";

struct cModuleState {
    std::mutex mutex;
    cAskUser ask_user;
    std::optional<qzDateTime::cDateTime> reference_time;
};
cModuleState& state()
{
    static cModuleState s;
    return s;
}

cAskUser ask_user()
{
    std::lock_guard lock(state().mutex);
    return state().ask_user;
}

cValue reference_time()
{
    std::lock_guard lock(state().mutex);
    return state().reference_time ? cValue(*state().reference_time) : cValue();
}

std::string minute_text(const cValue& v)
{
    if (v.is_null()) return {};
    return qzDateTime::pydt_strftime(v.get<qzDateTime::cDateTime>(),
                                     {.format = "%Y-%m-%d %H:%M", .accuracy = qzDateTime::acc_minutes});
}

std::string utf8_prefix(const cValue& v, std::size_t n)
{
    if (v.is_null()) return {};
    const std::string& text = v.as_text();
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        ++count;
    }
    return text.substr(0, std::min(i, text.size()));
}

// Affirmed in the minute it started, that is not since.
bool never_affirmed(const cEncounter& encounter)
{
    return minute_text(cValue(encounter.started())) == minute_text(cValue(encounter.last_affirmed()));
}

qzDateTime::cDateTime now_here()
{
    if (qzDateTime::is_initialised()) return qzDateTime::pydt_now_here();
    return qzDateTime::cDateTime{qzDateTime::utc_now(), std::chrono::seconds(0)};
}

// A stored setting of the current user at the active workplace (bias
// "user"); any thread.
std::string read_setting(const std::string& option, const std::string& default_value)
{
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    auto v = qzCfg::cCfgSQL().get2(option, workplace, "user", {.default_value = cValue(default_value)});
    if (!v || v->is_null()) return default_value;
    return v->kind() == qzValue::eKind::text ? v->as_text() : v->to_text();
}

// Tables that tie an encounter to data besides the clinical items; some
// arrive with later schema files. Procedures, stays and notes are clinical
// items: the check of clin.clin_root_item sees them.
const std::vector<std::string> k_encounter_references = {"blobs.doc_med", "clin.episode", "clin.health_issue",
                                                         "clin.allergy_state"};

}  // namespace

bool set_func_ask_user(cAskUser a_func)
{
    if (!a_func) {
        _log.error("[{}] not callable", "a_func");
        return false;
    }
    std::lock_guard lock(state().mutex);
    state().ask_user = std::move(a_func);
    return true;
}

void reset_func_ask_user()
{
    std::lock_guard lock(state().mutex);
    state().ask_user = nullptr;
}

bool has_func_ask_user()
{
    std::lock_guard lock(state().mutex);
    return static_cast<bool>(state().ask_user);
}

void set_reference_time(std::optional<qzDateTime::cDateTime> when)
{
    std::lock_guard lock(state().mutex);
    state().reference_time = when;
}

// ---- construction -------------------------------------------------------------------

cClinicalRecord::cClinicalRecord(std::int64_t pk_patient) : m_pk_patient(pk_patient)
{
    if (!has_func_ask_user()) {
        _log.error("_func_ask_user is not set, fairly recent encounters are not offered");
        std::printf("*** Quorel [%s]: _func_ask_user is not set ***\n", "cClinicalRecord");
        std::fflush(stdout);
    }
    // The reads and the continuation question come first; then every write
    // of the opening (the audit, a new encounter, the allergy state) is one
    // transaction on the kept read-write connection, which a new connection
    // per opening would cost more than the writes themselves. Nothing of it
    // grows with the record: stale empty encounters go when it is left
    // (cleanup()).
    std::optional<cEncounter> continued = encounter_to_continue();
    const std::string type = continued ? std::string() : setting("encounter.default_type", "in surgery");
    // An encounter never affirmed after its start is stamped now (as
    // switch_to does).
    bool affirm = !continued || never_affirmed(*continued);
    std::optional<cEncounter> fresh;
    auto conn = qzPG2::get_kept_rw_connection();
    for (;;) {
        qzUnitOfWork::cUnitOfWork unit({.conn = conn});
        // Read committed, for the allergy state (see ensure_has_allergy_state).
        auto audit = unit.run({cQuery("SET TRANSACTION ISOLATION LEVEL READ COMMITTED"),
                               cQuery("SELECT qz.log_access2emr(%(action)s)",
                                      cArgs{{"action", subst("patient [%s]", {std::to_string(pk_patient)})}})});
        if (!audit.ok()) throw std::runtime_error("cannot open the record: " + audit.message());
        if (!continued) fresh = qzEMRStructItems::create_encounter(unit, m_pk_patient, type);
        cEncounter& active = continued ? *continued : *fresh;
        if (affirm) {
            active.write_field("last_affirmed", now_here());
            auto affirmed = unit.save(active);
            if (!affirmed.ok()) {
                // Changed elsewhere since it was read (a new one cannot be):
                // continued as it is now, without the stamp.
                if (!continued) throw std::runtime_error("cannot open the record: " + affirmed.message());
                _log.warning("cannot affirm encounter [{}]: {}", active.pk(), affirmed.message());
                continued->refetch_payload(true);
                affirm = false;
                continue;
            }
        }
        // The patient header shows the allergy state: every open record has
        // one, and it keeps the active encounter from counting as empty.
        qzAllergy::ensure_has_allergy_state(unit, active.pk());
        auto committed = unit.commit();
        if (!committed.ok()) throw std::runtime_error("cannot open the record: " + committed.message());
        break;
    }
    m_encounter = continued ? std::move(*continued) : std::move(*fresh);
    qzDispatcher::send("current_encounter_switched");
    conn.reset();  // given back for the next opening

    qzClinNarrative::connect_soap_hook();
    qzMedication::connect_intake_hook();
    qzPathLab::connect_test_result_hook();
    std::weak_ptr<char> alive = m_alive;
    const std::string mine = std::to_string(m_pk_patient);
    m_on_encounter_mod_db = qzDispatcher::cConnection(
        [this, alive, mine](const qzDispatcher::cKwargs& kw) {
            // Other patients' changes reach only a record that is not the
            // active patient's; they do not concern it.
            auto who = qzDispatcher::kw_get<std::string>(kw, "pk_identity");
            if (who && !who->empty() && *who != mine) return;
            qzGuiBroker::call_after([this, alive] {
                if (alive.lock()) on_encounter_mod_db_queued();
            });
        },
        {.signal = "encounter_mod_db"});
}

cClinicalRecord::~cClinicalRecord() = default;

bool cClinicalRecord::cleanup()
{
    _log.debug("cleaning up after clinical record for patient [{}]", m_pk_patient);
    // The stale empty encounters go when the record is left, on a worker
    // with a connection of its own: the work grows with the record, and
    // nobody waits for it. Errors are logged; the next leaving tries again.
    const std::int64_t patient = m_pk_patient;
    m_cleanup = qzTasks::submit(
        [patient] {
            auto conn = qzPG2::get_connection({.readonly = false});
            qzPG2::run_rw_queries({stale_encounters_query(patient)}, {.link_obj = conn, .end_tx = true});
            conn->close();
        },
        [] {},
        [patient](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                _log.error("error deleting empty encounters of patient [{}]: {}", patient, ex.what());
            }
        });
    return true;
}

std::string cClinicalRecord::setting(const std::string& option, const std::string& default_value) const
{
    return read_setting(option, default_value);
}

// ---- empty encounters ------------------------------------------------------------------

bool cClinicalRecord::remove_empty_encounters()
{
    try {
        qzPG2::run_rw_queries({stale_encounters_query(m_pk_patient)});
    } catch (const std::exception& e) {
        _log.error("error deleting empty encounters: {}", e.what());
    }
    return true;
}

qzPG2::cQuery cClinicalRecord::stale_encounters_query(std::int64_t patient)
{
    const std::string ttl = read_setting("encounter.ttl_if_empty", "1 week");
    // The table names are fixed here; only present tables are asked.
    std::string sql = "DELETE FROM clin.encounter e WHERE e.fk_patient = %(pat)s "
                      "AND age(e.last_affirmed) > %(ttl)s::interval "
                      "AND NOT EXISTS (SELECT 1 FROM clin.clin_root_item WHERE fk_encounter = e.pk)";
    for (const auto& table : k_encounter_references)
        if (qzEMRStructItems::relation_exists(table))
            sql += " AND NOT EXISTS (SELECT 1 FROM " + table + " WHERE fk_encounter = e.pk)";
    return cQuery(sql, cArgs{{"pat", patient}, {"ttl", ttl}});
}

// ---- the active encounter ------------------------------------------------------------------

std::optional<cEncounter> cClinicalRecord::encounter_to_continue() const
{
    const std::string min_ttl = setting("encounter.minimum_ttl", "1 hour 30 minutes");
    auto very_recent = qzPG2::run_ro_queries({cQuery(
        "SELECT pk_encounter FROM clin.v_most_recent_encounters WHERE pk_patient = %(pat)s "
        "AND last_affirmed > coalesce(%(now)s::timestamptz, now()) - %(min)s::interval",
        cArgs{{"pat", m_pk_patient}, {"now", reference_time()}, {"min", min_ttl}})});
    if (very_recent.rows && !very_recent.rows->empty()) return cEncounter::load_existing((*very_recent.rows)[0][0].as_int());

    auto ask = ask_user();
    if (!ask) return std::nullopt;
    const std::string max_ttl = setting("encounter.maximum_ttl", "6 hours");
    auto fairly_recent = qzPG2::run_ro_queries({cQuery(
        "SELECT pk_encounter FROM clin.v_most_recent_encounters WHERE pk_patient = %(pat)s "
        "AND last_affirmed BETWEEN coalesce(%(now)s::timestamptz, now()) - %(max)s::interval "
        "AND coalesce(%(now)s::timestamptz, now()) - %(min)s::interval",
        cArgs{{"pat", m_pk_patient}, {"now", reference_time()}, {"min", min_ttl}, {"max", max_ttl}})});
    if (!fairly_recent.rows || fairly_recent.rows->empty()) return std::nullopt;
    cEncounter offered = cEncounter::load_existing((*fairly_recent.rows)[0][0].as_int());
    bool resume = false;
    try {
        resume = ask(cAskUserArgs{.msg = continuation_question(offered),
                                  .caption = tr("Starting patient encounter"),
                                  .encounter = offered});
    } catch (const std::exception& e) {
        _log.error("cannot ask user for guidance, not attaching to existing encounter: {}", e.what());
    } catch (...) {
        _log.error("cannot ask user for guidance, not attaching to existing encounter");
    }
    if (resume) return offered;
    return std::nullopt;
}

std::string cClinicalRecord::continuation_question(const cEncounter& encounter) const
{
    auto r = qzPG2::run_ro_queries({cQuery(
        "SELECT title, firstnames, lastnames, gender, dob FROM dem.v_basic_person WHERE pk_identity = %(pat)s",
        cArgs{{"pat", m_pk_patient}})});
    std::string patient_line;
    if (r.rows && !r.rows->empty()) {
        const auto& row = r.rows->front();
        std::optional<qzDateTime::cDateTime> dob;
        if (auto* d = row[4].get_if<qzDateTime::cDateTime>()) dob = *d;
        patient_line = subst("%s %s %s (%s), %s  [#%s]",
                             {utf8_prefix(row[0], 5), utf8_prefix(row[1], 15), utf8_prefix(row[2], 15),
                              row[3].is_null() ? std::string() : row[3].as_text(), qzDateTime::format_dob(dob),
                              std::to_string(m_pk_patient)});
    }
    auto time = [](const qzDateTime::cDateTime& v, const char* format) {
        return qzDateTime::pydt_strftime(v, {.format = format, .accuracy = qzDateTime::acc_minutes});
    };
    auto given = [](const std::optional<std::string>& v) { return v ? *v : tr("none given"); };
    const std::vector<std::string> lines = {
        patient_line,
        "",
        tr("This patient's chart was worked on only recently:"),
        "",
        subst(" %s  %s - %s  (%s)", {time(encounter.started(), "%x"), time(encounter.started(), "%H:%M"),
                                     time(encounter.last_affirmed(), "%H:%M"), encounter.l10n_type()}),
        "",
        subst(tr(" Request: %s"), {given(encounter.reason_for_encounter())}),
        subst(tr(" Outcome: %s"), {given(encounter.assessment_of_encounter())}),
        "",
        tr("Do you want to continue that consultation"),
        tr("or do you want to start a new one ?")};
    std::string msg;
    for (const auto& l : lines) msg += l + "\n";
    return msg;
}

void cClinicalRecord::start_new_encounter()
{
    // Refuse before creating anything.
    if (m_encounter && m_encounter->is_modified()) throw std::invalid_argument(k_unsaved);
    const std::string type = setting("encounter.default_type", "in surgery");
    switch_to(qzEMRStructItems::create_encounter(m_pk_patient, type), nullptr);
}

void cClinicalRecord::set_active_encounter(cEncounter encounter)
{
    switch_to(std::move(encounter), nullptr);
}

void cClinicalRecord::switch_to(cEncounter encounter, const qzPG2::cConnectionPtr& conn)
{
    if (m_encounter && m_encounter->is_modified()) throw std::invalid_argument(k_unsaved);
    if (never_affirmed(encounter)) {
        encounter.set_last_affirmed(now_here());
        auto saved = encounter.save_payload(conn);
        if (!saved.ok()) _log.warning("cannot affirm encounter [{}]: {}", encounter.pk(), saved.message());
    }
    m_encounter = std::move(encounter);
    qzDispatcher::send("current_encounter_switched");
}

cClinicalRecord::eRemoteChange cClinicalRecord::reload_changed_encounter()
{
    if (!m_encounter) return eRemoteChange::none;
    auto fresh = cEncounter::load(m_encounter->pk());
    // Deleted meanwhile: nothing to reload (the next write says so).
    if (!fresh || fresh->read_field("xmin_encounter") == m_encounter->read_field("xmin_encounter"))
        return eRemoteChange::none;
    if (m_encounter->is_modified()) return eRemoteChange::kept_local_edits;
    m_encounter->refetch_payload();
    qzDispatcher::send("current_encounter_modified");
    return eRemoteChange::reloaded;
}

void cClinicalRecord::on_encounter_mod_db()
{
    if (reload_changed_encounter() == eRemoteChange::kept_local_edits) throw std::invalid_argument(k_unsaved);
}

void cClinicalRecord::on_encounter_mod_db_queued()
{
    // Another workstation saving the encounter this user is editing is an
    // everyday event, not a fault: the local edits stay and the user learns
    // of it, and nothing of it reaches the event loop's error handler.
    if (reload_changed_encounter() != eRemoteChange::kept_local_edits) return;
    _log.info("encounter [{}] was changed elsewhere while it has unsaved changes here; they are kept",
              m_encounter->pk());
    qzDispatcher::send("statustext",
                       {{"msg", std::string(tr("The current encounter was changed on another workstation. "
                                               "Your unsaved changes to it are kept."))},
                        {"beep", true}});
}

// ---- writers ---------------------------------------------------------------------------------

bool cClinicalRecord::add_notes(const std::vector<std::pair<qzClinNarrative::cSoapCat, std::string>>& notes,
                                std::int64_t episode, std::optional<std::int64_t> encounter)
{
    const std::int64_t enc = encounter.value_or(m_encounter->pk());
    for (const auto& [cat, text] : notes) qzClinNarrative::create_clin_narrative(text, cat, episode, enc);
    return true;
}

std::optional<qzClinNarrative::cNarrative> cClinicalRecord::add_clin_narrative(
    const std::string& note, const qzClinNarrative::cSoapCat& soap_cat, const qzEMRStructItems::cEpisode& episode)
{
    if (qzTools::is_blank(note)) {
        _log.info("will not create empty clinical note");
        return std::nullopt;
    }
    return qzClinNarrative::create_clin_narrative(note, soap_cat, episode.pk(), m_encounter->pk());
}

qzResult::cResult<qzEMRStructItems::cEpisode> cClinicalRecord::add_episode(
    const std::string& episode_name, std::optional<std::int64_t> pk_health_issue, bool is_open)
{
    return qzEMRStructItems::create_episode(episode_name, m_encounter->pk(),
                                            {.pk_health_issue = pk_health_issue, .is_open = is_open});
}

qzEMRStructItems::cHealthIssue cClinicalRecord::add_health_issue(const std::string& issue_name)
{
    return qzEMRStructItems::create_health_issue(issue_name, m_encounter->pk(), m_pk_patient);
}

}  // namespace qzClinicalRecord
