// xDT files: the first patient of BDT and GDT files with their encodings and
// date formats, what malformed files give, LDT header and tail, and the GDT
// writer's bytes and refusals.

#include "persfiles_support.hpp"

#include "qzXdtMappings.hpp"
#include "qzXdtObjects.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <system_error>

#include <sys/stat.h>

using namespace qzPersFilesTest;
using qzXdtObjects::cFormatError;
using qzXdtObjects::cGdtFieldError;

namespace qzXdtObjects_test {

// Adds only a suite name to cPersonFixture. Tests that do without the person fixture use plain
// TEST under other suite names.
class Xdt : public qzPersonTest::cPersonFixture {};

// Builds one xDT line: three digits of length, four of field number, the content and CR LF. The
// length counts the whole line, so it is the content plus 3 + 4 + 2 = 9: line("8000", "6301")
// gives "01380006301" and the line end. Content must already be in the file's encoding, because
// size() counts bytes, and may have at most 990 of them, since {:03d} would print 1000 with four
// digits.
std::string line(const std::string& field, const std::string& content)
{
    return fmt::format("{:03d}{}{}\r\n", content.size() + 9, field, content);
}

// Repeats a whole string, which std::string's fill constructor cannot do for a character of
// several UTF-8 bytes such as "ä". With n = 0 the result is empty.
std::string repeat(const std::string& s, std::size_t n)
{
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

// The field identifiers of the lines of xDT bytes, in order.
std::vector<std::string> fields_of(const std::string& bytes)
{
    std::vector<std::string> out;
    // Skips the three length digits and takes the four of the field number. A line with fewer than
    // three characters would make substr throw, so this is for well-formed output such as the
    // writer's.
    for (auto line : qzPersonFiles::split_lines(bytes)) out.emplace_back(line.substr(3, 4));
    return out;
}

}  // namespace qzXdtObjects_test
using namespace qzXdtObjects_test;

TEST_F(Xdt, FilesYieldTheirFirstPerson)
{
    // The rows are filled by position, so the order of the members matters. An empty {} for an
    // optional means that the file must yield no such value.
    struct cCase {
        std::string file;
        qzPerson::cXdtReadOptions options;
        std::string first, last;
        std::optional<qzDateTime::cDateTime> dob;
        std::optional<std::string> gender, zip, urb, street, source;
    };
    const std::vector<cCase> cases{
        // cp437 as field 9206 says; zip and town from 3106 alone.
        {"gdt6301_cp437.gdt", {}, "Jürgen", "Müller", local_midnight(1970, 2, 1), "m", "12345", "Berlin",
         "Hauptstraße 12a", "EKG_DEV1"},
        // ISO 8859-1 by field 9106; of two patients the first; "W" is female;
        // 3112 and 3113 give zip and town.
        {"bdt_two_patients.bdt", {}, "Renée", "Weiß", local_midnight(1955, 12, 24), "f", "80331", "München", {}, {}},
        // No character-set field; gender code 3 is no gender.
        {"gdt_plain_ascii.gdt", {}, "Anna", "Meier", local_midnight(1988, 7, 15), {}, "12345", "Berlin", {}, {}},
        // Another profile's date format.
        {"gdt_dob_iso.gdt", {.dob_format = "%Y%m%d"}, "Eva", "Lang", local_midnight(1988, 7, 15), "f", {}, {}, {}, {}},
        // A wrong length field is not trusted; short and non-numeric lines
        // are skipped.
        {"gdt_bad_lines.gdt", {}, "Ida", "Kurz", {}, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        // Names the fixture file in each failure message of this round.
        SCOPED_TRACE(c.file);
        const auto dto = qzXdtObjects::read_person_from_xdt(fixture(c.file), c.options);
        EXPECT_EQ(dto.firstnames, c.first);
        EXPECT_EQ(dto.lastnames, c.last);
        // Two empty optionals compare equal, so a value that ought to be absent is checked as
        // strictly as one that is present.
        EXPECT_EQ(dto.dob(), c.dob);
        EXPECT_EQ(dto.gender(), c.gender);
        EXPECT_EQ(dto.zip, c.zip);
        EXPECT_EQ(dto.urb, c.urb);
        EXPECT_EQ(dto.street, c.street);
        EXPECT_EQ(dto.source, c.source);
    }
    // A complete address goes with the person into the database.
    const auto full = qzXdtObjects::read_person_from_xdt(fixture("gdt6301_cp437.gdt"));
    ASSERT_EQ(full.addresses().size(), 1u);
    // The address splits "Hauptstraße 12a" into name and number, while dto.street above keeps the
    // line whole.
    EXPECT_EQ(full.addresses()[0].street, "Hauptstraße");
    EXPECT_EQ(full.addresses()[0].number, "12a");
    EXPECT_EQ(full.addresses()[0].country, "DE");
}

TEST_F(Xdt, TheTownIn3106LosesEveryPostcode)
{
    // Five digits at the start become the postcode. Four digits are none and stay with the town,
    // and five digits further in are removed from the town but not used, as the last row shows. A
    // town with nothing left is absent, not an empty string.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> cases{
        {"12345 Berlin", "12345", "Berlin"},
        {"Berlin", std::nullopt, "Berlin"},
        {"1234 Kleinstadt", std::nullopt, "1234 Kleinstadt"},
        {"12345 ", "12345", std::nullopt},
        {"D-12345 Berlin 10115 Mitte", std::nullopt, "D-Berlin Mitte"},
    };
    for (const auto& [content, zip, urb] : cases) {
        qzXdtObjects::cXdtPersonFields f;
        // 3101 and 3102 are there because a person without last or first name is refused before
        // the town matters.
        f.fields = {{"3101", "A"}, {"3102", "B"}, {"3106", content}};
        const auto dto = qzXdtObjects::person_from_fields(f, "x");
        EXPECT_EQ(dto.zip, zip) << content;
        EXPECT_EQ(dto.urb, urb) << content;
    }
}

TEST_F(Xdt, MalformedFilesGiveClearErrors)
{
    cScratchDir dir;
    // A charset code the formats do not have.
    spit(dir / "bad_charset.gdt", line("8000", "6301") + line("9206", "7") + line("3101", "A") + line("3102", "B"));
    // 10 MB of a device log without a patient: an error, quickly.
    std::string big;
    while (big.size() < 10 * 1024 * 1024) big += line("6220", std::string(80, 'x'));
    // Each line has 80 + 9 = 89 bytes, so the file holds about 118,000 of them, none with a name.
    spit(dir / "big.gdt", big);
    // A NUL inside a name would cut it short in the database.
    spit(dir / "nul.gdt", line("3101", std::string("Me\0ier", 6)) + line("3102", "Anna"));

    struct cCase {
        fs::path file;
        std::string expected;  // part of the message
    };
    // These files can be read but hold too little for a person, which is std::invalid_argument.
    // The message lists just the person's fields: big.gdt is full of 6220 lines and still counts
    // as "nothing".
    const std::vector<cCase> insufficient{
        {fixture("gdt_no_firstname.gdt"), "found only: 3101, 3103, 3110"},
        {fixture("empty.gdt"), "found only: nothing"},
        {dir / "big.gdt", "found only: nothing"},
    };
    for (const auto& c : insufficient) {
        const auto msg = error_of<std::invalid_argument>([&] { qzXdtObjects::read_person_from_xdt(c.file); });
        // The path belongs in the message, so that the user learns which of several device files
        // is meant.
        EXPECT_NE(msg.find("insufficient patient data in XDT file [" + c.file.string() + "]"), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    }
    // Here the bytes or values themselves are wrong, hence another exception type. gdt_dob_iso.gdt
    // is the file that FilesYieldTheirFirstPerson reads with "%Y%m%d"; in the usual order of day,
    // month and year "19880715" would be day 19 of month 88.
    const std::vector<cCase> format_errors{
        {fixture("gdt_truncated.gdt"), "ends inside line 2, which has no line end"},
        {fixture("gdt_invalid_ascii.gdt"), "line 3 (field 3101): byte 1 (0xfc) is not valid ascii"},
        {fixture("gdt_dob_iso.gdt"), "date of birth [19880715]"},
        {dir / "nul.gdt", "control character U+0000"},
    };
    for (const auto& c : format_errors) {
        const auto msg = error_of<cFormatError>([&] { qzXdtObjects::read_person_from_xdt(c.file); });
        EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    }
    // The caller's encoding wins over the file's: the cp437 "ü" read as
    // Latin 1 is the control character U+0081, refused rather than stored.
    const auto msg = error_of<cFormatError>(
        [&] { qzXdtObjects::read_person_from_xdt(fixture("gdt6301_cp437.gdt"), {.encoding = "iso-8859-1"}); });
    EXPECT_NE(msg.find("control character U+0081"), std::string::npos) << msg;
    // A character-set code without an entry in the table gives std::out_of_range, not
    // cFormatError; callers have to expect both.
    EXPECT_THROW(qzXdtObjects::read_person_from_xdt(dir / "bad_charset.gdt"), std::out_of_range);
    EXPECT_THROW(qzXdtObjects::read_person_from_xdt(dir / "missing.gdt"), std::system_error);
    // A pipe under a file's name is refused at once, not waited on.
    ASSERT_EQ(::mkfifo((dir / "pipe.gdt").c_str(), 0600), 0);
    EXPECT_THROW(qzXdtObjects::read_person_from_xdt(dir / "pipe.gdt"), cFormatError);
    // A directory exists and so is not reported like the missing file, but refused in the same way
    // as the pipe.
    EXPECT_THROW(qzXdtObjects::read_person_from_xdt(dir.path()), cFormatError);
    // The file itself is readable; the unknown name comes from the caller and is reported as
    // std::invalid_argument.
    EXPECT_THROW(qzXdtObjects::read_person_from_xdt(fixture("gdt_plain_ascii.gdt"), {.encoding = "klingon"}),
                 std::invalid_argument);
}

// A file read while the device program still writes it, or cut short on
// its way: the last line lacks its line end, and what it holds may be only
// the start of a name or a date.
TEST_F(Xdt, AFileCutOffInsideItsLastLineIsRefused)
{
    cScratchDir dir;
    // Four lines of 13, 14, 17 and 17 bytes, the date of birth last, so that cutting bytes off the
    // end damages that field first.
    const std::string whole = line("8000", "6301") + line("3101", "Meier") + line("3102", "Annabell") +
                              line("3103", "15071988");
    struct cCase {
        const char* what;
        std::string bytes;
        // A null pointer marks the cases that must be read as complete; the loop branches on it.
        const char* error;  // part of the message; none: read as complete
    };
    // Taking off five bytes removes CR LF and "988", which leaves the date as "15071". A lone CR
    // still ends the line, so losing only the line feed does no harm. The end-of-file mark is no
    // content and no line end: after a complete line it is ignored, after a cut one it must not
    // hide the cut. With two of the four digits of a field number left, the message can name only
    // the line.
    const cCase cases[] = {
        {"cut inside the first name", line("8000", "6301") + line("3101", "Meier") + "0173102Ann", "line 3 (field 3102)"},
        {"cut inside the date of birth", whole.substr(0, whole.size() - 5), "line 4 (field 3103)"},
        {"cut inside the field number", line("3101", "Meier") + line("3102", "Anna") + "01631", "line 3,"},
        {"cut before the line feed", whole.substr(0, whole.size() - 1), nullptr},
        {"a DOS end-of-file mark after the last line", whole + "\x1a", nullptr},
        {"the mark right after a cut line", whole.substr(0, whole.size() - 2) + "\x1a", "line 4 (field 3103)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(dir / "cut.gdt", c.bytes);
        if (!c.error) {
            const auto dto = qzXdtObjects::read_person_from_xdt(dir / "cut.gdt");
            EXPECT_EQ(dto.firstnames, "Annabell");
            EXPECT_EQ(dto.dob(), local_midnight(1988, 7, 15));
            continue;
        }
        const auto msg = error_of<cFormatError>([&] { qzXdtObjects::read_person_from_xdt(dir / "cut.gdt"); });
        // The message must tell where the file ends, and the next check that it was cut off, so
        // that the user knows to fetch it again.
        EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
        EXPECT_NE(msg.find("cut off"), std::string::npos) << msg;
    }
    // The lab report's reader as well.
    spit(dir / "cut.ldt", line("8000", "8220") + line("9106", "3") + line("8000", "8202") + "0138000822");
    // Built outside EXPECT_THROW: field 9106 names the encoding, so the constructor succeeds, and
    // the cut shows only when header() reads the lines.
    qzXdtObjects::cLDTFile ldt(dir / "cut.ldt");
    EXPECT_THROW(ldt.header(), cFormatError);
}

// A file cut right after a complete line looks whole line by line; the
// record's length field (8100, the record's bytes) tells that more was to
// come, such as the date of birth and the gender.
TEST_F(Xdt, ARecordShorterThanItsLengthFieldWasCutOff)
{
    cScratchDir dir;
    const std::string head = line("3101", "Meier") + line("3102", "Annabell");
    const std::string tail = line("3103", "15071988") + line("3110", "2");
    // The record with its length field: 13 bytes for 8000, 14 for 8100.
    auto record = [](const std::string& body, std::size_t length) {
        // The length is the one claimed, not one computed from body. That lets a case promise 85
        // bytes and deliver fewer.
        return line("8000", "6301") + line("8100", fmt::format("{:05d}", length)) + body;
    };
    // 13 + 14 + 31 + 27 = 85 bytes, the length of the uncut record with its CR LF line ends.
    const std::size_t whole = 13 + 14 + head.size() + tail.size();
    auto lf_only = [](std::string s) {
        // Removes each CR of the copy, one byte per line.
        std::erase(s, '\r');
        return s;
    };
    struct cCase {
        const char* what;
        std::string bytes;
        bool complete;
    };
    // Against the claimed 85 bytes, the cut after the first name leaves 58 and the one after the
    // date of birth 75. With LF alone 79 are left, yet nothing is missing, so the reader has to
    // allow one byte for each line. More bytes than claimed, 85 against 65, are accepted. In the
    // last case the second record has 37 of its 90 bytes, and the file is refused although its
    // first record is whole.
    const cCase cases[] = {
        {"whole", record(head + tail, whole), true},
        {"cut after the first name", record(head, whole), false},
        {"cut after the date of birth, with an end-of-file mark", record(head + line("3103", "15071988"), whole) + "\x1a",
         false},
        {"line ends changed to LF alone", lf_only(record(head + tail, whole)), true},
        {"a length counted loosely, too long", record(head + tail, whole - 20), true},
        {"a whole first record, the second cut", record(head + tail, whole) + record(line("3101", "Z"), 90), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(dir / "cut.gdt", c.bytes);
        if (c.complete) {
            const auto dto = qzXdtObjects::read_person_from_xdt(dir / "cut.gdt");
            // Date of birth and gender stand last in the record, so they are what a cut would lose
            // unnoticed.
            EXPECT_EQ(dto.dob(), local_midnight(1988, 7, 15));
            EXPECT_EQ(dto.gender(), "f");
            continue;
        }
        const auto msg = error_of<cFormatError>([&] { qzXdtObjects::read_person_from_xdt(dir / "cut.gdt"); });
        EXPECT_NE(msg.find("length field 8100 says"), std::string::npos) << msg;
        EXPECT_NE(msg.find("cut off"), std::string::npos) << msg;
    }
    // The lab report's reader as well.
    spit(dir / "cut.ldt", line("8000", "8220") + line("8100", "00200") + line("9106", "3"));
    // The length field claims 200 bytes, but the three lines have 13 + 14 + 10 = 37. As with the
    // cut line, the constructor accepts the file and header() refuses it.
    qzXdtObjects::cLDTFile ldt(dir / "cut.ldt");
    EXPECT_THROW(ldt.header(), cFormatError);
}

TEST(XdtEncoding, TheFileNamesItsEncodingOrTheDefaultHolds)
{
    // A field in the file beats the fallback, and the fallback holds only when there is none;
    // without either the answer is empty, not a guess. In the second row the 9106 code 3 decides,
    // not the 9206 code 1 after it.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> cases{
        {line("8000", "6301") + line("9206", "2"), std::nullopt, "cp437"},
        {line("8000", "0020") + line("9106", "3") + line("9206", "1"), std::nullopt, "iso8859-1"},
        {line("9106", "1"), "cp850", "ascii"},
        {line("8000", "6301") + line("3101", "Meier"), std::nullopt, std::nullopt},
        {line("8000", "6301"), "cp850", "cp850"},
        // Undecodable bytes before the field are dropped, not counted.
        {"\xff" + line("9206", "2"), std::nullopt, "cp437"},
    };
    for (const auto& [bytes, fallback, expected] : cases)
        EXPECT_EQ(qzXdtObjects::determine_xdt_encoding_of(bytes, fallback), expected) << bytes;
    // A field that is present but empty does not count as missing: it raises an error instead of
    // giving way to the default.
    EXPECT_THROW(qzXdtObjects::determine_xdt_encoding_of(line("9206", "")), std::out_of_range);
}

TEST(XdtEncoding, EachEncodingReadsItsOwnBytes)
{
    // The second special character tells neighbouring encodings apart. Byte 0x81 is "ü" in cp437
    // and cp850 alike, so each of those rows adds another byte; 0xa4 is "¤" in ISO 8859-1 but "€"
    // in ISO 8859-15.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"cp437", "M\x81ller \xe1", "Müller ß"},  {"cp850", "M\x81ller \xd1", "Müller Ð"},
        {"cp1252", "\x80 M\xfcller", "€ Müller"}, {"iso-8859-1", "\xa4 M\xfcller", "¤ Müller"},
        {"iso-8859-15", "\xa4 M\xfcller", "€ Müller"}, {"ascii", "Mueller", "Mueller"},
        {"utf-8", "M\xc3\xbcller", "Müller"},
    };
    for (const auto& [encoding, bytes, expected] : cases) {
        // line() gets the encoded bytes, and the comparison is with UTF-8, the form in which the
        // fields are handed on.
        const auto found = qzXdtObjects::read_person_fields(line("3101", bytes), encoding);
        EXPECT_EQ(found.fields.at("3101"), expected) << encoding;
    }
    // 0xfc lies outside ASCII and cannot begin a UTF-8 character, and cp1252 assigns nothing to
    // 0x81. Each must raise an error, not be dropped or replaced inside a name.
    for (const auto& [encoding, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"ascii", "M\xfcller"}, {"utf-8", "M\xfcller"}, {"cp1252", "\x81"}}) {
        EXPECT_THROW(qzXdtObjects::read_person_fields(line("8000", "6301") + line("3101", bytes), encoding),
                     cFormatError)
            << encoding;
    }
}

TEST(XdtLdt, HeaderAndTail)
{
    qzXdtObjects::cLDTFile report(fixture("lab_report.ldt"));
    EXPECT_EQ(report.encoding(), "iso8859-1");
    // The lines keep their line ends but arrive as UTF-8. Their length digits stay those of the
    // file: "Labor Süd" is 9 bytes in ISO 8859-1, hence 018, though it has 10 here. The header
    // ends before the first report's own 8000 line.
    EXPECT_EQ(report.header(), (std::vector<std::string>{"01380008220\r\n", "0109106\x33\r\n", "0188300Labor Süd\r\n"}));
    // The tail starts with the 8000 line of type 8221 and includes what follows it.
    EXPECT_EQ(report.tail(), (std::vector<std::string>{"01380008221\r\n", "0159202000999\r\n"}));

    qzXdtObjects::cLDTFile open_ended(fixture("lab_no_tail.ldt"));
    // A file without that closing record is no error; it has an empty tail, and the header is
    // found all the same.
    EXPECT_TRUE(open_ended.tail().empty());
    EXPECT_EQ(open_ended.header().size(), 3u);

    cScratchDir dir;
    spit(dir / "plain.ldt", line("8000", "8220") + line("8300", "Labor"));
    EXPECT_EQ(qzXdtObjects::cLDTFile(dir / "plain.ldt", "cp437").header().size(), 2u)
        << "without a report the whole file is the header";
    // The same file as above, now without a default: neither file nor caller names an encoding, so
    // the constructor refuses it at once.
    const auto msg = error_of<std::invalid_argument>([&] { qzXdtObjects::cLDTFile(dir / "plain.ldt"); });
    EXPECT_NE(msg.find("no encoding specified in file"), std::string::npos) << msg;
    // The third argument makes the caller's encoding override the file's, so it needs one to be
    // given. The next two lines show the difference: cp437 wins with it, while without it the
    // file's own field does.
    EXPECT_THROW(qzXdtObjects::cLDTFile(fixture("lab_report.ldt"), std::nullopt, true), std::invalid_argument);
    EXPECT_EQ(qzXdtObjects::cLDTFile(fixture("lab_report.ldt"), "cp437", true).encoding(), "cp437");
    EXPECT_EQ(qzXdtObjects::cLDTFile(fixture("lab_report.ldt"), "cp437").encoding(), "iso8859-1");

    // Day, month and year in, ISO order out: 24, 12, 1955 becomes 1955-12-24.
    EXPECT_EQ(qzXdtObjects::xdt_8date2iso("24121955"), "1955-12-24");
    // Lengths of 0, 7 and 9 are refused, and so is "24.12.55", which has eight characters but not
    // eight digits.
    for (const char* bad : {"", "2412195", "24.12.55", "241219555"})
        EXPECT_THROW(qzXdtObjects::xdt_8date2iso(bad), std::invalid_argument) << bad;
}

TEST(XdtTables, RowsTheLogicReliesOn)
{
    using namespace qzXdtMappings;
    EXPECT_EQ(field_label("3101"), "Name des Patienten");
    // An unknown field number is its own label, so a listing can show it as it stands.
    // code_label() further down returns nothing for an unknown code instead.
    EXPECT_EQ(field_label("4711"), "4711");
    // at() throws for a missing key, so a lost row fails the test instead of adding an empty one.
    EXPECT_EQ(xdt_packet_type_map().at("6301"), "========>> GDT: Stammdaten übermitteln >>========");
    EXPECT_EQ(xdt_packet_type_map().at("0010"), "========<< Praxisdaten >>========");
    EXPECT_EQ(xdt_packet_type_map().at("0103"), "========<< Fall: Belegarzt  >>========");
    EXPECT_EQ(code_label("6004", "B"), "beiderseits");
    EXPECT_EQ(code_label("9106", "2"), "cp437 (8 Bit)");
    EXPECT_EQ(code_label("3108", "2"), std::nullopt);
    EXPECT_EQ(code_label("3110", "2"), "f");
    // Every gender code read maps to a tag the writer writes back the same.
    for (const auto& [code, tag] : map_gender_xdt2qz()) {
        // Several codes may share one tag, so the code written back need not be the one that was
        // read. What must hold is that it reads as the same tag again.
        const std::string back = map_gender_qz2xdt().at(tag);
        EXPECT_EQ(map_gender_xdt2qz().at(back), tag) << code;
    }
}

// ---- the GDT writer ---------------------------------------------------------------

TEST(GdtWriter, LinesByteForByte)
{
    const std::vector<qzXdtObjects::cGdtField> fields{
        {"8000", "6301"}, {"9218", "2.10"}, {"3000", "815"},     {"3101", "Meier"},
        {"3102", "Jürgen"}, {"3103", "01021970"}, {"3110", "1"},       {"6330", "Quorel::9206::encoding"},
        {"6331", "cp850"}, {"6332", "Quorel::3000::source"}, {"6333", "internal"}};
    // The digits can be checked by hand: "815" gives 3 + 9 = 12, and "Jürgen" 6 + 9 = 15, since
    // cp850 has one byte (0x81) for the "ü". The lines come in the order of the fields.
    const std::string expected =
        "0138000630\x31\r\n"
        "0139218" "2.10\r\n"
        "0123000815\r\n"
        "0143101Meier\r\n"
        "0153102J\x81rgen\r\n"
        "0173103" "01021970\r\n"
        "0103110" "1\r\n"
        "0316330Quorel::9206::encoding\r\n"
        "0146331cp850\r\n"
        "0296332Quorel::3000::source\r\n"
        "0176333internal\r\n";
    EXPECT_EQ(qzXdtObjects::format_gdt(fields, "cp850"), expected);
    // The length counts bytes of the encoding, not of UTF-8.
    EXPECT_EQ(qzXdtObjects::format_gdt({{"3102", "Jürgen"}}, "utf-8"), "0163102J\xc3\xbcrgen\r\n");
    // One byte for the "ü", so 015 where UTF-8 above needs 016.
    EXPECT_EQ(qzXdtObjects::format_gdt({{"3102", "Jürgen"}}, "iso-8859-15"), "0153102J\xfcrgen\r\n");
    // The longest content the three digits allow.
    EXPECT_EQ(qzXdtObjects::format_gdt({{"3101", std::string(990, 'a')}}, "ascii").substr(0, 7), "9993101");
}

TEST(GdtWriter, RefusesWhatWouldBreakTheReceiversFile)
{
    // A CR LF inside a name would end its line, and the receiver would take the rest for a 3102
    // line of its own. U+0085 is a control character too, though it takes two bytes in UTF-8. The
    // explicit length 6 keeps the NUL in the string, which would otherwise end at "Me". Input has
    // to be UTF-8 whatever the target encoding is.
    const std::vector<std::tuple<std::string, std::string, std::string>> refused{
        {"Meier\r\n0133102Eve", "cp850", "control character U+000D"},
        {"Meier\n", "cp850", "control character U+000A"},
        {"Mei\ter", "cp850", "control character U+0009"},
        {std::string("Me\0ier", 6), "cp850", "control character U+0000"},
        {"Mei\u0085er", "utf-8", "control character U+0085"},
        {std::string(991, 'a'), "cp850", "991 bytes"},
        {repeat("ä", 496), "utf-8", "992 bytes"},  // 496 characters, but bytes count
        {"Łukasz", "cp850", "U+0141 cannot be written in cp850"},
        {"M\xfcller", "cp850", "not valid UTF-8"},
    };
    for (const auto& [content, encoding, why] : refused) {
        try {
            qzXdtObjects::format_gdt({{"8000", "6301"}, {"3101", content}}, encoding);
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << content;
        } catch (const cGdtFieldError& e) {
            // The error names the field at fault, not the good 8000 line in front of it.
            EXPECT_EQ(e.field(), "3101");
            EXPECT_NE(std::string(e.what()).find("GDT field 3101"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
    // The third character is the letter O, not a zero: field numbers are checked like contents.
    // The unknown encoding on the next line is no field's fault and so has another exception type.
    EXPECT_THROW(qzXdtObjects::format_gdt({{"31O1", "Meier"}}, "cp850"), cGdtFieldError);
    EXPECT_THROW(qzXdtObjects::format_gdt({{"3101", "Meier"}}, "ebcdic"), std::invalid_argument);
}

TEST_F(Xdt, ExportWritesThePersonAndReadsBack)
{
    // Sets the reader and the writer that export_as_gdt() and get_person_from_xdt() of the person
    // module rely on below.
    qzXdtObjects::install();
    const auto pk = add_person("Jürgen", "Müller", "m", "1970-02-01 11:11:11+01");
    const auto bare = add_person("Ida", "Ohnedatum", std::nullopt, std::nullopt);
    auto person = qzPerson::cIdentity::load_existing(pk);
    person.add_external_id("Praxis-ID", "P-42", {.issuer = "EKG"});
    cScratchDir dir;
    const auto file = dir / "current-patient.gdt";

    person.export_as_gdt(file, {.encoding = "cp850"});
    const std::string id = std::to_string(pk);
    // With no identifier type asked for, 3000 carries the database key and 6333 says "internal".
    // The names are spelt in cp850 bytes because line() counts what it is given. The stored time
    // of day is not written, only 01021970.
    EXPECT_EQ(slurp(file), line("8000", "6301") + line("9218", "2.10") + line("3000", id) +
                               line("3101", "M\x81ller") + line("3102", "J\x81rgen") + line("3103", "01021970") +
                               line("3110", "1") + line("6330", "Quorel::9206::encoding") + line("6331", "cp850") +
                               line("6332", "Quorel::3000::source") + line("6333", "internal"));
    // What we write, we read: the same person is the one candidate.
    const auto back = qzPerson::get_person_from_xdt(file, {.encoding = "cp850"});
    qzPerson::cDTO_person dto = back;
    auto candidates = dto.get_candidate_identities();
    ASSERT_EQ(candidates->size(), 1u);
    // The file has only the day, while the stored date of birth has 11:11:11 as its time, so the
    // lookup has to match by day.
    EXPECT_EQ(candidates->front().ID(), pk);

    person.export_as_gdt(file, {.encoding = "iso-8859-15", .external_id_type = "Praxis-ID"});
    const std::string with_id = slurp(file);
    // With a type given, 3000 holds the value of that identifier and 6333 its type, in place of
    // the key and "internal".
    EXPECT_NE(with_id.find(line("3000", "P-42")), std::string::npos);
    EXPECT_NE(with_id.find(line("6333", "Praxis-ID")), std::string::npos);
    person.export_as_gdt(file, {.encoding = "iso-8859-15", .external_id_type = "Versichertennummer"});
    // Eight of the usual eleven fields: 3000, 6332 and 6333 go together, so no source is named for
    // an identifier that is not there.
    EXPECT_EQ(fields_of(slurp(file)),
              (std::vector<std::string>{"8000", "9218", "3101", "3102", "3103", "3110", "6330", "6331"}))
        << "without an identifier of the type, neither it nor its source";

    // A new file is the user's alone; a replaced one keeps who may read it,
    // so that a device program reading it as another user still can.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Widened to 0640 by hand, so that the next export shows whether replacing the file resets it.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    person.export_as_gdt(file, {.encoding = "cp850"});
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The listing covers the whole directory, so a temporary file under another name would show up
    // as well.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"current-patient.gdt"})) << "no temporary file left";

    // No date of birth and no gender: the lines are left out, not made up.
    auto ida = qzPerson::cIdentity::load_existing(bare);
    ida.export_as_gdt(dir / "ida.gdt", {.encoding = "cp850"});
    EXPECT_EQ(fields_of(slurp(dir / "ida.gdt")),
              (std::vector<std::string>{"8000", "9218", "3000", "3101", "3102", "6330", "6331", "6332", "6333"}));
    // Clears what install() set in the person module, for the tests that follow. The exports below
    // call qzXdtObjects directly and do not need it.
    qzPerson::set_gdt_writer({});
    qzPerson::set_xdt_person_reader({});

    // The main menu's export: into a directory of the user's own, made on
    // first use, overwritten on the next.
    const auto written = qzXdtObjects::export_current_patient_gdt(person);
    EXPECT_EQ(written, _home / "quorel" / "export" / "xDT" / "current-patient.gdt");
    // A directory the export makes itself is for its owner only, 0700.
    EXPECT_EQ(fs::status(written.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fields_of(slurp(written)).size(), 11u);
    // The path is the same for each patient, so the file holds the one exported last; the next
    // check finds Ida's name in it.
    EXPECT_EQ(qzXdtObjects::export_current_patient_gdt(ida), written);
    EXPECT_NE(slurp(written).find(line("3101", "Ohnedatum")), std::string::npos);
}

// A practice that shares the export folder with a device program reading
// it under another account: a link to that folder, or the folder itself,
// keeps its modes.
TEST_F(Xdt, AnExportFolderThatExistsKeepsItsModesAlsoThroughALink)
{
    auto person = qzPerson::cIdentity::load_existing(add_person("Ida", "Link", "f", "1970-02-01 11:11:11+01"));
    const auto export_dir = qzXdtObjects::default_gdt_export_dir();
    const auto shared = _home / "shared-with-device";
    // Mode 0750, wider than the 0700 that the export gives a directory it creates, so a reset
    // would be seen.
    const auto group_readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "a link to the folder" : "the folder itself");
        std::error_code ec;
        // For a link, remove_all removes the link and not what it points to. The second round
        // therefore has to clear the shared folder separately.
        fs::remove_all(export_dir, ec);
        fs::remove_all(shared, ec);
        // Makes the parents only; the last part of the path must be left for the link or folder
        // that this round puts there.
        fs::create_directories(export_dir.parent_path());
        const auto target = linked ? shared : export_dir;
        fs::create_directory(target);
        // Set separately, because the umask may take bits away from a directory when it is
        // created.
        fs::permissions(target, group_readable);
        if (linked) fs::create_directory_symlink(shared, export_dir);

        const auto written = qzXdtObjects::export_current_patient_gdt(person);
        EXPECT_TRUE(fs::exists(target / "current-patient.gdt"));
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, group_readable);
        // Writing must go through the link, not replace it with a directory, or the device program
        // would go on looking in the shared folder for files that never arrive.
        EXPECT_EQ(fs::is_symlink(export_dir), linked);
        EXPECT_NE(slurp(written).find(line("3101", "Link")), std::string::npos);
    }
}

TEST_F(Xdt, ARefusedExportLeavesTheOldFileAndNoOther)
{
    const auto pk = add_person("Łukasz", "Nowak", "m", "1980-05-01 11:11:11+01");
    auto person = qzPerson::cIdentity::load_existing(pk);
    cScratchDir dir;
    const auto file = dir / "current-patient.gdt";
    // This text is no GDT, so even a truncated or half-written file would differ from it.
    spit(file, "the previous patient");
    try {
        qzXdtObjects::export_as_gdt(person, file, {.encoding = "cp850"});
        ADD_FAILURE() << "Ł has no cp850 form";
    } catch (const cGdtFieldError& e) {
        // 3102 is the first name; "Nowak" in 3101 can be written in cp850 and is not blamed.
        EXPECT_EQ(e.field(), "3102");
    }
    // The refusal comes from a character in the middle of the data, yet the old file must still be
    // whole. The directory listing then shows that nothing else was left behind.
    EXPECT_EQ(slurp(file), "the previous patient");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"current-patient.gdt"});
    // Given a path of the caller's choosing, the export does not create directories. UTF-8 can
    // write the "Ł", so the missing directory is the only cause of failure left.
    EXPECT_THROW(qzXdtObjects::export_as_gdt(person, dir / "no-such-dir" / "x.gdt", {.encoding = "utf-8"}),
                 std::system_error);
}

TEST_F(Xdt, AHandWrittenRequestFindsTheRightPerson)
{
    // Taken before the three persons are added, hence the + 3 in the comparison below.
    const auto persons_before = count("SELECT count(*) FROM dem.identity");
    const auto juergen = add_person("Jürgen", "Müller", "m", "1970-02-01 11:11:11+01");
    // These two differ from the wanted person in one point each, so a lookup that ignored the year
    // of birth or the gender would return more than one candidate.
    add_person("Jürgen", "Müller", "m", "1971-02-01 11:11:11+01");  // another date of birth
    add_person("Jürgen", "Müller", "f", "1970-02-01 11:11:11+01");  // another gender
    auto dto = qzXdtObjects::read_person_from_xdt(fixture("gdt6301_cp437.gdt"));
    // Creating is allowed here, so the count below also shows that the match was preferred to a
    // new person.
    auto found = dto.get_candidate_identities(true);
    // The optional is checked before it is dereferenced; both checks are fatal because front()
    // needs an element.
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().ID(), juergen);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity"), persons_before + 3) << "nobody was created";

    // Unknown to the practice: created with the file's address.
    auto renee = qzXdtObjects::read_person_from_xdt(fixture("bdt_two_patients.bdt"));
    auto created = renee.get_candidate_identities(true);
    ASSERT_EQ(created->size(), 1u);
    // Exactly one row under the decoded names: the ISO 8859-1 bytes of the file were stored as
    // proper text, and the person only once.
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_person_names WHERE firstnames = 'Renée' AND lastnames = 'Weiß'"), 1);
}
