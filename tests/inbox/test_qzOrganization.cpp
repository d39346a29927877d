// Organisations and their units against the schema: categories by key or
// description (an unknown one refused), renaming with the row-version
// check, units with category and address, and the listing orders.

#include "test_settings_support.hpp"

#include "qzOrganization.hpp"
#include "qzExceptions.hpp"
#include "qzPG2Errors.hpp"
#include "qzUnitOfWork.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace qzOrganization;
using qzUnitOfWork::cUnitOfWork;
using qzValue::cValue;

namespace {

// Creates, renames, moves and lists organisations and their units through the API, then checks the
// stored rows with plain SQL. The helpers read through dbo(), a session apart from the one the API
// writes on, so they see only what was committed; the test of the unit of work relies on that.
// Categories are looked up by their stored description, because their keys are not fixed here.
// Expected refusals come in three forms: std::invalid_argument for bad text, a database error for
// a key that names nothing, and a failed result for a conflict.
class Orgs : public qzSettingsTest::cScratchFixture {
protected:
    std::int64_t category(const std::string& description)
    {
        // Only for descriptions that exist: the optional is dereferenced unchecked.
        return std::stoll(*dbo("SELECT pk FROM dem.org_category WHERE description = $1", {description}));
    }
    std::string stored_category(std::int64_t pk_org)
    {
        return dbo("SELECT fk_category FROM dem.org WHERE pk = $1", {std::to_string(pk_org)}).value_or("<NULL>");
    }
    std::int64_t count(const std::string& sql) { return std::stoll(*dbo(sql)); }
    std::string xmin_of(const std::string& table, std::int64_t pk)
    {
        // PostgreSQL's xmin names the transaction that wrote the current row version, so it
        // changes with every UPDATE, even one that sets the same values. The table name is joined
        // into the text because an identifier cannot be a parameter.
        return *dbo("SELECT xmin::text FROM " + table + " WHERE pk = $1", {std::to_string(pk)});
    }
};

TEST_F(Orgs, CategoryByKeyOrDescriptionStoresTheSameKey)
{
    // The language has to be set for the account the API logs in with, or "Labor" would not be
    // found as a translation below.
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
        EXPECT_EQ(org.pk_category_org(), lab) << c.name;
        // The stored description stays "Laboratory" whichever way the category was given; only the
        // l10n field follows the user's language.
        EXPECT_EQ(org.category(), "Laboratory") << c.name;
        EXPECT_EQ(org.l10n_category(), "Labor") << c.name;
        EXPECT_EQ(org.organization(), "Labor Dr. Kurz " + c.name);
    }
}

TEST_F(Orgs, UnknownCategoryIsRefusedAndNothingStored)
{
    const auto before = std::stoll(*dbo("SELECT count(*) FROM dem.org"));
    // "laboratory" shows that upper and lower case count; the last two are empty and blank.
    for (const std::string bad : {"Laboratories", "laboratory", "", "  "}) {
        try {
            create_org("St. Elsewhere", bad);
            ADD_FAILURE() << "accepted [" << bad << "]";
        } catch (const std::invalid_argument& e) {
            // The message must quote the refused text unchanged between brackets: for two blanks
            // it has to contain "[  ]".
            EXPECT_NE(std::string(e.what()).find("[" + bad + "]"), std::string::npos) << e.what();
        }
    }
    // A key that names no category is the database's error.
    EXPECT_THROW(create_org("St. Elsewhere", std::int64_t{999999}), qzPG2::cDatabaseError);
    EXPECT_EQ(std::stoll(*dbo("SELECT count(*) FROM dem.org")), before);

    // The same rule when a category text is written into an organisation,
    // typed or by name (a generic editor).
    auto org = create_org("St. Anywhere", std::string("Hospital"));
    EXPECT_THROW(org.set_pk_category_org(std::string("Hospitals")), std::invalid_argument);
    EXPECT_THROW(org["pk_category_org"] = "Hospitals", std::invalid_argument);
    // A refused text must leave no pending change, or a later save would write it.
    EXPECT_FALSE(org.is_modified());
    // The setter turns the description into its key at once, so the getter gives the key before
    // anything is saved.
    org.set_pk_category_org(std::string("Pharmacy"));
    EXPECT_EQ(org.pk_category_org(), category("Pharmacy"));
    org["pk_category_org"] = "Laboratory";
    EXPECT_EQ(org.pk_category_org(), category("Laboratory"));

    // The category is valid here, so it is the blank name that is refused.
    EXPECT_THROW(create_org(" ", std::string("Hospital")), std::invalid_argument);
}

TEST_F(Orgs, RenameSavesOnceAndDetectsConflicts)
{
    auto org = create_org("  Kreisklinik  ", std::string("Hospital"));
    EXPECT_EQ(org.organization(), "Kreisklinik") << "trimmed";
    org.set_organization("Kreisklinikum Nord");
    org.set_pk_category_org(category("Other"));
    ASSERT_TRUE(org.save().ok());
    EXPECT_EQ(*dbo("SELECT description FROM dem.org WHERE pk = $1", {std::to_string(org.pk())}), "Kreisklinikum Nord");
    EXPECT_EQ(stored_category(org.pk()), std::to_string(category("Other")));

    // Nothing changed: nothing written.
    const auto version = xmin_of("dem.org", org.pk());
    // An UPDATE without a real change would still give the row a new xmin, so an equal xmin proves
    // that none was sent.
    ASSERT_TRUE(org.save().ok());
    EXPECT_EQ(xmin_of("dem.org", org.pk()), version);

    // Renamed meanwhile elsewhere: a conflict, the other name stays.
    dbo("UPDATE dem.org SET description = 'Theirs' WHERE pk = $1", {std::to_string(org.pk())});
    // The object still holds the row version of its last save, while the UPDATE above has made a
    // newer one. The save has to notice the difference and report it as a failed result, not
    // throw.
    org.set_organization("Mine");
    EXPECT_FALSE(org.save().ok());
    EXPECT_EQ(*dbo("SELECT description FROM dem.org WHERE pk = $1", {std::to_string(org.pk())}), "Theirs");
}

TEST_F(Orgs, UnitsWithCategoryAndAddress)
{
    auto hospital = create_org("Kreisklinik", std::string("Hospital"));
    auto unit = create_org_unit(hospital.pk(), " Station 3 ");
    EXPECT_EQ(unit.unit(), "Station 3");
    EXPECT_EQ(unit.pk_org(), hospital.pk());
    EXPECT_EQ(unit.organization(), "Kreisklinik");
    // No language is forced in this test, so the translated category reads like the stored one.
    EXPECT_EQ(unit.l10n_organization_category(), "Hospital");
    EXPECT_EQ(unit.pk_category_unit(), std::nullopt);
    EXPECT_EQ(unit.pk_address(), std::nullopt);

    // An address hangs on a street, the street on an urb, the urb on a state, so each insert needs
    // the key of the one before. Whichever country sorts first will do.
    auto state = dbo("INSERT INTO dem.state (code, country, name) SELECT 'SN', code, 'Sachsen' FROM dem.country "
                     "ORDER BY code LIMIT 1 RETURNING pk");
    auto urb = dbo("INSERT INTO dem.urb (fk_state, postcode, name) VALUES ($1, '04103', 'Leipzig') RETURNING pk",
                   {state});
    auto street = dbo("INSERT INTO dem.street (fk_urb, name, postcode) VALUES ($1, 'Hauptstr.', '04103') RETURNING pk",
                      {urb});
    // This table's key column is `id`, not `pk` as in the three above.
    auto address =
        std::stoll(*dbo("INSERT INTO dem.address (fk_street, number) VALUES ($1, '1') RETURNING id", {street}));

    unit.set_pk_category_unit(std::string("Ward"));
    unit.set_pk_address(address);
    unit.set_unit("Station 3a");
    ASSERT_TRUE(unit.save().ok());
    // In SQL, joining text with a NULL gives NULL, so this one value also proves that both the
    // category and the address were stored.
    EXPECT_EQ(*dbo("SELECT description || ' ' || fk_category || ' ' || fk_address FROM dem.org_unit WHERE pk = $1",
                   {std::to_string(unit.pk())}),
              "Station 3a " + std::to_string(category("Ward")) + " " + std::to_string(address));
    EXPECT_THROW(unit.set_pk_category_unit(std::string("Wards")), std::invalid_argument);

    // Moved to another organisation.
    auto practice = create_org("Praxis Nord", std::string("Doctors practice"));
    unit.set_pk_org(practice.pk());
    ASSERT_TRUE(unit.save().ok());
    // Loaded anew, so that the organisation's name comes from the database and not from the object
    // that was changed.
    auto again = cOrgUnit::load(unit.pk());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->organization(), "Praxis Nord");
    EXPECT_EQ(again->l10n_unit_category(), "Ward");
    // load() answers a missing key with std::nullopt, load_existing() with an exception.
    EXPECT_EQ(cOrgUnit::load(std::int64_t{999999}), std::nullopt);
    EXPECT_THROW(cOrgUnit::load_existing(999999), qzExceptions::NoSuchBusinessObjectError);

    EXPECT_THROW(create_org_unit(hospital.pk(), ""), std::invalid_argument);
    EXPECT_THROW(create_org_unit(999999, "nowhere"), qzPG2::cDatabaseError);
}

TEST_F(Orgs, AUnitThatFailsAtItsThirdStatementStoresNothing)
{
    // An organisation and its first unit, then a third write that fails:
    // thrown by the server (a unit of an organisation that does not exist)
    // or lost to a change made meanwhile elsewhere (the conflict the row
    // version finds). Neither the organisation nor the unit may remain.
    auto theirs = create_org("Theirs", std::string("Hospital"));
    // Counted after `theirs` is stored, so that both cases must return to exactly these numbers.
    const auto orgs = count("SELECT count(*) FROM dem.org");
    const auto units = count("SELECT count(*) FROM dem.org_unit");
    struct cCase {
        const char* what;
        std::function<void(cUnitOfWork&)> third;
    };
    const std::vector<cCase> cases = {
        {"a database error", [](cUnitOfWork& u) { create_org_unit(u, 999999, "nowhere"); }},
        {"a conflict",
         [&](cUnitOfWork& u) {
             // Written outside the unit of work, so `theirs` now holds an outdated row version and
             // its save inside the unit must fail.
             dbo("UPDATE dem.org SET description = 'Theirs, renamed' WHERE pk = $1", {std::to_string(theirs.pk())});
             theirs.set_organization("Mine");
             auto saved = u.save(theirs);
             EXPECT_EQ(saved.kind(), qzResult::eFailure::conflict);
             // Steps count from zero: the two creates take steps 0 to 3, so the failing save is
             // step 4.
             EXPECT_EQ(u.failure()->step, 4u) << "two steps per create: the insert and its read-back";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cUnitOfWork unit;
        auto org = create_org(unit, "Kreisklinik Süd", std::string("Hospital"));
        auto ward = create_org_unit(unit, org.pk(), "Station 1");
        EXPECT_EQ(ward.organization(), "Kreisklinik Süd") << "read back inside the unit";
        EXPECT_EQ(count("SELECT count(*) FROM dem.org"), orgs) << "not visible outside before the commit";
        // The first case leaves by an exception, the second by a failed result; the checks below
        // hold for both.
        try {
            c.third(unit);
        } catch (const qzPG2::cDatabaseError&) {
        }
        EXPECT_EQ(unit.state(), qzUnitOfWork::eState::rolled_back);
        // Committing a unit that has already failed reports a failure instead of throwing.
        EXPECT_FALSE(unit.commit().ok());
        EXPECT_EQ(count("SELECT count(*) FROM dem.org"), orgs);
        EXPECT_EQ(count("SELECT count(*) FROM dem.org_unit"), units);
        EXPECT_EQ(cOrg::load(org.pk()), std::nullopt);
        // A create whose own step cannot run reports the unit's failure.
        EXPECT_THROW(create_org(unit, "after the failure", std::string("Hospital")), qzUnitOfWork::cFailedError);
        // The conflict case leaves `theirs` with the unsaved name "Mine" and an old row version;
        // fetching it again must succeed all the same.
        ASSERT_TRUE(theirs.refetch_payload(true));
    }
}

TEST_F(Orgs, ListingsInTheOrderAsked)
{
    // Stored as Zeta, Alpha, Beta, which is none of the expected orders, so a listing that ignored
    // order_by would fail.
    auto zeta = create_org("Zeta Labor", std::string("Laboratory"));
    auto alpha = create_org("Alpha Klinik", std::string("Hospital"));
    auto beta = create_org("Beta Klinik", std::string("Hospital"));
    create_org_unit(beta.pk(), "B");
    create_org_unit(alpha.pk(), "Z");
    create_org_unit(alpha.pk(), "A");

    auto names = [](const auto& objects, auto name_of) {
        std::vector<std::string> out;
        for (const auto& o : objects) out.push_back(name_of(o));
        return out;
    };
    auto org_name = [](const cOrg& o) { return o.organization(); };
    EXPECT_EQ(names(get_orgs("l10n_category, organization"), org_name),
              (std::vector<std::string>{"Alpha Klinik", "Beta Klinik", "Zeta Labor"}));
    EXPECT_EQ(names(get_orgs("organization desc"), org_name),
              (std::vector<std::string>{"Zeta Labor", "Beta Klinik", "Alpha Klinik"}));
    EXPECT_EQ(get_orgs().size(), 3u);
    // The organisation sorts first: Alpha's units A and Z come before Beta's B, while the unit
    // name alone would give A, B, Z.
    EXPECT_EQ(names(get_org_units("organization, l10n_unit_category, unit"), [](const cOrgUnit& u) { return u.unit(); }),
              (std::vector<std::string>{"A", "Z", "B"}));
    EXPECT_THROW(get_orgs("pk_org; DELETE FROM dem.org"), std::invalid_argument);
    // "description" is a column of the table dem.org_unit, yet not a name that this listing may be
    // ordered by.
    EXPECT_THROW(get_org_units("description"), std::invalid_argument);
    (void)zeta;
}

}  // namespace
