/*
 * Reads and creates organisations and their units, and accepts a category as a key or as a text. A
 * text is turned into its key by category_key before it reaches a record or an insert, whether it
 * comes through a typed setter, a write by field name or create_org. The creators given a unit of
 * work insert there and read the new row back through it, leaving the commit to the caller; their
 * shorter forms open a unit, call them and commit.
 */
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

// Trimming comes before the test, so a name of blanks alone is refused; "what" opens the message,
// as in "a unit needs a name".
std::string checked_name(const std::string& name, const char* what)
{
    std::string trimmed(qzTools::trim_ascii(name));
    if (trimmed.empty()) throw std::invalid_argument(std::string(what) + " needs a name");
    return trimmed;
}

// A category given as a text while writing a field: its key.
cValue category_value(const cValue& value)
{
    // Anything but a text, such as a key or null, goes on unchanged.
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
    // LIMIT 1 leaves a single row. When the text is the stored description of one category and the
    // translation of another, rank 1 beats rank 2; among equals the lowest pk wins.
    return result.rows->front()[0].as_int();
}

// ---- organisations ----------------------------------------------------------------

void cOrg::set_pk_category_org(const cCategory& category)
{
    set<"pk_category_org">(category_key(category));
}

void cOrg::write_field(const std::string& name, const cValue& value)
{
    // The lookup comes first, so an unknown description throws before the field is touched.
    if (name == "pk_category_org") {
        cRecord::write_field(name, category_value(value));
        return;
    }
    cRecord::write_field(name, value);
}

std::vector<cOrg> get_orgs(const std::string& order_by)
{
    const auto& s = cOrg::statements();
    // Column names cannot be bound as arguments, so order_by becomes part of the statement and is
    // checked against the orderable columns.
    return cOrg::from_result(
        qzPG2::run_ro_queries({cQuery(s.select + " " + qzSqlOrder::order_by_clause(order_by, s.orderable))}));
}

cOrg create_org(qzUnitOfWork::cUnitOfWork& unit, const std::string& name, const cCategory& category)
{
    const std::string description = checked_name(name, "an organisation");
    // Name and category are settled before the insert, so bad input throws with nothing sent to
    // the unit.
    const std::int64_t pk_category = category_key(category);
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO dem.org (description, fk_category) VALUES (%(desc)s::text, %(cat)s::integer) RETURNING pk",
                cArgs{{"desc", description}, {"cat", pk_category}})},
        {.return_data = true});
    // The row is not committed yet and other connections cannot see it, so it has to be loaded
    // through the same unit.
    return cOrg::load_existing(unit, made.rows->front()[0].as_int());
}

cOrg create_org(const std::string& name, const cCategory& category)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto org = create_org(unit, name, category);
    unit.commit_or_throw();
    return org;
}

// ---- units ------------------------------------------------------------------------

void cOrgUnit::set_pk_category_unit(const cCategory& category)
{
    set<"pk_category_unit">(category_key(category));
}

void cOrgUnit::write_field(const std::string& name, const cValue& value)
{
    if (name == "pk_category_unit") {
        cRecord::write_field(name, category_value(value));
        return;
    }
    cRecord::write_field(name, value);
}

std::vector<cOrgUnit> get_org_units(const std::string& order_by)
{
    const auto& s = cOrgUnit::statements();
    return cOrgUnit::from_result(
        qzPG2::run_ro_queries({cQuery(s.select + " " + qzSqlOrder::order_by_clause(order_by, s.orderable))}));
}

cOrgUnit create_org_unit(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_org, const std::string& name)
{
    const std::string description = checked_name(name, "a unit");
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO dem.org_unit (description, fk_org) VALUES (%(desc)s::text, %(org)s) RETURNING pk",
                cArgs{{"desc", description}, {"org", pk_org}})},
        {.return_data = true});
    return cOrgUnit::load_existing(unit, made.rows->front()[0].as_int());
}

cOrgUnit create_org_unit(std::int64_t pk_org, const std::string& name)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto org_unit = create_org_unit(unit, pk_org, name);
    unit.commit_or_throw();
    return org_unit;
}

}  // namespace qzOrganization
