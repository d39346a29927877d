// Person records from outside against the schema: fields checked on
// assignment, remembered entries, finding the persons who could be the
// same, and creating the person with what the file carried.

#include "test_qzPersonSupport.hpp"

#include "qzPersonDTO.hpp"

#include <gtest/gtest.h>

using namespace qzPerson;
using qzDateTime::cDateTime;
using qzValue::cValue;

namespace qzPersonDTO_test {

// Exercises cDTO_person, the record a file reader fills, against a scratch schema. Most tests
// build one with record(), a few remember further entries on it, and get_candidate_identities()
// then searches for matching persons. Called with true it may also create the person, who is
// afterwards held in identity(). keys_of() and message_of() reduce results and refusals to plain
// values that can be compared. Some tests expect a whole-table count of 0, so they rely on
// starting without any person in the database.
class PersonDTO : public qzPersonTest::cPersonFixture {};

// Midnight of y-m-d on the wall clock of `offset`, as the file readers make
// dates of birth.
cDateTime midnight(int y, unsigned m, unsigned d, std::chrono::minutes offset)
{
    using namespace std::chrono;
    // The offset decides the instant: midnight(1980, 5, 1, +2h) is 1980-04-30 22:00 on the UTC
    // clock, so the UTC day differs from the day meant.
    return cDateTime::from_local(qzDateTime::make_local(year_month_day(year(y), month(m), day(d))), offset);
}

// Gender and date of birth go through the checking setters, so an unknown gender throws here,
// before the test reaches its own call. The names are plain assignments.
cDTO_person record(const std::string& first, const std::string& last, const std::optional<std::string>& gender = {},
                   const std::optional<cDateTime>& dob = {})
{
    cDTO_person dto;
    dto.firstnames = first;
    dto.lastnames = last;
    dto.set_gender(gender);
    // A null value stands for "no date of birth", which set_dob accepts.
    dto.set_dob(dob ? cValue(*dob) : cValue());
    return dto;
}

// Keeps the order of the result, so comparing with a list of keys also checks the sorting. On
// none, value() throws and the test fails, so none cannot pass for an empty list.
std::vector<std::int64_t> keys_of(const std::optional<std::vector<cIdentity>>& persons)
{
    std::vector<std::int64_t> out;
    for (const auto& p : persons.value()) out.push_back(p.ID());
    return out;
}

// Catches only std::invalid_argument; an exception outside that type leaves the helper and fails
// the test. The marker returned at the end tells "nothing thrown" apart from a refusal with an
// empty text.
std::string message_of(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace qzPersonDTO_test
using namespace qzPersonDTO_test;

TEST_F(PersonDTO, GenderAndDateOfBirthAreCheckedWhenAssigned)
{
    cDTO_person dto;
    // The list is kept once read, as it is here whatever ran before.
    dto.set_gender(std::string("f"));
    // Reads the salutation before the translation exists, so the check after the reset shows that
    // the salutations are renewed along with the list.
    EXPECT_EQ(map_gender2salutation("f"), "Mrs");
    // A translated label is accepted too: the user reads German. The kept
    // list knows the translation only once it is read again.
    dbo("INSERT INTO i18n.keys (orig) VALUES ('female') ON CONFLICT DO NOTHING");
    // The upsert puts this label in place even where the schema already carries another German
    // translation for the word.
    dbo("INSERT INTO i18n.translations (lang, orig, trans) VALUES ('de', 'female', 'weiblich') "
        "ON CONFLICT (lang, orig) DO UPDATE SET trans = EXCLUDED.trans");
    dbo("SELECT i18n.force_curr_lang('de', $1)", {me()});
    reset_gender_list();

    // Pairs of input and stored tag: a tag stays as it is, while a label, original or translated,
    // becomes its tag ("weiblich" gives "f"). Keep "tm" last, because the check after the refused
    // value expects it to be still set.
    const std::vector<std::pair<std::string, std::string>> accepted{
        {"f", "f"}, {"female", "f"}, {"weiblich", "f"}, {"m", "m"}, {"hermaphrodite", "h"}, {"tm", "tm"}};
    for (const auto& [given, tag] : accepted) {
        dto.set_gender(given);
        EXPECT_EQ(dto.gender(), std::optional<std::string>(tag)) << given;
        EXPECT_EQ(dto["gender"], cValue(tag)) << given;
    }
    EXPECT_EQ(map_gender2salutation("weiblich"), "Mrs") << "the salutations follow the list read again";
    // The input is not trimmed and case-folded until it fits "female", and the message quotes it
    // unchanged, with the trailing blank visible inside the brackets.
    EXPECT_EQ(message_of([&] { dto.set_gender(std::string("Female ")); }), "invalid gender: [Female ]");
    EXPECT_EQ(dto.gender(), std::optional<std::string>("tm")) << "a refused value changes nothing";
    dto.set_gender(std::nullopt);
    EXPECT_EQ(dto.gender(), std::nullopt);
    EXPECT_TRUE(dto["gender"].is_null());

    const auto dob = midnight(1980, 5, 1, std::chrono::hours(2));
    dto.set_dob(dob);
    EXPECT_EQ(dto["dob"], cValue(dob));
    // Text and a bare calendar date are both the wrong kind, even though they name the same day:
    // neither says in which zone that day begins.
    EXPECT_THROW(dto.set_dob(cValue("1980-05-01")), qzValue::cKindError);
    EXPECT_THROW(dto.set_dob(cValue(std::chrono::year_month_day(std::chrono::year(1980), std::chrono::month(5),
                                                                 std::chrono::day(1)))),
                 qzValue::cKindError);
    // The cKindError handler comes first, so a wrong-kind error is reported as a failure and
    // cannot be mistaken for the expected std::invalid_argument, whatever its base class is.
    try {
        dto.set_dob(cValue(qzValue::cNaiveDateTime{.local = dob.local()}));
        ADD_FAILURE() << "a timestamp without time zone was taken";
    } catch (const qzValue::cKindError&) {
        ADD_FAILURE() << "a timestamp without time zone is a wrong value, not a wrong kind";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("1980-05-01"), std::string::npos) << e.what();
    }
    // The earlier date has survived all three refused assignments.
    EXPECT_EQ(dto.dob(), std::optional<cDateTime>(dob));
    dto.set_dob(cValue());
    EXPECT_EQ(dto.dob(), std::nullopt);

    dto.firstnames = "Anna";
    dto.lastnames = "Weber";
    // Gender and date of birth were both cleared above, yet their keys are still listed: keys()
    // names the fields in a fixed order, whether or not they hold a value.
    EXPECT_EQ(dto.keys(), (std::vector<std::string>{"firstnames", "lastnames", "dob", "gender"}));
    EXPECT_EQ(dto["lastnames"], cValue("Weber"));
    EXPECT_THROW(dto["nonsense"], std::out_of_range);
    EXPECT_NE(dto.to_text().find("cDTO_person"), std::string::npos);
    EXPECT_NE(dto.to_text().find("Anna Weber"), std::string::npos);
}

TEST_F(PersonDTO, RememberedEntriesAreStrippedAndChecked)
{
    cDTO_person dto;
    dto.remember_external_id("insurance number", "  ", "AOK");
    // The value is looked at before the name and the issuer. With a blank value the entry is
    // dropped silently, although the name is blank too; the same blank name with the value "A1"
    // raises.
    dto.remember_external_id(" ", "", "");
    EXPECT_TRUE(dto.external_ids().empty()) << "a blank value is no identifier";
    EXPECT_EQ(message_of([&] { dto.remember_external_id(" ", "A1", "AOK"); }), "<name> cannot be empty");
    EXPECT_EQ(message_of([&] { dto.remember_external_id("insurance number", "A1", "\t"); }),
              "<issuer> cannot be empty");
    // Name, value and issuer lose their outer blanks, while the comment is kept exactly as given.
    dto.remember_external_id(" insurance number ", " A1 ", " AOK ", std::string(" as read "));
    ASSERT_EQ(dto.external_ids().size(), 1u);
    EXPECT_EQ(dto.external_ids()[0].name, "insurance number");
    EXPECT_EQ(dto.external_ids()[0].value, "A1");
    EXPECT_EQ(dto.external_ids()[0].issuer, "AOK");
    EXPECT_EQ(dto.external_ids()[0].comment, std::optional<std::string>(" as read "));

    // Same rule as for the identifiers: a blank url drops the entry before the empty channel could
    // raise. The size of 1 checked below also shows that nothing was stored here.
    dto.remember_comm_channel("", " ");
    EXPECT_EQ(message_of([&] { dto.remember_comm_channel(" ", "0341 1"); }), "<channel> cannot be empty");
    dto.remember_comm_channel(" homephone", "0341 1 ");
    ASSERT_EQ(dto.comm_channels().size(), 1u);
    EXPECT_EQ(dto.comm_channels()[0].channel, "homephone");
    EXPECT_EQ(dto.comm_channels()[0].url, "0341 1");

    // number, street, urb, zip, country: the first blank one is named.
    struct cCase {
        // Same order as the parameters of remember_address, since the loop passes the parts by
        // index. Region has no refusal of its own.
        std::vector<std::string> parts;  // number, street, urb, region, zip, country
        std::string error;
    };
    // The rows fill the address from the left, so each error depends on the order of the checks:
    // in the third row urb, zip and country are all blank, and urb is the one named.
    const std::vector<cCase> refused{{{"", "", "", "", "", ""}, "<number> cannot be empty"},
                                     {{"1", " ", "", "SN", "", ""}, "<street> cannot be empty"},
                                     {{"1", "Markt", "", "SN", "", ""}, "<urb> cannot be empty"},
                                     {{"1", "Markt", "Leipzig", "SN", " ", ""}, "<zip> cannot be empty"},
                                     {{"1", "Markt", "Leipzig", "SN", "04109", " "}, "<country> cannot be empty"}};
    for (const auto& c : refused) {
        const auto& p = c.parts;
        EXPECT_EQ(message_of([&] { dto.remember_address(p[0], p[1], p[2], p[3], p[4], p[5]); }), c.error);
    }
    EXPECT_TRUE(dto.addresses().empty());
    dto.remember_address(" 1", "Markt ", " Leipzig ", "  ", " 04109 ", " DE ");
    ASSERT_EQ(dto.addresses().size(), 1u);
    const auto& a = dto.addresses()[0];
    EXPECT_EQ(a.number + "|" + a.street + "|" + a.urb + "|" + a.region + "|" + a.zip + "|" + a.country,
              "1|Markt|Leipzig|??|04109|DE");
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity"), 0) << "remembering writes nothing";
}

TEST_F(PersonDTO, CandidatesByCurrentOrFormerNameDateOfBirthAndGender)
{
    const auto anna = add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+02");
    // Born the same day as the first Anna but at 10:00 UTC instead of 09:11:11, which fixes the
    // order of the two when results are sorted by date of birth.
    const auto anna_m = add_person("Anna", "Weber", "m", "1980-05-01 12:00:00+02");
    const auto anna_older = add_person("Anna", "Weber", "f", "1975-03-02 11:11:11+01");
    // Married since: her active name is another one now.
    const auto married = add_person("Anna", "Schulz", "f", "1980-05-01 11:11:11+02");
    // These three statements leave her with Schulz active and Weber inactive, so a search for
    // Weber can reach her only through the former name.
    dbo("UPDATE dem.names SET active = false WHERE id_identity = $1", {std::to_string(married)});
    dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames, active) VALUES ($1, 'Anna', 'Weber', false)",
        {std::to_string(married)});
    dbo("UPDATE dem.names SET active = true WHERE id_identity = $1 AND lastnames = 'Schulz'",
        {std::to_string(married)});
    // In a zone west of UTC the stored instant falls later on the UTC clock.
    const auto west = add_person("Jo", "Miller", "m", "1980-05-01 11:11:11-05");
    // Imported from a file before: midnight of the file's zone, on the UTC
    // clock still the day before.
    const auto imported = add_person("Eva", "Kurz", "f", "1980-05-01 00:00:00+02");
    // The two Evas are stored exactly 24 hours apart, at 22:00 UTC on April 30 and on May 1.
    // Searching for either day must find just one of them, so the start of a day belongs to it and
    // its end does not.
    const auto imported_next_day = add_person("Eva", "Kurz", "f", "1980-05-02 00:00:00+02");
    // Two near misses with the day and gender of the first Anna, one by spelling and one by case.
    // Neither key appears in an expected list.
    add_person("Anne", "Weber", "f", "1980-05-01 11:11:11+02");
    add_person("anna", "weber", "f", "1980-05-01 11:11:11+02");

    const auto plus2 = std::chrono::hours(2);
    struct cCase {
        std::string what;
        cDTO_person dto;
        std::vector<std::int64_t> found;
    };
    // In the first case Schulz sorts before Weber, then the three Webers follow by date of birth:
    // 1975, then 09:11:11 and 10:00 UTC on the same day in 1980.
    const std::vector<cCase> cases{
        {"names only: active and former names, by last names, first names, date of birth",
         record("Anna", "Weber"), {married, anna_older, anna, anna_m}},
        {"day of birth and gender narrow", record("Anna", "Weber", "f", midnight(1980, 5, 1, plus2)), {married, anna}},
        {"gender without date of birth", record("Anna", "Weber", "m"), {anna_m}},
        {"date of birth without gender", record("Anna", "Weber", {}, midnight(1975, 3, 2, std::chrono::hours(1))),
         {anna_older}},
        {"the day as the file's own wall clock reads it, west of UTC",
         record("Jo", "Miller", "m", midnight(1980, 5, 1, std::chrono::hours(-5))), {west}},
        {"a person stored at midnight of the file's zone",
         record("Eva", "Kurz", "f", midnight(1980, 5, 1, plus2)), {imported}},
        {"and the next midnight belongs to the next day",
         record("Eva", "Kurz", "f", midnight(1980, 5, 2, plus2)), {imported_next_day}},
        {"another day", record("Anna", "Weber", "f", midnight(1980, 5, 2, plus2)), {}},
        {"names are compared exactly", record("Ann", "Weber"), {}},
    };
    const auto persons_before = count("SELECT count(*) FROM dem.identity");
    for (const auto& c : cases) {
        // The search runs on a copy because the table is const and a DTO can take on an identity
        // during the call.
        cDTO_person dto = c.dto;
        auto found = dto.get_candidate_identities();
        // Finding nobody is an empty list, not none. None is what a failed creation gives.
        ASSERT_TRUE(found.has_value()) << c.what;
        EXPECT_EQ(keys_of(found), c.found) << c.what;
        for (auto& p : *found)
            EXPECT_EQ(p.read_field("match_type"), cValue("external patient source (name, gender, date of birth)"));
        // Even a single match is not adopted as the record's identity; choosing among the
        // candidates is left to the caller.
        EXPECT_EQ(dto.identity(), std::nullopt) << c.what;
    }
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity"), persons_before) << "no match without leave creates nobody";

    // The row found by a former name shows the active one.
    auto found = record("Anna", "Weber", "f", midnight(1980, 5, 1, plus2)).get_candidate_identities();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ(found->front().read_field("lastnames"), cValue("Schulz"));
}

TEST_F(PersonDTO, NobodyMatchedCreatesThePersonWithWhatTheFileCarried)
{
    // Must be in place before the person is created, or hooks_ran() would have nothing to show for
    // the creation.
    install_hook_recorder();
    // What already exists is used, not made again.
    const auto paul = add_person("Paul", "Weber", "m");
    cIdentity::load_existing(paul).link_address({.country_code = "DE", .state_code = "SN", .urb = "Leipzig", .postcode = "04109",
                                  .street = "Markt", .number = "1"});
    // Makes this identifier type and issuer known beforehand, so of the types Anna's record
    // carries only "practice number" is new.
    cIdentity::load_existing(paul).add_external_id("insurance number", "P1", {.issuer = "AOK"});
    // The baselines are taken after Paul's rows were written, so later differences come from Anna
    // alone.
    const auto addresses_before = count("SELECT count(*) FROM dem.address");
    const auto id_types_before = count("SELECT count(*) FROM dem.enum_ext_id_types");
    const auto channel_types_before = count("SELECT count(*) FROM dem.enum_comm_types");

    auto dto = record("Anna", "Weber", "female", midnight(1980, 5, 1, std::chrono::hours(2)));
    dto.remember_external_id("insurance number", "A1", "AOK", std::string("from the card"));
    // The repeat carries no comment. The entry that ends up stored must still have "from the card"
    // from the first one.
    dto.remember_external_id("insurance number", "A1", "AOK");  // the file said it twice
    dto.remember_external_id("practice number", "4711", "Dr. Alt");
    dto.remember_comm_channel("homephone", "0341 1");
    dto.remember_comm_channel("email", "anna@example.org");
    dto.remember_address("1", "Markt", "Leipzig", "SN", "04109", "DE");
    dto.remember_address("2", "Ring", "Nowhere", "", "99999", "XX");  // no such country: skipped
    dto.remember_address("1", "Markt", "Leipzig", "SN", "04109", "DE");

    // Paul shares only the last name, so the search finds nobody and the permission to create
    // takes effect.
    auto created = dto.get_candidate_identities(true);
    ASSERT_TRUE(created.has_value());
    ASSERT_EQ(created->size(), 1u);
    // Refers into the vector held by `created`, which therefore has to outlive every use of it
    // below.
    cIdentity& anna = created->front();
    ASSERT_TRUE(dto.identity().has_value());
    EXPECT_EQ(dto.identity()->ID(), anna.ID());
    EXPECT_NE(anna.ID(), paul);
    EXPECT_EQ(anna.read_field("firstnames"), cValue("Anna"));
    EXPECT_EQ(anna.read_field("lastnames"), cValue("Weber"));
    EXPECT_EQ(anna.read_field("gender"), cValue("f"));
    EXPECT_EQ(anna.read_field("dob"), cValue(*dto.dob()));
    EXPECT_NE(hooks_ran().find("post_person_creation"), std::string::npos);

    auto ids = anna.get_external_ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(cValue(ids[0].name()), cValue("insurance number"));
    EXPECT_EQ(cValue(ids[0].value()), cValue("A1"));
    EXPECT_EQ(cValue(ids[0].issuer()), cValue("AOK"));
    EXPECT_EQ(cValue(ids[0].comment()), cValue("from the card"));
    EXPECT_EQ(cValue(ids[1].value()), cValue("4711"));
    EXPECT_EQ(count("SELECT count(*) FROM dem.enum_ext_id_types"), id_types_before + 1) << "only the new type";

    auto channels = anna.get_comm_channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(anna.get_comm_channels(std::string("homephone")).at(0).read_field("url"), cValue("0341 1"));
    EXPECT_EQ(anna.get_comm_channels(std::string("email")).at(0).read_field("url"), cValue("anna@example.org"));
    // Both channel types are already in the schema, so linking the channels must add none.
    EXPECT_EQ(count("SELECT count(*) FROM dem.enum_comm_types"), channel_types_before);

    auto linked = anna.get_addresses();
    ASSERT_EQ(linked.size(), 1u) << "the address is linked once, the one of an unknown country not at all";
    EXPECT_EQ(linked[0].read_field("street"), cValue("Markt"));
    EXPECT_EQ(count("SELECT count(*) FROM dem.address"), addresses_before) << "Paul's address row is shared";

    // Found again from now on, not made again.
    auto again = record("Anna", "Weber", "f", midnight(1980, 5, 1, std::chrono::hours(2))).get_candidate_identities(true);
    // Creation was allowed again, but a match takes precedence over it.
    EXPECT_EQ(keys_of(again), std::vector<std::int64_t>{anna.ID()});
}

TEST_F(PersonDTO, AFailingCandidateQueryRaisesAndCreatesNobody)
{
    add_person("Anna", "Weber");
    // Breaks the search while leaving dem.identity itself alone. An error must not be read as
    // "nobody found", because with creation allowed that would make a second Anna.
    dbo("REVOKE SELECT ON dem.v_person_names FROM \"qz-staff\"");
    const auto persons_before = count("SELECT count(*) FROM dem.identity");

    auto dto = record("Anna", "Weber", "f");
    EXPECT_THROW(dto.get_candidate_identities(true), std::exception);
    EXPECT_THROW(dto.get_candidate_identities(false), std::exception);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity"), persons_before);
    EXPECT_EQ(dto.identity(), std::nullopt);
}

TEST_F(PersonDTO, ThePersonFilesAreReadByTheInstalledReaders)
{
    // No reader is installed at this point, and that alone raises std::logic_error. The check
    // depends on earlier tests having removed theirs.
    EXPECT_THROW(get_person_from_xdt("/nonexistent.gdt"), std::logic_error);
    EXPECT_THROW(get_persons_from_pracsoft_file("/nonexistent.in"), std::logic_error);

    std::string seen;
    set_xdt_person_reader([&](const std::filesystem::path& f, const cXdtReadOptions& o) {
        seen = f.string() + "|" + o.encoding.value_or("-") + "|" + o.dob_format.value_or("-");
        return record("Anna", "Weber");
    });
    set_pracsoft_reader([&](const std::filesystem::path& f, const std::string& encoding) {
        seen = f.string() + "|" + encoding;
        return std::vector<cDTO_person>{record("Jo", "Miller"), record("Kim", "Lee")};
    });
    EXPECT_EQ(get_person_from_xdt("p.gdt", {.encoding = "cp437"}).lastnames, "Weber");
    EXPECT_EQ(seen, "p.gdt|cp437|-");
    EXPECT_EQ(get_persons_from_pracsoft_file("PATIENTS.IN").size(), 2u);
    // The caller named no encoding, so the reader received the default, "ascii".
    EXPECT_EQ(seen, "PATIENTS.IN|ascii");
    // Both readers capture the local `seen` by reference; left installed, they would refer to a
    // dead variable once this test returns.
    set_xdt_person_reader(nullptr);
    set_pracsoft_reader(nullptr);
}

TEST_F(PersonDTO, APersonThatCannotBeCreatedGivesNone)
{
    // Reading is still allowed, so the search succeeds with no match and only the creation fails.
    // That gives none, whereas a failing search throws.
    dbo("REVOKE INSERT ON dem.identity FROM \"qz-staff\"");
    auto dto = record("Anna", "Weber", "f");
    dto.remember_external_id("insurance number", "A1", "AOK");
    EXPECT_EQ(dto.get_candidate_identities(true), std::nullopt);
    EXPECT_EQ(dto.import_into_database(), std::nullopt);
    EXPECT_EQ(dto.identity(), std::nullopt);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity"), 0);
    // The remembered identifier must not be left behind without its person.
    EXPECT_EQ(count("SELECT count(*) FROM dem.lnk_identity2ext_id"), 0);
}
