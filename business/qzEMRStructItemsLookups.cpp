/*
 * Builds the SQL behind the type-ahead fields and reads two lists at once. Each provider function
 * wraps a query text in which %(fragment_condition)s stands for the test on what was typed;
 * nothing is read when the provider is made. The queries return two columns, the data first and
 * the label second. Those narrowed to one patient also hold %(pat)s and share patient_context().
 * The last two functions query the database directly and return finished containers.
 */
#include "qzEMRStructItemsLookups.hpp"

#include "qzBusinessDBObject.hpp"
#include "qzPG2.hpp"
#include "qzValue.hpp"

#include <utility>

namespace qzEMRStructItems {

namespace {

using qzPG2::cArgs;
using qzPG2::cQuery;

// The part begins with AND, so a query must put %(pat)s behind a complete condition. In a UNION
// each branch needs its own, or that branch would offer other patients' rows.
qzMatchProvider::cContextDefinitions patient_context()
{
    return {{"pat", {.where_part = "AND pk_patient = %(pat)s", .placeholder = "pat"}}};
}

}  // namespace

// LIMIT comes after the ranking, so closed episodes are cut first: with 28 open and 10 closed
// matches, the list holds the 28 open and 2 closed ones. The typed text is compared with the
// episode's description, not with the issue shown behind it. Without coalesce an episode with no
// issue would get a null label.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> episode_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT data, list_label FROM ("
        " SELECT pk_episode AS data, description || coalesce(' - ' || health_issue, '') AS list_label, 1 AS rank"
        " FROM clin.v_pat_episodes WHERE episode_open IS TRUE AND description %(fragment_condition)s %(pat)s"
        " UNION ALL"
        " SELECT pk_episode, description || i18n._(' (closed)') || coalesce(' - ' || health_issue, ''), 2"
        " FROM clin.v_pat_episodes WHERE episode_open IS FALSE AND description %(fragment_condition)s %(pat)s"
        ") m ORDER BY rank, list_label LIMIT 30",
        patient_context());
}

// IS NOT TRUE also takes in a null is_active, so each matching issue falls into exactly one
// branch. The separate sort_key orders by the bare description, leaving the translated suffix out
// of the sorting. There is no LIMIT here.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> health_issue_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT data, list_label FROM ("
        " SELECT pk_health_issue AS data, description AS list_label, 1 AS rank, description AS sort_key"
        " FROM clin.v_health_issues WHERE is_active IS TRUE AND description %(fragment_condition)s %(pat)s"
        " UNION ALL"
        " SELECT pk_health_issue, description || i18n._(' (inactive)'), 2, description"
        " FROM clin.v_health_issues WHERE is_active IS NOT TRUE AND description %(fragment_condition)s %(pat)s"
        ") m ORDER BY rank, sort_key",
        patient_context());
}

// The text serves as both data and label, so the caller gets a name and not an episode key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> episode_description_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT DISTINCT description, description FROM clin.episode"
        " WHERE description %(fragment_condition)s ORDER BY description LIMIT 30");
}

// A type matching by both its translated and its own name comes twice from the UNION ALL, say as
// (3, label, 1) and (3, label, 2). DISTINCT ON keeps the first row per key in the order data,
// rank, hence the one with rank 1. The outer query then sorts again, because the inner order is by
// key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> encounter_type_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT data, list_label FROM ("
        " SELECT DISTINCT ON (data) data, list_label, rank FROM ("
        "  SELECT pk AS data, i18n._(description) AS list_label, 1 AS rank FROM clin.encounter_type"
        "  WHERE i18n._(description) %(fragment_condition)s"
        "  UNION ALL"
        "  SELECT pk, i18n._(description), 2 FROM clin.encounter_type WHERE description %(fragment_condition)s"
        " ) u ORDER BY data, rank"
        ") m ORDER BY rank, list_label");
}

// DISTINCT works before LIMIT, so the 50 counts different texts, however many issues share one.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> health_issue_description_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT DISTINCT description, description FROM clin.health_issue"
        " WHERE description %(fragment_condition)s ORDER BY description LIMIT 50");
}

// Offers the grouping text itself as data, in the same form as the descriptions above.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> health_issue_grouping_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT DISTINCT grouping, grouping FROM clin.health_issue"
        " WHERE grouping %(fragment_condition)s ORDER BY grouping LIMIT 50");
}

// The parentheses around the three OR tests are needed: AND binds tighter, so without them the
// patient condition would apply to the health_issue test alone. Hospital and issue go through
// coalesce because one null operand of || makes the whole label null.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> hospital_stay_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT data, list_label FROM ("
        " SELECT DISTINCT ON (pk_hospital_stay) pk_hospital_stay AS data,"
        "  to_char(admission, 'YYYY-Mon-DD') || coalesce(' (' || hospital || '):', ': ') || episode"
        "  || coalesce(' (' || health_issue || ')', '') AS list_label"
        " FROM clin.v_pat_hospital_stays"
        " WHERE (hospital %(fragment_condition)s OR episode %(fragment_condition)s"
        "  OR health_issue %(fragment_condition)s) %(pat)s"
        ") s ORDER BY list_label LIMIT 25",
        patient_context());
}

// The narrative of a hospital stay is its hospital name, so known hospitals are offered as places
// too. UNION without ALL merges a text found in both tables.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> procedure_location_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT DISTINCT ON (t) t AS data, t AS list_label FROM ("
        " SELECT clin_where AS t FROM clin.procedure WHERE clin_where %(fragment_condition)s"
        " UNION SELECT narrative FROM clin.hospital_stay WHERE narrative %(fragment_condition)s"
        ") texts ORDER BY t LIMIT 25");
}

// PostgreSQL wants the DISTINCT ON expression to lead the ORDER BY, so the two must be changed
// together.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> performed_procedure_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT DISTINCT ON (narrative) narrative AS data, narrative AS list_label FROM clin.procedure"
        " WHERE narrative %(fragment_condition)s ORDER BY narrative LIMIT 25");
}

// A patient without issues gives an empty set; database errors pass through to the caller.
std::set<std::int64_t> health_issue_keys_of_patient(std::int64_t pk_patient)
{
    std::set<std::int64_t> keys;
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT pk_health_issue FROM clin.v_health_issues WHERE pk_patient = %(pat)s",
                cArgs{{"pat", pk_patient}})});
    if (r.rows)
        for (const auto& row : *r.rows) keys.insert(row[0].as_int());
    return keys;
}

// No list and an empty list differ: without one all encounters come back, while an empty one takes
// the second query, where ANY over no keys matches nothing.
std::vector<cEncounter> get_patient_encounters(std::int64_t pk_patient,
                                               const std::optional<std::vector<std::int64_t>>& episodes)
{
    if (!episodes) {
        auto r = qzPG2::run_ro_queries(
            {cQuery("SELECT * FROM clin.v_pat_encounters WHERE pk_patient = %(pat)s ORDER BY started",
                    cArgs{{"pat", pk_patient}})});
        return qzBusinessDBObject::objects_from_rows<cEncounter>(r, "pk_encounter");
    }
    qzValue::cArray keys;
    for (auto pk : *episodes) keys.items.emplace_back(pk);
    // EXISTS instead of a join returns an encounter once, even when it holds several items of the
    // episodes asked for.
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT * FROM clin.v_pat_encounters e WHERE pk_patient = %(pat)s AND EXISTS ("
                "SELECT 1 FROM clin.clin_root_item ri WHERE ri.fk_encounter = e.pk_encounter "
                "AND ri.fk_episode = ANY(%(epis)s)) ORDER BY started",
                cArgs{{"pat", pk_patient}, {"epis", qzValue::cValue(std::move(keys))}})});
    return qzBusinessDBObject::objects_from_rows<cEncounter>(r, "pk_encounter");
}

}  // namespace qzEMRStructItems
