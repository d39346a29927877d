// The arriba coupling against the stand-in program: the start file (with
// and without patient, preferred name, unknown date of birth, escaping),
// the two arguments, a run without PDF, a failed run, a missing program,
// the result XML, and the private files going away with the object.

#include "test_drugdb_support.hpp"

#include "qzArriba.hpp"
#include "qzDispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

using namespace qzArriba;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

TEST(ArribaFiles, StartFileWithoutPatientHoldsOnlyTheIdleTimeout)
{
    const auto text = start_file_xml(std::nullopt, {.status = "/s.xml", .result_xml = "/r.xml", .result_pdf = "/r&<x>.pdf"});
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with the declaration and one blank line.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n", 0), 0u);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    const auto root = doc.child("konsultation");
    EXPECT_STREQ(root.attribute("version").value(), "1.1");
    EXPECT_EQ(std::string(root.attribute("xmlns").value()), k_start_namespace);
    // The child names are gathered in document order, so an empty patient element written by
    // mistake would show up here.
    std::vector<std::string> children;
    for (auto c : root.child("parameter").children()) children.push_back(c.name());
    EXPECT_THAT(children, ElementsAre("idle-timeout"));
    EXPECT_STREQ(root.child("parameter").child_value("idle-timeout"), "0");
    // The path holds & and angle brackets; reading it back unchanged through the parser shows that
    // it was escaped on writing.
    EXPECT_STREQ(root.child("speicherorte").child_value("ergebnis-pdf"), "/r&<x>.pdf");
}

TEST(ArribaFiles, PatientGendersDatesAndNames)
{
    // Each case pairs a patient with the texts expected in the file, where first name and
    // preferred name share one element.
    struct cCase {
        cStartPatient patient;
        const char* vorname;
        const char* geschlecht;
        const char* geburtsdatum;
    };
    using std::chrono::year, std::chrono::month, std::chrono::day;
    // A known date is written as day, month, year without separators, so 7 May 1960 becomes
    // 07051960, and an unknown one becomes 00009999. Genders f and tf give 2, m and tm give 1, and
    // h gives a question mark. A preferred name goes in brackets after the first name, but an
    // empty one is treated like none, so Kim stays Kim.
    const cCase cases[] = {
        {{"Anna", "Weber", "Ann", "f", year(1960) / 5 / 7}, "Anna (Ann)", "2", "07051960"},
        {{"Paul", "Berg", std::nullopt, "m", std::nullopt}, "Paul", "1", "00009999"},
        {{"Kim", "Roth", "", "h", year(2001) / 12 / 31}, "Kim", "?", "31122001"},
        {{"Alex", "Lang", std::nullopt, "tm", std::nullopt}, "Alex", "1", "00009999"},
        {{"Eve <\"&>", "O'Neil & Sons", std::nullopt, "tf", std::nullopt}, "Eve <\"&>", "2", "00009999"},
    };
    for (const auto& c : cases) {
        const auto text = start_file_xml(c.patient, {});
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(text.c_str())) << text;
        const auto param = doc.child("konsultation").child("parameter");
        EXPECT_STREQ(param.child_value("vorname"), c.vorname);
        EXPECT_EQ(param.child_value("nachname"), c.patient.lastnames);
        EXPECT_STREQ(param.child_value("geschlecht"), c.geschlecht) << c.patient.gender;
        EXPECT_STREQ(param.child_value("geburtsdatum"), c.geburtsdatum) << c.patient.firstnames;
        EXPECT_STREQ(param.child_value("idle-timeout"), "0");
    }
}

TEST(ArribaFiles, ResultXmlIsReadWithoutEntities)
{
    // The document declares its own entity x, which must not be replaced by its text, while the
    // predefined &lt; still has to be decoded.
    const auto r = qzArriba::parse_result_xml(R"(<!DOCTYPE e [<!ENTITY x "EXPANDED">]><ergebnis><risiko> 12 </risiko>
        <detail><wert>&x;3 &lt; 4</wert></detail></ergebnis>)");
    EXPECT_EQ(r.root, "ergebnis");
    ASSERT_EQ(r.values.size(), 2u);
    // The blanks around 12 are trimmed, and the key is the path below the root element, without
    // the root's own name.
    EXPECT_EQ(r.values[0], (std::pair<std::string, std::string>{"risiko", "12"}));
    // Nested elements are joined with a slash, and only the leaf with text gives a value, so
    // detail alone adds no entry.
    EXPECT_EQ(r.values[1].first, "detail/wert");
    EXPECT_THAT(r.values[1].second, testing::Not(HasSubstr("EXPANDED")));
    EXPECT_THAT(r.values[1].second, HasSubstr("3 < 4"));
    // A mismatched closing tag and an empty text both raise the same error type, so a caller has
    // one exception to handle for an unreadable result.
    EXPECT_THROW(qzArriba::parse_result_xml("<a><b></a>"), qzArriba::cResultFileError);
    EXPECT_THROW(qzArriba::parse_result_xml(""), qzArriba::cResultFileError);
}

class Arriba : public qzDrugDbTest::cDrugDbFixture {
protected:
    void SetUp() override
    {
        qzDrugDbTest::cDrugDbFixture::SetUp();
        // The base set-up may have stopped early, in which case _out is not ready for the paths
        // below.
        if (HasFatalFailure()) return;
        set("QZ_ARRIBA_ARGS", (_out / "args").string());
        set("QZ_ARRIBA_SEEN", (_out / "start.xml").string());
        // Listens for status messages while a test runs. The callback stores into this fixture and
        // records an empty text or false where a keyword is absent, so both vectors grow together
        // and the same index belongs to the same message.
        _status = std::make_unique<qzDispatcher::cConnection>(
            [this](const qzDispatcher::cKwargs& kw) {
                _messages.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or(""));
                _beeps.push_back(qzDispatcher::kw_get<bool>(kw, "beep").value_or(false));
            },
            qzDispatcher::cConnectOptions{.signal = "statustext"});
    }
    void TearDown() override
    {
        // The connection is dropped before the base teardown, because its callback holds a pointer
        // to this fixture and would go on recording.
        _status.reset();
        qzDrugDbTest::cDrugDbFixture::TearDown();
    }
    // Reads back one argument per line. A missing file gives an empty vector, since the first
    // getline already fails.
    std::vector<std::string> args()
    {
        std::vector<std::string> out;
        std::ifstream in(_out / "args");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::unique_ptr<qzDispatcher::cConnection> _status;
    std::vector<std::string> _messages;
    std::vector<bool> _beeps;
};

TEST_F(Arriba, RunForAPatientWritesTheStartFileAndFindsThePdf)
{
    const auto pk = add_person("Anna", "Weber", "f");  // no date of birth
    dbo("UPDATE dem.names SET preferred = 'Ann' WHERE id_identity = $1", {std::to_string(pk)});
    cArriba arriba;
    // The second argument asks for the command line pane and shows up as the second program
    // argument below.
    ASSERT_TRUE(arriba.run(patient_object(pk), true));
    EXPECT_EQ(*arriba.path_to_binary, (qzDrugDbTest::k_standins / "arriba").string());
    EXPECT_THAT(args(), ElementsAre("--file=" + arriba.start_file()->string(), "--show-cli-pane=true"));
    ASSERT_TRUE(arriba.pdf_result && arriba.xml_result);
    EXPECT_TRUE(fs::exists(*arriba.pdf_result));
    // The PDF is looked for beside the start file, in the private directory that goes away with
    // the object.
    EXPECT_EQ(arriba.pdf_result->parent_path(), arriba.start_file()->parent_path());
    EXPECT_THAT(arriba.pdf_result->filename().string(), testing::StartsWith("arriba2qz_result-"));

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((_out / "start.xml").c_str()));
    const auto param = doc.child("konsultation").child("parameter");
    EXPECT_STREQ(param.child_value("vorname"), "Anna (Ann)");
    EXPECT_STREQ(param.child_value("nachname"), "Weber");
    EXPECT_STREQ(param.child_value("geschlecht"), "2");
    EXPECT_STREQ(param.child_value("geburtsdatum"), "00009999");

    const auto result = arriba.read_result();
    EXPECT_EQ(result.root, "ergebnis");
    EXPECT_THAT(result.values, testing::Contains(std::pair<std::string, std::string>{"risiko", "12"}));
    // A run that succeeds must send no status message at all.
    EXPECT_TRUE(_messages.empty());

    // Without patient the stand-in runs all the same, and the pane stays hidden.
    cArriba anonymous;
    ASSERT_TRUE(anonymous.run(nullptr));
    EXPECT_EQ(args().back(), "--show-cli-pane=false");
    // Loading again replaces the earlier document, so the nodes checked next come from the second
    // run.
    ASSERT_TRUE(doc.load_file((_out / "start.xml").c_str()));
    EXPECT_FALSE(doc.child("konsultation").child("parameter").child("vorname"));
}

TEST_F(Arriba, ExitZeroWithoutPdfIsFalseAndNamesThePdf)
{
    set("QZ_ARRIBA_NO_PDF", "1");
    cArriba arriba;
    EXPECT_FALSE(arriba.run(nullptr));
    // The expected path stays set although no file was written there, because the message to the
    // user has to name it.
    ASSERT_TRUE(arriba.pdf_result);
    ASSERT_EQ(_messages.size(), 1u);
    EXPECT_THAT(_messages[0], HasSubstr(arriba.pdf_result->string()));
    // A missing PDF after exit code 0 is reported without a beep, unlike a failed run.
    EXPECT_FALSE(_beeps[0]);
}

TEST_F(Arriba, AFailedOrMissingProgramIsFalse)
{
    set("QZ_STANDIN_EXIT", "1");
    cArriba failing;
    EXPECT_FALSE(failing.run(nullptr));
    ASSERT_EQ(_messages.size(), 1u);
    EXPECT_EQ(_messages[0], "Cannot run [arriba] !");
    EXPECT_TRUE(_beeps[0]);

    ::unsetenv("QZ_STANDIN_EXIT");
    // PATH is cut before the next object is made, so its search for the program finds nothing.
    standins_on_path(false);
    // Arguments left by the failed run are removed first, so a file found at the end could only
    // come from a program started afterwards.
    fs::remove(_out / "args");
    cArriba missing;
    EXPECT_FALSE(missing.run(nullptr));
    EXPECT_FALSE(missing.path_to_binary.has_value());
    EXPECT_FALSE(fs::exists(_out / "args"));
}

TEST_F(Arriba, FilesGoAwayWithTheObject)
{
    // The path is declared outside the inner block because it has to outlive the object that owns
    // the directory.
    fs::path dir;
    {
        cArriba arriba;
        ASSERT_TRUE(arriba.run(nullptr));
        dir = arriba.start_file()->parent_path();
        // Masking with perms::all drops bits such as set-group-ID, so only the access rights are
        // compared; they must be 0700.
        EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
