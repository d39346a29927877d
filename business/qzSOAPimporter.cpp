#include "qzSOAPimporter.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzPersonPatient.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace qzSOAPimporter {

namespace {

const qzLog2::cLogger _log("qz.soap");

using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;
using cRes = qzResult::cResult<cImported>;

// Why the entry cannot be stored; none when it can.
std::optional<std::string> check_entry(const cSoapEntry& entry)
{
    auto missing = [](std::string_view key) {
        _log.error("key [{}] is missing from soap entry", key);
        return qzI18N::subst(qzI18N::tr("key [%s] is missing"), {std::string(key)});
    };
    if (!entry.soap) return missing(soap_bundle_SOAP_CAT_KEY);
    if (!entry.clin_context) return missing(soap_bundle_CLIN_CTX_KEY);
    if (!entry.text) return missing(soap_bundle_TEXT_KEY);
    const auto& cats = soap_bundle_SOAP_CATS;
    if (std::find(cats.begin(), cats.end(), *entry.soap) == cats.end()) {
        _log.error("invalid soap category [{}]", *entry.soap);
        return qzI18N::subst(qzI18N::tr("invalid SOAP category [%s]"), {*entry.soap});
    }
    if (!entry.clin_context->episode_id) {
        _log.error("SOAP entry does not provide mandatory episode ID");
        return qzI18N::tr("no episode given");
    }
    return std::nullopt;
}

cValue keys_tuple(const std::set<std::int64_t>& keys)
{
    qzValue::cTuple t;
    for (auto k : keys) t.items.emplace_back(k);
    return cValue(std::move(t));
}

struct cNote {
    std::string text, cat;
    std::int64_t episode, encounter;
};

// How often a bundle is stored again after losing to a concurrent write.
constexpr int k_import_runs = 5;

// Steps of the unit: the episodes and encounters checked, then each note
// stored unless it is there.
cRes store_in(qzUnitOfWork::cUnitOfWork& unit, const std::vector<cNote>& notes, std::int64_t pk_patient)
{
    cImported imported;
    if (!notes.empty()) {
        std::set<std::int64_t> episodes, encounters;
        for (const auto& n : notes) {
            episodes.insert(n.episode);
            encounters.insert(n.encounter);
        }
        // Read inside the unit: the rows are those the inserts go by.
        auto owners = unit.run(
            {cQuery("SELECT 'episode', ep.pk, e.fk_patient FROM clin.episode ep "
                    "JOIN clin.encounter e ON e.pk = ep.fk_encounter WHERE ep.pk IN %(eps)s "
                    "UNION ALL SELECT 'encounter', e.pk, e.fk_patient FROM clin.encounter e WHERE e.pk IN %(encs)s",
                    cArgs{{"eps", keys_tuple(episodes)}, {"encs", keys_tuple(encounters)}})},
            {.return_data = true});
        if (!owners) return cRes::failure(owners.message(), owners.kind());
        std::map<std::pair<std::string, std::int64_t>, std::int64_t> owner;
        for (const auto& row : *owners.value().rows) owner[{row[0].as_text(), row[1].as_int()}] = row[2].as_int();
        auto refuse = [&](qzI18N::cMsgid kind, std::int64_t pk) -> std::optional<cRes> {
            auto it = owner.find({std::string(kind), pk});
            if (it != owner.end() && it->second == pk_patient) return std::nullopt;
            _log.error("refusing SOAP bundle: {} [{}] {} patient [{}]", kind.view(), pk,

                       it == owner.end() ? "does not exist, active" : "belongs to another patient than the active",
                       pk_patient);
            return cRes::failure(
                qzI18N::subst(qzI18N::tr("The notes belong to %s [%s], which is not part of the active patient's "
                                         "record. No note of this bundle was stored."),
                              {qzI18N::tr(kind), std::to_string(pk)}),
                qzResult::eFailure::refused);
        };
        for (auto pk : episodes)
            if (auto r = refuse(qzI18N::tr_noop("episode"), pk)) return *r;
        for (auto pk : encounters)
            if (auto r = refuse(qzI18N::tr_noop("encounter"), pk)) return *r;

        for (const auto& n : notes) {
            auto stored = unit.run({store_note_unless_stored(n.encounter, n.episode, n.cat, n.text)},
                                   {.return_data = true});
            if (!stored) return cRes::failure(stored.message(), stored.kind());
            if (stored.value().rows && !stored.value().rows->empty())
                ++imported.stored;
            else
                ++imported.already_stored;
        }
    }
    return cRes::success(imported);
}

cRes store_once(const std::vector<cNote>& notes, std::int64_t pk_patient)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto imported = store_in(unit, notes, pk_patient);
    if (!imported) return imported;
    if (auto committed = unit.commit(); !committed) return cRes::failure(committed.message(), committed.kind());
    return imported;
}

std::optional<cRes> check_bundle(const cSoapBundle& bundle)
{
    // The whole bundle is checked before anything is stored.
    for (std::size_t i = 0; i < bundle.size(); ++i) {
        if (auto why = check_entry(bundle[i])) {
            _log.error("cannot verify soap entry [{}]: skipping the bundle", i + 1);
            return cRes::failure(qzI18N::subst(qzI18N::tr("SOAP entry %s of %s: %s. No note of this bundle was "
                                                          "stored."),
                                               {std::to_string(i + 1), std::to_string(bundle.size()), *why}),
                                 qzResult::eFailure::refused);
        }
    }
    return std::nullopt;
}

// The bundle's non-blank notes; entries without an encounter take the one
// `active` gives.
template <class tActive>
std::vector<cNote> notes_of(const cSoapBundle& bundle, tActive&& active)
{
    std::vector<cNote> notes;
    for (const auto& entry : bundle) {
        const std::string text = std::string(qzTools::trim(*entry.text));
        if (text.empty()) continue;
        const std::int64_t encounter =
            entry.clin_context->encounter_id ? *entry.clin_context->encounter_id : active();
        notes.push_back({text, *entry.soap, *entry.clin_context->episode_id, encounter});
    }
    return notes;
}

}  // namespace

cRes cSOAPImporter::import_soap(const cSoapBundle& bundle) const
{
    auto patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) return cRes::failure(qzI18N::tr("Cannot import notes: no patient is active."));
    const std::int64_t pk_patient = patient->ID();

    if (auto refused = check_bundle(bundle)) return *refused;

    std::optional<std::int64_t> active_encounter;
    const auto notes = notes_of(bundle, [&] {
        if (!active_encounter) active_encounter = patient->get_emr()->active_encounter().pk();
        return *active_encounter;
    });

    // A unit that lost to another workstation's write (the same note, or
    // one read here) is run again on what is stored now: a note the other
    // stored is then found and counted as already stored.
    for (int run = 1;; ++run) {
        auto result = store_once(notes, pk_patient);
        if (result.ok()) {
            qzDispatcher::send(qzDispatcher::cClinItemUpdated{});
            return result;
        }
        if (!result.is_conflict() || run == k_import_runs) return result;
        _log.info("SOAP bundle met a concurrent write, storing it again ({} of {}): {}", run + 1, k_import_runs,
                  result.message());
    }
}

cRes cSOAPImporter::import_soap(qzUnitOfWork::cUnitOfWork& unit, const cSoapBundle& bundle,
                                 std::int64_t pk_patient, std::int64_t active_encounter) const
{
    if (auto refused = check_bundle(bundle)) return *refused;
    return store_in(unit, notes_of(bundle, [active_encounter] { return active_encounter; }), pk_patient);
}

qzPG2::cQuery store_note_unless_stored(std::int64_t encounter, std::int64_t episode, const std::string& soap_cat,
                                       const std::string& text)
{
    // Compared by the key of the unique index, so that the look-up is one
    // index probe: a text compared as text would read, and lower-case,
    // every note of the encounter for each note stored. ON CONFLICT covers
    // a note stored meanwhile; the look-up, notes kept outside that index
    // from before it.
    return cQuery("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
                  "SELECT %(enc)s, %(epi)s, %(text)s, %(cat)s WHERE NOT EXISTS ("
                  "  SELECT 1 FROM clin.clin_narrative WHERE fk_encounter = %(enc)s AND fk_episode = %(epi)s "
                  "  AND soap_cat = %(cat)s AND clin.narrative_key(narrative) = clin.narrative_key(%(text)s)) "
                  "ON CONFLICT DO NOTHING RETURNING 1",
                  cArgs{{"enc", encounter}, {"epi", episode}, {"text", text}, {"cat", soap_cat}});
}

}  // namespace qzSOAPimporter
