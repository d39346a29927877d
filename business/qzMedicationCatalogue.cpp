// The drug catalogue: substances, branded drugs, components, data sources
// and the type-ahead providers (see qzMedication.hpp).

#include "qzMedication.hpp"

#include "qzATC.hpp"
#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMedicationText.hpp"
#include "qzPG2Runners.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <algorithm>

namespace qzMedication {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.meds");

using detail::nonblank;

// Tests for returned rows, not for changed ones: a write counts as done here when it has a
// RETURNING clause and was run with return_data. Without these the result would read as false even
// after a successful write.
bool affected(const qzPG2::cQueryResult& r)
{
    return r.rows && !r.rows->empty();
}

}  // namespace

// ---- substances ------------------------------------------------------------------------------

std::string cConsumableSubstance::label() const
{
    // The unit follows the amount without a space, so "ibuprofen", 400 and "mg" give "ibuprofen
    // 400mg", and a substance without a unit ends with its number. The type-ahead query for
    // substances builds its labels in the same form.
    return description() + " " + amount().text() + unit().value_or("");
}

// Saves first and asks about patients after a failure, so a normal save costs no extra query. The
// replaced failure keeps the kind of the first one, so callers that branch on the kind see no
// difference.
qzResult::cResult<void> cConsumableSubstance::save_payload()
{
    auto result = cRecord::save_payload();
    if (!result.ok()) {
        // The same refusal for two causes: say which, so that the user is
        // not told to reload a row nobody else changed.
        if (in_use_by_patients_now())
            return qzResult::cResult<void>::failure(
                subst(tr("substance [%s] is in use by patients and cannot be changed"), {description()}),
                result.kind());
        return result;
    }
    // Reached after a successful save, so a refused ATC code is not spread to other records. A
    // blank code is skipped here, which means that clearing the code does not propagate anything.
    if (auto atc = nonblank(atc_code())) qzATC::propagate_atc(qzTools::trim(description()), *atc);
    return result;
}

// Asks the database on each call instead of reading the loaded payload, since the answer can
// change while the object is held. A SELECT of a function call without FROM gives one row, so
// front() needs no test for an empty result.
bool cConsumableSubstance::in_use_by_patients_now() const
{
    auto r = qzPG2::run_ro_queries({cQuery("SELECT ref.substance_is_in_use(%(pk)s)", cArgs{{"pk", pk()}})});
    return r.rows->front()[0].as_bool();
}

// Looks at the link table, so a substance counts as a component even if no patient takes the drug.
// EXISTS yields true or false and one row in either case.
bool cConsumableSubstance::drug_component_now() const
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT EXISTS (SELECT 1 FROM ref.lnk_substance2brand WHERE fk_substance = %(pk)s)", cArgs{{"pk", pk()}})});
    return r.rows->front()[0].as_bool();
}

// The wanted order goes through order_by_clause() with the list of orderable columns and is not
// pasted into the SQL as given. Results meant for from_result() are queried with get_col_idx;
// queries whose rows are read by position do without it.
std::vector<cConsumableSubstance> get_consumable_substances(const std::string& order_by)
{
    const auto& s = cConsumableSubstance::statements();
    return cConsumableSubstance::from_result(qzPG2::run_ro_queries(
        {cQuery(s.select + " " + qzSqlOrder::order_by_clause(order_by, s.orderable))}, {.get_col_idx = true}));
}

// Both forms of the amount go through input2decimal() and end as decimal text, so the database
// gets an exact numeric and not a binary double. Throws std::invalid_argument if the input does
// not parse or holds no value.
qzValue::cNumeric amount_of(const cAmount& amount)
{
    qzTools::cNumberInput<qzTools::cDecimal> in;
    std::string shown, type;
    if (auto* d = std::get_if<double>(&amount)) {
        in = qzTools::input2decimal(*d);
        // This text is for the error message alone and has six decimals, so 0.5 would be shown as
        // "0.500000". The stored number comes from the parsed decimal.
        shown = std::to_string(*d);
        type = "number";
    } else {
        const auto& t = std::get<std::string>(amount);
        in = qzTools::input2decimal(std::string_view(t));
        shown = t;
        type = "text";
    }
    if (!in.ok || !in.value)
        throw std::invalid_argument(subst("<amount> must be a number: %s (%s)", {shown, type}));
    return qzValue::cNumeric(in.value->text());
}

// Finds or creates the row for a name, amount and unit, then loads it. Names match without regard
// to case, units match exactly: "Aspirin" 100 mg finds "aspirin" 100 mg, but "MG" is another unit
// than "mg". The ATC code is not part of the match, so a call with a different code still finds
// the existing row.
cConsumableSubstance create_consumable_substance(const std::string& substance, const std::optional<std::string>& atc,
                                                 const cAmount& amount, const std::string& unit)
{
    // Converted before any query, so a bad amount throws while nothing has been written yet.
    const auto number = amount_of(amount);
    const std::string name(qzTools::trim(substance));
    const std::string unit_trimmed(qzTools::trim(unit));
    std::optional<std::string> code;
    if (atc && !qzTools::is_blank(*atc)) code = std::string(qzTools::trim(*atc));

    // The lookup and the insert share these arguments; if they differed, the lookup after a
    // conflict could miss the very row that caused it. The amount is compared as numeric, so 5 and
    // 5.00 are the same strength.
    const cArgs args{{"desc", name},
                     {"amount", cValue(number)},
                     {"unit", unit_trimmed},
                     {"atc", cValue(code)}};
    // An empty unit is stored as none and looked up as none, so a repeated
    // call finds the row instead of adding another.
    const cQuery found_query("SELECT pk FROM ref.consumable_substance WHERE lower(description) = lower(%(desc)s) "
                             "AND amount = %(amount)s::numeric "
                             "AND unit IS NOT DISTINCT FROM qz.nullify_empty_string(%(unit)s::text)",
                             args);
    auto found = qzPG2::run_ro_queries({found_query});
    std::int64_t pk = 0;
    if (affected(found)) {
        pk = found.rows->front()[0].as_int();
    } else {
        // Another workstation may add the same substance meanwhile: the
        // unique index keeps one row, which is then looked up. Read
        // committed, as a serializable insert would fail on a row it
        // cannot see instead of doing nothing.
        auto inserted = qzUnitOfWork::run_committed(
            {cQuery("INSERT INTO ref.consumable_substance (description, atc_code, amount, unit) "
                    "VALUES (%(desc)s, qz.nullify_empty_string(%(atc)s::text), %(amount)s::numeric, "
                    "qz.nullify_empty_string(%(unit)s::text)) ON CONFLICT DO NOTHING RETURNING pk",
                    args)},
            {.read_committed = true}, {.return_data = true});
        // No returned row means that the insert met a conflict. If the second lookup finds nothing
        // either, the conflict came from a row that differs in name, amount or unit, or that row
        // has gone again, and the call throws.
        if (!affected(inserted)) inserted = qzPG2::run_ro_queries({found_query});
        if (!affected(inserted))
            throw std::runtime_error(subst("cannot find or create substance [%s]", {name}));
        pk = inserted.rows->front()[0].as_int();
    }
    // Runs for a found row as well as for a new one, with the trimmed code, or with none if the
    // caller gave none or a blank one.
    qzATC::propagate_atc(name, code);
    return cConsumableSubstance::load_existing(pk);
}

// The conditions are part of the DELETE, so the caller need not test for use first. RETURNING
// tells whether a row went; false covers a substance in use by patients, one that is a component
// of a drug and one that does not exist.
bool delete_consumable_substance(std::int64_t substance)
{
    auto r = qzPG2::run_rw_queries(
        {cQuery("DELETE FROM ref.consumable_substance WHERE pk = %(pk)s "
                "AND NOT ref.substance_is_in_use(pk) "
                "AND NOT EXISTS (SELECT 1 FROM ref.lnk_substance2brand WHERE fk_substance = %(pk)s) RETURNING pk",
                cArgs{{"pk", substance}})},
        {.return_data = true});
    if (!affected(r)) {
        _log.info("substance [{}] not deleted: in use or gone", substance);
        return false;
    }
    return true;
}

// Gives brand and preparation as one text per link, for example "Aspro tablet". A substance that
// is in no drug gives an empty list.
std::vector<std::string> drugs_containing_substance(std::int64_t substance)
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT b.description || ' ' || b.preparation FROM ref.lnk_substance2brand l "
                "JOIN ref.branded_drug b ON b.pk = l.fk_brand WHERE l.fk_substance = %(pk)s "
                "ORDER BY b.description, b.preparation",
                cArgs{{"pk", substance}})});
    std::vector<std::string> out;
    for (const auto& row : *r.rows) out.push_back(row[0].as_text());
    return out;
}

// ---- components ------------------------------------------------------------------------------

cBrandedDrug cDrugComponent::containing_drug() const
{
    return cBrandedDrug::load_existing(pk_brand());
}

cConsumableSubstance cDrugComponent::consumable_substance() const
{
    return cConsumableSubstance::load_existing(pk_consumable_substance());
}

std::vector<cDrugComponent> get_drug_components()
{
    return cDrugComponent::from_result(qzPG2::run_ro_queries(
        {cQuery(cDrugComponent::statements().select + " ORDER BY brand, substance")}, {.get_col_idx = true}));
}

// ---- branded drugs ---------------------------------------------------------------------------

namespace {

// A null array and null entries both count as nothing, so an array holding a single null gives an
// empty list and not a key of 0.
std::vector<std::int64_t> keys_of(const std::optional<qzValue::cArray>& array)
{
    std::vector<std::int64_t> out;
    if (array)
        for (const auto& v : array->items)
            if (!v.is_null()) out.push_back(v.as_int());
    return out;
}

}  // namespace

// Reads the loaded payload, not the database, so the texts are as old as the last fetch. The
// methods here that change components on their own call refetch_payload() for that reason.
// components() is the one to use for current rows.
std::vector<std::string> cBrandedDrug::component_texts() const
{
    std::vector<std::string> out;
    if (auto texts = get<"components">())
        for (const auto& v : texts->items)
            if (!v.is_null()) out.push_back(v.as_text());
    return out;
}

// Comes from the payload, like component_texts(). Nulls are dropped from each list separately, so
// pair the two by position only where neither array holds a null.
std::vector<std::int64_t> cBrandedDrug::component_keys() const
{
    return keys_of(get<"pk_components">());
}

// Works like the save of a substance: the use by patients is looked up after a failure, and the
// ATC code is passed on after a success, under the trimmed brand name.
qzResult::cResult<void> cBrandedDrug::save_payload()
{
    auto result = cRecord::save_payload();
    if (!result.ok()) {
        // As for substances: an unchanged row in use is not to be reloaded.
        if (is_in_use_by_patients())
            return qzResult::cResult<void>::failure(
                subst(tr("drug [%s] is in use by patients and cannot be changed"), {brand()}), result.kind());
        return result;
    }
    if (auto code = nonblank(atc())) qzATC::propagate_atc(qzTools::trim(brand()), *code);
    return result;
}

// Replaces all components in a transaction of its own. The test up front spares opening one for a
// drug already in use; the overload below tests again inside it. If that one refuses, the unit is
// left without a commit and the payload stays as it was.
bool cBrandedDrug::set_substances_as_components(const std::vector<cConsumableSubstance>& substances)
{
    if (is_in_use_by_patients()) {
        _log.info("drug [{}] is in use by patients, components not changed", pk());
        return false;
    }
    std::vector<std::int64_t> keys;
    for (const auto& s : substances) keys.push_back(s.pk());
    qzUnitOfWork::cUnitOfWork unit;
    if (!set_substances_as_components(unit, keys)) return false;
    unit.commit_or_throw();
    // Must come after the commit, since the refetch does not go through the unit and would
    // otherwise still read the old components.
    refetch_payload(true);
    return true;
}

// Does the same work within the caller's transaction and leaves the commit to the caller. It does
// not refetch, so this object shows the old components until the caller refetches after
// committing.
bool cBrandedDrug::set_substances_as_components(qzUnitOfWork::cUnitOfWork& unit,
                                                const std::vector<std::int64_t>& substances)
{
    // The in-use test in the transaction: a patient may have been given the
    // drug since the caller looked.
    auto in_use = unit.run_or_throw({cQuery("SELECT ref.brand_is_in_use(%(pk)s)", cArgs{{"pk", pk()}})},
                                    {.return_data = true});
    if (in_use.rows->front()[0].as_bool()) {
        _log.info("drug [{}] is in use by patients, components not changed", pk());
        return false;
    }
    // The old links are deleted and the wanted ones inserted anew, even those that stay the same,
    // so do not hold on to link rows read before. For components 1 and 2 and the new list 2 and 3,
    // both old links go and two new ones are made. An empty list leaves the drug without
    // components.
    qzPG2::cQueries queries;
    queries.emplace_back("DELETE FROM ref.lnk_substance2brand WHERE fk_brand = %(pk)s", cArgs{{"pk", pk()}});
    for (const auto s : substances)
        queries.emplace_back("INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) "
                             "VALUES (%(pk)s, %(substance)s) ON CONFLICT DO NOTHING",
                             cArgs{{"pk", pk()}, {"substance", s}});
    unit.run_or_throw(queries);
    return true;
}

// Links one more substance to the drug, given either by key or by name, amount and unit. A
// component with the same name, ATC code or key counts as already there, whatever its strength:
// with ibuprofen 400 mg linked, adding ibuprofen 200 mg by name changes nothing.
void cBrandedDrug::add_component(const std::optional<std::string>& substance, const std::optional<std::string>& atc,
                                 const std::optional<cAmount>& amount, const std::optional<std::string>& unit,
                                 std::optional<std::int64_t> pk_substance)
{
    if (!pk_substance) {
        if (!substance || !amount || !unit)
            throw std::invalid_argument("add_component: substance, amount and unit are needed without pk_substance");
        // This commits on its own, before the test for a match below. A newly created substance
        // therefore stays in the catalogue even when no link is added.
        pk_substance = create_consumable_substance(*substance, atc, *amount, *unit).pk();
    }
    // A missing value compares as no match, never as "equal to a missing one".
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT 1 FROM ref.v_drug_components WHERE pk_brand = %(brand)s AND ("
                "(%(name)s::text IS NOT NULL AND lower(substance) = lower(%(name)s::text)) "
                "OR (%(atc)s::text IS NOT NULL AND lower(atc_substance) = lower(%(atc)s::text)) "
                "OR pk_consumable_substance = %(pk_substance)s)",
                cArgs{{"brand", pk()},
                      {"name", cValue(substance ? std::optional<std::string>(qzTools::trim(*substance))
                                                : std::nullopt)},
                      {"atc", cValue(atc && !qzTools::is_blank(*atc)
                                         ? std::optional<std::string>(qzTools::trim(*atc))
                                         : std::nullopt)},
                      {"pk_substance", *pk_substance}})});
    if (affected(r)) return;
    qzPG2::run_rw_queries({cQuery("INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) "
                                  "VALUES (%(brand)s, %(substance)s) ON CONFLICT DO NOTHING",
                                  cArgs{{"brand", pk()}, {"substance", *pk_substance}})});
    refetch_payload(true);
}

// The DELETE itself carries the rules: the link must belong to this drug, must not be in use and
// must not be the last one. With two components the count is 2 and one may go; the next call sees
// 1 and deletes nothing.
bool cBrandedDrug::remove_component(std::int64_t pk_component)
{
    auto r = qzPG2::run_rw_queries(
        {cQuery("DELETE FROM ref.lnk_substance2brand WHERE pk = %(comp)s AND fk_brand = %(brand)s "
                "AND NOT ref.component_is_in_use(pk) "
                // Never the only one: a drug without components means nothing.
                "AND (SELECT count(*) FROM ref.lnk_substance2brand WHERE fk_brand = %(brand)s) > 1 "
                "RETURNING pk",
                cArgs{{"comp", pk_component}, {"brand", pk()}})},
        {.return_data = true});
    // Done before the result is looked at, so the payload is current after a refusal too, for
    // instance when someone else has removed the component.
    refetch_payload(true);
    if (!affected(r)) {
        // components() queries the database again, so this counts what is there after the attempt.
        // The count picks the log text and has no effect on the result.
        if (components().size() <= 1)
            _log.info("cannot remove the only component of a drug");
        else
            _log.info("component [{}] of drug [{}] not removed: in use by patients or not there", pk_component, pk());
        return false;
    }
    return true;
}

// Queries the view rows of this drug, each of which carries the key of its link as well as of its
// substance. Use components_as_substances() where the substances themselves are wanted.
std::vector<cDrugComponent> cBrandedDrug::components() const
{
    return cDrugComponent::from_result(qzPG2::run_ro_queries(
        {cQuery(cDrugComponent::statements().select + " WHERE pk_brand = %(pk)s ORDER BY substance",
                cArgs{{"pk", pk()}})},
        {.get_col_idx = true}));
}

// Goes from the link table to the substances, so the records can be edited and saved as
// substances. IN keeps each substance row once.
std::vector<cConsumableSubstance> cBrandedDrug::components_as_substances() const
{
    return cConsumableSubstance::from_result(qzPG2::run_ro_queries(
        {cQuery(cConsumableSubstance::statements().select +
                    " WHERE pk_substance IN (SELECT fk_substance FROM ref.lnk_substance2brand WHERE fk_brand = %(pk)s) "
                    "ORDER BY description",
                cArgs{{"pk", pk()}})},
        {.get_col_idx = true}));
}

bool cBrandedDrug::is_in_use_by_patients() const
{
    auto r = qzPG2::run_ro_queries({cQuery("SELECT ref.brand_is_in_use(%(pk)s)", cArgs{{"pk", pk()}})});
    return r.rows->front()[0].as_bool();
}

bool cBrandedDrug::is_vaccine() const
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT EXISTS (SELECT 1 FROM clin.vaccine WHERE fk_brand = %(pk)s)", cArgs{{"pk", pk()}})});
    return r.rows->front()[0].as_bool();
}

std::vector<cBrandedDrug> get_branded_drugs()
{
    return cBrandedDrug::from_result(qzPG2::run_ro_queries(
        {cQuery(cBrandedDrug::statements().select + " ORDER BY brand")}, {.get_col_idx = true}));
}

// Compares brand and preparation without regard to case but with their blanks, so trim the input
// first. If several drugs match, the one with the lowest key is returned, which keeps repeated
// calls consistent.
std::optional<cBrandedDrug> get_drug_by_brand(const std::string& brand_name, const std::string& preparation)
{
    auto found = cBrandedDrug::from_result(qzPG2::run_ro_queries(
        {cQuery(cBrandedDrug::statements().select +
                    " WHERE lower(brand) = lower(%(brand)s) AND lower(preparation) = lower(%(prep)s) "
                    "ORDER BY pk_brand LIMIT 1",
                cArgs{{"brand", brand_name}, {"prep", preparation}})},
        {.get_col_idx = true}));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// Works in the caller's transaction and does not commit, so the drug lasts only if the caller
// commits. Without return_existing it goes straight to the insert. The brand name is used as
// given; only the preparation is trimmed.
cBrandedDrug create_branded_drug(qzUnitOfWork::cUnitOfWork& unit, const std::string& brand_name,
                                 const std::optional<std::string>& preparation, bool return_existing)
{
    // A missing or blank preparation becomes the translated word for "units", so the stored text
    // depends on the language in use. Since the lookup uses the same text, a call under another
    // language may not find the earlier drug.
    const std::string prep =
        (!preparation || qzTools::is_blank(*preparation)) ? tr("units") : std::string(qzTools::trim(*preparation));
    const cArgs args{{"brand", brand_name}, {"prep", prep}};
    if (return_existing) {
        auto found = unit.run_or_throw({cQuery("SELECT pk FROM ref.branded_drug WHERE lower(description) = "
                                               "lower(%(brand)s) AND lower(preparation) = lower(%(prep)s) "
                                               "ORDER BY pk LIMIT 1",
                                               args)},
                                       {.return_data = true});
        if (affected(found)) return cBrandedDrug::load_existing(unit, found.rows->front()[0].as_int());
    }
    auto made = unit.run_or_throw({cQuery("INSERT INTO ref.branded_drug (description, preparation) "
                                          "VALUES (%(brand)s, %(prep)s) RETURNING pk",
                                          args)},
                                  {.return_data = true});
    // Loaded through the unit, because a row that is not committed yet is invisible to other
    // connections.
    return cBrandedDrug::load_existing(unit, made.rows->front()[0].as_int());
}

// The drug is loaded before the commit, and a failed commit throws, so a caller that gets a drug
// back can rely on its being stored.
cBrandedDrug create_branded_drug(const std::string& brand_name, const std::optional<std::string>& preparation,
                                 bool return_existing)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto drug = create_branded_drug(unit, brand_name, preparation, return_existing);
    unit.commit_or_throw();
    return drug;
}

std::vector<std::int64_t> vaccine_brands()
{
    auto r = qzPG2::run_ro_queries({cQuery("SELECT DISTINCT fk_brand FROM clin.vaccine")});
    std::vector<std::int64_t> out;
    for (const auto& row : *r.rows) out.push_back(row[0].as_int());
    return out;
}

// Deletes the links first and the drug second, as the second statement demands that no links are
// left. Both carry the same test, so a drug that must be kept loses neither. Only the second has
// RETURNING, so the result is true when the drug itself was deleted.
bool delete_branded_drug(std::int64_t brand)
{
    // A drug that a patient takes or that a vaccine is made of keeps its
    // components too.
    const std::string kept = "(ref.brand_is_in_use(%(pk)s) OR EXISTS (SELECT 1 FROM clin.vaccine WHERE fk_brand = %(pk)s))";
    auto r = qzUnitOfWork::run_committed(
        {cQuery("DELETE FROM ref.lnk_substance2brand WHERE fk_brand = %(pk)s AND NOT " + kept, cArgs{{"pk", brand}}),
         cQuery("DELETE FROM ref.branded_drug WHERE pk = %(pk)s AND NOT " + kept +
                    " AND NOT EXISTS (SELECT 1 FROM ref.lnk_substance2brand WHERE fk_brand = %(pk)s) RETURNING pk",
                cArgs{{"pk", brand}})},
        {}, {.return_data = true});
    return affected(r);
}

// ---- data sources ----------------------------------------------------------------------------

namespace {

// Insert-or-find in one statement: two sessions registering the same
// source at once both get the one row.
cQuery data_source_query(const std::string& long_name, const std::string& short_name, const std::string& version,
                         const std::optional<std::string>& source, const std::optional<std::string>& language)
{
    // The final SELECT does not see what the insert in the same statement added, so a new row
    // comes from "ins" alone and an existing one from the table alone. Long name, short name and
    // version identify a source; on a repeated call the stored source and language stay as they
    // are, even if others are passed.
    return cQuery("WITH ins AS (INSERT INTO ref.data_source (name_long, name_short, version, source, lang) "
                  "VALUES (%(long)s, %(short)s, %(version)s, %(source)s::text, %(lang)s::text) "
                  "ON CONFLICT (name_long, name_short, version) DO NOTHING RETURNING pk) "
                  "SELECT pk FROM ins UNION ALL SELECT pk FROM ref.data_source "
                  "WHERE name_long = %(long)s AND name_short = %(short)s AND version = %(version)s LIMIT 1",
                  cArgs{{"long", long_name},
                        {"short", short_name},
                        {"version", version},
                        {"source", cValue(source)},
                        {"lang", cValue(language)}});
}

// Shared end of both create_data_source() overloads. It runs after their second try, so a missing
// row is an error here and throws with the three names that identify the source.
std::int64_t data_source_key(const qzPG2::cQueryResult& r, const std::string& long_name, const std::string& short_name,
                             const std::string& version)
{
    if (!affected(r))
        throw std::runtime_error(subst("cannot register data source [%s/%s/%s]", {long_name, short_name, version}));
    return r.rows->front()[0].as_int();
}

}  // namespace

std::int64_t create_data_source(const std::string& long_name, const std::string& short_name,
                                const std::string& version, const std::optional<std::string>& source,
                                const std::optional<std::string>& language)
{
    const cQuery q = data_source_query(long_name, short_name, version, source, language);
    // Repeating the whole query is harmless: if the source exists by then, the insert does nothing
    // and the lookup part returns its key.
    auto r = qzPG2::run_rw_queries({q}, {.return_data = true});
    // The row another session inserted is not visible to this snapshot
    // yet; a second look sees it.
    if (!affected(r)) r = qzPG2::run_rw_queries({q}, {.return_data = true});
    return data_source_key(r, long_name, short_name, version);
}

// Leaves the commit to the caller, so the source can be registered together with the data that
// refers to it. The returned key is of no use if the unit is given up.
std::int64_t create_data_source(qzUnitOfWork::cUnitOfWork& unit, const std::string& long_name,
                                const std::string& short_name, const std::string& version,
                                const std::optional<std::string>& source, const std::optional<std::string>& language)
{
    const cQuery q = data_source_query(long_name, short_name, version, source, language);
    auto r = unit.run_or_throw({q}, {.return_data = true});
    // A read-committed unit sees that row with its next statement.
    if (!affected(r)) r = unit.run_or_throw({q}, {.return_data = true});
    return data_source_key(r, long_name, short_name, version);
}

// ---- type-ahead ------------------------------------------------------------------------------

cNameAmount split_name_amount(std::string_view fragment)
{
    // A name without digits, then digits to the end; scanned by hand, as
    // the typed text may be of any length.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Walks back over the digits at the end. In "ibuprofen 400", 13 characters long, it stops at
    // 10, which leaves "ibuprofen " as the name part and "400" as the amount.
    std::size_t amount = fragment.size();
    while (amount > 0 && digit(fragment[amount - 1])) --amount;
    const std::string_view name_part = fragment.substr(0, amount);
    // Splits only if there is text before the digits and that text has no digit itself. "400" has
    // no name part, and "aspirin 0.5" leaves "aspirin 0." with a digit, so both are searched
    // whole. "vitamin b12" does split, into "vitamin b" and "12".
    if (amount > 0 && amount < fragment.size() && std::none_of(name_part.begin(), name_part.end(), digit)) {
        std::string name(qzTools::rtrim(name_part));
        if (!name.empty()) return {.name = std::move(name), .amount = std::string(fragment.substr(amount))};
    }
    return {.name = std::string(fragment), .amount = std::nullopt};
}

namespace {

// The fragment condition is put in as SQL text and starts with an operator, so the column before
// it is its left side. The brackets matter in the component query, where the condition may contain
// AND and stands on both sides of an OR. That query also passes "amount" through its inner SELECT,
// because the condition may name it. DISTINCT ON needs the order to begin with the label.
const char* const k_substance_query =
    "SELECT pk, description || ' ' || pg_catalog.trim_scale(amount)::text || coalesce(unit, '') AS label "
    "FROM ref.consumable_substance WHERE (description %(fragment_condition)s) ORDER BY label LIMIT 50";

// Each label once: DISTINCT on data and label, then the order by label.
const char* const k_component_query =
    "SELECT DISTINCT ON (label) pk_component, label FROM ("
    "SELECT pk_component, substance || ' ' || amount::text || coalesce(unit, '') || ' ' || "
    "preparation || ' (' || brand || ')' AS label, substance, brand, amount "
    "FROM ref.v_drug_components) c "
    "WHERE (substance %(fragment_condition)s) OR (brand %(fragment_condition)s) ORDER BY label LIMIT 50";

}  // namespace

cSubstanceMatchProvider::cSubstanceMatchProvider() : cSubstanceMatchProvider(std::string(k_substance_query)) {}

// Lets a derived provider reuse find() with its own query. Such a query must have the fragment
// condition behind a text column and offer a numeric column called "amount".
cSubstanceMatchProvider::cSubstanceMatchProvider(std::string query) : cMatchProvider_SQL2(std::move(query)) {}

// Builds the condition for one search stage: 'p' matches the start of the text, 'w' the start of a
// word, and any other stage a part anywhere. "ibu 4" at stage 'p' becomes a name like "ibu%" and
// an amount like "4%", which finds strengths 4, 40 and 400 but not 14.
qzMatchProvider::cMatchResult cSubstanceMatchProvider::find(std::string_view fragment, char stage)
{
    const auto parts = split_name_amount(fragment);
    std::string name_pattern;
    std::string op = "ILIKE";
    switch (stage) {
    case 'p':
        name_pattern = qzPG2::escape_like(parts.name) + "%";
        break;
    case 'w': {
        const std::string f = qzPG2::sanitize_pg_regex(parts.name, true);
        // A word starts after a space or at the beginning of the text, so "acid" finds "folic
        // acid" but not "antacid". This needs a regular expression, hence the other operator and
        // the other way of escaping.
        name_pattern = "( " + f + ")|(^" + f + ")";
        op = "~*";
        break;
    }
    default:
        name_pattern = "%" + qzPG2::escape_like(parts.name) + "%";
        break;
    }
    // The parameters outlive a single search, so an older value has to be overwritten. An amount
    // from an earlier search may remain, but the condition names it only when this fragment has
    // one.
    query_params().insert_or_assign("fragment", name_pattern);
    std::string condition = op + " %(fragment)s";
    if (parts.amount) {
        query_params().insert_or_assign("amount", qzPG2::escape_like(*parts.amount) + "%");
        condition += " AND pg_catalog.trim_scale(amount)::text ILIKE %(amount)s";
    }
    return _find_matches(condition);
}

qzMatchProvider::cMatchResult cSubstanceMatchProvider::getMatchesByPhrase(std::string_view fragment)
{
    return find(fragment, 'p');
}
qzMatchProvider::cMatchResult cSubstanceMatchProvider::getMatchesByWord(std::string_view fragment)
{
    return find(fragment, 'w');
}
qzMatchProvider::cMatchResult cSubstanceMatchProvider::getMatchesBySubstr(std::string_view fragment)
{
    return find(fragment, 's');
}

// find() writes into the parameters of its provider, so searches running at the same time need an
// object each. A derived class needs its own override, as the component provider has, for the copy
// to be of its own type.
std::unique_ptr<qzMatchProvider::cMatchProvider> cSubstanceMatchProvider::clone_for_worker() const
{
    return copy_of_exactly(*this);
}

// Differs from the substance provider in its query alone: the fragment may match the substance or
// the brand, and the key returned is that of the component.
cDrugComponentMatchProvider::cDrugComponentMatchProvider() : cSubstanceMatchProvider(std::string(k_component_query)) {}

std::unique_ptr<qzMatchProvider::cMatchProvider> cDrugComponentMatchProvider::clone_for_worker() const
{
    return copy_of_exactly(*this);
}

}  // namespace qzMedication
