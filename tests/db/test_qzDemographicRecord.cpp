// Addresses, communication channels, tag images and provinces against the
// schema: re-use instead of duplicates, the store lists' row-version checks,
// image files in and out, and the province rules.

#include "test_qzPersonSupport.hpp"

#include "qzDemographicRecord.hpp"
#include "qzExceptions.hpp"
#include "qzPG2.hpp"
#include "qzTools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace qzDemographicRecord;
using qzValue::cValue;

namespace qzDemographicRecord_test {

// Adds one standard address and a row count to the person fixture. The tests count whole tables,
// so each relies on starting with no addresses, channels, tags or provinces of its own.
class DemographicRecord : public qzPersonTest::cPersonFixture {
protected:
    // Suburb, subunit and notes stay unset here; a test that needs one copies the parts and sets
    // it. A different number gives a second address on the same street.
    cAddressParts main_street(const std::string& number = "12") const
    {
        return {.country_code = "DE", .state_code = "SN", .urb = "Leipzig", .postcode = "04109",
                .street = "Hauptstraße", .number = number};
    }
    // Counts the whole table, so the numbers expected by callers include each address the test has
    // made so far.
    std::int64_t address_rows() { return count("SELECT count(*) FROM dem.address"); }
};

// Reads in binary mode so that line ends and NUL bytes arrive unchanged and the text can be
// compared byte by byte. A file that cannot be opened gives an empty string, which then fails the
// comparison with the expected bytes.
std::string file_text(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qzDemographicRecord_test
using namespace qzDemographicRecord_test;

// Follows one address through look-up, variation and change. The row count after each group tells
// a re-used row from a new one, which the returned key alone would not show for stray extra rows.
TEST_F(DemographicRecord, CreatingAnAddressReusesAnIdenticalOne)
{
    cAddress first = create_address(main_street());
    // The key is kept apart from the object because it stays the reference after the object is
    // changed and saved further down.
    const cValue pk = first.read_field("pk_address");
    EXPECT_EQ(first.read_field("street"), cValue("Hauptstraße"));
    EXPECT_EQ(first.read_field("suburb"), cValue());
    EXPECT_EQ(address_rows(), 1);

    // the same parts, also with a blank suburb, give the same row
    EXPECT_EQ(create_address(main_street()).read_field("pk_address"), pk);
    auto blank_suburb = main_street();
    // Blanks and tabs alone count as no suburb, so this must match the row whose suburb is null.
    blank_suburb.suburb = " \t ";
    EXPECT_EQ(create_address(blank_suburb).read_field("pk_address"), pk);
    // The look-up returns the key of the match or nullopt and adds nothing, as the unchanged count
    // after it confirms.
    EXPECT_EQ(address_exists(main_street()), std::optional<std::int64_t>(pk.as_int()));
    EXPECT_EQ(address_rows(), 1);

    // another subunit or number is another address on the same street
    auto upstairs = main_street();
    upstairs.subunit = "2nd floor";
    cAddress second = create_address(upstairs);
    EXPECT_NE(second.read_field("pk_address"), pk);
    EXPECT_EQ(second.read_field("pk_street"), first.read_field("pk_street"));
    EXPECT_NE(create_address(main_street("14")).read_field("pk_address"), pk);
    // The three rows are number 12, number 12 with the subunit, and number 14; all of them hang on
    // a single street row.
    EXPECT_EQ(address_rows(), 3);
    EXPECT_EQ(count("SELECT count(*) FROM dem.street"), 1);

    // an address with notes is not identical to one without
    first["notes_subunit"] = "back door";
    // From here the row carries a note, so the plain parts no longer match it, although it was
    // first made from them.
    ASSERT_TRUE(first.save().ok());
    EXPECT_EQ(address_exists(main_street()), std::nullopt);
    auto with_notes = main_street();
    with_notes.notes_subunit = "back door";
    EXPECT_EQ(address_exists(with_notes), std::optional<std::int64_t>(pk.as_int()));
    // ... so creating it again makes a plain one
    EXPECT_NE(create_address(main_street()).read_field("pk_address"), pk);
}

// The suburb belongs to the street row, not to the address. The first address to name one
// therefore decides it for later addresses on that street.
TEST_F(DemographicRecord, ASuburbGoesOnlyOnAStreetWithoutOne)
{
    auto parts = main_street();
    // The surrounding blanks are trimmed before storing, which the exact comparison below shows.
    parts.suburb = "  Zentrum ";
    cAddress a = create_address(parts);
    EXPECT_EQ(a.read_field("suburb"), cValue("Zentrum"));

    parts = main_street("20");
    // The street is found although the suburb differs, and its existing suburb wins: number 20 is
    // read back with \"Zentrum\", and \"Südvorstadt\" is stored nowhere on the street.
    parts.suburb = "Südvorstadt";
    cAddress b = create_address(parts);
    EXPECT_EQ(b.read_field("pk_street"), a.read_field("pk_street"));
    EXPECT_EQ(b.read_field("suburb"), cValue("Zentrum"));
    EXPECT_EQ(dbo("SELECT suburb FROM dem.street"), "Zentrum");
}

TEST_F(DemographicRecord, AProvinceUnknownToItsCountryIsMadeForTheAddress)
{
    auto parts = main_street();
    // No province has this code yet, so creating the address adds one under Germany instead of
    // failing.
    parts.state_code = "??";
    cAddress a = create_address(parts);
    EXPECT_EQ(a.read_field("code_state"), cValue("??"));
    EXPECT_EQ(a.read_field("l10n_country"), cValue("Germany"));

    // Only the province is made up on demand. A country code that is not known ends in a database
    // error.
    parts.country_code = "QQ";
    EXPECT_THROW(create_address(parts), qzPG2::cError);
}

// Each case loads the same row twice, saves one copy and then tries the other, whose row version
// is outdated by then. The rows are set up once and shared by all cases.
TEST_F(DemographicRecord, EveryStoreListSavesAndRefusesAStaleCopy)
{
    const auto person = add_person("Anna", "Weber");
    // Exactly one tag image and one tag are made, so the later selects without a WHERE clause find
    // a single row.
    dbo("INSERT INTO ref.tag_image (description) VALUES ('allergic')");
    dbo("INSERT INTO dem.identity_tag (fk_identity, fk_tag) VALUES ($1, (SELECT pk FROM ref.tag_image))",
        {std::to_string(person)});
    cAddress address = create_address(main_street());
    // The link starts with type 1, which lets the address case below move it to 2, back to 1, and
    // try 3 from the stale copy.
    dbo("INSERT INTO dem.lnk_person_org_address (id_identity, id_address, id_type) VALUES ($1, $2, 1)",
        {std::to_string(person), address.read_field("pk_address").to_text()});
    auto channel = create_comm_channel(person, std::string("anna@example.org"), {.comm_medium = "email"});
    ASSERT_TRUE(channel);
    const auto pk_channel = channel->read_field("pk_lnk_identity2comm").as_int();
    const auto pk_tag_image = std::stoll(*dbo("SELECT pk FROM ref.tag_image"));
    const auto pk_tag = std::stoll(*dbo("SELECT pk FROM dem.identity_tag"));
    const auto pk_address = address.read_field("pk_address").as_int();

    // One row of the table: how to load the object, which field to write, and the query that reads
    // the stored value back past the object.
    struct cCase {
        std::string what;
        std::function<qzBusinessDBObject::cBusinessDBObject*()> make;
        std::string field;
        cValue value;
        std::string check_sql;
        std::string expected;
        bool as_owner = false;  // tag images are the owner's to write
    };
    // Owns each loaded object until the test ends. The cases work with raw pointers, and these
    // stay valid when the vector grows, since only the unique_ptrs move and not the objects.
    std::vector<std::unique_ptr<qzBusinessDBObject::cBusinessDBObject>> keep;
    // Turns a factory for a concrete type into one returning the common base. The factory is
    // copied into the closure, but the keys it uses are held by reference and must outlive the
    // cases, as the locals above do.
    auto make = [&](auto&& factory) {
        return [&keep, factory]() -> qzBusinessDBObject::cBusinessDBObject* {
            keep.push_back(factory());
            return keep.back().get();
        };
    };
    std::vector<cCase> cases{
        {"address", make([&] { return std::make_unique<cAddress>(cAddress::load_existing(pk_address)); }), "notes_street", cValue("rear house"),
         "SELECT aux_street FROM dem.address", "rear house"},
        {"person's address",
         make([&] { return std::make_unique<cPatientAddress>(*cPatientAddress::load_link(pk_address, person)); }), "pk_address_type", cValue(2),
         "SELECT id_type FROM dem.lnk_person_org_address", "2"},
        {"channel", make([&] { return std::make_unique<cCommChannel>(cCommChannel::load_existing(pk_channel)); }), "comm_type", cValue("pager"),
         "SELECT t.description FROM dem.lnk_identity2comm c JOIN dem.enum_comm_types t ON t.pk = c.fk_type",
         "pager"},
        {"tag image", make([&] { return std::make_unique<cTagImage>(pk_tag_image); }), "filename", cValue("a.png"),
         "SELECT filename FROM ref.tag_image", "a.png", true},
        {"person's tag", make([&] { return std::make_unique<cIdentityTag>(pk_tag); }), "comment", cValue("severe"),
         "SELECT comment FROM dem.identity_tag", "severe"},
    };
    // The open connections are shut down before the login changes, so that the queries after it
    // run under the new account and not over a connection of the old one.
    auto log_in_as = [&](qzTestDb::eAccount account) {
        qzPG2::shutdown();
        qzPG2Test::use_login(account, _scratch.name());
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_owner) log_in_as(qzTestDb::eAccount::dbo);
        auto* mine = c.make();
        // Must be loaded before the first save. Loaded later, it would hold the new row version
        // and its save would rightly succeed.
        auto* stale = c.make();
        mine->write_field(c.field, c.value);
        auto saved = mine->save();
        ASSERT_TRUE(saved.ok()) << saved.message();
        EXPECT_EQ(dbo(c.check_sql), c.expected);
        // the new row version came back: a second save of the same object works
        mine->write_field(c.field, c.value == cValue(2) ? cValue(1) : cValue(c.value.as_text() + "!"));
        EXPECT_TRUE(mine->save().ok());

        // Type 3 is neither the 1 this copy was loaded with nor a value saved by the other copy,
        // so there is a real change to refuse.
        stale->write_field(c.field, c.value == cValue(2) ? cValue(3) : cValue("other"));
        auto lost = stale->save();
        EXPECT_FALSE(lost.ok());
        EXPECT_EQ(lost.kind(), qzResult::eFailure::conflict);
        // A refused save keeps the change in the object, so the caller can still show it or try
        // again after a reload.
        EXPECT_TRUE(stale->is_modified());
        stale->refetch_payload(true);
        // The next case, the person's tag, has to be writable by the ordinary account, so the
        // owner's login must not last beyond this one.
        if (c.as_owner) log_in_as(qzTestDb::eAccount::user);
    }
    // the channel's type key followed its new type name
    auto reread = cCommChannel::load_existing(pk_channel);
    EXPECT_EQ(reread.read_field("comm_type"), cValue("pager!"));
    // \"pager!\" was not a type before the loop; saving the channel added it and pointed the
    // channel's key at the new row.
    EXPECT_EQ(reread.read_field("pk_type").to_text(), *dbo("SELECT pk FROM dem.enum_comm_types WHERE description = 'pager!'"));
}

// Two people share one address row, so the address key alone does not tell whose link is meant;
// loading takes the person as well.
TEST_F(DemographicRecord, ThePersonsAddressIsFoundAgainByItsLink)
{
    const auto anna = add_person("Anna", "Weber");
    const auto paul = add_person("Paul", "Weber");
    cAddress home = create_address(main_street());
    for (auto [who, type] : {std::pair{anna, "1"}, std::pair{paul, "2"}})
        dbo("INSERT INTO dem.lnk_person_org_address (id_identity, id_address, id_type) VALUES ($1, $2, $3)",
            {std::to_string(who), home.read_field("pk_address").to_text(), type});

    cPatientAddress pauls = *cPatientAddress::load_link(home.read_field("pk_address").as_int(), paul);
    EXPECT_EQ(pauls.read_field("pk_identity"), cValue(paul));
    EXPECT_EQ(pauls.read_field("address_type"), cValue("work"));
    // Reloading must keep to the same person's link. A reload by address key alone could come back
    // with Anna's row.
    ASSERT_TRUE(pauls.refetch_payload());
    EXPECT_EQ(pauls.read_field("pk_identity"), cValue(paul));
    EXPECT_EQ(pauls.get_patient(), std::optional<cValue>(cValue(paul)));
    // Only two people exist here, so this key has no link to the address, and the result is empty
    // instead of an exception.
    EXPECT_FALSE(cPatientAddress::load_link(home.pk_address(), paul + 100));
}

TEST_F(DemographicRecord, CommunicationChannels)
{
    const auto anna = add_person("Anna", "Weber");
    const auto paul = add_person("Paul", "Weber");

    // A channel without a value is not stored: the result is nullopt and the link table stays
    // empty.
    EXPECT_EQ(create_comm_channel(anna, std::nullopt, {.comm_medium = "email"}), std::nullopt);
    EXPECT_EQ(count("SELECT count(*) FROM dem.lnk_identity2comm"), 0);

    // Taken before the new type is added, so that the comparison further down can show that the
    // list in memory does not grow with the table.
    const auto types_before = get_comm_channel_types().size();
    // A medium that is not in the type table is added to it, and the channel is linked to the new
    // type.
    auto carrier = create_comm_channel(anna, std::string("@anna"), {.comm_medium = "carrier pigeon", .is_confidential = true});
    ASSERT_TRUE(carrier);
    EXPECT_EQ(carrier->read_field("comm_type"), cValue("carrier pigeon"));
    EXPECT_EQ(carrier->read_field("is_confidential"), cValue(true));
    EXPECT_EQ(carrier->read_field("pk_identity"), cValue(anna));
    EXPECT_EQ(count("SELECT count(*) FROM dem.enum_comm_types WHERE description = 'carrier pigeon'"), 1);
    // the type list is read once per process
    EXPECT_EQ(get_comm_channel_types().size(), types_before);

    const auto fax = std::stoll(*dbo("SELECT pk FROM dem.enum_comm_types WHERE description = 'fax'"));
    // The key wins over the name: the channel becomes a fax, and the given medium is not even
    // added as a type.
    auto by_key = create_comm_channel(anna, std::string("+49 341 1234"), {.comm_medium = "ignored", .pk_channel_type = fax});
    ASSERT_TRUE(by_key);
    EXPECT_EQ(by_key->read_field("comm_type"), cValue("fax"));
    EXPECT_EQ(count("SELECT count(*) FROM dem.enum_comm_types WHERE description = 'ignored'"), 0);

    // a channel is deleted only for its own person
    const auto pk = carrier->read_field("pk_lnk_identity2comm").as_int();
    // A wrong person is no error; the call simply deletes nothing, so both the pigeon and the fax
    // channel remain.
    delete_comm_channel(pk, paul);
    EXPECT_EQ(count("SELECT count(*) FROM dem.lnk_identity2comm"), 2);
    delete_comm_channel(pk, anna);
    EXPECT_EQ(count("SELECT count(*) FROM dem.lnk_identity2comm"), 1);
}

TEST_F(DemographicRecord, TagImagesInAndOutOfFiles)
{
    // The images are the owner's to write; a practice account only reads.
    try {
        create_tag_image("as staff");
        // Without this line the test would pass silently if the insert were allowed, since the
        // catch block would not run.
        ADD_FAILURE() << "a practice account made a tag image";
    } catch (const qzPG2::cError& e) {
        // 42501 is PostgreSQL's code for insufficient privilege; checking it keeps some other
        // database error from passing as the refusal.
        EXPECT_EQ(e.sqlstate(), "42501") << e.what();
    }
    EXPECT_EQ(count("SELECT count(*) FROM ref.tag_image"), 0);
    qzPG2::shutdown();
    // The rest of the test writes tag images, so it stays logged in as the owner.
    qzPG2Test::use_login(qzTestDb::eAccount::dbo, _scratch.name());

    cTagImage image = create_tag_image("diabetic");
    EXPECT_EQ(image.read_field("size"), cValue(0));
    // no data: no file, not even a temporary one
    const auto tmp = qzTools::process_tmp_dir();
    // Lists only the files with the export's own prefix, so that other files in the shared
    // temporary directory do not disturb the comparison.
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tmp))
            if (e.path().filename().string().starts_with("qz-tag_image-")) names.push_back(e.path().string());
        return names;
    };
    const auto before = listing();
    EXPECT_EQ(image.export_image2file(), std::nullopt);
    EXPECT_EQ(listing(), before);

    // A missing file and, next, a directory are both reported as false and leave the image without
    // data.
    EXPECT_FALSE(image.update_image_from_file(_home / "missing.png"));
    EXPECT_FALSE(image.update_image_from_file(_home));

    // The space after \\x02 is needed: a hex escape takes all hex digits that follow, so the b of
    // \"binary\" would become part of it.
    static constexpr char png_start[] = "\x89PNG\r\n\x1a\n\0\x01\x02 binary";
    const std::string bytes(png_start, sizeof png_start - 1);  // with the NUL inside, without the final one
    const auto source = _home / "tag.png";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the next line reads them.
    std::ofstream(source, std::ios::binary) << bytes;
    ASSERT_TRUE(image.update_image_from_file(source));
    // The object shows the new size at once, without a reload by the caller.
    EXPECT_EQ(image.read_field("size"), cValue(static_cast<std::int64_t>(bytes.size())));
    EXPECT_EQ(image.size(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(image.description(), "diabetic");
    EXPECT_EQ(image.filename(), std::nullopt);

    // into a new private file, in chunks, with the stored name's extension
    image["filename"] = "scan.png";
    ASSERT_TRUE(image.save().ok());
    // The data is 18 bytes long, so chunks of 3 make six pieces. The NUL is the ninth byte, at the
    // end of the third piece, and must not cut the export short.
    auto out = image.export_image2file({.chunk_size = 3});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->parent_path(), tmp);
    EXPECT_TRUE(out->filename().string().starts_with("qz-tag_image-"));
    EXPECT_EQ(out->extension(), ".png");
    EXPECT_EQ(file_text(*out), bytes);
    std::filesystem::remove(*out);

    // a stored name whose extension is anything but letters and digits lends none
    for (const char* stored : {"evil.p/../../x", "x.sh;rm -rf", "x.png ", "noextension"}) {
        SCOPED_TRACE(stored);
        image["filename"] = stored;
        ASSERT_TRUE(image.save().ok());
        auto f = image.export_image2file();
        ASSERT_TRUE(f);
        // Slashes in the stored name must not move the file either: it stays directly in the
        // temporary directory and takes the fall-back extension.
        EXPECT_EQ(f->parent_path(), tmp);
        EXPECT_EQ(f->extension(), ".tmp");
        EXPECT_EQ(file_text(*f), bytes);
        std::filesystem::remove(*f);
    }

    // the person's tag exports the image it shows
    const auto anna = add_person("Anna", "Weber");
    dbo("INSERT INTO dem.identity_tag (fk_identity, fk_tag) VALUES ($1, $2)",
        {std::to_string(anna), image.read_field("pk_tag_image").to_text()});
    cIdentityTag tag(std::stoll(*dbo("SELECT pk FROM dem.identity_tag")));
    EXPECT_EQ(tag.pk_identity(), anna);
    EXPECT_EQ(tag.pk_tag_image(), image.pk_tag_image());
    EXPECT_EQ(tag.image_size(), image.size());
    // The tag reads name and size from the image it refers to, so it shows \"noextension\", the
    // last name saved in the loop.
    EXPECT_EQ(tag.filename(), image.filename());
    EXPECT_EQ(tag.comment(), std::nullopt);
    const auto target = _home / "given.bin";
    // A given file name is used as it is and returned, in place of a generated name in the
    // temporary directory.
    EXPECT_EQ(tag.export_image2file({.filename = target}), std::optional(target));
    EXPECT_EQ(file_text(target), bytes);

    // an image in use is not deleted
    EXPECT_FALSE(delete_tag_image(image.read_field("pk_tag_image").as_int()));
    EXPECT_EQ(count("SELECT count(*) FROM ref.tag_image"), 1);
    cTagImage unused = create_tag_image("unused");
    // No tag refers to this image, so it goes, and the count returns to the one that is in use.
    EXPECT_TRUE(delete_tag_image(unused.read_field("pk_tag_image").as_int()));
    EXPECT_EQ(count("SELECT count(*) FROM ref.tag_image"), 1);

    auto images = get_tag_images("description desc");
    ASSERT_EQ(images.size(), 1u);
    // The order text is checked before use: a column with a direction passed above, while a
    // further statement is refused with an exception.
    EXPECT_THROW(get_tag_images("description; drop table ref.tag_image"), std::invalid_argument);
}

// Builds up provinces and towns step by step; later counts depend on the rows left by the earlier
// steps.
TEST_F(DemographicRecord, Provinces)
{
    EXPECT_TRUE(create_province("Sachsen", "SN", "DE"));
    // A second code for the same name in the same country is refused as well; the name decides,
    // not the code.
    EXPECT_FALSE(create_province("Sachsen", "SX", "DE"));
    // a name known in any country is not added again, whatever the code
    EXPECT_FALSE(create_province("Sachsen", "SN", "AT"));
    EXPECT_FALSE(create_province("Sachsen", "SA", "AT"));
    EXPECT_EQ(count("SELECT count(*) FROM dem.state WHERE name = 'Sachsen'"), 1);
    EXPECT_TRUE(create_province("Steiermark", "ST", "AT"));
    EXPECT_EQ(count("SELECT count(*) FROM dem.state WHERE country = 'AT'"), 1);
    // older data may still share a name between countries
    dbo("DELETE FROM dem.state WHERE country = 'AT'");
    // Written straight to the table, because create_province would refuse the name as already
    // known in Germany.
    dbo("INSERT INTO dem.state (code, country, name) VALUES ('SN', 'AT', 'Sachsen')");

    auto regions = get_country_for_region("Sachsen");
    ASSERT_EQ(regions.size(), 2u);
    auto provinces = get_provinces();
    ASSERT_EQ(provinces.size(), 2u);
    // by translated country name: Austria before Germany
    EXPECT_EQ(provinces[0]["code_country"], cValue("AT"));
    EXPECT_EQ(provinces[1]["l10n_state"], cValue("Sachsen"));

    const auto sachsen = std::stoll(*dbo("SELECT pk FROM dem.state WHERE country = 'DE'"));
    // The existing province is found by its code SN, so this adds Leipzig with a street below it
    // and no further province.
    create_address(main_street());  // a town with a street
    dbo("INSERT INTO dem.urb (fk_state, postcode, name) VALUES ($1, '01067', 'Dresden')", {std::to_string(sachsen)});

    // towns hold on to their province; towns with streets stay
    EXPECT_FALSE(delete_province(sachsen));
    // With true, towns without streets are removed first. Dresden goes, Leipzig has a street and
    // stays, and so the province stays too: one town is left, but the call still returns false.
    EXPECT_FALSE(delete_province(sachsen, true));
    EXPECT_EQ(count("SELECT count(*) FROM dem.urb"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM dem.state WHERE pk = $1", {std::to_string(sachsen)}), 1);

    const auto austrian = std::stoll(*dbo("SELECT pk FROM dem.state WHERE country = 'AT'"));
    dbo("INSERT INTO dem.urb (fk_state, postcode, name) VALUES ($1, '8010', 'Graz')", {std::to_string(austrian)});
    // Graz has no street, so nothing holds the province once the town is removed, and both can go.
    EXPECT_TRUE(delete_province(austrian, true));
    EXPECT_EQ(count("SELECT count(*) FROM dem.state WHERE country = 'AT'"), 0);

    auto countries = get_countries();
    ASSERT_FALSE(countries.empty());
    EXPECT_TRUE(countries.front().has_column("l10n_country"));
    EXPECT_TRUE(countries.front().has_column("deprecated"));
}
