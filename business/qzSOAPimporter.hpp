#pragma once
// The hand-over of notes from a progress-note editor: a bundle of entries,
// each one new note of the active patient under an episode and an
// encounter. The editor builds one bundle per save; the importer checks the
// whole bundle and stores it in one transaction, all of it or nothing, so
// that a refused or failed bundle can be saved again as it is.
//
// GUI thread (it reads the active patient). Database errors other than a
// refused write reach the caller, after the rollback.

#include "qzPG2Params.hpp"
#include "qzResult.hpp"
#include "qzUnitOfWork.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzSOAPimporter {

// The names of the entry's parts, shared with the editor (and used in the
// log and in error texts).
inline constexpr std::string_view soap_bundle_SOAP_CAT_KEY = "soap";
inline constexpr std::string_view soap_bundle_TYPES_KEY = "types";
inline constexpr std::string_view soap_bundle_TEXT_KEY = "text";
inline constexpr std::string_view soap_bundle_CLIN_CTX_KEY = "clin_context";
inline constexpr std::string_view soap_bundle_TYPE_KEY = "type";
inline constexpr std::string_view soap_bundle_EPISODE_ID_KEY = "episode_id";
inline constexpr std::string_view soap_bundle_ENCOUNTER_ID_KEY = "encounter_id";
inline constexpr std::string_view soap_bundle_STAFF_ID_KEY = "staff_id";
// Administrative notes cannot be imported.
inline const std::vector<std::string> soap_bundle_SOAP_CATS = {"s", "o", "a", "p"};

struct cClinContext {
    std::optional<std::int64_t> episode_id{};    // mandatory
    std::optional<std::int64_t> encounter_id{};  // none: the active encounter
    std::optional<std::int64_t> staff_id{};      // carried along, not used
};

// A part left none is a missing key.
struct cSoapEntry {
    std::optional<std::string> soap{};
    std::vector<std::string> types{};  // carried along, not used
    std::optional<std::string> text{};
    std::optional<cClinContext> clin_context{};
};
using cSoapBundle = std::vector<cSoapEntry>;

// What an import did with the bundle's notes (blank texts count as neither).
struct cImported {
    std::size_t stored = 0;          // new in the record
    std::size_t already_stored = 0;  // found there: by an earlier import, or another workstation's just now
};

class cSOAPImporter {
public:
    // Stores every entry as a note of the active patient (blank texts store
    // nothing; a note identical to one in the same encounter, episode and
    // category is not stored again but counted as already stored), then
    // sends clin_item_updated, also for an empty bundle. Nothing is stored,
    // and the failure says why, when no patient is active, when an entry is
    // malformed (a missing part, a category other than s, o, a, p, no
    // episode), when an episode or encounter does not exist or belongs to
    // another patient, or when the server keeps refusing the write for
    // other workstations writing the same rows.
    qzResult::cResult<cImported> import_soap(const cSoapBundle& bundle) const;

    // The same checks and stores as steps of the caller's unit, for an
    // editor that stores more with the notes (a new episode, data of its
    // own): the caller commits, and sends clin_item_updated after it. The
    // patient and the encounter of entries without one are given, so that
    // it runs on a worker. A failure leaves the unit to be dropped; a
    // conflict is the unit's own (eFailure::conflict).
    qzResult::cResult<cImported> import_soap(qzUnitOfWork::cUnitOfWork& unit, const cSoapBundle& bundle,
                                             std::int64_t pk_patient, std::int64_t active_encounter) const;
};

// The statement that stores one note unless its encounter, episode and
// category hold the same text already (compared as the notes' unique index
// compares them); it returns a row when it stored. Exposed for tests.
qzPG2::cQuery store_note_unless_stored(std::int64_t encounter, std::int64_t episode, const std::string& soap_cat,
                                       const std::string& text);

}  // namespace qzSOAPimporter
