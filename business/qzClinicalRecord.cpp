/*
 * Opens a patient's record around one active encounter, keeps that encounter current and stores
 * notes, episodes and health issues under it. begin_opening either makes an encounter active or
 * leaves a question, finish_opening turns the answer into an active encounter, and the
 * cClinicalRecord constructor refuses an opening without one. Notes are written in units of work
 * that commit whole; add_notes and store_progress_note run such a unit again when it loses to a
 * concurrent write. Changes made elsewhere to the active encounter are read on a worker and
 * replace the held one only when it has no unsaved edits.
 */
#include "qzClinicalRecord.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecordProblems.hpp"
#include "qzPG2Errors.hpp"
#include "qzPG2Once.hpp"
#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"
#include "qzUtf8.hpp"

#include <cstdio>
#include <mutex>

namespace qzClinicalRecord {

using qzEMRStructItems::cEncounter;
using qzEMRStructItems::cEpisode;
using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.emr");

// Text of the std::invalid_argument with which start_new_encounter, switch_to and
// on_encounter_mod_db refuse to drop unsaved edits.
const char* const k_unsaved = "unsaved changes in active encounter, cannot switch to another one";

// How often a unit of notes runs when it loses to another workstation's write.
constexpr int k_note_runs = 3;

// State shared by all records of the process. The functions below take the mutex for each access
// and hand out copies, so no caller keeps a reference into it.
struct cModuleState {
    std::mutex mutex;
    cAskUser ask_user;
    std::optional<qzDateTime::cDateTime> reference_time;
};
cModuleState& state()
{
    // Built on the first call, which the language makes thread-safe, so it is usable whatever the
    // order in which other static objects are initialised.
    static cModuleState s;
    return s;
}

cAskUser ask_user()
{
    // A copy leaves the lock before anyone calls it. Held during the question, the lock would
    // block other threads until the user answers, and would deadlock a callback that sets or
    // resets the function itself.
    std::lock_guard lock(state().mutex);
    return state().ask_user;
}

cValue reference_time()
{
    // Without a reference time the value is NULL, which the coalesce(..., now()) in
    // begin_opening's conditions turns into the server's clock.
    std::lock_guard lock(state().mutex);
    return state().reference_time ? cValue(*state().reference_time) : cValue();
}

std::string minute_text(const cValue& v)
{
    // The format drops the seconds: 10:15:02 and 10:15:58 both end in "10:15". never_affirmed
    // compares such texts, so an affirmation within the starting minute does not count as one.
    if (v.is_null()) return {};
    return qzDateTime::pydt_strftime(v.get<qzDateTime::cDateTime>(),
                                     {.format = "%Y-%m-%d %H:%M", .accuracy = qzDateTime::acc_minutes});
}

// The first `n` characters of a text column; empty for NULL.
std::string utf8_prefix(const cValue& v, std::size_t n)
{
    return v.is_null() ? std::string() : qzUtf8::first_chars(v.as_text(), n);
}

// Affirmed in the minute it started, that is not since.
bool never_affirmed(const cEncounter& encounter)
{
    return minute_text(cValue(encounter.started())) == minute_text(cValue(encounter.last_affirmed()));
}

// Time for affirmation stamps. Until the date module is initialised it falls back to the UTC clock
// with zero seconds beside it, so stamping does not depend on that initialisation.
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
    // A stored NULL counts as not set, so callers get their default, for example an interval the
    // server can cast. A value of another kind than text is rendered as text on the next line.
    if (!v || v->is_null()) return default_value;
    return v->kind() == qzValue::eKind::text ? v->as_text() : v->to_text();
}

// Tables that tie an encounter to data besides the clinical items; some
// arrive with later schema files. Procedures, stays and notes are clinical
// items: the check of clin.clin_root_item sees them.
const std::vector<std::string> k_encounter_references = {"blobs.doc_med", "clin.episode", "clin.health_issue",
                                                         "clin.allergy_state"};

}  // namespace

// Refuses an empty function and leaves the one already set in place; reset_func_ask_user is the
// way to remove it.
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

// Replaces "now" in the age windows of begin_opening, and none goes back to the server's clock.
// The affirmation stamps do not follow it, they come from now_here().
void set_reference_time(std::optional<qzDateTime::cDateTime> when)
{
    std::lock_guard lock(state().mutex);
    state().reference_time = when;
}

// ---- opening -------------------------------------------------------------------------

namespace {

// A stored setting of the current user at the active workplace.
std::string setting(const std::string& option, const std::string& default_value)
{
    return read_setting(option, default_value);
}

// The statement deleting the patient's stale empty encounters; building it
// reads settings and the catalogue.
cQuery stale_encounters_query(std::int64_t patient)
{
    // PostgreSQL's age() with one argument counts from midnight at the start of today. With "1
    // week", an encounter last affirmed seven days ago at 10:00 is 6 days 14 hours old today and
    // stays; tomorrow it is 7 days 14 hours old and goes.
    const std::string ttl = read_setting("encounter.ttl_if_empty", "1 week");
    // The table names are fixed here; only present tables are asked.
    std::string sql = "DELETE FROM clin.encounter e WHERE e.fk_patient = %(pat)s "
                      "AND age(e.last_affirmed) > %(ttl)s::interval "
                      "AND NOT EXISTS (SELECT 1 FROM clin.clin_root_item WHERE fk_encounter = e.pk)";
    // Naming a table the schema lacks would make the whole DELETE fail, hence the look at the
    // catalogue. The conditions are joined by AND, so one reference in one of these tables is
    // enough to keep an encounter.
    for (const auto& table : k_encounter_references)
        if (qzEMRStructItems::relation_exists(table))
            sql += " AND NOT EXISTS (SELECT 1 FROM " + table + " WHERE fk_encounter = e.pk)";
    return cQuery(sql, cArgs{{"pat", patient}, {"ttl", ttl}});
}

std::string continuation_question(std::int64_t pk_patient, const cEncounter& encounter)
{
    // Runs outside the opening's unit. The indexes below follow the order of this SELECT, so
    // row[4] is the date of birth; a changed column list needs changed indexes.
    auto r = qzPG2::run_ro_queries({cQuery(
        "SELECT title, firstnames, lastnames, gender, dob FROM dem.v_basic_person WHERE pk_identity = %(pat)s",
        cArgs{{"pat", pk_patient}})});
    // Stays empty when the person is not found; the question is then still asked, only starting
    // with an empty line.
    std::string patient_line;
    if (r.rows && !r.rows->empty()) {
        const auto& row = r.rows->front();
        std::optional<qzDateTime::cDateTime> dob;
        if (auto* d = row[4].get_if<qzDateTime::cDateTime>()) dob = *d;
        // The title is cut to 5 characters and both names to 15, which keeps the line short enough
        // for a dialog. A NULL column becomes an empty text, and a missing date of birth is left
        // to format_dob.
        patient_line = subst("%s %s %s (%s), %s  [#%s]",
                             {utf8_prefix(row[0], 5), utf8_prefix(row[1], 15), utf8_prefix(row[2], 15),
                              row[3].is_null() ? std::string() : row[3].as_text(), qzDateTime::format_dob(dob),
                              std::to_string(pk_patient)});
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

// The first encounter the unit finds by the statement, none.
std::optional<cEncounter> recent_encounter(qzUnitOfWork::cUnitOfWork& unit, const std::string& condition,
                                           cArgs args)
{
    // The condition is joined into the SQL text, so it must be a fixed text like those of
    // begin_opening; values belong in the arguments. When the inner SELECT finds no encounter it
    // yields NULL, the comparison matches no row, and the result is none.
    auto r = unit.run_or_throw({qzPG2::prepared_once(cQuery(cEncounter::statements().select +
                                                                " WHERE pk_encounter = ("
                                                                "SELECT pk_encounter FROM clin.v_most_recent_encounters "
                                                                "WHERE pk_patient = %(pat)s AND " +
                                                                condition + " LIMIT 1)",
                                                            std::move(args)))},
                               {.return_data = true, .get_col_idx = true});
    if (!r.rows || r.rows->empty()) return std::nullopt;
    return cEncounter::from_result(r).front();
}

// The encounter as the unit sees it now.
cEncounter encounter_in(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk)
{
    return cEncounter::load_existing(unit, pk);
}

// The encounter becomes the active one: stamped as affirmed when it never
// was after its start (unless `affirm` is false), and the patient has an
// allergy state (the header shows it, and it keeps the encounter from
// counting as empty).
void make_active(qzUnitOfWork::cUnitOfWork& unit, cOpening& opening, cEncounter encounter, bool affirm = true)
{
    // An encounter started and last affirmed at 10:00 that is taken up at 10:40 gets 10:40 as its
    // stamp. One affirmed at 10:20 keeps 10:20, and its row is not written.
    if (affirm && never_affirmed(encounter)) {
        encounter.set_last_affirmed(now_here());
        unit.save_or_throw(encounter);
    }
    qzAllergy::ensure_has_allergy_state(unit, encounter.pk());
    // Set before the unit commits. begin_opening and finish_opening return the opening only after
    // their commit, so a caller does not receive an active encounter whose unit failed.
    opening.active = std::move(encounter);
}

// A new encounter takes the same way as a resumed one, so it gets the affirmation check and the
// allergy state in the unit that creates it.
void start_new(qzUnitOfWork::cUnitOfWork& unit, cOpening& opening)
{
    const std::string type = setting("encounter.default_type", "in surgery");
    make_active(unit, opening, qzEMRStructItems::create_encounter(unit, opening.pk_patient, type));
}

// One unit on the kept read-write connection: a new connection per opening
// would cost more than its steps. Read committed, as the allergy state is
// made safely against a second workstation so.
qzUnitOfWork::cUnitOfWork opening_unit()
{
    return qzUnitOfWork::cUnitOfWork({.read_committed = true});
}

}  // namespace

// Decides by the time since the last affirmation. With the default limits of 1:30 and 6:00 hours,
// an encounter affirmed 40 minutes ago is continued without asking, one affirmed 3 hours ago is
// offered, and after 7 hours a new one is started. Without `offer` the 3-hour case starts a new
// one as well. The result holds either an active encounter or an offered one with its question.
cOpening begin_opening(std::int64_t pk_patient, bool offer)
{
    // Nothing of it grows with the record: the stale empty encounters go
    // when the record is left (cleanup()).
    cOpening opening{.pk_patient = pk_patient};
    const std::string min_ttl = setting("encounter.minimum_ttl", "1 hour 30 minutes");
    const std::string max_ttl = offer ? setting("encounter.maximum_ttl", "6 hours") : std::string();

    auto unit = opening_unit();
    // The access is logged first and in the same unit. A failure here raises, so the record is not
    // opened without its log entry.
    unit.run_or_throw({qzPG2::prepared_once(cQuery("SELECT qz.log_access2emr(%(action)s)",
                                                   cArgs{{"action", subst("patient [%s]", {std::to_string(pk_patient)})}}))});
    // Both statements below share these values. In PostgreSQL now() is the start of the
    // transaction, so both windows are measured from the same instant.
    const cArgs ages{{"pat", pk_patient}, {"now", reference_time()}, {"min", min_ttl}, {"max", max_ttl}};
    // The lower window excludes its limit and BETWEEN includes it: an encounter affirmed exactly
    // 1:30 hours ago fails this test and is caught by the next one, so no age falls between the
    // two.
    if (auto very_recent = recent_encounter(
            unit, "last_affirmed > coalesce(%(now)s::timestamptz, now()) - %(min)s::interval", ages)) {
        make_active(unit, opening, std::move(*very_recent));
    } else if (auto fairly_recent =
                   offer ? recent_encounter(unit,
                                            "last_affirmed BETWEEN coalesce(%(now)s::timestamptz, now()) - "
                                            "%(max)s::interval AND coalesce(%(now)s::timestamptz, now()) - "
                                            "%(min)s::interval",
                                            ages)
                         : std::nullopt) {
        // Built before the encounter is moved into the opening, as the text reads its times, type,
        // request and outcome.
        opening.question = continuation_question(pk_patient, *fairly_recent);
        opening.caption = tr("Starting patient encounter");
        opening.offered = std::move(fairly_recent);
    } else {
        start_new(unit, opening);
    }
    // Commits in the offering case too: the log entry is kept, and no transaction stays open while
    // the user thinks about the question.
    unit.commit_or_throw();
    return opening;
}

cOpening finish_opening(cOpening opening, bool resume)
{
    // An opening that already has its encounter comes back unchanged and without a unit, so
    // callers may pass any result of begin_opening. Resuming without an offered encounter falls
    // through to starting a new one.
    if (opening.active) return opening;
    if (resume && opening.offered) {
        try {
            auto unit = opening_unit();
            // Passes a copy: the handler below still needs the offered encounter's key when the
            // stamp cannot be saved or the commit fails.
            make_active(unit, opening, *opening.offered);
            unit.commit_or_throw();
        } catch (const qzUnitOfWork::cFailedError& e) {
            // Saved elsewhere while the question was open: continued as it
            // is now, without the stamp, so that the other save stays.
            _log.warning("cannot affirm encounter [{}]: {}", opening.offered->pk(), e.what());
            auto unit = opening_unit();
            make_active(unit, opening, encounter_in(unit, opening.offered->pk()), false);
            unit.commit_or_throw();
        }
    } else {
        auto unit = opening_unit();
        start_new(unit, opening);
        unit.commit_or_throw();
    }
    // From here on the opening has an active encounter and no offered one, so ask_to_continue on
    // it answers false without asking.
    opening.offered.reset();
    return opening;
}

// Gives false when there is no function, nothing is offered or the function throws. For
// finish_opening that means a new encounter, so a broken callback neither blocks the opening nor
// attaches work to an encounter the user did not confirm.
bool ask_to_continue(const cOpening& opening)
{
    auto ask = ask_user();
    if (!ask || !opening.offered) return false;
    try {
        return ask(cAskUserArgs{.msg = opening.question, .caption = opening.caption, .encounter = *opening.offered});
    } catch (const std::exception& e) {
        _log.error("cannot ask user for guidance, not attaching to existing encounter: {}", e.what());
    } catch (...) {
        _log.error("cannot ask user for guidance, not attaching to existing encounter");
    }
    return false;
}

std::shared_ptr<cClinicalRecord> open_record(std::int64_t pk_patient)
{
    // Without a function to ask, begin_opening is told not to offer. It then settles on a very
    // recent or a new encounter by itself, and its opening comes back with the active encounter
    // set.
    const bool ask = has_func_ask_user();
    if (!ask) {
        _log.error("_func_ask_user is not set, fairly recent encounters are not offered");
        std::printf("*** Quorel [%s]: _func_ask_user is not set ***\n", "cClinicalRecord");
        std::fflush(stdout);
    }
    auto opening = begin_opening(pk_patient, ask);
    if (!opening.active) opening = finish_opening(std::move(opening), ask_to_continue(opening));
    return std::make_shared<cClinicalRecord>(std::move(opening));
}

// ---- construction -------------------------------------------------------------------

cClinicalRecord::cClinicalRecord(std::int64_t pk_patient) : cClinicalRecord(begin_opening(pk_patient, false)) {}

// Takes over the active encounter of the opening, which is what lets the writers below use
// m_encounter without a check. The test comes first, so a refused opening sends no signal and
// subscribes to nothing.
cClinicalRecord::cClinicalRecord(cOpening opening) : m_pk_patient(opening.pk_patient)
{
    if (!opening.active) throw std::invalid_argument("a clinical record needs the active encounter of its opening");
    m_encounter = std::move(opening.active);
    // Sent for the first encounter as well, so receivers of later switches need no separate
    // handling of a newly opened record.
    qzDispatcher::send(qzDispatcher::cEncounterSwitched{});

    qzClinNarrative::connect_soap_hook();
    qzMedication::connect_intake_hook();
    qzPathLab::connect_test_result_hook();
    // On the listener's thread: other patients' changes (they reach only a
    // record that is not the active patient's) are not even queued.
    m_on_encounter_mod_db = qzDispatcher::subscribe<qzDispatcher::cRowsChanged>(
        [this](const qzDispatcher::cRowsChanged& e) {
            // Only this filter runs on the listener's thread. m_encounter is read and replaced in
            // the queued function on the GUI thread, to which the call is bound by the record's
            // lifetime.
            if (e.of({"clin.encounter"}) && e.concerns(m_pk_patient))
                qzTasks::run_on_gui_thread_later(m_lifetime, [this] { on_encounter_mod_db_queued(); });
        });
}

cClinicalRecord::~cClinicalRecord() = default;

// Returns at once with true; the deletion may still be running then, and its outcome reaches only
// the log.
bool cClinicalRecord::cleanup()
{
    _log.debug("cleaning up after clinical record for patient [{}]", m_pk_patient);
    // The stale empty encounters go when the record is left, on a worker
    // with a connection of its own: the work grows with the record, and
    // nobody waits for it. Errors are logged; the next leaving tries again.
    // A re-read on its way is about the patient being left.
    m_encounter_reread.cancel();
    // The tasks capture this copy and not the record, so they stay valid when the record is
    // destroyed before the worker is done.
    const std::int64_t patient = m_pk_patient;
    m_cleanup = qzTasks::submit(
        [patient] {
            // The statement is built inside the task, because building it already reads settings
            // and the catalogue, which would otherwise hold up the caller.
            qzUnitOfWork::run_committed({stale_encounters_query(patient)},
                                        {.conn = qzPG2::get_connection({.readonly = false})});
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

// ---- empty encounters ------------------------------------------------------------------

bool cClinicalRecord::remove_empty_encounters()
{
    // The same deletion as in cleanup(), but run on the caller's thread and finished on return. A
    // database error is logged and not passed on, as leftover empty encounters do not keep the
    // record from being used.
    try {
        qzPG2::run_rw_queries({stale_encounters_query(m_pk_patient)});
    } catch (const std::exception& e) {
        _log.error("error deleting empty encounters: {}", e.what());
    }
    return true;
}

// ---- the active encounter ------------------------------------------------------------------

qzEMRStructItems::cEncounter new_affirmed_encounter(std::int64_t pk_patient)
{
    // Creation and stamp share one unit, so a failed stamp leaves no unaffirmed encounter behind.
    // The function touches no record; the caller makes the result active through
    // start_new_encounter.
    qzUnitOfWork::cUnitOfWork unit;
    auto encounter = qzEMRStructItems::create_encounter(unit, pk_patient, setting("encounter.default_type", "in surgery"));
    if (never_affirmed(encounter)) {
        encounter.set_last_affirmed(now_here());
        if (auto saved = unit.save(encounter); !saved.ok())
            throw qzUnitOfWork::cFailedError(*unit.failure(), saved.message());
    }
    unit.commit_or_throw();
    return encounter;
}

void cClinicalRecord::start_new_encounter()
{
    // Refuse before creating anything.
    if (m_encounter && m_encounter->is_modified()) throw std::invalid_argument(k_unsaved);
    start_new_encounter(new_affirmed_encounter(m_pk_patient));
}

void cClinicalRecord::start_new_encounter(cEncounter affirmed)
{
    // Affirmed in the minute it started, it would look never affirmed.
    switch_to(std::move(affirmed), false);
}

// Puts in the state of the active encounter as it was just stored. Unlike take_changed_encounter
// it does not look for local edits, so unsaved ones on the held object are replaced. An encounter
// other than the active one is refused with false; without `announce` no signal is sent.
bool cClinicalRecord::take_stored_encounter(cEncounter stored, bool announce)
{
    if (!m_encounter || m_encounter->pk() != stored.pk()) return false;
    m_encounter = std::move(stored);
    if (announce) qzDispatcher::send(qzDispatcher::cEncounterModified{});
    return true;
}

void cClinicalRecord::set_active_encounter(cEncounter encounter)
{
    switch_to(std::move(encounter));
}

void cClinicalRecord::switch_to(cEncounter encounter, bool affirm)
{
    // Tested before anything is written or replaced, so a refused switch leaves both the database
    // and the record as they were.
    if (m_encounter && m_encounter->is_modified()) throw std::invalid_argument(k_unsaved);
    if (affirm && never_affirmed(encounter)) {
        encounter.set_last_affirmed(now_here());
        auto saved = encounter.save_payload();
        if (!saved.ok()) _log.warning("cannot affirm encounter [{}]: {}", encounter.pk(), saved.message());
    }
    // Replaced before the signal goes out, so that a receiver asking the record for its encounter
    // already gets the new one.
    m_encounter = std::move(encounter);
    qzDispatcher::send(qzDispatcher::cEncounterSwitched{});
}

// Takes a fresh read of the active encounter. PostgreSQL gives a row a new xmin with an update, so
// an equal xmin means there is no news, as after this record's own save. Holding 500 and reading
// 500 gives none; reading 512 reloads the encounter, or gives kept_local_edits when the held one
// is modified. Testing the edits last avoids a conflict report when nothing has changed.
cClinicalRecord::eRemoteChange cClinicalRecord::take_changed_encounter(std::optional<cEncounter> fresh)
{
    if (!m_encounter) return eRemoteChange::none;
    // Deleted meanwhile: nothing to reload (the next write says so).
    if (!fresh || fresh->pk() != m_encounter->pk() || fresh->xmin_encounter() == m_encounter->xmin_encounter())
        return eRemoteChange::none;
    if (m_encounter->is_modified()) return eRemoteChange::kept_local_edits;
    m_encounter = std::move(*fresh);
    qzDispatcher::send(qzDispatcher::cEncounterModified{});
    return eRemoteChange::reloaded;
}

// Reads on the calling thread and throws when local edits stand against the change. The queued
// variant below reads on a worker and tells the user instead.
void cClinicalRecord::on_encounter_mod_db()
{
    if (!m_encounter) return;
    if (take_changed_encounter(cEncounter::load(m_encounter->pk())) == eRemoteChange::kept_local_edits)
        throw std::invalid_argument(k_unsaved);
}

void cClinicalRecord::on_encounter_mod_db_queued()
{
    if (!m_encounter) return;
    // Copied here because the worker must not touch m_encounter, which the GUI thread may replace
    // during the read. The key also lets the answer be matched with the encounter held by then.
    const std::int64_t pk = m_encounter->pk();
    // Read on a worker; the row this record held when it asked, so that an
    // answer older than a save or a switch made meanwhile is dropped.
    m_encounter_reread.submit(
        [pk] { return cEncounter::load(pk); },
        [this, pk, asked_for = m_encounter->xmin_encounter()](std::optional<cEncounter> fresh) {
            if (!m_encounter || m_encounter->pk() != pk || m_encounter->xmin_encounter() != asked_for) return;
            // Another workstation saving the encounter this user is editing
            // is an everyday event, not a fault: the local edits stay and the
            // user learns of it, and nothing of it reaches the event loop's
            // error handler.
            if (take_changed_encounter(std::move(fresh)) != eRemoteChange::kept_local_edits) return;
            _log.info("encounter [{}] was changed elsewhere while it has unsaved changes here; they are kept", pk);
            qzDispatcher::send_statustext(tr("The current encounter was changed on another workstation. "
                                             "Your unsaved changes to it are kept."),
                                          true);
        },
        [pk](std::exception_ptr e) {
            _log.error("cannot read encounter [{}] again after a change elsewhere: {}", pk,
                       qzLog2::describe_exception(e));
        },
        {.lifetime = m_lifetime.token()});
}

// ---- writers ---------------------------------------------------------------------------------

bool cClinicalRecord::add_notes(const std::vector<std::pair<qzClinNarrative::cSoapCat, std::string>>& notes,
                                std::int64_t episode, std::optional<std::int64_t> encounter)
{
    // Without a given encounter the notes go under the active one, which the constructor
    // guarantees.
    const std::int64_t enc = encounter.value_or(m_encounter->pk());
    // All or none; a unit that lost to the same note stored elsewhere runs
    // again and finds it.
    for (int run = 1;; ++run) {
        try {
            // A new unit for each run: a serializable unit that failed cannot see the other
            // workstation's note, while a later one does and re-uses it.
            qzUnitOfWork::cUnitOfWork unit;
            for (const auto& [cat, text] : notes) qzClinNarrative::store_note(unit, text, cat, episode, enc);
            unit.commit_or_throw();
            return true;
        } catch (const qzUnitOfWork::cFailedError& e) {
            // With three runs, failures of runs 1 and 2 are logged and repeated, and that of run 3
            // reaches the caller. Exceptions of other types are not caught and leave at once.
            if (run == k_note_runs) throw;
            _log.info("notes met a concurrent write, storing them again: {}", e.what());
        }
    }
}

std::optional<qzClinNarrative::cNarrative> cClinicalRecord::add_clin_narrative(
    const std::string& note, const qzClinNarrative::cSoapCat& soap_cat, const qzEMRStructItems::cEpisode& episode)
{
    // The storing function gives none for a blank text as well; testing here leaves a trace in the
    // log and saves starting a unit.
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

// ---- a progress note, stored whole ------------------------------------------------------------

namespace {

// A new episode of a note as this unit stores it, the issue's running
// episode closed first; the unit's failure otherwise.
struct cNewEpisode {
    std::string name{};
    std::int64_t encounter = 0;
    std::optional<std::string> summary{};
    std::optional<std::int64_t> issue{}, close_running{};
    bool open = true;
};
qzResult::cResult<cEpisode> new_note_episode(qzUnitOfWork::cUnitOfWork& unit, const cNewEpisode& e)
{
    using cRes = qzResult::cResult<cEpisode>;
    // Closed in the same unit that creates the new episode, so a later failure also leaves the
    // running one open. A failed save is returned at once and the caller does not commit.
    if (e.close_running) {
        auto running = cEpisode::load_existing(unit, *e.close_running);
        running.set_episode_open(false);
        if (auto saved = unit.save(running); !saved.ok()) return cRes::failure(saved.message(), saved.kind());
    }
    auto made = qzEMRStructItems::create_episode(unit, e.name, e.encounter, {.is_open = true});
    if (!made.ok()) return cRes::failure(made.message(), made.kind());
    cEpisode episode = std::move(made.value());
    episode.set_summary(e.summary);
    // The episode is created open and outside any issue. The wanted open state is applied only
    // together with an issue, so an episode without one stays open even when `open` is false.
    if (e.issue) {
        episode.set_pk_health_issue(*e.issue);
        episode.set_episode_open(e.open);
    }
    if (auto saved = unit.save(episode); !saved.ok()) return cRes::failure(saved.message(), saved.kind());
    return cRes::success(std::move(episode));
}

// The episode of the note as this unit stores it; the unit's failure
// otherwise.
qzResult::cResult<cEpisode> note_episode(qzUnitOfWork::cUnitOfWork& unit, const cProgressNote& note)
{
    using cRes = qzResult::cResult<cEpisode>;
    if (note.episode) {
        cEpisode episode = *note.episode;
        // The row is written only when the summary differs, so a note with an unchanged summary
        // cannot conflict with someone else's change to the episode. A missing summary counts as a
        // difference when the episode has one, and clears it.
        if (episode.summary() != note.summary) {
            episode.set_summary(note.summary);
            if (auto saved = unit.save(episode); !saved.ok()) return cRes::failure(saved.message(), saved.kind());
        }
        return cRes::success(std::move(episode));
    }
    return new_note_episode(unit, {.name = note.new_episode,
                                   .encounter = note.encounter,
                                   .summary = note.summary,
                                   .issue = note.issue,
                                   .close_running = note.close_running,
                                   .open = note.new_episode_open});
}

}  // namespace

// Stores the episode change and all notes in one unit and reports failures as a result, not as an
// exception. Only lost races are repeated, at most k_note_runs runs in all. A repeat starts from
// the unchanged `note`, so a new episode is made afresh in the new unit.
qzResult::cResult<cStoredNote> store_progress_note(const cProgressNote& note)
{
    using cRes = qzResult::cResult<cStoredNote>;
    for (int run = 1;; ++run) {
        qzUnitOfWork::cUnitOfWork unit;
        auto episode = note_episode(unit, note);
        std::size_t stored = 0;
        qzResult::cResult<void> result = qzResult::cResult<void>::success();
        if (!episode.ok()) {
            result = qzResult::cResult<void>::failure(episode.message(), episode.kind());
        } else {
            try {
                // Counts the texts that have a key afterwards: a re-used identical note counts, a
                // blank text does not.
                for (const auto& [cat, text] : note.notes)
                    if (qzClinNarrative::store_note(unit, text, cat, episode.value().pk(), note.encounter)) ++stored;
            } catch (const qzUnitOfWork::cFailedError& e) {
                // Turned into a result so that a failed statement and a failed commit go through
                // the same decision below.
                result = qzResult::cResult<void>::failure(e.what(), e.kind());
            }
            if (result.ok()) result = unit.commit();
        }
        if (result.ok()) return cRes::success(cStoredNote{.episode = std::move(episode.value()), .notes = stored});
        // A row of the problem changed elsewhere: the user decides.
        const auto& failed = unit.failure();
        // A conflict of the subjects "statements" or "commit" is worth another run, as it concerns
        // the unit as a whole. A conflict of another subject would return on a repeat, because
        // `note` still carries the same loaded episode.
        const bool lost_a_race = failed && failed->kind == qzResult::eFailure::conflict &&
                                 (failed->subject == "statements" || failed->subject == "commit");
        if (!lost_a_race) return cRes::failure(result.message(), result.kind());
        // The last lost race is reported as a conflict whatever the kind of the result, so the
        // caller can tell it from a refusal. Run 1 logs "2 of 3", run 2 logs "3 of 3", run 3 ends
        // here.
        if (run == k_note_runs) return cRes::failure(result.message(), qzResult::eFailure::conflict);
        _log.info("progress note met a concurrent write, storing it again ({} of {}): {}", run + 1, k_note_runs,
                  result.message());
    }
}

std::optional<cRunningEpisode> running_episode_of_issue(std::int64_t issue, int ttl_days)
{
    auto health_issue = qzEMRStructItems::cHealthIssue::load_existing(issue);
    auto open = health_issue.get_open_episode();
    if (!open) return std::nullopt;
    const auto [first, last] = open->get_access_range();
    // Counted in days of 24 hours on the UTC clock, so changes of local time play no part. With 60
    // days, an episode last used exactly 60 days ago is expired, as the comparison includes the
    // limit; one used 59 days ago is not.
    const auto expiry = last.utc + std::chrono::duration_cast<qzDateTime::cMicroseconds>(std::chrono::days(ttl_days));
    return cRunningEpisode{.episode = std::move(*open), .first = first, .last = last,
                           .expired = expiry <= qzDateTime::utc_now()};
}

cNewEpisodeUnderIssue new_episode_under_issue(std::int64_t issue, int ttl_days)
{
    using eSettle = cNewEpisodeUnderIssue::eSettle;
    cNewEpisodeUnderIssue out{.issue_name = qzEMRStructItems::cHealthIssue::load_existing(issue).description(),
                              .ttl_days = ttl_days,
                              .running = running_episode_of_issue(issue, ttl_days)};
    // An expired running episode is to be closed without a question, one still in use needs the
    // user's decision. Without a running episode `settle` keeps its initial value. Nothing is
    // written here.
    if (out.running) out.settle = out.running->expired ? eSettle::close_expired : eSettle::ask;
    return out;
}

namespace {

// Chosen by std::visit in store_bundle_note for an entry of this type. A health issue stands
// beside the note's episode, hence the unused parameter. The details are set after creation and
// saved in the same unit, and a failure raises.
void store_entry(qzUnitOfWork::cUnitOfWork& unit, const cBundleNote& note, std::int64_t /*episode*/,
                 const cNoteHealthIssue& entry)
{
    auto issue = qzEMRStructItems::create_health_issue(unit, entry.description, note.encounter, note.patient);
    issue.set_laterality(entry.laterality);
    if (entry.age_noted) issue.set_age_noted(*entry.age_noted);
    issue.set_is_active(entry.is_active);
    issue.set_clinically_relevant(entry.clinically_relevant);
    unit.save_or_throw(issue);
}

// Files the vaccination under the note's episode and encounter with the note's staff member as
// provider. A missing batch number is passed as an empty text.
void store_entry(qzUnitOfWork::cUnitOfWork& unit, const cBundleNote& note, std::int64_t episode,
                 const cNoteVaccination& entry)
{
    qzVaccination::store_new_vaccinations(unit, {.date_given = entry.date_given,
                                                 .pk_vaccine = entry.pk_vaccine,
                                                 .batch_no = entry.batch_no.value_or(""),
                                                 .pk_encounter = note.encounter,
                                                 .episode = episode,
                                                 .anamnestic = entry.anamnestic,
                                                 .site = entry.site,
                                                 .pk_provider = note.staff});
}

}  // namespace

// Stores episode, bundle and popup entries in one unit, in this order because the later parts need
// the episode's key. Each failure returns before the commit, so no part is kept alone. Unlike
// store_progress_note it does not run again after a lost race; the caller gets the failure.
cBundleAnswer store_bundle_note(const cBundleNote& note)
{
    using cRes = qzResult::cResult<cStoredBundle>;
    qzUnitOfWork::cUnitOfWork unit;
    std::int64_t episode = 0;
    if (note.episode) {
        episode = *note.episode;
    } else {
        auto made = new_note_episode(unit, {.name = note.new_episode,
                                            .encounter = note.encounter,
                                            .summary = std::nullopt,
                                            .issue = note.issue,
                                            .close_running = note.close_running,
                                            .open = note.new_episode_open});
        if (!made.ok()) return {cRes::failure(made.message(), made.kind())};
        episode = made.value().pk();
    }
    // A copy, since `note` is const and the entries need the episode's key, which for a new
    // episode is known only now.
    qzSOAPimporter::cSoapBundle bundle = note.bundle;
    for (auto& entry : bundle)
        entry.clin_context = qzSOAPimporter::cClinContext{
            .episode_id = episode, .encounter_id = note.encounter, .staff_id = note.staff};
    auto imported = qzSOAPimporter::cSOAPImporter().import_soap(unit, bundle, note.patient, note.encounter);
    if (!imported.ok()) return {cRes::failure(imported.message(), imported.kind())};
    // Covers the popup entries alone. The true in the answers below marks a failure as coming from
    // them, which the failures of the episode, the bundle and the commit do not set.
    try {
        for (const auto& entry : note.entries)
            std::visit([&](const auto& e) { store_entry(unit, note, episode, e); }, entry);
    } catch (const qzUnitOfWork::cFailedError& e) {
        _log.error("cannot store what the note's popups recorded: {}", e.what());
        return {cRes::failure(e.what(), e.kind()), true};
    } catch (const qzPG2::cIntegrityError& e) {
        // A key or check of the database said no to an entry.
        _log.error("the database refused what the note's popups recorded: {}", e.what());
        // Reported as refused, not as a conflict: the same entry would be turned down again, so
        // the user has to change it.
        return {cRes::failure(e.what(), qzResult::eFailure::refused), true};
    } catch (const qzPG2::cDataError& e) {
        _log.error("the database refused what the note's popups recorded: {}", e.what());
        return {cRes::failure(e.what(), qzResult::eFailure::refused), true};
    } catch (const std::invalid_argument& e) {
        return {cRes::failure(e.what(), qzResult::eFailure::refused), true};
    }
    if (auto committed = unit.commit(); !committed.ok())
        return {cRes::failure(committed.message(), committed.kind())};
    // Notes that were already there count too: three new ones and one found stored give 4.
    return {cRes::success(
        cStoredBundle{.episode = episode, .notes = imported.value().stored + imported.value().already_stored})};
}

// ---- the Notes page's reads ------------------------------------------------------------------

std::optional<qzEMRStructItems::cEncounter> last_but_one_encounter(std::int64_t patient, std::int64_t active,
                                                                  std::optional<std::int64_t> issue,
                                                                  std::optional<std::int64_t> episode)
{
    // An absent issue or episode is sent as NULL, which switches off its condition. With neither,
    // the patient's newest encounter besides the active one is found; with an issue alone, the
    // newest with a note under that issue. Equal start times are settled by the higher key.
    const cArgs args{{"pat", patient}, {"active", active}, {"issue", cValue(issue)}, {"epi", cValue(episode)}};
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT pk_encounter FROM clin.v_pat_encounters WHERE pk_patient = %(pat)s "
                "AND pk_encounter <> %(active)s "
                "AND ((%(issue)s::integer IS NULL AND %(epi)s::integer IS NULL) OR pk_encounter IN ("
                "SELECT pk_encounter FROM clin.v_pat_narrative WHERE pk_patient = %(pat)s "
                "AND (%(issue)s::integer IS NULL OR pk_health_issue = %(issue)s::integer) "
                "AND (%(epi)s::integer IS NULL OR pk_episode = %(epi)s::integer))) "
                "ORDER BY started DESC, pk_encounter DESC LIMIT 1",
                args)});
    if (!r.rows || r.rows->empty()) return std::nullopt;
    return qzEMRStructItems::cEncounter::load_existing((*r.rows)[0][0].as_int());
}

qzPG2::cQuery problem_list_query(std::int64_t pk_patient, bool include_closed, bool include_irrelevant)
{
    // The last encounter of a problem is the newest started of the
    // patient's encounters that holds one of its items, found walking the
    // patient's encounters by their index: nothing of the patient's items is
    // sorted, nobody else's is read.
    const cArgs args{{"pat", pk_patient}, {"closed", include_closed}, {"irrelevant", include_irrelevant}};
    // For a health issue, items of all its episodes count; for an episode, only its own. A problem
    // without items has a NULL last_encounter. False sorts before true, so the potential problems
    // come last, and NULLS FIRST puts an issue before an episode of the same name.
    return cQuery(
        std::string(qzEMRStructItems::k_patients_problems) +
            // The patient's encounters newest first, until one holds an item
            // of the problem (OFFSET 0 keeps the look a probe per encounter).
            " SELECT p.*, (SELECT e.last_affirmed FROM clin.encounter e WHERE e.fk_patient = %(pat)s"
            "   AND EXISTS (SELECT 1 FROM clin.clin_root_item ri WHERE ri.fk_encounter = e.pk AND CASE"
            "     WHEN p.pk_episode IS NULL THEN ri.fk_episode IN"
            "       (SELECT iep.pk FROM clin.episode iep WHERE iep.fk_health_issue = p.pk_health_issue)"
            "     ELSE ri.fk_episode = p.pk_episode END OFFSET 0)"
            "   ORDER BY e.fk_patient DESC, e.started DESC, e.pk DESC LIMIT 1) AS last_encounter"
            " FROM problems p WHERE p.problem_active OR p.is_potential_problem"
            " ORDER BY p.is_potential_problem, lower(p.problem), p.pk_episode NULLS FIRST",
        args);
}

std::vector<cListedProblem> read_listed_problems(std::int64_t pk_patient, bool include_closed, bool include_irrelevant)
{
    auto r = qzPG2::run_ro_queries({problem_list_query(pk_patient, include_closed, include_irrelevant)});
    std::vector<cListedProblem> listed;
    if (!r.rows) return listed;
    listed.reserve(r.rows->size());
    for (const auto& row : *r.rows) {
        qzEMRStructItems::cProblem problem(row);
        // Key and flag are taken from the problem before it is moved into the list below. The
        // other values are read from the row by column name, so the query must keep the names
        // last_encounter, modified and issue.
        cProblemListRow out{.key = problem.key(), .potential = problem.is_potential_problem()};
        out.last_encounter = row["last_encounter"];
        out.modified = row["modified"];
        out.issue = row["issue"];
        listed.push_back({std::move(out), std::move(problem)});
    }
    return listed;
}

// The same read in the same order, without the problem objects, for callers that only need the
// rows to show.
std::vector<cProblemListRow> read_problem_list(std::int64_t pk_patient, bool include_closed, bool include_irrelevant)
{
    std::vector<cProblemListRow> rows;
    for (auto& listed : read_listed_problems(pk_patient, include_closed, include_irrelevant))
        rows.push_back(std::move(listed.row));
    return rows;
}

// The keys come in no particular order, as the query has no ORDER BY; a patient without such
// episodes gives an empty list.
std::vector<std::int64_t> episodes_outside_issues(std::int64_t pk_patient)
{
    // By the patient's encounters' keys: the view's join alone made the
    // server read every episode of the practice.
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT pk_episode FROM clin.v_pat_episodes WHERE pk_patient = %(pat)s AND pk_health_issue IS NULL "
                "AND pk_encounter = ANY (ARRAY(SELECT pk FROM clin.encounter WHERE fk_patient = %(pat)s))",
                cArgs{{"pat", pk_patient}})});
    std::vector<std::int64_t> keys;
    if (r.rows)
        for (const auto& row : *r.rows) keys.push_back(row[0].as_int());
    return keys;
}

}  // namespace qzClinicalRecord
