// What the medication views read and store, each in one go (see
// qzMedication.hpp), and the type-ahead providers of the catalogue fields.

#include "qzMedication.hpp"

#include "qzATC.hpp"
#include "qzDateTime.hpp"
#include "qzEMRStructItems.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMedicationText.hpp"
#include "qzPG2Runners.hpp"
#include "qzTools.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace qzMedication {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.meds");

using detail::nonblank;

// Turns a failed query's exception into a result and keeps its kind, so callers can tell a
// conflict or a refusal from other failures.
template <class T>
qzResult::cResult<T> failed(const qzUnitOfWork::cFailedError& e)
{
    return qzResult::cResult<T>::failure(e.failure().message, e.kind());
}

// Until the time zone is set up the time is given in UTC with offset 0. It is the same instant,
// but its calendar date may differ from the local one.
cValue now_here()
{
    if (qzDateTime::is_initialised()) return qzDateTime::pydt_now_here();
    return qzDateTime::cDateTime{qzDateTime::utc_now(), std::chrono::seconds(0)};
}

// A date entered as today comes at the date field's fixed time of day, which
// may still lie ahead: what began today began no later than now.
qzDateTime::cDateTime not_after_now_if_today(const qzDateTime::cDateTime& when, const qzDateTime::cDateTime& now)
{
    // With now at 10:00, today at 11:11 becomes today at 10:00, while a date of yesterday or
    // tomorrow is kept. Both days are taken in the offset of the entered date, because one instant
    // can fall on two dates in two offsets. The result keeps that offset too.
    if (when > now && when.date() == now.in_offset(when.utc_offset).date()) return now.in_offset(when.utc_offset);
    return when;
}

}  // namespace

// ---- the list ------------------------------------------------------------------------------------

std::vector<cIntakeRow> get_intake_rows(std::int64_t pk_patient, const cIntakeFilter& filter)
{
    // One query reads the intakes, one the doses, and the allergies are loaded once. The number of
    // queries doesn't grow with the list, as it would if ddd() were called for each entry.
    auto intakes = get_patient_intakes(pk_patient, filter);
    std::vector<cIntakeRow> rows;
    if (intakes.empty()) return rows;
    const auto allergies = qzAllergy::cAllergyMatcher::of_patient(pk_patient);

    // A set, so a code shared by several entries is asked for once.
    std::set<std::string> codes;
    for (const auto& e : intakes) {
        if (e.atc_substance()) codes.insert(*e.atc_substance());
        if (e.atc_brand()) codes.insert(*e.atc_brand());
    }
    std::map<std::string, cDefinedDailyDose> doses;
    if (!codes.empty()) {
        qzValue::cArray array;
        for (const auto& c : codes) array.items.emplace_back(c);
        // DISTINCT ON keeps the first row of each code in the order given, here the one with the
        // lowest key that has a dose. The sort by code must stay in front, as PostgreSQL demands
        // for DISTINCT ON. The dose is read as text, which keeps its digits as stored.
        auto r = qzPG2::run_ro_queries(
            {cQuery("SELECT DISTINCT ON (code) code, ddd::text, unit FROM ref.atc "
                    "WHERE code = ANY(%(codes)s::text[]) AND ddd IS NOT NULL ORDER BY code, pk",
                    cArgs{{"codes", cValue(array)}})});
        for (const auto& row : *r.rows)
            doses.emplace(row[0].as_text(), cDefinedDailyDose{row[1].as_text(), row[2].text_or_empty()});
    }

    rows.reserve(intakes.size());
    for (auto& e : intakes) {
        // The substance's code decides when there is one: the brand's names
        // the whole drug, not this substance.
        std::optional<cDefinedDailyDose> ddd;
        // A substance code without a dose leaves the row without one: the brand's code isn't tried
        // then, just as in cSubstanceIntakeEntry::ddd().
        if (const auto code = e.atc_substance() ? e.atc_substance() : e.atc_brand())
            if (auto d = doses.find(*code); d != doses.end()) ddd = d->second;
        // The allergy check gets the substance's code and name but not the brand's code. An entry
        // without a substance code is checked by name alone.
        std::vector<std::string> atcs;
        if (e.atc_substance()) atcs.push_back(*e.atc_substance());
        auto check = allergies.check(atcs, {e.substance()}, std::nullopt);
        // The entry is moved into the row, so everything that reads it has to come before this
        // line. That is also why the loop takes it by non-const reference.
        rows.push_back({.intake = std::move(e), .allergy = std::move(check.allergy), .ddd = std::move(ddd)});
    }
    return rows;
}

// ---- intakes -----------------------------------------------------------------------------------

namespace {

// Picks the episode by falling precedence: a given key, then a name that isn't blank, then the
// default. A new episode is made inside the unit and disappears with it if the unit fails.
std::int64_t episode_of(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter, const cIntakeInput& input)
{
    if (input.pk_episode) return *input.pk_episode;
    if (auto name = nonblank(input.episode_name))
        return qzEMRStructItems::find_or_create_episode(unit, *name, encounter).pk();
    // Every intake is filed under an episode: without one it is part of
    // the medication history.
    return qzEMRStructItems::find_or_create_episode(unit, default_medication_history_episode(), encounter).pk();
}

// Carries the input over to the entry without saving it. With trimmed set, schedule, aim and notes
// are trimmed and blank ones become null. Without it they are taken exactly as typed.
void apply(cSubstanceIntakeEntry& e, const cIntakeInput& input, bool trimmed)
{
    auto text = [trimmed](const std::optional<std::string>& t) {
        return trimmed ? nonblank(t) : t;
    };
    // Read once, so that start and end are held against the same moment. Two readings could put an
    // end slightly after a start that means the same "now".
    const auto now = now_here().get<qzDateTime::cDateTime>();
    const auto started = not_after_now_if_today(input.started, now);
    std::optional<qzDateTime::cDateTime> discontinued;
    // An end before the start is raised to the start: started on 10 May and discontinued on 8 May
    // is stored as ended on 10 May. Both dates are corrected first, so two entries of today can't
    // get out of order.
    if (input.discontinued) discontinued = std::max(not_after_now_if_today(*input.discontinued, now), started);
    e.set_started(started);
    e.set_discontinued(discontinued);
    // A reason makes sense just with an end date. Taking the date away when an intake is resumed
    // clears the reason too. A blank reason becomes null even when the other texts are kept as
    // typed.
    e.set_discontinue_reason(input.discontinued ? nonblank(input.discontinue_reason) : std::nullopt);
    e.set_schedule(text(input.schedule));
    e.set_aim(text(input.aim));
    e.set_notes(text(input.notes));
    e.set_is_long_term(input.is_long_term);
    e.set_intake_is_approved_of(input.approved);
    // Long-term use and a planned duration exclude each other. A duration left in the input is
    // dropped when is_long_term tests true.
    e.set_duration(input.is_long_term ? std::nullopt : input.duration);
}

}  // namespace

// Makes a bare row first and then fills and saves it in the same unit, so other workstations see
// the finished entry or none. Expected failures come back as a result.
qzResult::cResult<cSubstanceIntakeEntry> store_new_intake(std::int64_t encounter, const cIntakeInput& input)
{
    using cRes = qzResult::cResult<cSubstanceIntakeEntry>;
    // Thrown and not returned as a result: a caller that gives neither key has made a programming
    // error that the user can't put right.
    if (!input.pk_component && !input.pk_substance)
        throw std::invalid_argument("a new intake needs a drug component or a substance");
    // Read committed: the duplicate check must see an intake of the same
    // drug that another workstation stored while this one waited for it.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    try {
        const auto episode = episode_of(unit, encounter, input);
        // With a component the substance and preparation from the input are left out, as the drug
        // determines them.
        auto made = create_substance_intake(unit, input.pk_component ? std::nullopt : input.pk_substance,
                                            input.pk_component,
                                            input.pk_component ? std::nullopt : nonblank(input.preparation),
                                            encounter, episode);
        // Leaving here without a commit also drops an episode that episode_of() may just have
        // made.
        if (!made) return cRes::failure(tr("Cannot add duplicate substance intake."), qzResult::eFailure::refused);
        apply(*made, input, true);
        if (auto saved = unit.save(*made); !saved.ok()) return cRes::failure(saved.message(), saved.kind());
        if (auto committed = unit.commit(); !committed.ok())
            return cRes::failure(committed.message(), committed.kind());
        // Loaded again after the commit, so the caller gets the stored values and an entry free of
        // the unit.
        return cRes::success(cSubstanceIntakeEntry::load_existing(made->pk()));
    } catch (const qzUnitOfWork::cFailedError& e) {
        return failed<cSubstanceIntakeEntry>(e);
    }
}

// The entry is taken by value: if storing fails, the caller's own copy still holds the old values.
qzResult::cResult<cSubstanceIntakeEntry> store_intake_update(cSubstanceIntakeEntry intake, const cIntakeInput& input)
{
    using cRes = qzResult::cResult<cSubstanceIntakeEntry>;
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    try {
        // A new episode is tied to the encounter the entry was recorded in, not to a current one.
        // Input without key and name moves the entry to the medication history episode, so the
        // caller must pass the old key to leave it in place.
        intake.set_pk_episode(episode_of(unit, intake.pk_encounter(), input));
        apply(intake, input, false);
        // As typed: an update keeps what the user wrote.
        if (!intake.pk_brand()) intake.set_preparation(input.preparation);
        // The entry was read before this unit began. If the save doesn't succeed, its kind is
        // passed on so that the caller can react to it.
        if (auto saved = unit.save(intake); !saved.ok()) return cRes::failure(saved.message(), saved.kind());
        if (auto committed = unit.commit(); !committed.ok())
            return cRes::failure(committed.message(), committed.kind());
        auto stored = cSubstanceIntakeEntry::load(intake.pk());
        // The commit went through, yet the row can be deleted before it is read again. Using
        // load() here turns that into a message for the user.
        if (!stored) return cRes::failure(tr("The substance intake was deleted at another workstation meanwhile."));
        return cRes::success(std::move(*stored));
    } catch (const qzUnitOfWork::cFailedError& e) {
        return failed<cSubstanceIntakeEntry>(e);
    }
}

// Can be applied repeatedly without piling up marks: "rash" becomes "not tolerated: rash", and
// that text comes back unchanged. A missing or blank reason gets a standard text after the mark.
std::string allergy_discontinue_reason(const std::optional<std::string>& reason)
{
    const std::string mark = tr("not tolerated:");
    const auto given = nonblank(reason);
    if (!given) return mark + " " + tr("discontinued due to allergy or intolerance");
    if (given->starts_with(mark)) return *given;
    return mark + " " + *given;
}

// Stops the intake, stores it, makes the allergy from it and confirms the patient's allergy state,
// all in one unit. A failure at any of these steps leaves the chart as it was.
qzResult::cResult<cAllergyFromIntake> turn_intake_into_allergy(cSubstanceIntakeEntry intake, std::int64_t encounter)
{
    using cRes = qzResult::cResult<cAllergyFromIntake>;
    // Unknown activity counts as not active here, so such an entry gets the reason but no end
    // date.
    if (intake.is_currently_active().value_or(false)) {
        // Stopped now, but never before it started: a start stored at the
        // date field's time later today is moved back to now first.
        const auto now = now_here().get<qzDateTime::cDateTime>();
        const auto started = not_after_now_if_today(intake.started(), now);
        if (started != intake.started()) intake.set_started(started);
        // For a start that lies tomorrow or later the end is set to that same start, which keeps
        // the end from preceding it.
        intake.set_discontinued(std::max(now, started));
    }
    // Has to be set before the allergy is made, since turn_into_allergy() copies the discontinue
    // reason into the allergy's reaction.
    intake.set_discontinue_reason(allergy_discontinue_reason(intake.discontinue_reason()));
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    try {
        if (auto saved = unit.save(intake); !saved.ok()) return cRes::failure(saved.message(), saved.kind());
        auto allergy = intake.turn_into_allergy(unit, encounter);
        // Comes after the allergy was saved in the unit, so the state is confirmed with the new
        // allergy in place.
        qzAllergy::confirm_state_after_change(unit, encounter);
        std::vector<std::string> substances;
        // Read before the commit, so the names belong to the same piece of work as the allergy.
        if (intake.pk_brand()) {
            auto names = unit.run_or_throw(
                {cQuery("SELECT s.description FROM ref.lnk_substance2brand l JOIN ref.consumable_substance s "
                        "ON s.pk = l.fk_substance WHERE l.fk_brand = %(pk)s ORDER BY s.description",
                        cArgs{{"pk", *intake.pk_brand()}})},
                {.return_data = true});
            for (const auto& row : *names.rows) substances.push_back(row[0].as_text());
        }
        if (auto committed = unit.commit(); !committed.ok())
            return cRes::failure(committed.message(), committed.kind());
        cAllergyFromIntake out{.intake = cSubstanceIntakeEntry::load_existing(intake.pk()),
                               .allergy = qzAllergy::cAllergy::load_existing(allergy.pk())};
        // These fields stay empty for a drug with one component. Filled, they tell the caller that
        // the reaction can't be pinned on a single substance.
        if (substances.size() > 1) {
            out.multi_component_brand = intake.brand();
            out.brand_substances = std::move(substances);
        }
        return cRes::success(std::move(out));
    } catch (const qzUnitOfWork::cFailedError& e) {
        // Kept apart from the handler below, which reports a conflict whatever went wrong. Failed
        // queries and commits keep the kind they came with.
        return failed<cAllergyFromIntake>(e);
    } catch (const std::runtime_error& e) {
        // The allergy's own save met a row changed meanwhile.
        unit.rollback();
        // turn_into_allergy() throws just the message of the failed save, without its kind, so the
        // kind is set here.
        return cRes::failure(e.what(), qzResult::eFailure::conflict);
    }
}

// ---- drugs from a drug database ----------------------------------------------------------------------

std::vector<cBrandedDrug> prescribed_drugs_not_listed(std::int64_t pk_patient, const std::vector<cBrandedDrug>& drugs)
{
    // Stopped drugs count as listed and aren't offered again. An entry that was explicitly not
    // approved doesn't count, so its drug is still offered. The drugs returned keep their order.
    std::set<std::int64_t> listed;
    for (const auto& e : get_patient_intakes(pk_patient, {.include_inactive = true, .include_unapproved = false}))
        if (e.pk_brand()) listed.insert(*e.pk_brand());
    std::vector<cBrandedDrug> out;
    for (const auto& d : drugs)
        if (!listed.contains(d.pk())) out.push_back(d);
    return out;
}

// Goes through the drugs twice: the first pass checks all of them, the second stores. One drug
// that doesn't fit refuses the whole batch. The result is the number of entries really added.
qzResult::cResult<std::size_t> add_prescribed_drugs(std::int64_t encounter, const std::vector<cBrandedDrug>& drugs)
{
    using cRes = qzResult::cResult<std::size_t>;
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    try {
        // Outside data: what the program handed back must be what the
        // catalogue holds, or nothing is stored.
        for (const auto& d : drugs) {
            // Logs and words the refusal in one place. Returning it leaves the unit without a
            // commit.
            auto refuse = [&d](const std::string& why) {
                _log.error("prescribed drug [{}] (key {}) refused: {}", d.brand(), d.pk(), why);
                return cRes::failure(
                    subst(tr("The drug [%s] handed back by the drug database does not match the drug catalogue (%s). "
                             "Nothing was added to the medication list."),
                          {d.brand() + " " + d.preparation(), why}),
                    qzResult::eFailure::refused);
            };
            auto stored = unit.run_or_throw(
                {cQuery("SELECT description, preparation FROM ref.branded_drug WHERE pk = %(pk)s",
                        cArgs{{"pk", d.pk()}})},
                {.return_data = true});
            if (stored.rows->empty()) return refuse(tr("no such drug"));
            // A key that exists isn't enough, as it may belong to another drug. Name and
            // preparation must match exactly, including case and spaces.
            if (stored.rows->front()[0].as_text() != d.brand() || stored.rows->front()[1].as_text() != d.preparation())
                return refuse(tr("another drug has that key"));
            const auto components = d.component_keys();
            // The second pass takes the first component with front(), which needs at least one.
            if (components.empty()) return refuse(tr("no components"));
            qzValue::cArray keys;
            for (auto k : components) keys.items.emplace_back(k);
            auto theirs = unit.run_or_throw(
                {cQuery("SELECT count(*) FROM ref.lnk_substance2brand WHERE fk_brand = %(pk)s "
                        "AND pk = ANY(%(keys)s::integer[])",
                        cArgs{{"pk", d.pk()}, {"keys", cValue(keys)}})},
                {.return_data = true});
            // The keys are those of the links between drug and substance. Three keys of which two
            // belong to the drug give 2 against 3 and are refused. A key named twice is counted
            // once and so fails as well.
            if (theirs.rows->front()[0].as_int() != static_cast<std::int64_t>(components.size()))
                return refuse(tr("its components are not the drug's"));
        }
        std::size_t added = 0;
        // Looked up with the first drug and then reused. An empty list therefore makes no episode
        // and ends with 0.
        std::optional<std::int64_t> episode;
        for (const auto& d : drugs) {
            if (!episode)
                episode =
                    qzEMRStructItems::find_or_create_episode(unit, default_medication_history_episode(), encounter).pk();
            // The first component stands for the drug.
            auto made = create_substance_intake(unit, std::nullopt, d.component_keys().front(), std::nullopt,
                                                encounter, *episode);
            // The patient already has an intake of this component. It is passed over and not
            // counted, and the other drugs are still added, so 0 is a valid success.
            if (!made) continue;
            // create_substance_intake() makes entries unapproved, which the lists leave out.
            // Prescribed drugs count as approved, hence this second save.
            made->set_intake_is_approved_of(true);
            if (auto saved = unit.save(*made); !saved.ok()) return cRes::failure(saved.message(), saved.kind());
            ++added;
        }
        if (auto committed = unit.commit(); !committed.ok())
            return cRes::failure(committed.message(), committed.kind());
        return cRes::success(added);
    } catch (const qzUnitOfWork::cFailedError& e) {
        return failed<std::size_t>(e);
    }
}

// ---- catalogue ---------------------------------------------------------------------------------

namespace {

// Name, preparation and ATC code follow the input, and a blank ATC code clears the stored one. The
// external code differs: a blank one leaves the stored code and its type alone, while a new code
// replaces both, so that a type is not left beside a code it wasn't given with.
void apply(cBrandedDrug& drug, const cDrugInput& input)
{
    drug.set_brand(std::string(qzTools::trim(input.brand)));
    drug.set_preparation(std::string(qzTools::trim(input.preparation)));
    drug.set_is_fake_brand(input.is_fake);
    drug.set_atc(nonblank(input.atc));
    if (auto code = nonblank(input.external_code)) {
        drug.set_external_code(code);
        drug.set_external_code_type(nonblank(input.external_code_type));
    }
}

// Stores the drug that `get` gives inside the unit (a new one made there, or
// the one being edited), with its components.
template <class Get>
qzResult::cResult<cBrandedDrug> store_drug(Get get, const cDrugInput& input)
{
    using cRes = qzResult::cResult<cBrandedDrug>;
    // Key and name are kept outside the block because the unit and the drug inside it are gone
    // when the stored drug is loaded.
    std::int64_t pk = 0;
    std::string name;
    {
        qzUnitOfWork::cUnitOfWork unit;
        try {
            // get runs inside the try, so a query that fails while the drug is being made is also
            // returned as a result.
            cBrandedDrug drug = get(unit);
            pk = drug.pk();
            // Taken before the input is applied, so the refusal below names the drug as the user
            // knows it, not by the name that wasn't stored.
            name = drug.brand();
            apply(drug, input);
            if (auto saved = unit.save(drug); !saved.ok()) return cRes::failure(saved.message(), saved.kind());
            // Without a substances list the components are left untouched, which is different from
            // giving an empty list. A refusal returns before the commit, so the fields saved just
            // above are dropped too.
            if (input.substances && !drug.set_substances_as_components(unit, *input.substances))
                return cRes::failure(subst(tr("drug [%s] is in use by patients and cannot be changed"), {name}),
                                     qzResult::eFailure::refused);
            if (auto committed = unit.commit(); !committed.ok())
                return cRes::failure(committed.message(), committed.kind());
        } catch (const qzUnitOfWork::cFailedError& e) {
            return failed<cBrandedDrug>(e);
        }
    }
    // Runs after the unit has ended, so the code is passed on just for a drug that was really
    // stored. Clearing the code passes nothing on.
    if (auto code = nonblank(input.atc)) qzATC::propagate_atc(qzTools::trim(input.brand), *code);
    auto stored = cBrandedDrug::load(pk);
    if (!stored) return cRes::failure(tr("The drug was deleted at another workstation meanwhile."));
    return cRes::success(std::move(*stored));
}

}  // namespace

qzResult::cResult<cBrandedDrug> store_new_branded_drug(const cDrugInput& input)
{
    // Both are tested after trimming, so a name of blanks is refused like an empty one. The throw
    // is for callers that skipped their own check of the input.
    const std::string brand(qzTools::trim(input.brand));
    if (brand.empty() || qzTools::is_blank(input.preparation))
        throw std::invalid_argument("a drug needs a name and a preparation");
    // The preparation goes in as typed and is trimmed when store_drug() applies the input. The
    // lambda may capture by reference, since it is called before store_drug() returns.
    return store_drug([&](qzUnitOfWork::cUnitOfWork& unit) { return create_branded_drug(unit, brand, input.preparation, true); },
                      input);
}

qzResult::cResult<cBrandedDrug> store_branded_drug_update(cBrandedDrug drug, const cDrugInput& input)
{
    using cRes = qzResult::cResult<cBrandedDrug>;
    // Refused before any change: the store's own condition would only say
    // "changed elsewhere".
    if (drug.is_in_use_by_patients())
        return cRes::failure(subst(tr("drug [%s] is in use by patients and cannot be changed"), {drug.brand()}),
                             qzResult::eFailure::refused);
    // The drug being edited is already at hand, so the unit is ignored. store_drug() works on a
    // copy. Its own refusal gives the same message if the components can't be changed.
    return store_drug([&drug](qzUnitOfWork::cUnitOfWork&) { return drug; }, input);
}

// Returns success whenever it returns: whatever the creation throws passes through to the caller,
// unlike in store_substance_update().
qzResult::cResult<cConsumableSubstance> store_new_substance(const cSubstanceInput& input)
{
    using cRes = qzResult::cResult<cConsumableSubstance>;
    auto made = create_consumable_substance(input.description, input.atc, input.amount.text(), input.unit);
    return cRes::success(std::move(made));
}

qzResult::cResult<cConsumableSubstance> store_substance_update(cConsumableSubstance substance,
                                                               const cSubstanceInput& input)
{
    using cRes = qzResult::cResult<cConsumableSubstance>;
    substance.set_description(std::string(qzTools::trim(input.description)));
    substance.set_amount(input.amount);
    substance.set_unit(nonblank(input.unit));
    substance.set_atc_code(nonblank(input.atc));
    try {
        // Saves without a unit, so a database error arrives as an exception and is mapped to a
        // kind here.
        auto saved = substance.save();
        if (!saved.ok()) return cRes::failure(saved.message(), saved.kind());
    } catch (const qzPG2::cDatabaseError& e) {
        // Another substance of that name, amount and unit: the unique index.
        return cRes::failure(e.server_message(), qzUnitOfWork::failure_kind(e));
    }
    // The object just saved is handed back as it is, without being loaded again.
    return cRes::success(std::move(substance));
}

// Refuses in two steps. Drugs containing the substance are looked up first, because their names
// tell the user what stands in the way. The deletion's own answer then covers a use that this look
// didn't show.
qzResult::cResult<void> delete_substance_checked(std::int64_t substance)
{
    using cRes = qzResult::cResult<void>;
    if (auto drugs = drugs_containing_substance(substance); !drugs.empty()) {
        std::string names;
        // Puts the comma before each name but the first, giving "A, B".
        for (const auto& d : drugs) names += (names.empty() ? "" : ", ") + d;
        return cRes::failure(subst(tr("Cannot delete this substance. It is a component of: %s"), {names}),
                             qzResult::eFailure::refused);
    }
    if (!delete_consumable_substance(substance))
        return cRes::failure(tr("Cannot delete this substance. It is in use."), qzResult::eFailure::refused);
    return cRes::success();
}

// ---- type-ahead ---------------------------------------------------------------------------------

using qzMatchProvider::make_sql_provider;

std::shared_ptr<qzMatchProvider::cMatchProvider> atc_match_provider()
{
    // Gathers codes from the reference table, the substances and the drugs, with labels such as
    // "A10BA02: metformin (2g)". Joining text with null gives null, so without a dose or unit
    // coalesce() drops the whole bracket. DISTINCT ON merges equal labels from the three sources
    // and needs the sort by label. The fragment condition appears six times, so a new source must
    // carry it too.
    return make_sql_provider(
        "SELECT DISTINCT ON (label) atc, label FROM ("
        " SELECT code AS atc, code || ': ' || term || coalesce(' (' || ddd::text || unit || ')', '') AS label"
        " FROM ref.atc WHERE term %(fragment_condition)s OR code %(fragment_condition)s"
        " UNION ALL"
        " SELECT atc_code, atc_code || ': ' || description FROM ref.consumable_substance"
        " WHERE atc_code IS NOT NULL AND (description %(fragment_condition)s OR atc_code %(fragment_condition)s)"
        " UNION ALL"
        " SELECT atc_code, atc_code || ': ' || description || ' (' || preparation || ')' FROM ref.branded_drug"
        " WHERE atc_code IS NOT NULL AND (description %(fragment_condition)s OR atc_code %(fragment_condition)s)"
        ") candidates WHERE atc IS NOT NULL ORDER BY label LIMIT 50",
        {.thresholds = {1, 2, 4}});
}

std::shared_ptr<qzMatchProvider::cMatchProvider> preparation_match_provider()
{
    // The preparation is both the value and the label, as the field stores plain text. UNION
    // without ALL already merges what drugs and intakes have in common.
    return make_sql_provider("SELECT DISTINCT preparation, preparation FROM ("
                             " SELECT preparation FROM ref.branded_drug"
                             " UNION SELECT preparation FROM clin.substance_intake WHERE preparation IS NOT NULL"
                             ") p WHERE preparation %(fragment_condition)s ORDER BY preparation LIMIT 30",
                             {.thresholds = {1, 2, 4}});
}

std::shared_ptr<qzMatchProvider::cMatchProvider> branded_drug_match_provider()
{
    // Labels read "name (preparation) [code]", and a drug without an ATC code loses the square
    // brackets as well. Just the name is searched, so typing a code finds nothing here.
    return make_sql_provider(
        "SELECT pk, description || ' (' || preparation || ')' || coalesce(' [' || atc_code || ']', '')"
        " AS label FROM ref.branded_drug WHERE description %(fragment_condition)s"
        " ORDER BY label LIMIT 50",
        {.thresholds = {2, 3, 4}});
}

std::shared_ptr<qzMatchProvider::cMatchProvider> schedule_match_provider()
{
    auto mp = make_sql_provider("SELECT DISTINCT schedule, schedule FROM clin.substance_intake"
                                " WHERE schedule %(fragment_condition)s ORDER BY schedule LIMIT 50",
                                {.thresholds = {1, 2, 4}});
    // Words are split at runs of blanks and the signs @ + : & =. Hyphen and slash aren't among
    // them, so a schedule such as "1-0-1" stays one word.
    mp->set_word_separators(std::string("[\\s@+:&=]+"));
    return mp;
}

}  // namespace qzMedication
