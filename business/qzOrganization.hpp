#pragma once
// Organisations the practice deals with (hospitals, laboratories, insurers,
// other practices) and their units (a ward, a branch), each unit
// optionally at an address. Organisations and units share one list of
// categories (dem.org_category).
//
// Database errors reach the caller.

#include "qzRecord.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace qzOrganization {

// A category key, or a category's description (as stored or as
// translated).
using cCategory = std::variant<std::int64_t, std::string>;

// The key of the category. A text naming none: std::invalid_argument
// "unknown organisation category [%s]"; a key is taken as it is (the
// database refuses one that does not exist).
std::int64_t category_key(const cCategory& category);

// One row of dem.v_orgs. Updatable: organization (the name) and
// pk_category_org, which also takes a category's description (an unknown
// one is refused as by category_key and changes nothing), by name too.
class cOrg : public qzRecord::cRecord<cOrg> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cOrg", .view = "dem.v_orgs", .table = "dem.org"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_org", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"organization", std::string>({.column = "description", .value = "{}::text"}),
        qzRecord::read_only<"category", std::optional<std::string>>(),
        qzRecord::read_only<"l10n_category", std::optional<std::string>>(),
        qzRecord::updatable<"pk_category_org", std::optional<std::int64_t>>(
            {.column = "fk_category", .value = "{}::integer"}),
        qzRecord::version<"xmin_org">()};
    QZ_FIELD(pk_org)
    QZ_FIELD(organization)
    QZ_FIELD(category)
    QZ_FIELD(l10n_category)
    QZ_FIELD_READ(pk_category_org)
    void set_pk_category_org(const cCategory& category);

    explicit cOrg(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}

    void write_field(const std::string& name, const qzValue::cValue& value) override;

    std::int64_t pk() const { return pk_org(); }
};

// One row of dem.v_org_units. Updatable: unit (the name), pk_org,
// pk_category_unit (key or description, as for cOrg), pk_address.
class cOrgUnit : public qzRecord::cRecord<cOrgUnit> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cOrgUnit", .view = "dem.v_org_units", .table = "dem.org_unit"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_org_unit", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"unit", std::string>({.column = "description", .value = "{}::text"}),
        qzRecord::read_only<"unit_category", std::optional<std::string>>(),
        qzRecord::read_only<"l10n_unit_category", std::optional<std::string>>(),
        qzRecord::updatable<"pk_category_unit", std::optional<std::int64_t>>(
            {.column = "fk_category", .value = "{}::integer"}),
        qzRecord::updatable<"pk_org", std::int64_t>({.column = "fk_org", .value = "{}::integer"}),
        qzRecord::read_only<"organization", std::string>(),
        qzRecord::read_only<"organization_category", std::optional<std::string>>(),
        qzRecord::read_only<"l10n_organization_category", std::optional<std::string>>(),
        qzRecord::read_only<"pk_category_org", std::optional<std::int64_t>>(),
        qzRecord::updatable<"pk_address", std::optional<std::int64_t>>(
            {.column = "fk_address", .value = "{}::integer"}),
        qzRecord::version<"xmin_org_unit">()};
    QZ_FIELD(pk_org_unit)
    QZ_FIELD(unit)
    QZ_FIELD(unit_category)
    QZ_FIELD(l10n_unit_category)
    QZ_FIELD_READ(pk_category_unit)
    void set_pk_category_unit(const cCategory& category);
    QZ_FIELD(pk_org)
    QZ_FIELD(organization)
    QZ_FIELD(organization_category)
    QZ_FIELD(l10n_organization_category)
    QZ_FIELD(pk_category_org)
    QZ_FIELD(pk_address)

    explicit cOrgUnit(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}

    void write_field(const std::string& name, const qzValue::cValue& value) override;

    std::int64_t pk() const { return pk_org_unit(); }
};

// Every organisation, ordered by the columns of dem.v_orgs given ("l10n_category,
// organization"), unordered without; an unknown column: std::invalid_argument.
std::vector<cOrg> get_orgs(const std::string& order_by = {});

// A new organisation of that name (trimmed; blank: std::invalid_argument)
// and category, stored in the caller's unit (read back inside it). The
// first form stores it at once, in a unit of its own.
cOrg create_org(qzUnitOfWork::cUnitOfWork& unit, const std::string& name, const cCategory& category);
cOrg create_org(const std::string& name, const cCategory& category);

// Every unit, ordered by the columns of dem.v_org_units given
// ("organization, l10n_unit_category, unit"), unordered without.
std::vector<cOrgUnit> get_org_units(const std::string& order_by = {});

// A new unit of that name (trimmed; blank: std::invalid_argument) of the
// organisation, without category and address; in the caller's unit, or at
// once.
cOrgUnit create_org_unit(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_org, const std::string& name);
cOrgUnit create_org_unit(std::int64_t pk_org, const std::string& name);

}  // namespace qzOrganization
