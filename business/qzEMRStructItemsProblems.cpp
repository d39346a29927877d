#include "qzEMRStructItemsProblems.hpp"

#include "qzDateTime.hpp"
#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"

namespace qzEMRStructItems {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.emr");

std::optional<std::int64_t> opt_int(const cValue& v)
{
    if (v.is_null()) return std::nullopt;
    return v.as_int();
}

std::string text_or_empty(const cValue& v)
{
    return v.is_null() ? std::string() : v.as_text();
}

std::string day_text(const cValue& v)
{
    if (v.is_null()) return {};
    return qzDateTime::pydt_strftime(v.get<qzDateTime::cDateTime>(),
                                     {.format = "%Y %b %d", .accuracy = qzDateTime::acc_days});
}

qzPG2::cNamedArgs key_map(const cProblemKey& key)
{
    return qzPG2::cNamedArgs{{"pk_patient", key.pk_patient},
                             {"pk_health_issue", cValue(key.pk_health_issue)},
                             {"pk_episode", cValue(key.pk_episode)}};
}

// A key that is null stands for "no such key" (IS NULL), which plain
// equality would never match.
std::string problem_fetch(const char* view, const char* potential)
{
    return std::string("SELECT *, ") + potential + " AS is_potential_problem FROM " + view +
           " WHERE pk_patient = %(pk_patient)s"
           " AND pk_health_issue IS NOT DISTINCT FROM %(pk_health_issue)s::integer"
           " AND pk_episode IS NOT DISTINCT FROM %(pk_episode)s::integer";
}

}  // namespace

// ---- problems ---------------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cProblem::info()
{
    static const qzBusinessDBObject::cClassInfo i{.class_name = "cProblem",
                                                  .cmd_fetch_payload = problem_fetch("clin.v_problem_list", "false")};
    return i;
}

const qzBusinessDBObject::cClassInfo& cProblem::potential_info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cProblem", .cmd_fetch_payload = problem_fetch("clin.v_potential_problem_list", "true")};
    return i;
}

cProblem::cProblem(const qzBusinessDBObject::cClassInfo& info, const qzBusinessDBObject::cPrimaryKey& pk)
    : cBusinessDBObject(info, pk)
{
}

cProblem::cProblem(const cProblemKey& key, bool try_potential_problems) : cBusinessDBObject(info())
{
    const qzBusinessDBObject::cPrimaryKey pk = key_map(key);
    try {
        load_by_key(pk);
        return;
    } catch (const qzExceptions::ConstructorError&) {
        _log.debug("cannot load problem [{}] from the problem list", pk_text());
        if (!try_potential_problems) throw;
    }
    // Takes over the potential list's class attributes too, so that a
    // re-read asks the view the problem came from.
    cBusinessDBObject::operator=(cProblem(potential_info(), pk));
}

cProblemKey cProblem::key() const
{
    return {.pk_patient = payload()["pk_patient"].as_int(),
            .pk_health_issue = opt_int(payload()["pk_health_issue"]),
            .pk_episode = opt_int(payload()["pk_episode"])};
}

std::string cProblem::type() const
{
    return payload()["type"].as_text();
}

bool cProblem::is_potential_problem() const
{
    return payload()["is_potential_problem"].as_bool();
}

std::string cProblem::diagnostic_certainty_description() const
{
    const cValue& c = payload()["diagnostic_certainty_classification"];
    return diagnostic_certainty_classification2str(c.is_null() ? std::nullopt : std::optional(c.as_text()));
}

std::optional<qzValue::cValue> cProblem::get_patient() const
{
    return payload()["pk_patient"];
}

cProblem episode2problem(const cEpisode& episode, bool allow_closed)
{
    const auto& p = episode.payload();
    return cProblem({.pk_patient = p["pk_patient"].as_int(),
                     .pk_health_issue = opt_int(p["pk_health_issue"]),
                     .pk_episode = p["pk_episode"].as_int()},
                    allow_closed);
}

cProblem health_issue2problem(const cHealthIssue& health_issue, bool allow_irrelevant)
{
    const auto& p = health_issue.payload();
    return cProblem({.pk_patient = p["pk_patient"].as_int(), .pk_health_issue = p["pk_health_issue"].as_int()},
                    allow_irrelevant);
}

cEpisode problem2episode(const cProblemLike& problem)
{
    if (auto* e = std::get_if<cEpisode>(&problem)) return *e;
    if (auto* p = std::get_if<cProblem>(&problem); p && p->type() == "episode")
        return cEpisode(p->payload()["pk_episode"].as_int());
    const auto& obj = std::visit([](const auto& o) -> const qzBusinessDBObject::cBusinessDBObject& { return o; },
                                 problem);
    throw std::invalid_argument(subst("cannot convert [%s] to episode", {obj.to_text()}));
}

cHealthIssue problem2issue(const cProblemLike& problem)
{
    if (auto* i = std::get_if<cHealthIssue>(&problem)) return *i;
    if (auto* p = std::get_if<cProblem>(&problem); p && p->type() == "issue")
        return cHealthIssue(p->payload()["pk_health_issue"].as_int());
    const auto& obj = std::visit([](const auto& o) -> const qzBusinessDBObject::cBusinessDBObject& { return o; },
                                 problem);
    throw std::invalid_argument(subst("cannot convert [%s] to health issue", {obj.to_text()}));
}

// ---- hospital stays -----------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cHospitalStay::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cHospitalStay",
        .cmd_fetch_payload = "SELECT * FROM clin.v_pat_hospital_stays WHERE pk_hospital_stay = %s",
        .cmds_store_payload = {"UPDATE clin.hospital_stay SET clin_when = %(admission)s, discharge = %(discharge)s, "
                               "narrative = qz.nullify_empty_string(%(hospital)s), fk_episode = %(pk_episode)s, "
                               "fk_encounter = %(pk_encounter)s "
                               "WHERE pk = %(pk_hospital_stay)s AND xmin = %(xmin_hospital_stay)s "
                               "RETURNING xmin AS xmin_hospital_stay"},
        .updatable_fields = {"admission", "discharge", "hospital", "pk_episode", "pk_encounter"}};
    return i;
}

cHospitalStay::cHospitalStay(std::int64_t pk_hospital_stay) : cBusinessDBObject(info(), cValue(pk_hospital_stay)) {}
cHospitalStay::cHospitalStay(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cHospitalStay::pk() const
{
    return payload()["pk_hospital_stay"].as_int();
}

std::optional<qzValue::cValue> cHospitalStay::get_patient() const
{
    return payload()["pk_patient"];
}

std::string cHospitalStay::format(std::size_t left_margin) const
{
    const auto& p = payload();
    const std::string discharge = p["discharge"].is_null() ? std::string() : " - " + day_text(p["discharge"]);
    const std::string hospital = p["hospital"].is_null() ? std::string() : subst(" (%s)", {p["hospital"].as_text()});
    return subst("%s%s%s%s: %s%s%s", {std::string(left_margin, ' '), day_text(p["admission"]), discharge, hospital,
                                      "\u00bb", text_or_empty(p["episode"]), "\u00ab"});
}

std::vector<cHospitalStay> get_patient_hospital_stays(std::int64_t patient)
{
    auto r = qzPG2::run_ro_queries({cQuery("SELECT * FROM clin.v_pat_hospital_stays WHERE pk_patient = %(pat)s "
                                           "ORDER BY admission, pk_hospital_stay",
                                           cArgs{{"pat", patient}})},
                                   {.get_col_idx = true});
    return qzBusinessDBObject::objects_from_rows<cHospitalStay>(r, "pk_hospital_stay");
}

cHospitalStay create_hospital_stay(std::int64_t encounter, std::int64_t episode)
{
    auto r = qzPG2::run_rw_queries({cQuery("INSERT INTO clin.hospital_stay (fk_encounter, fk_episode) "
                                           "VALUES (%(enc)s, %(epi)s) RETURNING pk",
                                           cArgs{{"enc", encounter}, {"epi", episode}})},
                                   {.return_data = true});
    return cHospitalStay(r.rows->front()[0].as_int());
}

bool delete_hospital_stay(std::int64_t pk_hospital_stay)
{
    qzPG2::run_rw_queries(
        {cQuery("DELETE FROM clin.hospital_stay WHERE pk = %(pk)s", cArgs{{"pk", pk_hospital_stay}})});
    return true;
}

// ---- performed procedures -------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cPerformedProcedure::info()
{
    // A stay set wins over a place text, so a stored procedure never has
    // both.
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cPerformedProcedure",
        .cmd_fetch_payload = "SELECT * FROM clin.v_pat_procedures WHERE pk_procedure = %s",
        .cmds_store_payload = {"UPDATE clin.procedure SET soap_cat = 'p', clin_when = %(clin_when)s, "
                               "clin_end = %(clin_end)s, is_ongoing = %(is_ongoing)s, "
                               "fk_hospital_stay = %(pk_hospital_stay)s::integer, "
                               "clin_where = CASE WHEN %(pk_hospital_stay)s::integer IS NULL "
                               "THEN qz.nullify_empty_string(%(clin_where)s) END, "
                               "narrative = qz.nullify_empty_string(%(performed_procedure)s), "
                               "fk_episode = %(pk_episode)s, fk_encounter = %(pk_encounter)s "
                               "WHERE pk = %(pk_procedure)s AND xmin = %(xmin_procedure)s "
                               "RETURNING xmin AS xmin_procedure"},
        .updatable_fields = {"clin_when", "clin_end", "is_ongoing", "clin_where", "performed_procedure",
                             "pk_hospital_stay", "pk_episode", "pk_encounter"}};
    return i;
}

cPerformedProcedure::cPerformedProcedure(std::int64_t pk_procedure) : cBusinessDBObject(info(), cValue(pk_procedure))
{
}
cPerformedProcedure::cPerformedProcedure(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

void cPerformedProcedure::write_field(const std::string& name, const cValue& value)
{
    if (name == "pk_hospital_stay" && !value.is_null()) {
        cBusinessDBObject::write_field("clin_where", cValue());
    } else if (name == "clin_where") {
        auto* t = value.get_if<std::string>();
        if (t && !qzTools::is_blank(*t)) cBusinessDBObject::write_field("pk_hospital_stay", cValue());
    }
    cBusinessDBObject::write_field(name, value);
}

std::int64_t cPerformedProcedure::pk() const
{
    return payload()["pk_procedure"].as_int();
}

std::optional<qzValue::cValue> cPerformedProcedure::get_patient() const
{
    return payload()["pk_patient"];
}

std::string cPerformedProcedure::format(std::size_t left_margin, bool include_episode) const
{
    const auto& p = payload();
    std::string end;
    if (!p["is_ongoing"].is_null() && p["is_ongoing"].as_bool())
        end = tr(" (ongoing)");
    else if (!p["clin_end"].is_null())
        end = " - " + day_text(p["clin_end"]);
    const std::string place = !p["clin_where"].is_null() ? p["clin_where"].as_text() : text_or_empty(p["hospital"]);
    std::string line = subst("%s%s%s, %s: %s", {std::string(left_margin, ' '), day_text(p["clin_when"]), end, place,
                                                text_or_empty(p["performed_procedure"])});
    if (include_episode) line += subst(" (%s)", {text_or_empty(p["episode"])});
    return line;
}

std::vector<cPerformedProcedure> get_performed_procedures(std::int64_t patient)
{
    auto r = qzPG2::run_ro_queries({cQuery("SELECT * FROM clin.v_pat_procedures WHERE pk_patient = %(pat)s "
                                           "ORDER BY clin_when, pk_procedure",
                                           cArgs{{"pat", patient}})},
                                   {.get_col_idx = true});
    return qzBusinessDBObject::objects_from_rows<cPerformedProcedure>(r, "pk_procedure");
}

cPerformedProcedure create_performed_procedure(std::int64_t encounter, std::int64_t episode,
                                               const cCreateProcedureOptions& options)
{
    if (options.hospital_stay && !qzTools::is_null_or_blank(options.location))
        throw std::invalid_argument("a procedure takes place either during a hospital stay or at a location, not both");
    auto r = qzPG2::run_rw_queries(
        {cQuery("INSERT INTO clin.procedure (fk_encounter, fk_episode, soap_cat, clin_where, fk_hospital_stay, "
                "narrative) VALUES (%(enc)s, %(epi)s, 'p', qz.nullify_empty_string(%(where)s), %(stay)s::integer, "
                "qz.nullify_empty_string(%(proc)s)) RETURNING pk",
                cArgs{{"enc", encounter},
                      {"epi", episode},
                      {"where", cValue(options.location)},
                      {"stay", cValue(options.hospital_stay)},
                      {"proc", cValue(options.procedure)}})},
        {.return_data = true});
    return cPerformedProcedure(r.rows->front()[0].as_int());
}

bool delete_performed_procedure(std::int64_t pk_procedure)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM clin.procedure WHERE pk = %(pk)s", cArgs{{"pk", pk_procedure}})});
    return true;
}

}  // namespace qzEMRStructItems
