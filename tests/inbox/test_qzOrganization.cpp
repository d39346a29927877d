// Organisations and their units against the schema: categories by key or
// description (an unknown one refused), renaming with the row-version
// check, units with category and address, and the listing orders.

#include "test_settings_support.hpp"

#include "qzOrganization.hpp"
#include "qzPG2Errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qzOrganization;
using qzValue::cValue;

namespace {

class Orgs : public qzSettingsTest::cScratchFixture {
protected:
    std::int64_t category(const std::string& description)
    {
        return std::stoll(*dbo("SELECT pk FROM dem.org_category WHERE description = $1", {description}));
    }
    std::string stored_category(std::int64_t pk_org)
    {
        return dbo("SELECT fk_category FROM dem.org WHERE pk = $1", {std::to_string(pk_org)}).value_or("<NULL>");
    }
    std::string xmin_of(const std::string& table, std::int64_t pk)
    {
        return *dbo("SELECT xmin::text FROM " + table + " WHERE pk = $1", {std::to_string(pk)});
    }
};

TEST_F(Orgs, CategoryByKeyOrDescriptionStoresTheSameKey)
{
    dbo("SELECT i18n.force_curr_lang('de_DE', $1)", {me()});
    dbo("SELECT i18n.upd_tx('de_DE', 'Laboratory', 'Labor')");
    const auto lab = category("Laboratory");

    struct cCase {
        std::string name;
        cCategory category;
    };
    const std::vector<cCase> cases = {
        {"by key", lab},
        {"by description", std::string("Laboratory")},
        {"by translation", std::string("Labor")},
    };
    for (const auto& c : cases) {
        auto org = create_org("Labor Dr. Kurz " + c.name, c.category);
        EXPECT_EQ(stored_category(org.pk()), std::to_string(lab)) << c.name;
        EXPECT_EQ(cValue(org["pk_category_org"]).as_int(), lab) << c.name;
        EXPECT_EQ(cValue(org["category"]).as_text(), "Laboratory") << c.name;
        EXPECT_EQ(cValue(org["l10n_category"]).as_text(), "Labor") << c.name;
        EXPECT_EQ(cValue(org["organization"]).as_text(), "Labor Dr. Kurz " + c.name);
    }
}

TEST_F(Orgs, UnknownCategoryIsRefusedAndNothingStored)
{
    const auto before = std::stoll(*dbo("SELECT count(*) FROM dem.org"));
    for (const std::string bad : {"Laboratories", "laboratory", "", "  "}) {
        try {
            create_org("St. Elsewhere", bad);
            ADD_FAILURE() << "accepted [" << bad << "]";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("[" + bad + "]"), std::string::npos) << e.what();
        }
    }
    // A key that names no category is the database's error.
    EXPECT_THROW(create_org("St. Elsewhere", std::int64_t{999999}), qzPG2::cDatabaseError);
    EXPECT_EQ(std::stoll(*dbo("SELECT count(*) FROM dem.org")), before);

    // The same rule when a category text is written into an organisation.
    auto org = create_org("St. Anywhere", std::string("Hospital"));
    EXPECT_THROW(org["pk_category_org"] = "Hospitals", std::invalid_argument);
    EXPECT_FALSE(org.is_modified());
    org["pk_category_org"] = "Pharmacy";
    EXPECT_EQ(cValue(org["pk_category_org"]).as_int(), category("Pharmacy"));

    EXPECT_THROW(create_org(" ", std::string("Hospital")), std::invalid_argument);
}

TEST_F(Orgs, RenameSavesOnceAndDetectsConflicts)
{
    auto org = create_org("  Kreisklinik  ", std::string("Hospital"));
    EXPECT_EQ(cValue(org["organization"]).as_text(), "Kreisklinik") << "trimmed";
    org["organization"] = "Kreisklinikum Nord";
    org["pk_category_org"] = category("Other");
    ASSERT_TRUE(org.save().ok());
    EXPECT_EQ(*dbo("SELECT description FROM dem.org WHERE pk = $1", {std::to_string(org.pk())}), "Kreisklinikum Nord");
    EXPECT_EQ(stored_category(org.pk()), std::to_string(category("Other")));

    // Nothing changed: nothing written.
    const auto version = xmin_of("dem.org", org.pk());
    ASSERT_TRUE(org.save().ok());
    EXPECT_EQ(xmin_of("dem.org", org.pk()), version);

    // Renamed meanwhile elsewhere: a conflict, the other name stays.
    dbo("UPDATE dem.org SET description = 'Theirs' WHERE pk = $1", {std::to_string(org.pk())});
    org["organization"] = "Mine";
    EXPECT_FALSE(org.save().ok());
    EXPECT_EQ(*dbo("SELECT description FROM dem.org WHERE pk = $1", {std::to_string(org.pk())}), "Theirs");
}

TEST_F(Orgs, UnitsWithCategoryAndAddress)
{
    auto hospital = create_org("Kreisklinik", std::string("Hospital"));
    auto unit = create_org_unit(hospital.pk(), " Station 3 ");
    EXPECT_EQ(cValue(unit["unit"]).as_text(), "Station 3");
    EXPECT_EQ(cValue(unit["pk_org"]).as_int(), hospital.pk());
    EXPECT_EQ(cValue(unit["organization"]).as_text(), "Kreisklinik");
    EXPECT_EQ(cValue(unit["l10n_organization_category"]).as_text(), "Hospital");
    EXPECT_TRUE(cValue(unit["pk_category_unit"]).is_null());
    EXPECT_TRUE(cValue(unit["pk_address"]).is_null());

    auto state = dbo("INSERT INTO dem.state (code, country, name) SELECT 'SN', code, 'Sachsen' FROM dem.country "
                     "ORDER BY code LIMIT 1 RETURNING pk");
    auto urb = dbo("INSERT INTO dem.urb (fk_state, postcode, name) VALUES ($1, '04103', 'Leipzig') RETURNING pk",
                   {state});
    auto street = dbo("INSERT INTO dem.street (fk_urb, name, postcode) VALUES ($1, 'Hauptstr.', '04103') RETURNING pk",
                      {urb});
    auto address =
        std::stoll(*dbo("INSERT INTO dem.address (fk_street, number) VALUES ($1, '1') RETURNING id", {street}));

    unit["pk_category_unit"] = "Ward";
    unit["pk_address"] = address;
    unit["unit"] = "Station 3a";
    ASSERT_TRUE(unit.save().ok());
    EXPECT_EQ(*dbo("SELECT description || ' ' || fk_category || ' ' || fk_address FROM dem.org_unit WHERE pk = $1",
                   {std::to_string(unit.pk())}),
              "Station 3a " + std::to_string(category("Ward")) + " " + std::to_string(address));
    EXPECT_THROW(unit["pk_category_unit"] = "Wards", std::invalid_argument);

    // Moved to another organisation.
    auto practice = create_org("Praxis Nord", std::string("Doctors practice"));
    unit["pk_org"] = practice.pk();
    ASSERT_TRUE(unit.save().ok());
    cOrgUnit again(unit.pk());
    EXPECT_EQ(cValue(again["organization"]).as_text(), "Praxis Nord");
    EXPECT_EQ(cValue(again["l10n_unit_category"]).as_text(), "Ward");

    EXPECT_THROW(create_org_unit(hospital.pk(), ""), std::invalid_argument);
    EXPECT_THROW(create_org_unit(999999, "nowhere"), qzPG2::cDatabaseError);
}

TEST_F(Orgs, ListingsInTheOrderAsked)
{
    auto zeta = create_org("Zeta Labor", std::string("Laboratory"));
    auto alpha = create_org("Alpha Klinik", std::string("Hospital"));
    auto beta = create_org("Beta Klinik", std::string("Hospital"));
    create_org_unit(beta.pk(), "B");
    create_org_unit(alpha.pk(), "Z");
    create_org_unit(alpha.pk(), "A");

    auto names = [](auto objects, const std::string& field) {
        std::vector<std::string> out;
        for (auto& o : objects) out.push_back(cValue(o[field]).as_text());
        return out;
    };
    EXPECT_EQ(names(get_orgs("l10n_category, organization"), "organization"),
              (std::vector<std::string>{"Alpha Klinik", "Beta Klinik", "Zeta Labor"}));
    EXPECT_EQ(names(get_orgs("organization desc"), "organization"),
              (std::vector<std::string>{"Zeta Labor", "Beta Klinik", "Alpha Klinik"}));
    EXPECT_EQ(get_orgs().size(), 3u);
    EXPECT_EQ(names(get_org_units("organization, l10n_unit_category, unit"), "unit"),
              (std::vector<std::string>{"A", "Z", "B"}));
    EXPECT_THROW(get_orgs("pk_org; DELETE FROM dem.org"), std::invalid_argument);
    EXPECT_THROW(get_org_units("description"), std::invalid_argument);
    (void)zeta;
}

}  // namespace
