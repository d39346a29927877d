/*
 * Reads and writes vaccines, their indication links and patients' vaccinations, and supplies the
 * searches for the type-ahead fields. Reads run as read-only queries whose rows become record
 * objects; writes go through a unit of work, and several come in two forms, one that adds steps to
 * the caller's unit and one that opens a unit, calls the first and commits. New rows are inserted
 * with their key columns only, then loaded through the same unit, given their other fields by
 * setters and saved. Vaccinations recorded by indication alone depend on the generic vaccines
 * being present in the database.
 */
#include "qzVaccination.hpp"

#include "qzDateTime.hpp"
#include "qzEMRStructItems.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Errors.hpp"
#include "qzPG2Runners.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace qzVaccination {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.vaccination");

// Packs the texts into one array value, so that a list of any length binds to a single
// placeholder, which the queries cast to text[].
cValue text_array(const std::vector<std::string>& texts)
{
    qzValue::cArray a;
    for (const auto& t : texts) a.items.emplace_back(t);
    return cValue(std::move(a));
}

// A value that holds no array gives an empty list rather than an error.
std::vector<std::string> texts_of(const cValue& v)
{
    std::vector<std::string> out;
    if (auto* a = v.get_if<qzValue::cArray>())
        for (const auto& i : a->items) out.push_back(i.text_or_empty());
    return out;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep)
{
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
    return out;
}

}  // namespace

qzPG2::cRows get_indications(const std::string& order_by)
{
    // Column names cannot be bound as parameters, so the sort order becomes part of the SQL text.
    // The list names the columns offered for sorting.
    const std::string order = qzSqlOrder::order_by_clause(order_by, {"id", "description", "l10n_description"});
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT id, description, i18n._(description) AS l10n_description FROM clin.vacc_indication " +
                order)},
        {.get_col_idx = true});
    return std::move(*r.rows);
}

// ---- vaccines ----------------------------------------------------------------------------------

std::vector<std::string> cVaccine::indication_names() const
{
    return texts_of(cValue(indications()));
}

std::vector<std::string> cVaccine::l10n_indication_names() const
{
    return texts_of(cValue(l10n_indications()));
}

// Queues one delete of all links and one insert per wanted indication, and runs them only at the
// end, so the early returns leave the unit without a step. The comparison uses the indications
// this object was loaded with, not a fresh read. An empty list that differs from them leaves just
// the delete, which removes all links. The object itself keeps its old indications until it is
// read again.
void cVaccine::set_indications(qzUnitOfWork::cUnitOfWork& unit, const std::vector<std::string>& indications,
                               const std::optional<std::vector<std::int64_t>>& pk_indications) const
{
    qzPG2::cQueries queries;
    queries.emplace_back("DELETE FROM clin.lnk_vaccine2inds WHERE fk_vaccine = %(pk)s", cArgs{{"pk", pk()}});
    if (pk_indications) {
        // Sets drop order and repeats: with links {1, 2}, a wanted list of 2, 1, 2 is equal and
        // nothing runs.
        std::set<std::int64_t> wanted(pk_indications->begin(), pk_indications->end()), current;
        for (const auto& i : this->pk_indications().items) current.insert(i.as_int());
        if (wanted == current) return;
        for (auto id : wanted)
            queries.emplace_back("INSERT INTO clin.lnk_vaccine2inds (fk_vaccine, fk_indication) VALUES (%(pk)s, %(ind)s)",
                                 cArgs{{"pk", pk()}, {"ind", id}});
    } else {
        // Names are compared exactly, case included, and the sub-select below looks them up the
        // same way. They must be the untranslated descriptions.
        const std::set<std::string> wanted(indications.begin(), indications.end());
        const auto have = indication_names();
        if (wanted == std::set<std::string>(have.begin(), have.end())) return;
        // An unknown description gives no key, which the link refuses: the
        // whole unit fails.
        for (const auto& d : wanted)
            queries.emplace_back("INSERT INTO clin.lnk_vaccine2inds (fk_vaccine, fk_indication) VALUES (%(pk)s, "
                                 "(SELECT id FROM clin.vacc_indication WHERE description = %(ind)s))",
                                 cArgs{{"pk", pk()}, {"ind", d}});
    }
    unit.run_or_throw(queries);
}

void cVaccine::set_indications(const std::vector<std::string>& indications,
                               const std::optional<std::vector<std::int64_t>>& pk_indications)
{
    qzUnitOfWork::cUnitOfWork unit;
    set_indications(unit, indications, pk_indications);
    // No step means that the set was unchanged, so there is nothing to commit and no reason to
    // read the vaccine again.
    if (unit.step_count() == 0) return;
    unit.commit_or_throw();
    // The indication fields are read-only columns of the view, so only a new read brings the
    // changed links into this object.
    refetch_payload(true);
}

qzMedication::cBrandedDrug cVaccine::brand() const
{
    return qzMedication::cBrandedDrug::load_existing(pk_brand());
}

bool cVaccine::is_in_use() const
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT EXISTS (SELECT 1 FROM clin.vaccination WHERE fk_vaccine = %(pk)s)", cArgs{{"pk", pk()}})});
    // SELECT EXISTS yields exactly one row, true or false, so front() is there even for a vaccine
    // nobody received.
    return r.rows->front()[0].as_bool();
}

std::vector<cVaccine> get_vaccines(const std::string& order_by)
{
    const auto& st = cVaccine::statements();
    return cVaccine::from_result(qzPG2::run_ro_queries(
        {cQuery(st.select + " " + qzSqlOrder::order_by_clause(order_by, st.orderable))}, {.get_col_idx = true}));
}

namespace {

// The drug of that name with the translated preparation "vaccine", made
// when missing, inside the unit.
std::int64_t vaccine_brand(qzUnitOfWork::cUnitOfWork& unit, const std::string& brand_name)
{
    const std::string name(qzTools::trim(std::string_view(brand_name)));
    // A blank name would otherwise make a drug without a name. Both the creation and the update of
    // a vaccine come through here when no drug key was picked.
    if (name.empty()) throw std::invalid_argument("create_vaccine: a brand key or a brand name is needed");
    const cArgs args{{"brand", name}, {"prep", tr("vaccine")}};
    // The name matches in any case, but the preparation must equal the translated word exactly, so
    // a drug stored under another language's word is not found. Of several matches the lowest key
    // is taken.
    auto found = unit.run_or_throw({cQuery("SELECT pk FROM ref.branded_drug WHERE lower(description) = lower(%(brand)s) "
                                           "AND preparation = %(prep)s ORDER BY pk LIMIT 1",
                                           args)},
                                   {.return_data = true});
    if (!found.rows->empty()) {
        const auto pk = found.rows->front()[0].as_int();
        // Only a drug without an ATC code gets J07, the ATC group of vaccines. A finer code
        // already stored is left alone.
        unit.run_or_throw({cQuery("UPDATE ref.branded_drug SET atc_code = 'J07' WHERE pk = %(pk)s "
                                  "AND atc_code IS NULL",
                                  cArgs{{"pk", pk}})});
        return pk;
    }
    auto made = unit.run_or_throw({cQuery("INSERT INTO ref.branded_drug (description, preparation, atc_code) "
                                          "VALUES (%(brand)s, %(prep)s, 'J07') RETURNING pk",
                                          args)},
                                  {.return_data = true});
    return made.rows->front()[0].as_int();
}

// Turns blank text into none, so that a field emptied in the editor is stored as NULL and not as
// spaces.
std::optional<std::string> stripped(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    std::string t(qzTools::trim(std::string_view(*text)));
    if (t.empty()) return std::nullopt;
    return t;
}

// The drug's fake flag and, unless none or "J07", its ATC code.
void store_brand_facts(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_brand, const cVaccineInput& input)
{
    // A NULL code makes coalesce fall back to the stored one. A drug with J07AM01 therefore keeps
    // it when the input says "J07", while an input of "J07BB" replaces it. The fake flag has no
    // such fallback and is written each time.
    unit.run_or_throw({cQuery("UPDATE ref.branded_drug SET is_fake = %(fake)s::boolean, "
                              "atc_code = coalesce(%(atc)s::text, atc_code) WHERE pk = %(pk)s",
                              cArgs{{"pk", pk_brand},
                                    {"fake", input.is_fake},
                                    {"atc", input.atc && *input.atc != "J07" ? cValue(*input.atc) : cValue()}})});
}

}  // namespace

// The steps build on each other: the drug's key is needed for the vaccine row, and the vaccine's
// key for the links. All of them run in the given unit, so an exception on the way leaves the
// caller with a unit it must not commit.
cVaccine create_vaccine(qzUnitOfWork::cUnitOfWork& unit, std::optional<std::int64_t> pk_brand,
                        const std::optional<std::string>& brand_name, const std::vector<std::string>& indications)
{
    if (indications.empty()) throw std::invalid_argument("create_vaccine: at least one indication is needed");
    // Checked before the drug is made, so that a typing error names the
    // indication; the links below are refused all the same should one go
    // meanwhile.
    auto unknown = unit.run_or_throw(
        {cQuery("SELECT i FROM unnest(%(inds)s::text[]) AS i WHERE NOT EXISTS "
                "(SELECT 1 FROM clin.vacc_indication WHERE lower(description) = lower(i))",
                cArgs{{"inds", text_array(indications)}})},
        {.return_data = true});
    // Only the first unknown name is reported, even when several are wrong.
    if (!unknown.rows->empty())
        throw std::invalid_argument(subst("unknown vaccine indication [%s]", {unknown.rows->front()[0].as_text()}));
    if (!pk_brand) pk_brand = vaccine_brand(unit, brand_name.value_or(""));
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO clin.vaccine (fk_brand) VALUES (%(brand)s) RETURNING pk", cArgs{{"brand", *pk_brand}})},
        {.return_data = true});
    const auto pk = made.rows->front()[0].as_int();
    qzPG2::cQueries links;
    // Names match here in any case, so "Tetanus" and "tetanus" in one list find the same
    // indication. ON CONFLICT lets the second insert pass without effect instead of failing the
    // unit.
    for (const auto& ind : indications)
        links.emplace_back(
            "INSERT INTO clin.lnk_vaccine2inds (fk_vaccine, fk_indication) VALUES (%(pk)s, "
            "(SELECT id FROM clin.vacc_indication WHERE lower(description) = lower(%(ind)s) ORDER BY id LIMIT 1)) "
            "ON CONFLICT DO NOTHING",
            cArgs{{"pk", pk}, {"ind", ind}});
    unit.run_or_throw(links);
    // Loaded through the unit, because other connections cannot see the row before the commit.
    return cVaccine::load_existing(unit, pk);
}

cVaccine create_vaccine(std::optional<std::int64_t> pk_brand, const std::optional<std::string>& brand_name,
                        const std::vector<std::string>& indications)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto vaccine = create_vaccine(unit, pk_brand, brand_name, indications);
    unit.commit_or_throw();
    return vaccine;
}

cVaccine store_new_vaccine(const cVaccineInput& input)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto vaccine = create_vaccine(unit, input.pk_brand, input.brand_name, input.indications);
    // create_vaccine stored the drug and the links only. The remaining fields are set on the
    // loaded object and written as an update in the same unit.
    vaccine.set_pk_route(input.pk_route);
    vaccine.set_is_live(input.is_live);
    vaccine.set_min_age(input.min_age);
    vaccine.set_max_age(input.max_age);
    vaccine.set_comment(stripped(input.comment));
    unit.save_or_throw(vaccine);
    store_brand_facts(unit, vaccine.pk_brand(), input);
    unit.commit_or_throw();
    // Read again after the commit, because the drug's fake flag and ATC code, which the view shows
    // with the vaccine, were stored after the object had been loaded.
    return cVaccine::load_existing(vaccine.pk());
}

qzResult::cResult<void> store_vaccine_update(cVaccine& vaccine, const cVaccineInput& input)
{
    qzUnitOfWork::cUnitOfWork unit;
    // A step that fails ends the sequence, and the commit below then supplies the outcome for the
    // caller. Only cFailedError is held back here: the std::invalid_argument for a blank brand
    // name passes through to the caller.
    try {
        std::int64_t brand = vaccine.pk_brand();
        // A picked key wins over the typed name. With the current drug "Tetanol", typing " Tetanol
        // " keeps it, and "Tetanol pur" goes to vaccine_brand. So does "tetanol", where the search
        // in any case can lead back to the same drug.
        if (input.pk_brand) {
            brand = *input.pk_brand;
        } else if (std::string(qzTools::trim(std::string_view(input.brand_name))) != vaccine.vaccine()) {
            brand = vaccine_brand(unit, input.brand_name);
        }
        // Flag and code go to the drug chosen above. When the vaccine moves to another drug, the
        // former one keeps its own.
        store_brand_facts(unit, brand, input);
        // Adds no step when the names equal the loaded ones; the object's indications stay as they
        // were until the read after the commit.
        vaccine.set_indications(unit, input.indications);
        vaccine.set_pk_brand(brand);
        vaccine.set_pk_route(input.pk_route);
        vaccine.set_is_live(input.is_live);
        vaccine.set_min_age(input.min_age);
        vaccine.set_max_age(input.max_age);
        vaccine.set_comment(stripped(input.comment));
        unit.save(vaccine);
    } catch (const qzUnitOfWork::cFailedError&) {
    }
    auto done = unit.commit();
    // Drug name, route texts and indications come from the view and not from the setters, so a
    // success calls for a new read. After a failure none is made here.
    if (done.ok()) vaccine.refetch_payload(true);
    return done;
}

bool delete_vaccine(std::int64_t vaccine)
{
    // The unit lives inside the try block, so it is destroyed before the handler logs. An
    // integrity error becomes false, while other database errors go on to the caller. A key that
    // does not exist deletes no row and still counts as true.
    try {
        qzUnitOfWork::cUnitOfWork unit;
        unit.run_or_throw({cQuery("DELETE FROM clin.vaccine WHERE pk = %(pk)s", cArgs{{"pk", vaccine}})});
        unit.commit_or_throw();
    } catch (const qzPG2::cIntegrityError&) {
        _log.info("cannot delete vaccine [{}]", vaccine);
        return false;
    }
    return true;
}

// Array containment ignores order and repeats, so tetanus, diphtheria, tetanus finds the same
// vaccine as diphtheria, tetanus. The names must be the untranslated ones in their exact case. The
// lowest key is taken when several vaccines fit.
std::optional<cVaccine> map_indications2generic_vaccine(const std::vector<std::string>& indications)
{
    // Each set contains the other: tetanus and diphtheria never find a
    // vaccine that also covers pertussis.
    auto found = cVaccine::from_result(qzPG2::run_ro_queries(
        {cQuery(cVaccine::statements().select +
                    " WHERE is_fake_vaccine AND indications @> %(inds)s::text[] AND indications <@ %(inds)s::text[] "
                    "ORDER BY pk_vaccine LIMIT 1",
                cArgs{{"inds", text_array(indications)}})},
        {.get_col_idx = true}));
    if (found.empty()) {
        _log.warning("no fake, generic vaccine found for [{}]", joined(indications, ", "));
        return std::nullopt;
    }
    return std::move(found.front());
}

std::int64_t regenerate_generic_vaccines()
{
    // Both generators share one unit, so a failure in the second also drops what the first
    // created. Only the second is asked for data, and its number is the one returned.
    qzUnitOfWork::cUnitOfWork unit;
    unit.run_or_throw({cQuery("SELECT qz.create_generic_monovalent_vaccines()")});
    auto r = unit.run_or_throw({cQuery("SELECT qz.create_generic_combi_vaccines()")}, {.return_data = true});
    unit.commit_or_throw();
    return r.rows->front()[0].as_int();
}

// ---- vaccinations ------------------------------------------------------------------------------

std::string sql_fetch_vaccination(const std::string& condition)
{
    // The condition becomes part of the SQL text, so values belong in placeholders, as in
    // "pk_patient = %(pat)s". It comes last, which lets callers append an ORDER BY.
    return cVaccination::statements().select + " WHERE " + condition;
}

std::optional<qzValue::cValue> cVaccination::get_patient() const
{
    return cValue(pk_patient());
}

std::vector<std::string> cVaccination::l10n_indication_names() const
{
    return texts_of(cValue(l10n_indications()));
}

std::vector<std::string> cVaccination::format(const cFormatOptions& options) const
{
    const std::string date =
        qzDateTime::pydt_strftime(date_given(), {.format = options.date_format, .accuracy = qzDateTime::acc_days});
    // Gives, after the date, for example ": Tetanol [A12] (left arm)". The brackets stay when
    // there is no batch number, as "[]", whereas the site's parentheses go with the site.
    std::string first = date + ": " + vaccine() + " [" + batch_no().value_or("") + "]";
    if (site()) first += " (" + *site() + ")";
    std::vector<std::string> lines{first};
    if (options.with_comment && comment()) lines.push_back("   " + *comment());
    if (options.with_reaction && reaction()) lines.push_back("   " + *reaction());
    // These are the untranslated names; the translated ones come from l10n_indication_names().
    if (options.with_indications) lines.push_back("   " + joined(texts_of(cValue(indications())), " / "));
    return lines;
}

cVaccination create_vaccination(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter, std::int64_t episode,
                                std::int64_t vaccine, const std::optional<std::string>& batch_no)
{
    // Only these four columns are given, and the others start with whatever the table provides. A
    // batch number of spaces is trimmed to nothing and stored as NULL.
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO clin.vaccination (fk_encounter, fk_episode, fk_vaccine, batch_no) "
                "VALUES (%(enc)s, %(epi)s, %(vacc)s, qz.nullify_empty_string(btrim(%(batch)s::text))) RETURNING pk",
                cArgs{{"enc", encounter}, {"epi", episode}, {"vacc", vaccine}, {"batch", cValue(batch_no)}})},
        {.return_data = true});
    return cVaccination::load_existing(unit, made.rows->front()[0].as_int());
}

cVaccination create_vaccination(std::int64_t encounter, std::int64_t episode, std::int64_t vaccine,
                                const std::optional<std::string>& batch_no)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto made = create_vaccination(unit, encounter, episode, vaccine, batch_no);
    unit.commit_or_throw();
    return made;
}

void delete_vaccination(std::int64_t vaccination)
{
    qzUnitOfWork::cUnitOfWork unit;
    unit.run_or_throw({cQuery("DELETE FROM clin.vaccination WHERE pk = %(pk)s", cArgs{{"pk", vaccination}})});
    unit.commit_or_throw();
}

std::vector<cVaccination> get_vaccinations_of_patient(std::int64_t pk_patient)
{
    // The key settles the order of vaccinations given at the same moment, as happens when one
    // entry is split over several vaccines.
    return cVaccination::from_result(qzPG2::run_ro_queries(
        {cQuery(sql_fetch_vaccination("pk_patient = %(pat)s") + " ORDER BY date_given DESC, pk_vaccination",
                cArgs{{"pat", pk_patient}})},
        {.get_col_idx = true}));
}

// Picks the vaccines first, then the episode, then writes one row per vaccine. Because the
// vaccines are looked up before the unit gets its first step here, a missing generic vaccine
// throws before any episode is made.
std::vector<cVaccination> store_new_vaccinations(qzUnitOfWork::cUnitOfWork& unit, const cVaccinationInput& input)
{
    std::vector<std::int64_t> vaccines;
    // For tetanus and diphtheria, a generic vaccine of exactly these two gives one vaccination.
    // Without it the loop looks up one generic vaccine for each and two vaccinations result. The
    // indications are not looked at when a vaccine was picked.
    if (input.pk_vaccine) {
        vaccines.push_back(*input.pk_vaccine);
    } else if (auto generic = map_indications2generic_vaccine(input.indications)) {
        vaccines.push_back(generic->pk());
    } else {
        for (const auto& ind : input.indications) {
            auto single = map_indications2generic_vaccine({ind});
            if (!single) throw std::invalid_argument(subst(tr("No generic vaccine against [%s]."), {ind}));
            vaccines.push_back(single->pk());
        }
    }
    // Catches input with neither a vaccine nor indications: the loop above then has nothing to go
    // through and adds no key.
    if (vaccines.empty()) throw std::invalid_argument("a vaccination needs a vaccine or an indication");
    // A picked episode is used by its key. A typed name is resolved inside the unit, so an episode
    // made for it is stored only together with the vaccinations.
    const std::int64_t episode =
        std::holds_alternative<std::int64_t>(input.episode)
            ? std::get<std::int64_t>(input.episode)
            : qzEMRStructItems::find_or_create_episode(unit, std::get<std::string>(input.episode), input.pk_encounter)
                  .pk();
    std::vector<cVaccination> made;
    // With the room reserved, growing the vector does not move records already saved. This matters
    // because they take their new row versions only at the commit, after the loop.
    made.reserve(vaccines.size());
    for (auto vaccine : vaccines) {
        auto& v = made.emplace_back(create_vaccination(unit, input.pk_encounter, episode, vaccine, input.batch_no));
        // The insert carried only encounter, episode, vaccine and batch number, so the rest is set
        // here and saved as an update of the new row.
        v.set_soap_cat(std::string(input.anamnestic ? "s" : "p"));
        v.set_date_given(input.date_given);
        v.set_site(stripped(input.site));
        v.set_reaction(stripped(input.reaction));
        v.set_comment(stripped(input.comment));
        v.set_pk_provider(input.pk_provider);
        unit.save_or_throw(v);
    }
    return made;
}

std::vector<cVaccination> store_new_vaccinations(const cVaccinationInput& input)
{
    qzUnitOfWork::cUnitOfWork unit;
    // Kept until the commit, so that each takes its new row version.
    const auto made = store_new_vaccinations(unit, input);
    unit.commit_or_throw();
    std::vector<cVaccination> out;
    // The result is made of fresh reads by key, in the order of the vaccines chosen, so it shows
    // the rows as committed.
    for (const auto& v : made) out.push_back(cVaccination::load_existing(v.pk()));
    return out;
}

qzResult::cResult<cVaccination> store_vaccination_change(const cVaccinationChange& change)
{
    qzUnitOfWork::cUnitOfWork unit;
    // Works on a copy, since the change is const and the setter and the save need an object they
    // can alter. The copy brings along the fields the editor has already changed.
    cVaccination changed = change.vaccination;
    changed.set_pk_episode(std::holds_alternative<std::int64_t>(change.episode)
                               ? std::get<std::int64_t>(change.episode)
                               : qzEMRStructItems::find_or_create_episode(
                                     unit, std::get<std::string>(change.episode), change.pk_encounter)
                                     .pk());
    (void)unit.save(changed);
    // The result of the save is dropped above because the commit reports the failure for the unit
    // as a whole; its message is what the caller gets.
    if (auto done = unit.commit(); !done.ok()) return qzResult::cResult<cVaccination>::failure(done.message());
    return qzResult::cResult<cVaccination>::success(cVaccination::load_existing(changed.pk()));
}

std::vector<cIndicationAtcs> get_indications_with_atcs()
{
    // This record's source is a sub-select text in place of a view, so the sorting is added to the
    // outer query.
    return cIndicationAtcs::from_result(qzPG2::run_ro_queries(
        {cQuery(cIndicationAtcs::statements().select + " ORDER BY description")}, {.get_col_idx = true}));
}

qzPG2::cRows get_routes()
{
    auto r = qzPG2::run_ro_queries({cQuery("SELECT id, abbreviation, description FROM clin.vacc_route ORDER BY abbreviation")},
                                   {.get_col_idx = true});
    return std::move(*r.rows);
}

// ---- type-ahead sources ------------------------------------------------------------------------

using qzMatchProvider::make_sql_provider;

// The placeholder stands right behind a column, so it is replaced by an operator together with its
// pattern. The three branches search the name, the translated and the untranslated indications.
// The first two build the same label, which DISTINCT ON folds into one hit; the third shows
// untranslated names, so one vaccine can appear under two labels.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_vaccine_match_provider()
{
    return make_sql_provider(
        "SELECT DISTINCT ON (label) data, label FROM ("
        " SELECT pk_vaccine AS data, vaccine || ' (' || array_to_string(l10n_indications, ', ') || ')' AS label"
        "   FROM clin.v_vaccines WHERE vaccine %(fragment_condition)s"
        " UNION ALL"
        " SELECT v.pk_vaccine, v.vaccine || ' (' || array_to_string(v.l10n_indications, ', ') || ')'"
        "   FROM clin.v_vaccines v WHERE EXISTS (SELECT 1 FROM unnest(v.l10n_indications) i WHERE i %(fragment_condition)s)"
        " UNION ALL"
        " SELECT v.pk_vaccine, v.vaccine || ' (' || array_to_string(v.indications, ', ') || ')'"
        "   FROM clin.v_vaccines v WHERE EXISTS (SELECT 1 FROM unnest(v.indications) i WHERE i %(fragment_condition)s)"
        ") AS found ORDER BY label LIMIT 25",
        {.thresholds = {1, 2, 3}});
}

// A batch number of the context's vaccine is found by both branches, with rank 1 and rank 2. The
// inner sort by batch_no and rank makes DISTINCT ON keep rank 1. DISTINCT ON dictates that inner
// order, so an outer query is needed to put rank 1 first in the list.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_batch_no_match_provider()
{
    return make_sql_provider(
        "SELECT batch_no, batch_no FROM ("
        " SELECT DISTINCT ON (batch_no) batch_no, rank FROM ("
        "  SELECT batch_no, 1 AS rank FROM clin.v_pat_vaccinations"
        "   WHERE batch_no %(fragment_condition)s %(ctxt_vaccine)s"
        "  UNION ALL"
        "  SELECT batch_no, 2 FROM clin.v_pat_vaccinations WHERE batch_no %(fragment_condition)s"
        " ) AS candidates ORDER BY batch_no, rank"
        ") AS distinct_ones ORDER BY rank, batch_no LIMIT 25",
        {.context = {{"ctxt_vaccine", {.where_part = "AND pk_vaccine = %(pk_vaccine)s", .placeholder = "pk_vaccine"}}},
         .thresholds = {1, 2, 3}});
}

// The fragment is compared with the untranslated description, although the label shows the
// translated one. Each abbreviation appears once.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_route_match_provider()
{
    return make_sql_provider(
        "SELECT DISTINCT ON (abbreviation) id, abbreviation || ' (' || i18n._(description) || ')' "
        "FROM clin.vacc_route WHERE abbreviation %(fragment_condition)s "
        "OR description %(fragment_condition)s ORDER BY abbreviation",
        {.thresholds = {1, 2, 3}});
}

std::shared_ptr<qzMatchProvider::cMatchProvider> make_brand_match_provider()
{
    return qzMedication::branded_drug_match_provider();
}

// Hits are made distinct by label and not by code, so one code can appear several times with
// different texts, say as a reference term and as a drug name. Substances and drugs without a code
// are left out: they have no code to hand back, and joining NULL to text would give a NULL label.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_atc_match_provider()
{
    return make_sql_provider(
        "SELECT DISTINCT ON (label) code, label FROM ("
        " SELECT code, code || ': ' || term AS label FROM ref.atc"
        "  WHERE term %(fragment_condition)s OR code %(fragment_condition)s"
        " UNION ALL"
        " SELECT atc_code, atc_code || ': ' || description FROM ref.consumable_substance"
        "  WHERE atc_code IS NOT NULL AND (description %(fragment_condition)s OR atc_code %(fragment_condition)s)"
        " UNION ALL"
        " SELECT atc_code, atc_code || ': ' || description || ' (' || preparation || ')' FROM ref.branded_drug"
        "  WHERE atc_code IS NOT NULL AND (description %(fragment_condition)s OR atc_code %(fragment_condition)s)"
        ") AS found ORDER BY label LIMIT 50",
        {.thresholds = {1, 2, 4}});
}

// Works in two queries: the first finds the key of the latest vaccination per indication and the
// number given, the second loads those vaccinations as full records, and the loops at the end join
// the two by key.
cLatestVaccinations get_latest_vaccinations(std::int64_t pk_patient,
                                            const std::optional<std::vector<std::int64_t>>& episodes,
                                            const std::optional<std::vector<std::int64_t>>& issues)
{
    auto keys_of = [](const std::vector<std::int64_t>& keys) {
        qzValue::cArray a;
        for (auto k : keys) a.items.emplace_back(k);
        return cValue(std::move(a));
    };
    // Each filter adds its condition and its argument together, so placeholders and values match.
    // The conditions are joined by AND: with episode 5 and issue 2, only vaccinations in episode 5
    // count, and only if that episode belongs to issue 2.
    qzPG2::cNamedArgs args{{"pat", pk_patient}};
    std::string where = "pk_patient = %(pat)s";
    if (episodes && !episodes->empty()) {
        where += " AND pk_episode = ANY (%(episodes)s::integer[])";
        args["episodes"] = keys_of(*episodes);
    }
    if (issues && !issues->empty()) {
        where += " AND pk_episode IN (SELECT pk FROM clin.episode WHERE fk_health_issue = ANY (%(issues)s::integer[]))";
        args["issues"] = keys_of(*issues);
    }
    auto latest = qzPG2::run_ro_queries({cQuery("SELECT pk_vaccination, l10n_indication, indication_count "
                                                "FROM clin.v_pat_last_vacc4indication WHERE " + where,
                                                cArgs(args))});
    cLatestVaccinations out;
    // Without a hit there are no keys to load, so the second query is spared.
    if (!latest.rows || latest.rows->empty()) return out;
    std::vector<std::int64_t> keys;
    // A combined vaccine can be the latest for several indications, so the same key may occur more
    // than once. ANY still loads that vaccination a single time.
    for (const auto& row : *latest.rows) keys.push_back(row[0].as_int());
    auto loaded = cVaccination::from_result(qzPG2::run_ro_queries(
        {cQuery(sql_fetch_vaccination("pk_vaccination = ANY (%(keys)s::integer[])"), cArgs{{"keys", keys_of(keys)}})},
        {.get_col_idx = true}));
    // The second query has no order of its own, hence the search by key. If vaccination 7 is the
    // latest for both tetanus and diphtheria, both rows find the one loaded record and each entry
    // gets a copy. A key the second query did not return is left out of the result.
    for (const auto& row : *latest.rows)
        for (const auto& v : loaded)
            if (v.pk() == row[0].as_int()) {
                // The indexes follow the SELECT list: key, translated indication, count.
                // operator[] would not compile here, since it needs a default constructor, which
                // cVaccination lacks. Should two rows share a translated name, the later one
                // replaces the earlier.
                out.insert_or_assign(row[1].as_text(), std::make_pair(row[2].as_int(), v));
                break;
            }
    return out;
}

}  // namespace qzVaccination
