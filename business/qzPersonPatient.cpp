#include "qzPersonPatient.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDocuments.hpp"
#include "qzExceptionText.hpp"
#include "qzLog2.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

namespace qzPerson {

using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.person");

std::mutex g_opener_mutex;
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

// On the GUI thread: the active patient re-reads its row after another
// session changed it. `pk_identity` is the key the notification was for.
void refetch_active_patient(std::optional<std::int64_t> pk_identity)
{
    auto patient = qzCurrentPatient().patient();
    if (!patient) return;
    // Queued before a change of patient, it is not about this one.
    if (pk_identity && *pk_identity != patient->ID()) return;
    try {
        if (!patient->refetch_payload())
            _log.info("active patient [{}] holds unsaved changes, not re-read after change in database",
                      patient->ID());
    } catch (const std::exception& e) {
        _log.error("cannot re-read active patient [{}] after change in database: {}", patient->ID(), e.what());
    }
}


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
    set_active_patient_key_source([] { return qzCurrentPatient().pk_identity(); });
}

qzCurrentPatient::qzCurrentPatient() : cBorg(instance_for<qzCurrentPatient>()) {}

qzCurrentPatient::qzCurrentPatient(std::shared_ptr<cPatient> patient, const cSwitchOptions& options)
    : qzCurrentPatient()
{
    switch_to(std::move(patient), options.forced_reload);
}

// Options change nothing in unsetting.
qzCurrentPatient::qzCurrentPatient(int unset_arg, const cSwitchOptions&) : qzCurrentPatient()
{
    if (unset_arg == unset_patient) {
        unset();
        return;
    }
    // Refused by the lock before the argument is looked at, as any change.
    if (locked()) {
        _log.error("patient [{}] is locked, cannot change to [{}]", key_text(state().patient), unset_arg);
        return;
    }
    _log.error("cannot set active patient to [{}], must be either None, -1 or cPatient", unset_arg);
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

bool qzCurrentPatient::run_callbacks()
{
    if (!state().patient) return true;
    // A copy: a callback may register another one.
    const auto callbacks = state().callbacks;
    for (const auto& cb : callbacks) {
        try {
            if (!cb.fn()) {
                _log.debug("callback [{}] returned False", cb.name);
                return false;
            }
        } catch (...) {
            _log.error("callback [{}] failed: {}", cb.name, error_text(std::current_exception()));
            return false;
        }
    }
    return true;
}

void qzCurrentPatient::drop_patient()
{
    state().patient.reset();
    qzDispatcher::send(qzDispatcher::cPatientSelected{}, holder_sender());
}

void qzCurrentPatient::unset()
{
    auto& s = state();
    if (s.lock_depth > 0) {
        _log.error("patient [{}] is locked, cannot change to [{}]", key_text(s.patient), unset_patient);
        return;
    }
    _log.info("explicitly unsetting current patient");
    if (!run_callbacks()) {
        _log.info("not unsetting current patient");
        return;
    }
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
    drop_patient();
    if (failure) std::rethrow_exception(failure);
}

void qzCurrentPatient::switch_to(std::shared_ptr<cPatient> patient, bool forced_reload)
{
    auto& s = state();
    if (s.lock_depth > 0) {
        _log.error("patient [{}] is locked, cannot change to [{}]", key_text(s.patient), key_text(patient));
        return;
    }
    if (!patient) {
        _log.error("cannot set active patient to [None], must be either None, -1 or cPatient");
        throw std::logic_error("active patient can only be set to None, -1 or a cPatient, not a null patient");
    }
    if (s.patient && s.patient->ID() == patient->ID() && !forced_reload) return;

    _log.info("patient change [{}] -> [{}] requested", key_text(s.patient), key_text(patient));
    if (!run_callbacks()) {
        _log.info("not changing current patient");
        return;
    }

    change_to(std::move(patient));
}

bool qzCurrentPatient::begin_switch(std::int64_t pk_identity, const cSwitchOptions& options)
{
    auto& s = state();
    if (s.lock_depth > 0) {
        _log.error("patient [{}] is locked, cannot change to [{}]", key_text(s.patient), pk_identity);
        return false;
    }
    if (s.patient && s.patient->ID() == pk_identity && !options.forced_reload) return false;
    _log.info("patient change [{}] -> [{}] requested", key_text(s.patient), pk_identity);
    if (!run_callbacks()) {
        _log.info("not changing current patient");
        return false;
    }
    return true;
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
    try {
        (void)qzCurrentPatient(make(), options);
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
