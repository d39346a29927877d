/*
 * Reads problems and turns them into episodes and issues and back, and reads, creates and deletes
 * hospital stays and performed procedures. A problem is found by its patient, issue and episode
 * keys together, and the conversions to a problem go through cProblem::load_existing, which throws
 * when there is no row. Creating comes in pairs: one overload works inside the caller's unit and
 * leaves the commit to it, the other opens a unit, calls the first and commits. A procedure's rule
 * of one place, stay or text, is kept both when it is created and when a field is set.
 */
#include "qzEMRStructItemsProblems.hpp"

#include "qzDateTime.hpp"
#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

namespace qzEMRStructItems {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.emr");

// Gives the day without the time; both format methods below use it, so their dates look alike.
std::string day_text(const qzDateTime::cDateTime& v)
{
    return qzDateTime::pydt_strftime(v, {.format = "%Y %b %d", .accuracy = qzDateTime::acc_days});
}

}  // namespace

// ---- problems ---------------------------------------------------------------------

std::optional<cProblem> cProblem::load(const cProblemKey& key, bool try_potential_problems)
{
    // A key that is null stands for "no such key" (IS NULL), which plain
    // equality would never match. The problem list's row comes first.
    auto found = from_result(qzPG2::run_ro_queries({cQuery(
        statements().select +
            " WHERE pk_patient = %(pat)s"
            " AND pk_health_issue IS NOT DISTINCT FROM %(issue)s::integer"
            " AND pk_episode IS NOT DISTINCT FROM %(epi)s::integer"
            " AND (NOT is_potential_problem OR %(potential)s::boolean)"
            " ORDER BY is_potential_problem LIMIT 1",
        cArgs{{"pat", key.pk_patient},
              {"issue", cValue(key.pk_health_issue)},
              {"epi", cValue(key.pk_episode)},
              {"potential", try_potential_problems}})}));
    // LIMIT 1 leaves at most one row, so front() is the whole result. Without
    // try_potential_problems the query drops potential rows, and a closed episode ends here as
    // none.
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

cProblem cProblem::load_existing(const cProblemKey& key, bool try_potential_problems)
{
    if (auto found = load(key, try_potential_problems)) return std::move(*found);
    // For patient 12 and episode 7 without issue the text is "[12:None:7]", and the exception
    // reads "[cProblem:[12:None:7]]: no such problem".
    const std::string text = subst("[%s:%s:%s]", {std::to_string(key.pk_patient),
                                                  key.pk_health_issue ? std::to_string(*key.pk_health_issue) : "None",
                                                  key.pk_episode ? std::to_string(*key.pk_episode) : "None"});
    _log.debug("no problem {} in the problem list{}", text, try_potential_problems ? " nor the potential one" : "");
    throw qzExceptions::ConstructorError("[cProblem:" + text + "]: no such problem");
}

// Passing this key to load() finds the same problem again, but for a potential one only with
// try_potential_problems set.
cProblemKey cProblem::key() const
{
    return {.pk_patient = pk_patient(), .pk_health_issue = pk_health_issue(), .pk_episode = pk_episode()};
}

std::string cProblem::diagnostic_certainty_description() const
{
    return diagnostic_certainty_classification2str(diagnostic_certainty_classification());
}

std::string cProblem::to_text() const
{
    return "[cProblem:" + type() + " " + problem() + "]";
}

// False sorts before true, so the regular problems lead. The CASE is null for them, which keeps
// episodes and issues mixed by name; among potential ones it puts closed episodes before
// irrelevant issues. NULLS FIRST places an issue ahead of an episode of the same name. The
// constant ends with its WITH part still lacking a main query, so the SELECT has to follow it
// directly.
std::vector<cProblem> get_problems_of_patient(const cProblemsQuery& query)
{
    return cProblem::from_result(qzPG2::run_ro_queries({cQuery(
        std::string(k_patients_problems) +
            " SELECT * FROM problems"
            " ORDER BY is_potential_problem, CASE WHEN is_potential_problem THEN type = 'issue' END,"
            " lower(problem), pk_episode NULLS FIRST",
        cArgs{{"pat", query.pk_patient},
              {"closed", query.include_closed_episodes},
              {"irrelevant", query.include_irrelevant_issues}})}));
}

// All three key parts must match the row, so the episode's issue key goes in as well, null
// included.
cProblem episode2problem(const cEpisode& episode, bool allow_closed)
{
    return cProblem::load_existing(
        {.pk_patient = episode.pk_patient(), .pk_health_issue = episode.pk_health_issue(), .pk_episode = episode.pk()},
        allow_closed);
}

// The episode key is left out and so null, which load() matches as null. This picks the issue's
// own row and not one of the episodes under it.
cProblem health_issue2problem(const cHealthIssue& health_issue, bool allow_irrelevant)
{
    return cProblem::load_existing({.pk_patient = health_issue.pk_patient(), .pk_health_issue = health_issue.pk()},
                                   allow_irrelevant);
}

// An episode passed in is copied without a database read; a problem is loaded afresh by its key.
// Dereferencing pk_episode relies on rows of type "episode" carrying that key.
cEpisode problem2episode(const cProblemLike& problem)
{
    if (auto* e = std::get_if<cEpisode>(&problem)) return *e;
    if (auto* p = std::get_if<cProblem>(&problem); p && p->type() == "episode")
        return cEpisode::load_existing(*p->pk_episode());
    const std::string text = std::visit([](const auto& o) { return o.to_text(); }, problem);
    throw std::invalid_argument(subst("cannot convert [%s] to episode", {text}));
}

// The type decides, not the presence of a key: a problem of type "episode" is refused even if it
// belongs to an issue.
cHealthIssue problem2issue(const cProblemLike& problem)
{
    if (auto* i = std::get_if<cHealthIssue>(&problem)) return *i;
    if (auto* p = std::get_if<cProblem>(&problem); p && p->type() == "issue")
        return cHealthIssue::load_existing(*p->pk_health_issue());
    const std::string text = std::visit([](const auto& o) { return o.to_text(); }, problem);
    throw std::invalid_argument(subst("cannot convert [%s] to health issue", {text}));
}

// ---- hospital stays -----------------------------------------------------------------

std::optional<qzValue::cValue> cHospitalStay::get_patient() const
{
    return cValue(pk_patient());
}

// A stay with a margin of 2 gives "  2024 Mar 05 - 2024 Mar 09 (City Hospital): »Pneumonia«";
// without discharge and hospital it shrinks to "  2024 Mar 05: »Pneumonia«".
std::string cHospitalStay::format(std::size_t left_margin) const
{
    const auto out = discharge();
    const std::string discharged = out ? " - " + day_text(*out) : std::string();
    const auto where = hospital();
    const std::string in = where ? subst(" (%s)", {*where}) : std::string();
    return subst("%s%s%s%s: %s%s%s",
                 {std::string(left_margin, ' '), day_text(admission()), discharged, in, "\u00bb", episode(), "\u00ab"});
}

// The key as second sort term gives stays with the same admission time a fixed order.
std::vector<cHospitalStay> get_patient_hospital_stays(std::int64_t patient)
{
    return cHospitalStay::from_result(qzPG2::run_ro_queries(
        {cQuery(cHospitalStay::statements().select +
                    " WHERE pk_patient = %(pat)s ORDER BY admission, pk_hospital_stay",
                cArgs{{"pat", patient}})}));
}

namespace {
// The remaining columns are left to the table; RETURNING pk supplies the key by which the new row
// is read back.
cQuery insert_hospital_stay(std::int64_t encounter, std::int64_t episode)
{
    return cQuery("INSERT INTO clin.hospital_stay (fk_encounter, fk_episode) VALUES (%(enc)s, %(epi)s) RETURNING pk",
                  cArgs{{"enc", encounter}, {"epi", episode}});
}
}  // namespace

cHospitalStay create_hospital_stay(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter, std::int64_t episode)
{
    auto made = unit.run_or_throw({insert_hospital_stay(encounter, episode)}, {.return_data = true});
    // Read back through the same unit, because the row is not committed yet and other transactions
    // cannot see it. A single-row INSERT that succeeds returns one row, which front() relies on.
    return cHospitalStay::load_existing(unit, made.rows->front()[0].as_int());
}

cHospitalStay create_hospital_stay(std::int64_t encounter, std::int64_t episode)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto stay = create_hospital_stay(unit, encounter, episode);
    // If inserting or loading throws, this commit is not reached.
    unit.commit_or_throw();
    return stay;
}

// An integrity error alone becomes false; other database errors reach the caller. A key without a
// row deletes nothing and still gives true.
bool delete_hospital_stay(std::int64_t pk_hospital_stay)
{
    try {
        qzPG2::run_rw_queries(
            {cQuery("DELETE FROM clin.hospital_stay WHERE pk = %(pk)s", cArgs{{"pk", pk_hospital_stay}})});
    } catch (const qzPG2::cIntegrityError& e) {
        _log.error("cannot delete hospital stay [{}]: {}", pk_hospital_stay, e.what());
        return false;
    }
    return true;
}

// ---- performed procedures -------------------------------------------------------------

void cPerformedProcedure::write_field(const std::string& name, const cValue& value)
{
    // The opposite place is cleared before the new one is written. Setting stay 7 on a procedure
    // at "Ward" empties the text first; setting the stay to null leaves the text alone.
    if (name == "pk_hospital_stay" && !value.is_null()) {
        cRecord::write_field("clin_where", cValue());
    } else if (name == "clin_where") {
        // get_if yields a null pointer for a value that is not text, so a null or blank place does
        // not remove the stay.
        auto* t = value.get_if<std::string>();
        if (t && !qzTools::is_blank(*t)) cRecord::write_field("pk_hospital_stay", cValue());
    }
    cRecord::write_field(name, value);
}

std::optional<qzValue::cValue> cPerformedProcedure::get_patient() const
{
    return cValue(pk_patient());
}

// Gives for example "2024 Mar 05 - 2024 Mar 06, City Hospital: Appendectomy (Appendicitis)". An
// ongoing procedure shows the translated mark even if an end date is set.
std::string cPerformedProcedure::format(std::size_t left_margin, bool include_episode) const
{
    std::string end;
    if (is_ongoing())
        end = tr(" (ongoing)");
    else if (const auto until = clin_end())
        end = " - " + day_text(*until);
    // The free text comes first, then the hospital of the stay, then an empty string.
    const std::string place = clin_where().value_or(hospital().value_or(""));
    std::string line = subst("%s%s%s, %s: %s", {std::string(left_margin, ' '), day_text(clin_when()), end, place,
                                                performed_procedure().value_or("")});
    if (include_episode) line += subst(" (%s)", {episode()});
    return line;
}

// Procedures of the same time are ordered by key, so the list keeps its order between reads.
std::vector<cPerformedProcedure> get_performed_procedures(std::int64_t patient)
{
    return cPerformedProcedure::from_result(qzPG2::run_ro_queries(
        {cQuery(cPerformedProcedure::statements().select +
                    " WHERE pk_patient = %(pat)s ORDER BY clin_when, pk_procedure",
                cArgs{{"pat", patient}})}));
}

cPerformedProcedure create_performed_procedure(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter,
                                               std::int64_t episode, const cCreateProcedureOptions& options)
{
    // Checked before any SQL runs, so the caller's unit is untouched on refusal. A blank location
    // beside a stay passes, since the INSERT turns it into NULL.
    if (options.hospital_stay && !qzTools::is_null_or_blank(options.location))
        throw std::invalid_argument("a procedure takes place either during a hospital stay or at a location, not both");
    // Every procedure is filed under soap_cat 'p'. The stay is cast so that a null parameter still
    // has a type.
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO clin.procedure (fk_encounter, fk_episode, soap_cat, clin_where, fk_hospital_stay, "
                "narrative) VALUES (%(enc)s, %(epi)s, 'p', qz.nullify_empty_string(%(where)s), %(stay)s::integer, "
                "qz.nullify_empty_string(%(proc)s)) RETURNING pk",
                cArgs{{"enc", encounter},
                      {"epi", episode},
                      {"where", cValue(options.location)},
                      {"stay", cValue(options.hospital_stay)},
                      {"proc", cValue(options.procedure)}})},
        {.return_data = true});
    return cPerformedProcedure::load_existing(unit, made.rows->front()[0].as_int());
}

cPerformedProcedure create_performed_procedure(std::int64_t encounter, std::int64_t episode,
                                               const cCreateProcedureOptions& options)
{
    // The unit is local, so the procedure is stored independently of any unit the caller may have
    // open.
    qzUnitOfWork::cUnitOfWork unit;
    auto procedure = create_performed_procedure(unit, encounter, episode, options);
    unit.commit_or_throw();
    return procedure;
}

// Failure shows as an exception and not as false: unlike delete_hospital_stay, nothing is caught
// here, and a key without a row gives true as well.
bool delete_performed_procedure(std::int64_t pk_procedure)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM clin.procedure WHERE pk = %(pk)s", cArgs{{"pk", pk_procedure}})});
    return true;
}

}  // namespace qzEMRStructItems
