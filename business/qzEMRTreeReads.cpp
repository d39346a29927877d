/*
 * Answers three questions about a list of episodes with one read-only query each, and turns the
 * rows into maps for look-up by key. The functions share no state and can be called in any order.
 * Each one returns an empty map for an empty list without asking the server, and binds the keys as
 * a single array parameter.
 */
#include "qzEMRTreeReads.hpp"

#include "qzPG2.hpp"
#include "qzValue.hpp"

namespace qzEMRTreeReads {

namespace {

using qzPG2::cArgs;
using qzPG2::cQuery;

// Packs the keys into one array value, so the statement text stays the same however many there
// are. The queries cast it to integer[].
qzValue::cValue keys_of(const std::vector<std::int64_t>& keys)
{
    qzValue::cArray a;
    a.items.reserve(keys.size());
    for (auto k : keys) a.items.emplace_back(k);
    return qzValue::cValue(std::move(a));
}

}  // namespace

std::map<std::int64_t, qzDateTime::cDateTime> earliest_item_times(const std::vector<std::int64_t>& episodes)
{
    if (episodes.empty()) return {};
    // A minimum per episode, not one over all of the record's items: the
    // index of the long tables on (episode, that time) answers each with
    // its first entry, where grouping read every item of the record.
    const auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT ep, (SELECT min(least(clin_when, modified_when)) FROM clin.clin_root_item "
                "WHERE fk_episode = ep) FROM unnest(%(episodes)s::integer[]) AS ep",
                cArgs{{"episodes", keys_of(episodes)}})});
    std::map<std::int64_t, qzDateTime::cDateTime> out;
    // The outer select gives a row for each key, even for an episode without items, whose minimum
    // is null. For keys 4 and 9 where 9 has no items, the rows are (4, time) and (9, null), and
    // only 4 enters the map. A key passed twice is harmless, as emplace keeps the first entry.
    for (const auto& row : *r.rows)
        if (!row[1].is_null()) out.emplace(row[0].as_int(), row[1].get<qzDateTime::cDateTime>());
    return out;
}

std::map<std::int64_t, std::vector<std::int64_t>> encounters_by_episode(const std::vector<std::int64_t>& episodes)
{
    if (episodes.empty()) return {};
    const auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT DISTINCT fk_episode, fk_encounter FROM clin.clin_root_item "
                "WHERE fk_episode = ANY (%(episodes)s::integer[]) ORDER BY fk_episode, fk_encounter",
                cArgs{{"episodes", keys_of(episodes)}})});
    std::map<std::int64_t, std::vector<std::int64_t>> out;
    // DISTINCT reduces several items of one encounter to one row, and the ORDER BY makes each list
    // ascending. Rows (4, 10), (4, 12), (9, 10) become 4 -> [10, 12] and 9 -> [10].
    for (const auto& row : *r.rows) out[row[0].as_int()].push_back(row[1].as_int());
    return out;
}

std::map<std::pair<std::int64_t, std::int64_t>, std::string> latest_assessments(
    const std::vector<std::int64_t>& episodes)
{
    if (episodes.empty()) return {};
    // DISTINCT ON keeps the first row of each (encounter, episode) pair, so the ORDER BY has to
    // start with those two columns and then put the wanted note first. Changing the sort changes
    // which text is returned.
    const auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT DISTINCT ON (fk_encounter, fk_episode) fk_encounter, fk_episode, narrative "
                "FROM clin.clin_narrative WHERE soap_cat = 'a' AND fk_episode = ANY (%(episodes)s::integer[]) "
                "ORDER BY fk_encounter, fk_episode, clin_when DESC, pk DESC",
                cArgs{{"episodes", keys_of(episodes)}})});
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> out;
    // The encounter comes first in the pair, as in the select list; swapping the two would still
    // compile, since both are integers.
    for (const auto& row : *r.rows) out.emplace(std::pair{row[0].as_int(), row[1].as_int()}, row[2].text_or_empty());
    return out;
}

}  // namespace qzEMRTreeReads

