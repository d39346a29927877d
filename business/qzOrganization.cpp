#include "qzOrganization.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"

#include <stdexcept>

namespace qzOrganization {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.org");

const std::vector<std::string_view> k_org_columns = {"pk_org", "organization", "category", "l10n_category",
                                                     "pk_category_org"};
const std::vector<std::string_view> k_unit_columns = {
    "pk_org_unit", "unit", "unit_category", "l10n_unit_category", "pk_category_unit",
    "pk_org", "organization", "organization_category", "l10n_organization_category", "pk_category_org",
    "pk_address"};

std::string checked_name(const std::string& name, const char* what)
{
    std::string trimmed(qzTools::trim_ascii(name));
    if (trimmed.empty()) throw std::invalid_argument(std::string(what) + " needs a name");
    return trimmed;
}

// A category given as a text while writing a field: its key.
cValue category_value(const cValue& value)
{
    if (auto* text = value.get_if<std::string>()) return cValue(category_key(*text));
    return value;
}

}  // namespace

std::int64_t category_key(const cCategory& category)
{
    if (auto* key = std::get_if<std::int64_t>(&category)) return *key;
    const auto& description = std::get<std::string>(category);
    // The stored description first, then what users see.
    auto result = qzPG2::run_ro_queries(
        {cQuery("SELECT pk FROM ("
                " SELECT pk, 1 AS rank FROM dem.org_category WHERE description = %(desc)s::text"
                " UNION ALL"
                " SELECT pk, 2 FROM dem.org_category WHERE i18n._(description) = %(desc)s::text"
                ") AS candidates ORDER BY rank, pk LIMIT 1",
                cArgs{{"desc", description}})});
    if (!result.rows || result.rows->empty()) {
        _log.warning("unknown organisation category [{}]", description);
        throw std::invalid_argument(subst(tr("unknown organisation category [%s]"), {description}));
    }
    return result.rows->front()[0].as_int();
}

// ---- organisations ----------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cOrg::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cOrg",
        .cmd_fetch_payload = "SELECT * FROM dem.v_orgs WHERE pk_org = %s",
        .cmds_store_payload = {"UPDATE dem.org SET description = %(organization)s::text, "
                               "fk_category = %(pk_category_org)s::integer "
                               "WHERE pk = %(pk_org)s AND xmin = %(xmin_org)s RETURNING xmin AS xmin_org"},
        .updatable_fields = {"organization", "pk_category_org"}};
    return i;
}

cOrg::cOrg(std::int64_t pk_org) : cBusinessDBObject(info(), cValue(pk_org)) {}
cOrg::cOrg(qzBusinessDBObject::cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cOrg::pk() const
{
    return payload()["pk_org"].as_int();
}

void cOrg::write_field(const std::string& name, const cValue& value)
{
    if (name == "pk_category_org") {
        cBusinessDBObject::write_field(name, category_value(value));
        return;
    }
    cBusinessDBObject::write_field(name, value);
}

std::vector<cOrg> get_orgs(const std::string& order_by)
{
    auto result = qzPG2::run_ro_queries(
        {cQuery("SELECT * FROM dem.v_orgs " + qzSqlOrder::order_by_clause(order_by, k_org_columns))});
    return qzBusinessDBObject::objects_from_rows<cOrg>(result, "pk_org");
}

cOrg create_org(const std::string& name, const cCategory& category)
{
    const std::string description = checked_name(name, "an organisation");
    const std::int64_t pk_category = category_key(category);
    auto result = qzPG2::run_rw_queries(
        {cQuery("INSERT INTO dem.org (description, fk_category) VALUES (%(desc)s::text, %(cat)s::integer) RETURNING pk",
                cArgs{{"desc", description}, {"cat", pk_category}})},
        {.return_data = true});
    return cOrg(result.rows->front()[0].as_int());
}

// ---- units ------------------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cOrgUnit::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cOrgUnit",
        .cmd_fetch_payload = "SELECT * FROM dem.v_org_units WHERE pk_org_unit = %s",
        .cmds_store_payload = {"UPDATE dem.org_unit SET description = %(unit)s::text, fk_org = %(pk_org)s::integer, "
                               "fk_category = %(pk_category_unit)s::integer, fk_address = %(pk_address)s::integer "
                               "WHERE pk = %(pk_org_unit)s AND xmin = %(xmin_org_unit)s "
                               "RETURNING xmin AS xmin_org_unit"},
        .updatable_fields = {"unit", "pk_org", "pk_category_unit", "pk_address"}};
    return i;
}

cOrgUnit::cOrgUnit(std::int64_t pk_org_unit) : cBusinessDBObject(info(), cValue(pk_org_unit)) {}
cOrgUnit::cOrgUnit(qzBusinessDBObject::cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cOrgUnit::pk() const
{
    return payload()["pk_org_unit"].as_int();
}

void cOrgUnit::write_field(const std::string& name, const cValue& value)
{
    if (name == "pk_category_unit") {
        cBusinessDBObject::write_field(name, category_value(value));
        return;
    }
    cBusinessDBObject::write_field(name, value);
}

std::vector<cOrgUnit> get_org_units(const std::string& order_by)
{
    auto result = qzPG2::run_ro_queries(
        {cQuery("SELECT * FROM dem.v_org_units " + qzSqlOrder::order_by_clause(order_by, k_unit_columns))});
    return qzBusinessDBObject::objects_from_rows<cOrgUnit>(result, "pk_org_unit");
}

cOrgUnit create_org_unit(std::int64_t pk_org, const std::string& name)
{
    const std::string description = checked_name(name, "a unit");
    auto result = qzPG2::run_rw_queries(
        {cQuery("INSERT INTO dem.org_unit (description, fk_org) VALUES (%(desc)s::text, %(org)s) RETURNING pk",
                cArgs{{"desc", description}, {"org", pk_org}})},
        {.return_data = true});
    return cOrgUnit(result.rows->front()[0].as_int());
}

}  // namespace qzOrganization
