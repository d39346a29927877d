#pragma once
// Further structures of the clinical record (module qzEMRStructItems):
// problems, hospital stays and performed procedures.
//
// A problem is what the progress-note editor lists as something the patient
// "has": every open episode and every clinically relevant health issue, as
// one read-only entry; on request also closed episodes and clinically
// irrelevant issues ("potential" problems). Notes are written against a
// problem, so problems convert back into episodes and issues.
//
// A hospital stay records an admission under an episode; a performed
// procedure records an intervention with its date, its end or ongoing state
// and its place, which is a hospital stay or a free text, never both.
//
// Database errors reach the caller.

#include "qzBusinessDBObject.hpp"
#include "qzEMRStructItems.hpp"
#include "qzPG2.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qzEMRStructItems {

// ---- problems --------------------------------------------------------------------

// What identifies a problem: the episode key is none for an issue, the
// issue key none for an episode without issue.
struct cProblemKey {
    std::int64_t pk_patient = 0;
    std::optional<std::int64_t> pk_health_issue{};
    std::optional<std::int64_t> pk_episode{};
};

// One row of clin.v_problem_list or, for a potential problem, of
// clin.v_potential_problem_list, with the column is_potential_problem. It
// cannot be changed.
class cProblem : public qzBusinessDBObject::cBusinessDBObject {
public:
    // qzExceptions::ConstructorError when the problem list has no such row
    // and, with try_potential_problems, neither has the potential one.
    explicit cProblem(const cProblemKey& key, bool try_potential_problems = false);

    cProblemKey key() const;
    // "episode" or "issue".
    std::string type() const;
    bool is_potential_problem() const;
    std::string diagnostic_certainty_description() const;
    std::optional<qzValue::cValue> get_patient() const override;

    static const qzBusinessDBObject::cClassInfo& info();
    static const qzBusinessDBObject::cClassInfo& potential_info();

private:
    cProblem(const qzBusinessDBObject::cClassInfo& info, const qzBusinessDBObject::cPrimaryKey& pk);
};

// The problem of an episode; closed episodes are looked for among the
// potential problems only with allow_closed.
cProblem episode2problem(const cEpisode& episode, bool allow_closed = false);
// The problem of an issue; irrelevant issues only with allow_irrelevant.
cProblem health_issue2problem(const cHealthIssue& health_issue, bool allow_irrelevant = false);

using cProblemLike = std::variant<cProblem, cEpisode, cHealthIssue>;
// An episode unchanged, the episode of a problem of type "episode"; else
// std::invalid_argument "cannot convert [%s] to episode" (the type error).
cEpisode problem2episode(const cProblemLike& problem);
// An issue unchanged, the issue of a problem of type "issue"; else
// std::invalid_argument "cannot convert [%s] to health issue".
cHealthIssue problem2issue(const cProblemLike& problem);

// ---- hospital stays ----------------------------------------------------------------

// One row of clin.v_pat_hospital_stays.
class cHospitalStay : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cHospitalStay(std::int64_t pk_hospital_stay);
    explicit cHospitalStay(cRowBundle row);

    std::int64_t pk() const;
    std::optional<qzValue::cValue> get_patient() const override;
    // "<margin><admission>[ - <discharge>][ (<hospital>)]: »<episode>«",
    // dates as "%Y %b %d".
    std::string format(std::size_t left_margin = 0) const;

    static const qzBusinessDBObject::cClassInfo& info();
};

// The patient's stays by admission.
std::vector<cHospitalStay> get_patient_hospital_stays(std::int64_t patient);
// A new stay under the episode; the caller fills in and saves admission,
// discharge and hospital.
cHospitalStay create_hospital_stay(std::int64_t encounter, std::int64_t episode);
bool delete_hospital_stay(std::int64_t pk_hospital_stay);

// ---- performed procedures ------------------------------------------------------------

// One row of clin.v_pat_procedures. Its place is a hospital stay or a free
// text: setting a stay clears the text, setting a non-blank text clears the
// stay, and the store statement keeps it so.
class cPerformedProcedure : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cPerformedProcedure(std::int64_t pk_procedure);
    explicit cPerformedProcedure(cRowBundle row);

    void write_field(const std::string& name, const qzValue::cValue& value) override;
    std::int64_t pk() const;
    std::optional<qzValue::cValue> get_patient() const override;
    // "<margin><date>[ (ongoing)| - <end>], <place>: <procedure>[ (<episode>)]";
    // the place of a procedure during a stay is the stay's hospital.
    std::string format(std::size_t left_margin = 0, bool include_episode = true) const;

    static const qzBusinessDBObject::cClassInfo& info();
};

// The patient's procedures by date performed.
std::vector<cPerformedProcedure> get_performed_procedures(std::int64_t patient);

struct cCreateProcedureOptions {
    std::optional<std::string> location{};        // free-text place; blank stored as none
    std::optional<std::int64_t> hospital_stay{};  // or the stay it took place in
    std::optional<std::string> procedure{};       // the text; blank stored as none
};
// std::invalid_argument "a procedure takes place either during a hospital
// stay or at a location, not both" when both a stay and a non-blank
// location are given (nothing is stored).
cPerformedProcedure create_performed_procedure(std::int64_t encounter, std::int64_t episode,
                                               const cCreateProcedureOptions& options = {});
bool delete_performed_procedure(std::int64_t pk_procedure);

}  // namespace qzEMRStructItems
