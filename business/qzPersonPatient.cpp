#include "qzPersonPatient.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDocuments.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiBroker.hpp"
#include "qzLog2.hpp"
#include "qzTasks.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

namespace qzPerson {

using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.person");

std::mutex g_opener_mutex;
// The held patient's key as workers read it (a merge checks it on its
// worker): the holder itself belongs to the GUI thread. 0 when none.
std::atomic<std::int64_t> g_held_key{0};
// The real record unless a test installs its own.
cEmrOpener g_emr_opener = [](cPatient& patient) { return qzClinicalRecord::open_record(patient.ID()); };
cEmrCleaner g_emr_cleaner = [](qzClinicalRecord::cClinicalRecord& emr) { emr.cleanup(); };
bool g_default_emr_opener = true;
cDocumentFolderOpener g_folder_opener = [](cPatient& patient) {
    return std::make_shared<qzDocuments::cDocumentFolder>(patient.ID());
};
cDocumentFolderCleaner g_folder_cleaner = [](qzDocuments::cDocumentFolder& folder) { folder.cleanup(); };

template <class T>
T copy_locked(const T& seam)
{
    std::lock_guard lock(g_opener_mutex);
    return seam;
}

std::string key_text(const std::shared_ptr<cPatient>& patient)
{
    return patient ? std::to_string(patient->ID()) : std::string("None");
}

// The events' key: none for no patient.
std::optional<std::int64_t> key_of(const std::shared_ptr<cPatient>& patient)
{
    return patient ? std::optional<std::int64_t>(patient->ID()) : std::nullopt;
}

using qzExceptionText::error_text;

[[noreturn]] void refuse_kind(const std::string& given)
{
    throw std::invalid_argument(
        "<patient> must be either -1, cPatient, cStaff, cIdentity or qzCurrentPatient instance, is: " + given);
}

// The re-reads of the active person: a newer change supersedes the one on
// its way. Never destroyed: answers may still be queued while the program ends.
qzTasks::cLatest& refetch_slot()
{
    static auto* slot = new qzTasks::cLatest;
    return *slot;
}

bool keeps_local_edits(const cPatient& patient)
{
    if (!patient.is_modified()) return false;
    _log.info("active patient [{}] holds unsaved changes, not re-read after change in database", patient.ID());
    return true;
}

// On the GUI thread: the active patient's row is read again on a worker
// after another session changed it, and taken here. `pk_identity` is the
// key the notification was for.
void refetch_active_patient(std::optional<std::int64_t> pk_identity)
{
    auto patient = qzCurrentPatient().patient();
    if (!patient) return;
    // Queued before a change of patient, it is not about this one.
    if (pk_identity && *pk_identity != patient->ID()) return;
    if (keeps_local_edits(*patient)) return;
    const std::int64_t pk = patient->ID();
    std::weak_ptr<cPatient> asked = patient;
    refetch_slot().submit(
        [pk] { return cIdentity::load(pk); },
        // A copy of the row as it was: a view of it would dangle once an
        // edit here gives the row values of its own.
        [asked, before = std::vector<qzValue::cValue>(patient->payload().values())](std::optional<cIdentity> fresh) {
            auto patient = asked.lock();
            // Another patient by now, or the row changed here meanwhile
            // (a save, another re-read): this row is not the newest.
            if (!patient || qzCurrentPatient().patient() != patient || patient->payload().values() != before) return;
            if (!fresh) {
                _log.error("active patient [{}] not found when re-read after change in database", patient->ID());
                return;
            }
            if (keeps_local_edits(*patient)) return;
            // The person's row only: the record and the folder stay the patient's.
            static_cast<cIdentity&>(*patient) = std::move(*fresh);
            qzDispatcher::send(qzDispatcher::cPatientReread{.pk_identity = patient->ID()},
                               qzCurrentPatient::holder_sender());
        },
        [pk](std::exception_ptr e) {
            _log.error("cannot re-read active patient [{}] after change in database: {}", pk, error_text(e));
        });
}

// One round of asking the pre-selection callbacks, GUI thread.
struct cCheckRound {
    std::vector<cCurrentPatientState::cCallback> callbacks{};
    std::size_t next = 0;
    std::function<void(bool)> then{};
};

void ask_callbacks(const std::shared_ptr<cCheckRound>& round);

void end_round(const std::shared_ptr<cCheckRound>& round, bool agreed)
{
    if (auto then = std::exchange(round->then, nullptr)) then(agreed);
}

// The answer one callback gives. Kept by the callback as long as it
// needs; an answer never given, once the last copy goes (on whatever
// thread), is a refusal, handed to the GUI thread.
class cAnswerState {
public:
    cAnswerState(std::shared_ptr<cCheckRound> round, std::string name) : m_round(std::move(round)), m_name(std::move(name))
    {
    }
    ~cAnswerState()
    {
        if (m_given || !m_round) return;
        _log.error("callback [{}] gave no answer, patient change stopped", m_name);
        qzGuiBroker::call_after([round = std::move(m_round)] { end_round(round, false); });
    }
    cAnswerState(const cAnswerState&) = delete;
    cAnswerState& operator=(const cAnswerState&) = delete;

    void give(bool agreed)
    {
        if (m_given) {
            _log.error("callback [{}] answered twice, the second answer is ignored", m_name);
            return;
        }
        m_given = true;
        if (!m_waited_for) {
            m_at_once = agreed;
            return;
        }
        settle(std::exchange(m_round, nullptr), agreed);
    }
    // The callback returned: its answer, if it gave one; else the round
    // waits for it.
    std::optional<bool> returned()
    {
        if (m_given) {
            m_round.reset();
            return m_at_once;
        }
        m_waited_for = true;
        return std::nullopt;
    }
    // The callback threw: a veto, whatever it answered.
    void failed()
    {
        m_given = true;
        m_round.reset();
    }
    void settle(const std::shared_ptr<cCheckRound>& round, bool agreed) const
    {
        if (!agreed) {
            _log.debug("callback [{}] returned False", m_name);
            return end_round(round, false);
        }
        ++round->next;
        ask_callbacks(round);
    }

private:
    std::shared_ptr<cCheckRound> m_round;
    std::string m_name;
    bool m_given = false;
    bool m_waited_for = false;
    bool m_at_once = false;
};

void ask_callbacks(const std::shared_ptr<cCheckRound>& round)
{
    while (round->next < round->callbacks.size()) {
        const auto& cb = round->callbacks[round->next];
        auto answer = std::make_shared<cAnswerState>(round, cb.name);
        try {
            cb.fn([answer](bool agreed) { answer->give(agreed); });
        } catch (...) {
            answer->failed();
            _log.error("callback [{}] failed: {}", cb.name, error_text(std::current_exception()));
            return end_round(round, false);
        }
        const auto at_once = answer->returned();
        if (!at_once) return;  // its answer goes on from there
        if (!*at_once) {
            _log.debug("callback [{}] returned False", cb.name);
            return end_round(round, false);
        }
        ++round->next;
    }
    end_round(round, true);
}

// What a change that may complete later tells its caller: an error while
// the caller still waits in the constructor reaches it, a later one is
// logged; `done` hears the end either way.
struct cChangeOutcome {
    std::function<void(bool)> done{};
    bool in_constructor = true;
    std::exception_ptr failure{};

    void finished(bool ok)
    {
        if (auto d = std::exchange(done, nullptr)) d(ok);
    }
    void failed(std::exception_ptr e, const std::string& what)
    {
        if (in_constructor)
            failure = e;
        else
            _log.error("error changing active patient to [{}]: {}", what, error_text(e));
        finished(false);
    }
    // Back in the constructor after the callbacks were asked.
    void returned()
    {
        in_constructor = false;
        if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
    }
};


}  // namespace

// ---- seams ----------------------------------------------------------------------------------

void set_emr_opener(cEmrOpener opener, cEmrCleaner cleaner)
{
    std::lock_guard lock(g_opener_mutex);
    g_emr_opener = std::move(opener);
    g_emr_cleaner = std::move(cleaner);
    g_default_emr_opener = false;
}

void reset_emr_opener()
{
    std::lock_guard lock(g_opener_mutex);
    g_emr_opener = [](cPatient& patient) { return qzClinicalRecord::open_record(patient.ID()); };
    g_emr_cleaner = [](qzClinicalRecord::cClinicalRecord& emr) { emr.cleanup(); };
    g_default_emr_opener = true;
}

bool default_emr_opener_installed()
{
    std::lock_guard lock(g_opener_mutex);
    return g_default_emr_opener;
}

void set_document_folder_opener(cDocumentFolderOpener opener, cDocumentFolderCleaner cleaner)
{
    std::lock_guard lock(g_opener_mutex);
    g_folder_opener = std::move(opener);
    g_folder_cleaner = std::move(cleaner);
}

// ---- cPatient ---------------------------------------------------------------------------------

std::shared_ptr<cPatient> cPatient::load_shared(std::int64_t pk_identity)
{
    return std::make_shared<cPatient>(cIdentity::load_existing(pk_identity));
}

std::shared_ptr<cPatient> cPatient::of_person(const cIdentity& person)
{
    if (const auto* p = dynamic_cast<const cPatient*>(&person)) {
        if (auto shared = std::const_pointer_cast<cPatient>(p->weak_from_this().lock())) return shared;
    }
    return std::make_shared<cPatient>(person);
}

cPatient::cPatient(cRowBundle row) : cIdentity(std::move(row)) {}
// The person's row only: a record or folder belongs to the patient that opened it.
cPatient::cPatient(const cIdentity& person) : cIdentity(person) {}
cPatient::~cPatient() = default;

std::shared_ptr<qzClinicalRecord::cClinicalRecord> cPatient::get_emr()
{
    std::unique_lock access(m_emr_access, std::try_to_lock);
    if (!access.owns_lock()) {
        _log.error("cannot acquire EMR access lock for patient [{}]", ID());
        throw cEmrAccessError("cannot access EMR");
    }
    {
        std::lock_guard lock(m_cache);
        if (m_emr) return m_emr;
    }
    auto opener = copy_locked(g_emr_opener);
    if (!opener) throw std::logic_error("no opener of clinical records installed");
    auto emr = opener(*this);
    if (!emr) throw std::logic_error("the opener of clinical records returned no record");
    std::lock_guard lock(m_cache);
    m_emr = emr;
    return emr;
}

void cPatient::adopt_emr(std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr)
{
    std::lock_guard lock(m_cache);
    if (!m_emr) m_emr = std::move(emr);
}

std::shared_ptr<qzDocuments::cDocumentFolder> cPatient::get_document_folder()
{
    std::lock_guard access(m_folder_access);
    {
        std::lock_guard lock(m_cache);
        if (m_folder) return m_folder;
    }
    auto opener = copy_locked(g_folder_opener);
    if (!opener) throw std::logic_error("no opener of document folders installed");
    auto folder = opener(*this);
    if (!folder) throw std::logic_error("the opener of document folders returned no folder");
    std::lock_guard lock(m_cache);
    m_folder = folder;
    return folder;
}

void cPatient::cleanup()
{
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr;
    std::shared_ptr<qzDocuments::cDocumentFolder> folder;
    {
        std::lock_guard lock(m_cache);
        emr = m_emr;
        folder = m_folder;
    }
    if (emr) {
        if (auto cleaner = copy_locked(g_emr_cleaner)) cleaner(*emr);
    }
    if (folder) {
        if (auto cleaner = copy_locked(g_folder_cleaner)) cleaner(*folder);
    }
    cIdentity::cleanup();
}

// ---- qzCurrentPatient -------------------------------------------------------------------------------

// Runs once, with the first holder made in the process; the receivers live
// as long as the process.
cCurrentPatientState::cCurrentPatientState()
{
    // Lives as long as the process, as the holder.
    qzDispatcher::keep_for_process(qzDispatcher::subscribe<qzDispatcher::cRowsChanged>(
        [](const qzDispatcher::cRowsChanged& e) {
            if (e.of({"dem.identity", "dem.names"})) refetch_active_patient(e.pk_identity);
        },
        {.gui_thread = true}));
    set_active_patient_key_source([]() -> std::optional<std::int64_t> {
        const std::int64_t key = g_held_key;
        if (key == 0) return std::nullopt;
        return key;
    });
}

qzCurrentPatient::qzCurrentPatient() : cBorg(instance_for<qzCurrentPatient>()) {}

qzCurrentPatient::qzCurrentPatient(std::shared_ptr<cPatient> patient, const cSwitchOptions& options)
    : qzCurrentPatient()
{
    switch_to(std::move(patient), options);
}

// Of the options only `done` counts in unsetting.
qzCurrentPatient::qzCurrentPatient(int unset_arg, const cSwitchOptions& options) : qzCurrentPatient()
{
    if (unset_arg == unset_patient) {
        unset(options);
        return;
    }
    // Refused by the lock before the argument is looked at, as any change.
    if (locked()) {
        _log.error("patient [{}] is locked, cannot change to [{}]", key_text(state().patient), unset_arg);
        if (options.done) options.done(true);
        return;
    }
    _log.error("cannot set active patient to [{}], must be either None, -1 or cPatient", unset_arg);
    if (options.done) options.done(false);
    throw std::logic_error("active patient can only be set to None, -1 or a cPatient, not [" +
                           std::to_string(unset_arg) + "]");
}

qzDispatcher::cSender qzCurrentPatient::holder_sender()
{
    static const char tag = 0;
    return qzDispatcher::cSender::object(&tag);
}

bool qzCurrentPatient::connected() const
{
    return state().patient != nullptr;
}

const std::shared_ptr<cPatient>& qzCurrentPatient::patient() const
{
    return state().patient;
}

std::optional<std::int64_t> qzCurrentPatient::pk_identity() const
{
    const auto& p = state().patient;
    return p ? std::optional<std::int64_t>(p->ID()) : std::nullopt;
}

bool qzCurrentPatient::locked() const
{
    return state().lock_depth > 0;
}

void qzCurrentPatient::set_locked(bool lock)
{
    auto& s = state();
    if (lock) {
        ++s.lock_depth;
        qzDispatcher::send(qzDispatcher::cPatientLocked{});
        return;
    }
    if (s.lock_depth == 0) {
        _log.error("lock/unlock imbalance, trying to refcount lock depth below 0");
        return;
    }
    --s.lock_depth;
    qzDispatcher::send(qzDispatcher::cPatientUnlocked{});
}

void qzCurrentPatient::force_unlock()
{
    _log.info("forced patient unlock at lock depth [{}]", state().lock_depth);
    state().lock_depth = 0;
    qzDispatcher::send(qzDispatcher::cPatientUnlocked{});
}

void qzCurrentPatient::register_pre_selection_callback(cPreSelectionCallback callback, std::string name)
{
    auto& callbacks = state().callbacks;
    if (name.empty()) name = "pre-selection callback #" + std::to_string(callbacks.size() + 1);
    if (!callback) throw std::invalid_argument("callback [" + name + "] not callable");
    callbacks.push_back({std::move(callback), std::move(name)});
}

cValue qzCurrentPatient::read_field(const std::string& name) const
{
    const auto& p = state().patient;
    return p ? p->read_field(name) : cValue();
}

void qzCurrentPatient::write_field(const std::string& name, const cValue& value)
{
    if (const auto& p = state().patient) p->write_field(name, value);
}

void qzCurrentPatient::run_callbacks(std::function<void(bool)> then)
{
    if (!state().patient) return then(true);
    state().checking = true;
    auto ended = [then = std::move(then)](bool agreed) {
        qzCurrentPatient().state().checking = false;
        then(agreed);
    };
    // A copy: a callback may register another one.
    ask_callbacks(std::make_shared<cCheckRound>(cCheckRound{.callbacks = state().callbacks, .then = std::move(ended)}));
}

bool qzCurrentPatient::checking() const
{
    return state().checking;
}

void qzCurrentPatient::drop_patient()
{
    state().patient.reset();
    g_held_key = 0;
    qzDispatcher::send(qzDispatcher::cPatientSelected{}, holder_sender());
}

// A change asked for while the callbacks of another are being asked.
bool qzCurrentPatient::refuse_while_checking(const std::string& to) const
{
    if (!state().checking) return false;
    _log.warning("patient change [{}] -> [{}] dropped: the checks of another change are running",
                 key_text(state().patient), to);
    return true;
}

void qzCurrentPatient::unset(const cSwitchOptions& options)
{
    auto& s = state();
    auto outcome = std::make_shared<cChangeOutcome>(cChangeOutcome{.done = options.done});
    if (s.lock_depth > 0) {
        _log.error("patient [{}] is locked, cannot change to [{}]", key_text(s.patient), unset_patient);
        return outcome->finished(true);
    }
    if (refuse_while_checking(std::to_string(unset_patient))) return outcome->finished(true);
    _log.info("explicitly unsetting current patient");
    run_callbacks([outcome](bool agreed) {
        if (!agreed) {
            _log.info("not unsetting current patient");
            return outcome->finished(true);
        }
        qzCurrentPatient holder;
        auto& s = holder.state();
        qzDispatcher::send(qzDispatcher::cPatientChanging{.pk_identity = key_of(s.patient)}, holder_sender());
        std::exception_ptr failure;
        if (s.patient) {
            try {
                s.patient->cleanup();
            } catch (...) {
                failure = std::current_exception();
                _log.error("cannot clean up patient [{}]: {}", s.patient->ID(), error_text(failure));
            }
        }
        // The views have let go of the patient: the holder does so too.
        holder.drop_patient();
        if (failure) return outcome->failed(failure, std::to_string(unset_patient));
        outcome->finished(true);
    });
    outcome->returned();
}

void qzCurrentPatient::switch_to(std::shared_ptr<cPatient> patient, const cSwitchOptions& options)
{
    auto& s = state();
    auto outcome = std::make_shared<cChangeOutcome>(cChangeOutcome{.done = options.done});
    if (s.lock_depth > 0) {
        _log.error("patient [{}] is locked, cannot change to [{}]", key_text(s.patient), key_text(patient));
        return outcome->finished(true);
    }
    if (!patient) {
        _log.error("cannot set active patient to [None], must be either None, -1 or cPatient");
        outcome->finished(false);
        throw std::logic_error("active patient can only be set to None, -1 or a cPatient, not a null patient");
    }
    if (s.patient && s.patient->ID() == patient->ID() && !options.forced_reload) return outcome->finished(true);
    if (refuse_while_checking(key_text(patient))) return outcome->finished(true);

    _log.info("patient change [{}] -> [{}] requested", key_text(s.patient), key_text(patient));
    run_callbacks([outcome, patient = std::move(patient)](bool agreed) mutable {
        if (!agreed) {
            _log.info("not changing current patient");
            return outcome->finished(true);
        }
        // Taken meanwhile (the callbacks answered later): nothing changes.
        qzCurrentPatient holder;
        if (holder.locked()) {
            _log.error("patient [{}] is locked, cannot change to [{}]", key_text(holder.patient()), key_text(patient));
            return outcome->finished(true);
        }
        const std::string what = key_text(patient);
        try {
            holder.change_to(std::move(patient));
        } catch (...) {
            return outcome->failed(std::current_exception(), what);
        }
        outcome->finished(true);
    });
    outcome->returned();
}

void qzCurrentPatient::begin_switch(std::int64_t pk_identity, const cSwitchOptions& options,
                                    std::function<void(bool)> then)
{
    auto& s = state();
    if (s.lock_depth > 0) {
        _log.error("patient [{}] is locked, cannot change to [{}]", key_text(s.patient), pk_identity);
        return then(false);
    }
    if (s.patient && s.patient->ID() == pk_identity && !options.forced_reload) return then(false);
    if (refuse_while_checking(std::to_string(pk_identity))) return then(false);
    _log.info("patient change [{}] -> [{}] requested", key_text(s.patient), pk_identity);
    run_callbacks([then = std::move(then)](bool agreed) {
        if (!agreed) _log.info("not changing current patient");
        then(agreed);
    });
}

bool qzCurrentPatient::complete_switch(
    std::shared_ptr<cPatient> patient,
    const std::function<std::shared_ptr<qzClinicalRecord::cClinicalRecord>()>& make_record)
{
    auto& s = state();
    if (!patient) throw std::logic_error("active patient can only be set to None, -1 or a cPatient, not a null patient");
    if (s.lock_depth > 0) {
        _log.error("patient [{}] is locked, cannot change to [{}]", key_text(s.patient), key_text(patient));
        return false;
    }
    change_to(std::move(patient), make_record);
    return true;
}

void qzCurrentPatient::change_to(std::shared_ptr<cPatient> patient,
                                 const std::function<std::shared_ptr<qzClinicalRecord::cClinicalRecord>()>& make_record)
{
    auto& s = state();
    qzDispatcher::send(qzDispatcher::cPatientChanging{.pk_identity = key_of(s.patient)}, holder_sender());

    bool new_held = false;
    try {
        if (s.patient) s.patient->cleanup();
        s.patient = patient;
        g_held_key = patient->ID();
        new_held = true;
        if (make_record) patient->adopt_emr(make_record());
        patient->get_emr();
    } catch (...) {
        auto failure = std::current_exception();
        _log.error("cannot activate patient [{}], unsetting active patient: {}", patient->ID(),
                   error_text(failure));
        // The views have let go of the old patient already; left holding
        // the new one without its record, the holder would disagree with
        // them, and the same person asked for again would be taken as
        // active.
        if (new_held) {
            try {
                patient->cleanup();
            } catch (...) {
                _log.error("cannot clean up patient [{}]: {}", patient->ID(), error_text(std::current_exception()));
            }
        }
        drop_patient();
        std::rethrow_exception(failure);
    }

    qzDispatcher::send(qzDispatcher::cPatientSelected{.pk_identity = key_of(patient)}, holder_sender());
}

// ---- set_active_patient --------------------------------------------------------------------------------

namespace {

// `make` builds the patient; its errors count as errors of the switch.
template <class F>
bool switch_logged(const std::string& requested, const cSwitchOptions& options, F make)
{
    std::shared_ptr<cPatient> patient;
    try {
        patient = make();
    } catch (...) {
        _log.error("error changing active patient to [{}]: {}", requested, error_text(std::current_exception()));
        if (options.done) options.done(false);
        return false;
    }
    // From here on the holder tells options.done.
    try {
        (void)qzCurrentPatient(std::move(patient), options);
        return true;
    } catch (const std::exception& e) {
        _log.error("error changing active patient to [{}]: {}", requested, e.what());
    } catch (...) {
        _log.error("error changing active patient to [{}]: unknown error", requested);
    }
    return false;
}

}  // namespace

bool set_active_patient(std::shared_ptr<cPatient> patient, const cSwitchOptions& options)
{
    if (!patient) refuse_kind("null cPatient");
    const std::string requested = std::to_string(patient->ID());
    return switch_logged(requested, options, [&] { return std::move(patient); });
}

bool set_active_patient(const cIdentity& person, const cSwitchOptions& options)
{
    if (const auto* p = dynamic_cast<const cPatient*>(&person)) {
        if (auto shared = std::const_pointer_cast<cPatient>(p->weak_from_this().lock()))
            return set_active_patient(std::move(shared), options);
    }
    const std::int64_t pk = person.ID();
    return switch_logged(std::to_string(pk), options, [pk] { return cPatient::load_shared(pk); });
}

bool set_active_patient(const cStaff& staff, const cSwitchOptions& options)
{
    const std::int64_t pk = staff.pk_identity();
    return switch_logged(std::to_string(pk), options, [pk] { return cPatient::load_shared(pk); });
}

bool set_active_patient(const qzCurrentPatient& holder, const cSwitchOptions& options)
{
    return switch_logged(key_text(holder.patient()), options, [&] { return holder.patient(); });
}

bool set_active_patient(int unset, const cSwitchOptions& options)
{
    if (unset != unset_patient) refuse_kind(std::to_string(unset));
    try {
        (void)qzCurrentPatient(unset_patient, options);
        return true;
    } catch (const std::exception& e) {
        _log.error("error changing active patient to [{}]: {}", unset, e.what());
    } catch (...) {
        _log.error("error changing active patient to [{}]: unknown error", unset);
    }
    return false;
}

}  // namespace qzPerson
