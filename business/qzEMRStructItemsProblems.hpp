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
// The classes are typed records (qzRecord). Database errors reach the
// caller.

#include "qzBusinessDBObject.hpp"
#include "qzDateTime.hpp"
#include "qzEMRStructItems.hpp"
#include "qzPG2.hpp"
#include "qzRecord.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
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

// The views of both lists, as one: the rows of the problem list with
// is_potential_problem false, those of the potential one with it true.
inline constexpr std::string_view k_problem_lists =
    "(SELECT *, false AS is_potential_problem FROM clin.v_problem_list"
    " UNION ALL SELECT *, true FROM clin.v_potential_problem_list) AS problems";

// The rows of both lists of one patient (%(pat)s), read from the tables
// by her encounters' keys: filtering the views by patient made the server
// read every episode and issue of the practice. A "WITH" whose last part,
// "problems",
// has the columns of k_problem_lists and the episode's or issue's change
// time ("modified") and the issue's name ("issue"); closed episodes and
// irrelevant issues are in when the booleans %(closed)s and
// %(irrelevant)s are.
inline constexpr std::string_view k_patients_problems =
    "WITH enc AS (SELECT pk FROM clin.encounter WHERE fk_patient = %(pat)s),"
    " eps AS (SELECT ep.* FROM clin.episode ep WHERE ep.fk_encounter = ANY (ARRAY(SELECT pk FROM enc))),"
    " his AS (SELECT hi.* FROM clin.health_issue hi WHERE hi.fk_encounter = ANY (ARRAY(SELECT pk FROM enc))),"
    " problems AS ("
    "  SELECT %(pat)s::integer AS pk_patient, ep.fk_health_issue AS pk_health_issue, ep.pk AS pk_episode,"
    "    ep.description AS problem, 'episode'::text AS type, ep.is_open AS problem_active,"
    "    coalesce(hi.clinically_relevant, true) AS clinically_relevant, ep.summary,"
    "    ep.diagnostic_certainty_classification, NOT ep.is_open AS is_potential_problem,"
    "    ep.modified_when AS modified, hi.description AS issue"
    "    FROM eps ep LEFT JOIN clin.health_issue hi ON hi.pk = ep.fk_health_issue"
    "   WHERE ep.is_open OR %(closed)s"
    "  UNION ALL"
    "  SELECT %(pat)s::integer, hi.pk, NULL::integer, hi.description, 'issue'::text, hi.is_active,"
    "    hi.clinically_relevant, hi.summary, hi.diagnostic_certainty_classification,"
    "    NOT hi.clinically_relevant, hi.modified_when, hi.description"
    "    FROM his hi WHERE hi.clinically_relevant OR %(irrelevant)s)";

// One row of clin.v_problem_list or, for a potential problem, of
// clin.v_potential_problem_list. It cannot be changed.
class cProblem : public qzRecord::cRowRecord<cProblem> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cProblem", .view = k_problem_lists};
    static constexpr auto fields = std::tuple{
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::read_only<"pk_health_issue", std::optional<std::int64_t>>(),
        qzRecord::read_only<"pk_episode", std::optional<std::int64_t>>(),
        qzRecord::read_only<"problem", std::string>(),
        qzRecord::read_only<"type", std::string>(),
        qzRecord::read_only<"problem_active", bool>(),
        qzRecord::read_only<"clinically_relevant", bool>(),
        qzRecord::read_only<"summary", std::optional<std::string>>(),
        qzRecord::read_only<"diagnostic_certainty_classification", std::optional<std::string>>(),
        qzRecord::read_only<"is_potential_problem", bool>()};
    QZ_FIELD_READ(pk_patient)
    QZ_FIELD_READ(pk_health_issue)
    QZ_FIELD_READ(pk_episode)
    QZ_FIELD_READ(problem)
    QZ_FIELD_READ(type)
    QZ_FIELD_READ(problem_active)
    QZ_FIELD_READ(clinically_relevant)
    QZ_FIELD_READ(summary)
    QZ_FIELD_READ(diagnostic_certainty_classification)
    QZ_FIELD_READ(is_potential_problem)

    explicit cProblem(qzPG2::cRow row) : cRowRecord(std::move(row)) {}

    // The problem of that key from the problem list or, with
    // try_potential_problems, from the potential one when the list has
    // none; none when neither has it.
    static std::optional<cProblem> load(const cProblemKey& key, bool try_potential_problems = false);
    // load(), with no row as qzExceptions::ConstructorError.
    static cProblem load_existing(const cProblemKey& key, bool try_potential_problems = false);

    cProblemKey key() const;
    std::string diagnostic_certainty_description() const;
    // "[cProblem:<type> <problem>]", for messages.
    std::string to_text() const;
};

// The patient's problems from the problem list (and the potential ones of
// the types asked for), each list by name, then episode key (issues first).
struct cProblemsQuery {
    std::int64_t pk_patient = 0;
    bool include_closed_episodes = false;
    bool include_irrelevant_issues = false;
};
std::vector<cProblem> get_problems_of_patient(const cProblemsQuery& query);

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

// One row of clin.v_pat_hospital_stays. A blank hospital is stored as
// NULL.
class cHospitalStay : public qzRecord::cRecord<cHospitalStay> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cHospitalStay", .view = "clin.v_pat_hospital_stays", .table = "clin.hospital_stay"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_hospital_stay", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::updatable<"pk_encounter", std::int64_t>({.column = "fk_encounter", .value = "{}::integer"}),
        qzRecord::updatable<"pk_episode", std::int64_t>({.column = "fk_episode", .value = "{}::integer"}),
        qzRecord::returned<"episode", std::string>(
            {.value = "(SELECT description FROM clin.episode WHERE pk = fk_episode)"}),
        qzRecord::returned<"pk_health_issue", std::optional<std::int64_t>>(
            {.value = "(SELECT fk_health_issue FROM clin.episode WHERE pk = fk_episode)"}),
        qzRecord::returned<"health_issue", std::optional<std::string>>(
            {.value = "(SELECT hi.description FROM clin.episode ep JOIN clin.health_issue hi "
                      "ON hi.pk = ep.fk_health_issue WHERE ep.pk = fk_episode)"}),
        qzRecord::updatable<"admission", qzDateTime::cDateTime>({.column = "clin_when", .value = "{}::timestamptz"}),
        qzRecord::updatable<"discharge", std::optional<qzDateTime::cDateTime>>({.value = "{}::timestamptz"}),
        qzRecord::updatable<"hospital", std::optional<std::string>>(
            {.column = "narrative", .value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::returned<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::returned<"row_version", std::int64_t>(),
        qzRecord::version<"xmin_hospital_stay">()};
    QZ_FIELD(pk_hospital_stay)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(pk_episode)
    QZ_FIELD(episode)
    QZ_FIELD(pk_health_issue)
    QZ_FIELD(health_issue)
    QZ_FIELD(admission)
    QZ_FIELD(discharge)
    QZ_FIELD(hospital)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)

    explicit cHospitalStay(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_hospital_stay(); }
    std::optional<qzValue::cValue> get_patient() const override;
    // "<margin><admission>[ - <discharge>][ (<hospital>)]: »<episode>«",
    // dates as "%Y %b %d".
    std::string format(std::size_t left_margin = 0) const;
};

// The patient's stays by admission.
std::vector<cHospitalStay> get_patient_hospital_stays(std::int64_t patient);
// A new stay under the episode, admitted now; the caller fills in and
// saves admission, discharge and hospital. In the caller's unit, or at
// once.
cHospitalStay create_hospital_stay(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter, std::int64_t episode);
cHospitalStay create_hospital_stay(std::int64_t encounter, std::int64_t episode);
// False when a procedure still refers to the stay (nothing is deleted).
bool delete_hospital_stay(std::int64_t pk_hospital_stay);

// ---- performed procedures ------------------------------------------------------------

// One row of clin.v_pat_procedures. Its place is a hospital stay or a free
// text: setting a stay clears the text, setting a non-blank text clears the
// stay, and the store statement keeps it so. Blank texts are stored as
// NULL.
class cPerformedProcedure : public qzRecord::cRecord<cPerformedProcedure> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cPerformedProcedure", .view = "clin.v_pat_procedures", .table = "clin.procedure"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_procedure", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::updatable<"pk_encounter", std::int64_t>({.column = "fk_encounter", .value = "{}::integer"}),
        qzRecord::updatable<"pk_episode", std::int64_t>({.column = "fk_episode", .value = "{}::integer"}),
        qzRecord::returned<"episode", std::string>(
            {.value = "(SELECT description FROM clin.episode WHERE pk = fk_episode)"}),
        qzRecord::returned<"pk_health_issue", std::optional<std::int64_t>>(
            {.value = "(SELECT fk_health_issue FROM clin.episode WHERE pk = fk_episode)"}),
        qzRecord::returned<"health_issue", std::optional<std::string>>(
            {.value = "(SELECT hi.description FROM clin.episode ep JOIN clin.health_issue hi "
                      "ON hi.pk = ep.fk_health_issue WHERE ep.pk = fk_episode)"}),
        qzRecord::updatable<"clin_when", qzDateTime::cDateTime>({.value = "{}::timestamptz"}),
        qzRecord::updatable<"clin_end", std::optional<qzDateTime::cDateTime>>({.value = "{}::timestamptz"}),
        qzRecord::updatable<"is_ongoing", bool>({.value = "{}::boolean"}),
        // A stay set wins over a place text, so a stored procedure never
        // has both.
        qzRecord::updatable<"clin_where", std::optional<std::string>>(
            {.value = "CASE WHEN %(pk_hospital_stay)s::integer IS NULL THEN qz.nullify_empty_string({}::text) END"}),
        qzRecord::updatable<"pk_hospital_stay", std::optional<std::int64_t>>(
            {.column = "fk_hospital_stay", .value = "{}::integer"}),
        qzRecord::returned<"hospital", std::optional<std::string>>(
            {.value = "(SELECT narrative FROM clin.hospital_stay WHERE pk = fk_hospital_stay)"}),
        qzRecord::updatable<"performed_procedure", std::optional<std::string>>(
            {.column = "narrative", .value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::read_only<"soap_cat", std::optional<std::string>>(),
        qzRecord::returned<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::returned<"row_version", std::int64_t>(),
        qzRecord::version<"xmin_procedure">()};
    QZ_FIELD(pk_procedure)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(pk_episode)
    QZ_FIELD(episode)
    QZ_FIELD(pk_health_issue)
    QZ_FIELD(health_issue)
    QZ_FIELD(clin_when)
    QZ_FIELD(clin_end)
    QZ_FIELD(is_ongoing)
    QZ_FIELD(clin_where)
    QZ_FIELD(pk_hospital_stay)
    QZ_FIELD(hospital)
    QZ_FIELD(performed_procedure)
    QZ_FIELD(soap_cat)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)

    explicit cPerformedProcedure(cRowBundle row) : cRecord(std::move(row)) {}

    void write_field(const std::string& name, const qzValue::cValue& value) override;
    std::int64_t pk() const { return pk_procedure(); }
    std::optional<qzValue::cValue> get_patient() const override;
    // "<margin><date>[ (ongoing)| - <end>], <place>: <procedure>[ (<episode>)]";
    // the place of a procedure during a stay is the stay's hospital.
    std::string format(std::size_t left_margin = 0, bool include_episode = true) const;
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
// location are given (nothing is stored). In the caller's unit, or at
// once.
cPerformedProcedure create_performed_procedure(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter,
                                               std::int64_t episode, const cCreateProcedureOptions& options = {});
cPerformedProcedure create_performed_procedure(std::int64_t encounter, std::int64_t episode,
                                               const cCreateProcedureOptions& options = {});
bool delete_performed_procedure(std::int64_t pk_procedure);

}  // namespace qzEMRStructItems
