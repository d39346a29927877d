#pragma once
// The external sources of persons a practice configures: xDT files of other
// practice software (the MCS/Isynet BDT files and the configured xDT
// profiles), PracSoft PATIENTS.IN files, the card reader's spool directory
// and Medical Manager MSVA files. Each loader gathers the person records of
// its source with the label the user sees; the patient search dialogs list
// them and take the chosen one through candidates, activation, the extra
// data and the deletion from the source.
//
// Loaders never stop at a bad file: they tell the user through the
// reporter (the GUI passes its message boxes), log it and go on.

#include "qzCfg2.hpp"
#include "qzPersonDTO.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qzExternalPersonSources {

// A person record read from outside and the label of its source.
struct cSourceRecord {
    std::shared_ptr<qzPerson::cDTO_person> dto;
    std::string source;
};

// What the user is told about a file that failed: an information or an
// error box with caption and text (already translated and filled).
struct cReporter {
    std::function<void(const std::string& caption, const std::string& text)> info{};
    std::function<void(const std::string& caption, const std::string& text)> error{};
};

struct cSourceOptions {
    // Where drive letters exist, their roots ("c:\\" .. "z:\\"); empty
    // elsewhere, so that nothing is looked for on them.
    std::vector<std::filesystem::path> drive_roots = default_drive_roots();
    // The card reader's spool directory; none: the stored setting
    // DE.KVK.spool_dir of the active workplace.
    std::optional<std::filesystem::path> kvk_spool_dir{};
    cReporter reporter{};

    static std::vector<std::filesystem::path> default_drive_roots();
};

// "~" at the start replaced by the home directory, then made absolute.
std::filesystem::path expand_user_path(const std::string& path);

std::vector<cSourceRecord> load_persons_from_xdt(const cSourceOptions& options = {});
std::vector<cSourceRecord> load_persons_from_pracsoft_au(const cSourceOptions& options = {});
std::vector<cSourceRecord> load_persons_from_kvks(const cSourceOptions& options = {});
std::vector<cSourceRecord> load_persons_from_ca_msva(const cSourceOptions& options = {});
// All of them, in this order: xDT, PracSoft, cards, MSVA.
std::vector<cSourceRecord> load_persons_from_external_sources(const cSourceOptions& options = {});

// ---- taking a person from the external sources -------------------------------

// What the taking needs of the GUI; every part may be left empty where the
// caller has no use for it (no pick: the first entry is taken).
struct cTakeOptions {
    bool search_immediately = false;    // a single record is taken without asking
    bool activate_immediately = false;  // the chosen person becomes the active patient
    // The records to choose from, the index of the chosen one; none: cancelled.
    std::function<std::optional<std::size_t>(const std::vector<cSourceRecord>&)> pick_record{};
    // The same for several candidate persons.
    std::function<std::optional<std::size_t>(std::vector<qzPerson::cIdentity>&)> pick_person{};
    // Makes the person the active patient and answers whether it did
    // (false: refused), at once or later (a switch that opens the record on
    // a worker); an answer never given ends the taking with nothing taken.
    std::function<void(const qzPerson::cIdentity&, std::function<void(bool)> answer)> activate{};
    // The active patient, if any.
    std::function<std::optional<qzPerson::cIdentity>()> active_patient{};
    // A status-bar text; `beep` as the status signal takes it.
    std::function<void(const std::string& text, bool beep)> status{};
    // True once the taking was given up (its caller has gone or started
    // something else): it then ends at its next step without a word and
    // without calling `taken`.
    std::function<bool()> given_up{};
    cSourceOptions sources{};
};

// What a taking ends with: the person taken, none when there was nothing to
// take, the user cancelled, or creating or activating the person failed
// (each told).
using cTaken = std::function<void(std::optional<qzPerson::cIdentity>)>;

// Takes one person from the records the sources gave (read them on a
// worker: load_persons_from_external_sources): the record chosen, its
// candidate persons (searched for, and created when none matches, on a
// worker), the person chosen among them, activated when asked, its extra
// data imported and the record removed from its source (on a worker); then
// `taken`, on the GUI thread. Nothing to take, or a pick cancelled, calls
// `taken` before this returns.
void take_person_from_records(const std::vector<cSourceRecord>& records, const cTakeOptions& options,
                              cTaken taken);

}  // namespace qzExternalPersonSources
