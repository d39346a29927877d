#pragma once
// The patient and the active patient.
//
// A patient (cPatient) is a person who owns, while active, his clinical
// record and document folder. The holder qzCurrentPatient is the one place
// that knows who the active patient is; a change of patient is a guarded
// sequence:
//   - a lock (nested, counted) refuses every change, unsetting included;
//   - pre-selection callbacks may veto (unsaved notes, an encounter to
//     complete first);
//   - "pre_patient_selection" lets views store their edits while the old
//     patient is still active;
//   - the new patient's clinical record is opened before anyone is told;
//   - "post_patient_selection" makes the views, the title and the
//     notification listener follow.
// Both selection events (qzDispatcher::cPatientChanging, cPatientSelected)
// carry the 64-bit key, none when there is no patient, and come from
// holder_sender(). The lock events cPatientLocked and cPatientUnlocked
// carry nothing.
//
// A switch that fails after "pre_patient_selection" has gone out (the
// record cannot be opened) leaves no patient active and sends
// "post_patient_selection" without key, so that the views agree with the
// holder; the error then reaches the caller.
//
// When another workstation changes the active person (identity_mod_db,
// name_mod_db), the patient's row is read again on a worker and taken on
// the GUI thread, unless the active patient changed meanwhile; a patient
// holding unsaved changes stays as it is. The views that show the row hear
// qzDispatcher::cPatientReread once it is taken.
//
// The holder carries no lock: switches, callbacks and signals run in the
// thread that asks, which must be the GUI thread (other threads queue their
// request there). A callback that must read or store first answers later,
// from its task's answer: the change waits for it without the GUI thread
// waiting, and no second change starts meanwhile.
//
// The clinical record and the document folder come with their own modules
// and are opened through the openers below; the document folder's opener is
// installed by the documents module.

#include "qzBorg.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzPerson.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzClinicalRecord {
class cClinicalRecord;
}
namespace qzDocuments {
class cDocumentFolder;
}

namespace qzPerson {

class cPatient;

// ---- seams to the clinical record and the document folder ----------------------------

// Opens the record of the patient; by default a qzClinicalRecord record of
// the patient's key, cleaned up with the patient. Tests install their own;
// an empty opener leaves none. Its errors reach get_emr's caller. The
// cleaner, when given, runs when the patient is cleaned up.
using cEmrOpener = std::function<std::shared_ptr<qzClinicalRecord::cClinicalRecord>(cPatient&)>;
using cEmrCleaner = std::function<void(qzClinicalRecord::cClinicalRecord&)>;
void set_emr_opener(cEmrOpener opener, cEmrCleaner cleaner = {});
// Whether the default opener is installed, so that the GUI may open the
// record itself, in the halves of qzClinicalRecord::begin_opening, on a
// worker, and hand it to the switch (qzCurrentPatient::complete_switch).
bool default_emr_opener_installed();
// The default opener and cleaner again.
void reset_emr_opener();

// By default the qzDocuments folder of the patient's key.
using cDocumentFolderOpener = std::function<std::shared_ptr<qzDocuments::cDocumentFolder>(cPatient&)>;
using cDocumentFolderCleaner = std::function<void(qzDocuments::cDocumentFolder&)>;
void set_document_folder_opener(cDocumentFolderOpener opener, cDocumentFolderCleaner cleaner = {});

// get_emr while another thread is opening the record: "cannot access EMR".
class cEmrAccessError : public std::runtime_error {
public:
    explicit cEmrAccessError(const std::string& msg) : std::runtime_error(msg) {}
};

// ---- the patient ------------------------------------------------------------------------

// Held through shared_ptr (the holder shares it with the views); not
// copyable, as a copy would share nothing of the record it owns.
class cPatient : public cIdentity, public std::enable_shared_from_this<cPatient> {
public:
    explicit cPatient(cRowBundle row);
    // The person as a patient, from the row it was read with (a search's
    // row keeps its extra columns); nothing is read again.
    explicit cPatient(const cIdentity& person);
    ~cPatient() override;
    // The person of that key as a patient, read on the calling thread;
    // qzExceptions::NoSuchBusinessObjectError when there is none.
    static std::shared_ptr<cPatient> load_shared(std::int64_t pk_identity);
    // The person as a shared patient without a read: a cPatient already
    // shared is itself, any other person a new cPatient of its row.
    static std::shared_ptr<cPatient> of_person(const cIdentity& person);
    cPatient(const cPatient&) = delete;
    cPatient& operator=(const cPatient&) = delete;

    // Opened once through the installed opener and kept; the same object on
    // every call. Never waits: cEmrAccessError while another thread is
    // opening it. An opener that fails leaves nothing cached (the next call
    // tries again); std::logic_error when no opener is installed.
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> get_emr();
    // Takes a record opened elsewhere (on a worker) as the one get_emr
    // returns; a record already held stays.
    void adopt_emr(std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr);
    // Likewise, through the folder's opener; waits for another thread that
    // is opening it.
    std::shared_ptr<qzDocuments::cDocumentFolder> get_document_folder();

    // Cleans up the cached record and folder (they stay cached: the same
    // patient made active again keeps them), then the person. Any thread.
    void cleanup() override;

private:
    std::mutex m_emr_access;  // only ever try-locked
    std::mutex m_folder_access;
    mutable std::mutex m_cache;  // guards the two pointers, held briefly
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> m_emr;
    std::shared_ptr<qzDocuments::cDocumentFolder> m_folder;
};

// ---- the active patient -------------------------------------------------------------------

// A pre-selection callback's answer: true lets the change go on, false
// stops it. Given once, on the GUI thread, at once or later: after a
// question to the user, after a store on a worker. An answer that is never
// given (every copy of it dropped) stops the change, as a refusal.
using cPreSelectionAnswer = std::function<void(bool)>;
// Called before each change while a patient is active, with the answer to
// give; an exception vetoes the change.
using cPreSelectionCallback = std::function<void(cPreSelectionAnswer answer)>;

struct cSwitchOptions {
    // Run the whole change even for the active person, so that every view
    // reloads.
    bool forced_reload = false;
    // Called once the change is over (the checks may answer later): true
    // when it was made, refused (locked, vetoed, checks already running)
    // or not needed; false when it failed. GUI thread.
    std::function<void(bool)> done{};
};

struct cCurrentPatientState {
    cCurrentPatientState();
    std::shared_ptr<cPatient> patient;  // null: no patient active
    int lock_depth = 0;
    struct cCallback {
        cPreSelectionCallback fn;
        std::string name;
    };
    std::vector<cCallback> callbacks;  // in order of registration, never removed
    // The callbacks of a change are being asked: no other change starts.
    bool checking = false;
};

// The argument that unsets the active patient.
inline constexpr int unset_patient = -1;

class qzCurrentPatient : public qzBorg::cBorg<cCurrentPatientState> {
public:
    // Access only.
    qzCurrentPatient();
    // Makes `patient` the active patient (see above). Refused while locked,
    // while the checks of another change run, or vetoed: logged, nothing
    // changes. The same person again changes nothing unless forced. The
    // change is made once every callback agreed: here when they answer at
    // once (an error then reaches the caller), else later (an error then
    // is logged, and options.done hears it). A null pointer is no patient:
    // std::logic_error.
    explicit qzCurrentPatient(std::shared_ptr<cPatient> patient, const cSwitchOptions& options = {});
    // unset_patient unsets the active patient (refused and checked as a
    // change); another number raises std::logic_error.
    explicit qzCurrentPatient(int unset, const cSwitchOptions& options = {});

    // Whether a patient is active.
    bool connected() const;
    // Null when no patient is active.
    const std::shared_ptr<cPatient>& patient() const;
    std::optional<std::int64_t> pk_identity() const;

    bool locked() const;
    // true: one level deeper and "patient_locked"; false: one level less
    // and "patient_unlocked", except at depth 0 (logged, nothing sent).
    void set_locked(bool locked);
    // Back to depth 0 at once, with "patient_unlocked".
    void force_unlock();

    // The callbacks of a change are being asked (a dialog may be up, a store
    // on its way): the window waits with its close.
    bool checking() const;

    // The switch in steps, for a GUI that opens the record on a worker
    // between them (qzPatSearchWidgets::set_active_patient). GUI thread.
    // `then` hears whether a switch to the person may go on: false at once
    // when locked, when the person is already active (unless forced), or
    // while the checks of another change run (this request is dropped);
    // else once the pre-selection callbacks have answered (asked here, once
    // for the switch): false when one vetoed.
    void begin_switch(std::int64_t pk_identity, const cSwitchOptions& options, std::function<void(bool)> then);
    // The switch itself to `patient`, whose record `make_record` makes once
    // the holder holds it (the record's own signals then follow the
    // pre-selection signal, as with the opener); none: the opener opens it.
    // False when a lock was taken meanwhile (nothing changes). Errors as
    // the constructor's.
    bool complete_switch(std::shared_ptr<cPatient> patient,
                         const std::function<std::shared_ptr<qzClinicalRecord::cClinicalRecord>()>& make_record);

    // `name` is for the log. An empty callable raises std::invalid_argument.
    void register_pre_selection_callback(cPreSelectionCallback callback, std::string name = {});

    // The active patient's field; NULL when no patient is active.
    qzValue::cValue read_field(const std::string& name) const;
    qzValue::cValue operator[](const std::string& name) const { return read_field(name); }
    // Writes the active patient's field; nothing when no patient is active.
    void write_field(const std::string& name, const qzValue::cValue& value);

    // The sender of both selection signals.
    static qzDispatcher::cSender holder_sender();

protected:
    explicit qzCurrentPatient(cCurrentPatientState& own) : cBorg(own) {}

private:
    void switch_to(std::shared_ptr<cPatient> patient, const cSwitchOptions& options);
    // The change after the checks: the pre-selection signal, the old
    // patient cleaned up, the new one held with its record, the selection
    // signal; the holder unset when that fails.
    void change_to(std::shared_ptr<cPatient> patient,
                   const std::function<std::shared_ptr<qzClinicalRecord::cClinicalRecord>()>& make_record = {});
    void unset(const cSwitchOptions& options);
    // Logs and says so when the checks of another change are running.
    bool refuse_while_checking(const std::string& to) const;
    // Asks the callbacks in order, each after the one before agreed;
    // `then` hears whether all did. At once without an active patient.
    void run_callbacks(std::function<void(bool)> then);
    // Holds no patient and tells the views so; the tail of unsetting.
    void drop_patient();
};

// ---- entry for the GUI ------------------------------------------------------------------------

// Makes the person the active patient:
//   a cPatient (shared)        itself
//   a cIdentity                a new cPatient of its pk_identity (a shared
//                              cPatient passed this way: itself)
//   a cStaff                   a new cPatient of the staff row's pk_identity
//   a qzCurrentPatient         its held patient
//   unset_patient              unsets
// Another number raises std::invalid_argument "<patient> must be either -1, cPatient, cStaff,
// cIdentity or qzCurrentPatient instance, is: ...". Any error while
// switching is logged and gives false; a switch refused by the lock or
// vetoed is no error: true, and the active patient stays. A switch whose
// checks answer later gives true and completes then; options.done hears
// how it ended.
bool set_active_patient(std::shared_ptr<cPatient> patient, const cSwitchOptions& options = {});
bool set_active_patient(const cIdentity& person, const cSwitchOptions& options = {});
bool set_active_patient(const cStaff& staff, const cSwitchOptions& options = {});
bool set_active_patient(const qzCurrentPatient& holder, const cSwitchOptions& options = {});
bool set_active_patient(int unset, const cSwitchOptions& options = {});

}  // namespace qzPerson
