// Health-insurance card files: parsing both kinds, the checks that refuse a
// file, the gender from the first name, candidates through the insuree
// number, the import of number and address, and the deletion of exactly the
// file that was read.

#include "persfiles_support.hpp"

#include "qzKVK.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace qzPersFilesTest;
using qzKVK::eCardKind;
using qzPersonFiles::cFormatError;

namespace qzKVK_test {

class Card : public qzPersonTest::cPersonFixture {
protected:
    // A copy of a fixture card in the scratch spool directory.
    fs::path spool(const std::string& fixture_name, const std::string& as)
    {
        fs::copy_file(fixture(fixture_name), _spool / as);
        return _spool / as;
    }
    void spool_text(const std::string& as, const std::string& text) { spit(_spool / as, text); }
    void name_gender(const std::string& name, const std::string& gender)
    {
        dbo("INSERT INTO dem.name_gender_map (name, gender) VALUES ($1, $2) ON CONFLICT DO NOTHING", {name, gender});
    }
    cScratchDir _spool;
};

const std::string k_kvk_minimal =
    "Datum:15.12.2026\nZeit:09:41:07\nKartentyp:Krankenversichertenkarte\nVorname:Hans\nFamilienname:K\n";

}  // namespace qzKVK_test
using namespace qzKVK_test;

TEST(CardParse, BothKindsReadTheirFixture)
{
    qzDateTime::init();
    const auto kvk = qzKVK::parse_card_text(slurp(fixture("KVK-0001.dat")), eCardKind::kvk);
    EXPECT_EQ(kvk.values.at("insuree_number"), "1234567890");
    EXPECT_EQ(kvk.values.at("insurance_number_vknr"), "61101");
    EXPECT_EQ(kvk.values.at("urb"), "München");
    EXPECT_EQ(kvk.values.at("title"), "");
    EXPECT_EQ(kvk.dob, local_midnight(1962, 6, 5));
    EXPECT_EQ(kvk.last_read_timestamp.local(), qzDateTime::make_local(std::chrono::year(2026) / 12 / 15,
                                                                      std::chrono::hours(9) + std::chrono::minutes(41) +
                                                                          std::chrono::seconds(7)));
    // LF line ends, an unknown tag skipped.
    const auto egk = qzKVK::parse_card_text(slurp(fixture("eGK-0001.dat")), eCardKind::egk);
    EXPECT_EQ(egk.values.at("insuree_number"), "A123456789");
    EXPECT_EQ(egk.values.at("street"), "Am Markt");
    EXPECT_EQ(egk.dob, local_midnight(1984, 2, 29));
    EXPECT_FALSE(egk.values.contains("Unbekannt"));
    EXPECT_TRUE(egk.card_type_seen);
}

TEST(CardParse, WhatRefusesAFile)
{
    qzDateTime::init();
    struct cCase {
        std::string text;
        eCardKind kind;
        bool strict;
        std::string error;  // empty: accepted
    };
    const std::string kvk_base = k_kvk_minimal;
    const std::string egk_base = "Datum:15.12.2026\nZeit:10:02:59\nVorname:X\n";
    const std::vector<cCase> cases{
        {kvk_base + "gueltig-bis:0913\n", eCardKind::kvk, true, ""},
        {kvk_base + "gueltig-bis:1213\n", eCardKind::kvk, true, ""},
        {kvk_base + "gueltig-bis:1313\n", eCardKind::kvk, true, "gueltig-bis [1313]"},
        {kvk_base + "gueltig-bis:0013\n", eCardKind::kvk, true, "gueltig-bis [0013]"},
        {kvk_base + "gueltig-bis:913\n", eCardKind::kvk, true, "gueltig-bis [913]"},
        {kvk_base, eCardKind::kvk, true, "gueltig-bis []"},
        {egk_base + "gueltig-seit:290224\n", eCardKind::egk, true, ""},
        {egk_base + "gueltig-seit:290223\n", eCardKind::egk, true, "gueltig-seit [290223]"},
        {egk_base + "gueltig-seit:0913\n", eCardKind::egk, true, "gueltig-seit [0913]"},
        // An empty line has no colon: the whole file is refused.
        {kvk_base + "\ngueltig-bis:0913\n", eCardKind::kvk, true, "line 6: no \"tag: value\""},
        {kvk_base + "gueltig-bis:0913\nGeburtsdatum:31021960\n", eCardKind::kvk, true, "[31021960] is not DDMMYYYY"},
        {"Zeit:09:41:07\ngueltig-bis:0913\n", eCardKind::kvk, true, "date and time of the card read"},
        {"Datum:15.12.2026\nZeit:25:41:07\ngueltig-bis:0913\n", eCardKind::kvk, true, "date and time of the card read"},
        // No card type: read, with a warning.
        {"Datum:15.12.2026\nZeit:09:41:07\ngueltig-bis:0913\n", eCardKind::kvk, true, ""},
        {"Datum:15.12.2026\nZeit:09:41:07\ngueltig-bis:09\xfc" "13\n", eCardKind::kvk, true, "not valid utf-8"},
    };
    for (const auto& c : cases) {
        const auto msg = error_of<cFormatError>([&] { qzKVK::parse_card_text(c.text, c.kind, c.strict); });
        if (c.error.empty())
            EXPECT_EQ(msg, "<no error>") << c.text;
        else
            EXPECT_NE(msg.find(c.error), std::string::npos) << c.text << " -> " << msg;
    }
    // The wrong card type: refused in strict mode, read otherwise.
    const std::string egk_as_kvk = slurp(fixture("eGK-0001.dat")) + "gueltig-bis:0913\n";
    EXPECT_EQ(error_of<std::invalid_argument>([&] { qzKVK::parse_card_text(egk_as_kvk, eCardKind::kvk, true); }),
              "wrong card type: Elektronische Gesundheitskarte, expected Krankenversichertenkarte");
    EXPECT_EQ(qzKVK::parse_card_text(egk_as_kvk, eCardKind::kvk, false).values.at("lastnames"), "Neukarte");
}

TEST_F(Card, GenderComesOnlyFromTheNameMap)
{
    name_gender("hans", "m");
    name_gender("H%", "f");  // a pattern would make every H-name female
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"Hans", "m"}, {"HANS", "m"}, {"Heinz", std::nullopt}, {"Xylia", std::nullopt}, {"H%", "f"}};
    for (const auto& [name, gender] : cases) EXPECT_EQ(qzKVK::gender_of_firstnames(name), gender) << name;

    const qzKVK::cDTO_KVK hans(spool("KVK-0001.dat", "KVK-1.dat"));
    EXPECT_EQ(hans.gender(), std::optional<std::string>("m"));
    // Not "f" by default: a man unknown to the map would be filed as a woman.
    const qzKVK::cDTO_eGK xylia(spool("eGK-0001.dat", "eGK-1.dat"));
    EXPECT_EQ(xylia.gender(), std::nullopt);
    EXPECT_EQ(xylia["dto_type"], qzValue::cValue("eGK"));
    EXPECT_EQ(xylia["insurance_company"], qzValue::cValue("TK"));
    EXPECT_EQ(xylia["valid_until"], qzValue::cValue());
}

TEST_F(Card, CandidatesByNameAndByInsureeNumberEachOnce)
{
    name_gender("Hans", "m");
    const auto by_name = add_person("Hans", "Kartmann", "m", "1962-06-05 11:11:11+01");
    // Married since, so the name no longer matches: found by the number.
    const auto by_number = add_person("Hans", "Neuname", "m", "1962-06-05 11:11:11+01");
    qzPerson::cIdentity::load_existing(by_number).add_external_id("Versichertennummer", "1234567890",
                                                   {.issuer = "AOK Bayern (108310400)"});
    // The same number from another insurer is someone else.
    const auto other_insurer = add_person("Otto", "Anders", "m");
    qzPerson::cIdentity::load_existing(other_insurer).add_external_id("Versichertennummer", "1234567890", {.issuer = "TK (1)"});

    qzKVK::cDTO_KVK card(spool("KVK-0001.dat", "KVK-1.dat"));
    auto found = card.get_candidate_identities(true);
    ASSERT_TRUE(found.has_value());
    std::vector<std::int64_t> keys;
    for (const auto& p : *found) keys.push_back(p.ID());
    EXPECT_EQ(keys, (std::vector<std::int64_t>{by_name, by_number}));

    // Found both ways: listed once.
    qzPerson::cIdentity::load_existing(by_name).add_external_id("Versichertennummer", "1234567890",
                                                 {.issuer = "AOK Bayern (108310400)"});
    keys.clear();
    const auto again = card.get_candidate_identities();
    for (const auto& p : again.value()) keys.push_back(p.ID());
    EXPECT_EQ(keys, (std::vector<std::int64_t>{by_name, by_number}));
}

TEST_F(Card, ANewPersonGetsNumberAndAddressAndTheFileGoes)
{
    const auto file = spool("eGK-0001.dat", "eGK-7.dat");
    const auto persons_before = count("SELECT count(*) FROM dem.identity");
    qzKVK::cDTO_eGK card(file);
    EXPECT_TRUE(card.get_candidate_identities(false)->empty());
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity"), persons_before);
    auto created = card.get_candidate_identities(true);
    ASSERT_EQ(created->size(), 1u);
    auto person = created->front();
    card.import_extra_data(person);
    EXPECT_EQ(dbo("SELECT value || ' / ' || name || ' / ' || issuer || ' / ' || comment "
                  "FROM dem.v_external_ids4identity WHERE pk_identity = $1",
                  {std::to_string(person.ID())}),
              "A123456789 / Versichertennummer (eGK) / TK (101575519) / "
              "Nummer (eGK) des Versicherten bei der Krankenkasse");
    // "Am Markt" has no house number; the address is kept all the same.
    EXPECT_EQ(dbo("SELECT street || '|' || number || '|' || postcode || '|' || urb || '|' || code_country "
                  "FROM dem.v_pat_addresses WHERE pk_identity = $1",
                  {std::to_string(person.ID())}),
              "Am Markt|?|20095|Hamburg|DE");

    // The next read of the same card finds the person by the number alone.
    fs::copy_file(file, _spool / "eGK-8.dat");
    qzKVK::cDTO_eGK again(_spool / "eGK-8.dat");
    again.lastnames = "Verheiratet";
    auto found = again.get_candidate_identities(true);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().ID(), person.ID());

    card.delete_from_source();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(card.filename(), std::nullopt);
    card.delete_from_source();  // nothing left to delete: no error
}

TEST_F(Card, OnlyTheFileThatWasReadIsDeleted)
{
    const auto replaced = spool("KVK-0001.dat", "KVK-1.dat");
    qzKVK::cDTO_KVK first(replaced);
    // Another card read into the same name meanwhile.
    fs::copy_file(fixture("KVK-0001.dat"), _spool / "next.tmp");
    fs::rename(_spool / "next.tmp", replaced);
    first.delete_from_source();
    EXPECT_TRUE(fs::exists(replaced)) << "the new card's file stays";
    EXPECT_EQ(first.filename(), std::optional<fs::path>(replaced));

    const auto linked = spool("KVK-0001.dat", "KVK-2.dat");
    qzKVK::cDTO_KVK second(linked);
    cScratchDir elsewhere;
    fs::rename(linked, elsewhere / "precious.dat");
    fs::create_symlink(elsewhere / "precious.dat", linked);
    second.delete_from_source();
    EXPECT_TRUE(fs::exists(elsewhere / "precious.dat"));
    EXPECT_TRUE(fs::is_symlink(linked));
    // A symbolic link is not read as a card at all.
    EXPECT_THROW(qzKVK::cDTO_KVK{linked}, std::system_error);
}

TEST_F(Card, TheListersSkipWhatDoesNotParse)
{
    spool("KVK-0001.dat", "KVK-b.dat");
    spool("KVK-0001.dat", "KVK-a.dat");
    spool("eGK-0001.dat", "KVK-c.dat");  // an eGK under a KVK name: wrong card type
    spool_text("KVK-d.dat", k_kvk_minimal + "\ngueltig-bis:0913\n");
    spool_text("KVK-e.dat", std::string(200 * 1024, 'x'));
    spool("eGK-0001.dat", "eGK-a.dat");
    spool("KVK-0001.dat", "kvk-lower.dat");
    spool("KVK-0001.dat", "KVK-a.dat.bak");

    std::vector<std::string> kvks;
    for (const auto& dto : qzKVK::get_available_kvks_as_dtos(_spool.path()))
        kvks.push_back(dto.filename()->filename().string());
    EXPECT_EQ(kvks, (std::vector<std::string>{"KVK-a.dat", "KVK-b.dat"}));
    const auto all = qzKVK::get_available_cards_as_dtos(_spool.path());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]->class_name(), "cDTO_eGK");
    EXPECT_TRUE(qzKVK::get_available_cards_as_dtos(_spool / "missing").empty());
}
