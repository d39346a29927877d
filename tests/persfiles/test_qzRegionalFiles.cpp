// The regional patient files: MSVA and PracSoft records by their offsets,
// the lines that are skipped, the rules for names and genders, and what a
// bad line does to the file.

#include "persfiles_support.hpp"

#include "qzCA_MSVA.hpp"
#include "qzPracSoftAU.hpp"

#include <gtest/gtest.h>

using namespace qzPersFilesTest;
using qzPersonFiles::cFormatError;

namespace qzRegionalFiles_test {

// Adds nothing to cPersonFixture; the derived class gives these tests a suite name of their own
// while set-up and tear-down stay those of the base.
class Regional : public qzPersonTest::cPersonFixture {};

// Flattens each identifier to name=value@issuer, so that one vector comparison checks contents,
// number and order together and a failure prints readable text.
std::vector<std::string> ids(const qzPerson::cDTO_person& dto)
{
    std::vector<std::string> out;
    for (const auto& id : dto.external_ids()) out.push_back(id.name + "=" + id.value + "@" + id.issuer);
    return out;
}

// Does for the channels what ids() does for identifiers: a phone dropped by the reader shows as a
// missing element, not as an empty url.
std::vector<std::string> channels(const qzPerson::cDTO_person& dto)
{
    std::vector<std::string> out;
    for (const auto& c : dto.comm_channels()) out.push_back(c.channel + "=" + c.url);
    return out;
}

// The fixture's lines, one changed at [offset, offset + text.size()).
std::string with(std::string line, std::size_t offset, const std::string& text)
{
    // As many characters go out as come in, so the line keeps its length and the later fields stay
    // at their offsets. This holds as long as the line reaches offset + text.size(); an offset
    // past its end throws std::out_of_range.
    line.replace(offset, text.size(), text);
    return line;
}

std::vector<std::string> fixture_lines(const std::string& name)
{
    std::vector<std::string> out;
    // The bytes are held in a named local for the whole loop, so the lines stay readable even if
    // they are only views into it; each is copied before the function returns.
    const std::string bytes = slurp(fixture(name));
    for (auto line : qzPersonFiles::split_lines(bytes)) out.emplace_back(line);
    return out;
}

}  // namespace qzRegionalFiles_test
using namespace qzRegionalFiles_test;

TEST_F(Regional, MsvaRecordsByOffset)
{
    const auto persons = qzCA_MSVA::read_persons_from_msva_file(fixture("MSVAEX30.TXT"));
    // Fatal, because persons[0] and persons[1] are indexed below without a further check.
    ASSERT_EQ(persons.size(), 2u) << "the line of 219 characters is skipped";

    const auto& john = persons[0];
    EXPECT_EQ(john.firstnames, "John allen Ja");
    EXPECT_EQ(john.lastnames, "Smith");
    EXPECT_EQ(john.dob(), local_midnight(1970, 1, 2));
    EXPECT_EQ(john.gender(), std::optional<std::string>("m"));
    EXPECT_EQ(john.source, std::optional<std::string>("Med.Manager/CA"));
    EXPECT_EQ(ids(john), (std::vector<std::string>{"PHN (BC.CA)=9876543210@MOH (BC.CA)",
                                                   "MM (CA) Chart #=CH-0042@Medical Manager (CA) application",
                                                   "Social Insurance Number=046454286@Canada"}));
    // Ten zeros are not blank, so such a home number is kept like a real one.
    EXPECT_EQ(channels(john), (std::vector<std::string>{"homephone=0000000000", "workphone=6045550199"}));
    ASSERT_EQ(john.addresses().size(), 1u);
    const auto& a = john.addresses()[0];
    // The house number is not split from the street: number holds "?" and the "12" stays at the
    // start of street.
    EXPECT_EQ(a.number, "?");
    EXPECT_EQ(a.street, "12 MAPLE STREET // APT 3");
    EXPECT_EQ(a.urb, "VANCOUVER");
    EXPECT_EQ(a.region, "BC");
    EXPECT_EQ(a.zip, "V6B 1A1");
    EXPECT_EQ(a.country, "CA");

    // Blank initials leave no trailing blank; blank phones and SIN are
    // dropped; Latin 1 arrives as UTF-8.
    const auto& marie = persons[1];
    EXPECT_EQ(marie.firstnames, "Marie");
    EXPECT_EQ(marie.gender(), std::optional<std::string>("f"));
    EXPECT_TRUE(channels(marie).empty());
    // One less than John's three: the blank SIN gives no identifier.
    EXPECT_EQ(ids(marie).size(), 2u);
    EXPECT_EQ(marie.addresses().at(0).street, "Rue principale 5");
    EXPECT_EQ(marie.addresses().at(0).urb, "MONTRÉAL");
}

TEST_F(Regional, TheMsvaFirstNameFindsTheExistingPerson)
{
    const auto marie = add_person("Marie", "Tremblay", "f", "1985-11-30 11:11:11-05");
    auto persons = qzCA_MSVA::read_persons_from_msva_file(fixture("MSVAEX30.TXT"));
    // Counted after Marie was added, so a rise further down can only come from the lookup.
    const auto persons_before = count("SELECT count(*) FROM dem.identity");
    // Passing true lets the lookup create a person when nobody matches, as it does for John below.
    // The unchanged count therefore shows that Marie was found although creating her was allowed.
    auto found = persons[1].get_candidate_identities(true);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().ID(), marie);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity"), persons_before) << "no duplicate";

    // John is new: created with what the file carried.
    auto created = persons[0].get_candidate_identities(true);
    ASSERT_EQ(created->size(), 1u);
    // Three rows: the PHN, the chart number and the social insurance number that
    // MsvaRecordsByOffset lists for John.
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_external_ids4identity WHERE pk_identity = $1",
                    {std::to_string(created->front().ID())}),
              3);
}

TEST_F(Regional, ABadMsvaLineEndsTheFileNamingTheRecord)
{
    const auto lines = fixture_lines("MSVAEX30.TXT");
    cScratchDir dir;
    // Each case spoils one field of a good line. "19701302" has eight digits but month 13; the
    // gender comes back as [x] because the letter is lowered before it is checked; 25 and 9 blanks
    // empty the town and the postcode.
    const std::vector<std::tuple<std::string, std::string>> cases{
        {with(lines[0], 65, "19701302"), "record 1: date of birth [19701302] is not CCYYMMDD"},
        {with(lines[0], 83, "X"), "record 1: invalid gender: [x]"},
        {with(lines[0], 142, std::string(25, ' ')), "record 1: <urb> cannot be empty"},
        {with(lines[0], 169, std::string(9, ' ')), "record 1: <zip> cannot be empty"},
    };
    for (const auto& [line, expected] : cases) {
        // An unaltered fixture line goes first, so the spoilt one is the second record and the
        // message has to count rather than say 1 each time.
        spit(dir / "MSVAEX30.TXT", lines[2] + "\r\n" + line + "\r\n");
        // Stays in place if the reader throws nothing, so the check below fails with a telling
        // text.
        std::string msg = "<no error>";
        // Catches by the common base class, since the cases are compared by message and not by
        // exception type.
        try {
            qzCA_MSVA::read_persons_from_msva_file(dir / "MSVAEX30.TXT");
        } catch (const std::exception& e) {
            msg = e.what();
        }
        // The second record is the bad one.
        const std::string second = "record 2" + expected.substr(std::string("record 1").size());
        EXPECT_NE(msg.find(second), std::string::npos) << msg;
    }
    // Short and empty lines are no records; an empty file has none.
    spit(dir / "short.txt", lines[0].substr(0, 219) + "\n\n");
    EXPECT_TRUE(qzCA_MSVA::read_persons_from_msva_file(dir / "short.txt").empty());
    spit(dir / "empty.txt", "");
    EXPECT_TRUE(qzCA_MSVA::read_persons_from_msva_file(dir / "empty.txt").empty());
    // A missing file must not look like a file without patients, which gives an empty list.
    EXPECT_THROW(qzCA_MSVA::read_persons_from_msva_file(dir / "missing.txt"), std::system_error);
}

TEST_F(Regional, PracSoftRecordsByOffset)
{
    // Needed for the call through qzPerson at the end of this test, which has no parameter for a
    // reader.
    qzPracSoftAU::install();
    const auto persons = qzPracSoftAU::read_persons_from_pracsoft_file(fixture("PATIENTS.IN"));
    ASSERT_EQ(persons.size(), 2u) << "the short line is skipped";

    const auto& mary = persons[0];
    // Only the first letter of the whole field is upper case, so neither "jane" nor the b after
    // the apostrophe in "O'brien" is raised.
    EXPECT_EQ(mary.firstnames, "Mary jane");
    EXPECT_EQ(mary.lastnames, "O'brien");
    EXPECT_EQ(mary.title, std::optional<std::string>("Mrs"));
    EXPECT_EQ(mary.street, std::optional<std::string>("14 harbour rd"));
    EXPECT_EQ(mary.urb, std::optional<std::string>("Sydney"));
    EXPECT_EQ(mary.zip, std::optional<std::string>("2000"));
    EXPECT_EQ(mary.dob(), local_midnight(1961, 3, 7));
    EXPECT_EQ(mary.gender(), std::optional<std::string>("f"));
    EXPECT_EQ(mary.pracsoft_billing_flag, std::optional<std::string>("P"));
    // Blanks inside the Medicare number go; a blank DVA gives no identifier.
    EXPECT_EQ(ids(mary), (std::vector<std::string>{"PracSoft No.=000012345@AU PracSoft application",
                                                   "CRN=123456789A@Centrelink (AU)",
                                                   "AU-Medicare=2123456701@HIC (AU)"}));
    EXPECT_EQ(channels(mary), (std::vector<std::string>{"homephone=(02)95550101"}));

    // A line of exactly 223 characters ends before the gender.
    const auto& van = persons[1];
    // The line's indexes run from 0 to 222 while the gender sits at 223. Its absence gives no
    // gender instead of an error.
    EXPECT_EQ(van.gender(), std::nullopt);
    EXPECT_EQ(ids(van), (std::vector<std::string>{"PracSoft No.=000012346@AU PracSoft application",
                                                  "DVA=NX123456@Department of Veteran's Affairs (AU)",
                                                  "AU-Medicare=3123456789@HIC (AU)"}));
    EXPECT_EQ(channels(van), (std::vector<std::string>{"workphone=0895550202"}));

    // Through the person module, as the loaders call it.
    const auto via_module = qzPerson::get_persons_from_pracsoft_file(fixture("PATIENTS.IN"));
    ASSERT_EQ(via_module.size(), 2u);
    EXPECT_EQ(via_module[1].lastnames, "Nguyen");
    // The reader is held by the person module, outside this test, so it is cleared again for the
    // tests that run later in the same process.
    qzPerson::set_pracsoft_reader({});
}

TEST_F(Regional, BadPracSoftFilesGiveErrors)
{
    const auto lines = fixture_lines("PATIENTS.IN");
    cScratchDir dir;
    spit(dir / "latin.in", with(lines[0], 14, "M\xfcllers") + "\r\n");
    const auto msg = error_of<cFormatError>(
        [&] { qzPracSoftAU::read_persons_from_pracsoft_file(dir / "latin.in"); });
    // The byte is counted from 0 within the line: the M goes to offset 14 and 0xfc to 15.
    EXPECT_NE(msg.find("line 1: byte 15 (0xfc) is not valid ascii"), std::string::npos) << msg;
    // The same bytes in the encoding that has them.
    EXPECT_EQ(qzPracSoftAU::read_persons_from_pracsoft_file(dir / "latin.in", "latin1").at(0).lastnames, "Müllers");

    // The text has the right shape, but February has no 31st, so the date must be checked against
    // the calendar and not only by pattern.
    spit(dir / "dob.in", with(lines[0], 143, "31/02/1961") + "\r\n");
    EXPECT_NE(error_of<cFormatError>([&] { qzPracSoftAU::read_persons_from_pracsoft_file(dir / "dob.in"); })
                  .find("record 1: date of birth [31/02/1961]"),
              std::string::npos);
    // A letter that is present but unknown is an error, unlike the missing one of the
    // 223-character line. It is reported as std::invalid_argument, not as cFormatError.
    spit(dir / "gender.in", with(lines[0], 223, "Q") + "\r\n");
    EXPECT_NE(error_of<std::invalid_argument>([&] { qzPracSoftAU::read_persons_from_pracsoft_file(dir / "gender.in"); })
                  .find("invalid gender: [q]"),
              std::string::npos);
}

TEST_F(Regional, HugeOrBinaryFilesGiveErrorsNotCrashes)
{
    cScratchDir dir;
    std::string binary;
    // 7919 and 251 share no factor, so each run of 251 bytes holds every value from 0 to 250 once.
    // NULs, line feeds, carriage returns and bytes above 127 thus recur through the whole file.
    for (std::size_t i = 0; binary.size() < 10 * 1024 * 1024; ++i) binary += static_cast<char>((i * 7919) % 251);
    spit(dir / "binary", binary);
    // Sevens alone contain no line end, and wherever the date of birth is cut out it reads as
    // sevens, which is no date.
    spit(dir / "one-long-line", std::string(10 * 1024 * 1024, '7'));
    // A 10 MB line is read as one record, whose date of birth is refused.
    EXPECT_THROW(qzCA_MSVA::read_persons_from_msva_file(dir / "one-long-line"), cFormatError);
    EXPECT_THROW(qzPracSoftAU::read_persons_from_pracsoft_file(dir / "one-long-line"), cFormatError);
    // Binary bytes are Latin 1 characters but not ASCII; their "lines" are
    // too short to be records.
    EXPECT_TRUE(qzCA_MSVA::read_persons_from_msva_file(dir / "binary").empty());
    EXPECT_TRUE(qzPracSoftAU::read_persons_from_pracsoft_file(dir / "binary", "latin1").empty());
    // Without an encoding the reader insists on ASCII, and the second byte (7919 % 251 = 138)
    // already lies outside it.
    EXPECT_THROW(qzPracSoftAU::read_persons_from_pracsoft_file(dir / "binary"), cFormatError);
}
