// The FreeDiams coupling against the schema and the stand-in front end:
// the version, the exchange-in file (escaping, patient data, allergies),
// the prescription file (only approved entries, pooling), reading a result
// as drugs, archiving the printed prescription (only PDFs inside the
// exchange directory), failed runs, and the registry.

#include "test_drugdb_support.hpp"

#include "qzTestPipes.hpp"

#include "qzDocuments.hpp"
#include "qzDrugDataSources.hpp"
#include "qzMMI.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <thread>

using namespace qzDrugDataSources;
using qzMedication::cSubstanceIntakeEntry;
using testing::HasSubstr;
using testing::Not;

namespace {

// Two compositions of link 1 (the second of nature FT wins), one of link
// 2 with an INN only, a textual drug FreeDiams did not know, and the
// printed PDF inside the exchange directory.
const std::string k_result = R"(<?xml version="1.0" encoding="UTF-8"?>
<FreeDiams>
  <DrugsDatabaseName drugUidName="CIS"> FR_AFSSAPS </DrugsDatabaseName>
  <FullPrescription version="0.5.0">
    <Prescription><Drug_UID>-1</Drug_UID><TextualDrugName>Kamillentee</TextualDrugName></Prescription>
    <Prescription>
      <Drug_UID> 61266250 </Drug_UID>
      <DrugName>AUGMENTIN 500 mg, comprimé, )</DrugName>
      <DrugForm> comprimé </DrugForm>
      <DrugATC>J01CR02</DrugATC>
      <Drug><Composition strenght="500 mg" molecularName="AMOXICILLINE TRIHYDRATEE" inn="AMOXICILLINE" nature="SA" natureLink="1"/></Drug>
      <Composition strenght="500 mg" molecularName="AMOXICILLINE" inn="AMOXICILLINE" nature="FT" natureLink="1"/>
      <Composition strenght="62,5 mg" molecularName="" inn="ACIDE CLAVULANIQUE" nature="SA" natureLink="2"/>
    </Prescription>
  </FullPrescription>
  <ExtraDatas><Printed file="@DIR@/rx.pdf"/></ExtraDatas>
</FreeDiams>
)";

// Gives the sample result without its list of printed files. The erased length runs from the
// opening tag through the last character of the closing one, so the rest stays well-formed.
std::string without_printed()
{
    std::string r = k_result;
    const auto from = r.find("<ExtraDatas>");
    const std::string end = "</ExtraDatas>";
    r.erase(from, r.find(end) + end.size() - from);
    return r;
}

// Gives the sample result with another printed file. The 12 is the length of the placeholder path,
// 5 for @DIR@, 1 for the slash and 6 for rx.pdf, so it has to change whenever that path in the
// sample does.
std::string with_printed(const std::string& file)
{
    std::string r = k_result;
    r.replace(r.find("@DIR@/rx.pdf"), 12, file);
    return r;
}

TEST(FreeDiamsFiles, StrengthGivesAmountAndUnit)
{
    struct cCase {
        const char* strength;
        const char* amount;
        const char* unit;
    };
    // The amount is the number at the very start, with at most one decimal mark, and the unit is
    // what remains once digits are dropped and blanks trimmed. So 5 mg/5 ml gives 5 and "mg/ ml",
    // and 1,5,5 mg gives 1,5 and ", mg". Text that does not start with a number gets the amount
    // 99999, and a missing unit becomes *?*. The decimal comma is kept as it is at this stage.
    const cCase cases[] = {
        {"2,5 mg", "2,5", "mg"}, {"mg", "99999", "mg"},       {"", "99999", "*?*"},
        {"10.25mg", "10.25", "mg"}, {" 500 ", "500", "*?*"}, {"5 mg/5 ml", "5", "mg/ ml"},
        {"1,5,5 mg", "1,5", ", mg"}, {"3. mg", "3", ". mg"}, {"mg 5", "99999", "mg"},
    };
    for (const auto& c : cases) {
        const auto s = parse_strength(c.strength);
        EXPECT_EQ(s.amount, c.amount) << "[" << c.strength << "]";
        EXPECT_EQ(s.unit, c.unit) << "[" << c.strength << "]";
    }
    // A hostile file may hold any run of digits; it must not exhaust the stack.
    const std::string digits(500000, '7');
    EXPECT_EQ(parse_strength(digits + " mg").amount.size(), digits.size());
    EXPECT_EQ(parse_strength(digits + " mg").unit, "mg");
}

TEST(FreeDiamsFiles, ResultGivesDrugsComponentsAndPrintedFiles)
{
    const auto r = parse_freediams_result(k_result);
    EXPECT_EQ(r.database_id, "FR_AFSSAPS");
    EXPECT_EQ(r.drug_uid_name, "CIS");
    // The sample holds two prescriptions, and the textual one comes first, so skipping it must not
    // end the reading.
    ASSERT_EQ(r.drugs.size(), 1u) << "the textual drug (Drug_UID -1) is skipped";
    const auto& d = r.drugs[0];
    EXPECT_EQ(d.uid, "61266250");
    // The name in the sample ends in a comma, a blank and a bracket; the stray comma and blank
    // before the bracket are removed.
    EXPECT_EQ(d.name, "AUGMENTIN 500 mg, comprimé)");
    EXPECT_EQ(d.form, "comprimé");
    EXPECT_EQ(d.atc, "J01CR02");
    // The three compositions carry the links 1, 1 and 2 and so collapse into two components. The
    // first of them sits inside a Drug element, the others directly in the prescription, and both
    // places are read.
    ASSERT_EQ(d.components.size(), 2u) << "one component per natureLink";
    EXPECT_EQ(d.components[0].substance, "AMOXICILLINE") << "the later FT composition replaces the first";
    EXPECT_EQ(d.components[1].substance, "ACIDE CLAVULANIQUE") << "the INN stands in for an empty molecular name";
    EXPECT_EQ(d.components[1].strength.amount, "62,5");
    // The composition that lost its place as a component stays in this list, so its molecular name
    // can still enter the catalogue on import.
    EXPECT_EQ(d.compositions.size(), 3u) << "every composition is kept for registering its substances";
    // The parser passes the path on as written; whether the file may be archived is decided later,
    // by prescribe().
    EXPECT_EQ(r.printed_files, std::vector<std::string>{"@DIR@/rx.pdf"});

    // A later composition that is not FT leaves the first one standing.
    const auto kept = parse_freediams_result(R"(<FreeDiams><FullPrescription><Prescription><Drug_UID>1</Drug_UID>
        <Composition strenght="1 g" molecularName="FIRST" natureLink="7" nature="SA"/>
        <Composition strenght="2 g" molecularName="SECOND" natureLink="7" nature="SA"/>
        </Prescription></FullPrescription></FreeDiams>)");
    // Indexing with at() throws when no drug was read, so an empty result fails the test instead
    // of reading past the end.
    ASSERT_EQ(kept.drugs.at(0).components.size(), 1u);
    EXPECT_EQ(kept.drugs[0].components[0].substance, "FIRST");
}

TEST(FreeDiamsFiles, ResultEntitiesAreNotExpandedAndBadFilesAreRefused)
{
    // Two kinds of entity are tried, one naming a file on disk and one with inline text; neither
    // may find its way into the drug name.
    const auto r = parse_freediams_result(R"(<?xml version="1.0"?>
<!DOCTYPE FreeDiams [ <!ENTITY leak SYSTEM "file:///etc/passwd"> <!ENTITY word "EXPANDED"> ]>
<FreeDiams><FullPrescription><Prescription><Drug_UID>7</Drug_UID>
<DrugName>&word;&leak; A &amp; B &lt;x&gt;</DrugName></Prescription></FullPrescription></FreeDiams>)");
    ASSERT_EQ(r.drugs.size(), 1u);
    EXPECT_THAT(r.drugs[0].name, Not(HasSubstr("EXPANDED")));
    // The account file named by the entity usually starts with a root entry, so this text would
    // show that it had been read.
    EXPECT_THAT(r.drugs[0].name, Not(HasSubstr("root:")));
    EXPECT_THAT(r.drugs[0].name, HasSubstr("A & B <x>")) << "the predefined entities are decoded";

    // Refusal covers empty text, text that is no XML, mismatched tags and well-formed XML with
    // another root element.
    for (const char* bad : {"", "not xml", "<FreeDiams><unclosed></FreeDiams>", "<Other/>"})
        EXPECT_THROW(parse_freediams_result(bad), qzDrugDataSources::cResultFileError) << "[" << bad << "]";
}

TEST(FreeDiamsFiles, ExchangeInEscapesEveryTextAndListsAllergies)
{
    // Names, one substance and the paths below carry quotes, ampersands or angle brackets, so each
    // must be escaped to come back unchanged from the parser.
    cFdPatientData p{.lastnames = "O'Neil & <Sons>",
                     .firstnames = "Zoë \"Z\"",
                     .uid = "42",
                     .dob = "1960/05/17",
                     .gender = "F",
                     .atc_allergies = {"J01CA04", "N02BA01"},
                     .atc_intolerances = {},
                     .inn_allergies = {"amoxicillin", "a&b"},
                     .inn_intolerances = {"lactose"},
                     .uid_allergies = {},
                     .uid_intolerances = {}};
    const std::string text = exchange_in_xml({.config_file = "/home/x/.quorel/freediams4qz.conf",
                                              .exchange_out = "/tmp/a&b <dir>/\"out\".xml",
                                              .print_dir = "/tmp/a&b <dir>",
                                              .edit_mode = "prescriber",
                                              .patient = p});
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n", 0), 0u) << text;
    pugi::xml_document doc;
    // Parsing the text first shows it is well-formed; the attributes read afterwards are already
    // unescaped and can be compared with the input.
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    const auto root = doc.child("FreeDiams_In");
    EXPECT_STREQ(root.attribute("version").value(), "0.5.0");
    EXPECT_STREQ(root.child("ExchangeOut").attribute("value").value(), "/tmp/a&b <dir>/\"out\".xml");
    EXPECT_STREQ(root.child("PrintOut").attribute("value").value(), "/tmp/a&b <dir>");
    EXPECT_STREQ(root.child("Ui").attribute("editmode").value(), "prescriber");
    const auto id = root.child("Patient").child("Identity");
    EXPECT_STREQ(id.attribute("lastnames").value(), "O'Neil & <Sons>");
    EXPECT_STREQ(id.attribute("firstnames").value(), "Zoë \"Z\"");
    // The entries of a list share one attribute, joined by semicolons in the order given.
    EXPECT_STREQ(root.child("Patient").child("ATCAllergies").attribute("value").value(), "J01CA04;N02BA01");
    EXPECT_STREQ(root.child("Patient").child("InnAllergies").attribute("value").value(), "amoxicillin;a&b");
    EXPECT_STREQ(root.child("Patient").child("ATCIntolerances").attribute("value").value(), "");

    const std::string anonymous = exchange_in_xml(
        {.config_file = "c", .exchange_out = "o", .print_dir = "p", .edit_mode = "select-only", .patient = std::nullopt});
    // Without a patient the whole element is left out, not written with empty attributes.
    EXPECT_THAT(anonymous, Not(HasSubstr("<Patient")));
}

class FreeDiams : public qzDrugDbTest::cDrugDbFixture {
protected:
    // The intakes of a patient: one of each kind the prescription file knows.
    struct cMeds {
        // The patient comes with the pks of four intakes, so a test can pick the kinds it needs by
        // name.
        cPatient p;
        std::int64_t fd_drug_intake, branded_intake, plain_intake, unapproved_intake;
    };
    // Makes a drug with a FreeDiams code, a branded drug without one, a plain substance and an
    // entry not approved of. The first three reach a prescription file, each in its own form.
    cMeds add_meds()
    {
        auto p = add_patient();
        const auto fd = add_drug("CLAMOXYL 1 g", "comprimé");
        // The code is stored with blanks around it on purpose, and the prescription file must hold
        // it trimmed. The middle part of the type, FR_AFSSAPS, is what appears there as
        // Drug_UID_type.
        dbo("UPDATE ref.branded_drug SET external_code = ' 60234100 ', external_code_type = "
            "'FreeDiams::FR_AFSSAPS::CIS' WHERE pk = $1",
            {std::to_string(fd)});
        const auto fd_comp = add_component(fd, add_substance("amoxicilline", "1", "g"));
        const auto beloc = add_drug("Beloc-Zok", "retard tablet");
        const auto beloc_comp = add_component(beloc, add_substance("metoprolol", "47.5", "mg"));
        // Each intake names either a component or a substance and passes nullopt for the other.
        // The order of these calls has to match the order of the fields in cMeds.
        return {p, add_intake(p, std::nullopt, fd_comp),
                add_intake(p, std::nullopt, beloc_comp, "schedule = '1-0-0'"),
                add_intake(p, add_substance("ramipril", "5", "mg"), std::nullopt,
                           "preparation = 'tablet', schedule = '0-0-1'"),
                add_intake(p, add_substance("secretum", "1", "mg"), std::nullopt,
                           "preparation = 'drops', intake_is_approved_of = false")};
    }
    // Loads the entries in the order of the pks given, so a test decides both which intakes are
    // passed on and in which sequence.
    std::vector<cSubstanceIntakeEntry> entries(const std::vector<std::int64_t>& pks)
    {
        std::vector<cSubstanceIntakeEntry> out;
        for (auto pk : pks) out.push_back(cSubstanceIntakeEntry::load_existing(pk));
        return out;
    }
};

TEST_F(FreeDiams, VersionComesFromTheFrontEndAndAMissingOneRunsNothing)
{
    cFreeDiamsInterface fd;
    ASSERT_TRUE(fd.path_to_binary.has_value());
    EXPECT_EQ(*fd.path_to_binary, (qzDrugDbTest::k_standins / "freediams").string()) << "found through PATH";
    EXPECT_EQ(fd.get_data_source_version(), "0.5.4");
    // The row made for the data source must carry the version the front end reported, not a fixed
    // one.
    const auto source = fd.create_data_source_entry();
    EXPECT_EQ(dbo("SELECT version || '|' || name_short || '|' || lang FROM ref.data_source WHERE pk = $1",
                  {std::to_string(source)}),
              "0.5.4|FreeDiams|fr");

    // PATH is cut before the second interface is made, because path_to_binary is already filled
    // after construction.
    standins_on_path(false);
    cFreeDiamsInterface missing;
    EXPECT_FALSE(missing.path_to_binary.has_value());
    EXPECT_EQ(missing.get_data_source_version(), std::nullopt);
    // With no program found, a start is answered with false and an import with a failed result;
    // neither throws.
    EXPECT_FALSE(missing.switch_to_frontend(true));
    EXPECT_FALSE(missing.import_drugs().ok());

    // A custom path is the last place tried.
    missing.custom_path_to_binary = (qzDrugDbTest::k_standins / "freediams").string();
    // The same object answers now, so the program is searched for again when the version is asked
    // for, not only once at construction.
    EXPECT_EQ(missing.get_data_source_version(), "0.5.4");
}

TEST_F(FreeDiams, ImportBringsTheChosenDrugsWithTheirComponentsIntoTheCatalogue)
{
    set("QZ_FD_RESULT", k_result);
    cFreeDiamsInterface fd;
    const auto imported = fd.import_drugs();
    ASSERT_TRUE(imported.ok()) << imported.message();
    ASSERT_EQ(imported.value().drugs.size(), 1u);
    auto drug = imported.value().drugs[0];
    // The payload is read again so that the checks below see the row as stored in the database.
    drug.refetch_payload();
    EXPECT_EQ(drug.brand(), "AUGMENTIN 500 mg, comprimé)");
    EXPECT_EQ(drug.preparation(), "comprimé");
    EXPECT_EQ(drug.external_code(), "61266250");
    // The type is put together from a fixed prefix, the database name and the name of its drug
    // identifier, so codes from different databases can be told apart.
    EXPECT_EQ(drug.external_code_type(), "FreeDiams::FR_AFSSAPS::CIS");
    EXPECT_FALSE(drug.payload()["is_fake_brand"].as_bool());
    EXPECT_EQ(drug.payload()["atc"].as_text(), "J01CR02");
    std::vector<std::string> components;
    // Each component is flattened to one text. The strength read as 62,5 comes back as 62.5, so
    // the decimal comma was converted on the way into the database.
    for (const auto& s : drug.components_as_substances())
        components.push_back(s.payload()["description"].as_text() + " " + s.payload()["amount"].to_text() +
                             s.payload()["unit"].as_text());
    EXPECT_THAT(components, testing::UnorderedElementsAre("AMOXICILLINE 500mg", "ACIDE CLAVULANIQUE 62.5mg"));
    EXPECT_EQ(count("SELECT count(*) FROM ref.consumable_substance WHERE description = 'AMOXICILLINE TRIHYDRATEE'"),
              1)
        << "every molecular name is registered as substance";
    // The drug known only as text gets no row in the catalogue, in line with the parser skipping
    // it.
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE description = 'Kamillentee'"), 0);

    // The same selection again finds the drug instead of making a second.
    cFreeDiamsInterface again;
    // The steering variable still holds the same result, so this import meets a drug whose code is
    // already stored, and the count has to stay at one.
    ASSERT_TRUE(again.import_drugs().ok());
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE external_code = '61266250'"), 1);
}

TEST_F(FreeDiams, AFailedRunImportsNothingEvenWhenAResultWasLeft)
{
    set("QZ_FD_RESULT", k_result);
    set("QZ_STANDIN_EXIT", "3");
    cFreeDiamsInterface fd;
    EXPECT_FALSE(fd.switch_to_frontend(true));
    const auto imported = fd.import_drugs();
    EXPECT_FALSE(imported.ok());
    EXPECT_FALSE(imported.message().empty());
    // The list of last imported drugs stays empty too, so a caller cannot pick up drugs from a run
    // that failed.
    EXPECT_TRUE(fd.last_imported().empty());
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE external_code = '61266250'"), 0);

    // A run that ends well but leaves a broken result says so to the caller.
    ::unsetenv("QZ_STANDIN_EXIT");
    set("QZ_FD_RESULT", "<FreeDiams><FullPrescription>");
    cFreeDiamsInterface broken;
    // A failed run comes back as a result that is not ok, but an unreadable file throws, so
    // callers of import_drugs have to handle both.
    EXPECT_THROW(broken.import_drugs(), qzDrugDataSources::cResultFileError);
}

// What lies under a result file's name is read only as a regular file of
// bounded size: a huge file is refused naming the limit before it is read,
// a FIFO without waiting on it.
TEST_F(FreeDiams, AResultFileBeyondTheLimitOrNoRegularFileIsRefusedUnread)
{
    const auto huge = write("huge.xml", "");
    // Growing an empty file sets its size without writing that much data. One byte over the
    // constant tests the limit at its edge.
    fs::resize_file(huge, qzDrugDataSources::k_max_result_file_bytes + 1);
    qzTestPipes::cFifo fifo(_out / "pipe.xml");
    struct cCase {
        fs::path file;
        std::string said;
    };
    cFreeDiamsInterface fd;
    for (const auto& c : {cCase{huge, "is larger than 16 MiB"}, cCase{fifo.path(), "is not a regular file"}}) {
        SCOPED_TRACE(c.file.string());
        // Both ways of reading a result file are tried, since each has to apply the same checks
        // before it opens the file.
        for (const bool as_prescription : {false, true}) {
            // A try block is used instead of EXPECT_THROW because the message is examined too; it
            // must name the file and the reason.
            try {
                if (as_prescription)
                    fd.import_fd2qz_file_as_prescription(c.file);
                else
                    fd.import_fd2qz_file_as_drugs(c.file);
                // Reached only if the import returned without throwing, which counts as a failure.
                ADD_FAILURE() << "read";
            } catch (const qzDrugDataSources::cResultFileError& e) {
                const std::string msg = e.what();
                EXPECT_NE(msg.find(c.file.string()), std::string::npos) << msg;
                EXPECT_NE(msg.find(c.said), std::string::npos) << msg;
            }
        }
    }
    EXPECT_FALSE(fifo.released()) << "the FIFO was waited on";
    // No row for the data source exists, so the files were refused before anything was written to
    // the database.
    EXPECT_EQ(count("SELECT count(*) FROM ref.data_source WHERE name_short = 'FreeDiams'"), 0);
}

TEST_F(FreeDiams, ExchangeInCarriesThePatientAndTheKindsOfAllergies)
{
    const auto pk = add_person("Zoë <\"&>", "O'Neil & Sons", "tf", "1960-05-17");
    const auto enc = add_encounter(pk, "1 hour");
    // The patient is put together by hand, since the names, the gender and the date of birth have
    // to be known for the checks.
    cPatient p{pk, enc, add_episode(enc, "allergies")};
    // Both entries are of type sensitivity, so they belong in the intolerance lists and the
    // allergy lists stay empty. The first has an ATC code and a substance code, the second
    // neither, so penicillin appears by name alone.
    add_allergy(p, "sensitivity", "lactose", "A06AD11", "L-77");
    add_allergy(p, "sensitivity", "penicillin", std::nullopt, std::nullopt);
    set("QZ_FD_SEEN", (_out / "in.xml").string());
    cFreeDiamsInterface fd;
    fd.patient = patient_object(pk);
    // The call waits for the front end to end, so the copy of the exchange file is there to load
    // afterwards.
    ASSERT_TRUE(fd.switch_to_frontend(true));

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((_out / "in.xml").c_str()));
    const auto root = doc.child("FreeDiams_In");
    EXPECT_STREQ(root.child("Ui").attribute("editmode").value(), "select-only");
    EXPECT_EQ(root.child("ExchangeOut").attribute("value").value(), fd.prescription_file().string());
    EXPECT_EQ(root.child("PrintOut").attribute("value").value(), fd.exchange_dir().string())
        << "the front end prints where the printed prescription is archived from";
    const auto pat = root.child("Patient");
    EXPECT_STREQ(pat.child("Identity").attribute("firstnames").value(), "Zoë <\"&>");
    EXPECT_STREQ(pat.child("Identity").attribute("lastnames").value(), "O'Neil & Sons");
    EXPECT_EQ(pat.child("Identity").attribute("uid").value(), std::to_string(pk));
    // The stored date 1960-05-17 is written with slashes between its parts.
    EXPECT_STREQ(pat.child("Identity").attribute("dob").value(), "1960/05/17");
    // The gender tf is written as H here, while the arriba file writes it as 2, so the two
    // mappings are separate.
    EXPECT_STREQ(pat.child("Identity").attribute("gender").value(), "H");
    for (const char* empty : {"ATCAllergies", "InnAllergies", "DrugsUidAllergies"})
        EXPECT_STREQ(pat.child(empty).attribute("value").value(), "") << empty;
    EXPECT_STREQ(pat.child("ATCIntolerances").attribute("value").value(), "A06AD11");
    // The order of the two names is left open, so either is accepted.
    EXPECT_THAT(std::string(pat.child("InnIntolerances").attribute("value").value()),
                testing::AnyOf("lactose;penicillin", "penicillin;lactose"));
    EXPECT_STREQ(pat.child("DrugsUidIntolerances").attribute("value").value(), "L-77");
}

TEST_F(FreeDiams, PrescriptionFileHoldsOnlyApprovedEntries)
{
    auto m = add_meds();
    set("QZ_FD_SEEN_RX", (_out / "rx.xml").string());
    set("QZ_FD_RESULT", k_result);
    cFreeDiamsInterface fd;
    fd.patient = patient_object(m.p.pk);
    fd.reviewer = _staff;
    // Without entries the patient's current medication is written.
    fd.prescribe();

    const std::string rx = slurp(_out / "rx.xml");
    // This declaration has blanks around its equals signs, unlike the one in the exchange-in file,
    // so the two writers cannot share it unchanged.
    EXPECT_EQ(rx.rfind("<?xml version = \"1.0\" encoding = \"UTF-8\"?>", 0), 0u) << rx;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(rx.c_str())) << rx;
    const auto root = doc.child("FreeDiams");
    EXPECT_STREQ(root.child_value("DrugsDatabaseName"), "FR_AFSSAPS");
    std::vector<std::string> textual;
    int fd_drugs = 0;
    for (auto e : root.child("FullPrescription").children("Prescription")) {
        // Only drugs with a FreeDiams code are written with a name and an identifier. The others
        // go in as text, marked True with a capital letter.
        if (std::string(e.child_value("IsTextual")) == "True") {
            textual.push_back(e.child_value("TextualDrugName"));
        } else {
            ++fd_drugs;
            EXPECT_STREQ(e.child_value("DrugName"), "CLAMOXYL 1 g");
            EXPECT_STREQ(e.child_value("Drug_UID"), "60234100");
            EXPECT_STREQ(e.child_value("Drug_UID_type"), "FR_AFSSAPS");
        }
    }
    EXPECT_EQ(fd_drugs, 1);
    // Both textual forms are fixed down to the blanks. A plain substance puts its preparation in
    // brackets and has a blank before Take, while a branded drug lists its components on indented
    // lines and has none.
    EXPECT_THAT(textual, testing::UnorderedElementsAre("ramipril 5mg (tablet)\n Take: 0-0-1",
                                                       "Beloc-Zok retard tablet\n  metoprolol 47.5mg\nTake: 1-0-0"));
    EXPECT_THAT(rx, Not(HasSubstr("secretum"))) << "an entry not approved of never reaches the file";

    // Given entries are written instead, still only the approved ones.
    set("QZ_FD_RESULT", "");
    cFreeDiamsInterface given;
    given.check_interactions(entries({m.unapproved_intake, m.plain_intake}));
    // The file is read from the interface itself, because the check does not wait for the front
    // end and a copy made by that might not exist yet.
    const auto written = slurp(given.prescription_file());
    EXPECT_THAT(written, HasSubstr("ramipril"));
    EXPECT_THAT(written, Not(HasSubstr("secretum")));
}

TEST_F(FreeDiams, ACheckOfOneEntryOrNoneDoesNothing)
{
    auto m = add_meds();
    set("QZ_FD_SEEN", (_out / "in.xml").string());
    cFreeDiamsInterface fd;
    // An interaction takes at least two entries, so with one or none the call returns before it
    // writes a file.
    fd.check_interactions(entries({m.plain_intake}));
    fd.check_interactions({});
    fd.show_info_on_drug(std::nullopt);
    // An empty text means that the file is absent or still empty.
    EXPECT_EQ(slurp(fd.prescription_file()), "");
    EXPECT_EQ(slurp(fd.exchange_in_file()), "") << "the front end was not started";
}

TEST_F(FreeDiams, PrintedPdfInsideTheExchangeDirectoryIsArchivedWithTheResult)
{
    auto m = add_meds();
    set("QZ_FD_RESULT", k_result);
    set("QZ_FD_PDF", "rx.pdf");
    cFreeDiamsInterface fd;
    fd.patient = patient_object(m.p.pk);
    fd.reviewer = _staff;
    // The drugs returned come from the result the front end left, not from the entries passed in,
    // so AUGMENTIN comes back although ramipril was given.
    const auto drugs = fd.prescribe(entries({m.plain_intake}));
    ASSERT_EQ(drugs.size(), 1u);
    EXPECT_EQ(drugs[0].external_code(), "61266250");

    qzDocuments::cDocumentFolder folder(m.p.pk);
    auto doc = folder.get_latest_freediams_prescription();
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->type(), "prescription");
    auto parts = doc->parts();
    // The parts are sorted by their sequence index, so the checks do not depend on the order in
    // which they were loaded.
    std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.seq_idx() < b.seq_idx(); });
    ASSERT_EQ(parts.size(), 2u);
    // The PDF comes first and is assigned to the staff member set as reviewer; the result XML
    // follows under a fixed file name.
    EXPECT_EQ(parts[0].pk_intended_reviewer().value(), _staff);
    EXPECT_EQ(parts[1].filename().value_or(""), "freediams-prescription.xml");
    const auto pdf = parts[0].export_to_file();
    ASSERT_TRUE(pdf);
    // The part is exported and its first bytes are compared, which shows that the PDF's content
    // was stored and not just a row for it.
    EXPECT_EQ(slurp(*pdf).rfind("%PDF-", 0), 0u);
    // The document is filed under the default medication history episode, of which there must be
    // exactly one, and it must be closed.
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE description = $1 AND NOT is_open",
                    {qzMedication::default_medication_history_episode()}),
              1);

    // The next prescription without entries starts from this one.
    set("QZ_FD_SEEN_RX", (_out / "rx.xml").string());
    set("QZ_FD_PDF", "");
    // A new interface has no memory of the first run, so what it writes can only come from the
    // archived document.
    cFreeDiamsInterface next;
    next.patient = patient_object(m.p.pk);
    next.prescribe();
    // AUGMENTIN is in none of the patient's intakes, so its presence shows that the archived
    // result was used in place of the current medication.
    EXPECT_THAT(slurp(_out / "rx.xml"), HasSubstr("AUGMENTIN"));
}

TEST_F(FreeDiams, OnlyPdfFilesInsideTheExchangeDirectoryAreArchived)
{
    auto m = add_meds();
    // The file outside looks like a real PDF, so its place is the only reason for refusing it.
    const auto outside = write("outside.pdf", "%PDF-1.4\n%%EOF\n");
    struct cCase {
        const char* what;
        std::string result;
        const char* pdf_name;  // what the stand-in writes into the exchange directory
    };
    // Each case breaks one condition: the result must name the file, and the file must exist, must
    // be a PDF by its content and must lie in the exchange directory after dots and links are
    // resolved.
    const cCase cases[] = {
        {"no printed file", without_printed(), "rx.pdf"},
        {"a PDF outside the exchange directory", with_printed(outside.string()), ""},
        {"a climb out of the exchange directory", with_printed("@DIR@/../../out/outside.pdf"), ""},
        {"a printed file that is no PDF", with_printed("@DIR@/notes.pdf"), "-"},
        {"a printed file that is missing", with_printed("@DIR@/gone.pdf"), ""},
        {"a link inside pointing outside", with_printed("@DIR@/link.pdf"), "@"},
    };
    for (const auto& c : cases) {
        set("QZ_FD_RESULT", c.result);
        set("QZ_FD_PDF", c.pdf_name);
        // A new interface brings its own exchange directory, so no file from the case before can
        // satisfy this one.
        cFreeDiamsInterface fd;
        // The names - and @ are markers: the first asks for plain text under a .pdf name, the
        // second for a link to the PDF outside. Both are put in place before prescribe() runs, as
        // it looks for them when the front end has ended.
        if (std::string(c.pdf_name) == "-") std::ofstream(fd.exchange_dir() / "notes.pdf") << "just text\n";
        if (std::string(c.pdf_name) == "@") fs::create_symlink(outside, fd.exchange_dir() / "link.pdf");
        fd.patient = patient_object(m.p.pk);
        fd.prescribe(entries({m.plain_intake}));
        // The patient is the same in all cases, so the count has to stay at zero throughout and
        // the label names the case that first raised it.
        EXPECT_EQ(count("SELECT count(*) FROM blobs.v_doc_med WHERE pk_patient = $1", {std::to_string(m.p.pk)}), 0)
            << c.what;
    }
}

TEST_F(FreeDiams, ExchangeFilesAreRemovedWithTheInterface)
{
    set("QZ_FD_RESULT", k_result);
    fs::path dir;
    {
        cFreeDiamsInterface fd;
        // The path is kept before the interface goes, because it cannot be asked for it
        // afterwards.
        dir = fd.exchange_dir();
        ASSERT_TRUE(fd.import_drugs().ok());
        EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all);
        // The result is still there after the import, so the files last as long as the interface
        // and not just for one run.
        EXPECT_TRUE(fs::exists(fd.prescription_file()));
    }
    EXPECT_FALSE(fs::exists(dir));
}

// An interaction check starts the front end without waiting, and the
// interface object goes with the user action; the front end reads the
// exchange files after that, and the directory goes when it ends.
TEST_F(FreeDiams, AFrontEndNotWaitedForKeepsItsExchangeFilesUntilItEnds)
{
    auto m = add_meds();
    const auto go = _out / "go";
    set("QZ_FD_WAIT_FOR", go.string());
    set("QZ_FD_SEEN", (_out / "in.xml").string());
    set("QZ_FD_SEEN_RX", (_out / "rx.xml").string());
    fs::path dir;
    {
        cFreeDiamsInterface fd;
        dir = fd.exchange_dir();
        // Two approved entries are passed because a check with fewer would not start the front
        // end.
        fd.check_interactions(entries({m.plain_intake, m.branded_intake}));
    }
    // The interface has been destroyed by now, so its destructor must have left the directory to
    // the running program.
    EXPECT_TRUE(fs::exists(dir)) << "the front end still runs";
    std::ofstream(go) << "go\n";
    bool gone = false;
    // The directory is looked for every 50 ms up to 1200 times, so the test gives up after about
    // 60 seconds instead of hanging.
    for (int i = 0; i < 1200 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gone = !fs::exists(dir);
    }
    EXPECT_TRUE(gone) << "removed once the front end has ended";
    // The copies in _out are read because the exchange directory is gone. They were made after the
    // interface was destroyed, so the files were still complete at that time.
    EXPECT_THAT(slurp(_out / "in.xml"), HasSubstr("<ExchangeOut"));
    EXPECT_THAT(slurp(_out / "rx.xml"), HasSubstr("ramipril")) << "the prescription file was there to read";
}

TEST_F(FreeDiams, RegistryOffersTheThreeCouplings)
{
    std::vector<std::string> names;
    for (const auto& e : drug_data_source_interfaces()) names.push_back(e.display_name);
    // The order is checked as well as the names, since ElementsAre compares position by position.
    EXPECT_THAT(names, testing::ElementsAre("Deutschland: Gelbe Liste/MMI (Windows)",
                                            "Deutschland: Gelbe Liste/MMI (WINE)", "FreeDiams (FR, US, CA, ZA)"));
    // The temporary interface lives until the end of this statement, so the pointer from the cast
    // is still valid when it is compared.
    EXPECT_NE(dynamic_cast<cFreeDiamsInterface*>(create_interface("FreeDiams (FR, US, CA, ZA)").get()), nullptr);
    auto wine = create_interface("Deutschland: Gelbe Liste/MMI (WINE)");
    EXPECT_NE(dynamic_cast<qzMMI::cGelbeListeWineInterface*>(wine.get()), nullptr);
    auto windows = create_interface("Deutschland: Gelbe Liste/MMI (Windows)");
    // A cast of a pointer gives null instead of throwing, which shows here that the Windows
    // coupling is not a kind of the WINE one.
    EXPECT_EQ(dynamic_cast<qzMMI::cGelbeListeWineInterface*>(windows.get()), nullptr);
    EXPECT_NE(dynamic_cast<qzMMI::cGelbeListeWindowsInterface*>(windows.get()), nullptr);
    // Only a full display name is accepted; a part of one gives a null pointer, which callers have
    // to check for.
    EXPECT_EQ(create_interface("MMI"), nullptr);
}

}  // namespace
