// The drug catalogue: substances, branded drugs, components, data sources
// and the type-ahead providers (see qzMedication.hpp).

#include "qzMedication.hpp"

#include "qzATC.hpp"
#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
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

std::optional<std::string> text_or_none(const cValue& v)
{
    if (v.is_null()) return std::nullopt;
    return v.kind() == qzValue::eKind::text ? v.as_text() : v.to_text();
}

// The non-blank trimmed text, or none.
std::optional<std::string> nonblank(const cValue& v)
{
    auto t = text_or_none(v);
    if (!t || qzTools::is_blank(*t)) return std::nullopt;
    return std::string(qzTools::trim(*t));
}

template <class T>
std::vector<T> load(const std::string& sql, const std::string& pk_field, cArgs args = cArgs{})
{
    auto r = qzPG2::run_ro_queries({cQuery(sql, std::move(args))}, {.get_col_idx = true});
    return qzBusinessDBObject::objects_from_rows<T>(r, pk_field);
}

bool affected(const qzPG2::cQueryResult& r)
{
    return r.rows && !r.rows->empty();
}

}  // namespace

// ---- substances ------------------------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cConsumableSubstance::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cConsumableSubstance",
        .cmd_fetch_payload = "SELECT *, xmin AS xmin_consumable_substance FROM ref.consumable_substance WHERE pk = %s",
        .cmds_store_payload = {"UPDATE ref.consumable_substance SET description = %(description)s, "
                               "atc_code = qz.nullify_empty_string(%(atc_code)s), amount = %(amount)s::numeric, "
                               "unit = qz.nullify_empty_string(%(unit)s) "
                               "WHERE pk = %(pk)s AND xmin = %(xmin_consumable_substance)s "
                               "AND NOT ref.substance_is_in_use(pk) "
                               "RETURNING xmin AS xmin_consumable_substance"},
        .updatable_fields = {"description", "atc_code", "amount", "unit"}};
    return i;
}

cConsumableSubstance::cConsumableSubstance(std::int64_t pk) : cBusinessDBObject(info(), cValue(pk)) {}
cConsumableSubstance::cConsumableSubstance(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cConsumableSubstance::pk() const
{
    return payload()["pk"].as_int();
}

std::string cConsumableSubstance::description() const
{
    return payload()["description"].as_text();
}

qzResult::cResult<void> cConsumableSubstance::save_payload()
{
    auto result = cBusinessDBObject::save_payload();
    if (!result.ok()) {
        // The same refusal for two causes: say which, so that the user is
        // not told to reload a row nobody else changed.
        if (is_in_use_by_patients())
            return qzResult::cResult<void>::failure(
                subst(tr("substance [%s] is in use by patients and cannot be changed"), {description()}),
                result.error());
        return result;
    }
    if (auto atc = nonblank(payload()["atc_code"]))
        qzATC::propagate_atc(qzTools::trim(description()), *atc);
    return result;
}

bool cConsumableSubstance::is_in_use_by_patients() const
{
    auto r = qzPG2::run_ro_queries({cQuery("SELECT ref.substance_is_in_use(%(pk)s)", cArgs{{"pk", pk()}})});
    return r.rows->front()[0].as_bool();
}

bool cConsumableSubstance::is_drug_component() const
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT EXISTS (SELECT 1 FROM ref.lnk_substance2brand WHERE fk_substance = %(pk)s)", cArgs{{"pk", pk()}})});
    return r.rows->front()[0].as_bool();
}

std::vector<cConsumableSubstance> get_consumable_substances(const std::string& order_by)
{
    const std::string order =
        qzSqlOrder::order_by_clause(order_by, {"pk", "description", "atc_code", "amount", "unit"});
    return load<cConsumableSubstance>("SELECT *, xmin AS xmin_consumable_substance FROM ref.consumable_substance " +
                                          order,
                                      "pk");
}

namespace {

qzValue::cNumeric amount_of(const cAmount& amount)
{
    qzTools::cNumberInput<qzTools::cDecimal> in;
    std::string shown, type;
    if (auto* d = std::get_if<double>(&amount)) {
        in = qzTools::input2decimal(*d);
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

}  // namespace

cConsumableSubstance create_consumable_substance(const std::string& substance, const std::optional<std::string>& atc,
                                                 const cAmount& amount, const std::string& unit)
{
    const auto number = amount_of(amount);
    const std::string name(qzTools::trim(substance));
    const std::string unit_trimmed(qzTools::trim(unit));
    std::optional<std::string> code;
    if (atc && !qzTools::is_blank(*atc)) code = std::string(qzTools::trim(*atc));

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
        if (!affected(inserted)) inserted = qzPG2::run_ro_queries({found_query});
        if (!affected(inserted))
            throw std::runtime_error(subst("cannot find or create substance [%s]", {name}));
        pk = inserted.rows->front()[0].as_int();
    }
    qzATC::propagate_atc(name, code);
    return cConsumableSubstance(pk);
}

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

// ---- components ------------------------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cDrugComponent::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cDrugComponent",
        .cmd_fetch_payload = "SELECT * FROM ref.v_drug_components WHERE pk_component = %s",
        .cmds_store_payload = {"UPDATE ref.lnk_substance2brand SET fk_brand = %(pk_brand)s, "
                               "fk_substance = %(pk_consumable_substance)s "
                               "WHERE pk = %(pk_component)s AND xmin = %(xmin_lnk_substance2brand)s "
                               "AND NOT ref.component_is_in_use(pk) "
                               "RETURNING xmin AS xmin_lnk_substance2brand"},
        .updatable_fields = {"pk_brand", "pk_consumable_substance"}};
    return i;
}

cDrugComponent::cDrugComponent(std::int64_t pk_component) : cBusinessDBObject(info(), cValue(pk_component)) {}
cDrugComponent::cDrugComponent(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cDrugComponent::pk() const
{
    return payload()["pk_component"].as_int();
}

cBrandedDrug cDrugComponent::containing_drug() const
{
    return cBrandedDrug(payload()["pk_brand"].as_int());
}

bool cDrugComponent::is_in_use_by_patients() const
{
    return payload()["is_in_use"].as_bool();
}

cConsumableSubstance cDrugComponent::substance() const
{
    return cConsumableSubstance(payload()["pk_consumable_substance"].as_int());
}

std::vector<cDrugComponent> get_drug_components()
{
    return load<cDrugComponent>("SELECT * FROM ref.v_drug_components ORDER BY brand, substance", "pk_component");
}

// ---- branded drugs ---------------------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cBrandedDrug::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cBrandedDrug",
        .cmd_fetch_payload = "SELECT * FROM ref.v_branded_drugs WHERE pk_brand = %s",
        .cmds_store_payload = {"UPDATE ref.branded_drug SET description = %(brand)s, preparation = %(preparation)s, "
                               "atc_code = qz.nullify_empty_string(%(atc)s), is_fake = %(is_fake_brand)s::boolean, "
                               "external_code = qz.nullify_empty_string(%(external_code)s), "
                               "external_code_type = qz.nullify_empty_string(%(external_code_type)s), "
                               "fk_data_source = %(pk_data_source)s "
                               "WHERE pk = %(pk_brand)s AND xmin = %(xmin_branded_drug)s "
                               "AND NOT ref.brand_is_in_use(pk) "
                               "RETURNING xmin AS xmin_branded_drug"},
        .updatable_fields = {"brand", "preparation", "atc", "is_fake_brand", "external_code", "external_code_type",
                             "pk_data_source"}};
    return i;
}

cBrandedDrug::cBrandedDrug(std::int64_t pk_brand) : cBusinessDBObject(info(), cValue(pk_brand)) {}
cBrandedDrug::cBrandedDrug(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cBrandedDrug::pk() const
{
    return payload()["pk_brand"].as_int();
}

std::string cBrandedDrug::brand() const
{
    return payload()["brand"].as_text();
}

qzResult::cResult<void> cBrandedDrug::save_payload()
{
    auto result = cBusinessDBObject::save_payload();
    if (!result.ok()) {
        // As for substances: an unchanged row in use is not to be reloaded.
        if (is_in_use_by_patients())
            return qzResult::cResult<void>::failure(
                subst(tr("drug [%s] is in use by patients and cannot be changed"), {brand()}), result.error());
        return result;
    }
    if (auto atc = nonblank(payload()["atc"])) qzATC::propagate_atc(qzTools::trim(brand()), *atc);
    return result;
}

bool cBrandedDrug::set_substances_as_components(const std::vector<cConsumableSubstance>& substances)
{
    if (is_in_use_by_patients()) {
        _log.info("drug [{}] is in use by patients, components not changed", pk());
        return false;
    }
    qzPG2::cQueries queries;
    // The in-use test again, in the transaction: a patient may have been
    // given the drug since the check above.
    queries.emplace_back(
        "DELETE FROM ref.lnk_substance2brand WHERE fk_brand = %(pk)s AND NOT ref.brand_is_in_use(%(pk)s)",
        cArgs{{"pk", pk()}});
    for (const auto& s : substances)
        queries.emplace_back(
            "INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) SELECT %(pk)s, %(substance)s "
            "WHERE NOT ref.brand_is_in_use(%(pk)s) ON CONFLICT DO NOTHING",
            cArgs{{"pk", pk()}, {"substance", s.pk()}});
    qzUnitOfWork::run_committed(queries);
    refetch_payload(true);
    return true;
}

void cBrandedDrug::add_component(const std::optional<std::string>& substance, const std::optional<std::string>& atc,
                                 const std::optional<cAmount>& amount, const std::optional<std::string>& unit,
                                 std::optional<std::int64_t> pk_substance)
{
    if (!pk_substance) {
        if (!substance || !amount || !unit)
            throw std::invalid_argument("add_component: substance, amount and unit are needed without pk_substance");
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
    refetch_payload(true);
    if (!affected(r)) {
        if (components().size() <= 1)
            _log.info("cannot remove the only component of a drug");
        else
            _log.info("component [{}] of drug [{}] not removed: in use by patients or not there", pk_component, pk());
        return false;
    }
    return true;
}

std::optional<std::string> cBrandedDrug::external_code() const
{
    return text_or_none(payload()["external_code"]);
}

std::optional<std::string> cBrandedDrug::external_code_type() const
{
    return text_or_none(payload()["external_code_type"]);
}

std::vector<cDrugComponent> cBrandedDrug::components() const
{
    return load<cDrugComponent>("SELECT * FROM ref.v_drug_components WHERE pk_brand = %(pk)s ORDER BY substance",
                                "pk_component", cArgs{{"pk", pk()}});
}

std::vector<cConsumableSubstance> cBrandedDrug::components_as_substances() const
{
    return load<cConsumableSubstance>(
        "SELECT s.*, s.xmin AS xmin_consumable_substance FROM ref.consumable_substance s "
        "JOIN ref.lnk_substance2brand l ON l.fk_substance = s.pk WHERE l.fk_brand = %(pk)s ORDER BY s.description",
        "pk", cArgs{{"pk", pk()}});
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
    return load<cBrandedDrug>("SELECT * FROM ref.v_branded_drugs ORDER BY brand", "pk_brand");
}

std::optional<cBrandedDrug> get_drug_by_brand(const std::string& brand_name, const std::string& preparation)
{
    auto found = load<cBrandedDrug>("SELECT * FROM ref.v_branded_drugs WHERE lower(brand) = lower(%(brand)s) "
                                    "AND lower(preparation) = lower(%(prep)s) ORDER BY pk_brand LIMIT 1",
                                    "pk_brand", cArgs{{"brand", brand_name}, {"prep", preparation}});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

cBrandedDrug create_branded_drug(const std::string& brand_name, const std::optional<std::string>& preparation,
                                 bool return_existing)
{
    const std::string prep =
        (!preparation || qzTools::is_blank(*preparation)) ? tr("units") : std::string(qzTools::trim(*preparation));
    if (return_existing)
        if (auto existing = get_drug_by_brand(brand_name, prep)) return std::move(*existing);
    auto r = qzPG2::run_rw_queries({cQuery("INSERT INTO ref.branded_drug (description, preparation) "
                                           "VALUES (%(brand)s, %(prep)s) RETURNING pk",
                                           cArgs{{"brand", brand_name}, {"prep", prep}})},
                                   {.return_data = true});
    return cBrandedDrug(r.rows->front()[0].as_int());
}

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
    auto r = qzPG2::run_rw_queries({q}, {.return_data = true});
    // The row another session inserted is not visible to this snapshot
    // yet; a second look sees it.
    if (!affected(r)) r = qzPG2::run_rw_queries({q}, {.return_data = true});
    return data_source_key(r, long_name, short_name, version);
}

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
    std::size_t amount = fragment.size();
    while (amount > 0 && digit(fragment[amount - 1])) --amount;
    const std::string_view name_part = fragment.substr(0, amount);
    if (amount > 0 && amount < fragment.size() && std::none_of(name_part.begin(), name_part.end(), digit)) {
        std::string name(qzTools::rtrim(name_part));
        if (!name.empty()) return {.name = std::move(name), .amount = std::string(fragment.substr(amount))};
    }
    return {.name = std::string(fragment), .amount = std::nullopt};
}

namespace {

const char* const k_substance_query =
    "SELECT pk::text, description || ' ' || pg_catalog.trim_scale(amount)::text || coalesce(unit, '') AS label "
    "FROM ref.consumable_substance WHERE (description %(fragment_condition)s) ORDER BY label LIMIT 50";

// Each label once: DISTINCT on data and label, then the order by label.
const char* const k_component_query =
    "SELECT DISTINCT ON (label) pk_component, label FROM ("
    "SELECT pk_component::text AS pk_component, substance || ' ' || amount::text || coalesce(unit, '') || ' ' || "
    "preparation || ' (' || brand || ')' AS label, substance, brand, amount "
    "FROM ref.v_drug_components) c "
    "WHERE (substance %(fragment_condition)s) OR (brand %(fragment_condition)s) ORDER BY label LIMIT 50";

}  // namespace

cSubstanceMatchProvider::cSubstanceMatchProvider() : cSubstanceMatchProvider(std::string(k_substance_query)) {}

cSubstanceMatchProvider::cSubstanceMatchProvider(std::string query) : cMatchProvider_SQL2(std::move(query)) {}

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
        name_pattern = "( " + f + ")|(^" + f + ")";
        op = "~*";
        break;
    }
    default:
        name_pattern = "%" + qzPG2::escape_like(parts.name) + "%";
        break;
    }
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

std::unique_ptr<qzMatchProvider::cMatchProvider> cSubstanceMatchProvider::clone_for_worker() const
{
    if (typeid(*this) != typeid(cSubstanceMatchProvider)) return nullptr;
    return std::make_unique<cSubstanceMatchProvider>(*this);
}

cDrugComponentMatchProvider::cDrugComponentMatchProvider() : cSubstanceMatchProvider(std::string(k_component_query)) {}

std::unique_ptr<qzMatchProvider::cMatchProvider> cDrugComponentMatchProvider::clone_for_worker() const
{
    return std::make_unique<cDrugComponentMatchProvider>(*this);
}

}  // namespace qzMedication
