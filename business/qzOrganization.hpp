#pragma once
// Organisations the practice deals with (hospitals, laboratories, insurers,
// other practices) and their units (a ward, a branch), each unit
// optionally at an address. Organisations and units share one list of
// categories (dem.org_category).
//
// Database errors reach the caller.

#include "qzBusinessDBObject.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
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
// one is refused as by category_key and changes nothing).
class cOrg : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cOrg(std::int64_t pk_org);
    explicit cOrg(qzBusinessDBObject::cRowBundle row);

    void write_field(const std::string& name, const qzValue::cValue& value) override;

    std::int64_t pk() const;
    static const qzBusinessDBObject::cClassInfo& info();
};

// One row of dem.v_org_units. Updatable: unit (the name), pk_org,
// pk_category_unit (key or description, as for cOrg), pk_address.
class cOrgUnit : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cOrgUnit(std::int64_t pk_org_unit);
    explicit cOrgUnit(qzBusinessDBObject::cRowBundle row);

    void write_field(const std::string& name, const qzValue::cValue& value) override;

    std::int64_t pk() const;
    static const qzBusinessDBObject::cClassInfo& info();
};

// Every organisation, ordered by the columns of dem.v_orgs given ("l10n_category,
// organization"), unordered without; an unknown column: std::invalid_argument.
std::vector<cOrg> get_orgs(const std::string& order_by = {});

// A new organisation of that name (trimmed; blank: std::invalid_argument)
// and category.
cOrg create_org(const std::string& name, const cCategory& category);

// Every unit, ordered by the columns of dem.v_org_units given
// ("organization, l10n_unit_category, unit"), unordered without.
std::vector<cOrgUnit> get_org_units(const std::string& order_by = {});

// A new unit of that name (trimmed; blank: std::invalid_argument) of the
// organisation, without category and address.
cOrgUnit create_org_unit(std::int64_t pk_org, const std::string& name);

}  // namespace qzOrganization
