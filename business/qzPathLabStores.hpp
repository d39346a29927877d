#pragma once
// What the editors of the Measurements page store, each in one unit of
// work: a result with what it needs made on the way (a test type typed by
// name, an episode named for it) and its review, a test type with its
// laboratory, a laboratory; or nothing at all, so a refused store leaves
// the form to be saved again.
//
// The editors copy their fields into the input on the GUI thread and call
// the store on a worker. A conflict (the row changed elsewhere, a refused
// concurrent write) is the failure given back, with the server's words;
// database errors reach the caller after the rollback.

#include "qzDateTime.hpp"
#include "qzPathLab.hpp"
#include "qzResult.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qzPathLabStores {

// ---- a result ---------------------------------------------------------------------

struct cResultInput {
    // The result changed; none: a new one under `encounter`.
    std::optional<qzPathLab::cTestResult> existing{};
    std::int64_t encounter = 0;  // a new result's, and a new episode's
    // The episode picked, else the patient's episode of this name as it is
    // (a typed name is taken as if picked), made closed when there is none.
    std::optional<std::int64_t> episode{};
    std::string episode_name{};
    // The type picked, else one of this name and unit, made when missing.
    std::optional<std::int64_t> type{};
    std::string type_name{};
    std::optional<std::string> unit{};
    // The value: a number, or else a text.
    std::optional<qzValue::cNumeric> value_num{};
    std::optional<std::string> value_alpha{};
    qzDateTime::cDateTime when{};
    std::int64_t reviewer = 0;
    std::optional<std::string> abnormality_indicator{}, note_test_org{}, comment{}, normal_range{}, target_range{},
        norm_ref_group{};
    std::optional<qzValue::cNumeric> normal_min{}, normal_max{}, target_min{}, target_max{};
    std::optional<qzPathLab::cReviewOptions> review{};  // signed off with the store
};
// The result as stored, read back.
qzResult::cResult<qzPathLab::cTestResult> store_result(const cResultInput& in);

// ---- a test type ------------------------------------------------------------------

struct cMeasurementTypeInput {
    // The type changed; none: the type of that laboratory, abbreviation
    // and name, else a new one (a type found keeps its LOINC code and
    // comment unless new ones are given).
    std::optional<qzPathLab::cMeasurementType> existing{};
    // The laboratory: the one picked (given a comment, that laboratory
    // takes it), else the one of this name (none: the in-house one), made
    // when missing.
    std::optional<std::int64_t> lab{};
    std::optional<std::string> lab_name{};
    std::optional<std::string> lab_comment{};
    std::string abbrev{};
    std::string name{};
    std::optional<std::string> unit{};
    std::optional<std::string> loinc{};  // the code picked
    bool loinc_emptied = false;          // a changed type's code is removed
    std::optional<std::string> comment{};
};
// The type as stored, read back.
qzResult::cResult<qzPathLab::cMeasurementType> store_measurement_type(const cMeasurementTypeInput& in);

// ---- a laboratory -----------------------------------------------------------------

struct cTestOrgInput {
    // The laboratory changed (its name, contact and comment as given);
    // none: the one picked by name, else a new one of that name, whose
    // contact and comment change only where the form says something.
    std::optional<qzPathLab::cTestOrg> existing{};
    std::optional<std::int64_t> picked{};
    std::string name{};
    std::optional<std::string> contact{};
    std::optional<std::string> comment{};
};
// The laboratory as stored, read back.
qzResult::cResult<qzPathLab::cTestOrg> store_test_org(const cTestOrgInput& in);

}  // namespace qzPathLabStores
