// The read side of the clinical record: lists of its structures and items
// narrowed by optional filters, the allergy state and check, counts and the
// summary texts; and the writers of allergies, stays and procedures.

#include "qzClinicalRecord.hpp"

#include "qzDateTime.hpp"
#include "qzDateTimeInterval.hpp"
#include "qzEMRStructItems.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"

#include <algorithm>
#include <set>

namespace qzClinicalRecord {

using qzEMRStructItems::cEncounter;
using qzEMRStructItems::cEpisode;
using qzEMRStructItems::cHealthIssue;
using qzEMRStructItems::cProblem;
using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.emr");

using cKeys = cClinicalRecord::cKeys;

// Membership test behind the key filters that run in memory. An unset list means no filter and
// lets everything through, while a list that is set but empty lets nothing through. With keys {3,
// 5} the value 5 passes, and 4 and null do not.
bool in_keys(const cKeys& keys, const cValue& v)
{
    if (!keys) return true;
    // The null test has to come before as_int(). It also means that an object without, say, a
    // health issue drops out as soon as issues are filtered at all.
    if (v.is_null()) return false;
    return std::ranges::find(*keys, v.as_int()) != keys->end();
}

// Packs keys into one tuple value that fills the placeholder of an SQL `IN %(name)s`. Callers hand
// over non-empty lists only, because `IN ()` is not valid PostgreSQL; keep that check in front of
// any new call.
cValue tuple_of(const std::vector<std::int64_t>& keys)
{
    qzValue::cTuple t;
    for (auto k : keys) t.items.emplace_back(k);
    return t;
}

// The same for texts; is_allergic_to() uses it for its codes and names.
cValue tuple_of(const std::vector<std::string>& texts)
{
    qzValue::cTuple t;
    for (const auto& s : texts) t.items.emplace_back(s);
    return t;
}

// Gives a pointer to the time held inside `v`, or a null pointer if it holds something else, such
// as SQL NULL. The pointer refers into `v`, so it must not outlive that value.
const qzDateTime::cDateTime* time_of(const cValue& v)
{
    return v.get_if<qzDateTime::cDateTime>();
}

// Narrows by the object's time column: since includes equal times, until
// excludes them unless `until_inclusive`.
bool in_time(const cValue& v, const std::optional<qzDateTime::cDateTime>& since,
             const std::optional<qzDateTime::cDateTime>& until, bool until_inclusive = false)
{
    // Without bounds even an undated object passes; once either bound is set, an object without a
    // time is dropped, as it cannot be placed.
    if (!since && !until) return true;
    const auto* t = time_of(v);
    if (!t) return false;
    if (since && *t < *since) return false;
    // With until = 12:00, an object timed exactly 12:00 is dropped by default and kept when
    // until_inclusive is set; one timed 12:01 is dropped in both cases.
    if (until && (until_inclusive ? *t > *until : *t >= *until)) return false;
    return true;
}

// Formats a timestamp as a date in the form of the current locale. A value without a time gives an
// empty text, which format_summary() meets when a patient has no encounters and min() and max()
// come back null.
std::string locale_date(const cValue& v)
{
    const auto* t = time_of(v);
    if (!t) return {};
    return qzDateTime::pydt_strftime(*t, {.format = "%x", .accuracy = qzDateTime::acc_days});
}

// Takes the list by value, so a caller passes a temporary or moves its list in. The survivors keep
// their relative order, which get_first_encounter() and get_last_encounter() depend on.
template <class T>
std::vector<T> keep_if(std::vector<T> objects, auto&& pred)
{
    std::erase_if(objects, [&](const T& o) { return !pred(o); });
    return objects;
}

}  // namespace

// ---- episodes, issues, problems -------------------------------------------------------------

std::vector<cEpisode> cClinicalRecord::get_episodes(const cEpisodeFilter& filter) const
{
    // Loads all episodes of the patient and narrows them here, so keys that belong to other
    // patients simply match nothing. The conditions add up: an episode must satisfy open_status,
    // issues and id_list wherever these are set.
    return keep_if(qzEMRStructItems::get_episodes_of_patient(m_pk_patient), [&](const cEpisode& e) {
        if (filter.open_status && e.episode_open() != *filter.open_status) return false;
        return in_keys(filter.issues, cValue(e.pk_health_issue())) && in_keys(filter.id_list, cValue(e.pk()));
    });
}

// Finds the episodes that have at least one item in the given encounter, or in the active one if
// none is given. The argument of value_or() is evaluated either way, so m_encounter must be set
// even when a key is passed.
std::vector<cEpisode> cClinicalRecord::get_episodes_by_encounter(std::optional<std::int64_t> pk_encounter) const
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT DISTINCT pk_episode FROM clin.v_pat_items WHERE pk_patient = %(pat)s AND pk_encounter = %(enc)s",
                cArgs{{"pat", m_pk_patient}, {"enc", pk_encounter.value_or(m_encounter->pk())}})});
    // An encounter without items ends here. Going on with an empty id_list would give the same
    // empty result, but only after loading all episodes of the patient.
    if (!r.rows || r.rows->empty()) return {};
    std::vector<std::int64_t> ids;
    for (const auto& row : *r.rows) ids.push_back(row[0].as_int());
    return get_episodes({.id_list = ids});
}

// Picks the episode of the patient's most recently changed item and, if that gives nothing, the
// episode whose own row changed last. The result is empty only if the patient has no episode, or
// none under the given issue.
std::optional<cEpisode> cClinicalRecord::get_most_recent_episode(std::optional<std::int64_t> issue) const
{
    // An unset issue is bound as NULL, and the `IS NULL OR` part of both queries then switches the
    // issue condition off. The casts give the parameter a type even when it is NULL.
    const cArgs args{{"pat", m_pk_patient}, {"issue", cValue(issue)}};
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT pk_episode FROM clin.v_pat_items WHERE pk_patient = %(pat)s "
                "AND modified_when = (SELECT max(modified_when) FROM clin.v_pat_items WHERE pk_patient = %(pat)s) "
                "AND (%(issue)s::integer IS NULL OR pk_health_issue = %(issue)s::integer) LIMIT 1",
                args)});
    // The newest change is sought among all items of the patient and the issue is matched
    // afterwards. If the newest item belongs to another issue, no row comes back and the next
    // query decides.
    if (r.rows && !r.rows->empty()) return cEpisode::load(r.rows->front()[0].as_int());
    // No item to go by: the episode changed last.
    r = qzPG2::run_ro_queries(
        {cQuery("SELECT pk_episode FROM clin.v_pat_episodes WHERE pk_patient = %(pat)s "
                "AND (%(issue)s::integer IS NULL OR pk_health_issue = %(issue)s::integer) "
                "ORDER BY episode_modified_when DESC, pk_episode DESC LIMIT 1",
                args)});
    if (r.rows && !r.rows->empty()) return cEpisode::load(r.rows->front()[0].as_int());
    return std::nullopt;
}

std::vector<cHealthIssue> cClinicalRecord::get_health_issues(const cKeys& id_list) const
{
    // An empty list is refused here, whereas get_episodes() answers one with an empty result.
    // Callers that compute id_list must therefore check it first or leave it unset.
    if (id_list && id_list->empty())
        throw std::invalid_argument("id_list to filter by is empty, most likely a programming error");
    return keep_if(qzEMRStructItems::get_health_issues_of_patient(m_pk_patient),
                   [&](const cHealthIssue& i) { return in_keys(id_list, cValue(i.pk())); });
}

std::vector<cProblem> cClinicalRecord::get_problems(const cProblemFilter& filter) const
{
    // Whether closed episodes and irrelevant issues take part is settled while loading; issues and
    // episodes are then narrowed in memory. A problem whose episode key is null falls out as soon
    // as episodes are filtered.
    auto problems = qzEMRStructItems::get_problems_of_patient({.pk_patient = m_pk_patient,
                                                               .include_closed_episodes = filter.include_closed_episodes,
                                                               .include_irrelevant_issues =
                                                                   filter.include_irrelevant_issues});
    return keep_if(std::move(problems), [&](const cProblem& p) {
        return in_keys(filter.issues, cValue(p.pk_health_issue())) && in_keys(filter.episodes, cValue(p.pk_episode()));
    });
}

cProblem cClinicalRecord::episode2problem(const cEpisode& episode) const
{
    return qzEMRStructItems::episode2problem(episode);
}

cProblem cClinicalRecord::health_issue2problem(const cHealthIssue& issue) const
{
    return qzEMRStructItems::health_issue2problem(issue);
}

cEpisode cClinicalRecord::problem2episode(const qzEMRStructItems::cProblemLike& problem) const
{
    return qzEMRStructItems::problem2episode(problem);
}

cHealthIssue cClinicalRecord::problem2issue(const qzEMRStructItems::cProblemLike& problem) const
{
    return qzEMRStructItems::problem2issue(problem);
}

// ---- encounters -------------------------------------------------------------------------------

std::vector<cEncounter> cClinicalRecord::get_encounters(const cEncounterFilter& filter) const
{
    // Start and end are tested separately: the encounter must have started at or after since and
    // been last affirmed at or before until. For 10 to 20 May, an encounter that began on 9 May
    // and was affirmed on 12 May is dropped although it overlaps the range.
    auto encounters = keep_if(qzEMRStructItems::get_encounters_of_patient(m_pk_patient), [&](const cEncounter& e) {
        return in_keys(filter.id_list, cValue(e.pk())) && in_time(cValue(e.started()), filter.since, std::nullopt) &&
               in_time(cValue(e.last_affirmed()), std::nullopt, filter.until, true);
    });
    // The time and key filters are done at this point; what follows costs up to two queries and is
    // needed only when episodes or issues narrow the list.
    if (!filter.episodes && !filter.issues) return encounters;

    // The issues add their episodes to the given ones.
    std::set<std::int64_t> episodes;
    // Gathers the union of both filters in a set, which also removes duplicates. With episodes {1}
    // and an issue that has the episodes 7 and 8, the set becomes {1, 7, 8}, and an encounter
    // touching any one of them is kept.
    if (filter.episodes) episodes.insert(filter.episodes->begin(), filter.episodes->end());
    // An empty issue list adds no episodes and must not reach the query, where it would become an
    // empty IN list.
    if (filter.issues && !filter.issues->empty()) {
        auto eps = qzPG2::run_ro_queries({cQuery("SELECT pk FROM clin.episode WHERE fk_health_issue IN %(issues)s",
                                                 cArgs{{"issues", tuple_of(*filter.issues)}})});
        for (const auto& row : *eps.rows) episodes.insert(row[0].as_int());
    }
    // A filter was given but led to no episode, so no encounter can match. Returning the
    // unfiltered list here would turn "nothing matches" into "everything matches", and going on
    // would build an empty IN list.
    if (episodes.empty()) return {};
    // An encounter belongs to an episode only through the clinical items recorded in it. An
    // encounter without items is therefore lost under an episode or issue filter, even if it
    // passed the time filter.
    auto with_items = qzPG2::run_ro_queries(
        {cQuery("SELECT DISTINCT fk_encounter FROM clin.clin_root_item WHERE fk_episode IN %(eps)s",
                cArgs{{"eps", tuple_of(std::vector<std::int64_t>(episodes.begin(), episodes.end()))}})});
    std::set<std::int64_t> keep;
    for (const auto& row : *with_items.rows) keep.insert(row[0].as_int());
    // The kept keys only ever remove encounters from the patient's own list. Encounters of other
    // patients that the queries may turn up, because the given keys were foreign, cannot enter the
    // result.
    std::erase_if(encounters, [&](const cEncounter& e) { return !keep.contains(e.pk()); });
    return encounters;
}

namespace {

// Turns two optional keys into list filters; an unset key leaves its list unset, so it does not
// narrow. If both are set, get_encounters() joins them, and an encounter with items of either one
// counts.
cClinicalRecord::cEncounterFilter one_issue_one_episode(std::optional<std::int64_t> issue_id,
                                                         std::optional<std::int64_t> episode_id)
{
    cClinicalRecord::cEncounterFilter f;
    if (issue_id) f.issues = std::vector<std::int64_t>{*issue_id};
    if (episode_id) f.episodes = std::vector<std::int64_t>{*episode_id};
    return f;
}

}  // namespace

// Takes the first element in the order in which get_encounters_of_patient() delivers. Nothing is
// sorted here, so this and get_last_encounter() rely on that list running from oldest to newest.
std::optional<cEncounter> cClinicalRecord::get_first_encounter(std::optional<std::int64_t> issue_id,
                                                               std::optional<std::int64_t> episode_id) const
{
    auto encounters = get_encounters(one_issue_one_episode(issue_id, episode_id));
    if (encounters.empty()) return std::nullopt;
    return encounters.front();
}

std::optional<cEncounter> cClinicalRecord::get_last_encounter(std::optional<std::int64_t> issue_id,
                                                              std::optional<std::int64_t> episode_id) const
{
    auto encounters = get_encounters(one_issue_one_episode(issue_id, episode_id));
    if (encounters.empty()) return std::nullopt;
    return encounters.back();
}

// Finds the latest encounter other than the active one. Two rows are enough, since at most one of
// them can be the active encounter. With 12 active, the rows 12, 9 give 9, the rows 9, 7 give 9,
// and 12 alone gives nothing.
std::optional<cEncounter> cClinicalRecord::get_last_but_one_encounter(std::optional<std::int64_t> issue_id,
                                                                      std::optional<std::int64_t> episode_id) const
{
    const cArgs args{{"pat", m_pk_patient}, {"issue", cValue(issue_id)}, {"epi", cValue(episode_id)}};
    qzPG2::cQueryResult r;
    // Without issue and episode every encounter of the patient is a candidate. Otherwise it needs
    // a narrative entry that fits, and if both keys are given, one and the same entry must fit
    // both. The key as second sort column makes the order definite when two encounters started at
    // the same time.
    if (!issue_id && !episode_id)
        r = qzPG2::run_ro_queries({cQuery("SELECT pk_encounter FROM clin.v_pat_encounters WHERE pk_patient = %(pat)s "
                                          "ORDER BY started DESC, pk_encounter DESC LIMIT 2",
                                          args)});
    else
        r = qzPG2::run_ro_queries(
            {cQuery("SELECT pk_encounter FROM clin.v_pat_encounters WHERE pk_patient = %(pat)s "
                    "AND pk_encounter IN (SELECT pk_encounter FROM clin.v_pat_narrative WHERE pk_patient = %(pat)s "
                    "AND (%(issue)s::integer IS NULL OR pk_health_issue = %(issue)s::integer) "
                    "AND (%(epi)s::integer IS NULL OR pk_episode = %(epi)s::integer)) "
                    "ORDER BY started DESC, pk_encounter DESC LIMIT 2",
                    args)});
    if (!r.rows || r.rows->empty()) return std::nullopt;
    const std::int64_t active = m_encounter->pk();
    const std::int64_t first = (*r.rows)[0][0].as_int();
    // A single row must be handled apart, as the line at the end reads the second row whenever the
    // first one is the active encounter.
    if (r.rows->size() == 1) {
        if (first == active) return std::nullopt;
        return cEncounter::load(first);
    }
    return cEncounter::load(first == active ? (*r.rows)[1][0].as_int() : first);
}

// ---- notes ------------------------------------------------------------------------------------

std::vector<qzClinNarrative::cNarrative> cClinicalRecord::get_clin_narrative(const cClinNarrativeFilter& filter) const
{
    // Three cases must stay distinct: no list at all means no narrowing, a list that is set stays
    // set even when it is empty, and an unset entry within the list is passed on as unset instead
    // of becoming an empty text.
    std::optional<std::vector<qzClinNarrative::cSoapCat>> cats;
    if (filter.soap_cats) {
        cats.emplace();
        for (const auto& c : *filter.soap_cats) {
            if (!c) {
                cats->push_back(std::nullopt);
                continue;
            }
            // Categories are lowered, so a caller may pass "S" as well as "s".
            cats->push_back(qzTools::lower_ascii(*c));
        }
    }
    // The patient always comes from this record, so the caller's filter cannot widen the search
    // beyond it.
    return qzClinNarrative::get_narrative({.since = filter.since,
                                           .until = filter.until,
                                           .encounters = filter.encounters,
                                           .episodes = filter.episodes,
                                           .issues = filter.issues,
                                           .soap_cats = cats,
                                           .providers = filter.providers,
                                           .patient = m_pk_patient});
}

std::vector<qzClinNarrative::cJournalEntry> cClinicalRecord::get_as_journal(const cRecordJournalFilter& filter) const
{
    return qzClinNarrative::get_as_journal({.patient = m_pk_patient,
                                            .episodes = filter.episodes,
                                            .issues = filter.issues,
                                            .soap_cats = filter.soap_cats,
                                            .time_range = filter.time_range,
                                            .order_by = filter.order_by});
}

qzClinNarrative::cNarrativeHits cClinicalRecord::search_narrative_simple(
    const std::string& search_term, const qzClinNarrative::cSearchOptions& options) const
{
    return search_patient_narrative(m_pk_patient, search_term, options);
}

// Stands apart from the class, so a search needs only the patient's key and no loaded record;
// search_narrative_simple() passes its own patient on to it.
qzClinNarrative::cNarrativeHits search_patient_narrative(std::int64_t pk_patient, const std::string& search_term,
                                                         const qzClinNarrative::cSearchOptions& options)
{
    using qzClinNarrative::cNarrativeHit;
    const std::string term(qzTools::trim(search_term));
    // A term of nothing but blanks counts as a successful search without hits. As a pattern, an
    // empty text would match every narrative of the patient.
    if (term.empty()) return qzClinNarrative::cNarrativeHits::success({});
    // The term is used as a PostgreSQL regular expression, and `~` respects case: "a.b" also finds
    // "axb", but "fever" does not find "Fever". Characters with a special meaning must be escaped
    // by the caller if they are meant literally. The query orders hits by the start of their
    // encounter, oldest first.
    return qzClinNarrative::find_narrative(
        term,
        cQuery(cNarrativeHit::statements().select +
                   " WHERE pk_patient = %(pat)s AND narrative ~ %(term)s ORDER BY encounter_started",
               cArgs{{"pat", pk_patient}, {"term", term}}),
        options);
}

// ---- stays and procedures -----------------------------------------------------------------------

std::vector<qzEMRStructItems::cHospitalStay> cClinicalRecord::get_hospital_stays(const cKeys& episodes,
                                                                                 const cKeys& issues) const
{
    // Both filters must hold for a stay, and an unset one does not narrow.
    // get_performed_procedures() follows the same rule.
    return keep_if(qzEMRStructItems::get_patient_hospital_stays(m_pk_patient), [&](const auto& s) {
        return in_keys(episodes, cValue(s.pk_episode())) && in_keys(issues, cValue(s.pk_health_issue()));
    });
}

std::vector<qzEMRStructItems::cPerformedProcedure> cClinicalRecord::get_performed_procedures(const cKeys& episodes,
                                                                                             const cKeys& issues) const
{
    return keep_if(qzEMRStructItems::get_performed_procedures(m_pk_patient), [&](const auto& p) {
        return in_keys(episodes, cValue(p.pk_episode())) && in_keys(issues, cValue(p.pk_health_issue()));
    });
}

// ---- test results ---------------------------------------------------------------------------------

std::vector<qzPathLab::cTestResult> cClinicalRecord::get_test_results_by_date(std::optional<std::int64_t> encounter,
                                                                             const cKeys& episodes) const
{
    // The encounter is a single optional key and is compared directly; the episodes go through the
    // usual list rule, in which a set but empty list keeps no result.
    return keep_if(qzPathLab::get_results_of_patient(m_pk_patient), [&](const qzPathLab::cTestResult& t) {
        if (encounter && t.pk_encounter() != *encounter) return false;
        return in_keys(episodes, cValue(t.pk_episode()));
    });
}

std::vector<qzPathLab::cUnifiedTestType> cClinicalRecord::get_test_types_for_results() const
{
    return qzPathLab::get_test_types_for_results(m_pk_patient);
}

qzPG2::cRows cClinicalRecord::get_dates_for_results() const
{
    return qzPathLab::get_dates_for_results(m_pk_patient);
}

std::int64_t cClinicalRecord::count_unreviewed_results() const
{
    auto r = qzPG2::run_ro_queries({cQuery("SELECT count(*) FROM clin.v_test_results "
                                           "WHERE pk_patient = %(pat)s AND NOT reviewed",
                                           cArgs{{"pat", m_pk_patient}})});
    // count(*) without grouping yields exactly one row even when nothing matches, so front() needs
    // no check for an empty result. Rows whose reviewed value is NULL are not counted, as NOT NULL
    // is not true in SQL.
    return r.rows->front()[0].as_int();
}

// ---- medication and vaccinations ---------------------------------------------------------------

std::vector<qzMedication::cSubstanceIntakeEntry> cClinicalRecord::get_current_substance_intake(
    const cSubstanceIntakeFilter& filter) const
{
    // Activity, approval and sort order are handled while loading. The narrowing afterwards keeps
    // that order, so the entries come back sorted as order_by asked.
    auto entries = qzMedication::get_patient_intakes(m_pk_patient, {.include_inactive = filter.include_inactive,
                                                                    .include_unapproved = filter.include_unapproved,
                                                                    .order_by = filter.order_by});
    return keep_if(std::move(entries), [&](const auto& e) {
        return in_keys(filter.episodes, cValue(e.pk_episode())) && in_keys(filter.issues, cValue(e.pk_health_issue()));
    });
}

std::vector<qzMedication::cSubstanceIntakeEntry> cClinicalRecord::get_current_substance_intake() const
{
    return get_current_substance_intake(cSubstanceIntakeFilter{});
}

namespace {

// The where-part narrowing vaccinations (or latest vaccinations) of the
// patient; an empty list narrows as little as none.
std::string vaccination_conditions(const cKeys& episodes, const cKeys& issues, const cKeys& encounters,
                                   qzPG2::cNamedArgs& args)
{
    // Builds the condition text and fills `args` alongside it: a placeholder and its argument are
    // added together, under the same name. All parts are joined by AND, so a vaccination must fit
    // episodes, issues and encounters at once. This differs from in_keys(), where an empty list
    // lets nothing through.
    std::string where = "pk_patient = %(pat)s";
    if (episodes && !episodes->empty()) {
        where += " AND pk_episode IN %(episodes)s";
        args["episodes"] = tuple_of(*episodes);
    }
    // Issues are reached through their episodes, so a vaccination fits an issue if its episode
    // belongs to that issue.
    if (issues && !issues->empty()) {
        where += " AND pk_episode IN (SELECT pk FROM clin.episode WHERE fk_health_issue IN %(issues)s)";
        args["issues"] = tuple_of(*issues);
    }
    if (encounters && !encounters->empty()) {
        where += " AND pk_encounter IN %(encounters)s";
        args["encounters"] = tuple_of(*encounters);
    }
    return where;
}

}  // namespace

std::vector<qzVaccination::cVaccination> cClinicalRecord::get_vaccinations(const cVaccinationFilter& filter) const
{
    qzPG2::cNamedArgs args{{"pat", m_pk_patient}};
    // Must run before cArgs is built from `args` below, because it adds the lists that the
    // placeholders in the condition refer to.
    const std::string where = vaccination_conditions(filter.episodes, filter.issues, filter.encounters, args);
    // A sort order becomes part of the SQL text and cannot be bound as a parameter, so it goes
    // through order_by_clause() together with the column names meant for sorting. A new sortable
    // column has to be added to this list.
    const std::string order = qzSqlOrder::order_by_clause(
        filter.order_by, {"pk_vaccination", "date_given", "vaccine", "site", "batch_no", "reaction", "comment",
                          "soap_cat", "pk_episode", "pk_encounter", "modified_when"});
    return qzVaccination::cVaccination::from_result(qzPG2::run_ro_queries(
        {cQuery(qzVaccination::sql_fetch_vaccination(where) + (order.empty() ? "" : " " + order), cArgs(args))},
        {.get_col_idx = true}));
}

std::vector<qzVaccination::cVaccination> cClinicalRecord::get_vaccinations() const
{
    return get_vaccinations(cVaccinationFilter{});
}

qzVaccination::cLatestVaccinations cClinicalRecord::get_latest_vaccinations(const cKeys& episodes,
                                                                            const cKeys& issues) const
{
    return qzVaccination::get_latest_vaccinations(m_pk_patient, episodes, issues);
}

std::optional<qzMedication::cSubstanceIntakeEntry> cClinicalRecord::add_substance_intake(
    std::optional<std::int64_t> pk_substance, std::optional<std::int64_t> pk_component, std::int64_t episode,
    const std::optional<std::string>& preparation)
{
    // The entry is recorded in the active encounter, so m_encounter must be set. The same holds
    // for add_vaccination(), add_hospital_stay(), add_performed_procedure() and add_test_result().
    return qzMedication::create_substance_intake(pk_substance, pk_component, preparation, m_encounter->pk(), episode);
}

qzVaccination::cVaccination cClinicalRecord::add_vaccination(std::int64_t episode, std::int64_t vaccine,
                                                             const std::optional<std::string>& batch_no)
{
    return qzVaccination::create_vaccination(m_encounter->pk(), episode, vaccine, batch_no);
}

// ---- allergies ----------------------------------------------------------------------------------

std::optional<std::vector<qzAllergy::cAllergy>> cClinicalRecord::get_allergies(const cAllergyFilter& filter) const
{
    auto allergies = qzAllergy::get_patient_allergies(m_pk_patient);
    // A list of keys overrules the rest of the filter: time range, issues, episodes, encounters
    // and remove_sensitivities are not looked at. If the list is {3, 9} and the patient has only
    // 3, the result holds 3 and nothing is logged.
    if (filter.ID_list) {
        allergies = keep_if(std::move(allergies), [&](const auto& a) { return in_keys(filter.ID_list, cValue(a.pk())); });
        if (allergies.empty()) {
            std::string ids;
            for (auto id : *filter.ID_list) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
            _log.error("no allergies of list [{}] found for patient [{}]", ids, m_pk_patient);
            // Only this path returns an unset result, when not one of the listed keys was found or
            // the list was empty. Without ID_list, finding nothing gives an empty vector, so
            // callers can tell the two apart.
            return std::nullopt;
        }
        return allergies;
    }
    // Here all filters must hold together. The time range includes since but excludes until,
    // unlike the end of the range in get_encounters().
    return keep_if(std::move(allergies), [&](const auto& a) {
        if (filter.remove_sensitivities && !a.is_allergy()) return false;
        return in_time(cValue(a.date()), filter.since, filter.until) &&
               in_keys(filter.issues, cValue(a.pk_health_issue())) && in_keys(filter.episodes, cValue(a.pk_episode())) &&
               in_keys(filter.encounters, cValue(a.pk_encounter()));
    });
}

bool cClinicalRecord::delete_allergy(std::int64_t pk_allergy)
{
    return qzAllergy::delete_allergy(pk_allergy);
}

// Answers in three ways. The answer is true, with the matching allergy of the lowest key; or
// false, if no agent is named, the state is 0 or nothing matches; or unset, if the patient's
// allergy state is unknown. Callers must not read an unset answer as "no".
cClinicalRecord::cAllergyCheck cClinicalRecord::is_allergic_to(const cAgent& agent) const
{
    // Entries are trimmed and blank ones dropped, so that a list holding only "" or " " counts as
    // not given and adds no condition below.
    std::vector<std::string> atcs, inns;
    for (const auto& a : agent.atcs)
        if (auto s = qzTools::trim(a); !s.empty()) atcs.emplace_back(s);
    for (const auto& i : agent.inns)
        if (auto s = qzTools::trim(i); !s.empty()) inns.emplace_back(s);
    std::optional<std::string> brand;
    if (agent.brand)
        if (auto s = qzTools::trim(*agent.brand); !s.empty()) brand = std::string(s);
    // Nothing named: there is nothing to react to, and no condition may
    // match every allergy.
    if (atcs.empty() && inns.empty() && !brand) return {.answer = false};

    const auto state = allergy_state().has_allergy();
    // An unknown state ends the check before any allergy is looked up, so the answer stays unset
    // even if matching allergies are recorded.
    if (!state) return {};
    if (*state == 0) return {.answer = false};

    // Each kind of name given adds one condition and its argument; the conditions are
    // alternatives, so one hit is enough.
    std::vector<std::string> conditions;
    qzPG2::cNamedArgs args{{"pat", m_pk_patient}};
    if (!atcs.empty()) {
        conditions.emplace_back("atc_code IN %(atcs)s");
        args["atcs"] = tuple_of(atcs);
    }
    if (!inns.empty()) {
        conditions.emplace_back("generics IN %(inns)s");
        args["inns"] = tuple_of(inns);
    }
    if (brand) {
        conditions.emplace_back("substance = %(brand)s");
        args["brand"] = *brand;
    }
    // Generic names and the brand are also compared with the allergene column, which catches an
    // allergy entered under that name alone. For the generics "a" and "b" and the brand "c", the
    // list is {a, b, c}. With ATC codes only, it stays empty and the condition is left out.
    std::vector<std::string> names = inns;
    if (brand) names.push_back(*brand);
    if (!names.empty()) {
        conditions.emplace_back("allergene IN %(names)s");
        args["names"] = tuple_of(names);
    }
    // At least one condition exists here, as the case without any agent returned early. The query
    // puts the alternatives in parentheses because AND binds tighter than OR; without them, a
    // match in another patient's allergies would count too.
    std::string where;
    for (const auto& c : conditions) where += (where.empty() ? "" : " OR ") + c;
    auto found = qzAllergy::cAllergy::from_result(
        qzPG2::run_ro_queries({cQuery(qzAllergy::cAllergy::statements().select + " WHERE pk_patient = %(pat)s AND (" +
                                          where + ") ORDER BY pk_allergy LIMIT 1",
                                      cArgs(std::move(args)))},
                              {.get_col_idx = true}));
    if (found.empty()) return {.answer = false};
    return {.answer = true, .allergy = std::move(found.front())};
}

// Although const, this can write: if the patient has no state row yet, one is created through the
// active encounter. That also applies to is_allergic_to() and format_summary(), which both call
// it.
qzAllergy::cAllergyState cClinicalRecord::allergy_state() const
{
    // The row exists nearly always: look first, create only when missing
    // (a read-write transaction of its own would cost a connection).
    if (auto found = qzAllergy::get_allergy_state(m_pk_patient)) return std::move(*found);
    return qzAllergy::ensure_has_allergy_state(m_encounter->pk());
}

bool cClinicalRecord::set_allergy_state(std::optional<std::int64_t> state)
{
    // Unset, meaning unknown, is a valid state. The message dereferences `state`, which relies on
    // the unset value being in allergy_states(), so that only a real number gets there. That
    // function must also refer to the same container on both calls, since their iterators are
    // compared.
    if (std::ranges::find(qzAllergy::allergy_states(), state) == qzAllergy::allergy_states().end())
        throw std::invalid_argument(subst("invalid allergy state [%s], valid states: NULL (unknown), 0, 1",
                                          {std::to_string(*state)}));
    // allergy_state() supplies the row, creating it if need be, so there is something to change. A
    // failed save is logged and reported as false, whereas an invalid state throws; callers have
    // to deal with both.
    auto current = allergy_state();
    current.set_has_allergy(state);
    auto saved = current.save_payload();
    if (!saved.ok()) _log.error("cannot save allergy state of patient [{}]: {}", m_pk_patient, saved.message());
    return saved.ok();
}

// ---- counts and summaries -------------------------------------------------------------------------

cClinicalRecord::cStatistics cClinicalRecord::get_statistics() const
{
    // Relations of record parts that arrive with later modules count 0
    // until their schema is there; the names are fixed here.
    struct cCount {
        // The relation whose existence decides whether the count is run; the count itself may read
        // other tables.
        const char* relation;
        const char* count;
    };
    // The position in this array is the position in the result: the first entry ends up as
    // v.at(0), the ninth as v.at(8). Whoever inserts or moves an entry must adjust the initializer
    // at the end of the method.
    static const cCount counts[] = {
        // The view's rows by their tables, each through the patient's
        // encounters: filtering the view by patient had the server read
        // every episode and issue of the practice.
        {"clin.v_problem_list",
         "SELECT (SELECT count(*) FROM clin.episode WHERE is_open AND fk_encounter = ANY "
         "(ARRAY(SELECT pk FROM clin.encounter WHERE fk_patient = %(pat)s))) + "
         "(SELECT count(*) FROM clin.health_issue WHERE clinically_relevant AND fk_encounter = ANY "
         "(ARRAY(SELECT pk FROM clin.encounter WHERE fk_patient = %(pat)s)))"},
        {"clin.encounter", "SELECT count(*) FROM clin.encounter WHERE fk_patient = %(pat)s"},
        // The items by their encounters alone: every item has an episode (a
        // key that must be set), and joining the episodes as the view does
        // only costs a scan of all of them. The encounters as one array: one
        // look-up per kind of item instead of one per kind and encounter.
        {"clin.v_pat_items",
         "SELECT count(*) FROM clin.clin_root_item WHERE fk_encounter = ANY "
         "(ARRAY(SELECT pk FROM clin.encounter WHERE fk_patient = %(pat)s))"},
        {"blobs.v_doc_med", "SELECT count(*) FROM blobs.v_doc_med WHERE pk_patient = %(pat)s"},
        {"clin.v_test_results", "SELECT count(*) FROM clin.v_test_results WHERE pk_patient = %(pat)s"},
        {"clin.v_pat_hospital_stays", "SELECT count(*) FROM clin.v_pat_hospital_stays WHERE pk_patient = %(pat)s"},
        {"clin.v_pat_procedures", "SELECT count(*) FROM clin.v_pat_procedures WHERE pk_patient = %(pat)s"},
        {"clin.v_pat_substance_intake",
         "SELECT count(*) FROM clin.v_pat_substance_intake WHERE pk_patient = %(pat)s "
         "AND is_currently_active IS NOT false AND intake_is_approved_of IS NOT false"},
        {"clin.v_pat_vaccinations", "SELECT count(*) FROM clin.v_pat_vaccinations WHERE pk_patient = %(pat)s"}};
    // Joins all counts into one statement, so a single round trip fetches them. It reads "SELECT 1
    // AS n, (SELECT count(*) ...) AS count UNION ALL SELECT 2 AS n, ...". The number n is needed
    // because UNION ALL promises no order; the final ORDER BY n restores it.
    std::string sql;
    int n = 0;
    for (const auto& c : counts) {
        ++n;
        if (!sql.empty()) sql += " UNION ALL ";
        // PostgreSQL rejects a whole statement if it names a relation that does not exist, so the
        // count is replaced by a constant. Its row still appears, which keeps the later positions
        // in place, and bigint is the type that count(*) has.
        const std::string count = qzEMRStructItems::relation_exists(c.relation) ? std::string("(") + c.count + ")"
                                                                                : std::string("0::bigint");
        sql += "SELECT " + std::to_string(n) + " AS n, " + count + " AS count";
    }
    auto r = qzPG2::run_ro_queries({cQuery(sql + " ORDER BY n", cArgs{{"pat", m_pk_patient}})});
    std::vector<std::int64_t> v;
    for (const auto& row : *r.rows) v.push_back(row[1].as_int());
    // Column 1 of each row is the count, column 0 its number. at() throws if fewer rows came back
    // than expected.
    return {.problems = v.at(0),
            .encounters = v.at(1),
            .items = v.at(2),
            .documents = v.at(3),
            .results = v.at(4),
            .stays = v.at(5),
            .procedures = v.at(6),
            .active_drugs = v.at(7),
            .vaccinations = v.at(8)};
}

std::string cClinicalRecord::format_statistics() const
{
    const auto s = get_statistics();
    // The keys must equal the names in the placeholders of the messages below. Being named, a
    // placeholder can stand anywhere in a translated line.
    const std::map<std::string, std::string> values{
        {"problems", std::to_string(s.problems)},     {"encounters", std::to_string(s.encounters)},
        {"items", std::to_string(s.items)},           {"active_drugs", std::to_string(s.active_drugs)},
        {"documents", std::to_string(s.documents)},   {"results", std::to_string(s.results)},
        {"stays", std::to_string(s.stays)},           {"procedures", std::to_string(s.procedures)},
        {"vaccinations", std::to_string(s.vaccinations)}};
    std::string out;
    // tr_noop() only marks a text for translation, and tr() translates it when the line is
    // written, so the output follows the language in use at that moment. The order of this list is
    // the order of the lines.
    for (qzI18N::cMsgid line : {qzI18N::tr_noop("Medical problems: %(problems)s"), qzI18N::tr_noop("Total encounters: %(encounters)s"),
                             qzI18N::tr_noop("Total EMR entries: %(items)s"), qzI18N::tr_noop("Active medications: %(active_drugs)s"),
                             qzI18N::tr_noop("Documents: %(documents)s"), qzI18N::tr_noop("Test results: %(results)s"), qzI18N::tr_noop("Hospital stays: %(stays)s"),
                             qzI18N::tr_noop("Procedures: %(procedures)s"), qzI18N::tr_noop("Vaccinations: %(vaccinations)s")})
        out += subst(tr(line), values) + "\n";
    return out;
}

// Puts the summary together section by section: counts, problems, encounters, medication,
// documents, results, stays, procedures, allergies and vaccinations. The birth date serves only
// for the age at each vaccination and may be unset.
std::string cClinicalRecord::format_summary(const std::optional<qzDateTime::cDateTime>& dob) const
{
    const auto stats = get_statistics();
    auto count = [](std::int64_t n) { return std::to_string(n); };
    std::string out = tr("EMR Statistics") + "\n\n";

    // The list decides which wording is used and which names follow, but the number printed comes
    // from the statistics, which count open episodes plus clinically relevant issues.
    const auto problems = get_problems();
    if (!problems.empty()) {
        out += subst(tr(" %s known problems. Clinically relevant thereof:"), {count(stats.problems)}) + "\n";
        for (const auto& p : problems) {
            if (!p.clinically_relevant()) continue;
            out += subst("   \u00bb%s\u00ab (%s)", {p.problem(), p.problem_active() ? tr("active") : tr("inactive")}) +
                   "\n";
        }
    } else {
        out += subst(tr(" %s known problems"), {count(stats.problems)}) + "\n";
    }

    // The starts of the first and the last encounter, without loading all
    // encounters for two dates.
    auto span = qzPG2::run_ro_queries({cQuery("SELECT min(started), max(started) FROM clin.encounter "
                                              "WHERE fk_patient = %(pat)s",
                                              cArgs{{"pat", m_pk_patient}})});
    // The query has one row even for a patient without encounters; both values are then null and
    // the dates become empty texts.
    const std::string first = locale_date(span.rows->front()[0]);
    const std::string last = locale_date(span.rows->front()[1]);
    out += subst(tr(" %s encounters from %s to %s"), {count(stats.encounters), first, last}) + "\n";
    out += subst(tr(" %s active medications"), {count(stats.active_drugs)}) + "\n";
    // The current medication itself, as the count counts it.
    if (stats.active_drugs > 0)
        for (const auto& e : get_current_substance_intake({.include_inactive = false, .order_by = "brand, substance"})) {
            // Brand and schedule are optional and bring their own punctuation, giving for example
            // "   substance strength (brand): schedule", or just "   substance strength" if both
            // are unset.
            std::string line = "   " + e.substance() + " " + e.strength();
            if (e.brand()) line += " (" + *e.brand() + ")";
            if (e.schedule()) line += ": " + *e.schedule();
            out += line + "\n";
        }
    out += subst(tr(" %s documents"), {count(stats.documents)}) + "\n";
    out += subst(tr(" %s test results"), {count(stats.results)}) + "\n";
    // Asks for unreviewed results only if there are results at all, which saves a query for
    // patients without any.
    if (stats.results > 0)
        if (const auto unreviewed = count_unreviewed_results(); unreviewed > 0)
            out += subst(tr("   %s of them unreviewed"), {count(unreviewed)}) + "\n";
    out += subst(tr(" %s hospital stays"), {count(stats.stays)}) + "\n";
    out += subst(tr(" %s performed procedures"), {count(stats.procedures)}) + "\n\n";

    out += tr("Allergies and Intolerances") + "\n\n";
    const auto state = allergy_state();
    out += " " + state.state_string();
    if (const auto confirmed = state.last_confirmed())
        out += subst(tr(" (last confirmed %s)"), {locale_date(cValue(*confirmed))});
    out += "\n";
    if (const auto comment = state.comment()) out += subst(" %s", {*comment}) + "\n";
    // Without an ID_list the result is set, though possibly empty, and an empty list writes no
    // line. An allergy without a recorded reaction is shown with a substitute text.
    if (auto allergies = get_allergies())
        for (const auto& a : *allergies)
            out += subst(" %s: %s", {a.descriptor(), a.reaction().value_or(tr("unknown reaction"))}) + "\n";

    out += "\n" + tr("Vaccinations") + "\n";
    // The map is ordered by the translated indication.
    for (const auto& [indication, entry] : get_latest_vaccinations()) {
        // Each indication comes with a pair: the number printed after the sum sign, and the
        // vaccination whose date, age, vaccine and batch are shown.
        const auto& [n, vacc] = entry;
        const auto given = vacc.date_given();
        const std::string when = qzDateTime::pydt_strftime(given, {.format = "%b %Y", .accuracy = qzDateTime::acc_days});
        // An unknown birth date, or one after the vaccination, gives no age.
        std::string age = "?";
        // The comparison comes first so that no age is calculated across a negative span. Born in
        // 2020 and vaccinated in 2019 leaves the "?" in place, while equal dates do give an age.
        if (dob && *dob <= given)
            age = qzDateTime::format_apparent_age_medically(qzDateTime::calculate_apparent_age(*dob, given));
        // The line looks like " indication (∑3): May 2021 @ age (vaccine »batch«)". The nine
        // values fill the placeholders by position, so their order must match the format. Without
        // a batch number the quotes stay, with nothing between them.
        out += subst(" %s (%s%s): %s @ %s (%s %s%s%s)",
                     {indication, "\u2211", count(n), when, age, vacc.vaccine(), "\u00bb",
                      vacc.batch_no().value_or(""), "\u00ab"}) +
               "\n";
    }
    return out;
}

// ---- writers ----------------------------------------------------------------------------------------

qzResult::cResult<qzAllergy::cAllergy> cClinicalRecord::add_allergy(const std::string& allergene,
                                                                    const qzAllergy::cAllergyType& allg_type,
                                                                    std::optional<std::int64_t> encounter_id,
                                                                    std::optional<std::int64_t> episode_id)
{
    // An allergy needs an episode. If none is given, one named after the allergene is added under
    // an issue for allergies, whose name is translated and so depends on the language in use.
    if (!episode_id) {
        const auto issue = add_health_issue(tr("allergies/intolerances"));
        auto episode = add_episode(allergene, issue.pk(), false);
        // A failed episode ends the method before an allergy is created; its message and kind are
        // passed on, so the caller sees the actual cause.
        if (!episode.ok()) return qzResult::cResult<qzAllergy::cAllergy>::failure(episode.message(), episode.kind());
        episode_id = episode.value().pk();
    }
    // The given encounter is preferred to the active one, but m_encounter is read in both cases,
    // as value_or() has its argument evaluated first.
    return qzResult::cResult<qzAllergy::cAllergy>::success(
        qzAllergy::create_allergy(allergene, allg_type, *episode_id, encounter_id.value_or(m_encounter->pk())));
}

qzEMRStructItems::cHospitalStay cClinicalRecord::add_hospital_stay(std::int64_t episode)
{
    return qzEMRStructItems::create_hospital_stay(m_encounter->pk(), episode);
}

qzEMRStructItems::cPerformedProcedure cClinicalRecord::add_performed_procedure(
    std::int64_t episode, const std::optional<std::string>& location, std::optional<std::int64_t> hospital_stay,
    const std::optional<std::string>& procedure)
{
    return qzEMRStructItems::create_performed_procedure(
        m_encounter->pk(), episode, {.location = location, .hospital_stay = hospital_stay, .procedure = procedure});
}

qzPathLab::cTestResult cClinicalRecord::add_test_result(std::int64_t episode, std::int64_t type,
                                                        const std::optional<cValue>& val_num,
                                                        const std::optional<std::string>& val_alpha,
                                                        const std::optional<std::string>& unit,
                                                        std::optional<std::int64_t> intended_reviewer)
{
    // Without a named reviewer, the result is assigned to the staff member behind the current
    // database account.
    if (!intended_reviewer) {
        auto r = qzPG2::run_ro_queries({cQuery("SELECT clin.current_staff_pk()")});
        // An account without a staff entry gives NULL, which must be caught before as_int(). The
        // exception is thrown before anything is written, so no test result is left without a
        // reviewer.
        if (r.rows->front()[0].is_null())
            throw std::runtime_error("the current database account is no member of staff");
        intended_reviewer = r.rows->front()[0].as_int();
    }
    return qzPathLab::create_test_result(m_encounter->pk(), episode, type, *intended_reviewer, val_num, val_alpha,
                                         unit);
}

// ---- the unfiltered forms ---------------------------------------------------------------------------

std::vector<cEpisode> cClinicalRecord::get_episodes() const
{
    // This and the forms below pass a default-constructed filter, so the defaults in the filter
    // types decide what "unfiltered" means. Changing a default there, such as
    // include_closed_episodes, changes what these calls return, and with them format_summary().
    return get_episodes(cEpisodeFilter{});
}
std::vector<cProblem> cClinicalRecord::get_problems() const
{
    return get_problems(cProblemFilter{});
}
std::vector<cEncounter> cClinicalRecord::get_encounters() const
{
    return get_encounters(cEncounterFilter{});
}
std::vector<qzClinNarrative::cNarrative> cClinicalRecord::get_clin_narrative() const
{
    return get_clin_narrative(cClinNarrativeFilter{});
}
std::vector<qzClinNarrative::cJournalEntry> cClinicalRecord::get_as_journal() const
{
    return get_as_journal(cRecordJournalFilter{});
}
std::optional<std::vector<qzAllergy::cAllergy>> cClinicalRecord::get_allergies() const
{
    return get_allergies(cAllergyFilter{});
}

}  // namespace qzClinicalRecord
