#pragma once
// What the editors of the record's structure store: a health issue, an
// episode, a hospital stay, a performed procedure. Each store is one unit
// of work: the item with what it needs made on the way (a new issue, an
// episode named for it) or nothing at all, so a refused store leaves the
// form to be saved again.
//
// The editors copy their fields into the input on the GUI thread and call
// the store on a worker. A conflict (the row changed elsewhere, a refused
// concurrent write) is the failure given back, with the server's words;
// database errors reach the caller after the rollback.

#include "qzDateTime.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEMRStructItemsProblems.hpp"
#include "qzResult.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qzEMRStructItemsStores {

// ---- a health issue --------------------------------------------------------------

struct cHealthIssueInput {
    // The issue changed; none: a new one for `pk_patient` under `encounter`.
    std::optional<qzEMRStructItems::cHealthIssue> existing{};
    std::int64_t pk_patient = 0;
    std::int64_t encounter = 0;
    std::string description{};
    std::optional<std::string> laterality{};
    std::optional<std::string> summary{};
    std::optional<std::string> certainty{};  // the classification's code
    std::optional<std::string> grouping{};
    std::optional<qzValue::cInterval> age_noted{};
    bool is_active = true;
    bool clinically_relevant = true;
    bool is_operation = false;
    bool is_confidential = false;
    bool is_cause_of_death = false;
};
qzResult::cResult<qzEMRStructItems::cHealthIssue> store_health_issue(const cHealthIssueInput& in);

// ---- an episode --------------------------------------------------------------------

struct cEpisodeInput {
    // The episode changed; none: a new row (even beside one of that name).
    std::optional<qzEMRStructItems::cEpisode> existing{};
    std::int64_t pk_patient = 0;
    std::int64_t encounter = 0;
    std::string description{};
    std::optional<std::string> summary{};
    std::optional<std::string> certainty{};
    bool is_open = true;
    // The issue it goes under: a stored one, or a new one of this name
    // made in the unit; neither: none.
    std::optional<std::int64_t> issue{};
    std::optional<std::string> new_issue{};
    // The issue's other running episode, closed in the same unit.
    std::optional<qzEMRStructItems::cEpisode> close_other{};
};
// The episode as stored, read back (for the fields the view computes).
qzResult::cResult<qzEMRStructItems::cEpisode> store_episode(const cEpisodeInput& in);

// ---- a hospital stay ---------------------------------------------------------------

struct cHospitalStayInput {
    // The stay changed; none: a new one under `encounter`.
    std::optional<qzEMRStructItems::cHospitalStay> existing{};
    std::int64_t encounter = 0;
    std::optional<std::string> hospital{};
    std::optional<qzDateTime::cDateTime> admission{};
    std::optional<qzDateTime::cDateTime> discharge{};
    // The episode: the one picked, else the patient's episode of this name
    // as it is (a typed name is taken as if picked), made closed when there
    // is none.
    std::optional<std::int64_t> episode{};
    std::string episode_name{};
};
qzResult::cResult<qzEMRStructItems::cHospitalStay> store_hospital_stay(const cHospitalStayInput& in);

// ---- a performed procedure ---------------------------------------------------------

struct cProcedureInput {
    // The procedure changed; none: a new one under `encounter`.
    std::optional<qzEMRStructItems::cPerformedProcedure> existing{};
    std::int64_t encounter = 0;
    // The place: a stay (its episode is the procedure's), else a text and
    // the episode picked.
    std::optional<std::int64_t> stay{};
    std::optional<std::string> location{};
    std::optional<std::int64_t> episode{};
    std::string procedure{};
    qzDateTime::cDateTime when{};
    std::optional<qzDateTime::cDateTime> end{};
    bool ongoing = false;
};
qzResult::cResult<qzEMRStructItems::cPerformedProcedure> store_procedure(const cProcedureInput& in);

}  // namespace qzEMRStructItemsStores
