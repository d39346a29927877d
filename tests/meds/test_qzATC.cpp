// The ATC catalogue: the DDD split of the data file's texts, the import of
// a small fixture catalogue through the owner's connection (all or nothing),
// and the look-ups over it.

#include "test_meds_support.hpp"

#include "qzATC.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace qzATC;

namespace {

namespace fs = std::filesystem;

// Checks the splitting of DDD texts on a table of cases that needs no database, then drives the
// import with small catalogues written to disk. Each import takes the path of a descriptor, which
// names the CSV file beside it, and the owner's connection. The tests then read the reference
// tables with plain SQL and through the look-up functions, so an import has to succeed before a
// look-up can find anything. The failure test keeps a copy of the rows from a good import and
// compares it after each failed one.
TEST(ATCDDDText, SplitsAmountUnitRouteAndComment)
{
    struct cCase {
        std::string text;
        cDDDParts expected;
    };
    // A text is split as a whole or not at all: what does not fit the pattern ends up unchanged in
    // the comment, with the other three parts empty. An amount of four digits before the comma
    // does not fit, so "1000 mg O" stays whole, while ",5 mg O" without a leading digit is split.
    const cCase cases[] = {
        {"1,5 g O", {"1,5", "g", "O", ""}},
        {"10 mg O,P", {"10", "mg", "O,P", ""}},
        {"0,5 mg P Depot", {"0,5", "mg", "P", "Depot"}},
        {"2 g P refers to ceftriaxone", {"2", "g", "P", "refers to ceftriaxone"}},
        {"30 U P", {"30", "U", "P", ""}},
        {"1000 mg O", {"", "", "", "1000 mg O"}},
        {"1000,5 mg O", {"", "", "", "1000,5 mg O"}},
        {"Combination product", {"", "", "", "Combination product"}},
        {",5 mg O", {",5", "mg", "O", ""}},
        {"5 mg O a\nb", {"", "", "", "5 mg O a\nb"}},  // a comment runs to the end of its line
        {"5 mg O,P,R refers to\tdepot", {"5", "mg", "O,P,R", "refers to\tdepot"}},
        {"", {"", "", "", ""}},
        // A catalogue line far longer than any DDD is read without a crash.
        {"1 mg O " + std::string(50000, 'x'), {"1", "mg", "O", std::string(50000, 'x')}},
    };
    // The message is cut to 80 characters because one case is over 50000 long.
    for (const auto& c : cases) EXPECT_EQ(split_ddd_text(c.text), c.expected) << c.text.substr(0, 80);
}

class ATCImport : public qzMedsTest::cMedsFixture {
protected:
    // The base class has to be set up first, since the directory is derived from its _home.
    void SetUp() override
    {
        qzMedsTest::cMedsFixture::SetUp();
        _dir = _home / "atc";
        fs::create_directories(_dir);
    }
    // Writes a CSV file and its descriptor, both named after the version, and returns the
    // descriptor's path. A second call with the same version overwrites both files. Without
    // complete_descriptor the short name is left out, which the import has to refuse.
    fs::path write_catalogue(const std::string& version, const std::string& csv, bool complete_descriptor = true)
    {
        // Binary mode keeps the bytes as given, the invalid one included. The temporary stream
        // closes at the end of the statement, so the file is complete before an import reads it.
        std::ofstream(_dir / ("atc-" + version + ".csv"), std::ios::binary) << csv;
        const auto ini = _dir / ("atc-" + version + ".conf");
        std::ofstream out(ini);
        out << "[atc]\n"
               "data file = atc-" << version << ".csv\n"
               "version = " << version << "\n"
               "language = en\n"
               "description = fixture catalogue\n"
               "url = https://example.org/atc\n"
               "long name = ATC/DDD fixture\n";
        if (complete_descriptor) out << "short name = ATC-fix\n";
        return ini;
    }
    fs::path _dir;
};

// Besides the header this holds six usable rows and an empty one. They cover a decimal comma, a
// missing DDD, a DDD with a comment, a group code (J07) and, in the last row, the byte 0xff, which
// cannot occur in UTF-8.
const char* const k_catalogue =
    "\"ATC code\",\"level\",\"name\",\"x\",\"DDD\"\n"
    "\"N02BE01\",\"5\",\"Paracetamol\",\"\",\"3 g O\"\n"
    "\"N02BE51\",\"5\",\"paracetamol, combinations excl. psycholeptics\",\"\",\"\"\n"
    "\"C01BD01\",\"5\",\"Amiodarone\",\"\",\"0,2 g O\"\n"
    "\"B01AC06\",\"5\",\"Acetylsalicylic acid\",\"\",\"4 mg O refers to tablets\"\n"
    "\"J07\",\"2\",\"VACCINES\",\"\",\"\"\n"
    "\"\",\"\",\"\",\"\",\"\"\n"
    "\"A10BA02\",\"5\",\"Metformin \xff\",\"\",\"2 g O\"\n";

TEST_F(ATCImport, ImportsTheCatalogueAndTheLookUpsReadIt)
{
    ASSERT_TRUE(atc_import(write_catalogue("2026", k_catalogue), owner_connection()));
    EXPECT_EQ(count("SELECT count(*) FROM ref.atc"), 6) << "header and empty line skipped";
    // The staging table is only a stopover: a finished import leaves no rows in it.
    EXPECT_EQ(count("SELECT count(*) FROM ref.atc_staging"), 0);
    EXPECT_EQ(*dbo("SELECT name_long || '|' || description || '|' || source || '|' || lang FROM ref.data_source "
                   "WHERE name_short = 'ATC-fix' AND version = '2026'"),
              "ATC/DDD fixture|fixture catalogue|https://example.org/atc|en");
    // The file's "0,2" has become the number 0.2.
    EXPECT_EQ(*dbo("SELECT ddd::text || ' ' || unit || ' ' || administration_route FROM ref.atc WHERE code = 'C01BD01'"),
              "0.2 g O");
    EXPECT_EQ(*dbo("SELECT comment FROM ref.atc WHERE code = 'B01AC06'"), "refers to tablets");
    // An empty DDD text is stored as NULL, which dbo() returns as nullopt.
    EXPECT_EQ(dbo("SELECT ddd FROM ref.atc WHERE code = 'N02BE51'"), std::nullopt);
    EXPECT_EQ(*dbo("SELECT term FROM ref.atc WHERE code = 'A10BA02'"), "Metformin \xef\xbf\xbd")
        << "an undecodable byte is replaced";

    // Blanks around the code are ignored.
    auto ddd = atc2ddd(" C01BD01 ");
    ASSERT_EQ(ddd.size(), 1u);
    EXPECT_EQ(ddd[0]["ddd"].to_text(), "0.2");
    // The code is in the catalogue, but a row without a DDD yields no result.
    EXPECT_TRUE(atc2ddd("N02BE51").empty());

    // The exact look-up ignores case but wants the whole name, so the combinations of N02BE51 are
    // found only by the fuzzy one below.
    auto exact = text2atc("PARACETAMOL");
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0]["atc_code"].as_text(), "N02BE01");
    EXPECT_FALSE(exact[0]["is_group_code"].as_bool());
    auto fuzzy = text2atc("paracetamol", true);
    ASSERT_EQ(fuzzy.size(), 2u);
    EXPECT_EQ(fuzzy[1]["atc_code"].as_text(), "N02BE51");
    auto group = text2atc("vaccines");
    ASSERT_EQ(group.size(), 1u);
    EXPECT_TRUE(group[0]["is_group_code"].as_bool());

    // A drug's own code is found too, without group flag or source.
    add_drug("aspirin", "tablet", "B01AC06");
    // No catalogue term reads "aspirin" (B01AC06 is listed as acetylsalicylic acid), so the one
    // hit can only come from the drug.
    auto drug = text2atc("ASPIRIN");
    ASSERT_EQ(drug.size(), 1u);
    EXPECT_EQ(drug[0]["atc_code"].as_text(), "B01AC06");
    EXPECT_TRUE(drug[0]["pk_data_source"].is_null());

    auto all = get_reference_atcs();
    // Still six: the drug's code does not count as a reference entry. Without an argument the list
    // is sorted by code, which puts A10BA02 first.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all.front()["atc"].as_text(), "A10BA02");
    EXPECT_EQ(get_reference_atcs("atc desc").front()["atc"].as_text(), "N02BE51");
    // The order is given as text, and one that is not accepted throws instead of reaching the
    // database.
    EXPECT_THROW(get_reference_atcs("term; drop table ref.atc"), std::invalid_argument);

    // The catalogue now answers the name look-up of new substances.
    EXPECT_EQ(propagate_atc("amiodarone", std::nullopt), "C01BD01");
}

TEST_F(ATCImport, AFailureInTheMiddleLeavesThePreviousCatalogue)
{
    ASSERT_TRUE(atc_import(write_catalogue("2026", k_catalogue), owner_connection()));
    // The source's key is kept too, to show that the failed import did not delete the source and
    // register it anew.
    const auto source = *dbo("SELECT pk FROM ref.data_source WHERE name_short = 'ATC-fix'");
    const auto before = dbo_column("SELECT code || ':' || term FROM ref.atc ORDER BY code");

    // The same version again, broken after its first rows: a row without a
    // code cannot go into the catalogue.
    const std::string broken = "\"ATC code\",\"level\",\"name\",\"x\",\"DDD\"\n"
                               "\"N02BE01\",\"5\",\"Paracetamol (new)\",\"\",\"3 g O\"\n"
                               "\"\",\"5\",\"nameless\",\"\",\"1 g O\"\n";
    // The first row is valid and would rename N02BE01 to "Paracetamol (new)". The comparison below
    // therefore also fails if the rows before the bad one were kept.
    EXPECT_ANY_THROW(atc_import(write_catalogue("2026", broken), owner_connection()));
    EXPECT_EQ(dbo_column("SELECT code || ':' || term FROM ref.atc ORDER BY code"), before);
    EXPECT_EQ(*dbo("SELECT pk FROM ref.data_source WHERE name_short = 'ATC-fix'"), source);
    EXPECT_EQ(count("SELECT count(*) FROM ref.atc_staging"), 0);

    // A descriptor that lacks an option, or names a missing file, changes
    // nothing either.
    EXPECT_THROW(atc_import(write_catalogue("2027", k_catalogue, false), owner_connection()), std::runtime_error);
    auto ini = write_catalogue("2028", k_catalogue);
    fs::remove(_dir / "atc-2028.csv");
    EXPECT_THROW(atc_import(ini, owner_connection()), std::runtime_error);
    // Neither 2027 nor 2028 has left a source behind.
    EXPECT_EQ(count("SELECT count(*) FROM ref.data_source"), 1);
    EXPECT_EQ(dbo_column("SELECT code || ':' || term FROM ref.atc ORDER BY code"), before);

    // A new version replaces nothing of the old one.
    ASSERT_TRUE(atc_import(write_catalogue("2027", k_catalogue), owner_connection()));
    // Six rows of 2026 and six of 2027. The complete descriptor has overwritten the one without a
    // short name from above.
    EXPECT_EQ(count("SELECT count(*) FROM ref.atc"), 12);
    // The same version again replaces its rows.
    ASSERT_TRUE(atc_import(write_catalogue("2027", k_catalogue), owner_connection()));
    // Rows added instead of replaced would make 18 here.
    EXPECT_EQ(count("SELECT count(*) FROM ref.atc"), 12);
    EXPECT_EQ(count("SELECT count(*) FROM ref.data_source"), 2);
}

}  // namespace
