// The look-ups of the person model, of what persons link to and of the
// record's structure against the schema: each provider offers its rows
// for a fragment (a failing query would only be dropped, leaving an empty
// pick list), the registration's providers fall back to the whole list
// when the postcode's data have nothing, typed wildcards and quotes are
// letters, and the small reads and writes the windows call.

#include "test_qzEMRSupport.hpp"

#include "qzDemographicRecordLookups.hpp"
#include "qzEMRStructItemsLookups.hpp"
#include "qzPersonLookups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using qzMatchProvider::cMatchProvider_SQL2;
using qzValue::cValue;

namespace qzRecordLookupsTest {

using cProviderMaker = std::function<std::shared_ptr<cMatchProvider_SQL2>()>;

// Keeps the provider's order and any repeated label, so a comparison with a whole vector checks
// the order and the number of rows as well as the texts.
std::vector<std::string> offered_labels(cMatchProvider_SQL2& provider, const std::string& fragment)
{
    std::vector<std::string> out;
    for (const auto& m : provider.getMatchesByPhrase(fragment)) out.push_back(m.label);
    return out;
}

// Gives each test the same small set of rows. Keys the tests need later are kept in the members
// below; the other rows are found again by their texts.
class RecordLookups : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the helpers used from here on (add_person, dbo,
        // add_encounter) belong to it.
        qzEMRTest::cEMRFixture::SetUp();
        person = add_person("Anna", "O'Brien");
        const std::string pk = std::to_string(person);
        // add_person is given just the first and last name, so the nickname and the title that two
        // of the providers look for are put in afterwards.
        dbo("UPDATE dem.names SET preferred = 'Nan' WHERE id_identity = $1", {pk});
        dbo("UPDATE dem.identity SET title = 'Dr.' WHERE pk = $1", {pk});
        // The region may already be in the database under another name. The upsert makes it
        // "Sachsen" in either case, which the expected labels rely on.
        dbo("INSERT INTO dem.state (code, country, name) VALUES ('SN', 'DE', 'Sachsen') "
            "ON CONFLICT (country, code) DO UPDATE SET name = excluded.name");
        leipzig = std::stoll(
            *dbo("SELECT dem.create_address('12', 'Hauptstraße', '04109', 'Leipzig', 'SN', 'DE', NULL)"));
        // A second address with another postcode whose street also starts with "Ha". That fragment
        // therefore tells a list limited to one postcode (one street) from the whole list (two
        // streets).
        dbo("SELECT dem.create_address('1', 'Hafenweg', '20095', 'Hamburg', 'HH', 'DE', NULL)");
        dbo("SELECT dem.create_occupation('baker')");
        // The type with an issuer is offered as "insurance number (AOK)"; the one without serves
        // the read that must tell "no issuer" from "no such type".
        insurance = std::stoll(
            *dbo("INSERT INTO dem.enum_ext_id_types (name, issuer) VALUES ('insurance number', 'AOK') RETURNING pk"));
        no_issuer = std::stoll(*dbo("INSERT INTO dem.enum_ext_id_types (name) VALUES ('passport') RETURNING pk"));
        // The clinical rows below hang on this encounter, and the procedure and the stay also on
        // the episode, so both have to exist before them.
        const auto enc = add_encounter(person, "1 day");
        const auto epi = add_episode(enc, "gall stones");
        dbo("INSERT INTO clin.health_issue (fk_encounter, description, grouping) VALUES ($1, 'asthma', 'lungs')",
            {std::to_string(enc)});
        // One row for two providers: the narrative feeds the procedures, clin_where the procedure
        // places. The stay below is the second source of places, found by its narrative.
        dbo("INSERT INTO clin.procedure (fk_encounter, fk_episode, narrative, clin_where) "
            "VALUES ($1, $2, 'biopsy', 'St. Georg clinic')",
            {std::to_string(enc), std::to_string(epi)});
        dbo("INSERT INTO clin.hospital_stay (fk_encounter, fk_episode, narrative) VALUES ($1, $2, 'Uniklinik')",
            {std::to_string(enc), std::to_string(epi)});
    }

    // Zero until SetUp has filled them, so they can be used in test bodies but not in tables built
    // before the fixture is set up.
    std::int64_t person = 0;
    std::int64_t leipzig = 0;
    std::int64_t insurance = 0;
    std::int64_t no_issuer = 0;
};

}  // namespace qzRecordLookupsTest

using namespace qzRecordLookupsTest;

// Each provider is asked with the beginning of a label, such as "041" for "04109", and must offer
// that label with the right data. Label and data often differ: "Sachsen" carries "SN", "Germany"
// carries "DE", and the address and the identifier type carry their keys.
TEST_F(RecordLookups, EachProviderOffersItsRowWithItsData)
{
    namespace dr = qzDemographicRecord;
    namespace pe = qzPerson;
    namespace emr = qzEMRStructItems;
    // Holds the maker instead of a provider, so that each case runs on a provider of its own; the
    // name is there for the failure message.
    struct cCase {
        const char* name;
        cProviderMaker make;
        std::string fragment;
        std::string label;
        cValue data;
    };
    // Built inside the test since the address and identifier type keys are known only after SetUp.
    // "O'B" also shows that a quote within a name reaches the query as a letter.
    const std::vector<cCase> cases{
        {"registration address", dr::registration_address_match_provider, "Hauptstr",
         "Hauptstraße 12, 04109 Leipzig, Sachsen, Germany", cValue(leipzig)},
        {"registration postcode", dr::registration_postcode_match_provider, "041", "04109", cValue("04109")},
        {"registration region", dr::registration_region_match_provider, "Sach", "Sachsen", cValue("SN")},
        {"registration country", dr::registration_country_match_provider, "Germ", "Germany", cValue("DE")},
        {"last name", pe::lastname_match_provider, "O'B", "O'Brien", cValue("O'Brien")},
        {"registration first name", pe::registration_firstname_match_provider, "Ann", "Anna", cValue("Anna")},
        {"registration nickname", pe::registration_nickname_match_provider, "Na", "Nan", cValue("Nan")},
        {"registration title", pe::registration_title_match_provider, "Dr", "Dr.", cValue("Dr.")},
        {"registration identifier type", pe::registration_external_id_type_match_provider, "insu",
         "insurance number (AOK)", cValue(insurance)},
        {"registration occupation", pe::registration_occupation_match_provider, "bak", "baker", cValue("baker")},
        {"issue description", emr::health_issue_description_match_provider, "asth", "asthma", cValue("asthma")},
        {"issue grouping", emr::health_issue_grouping_match_provider, "lun", "lungs", cValue("lungs")},
        {"procedure place", emr::procedure_location_match_provider, "St. G", "St. Georg clinic",
         cValue("St. Georg clinic")},
        {"procedure place of a stay", emr::procedure_location_match_provider, "Unik", "Uniklinik", cValue("Uniklinik")},
        {"procedure", emr::performed_procedure_match_provider, "biop", "biopsy", cValue("biopsy")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = c.make();
        const auto found = provider->getMatchesByPhrase(c.fragment);
        // Searched by label, not by position, because the database may hold further rows that
        // match the fragment.
        const auto it = std::find_if(found.begin(), found.end(), [&](const auto& m) { return m.label == c.label; });
        // Has to be an ASSERT, as the iterator is dereferenced next. The message lists what was
        // offered instead; the remaining cases are then not run.
        ASSERT_NE(it, found.end()) << ::testing::PrintToString(offered_labels(*provider, c.fragment));
        // Compared as text, which lets one table hold both number keys and codes.
        EXPECT_EQ(it->data.to_text(), c.data.to_text());
    }
}

// Here the whole offer is compared, so a row too many fails as well as a missing one. The postcode
// only narrows the list while it has something to offer, whereas the country is a strict limit:
// "Sach" within France gives nothing and does not fall back to Sachsen.
TEST_F(RecordLookups, TheRegistrationLooksInThePostcodesDataFirstAndElsewhereOnlyWithout)
{
    // An empty zip or country means that the context is never set, not that it is set to an empty
    // text.
    struct cCase {
        const char* name;
        cProviderMaker make;
        std::optional<std::string> zip;
        std::optional<std::string> country;
        std::string fragment;
        std::vector<std::string> labels;
    };
    // With "Ha", postcode 20095 gives just Hafenweg, while 99999 has no address and gives both
    // streets. The fallback also depends on the fragment: 04109 does have a place, but Leipzig
    // does not match "Ham", so Hamburg comes from the whole list.
    const std::vector<cCase> cases{
        {"streets of the postcode", qzDemographicRecord::registration_street_match_provider, "20095", {}, "Ha",
         {"Hafenweg"}},
        {"streets without postcode", qzDemographicRecord::registration_street_match_provider, {}, {}, "Ha",
         {"Hafenweg", "Hauptstraße"}},
        {"a postcode without streets: all", qzDemographicRecord::registration_street_match_provider, "99999", {},
         "Ha", {"Hafenweg", "Hauptstraße"}},
        {"places of the postcode", qzDemographicRecord::registration_urb_match_provider, "04109", {}, "L",
         {"Leipzig"}},
        {"a place elsewhere", qzDemographicRecord::registration_urb_match_provider, "04109", {}, "Ham", {"Hamburg"}},
        {"a region of the country", qzDemographicRecord::registration_region_match_provider, {}, "Germany", "Sach",
         {"Sachsen"}},
        {"no region of another country", qzDemographicRecord::registration_region_match_provider, {}, "France",
         "Sach", {}},
        {"the postcode's country", qzDemographicRecord::registration_country_match_provider, "04109", {}, "Ger",
         {"Germany"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = c.make();
        // The context has to be set before the look-up below, which is where it takes effect.
        if (c.zip) provider->set_context("zip", cValue(*c.zip));
        if (c.country) provider->set_context("country", cValue(*c.country));
        EXPECT_EQ(offered_labels(*provider, c.fragment), c.labels);
    }
}

// Taken as patterns, "O%" and "O_B" would find O'Brien, "%ak" baker and "_sthma" asthma; "O''B"
// would find O'Brien if it were pasted into an SQL literal. No stored text contains these
// characters as typed, so the offers must be empty. A failing query would look the same, but the
// tests above show that these providers do find rows.
TEST_F(RecordLookups, TypedWildcardsAndQuotesAreLetters)
{
    struct cCase {
        const char* name;
        cProviderMaker make;
        std::string fragment;
    };
    const std::vector<cCase> cases{
        {"last name", qzPerson::lastname_match_provider, "O%"},
        {"last name", qzPerson::lastname_match_provider, "O_B"},
        {"last name", qzPerson::lastname_match_provider, "O''B"},
        {"registration occupation", qzPerson::registration_occupation_match_provider, "%ak"},
        {"issue description", qzEMRStructItems::health_issue_description_match_provider, "_sthma"},
        {"procedure", qzEMRStructItems::performed_procedure_match_provider, "%op"},
        {"registration street", qzDemographicRecord::registration_street_match_provider, "H%"},
        {"registration address", qzDemographicRecord::registration_address_match_provider, "%"},
    };
    for (const auto& c : cases) {
        // Several cases share a name, so the fragment is needed to tell them apart.
        SCOPED_TRACE(std::string(c.name) + " " + c.fragment);
        auto provider = c.make();
        EXPECT_EQ(offered_labels(*provider, c.fragment), std::vector<std::string>{});
    }
}

TEST_F(RecordLookups, TheSmallReadsAndWritesGiveAndTakeTypedValues)
{
    // An address's parts by its key; none for a key no address has.
    const auto address = qzDemographicRecord::address_summary(leipzig);
    // Stops the test here if there is no address, as the optional is dereferenced below.
    ASSERT_TRUE(address);
    EXPECT_EQ(address->pk_address, leipzig);
    // Joined into one text so that a single comparison covers all the parts and a failure shows
    // them together; the separators keep a value from slipping unnoticed into its neighbour.
    EXPECT_EQ(address->street + "|" + address->number + "|" + address->postcode + "|" + address->urb + "|" +
                  address->l10n_state + "|" + address->code_state + "|" + address->l10n_country + "|" +
                  address->code_country,
              "Hauptstraße|12|04109|Leipzig|Sachsen|SN|Germany|DE");
    EXPECT_FALSE(qzDemographicRecord::address_summary(-1));

    // An identifier type's issuer, none without one, nothing for no type.
    EXPECT_EQ(qzPerson::external_id_type_issuer(insurance), std::optional<std::optional<std::string>>("AOK"));
    // The outer optional says whether the type exists, the inner one whether it has an issuer. The
    // inner one is spelled out because a bare std::nullopt would mean an empty outer one, the
    // answer expected for -1 below.
    EXPECT_EQ(qzPerson::external_id_type_issuer(no_issuer),
              std::optional<std::optional<std::string>>(std::optional<std::string>()));
    EXPECT_EQ(qzPerson::external_id_type_issuer(-1), std::nullopt);

    // A tag is attached once; only its person's removal removes it.
    const auto image = std::stoll(*dbo("INSERT INTO ref.tag_image (description) VALUES ('vip') RETURNING pk"));
    const auto tag = qzDemographicRecord::attach_tag(person, image);
    // Attaching again returns the key of the existing row, and the count shows that no second row
    // was written.
    EXPECT_EQ(qzDemographicRecord::attach_tag(person, image), tag);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity_tag"), 1);
    qzDemographicRecord::cIdentityTag shown(tag);
    EXPECT_EQ(shown.pk_identity_tag(), tag);
    EXPECT_EQ(shown.l10n_description(), std::optional<std::string>("vip"));
    EXPECT_EQ(shown.comment(), std::nullopt);
    shown.set_comment("since 2020");
    ASSERT_TRUE(shown.save().ok());
    // Read through a new object, so that the text comes from the database and not from what
    // "shown" still holds.
    EXPECT_EQ(qzDemographicRecord::cIdentityTag(tag).comment(), std::optional<std::string>("since 2020"));
    // Taking the comment away must store a null, which reads back as no comment, not as an empty
    // text.
    shown.set_comment(std::nullopt);
    ASSERT_TRUE(shown.save().ok());
    EXPECT_EQ(qzDemographicRecord::cIdentityTag(tag).comment(), std::nullopt);
    // A person who really exists, so the tag stays because it is not his and not because the
    // person is unknown.
    const auto other = add_person("Bert", "Roth");
    qzDemographicRecord::detach_tag(other, tag);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity_tag"), 1);
    qzDemographicRecord::detach_tag(person, tag);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity_tag"), 0);

    // The person's occupations with their dates.
    auto identity = qzPerson::get_persons_from_pks({person}).front();
    identity.link_occupation("baker");
    const auto jobs = qzPerson::person_jobs(identity);
    // Checked before front() is used, which needs at least one entry.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.front().l10n_occupation, "baker");
    EXPECT_TRUE(jobs.front().modified_when);

    // The gender labels as kept, the translated label beside the own one.
    const auto genders = qzPerson::gender_labels();
    const auto female = std::find_if(genders.begin(), genders.end(), [](const auto& g) { return g.tag == "f"; });
    ASSERT_NE(female, genders.end());
    // Only the presence of a label is checked, since its wording depends on the database's own
    // rows.
    EXPECT_TRUE(female->label);
    // Equal sizes show that building the typed labels drops no gender from the plain list.
    EXPECT_EQ(genders.size(), qzPerson::get_gender_list().rows.size());
}
