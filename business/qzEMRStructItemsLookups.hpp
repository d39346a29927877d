#pragma once
// Look-ups of the clinical record's structure (module qzEMRStructItems) for
// the window's type-ahead fields and lists: the match providers of
// episodes, health issues, episode names and encounter types, the keys of a
// patient's issues, the encounters of a patient, the patient's hospital
// stays and the texts procedures and issues have been given. The providers copy
// themselves for the task runner's workers; the functions read the
// database and belong there (or on a worker of the caller's).

#include "qzEMRStructItems.hpp"
#include "qzMatchProvider.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace qzEMRStructItems {

// The context "pat" (a person key) that the patient's providers below
// narrow to; a key no patient has offers nothing.
inline constexpr std::int64_t k_no_patient_context = -1;

// The patient's episodes, the open ones first, each with its issue; a
// closed one marked " (closed)". Data: the episode key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> episode_match_provider();
// The patient's health issues, the active ones first; an inactive one
// marked " (inactive)". Data: the issue key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> health_issue_match_provider();
// The names episodes have had in any record.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> episode_description_match_provider();
// Encounter types by their translated and their own names. Data: the key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> encounter_type_match_provider();

// The names and groupings health issues have had in any record.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> health_issue_description_match_provider();
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> health_issue_grouping_match_provider();
// The patient's hospital stays by hospital, episode or issue, labelled
// "admission (hospital): episode (issue)". Data: the stay key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> hospital_stay_match_provider();
// The places procedures were done at and the texts of hospital stays.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> procedure_location_match_provider();
// The texts procedures have been given.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> performed_procedure_match_provider();

// The keys of the patient's health issues.
std::set<std::int64_t> health_issue_keys_of_patient(std::int64_t pk_patient);
// The patient's encounters by their start; with `episodes`, only those
// holding an item of one of them.
std::vector<cEncounter> get_patient_encounters(std::int64_t pk_patient,
                                               const std::optional<std::vector<std::int64_t>>& episodes = std::nullopt);

}  // namespace qzEMRStructItems
