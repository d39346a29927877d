// The LOINC catalogue against the schema: the version from the licence,
// the split of a distribution file, the term in the user's language, and
// the import, which replaces a version whole or not at all. The small
// fixture files live in tests/lab/data.

#include "test_qzEMRSupport.hpp"
#include "qzTestSourceRoot.hpp"

#include "qzLOINC.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace qzLOINC;

namespace {

namespace fs = std::filesystem;

// The fixtures are addressed from the source root and not from the working directory, so the names
// below hold wherever the test binary is started.
const fs::path k_data = qz_test_source_root() / "tests" / "lab" / "data";

// Binary mode keeps the bytes as they are on disk, since the tests compare encodings and line
// ends. A file that cannot be opened gives an empty string, not an exception.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A catalogue version is one row of ref.data_source, and its terms are rows of ref.loinc pointing
// to it. The helpers write and read both tables by plain SQL, so the term lookup is tested without
// the import, and the import is checked without the lookup.
class LOINC : public qzEMRTest::cEMRFixture {
protected:
    // Gives one "code=term" string per row of a version, so a whole catalogue compares as one
    // vector. The order is that of text and not of numbers: 14749-6 comes before 2345-7.
    std::vector<std::string> terms(const std::string& version)
    {
        return dbo_column("SELECT l.code || '=' || l.term FROM ref.loinc l JOIN ref.data_source s "
                          "ON s.pk = l.fk_data_source WHERE s.name_short = 'LOINC' AND s.version = $1 ORDER BY l.code",
                          {version});
    }
    // The short name must be 'LOINC', because terms() and the counts below select by it. The new
    // key comes back as text, hence the conversion.
    std::int64_t add_source(const std::string& version, const std::optional<std::string>& lang)
    {
        return std::stoll(*dbo("INSERT INTO ref.data_source (name_long, name_short, version, lang) "
                               "VALUES ('LOINC test', 'LOINC', $1, $2) RETURNING pk",
                               {version, lang}));
    }
    void add_term(std::int64_t source, const std::string& code, const std::string& term)
    {
        dbo("INSERT INTO ref.loinc (fk_data_source, code, term) VALUES ($1, $2, $3)",
            {std::to_string(source), code, term});
    }
};

TEST_F(LOINC, VersionComesFromTheFirstTaggedLicenceLine)
{
    EXPECT_EQ(get_version(k_data / "loinc_license.txt"), "2.26");
    // A licence without a version is an ordinary answer, nullopt, while a file that is not there
    // is an exception. Callers can tell the two apart.
    EXPECT_EQ(get_version(k_data / "loinc_license_no_version.txt"), std::nullopt);
    EXPECT_THROW(get_version(k_data / "no such file"), fs::filesystem_error);
}

TEST_F(LOINC, SplitWritesLicenceInUtf8AndDataAfterTheLastMarker)
{
    // The data name is given before the licence name, and the returned pair keeps that order.
    const auto [data, license] =
        split_LOINCDBTXT(k_data / "loinc_distribution.txt", _home / "data.csv", _home / "license.txt");
    EXPECT_EQ(data, _home / "data.csv");
    const auto license_text = read_file(license);
    // The escaped letter is two bytes in UTF-8 and one in latin1, so a licence copied byte for
    // byte would not contain this text.
    EXPECT_NE(license_text.find("character (\u00e9) in latin1"), std::string::npos) << "latin1 read, UTF-8 written";
    EXPECT_TRUE(license_text.ends_with("=== Clip Here for Data ===\n")) << "up to and including the first marker";
    const auto data_text = read_file(data);
    EXPECT_TRUE(data_text.starts_with("\"LOINC_NUM\"\t\"COMPONENT\"")) << data_text.substr(0, 80);
    // The licence stops at the first marker and the data starts after the last one, so a part
    // between two markers must turn up in neither the data nor the licence.
    EXPECT_EQ(data_text.find("early data part"), std::string::npos);
    EXPECT_EQ(data_text.find("Clip Here"), std::string::npos);

    // Without names: new temporary files; the pair is (data, licence).
    const auto [tmp_data, tmp_license] = split_LOINCDBTXT(k_data / "loinc_distribution.txt");
    EXPECT_TRUE(tmp_data.filename().string().starts_with("loinc_data-")) << tmp_data;
    EXPECT_EQ(tmp_data.extension(), ".csv");
    EXPECT_TRUE(tmp_license.filename().string().starts_with("loinc_license-")) << tmp_license;
    EXPECT_EQ(read_file(tmp_data), data_text);
    // Both temporary files outlive the call, so the test removes them itself.
    fs::remove(tmp_data);
    fs::remove(tmp_license);
}

TEST_F(LOINC, TermInTheUsersLanguageElseEnglishElseAny)
{
    // German is added before English, so the English term for a user without a language cannot
    // come from insertion order.
    const auto de = add_source("2.26-de", "de_DE");
    const auto en = add_source("2.26", "en_EN");
    const auto fr = add_source("2.26-fr", "fr_FR");
    add_term(en, "2345-7", "Glucose [Mass/volume] in Serum or Plasma");
    add_term(de, "2345-7", "Glukose [Masse/Volumen] in Serum oder Plasma");
    add_term(fr, "2345-7", "Glucose [Masse/Volume] S\u00e9rum/Plasma");
    // This code exists in French alone and the next one in English alone. For a German user they
    // reach the two fallback steps: any language, and English.
    add_term(fr, "1234-5", "seulement en fran\u00e7ais");
    add_term(en, "4548-4", "Hemoglobin A1c");

    struct cCase {
        std::optional<std::string> user_lang;
        std::string code;
        std::optional<std::string> term;
    };
    const std::vector<cCase> cases = {
        {"de_DE", "2345-7", "Glukose [Masse/Volumen] in Serum oder Plasma"},
        {std::nullopt, "2345-7", "Glucose [Mass/volume] in Serum or Plasma"},
        {"de_DE", "4548-4", "Hemoglobin A1c"},
        {"de_DE", "1234-5", "seulement en fran\u00e7ais"},
        {"de_DE", "0000-0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " for " + c.user_lang.value_or("<no language>"));
        // Clearing the row first makes each case independent of the language the case before it
        // had set. For the case without a language the table then simply has no row for this user.
        dbo("DELETE FROM i18n.curr_lang WHERE db_user = $1", {me()});
        if (c.user_lang) dbo("INSERT INTO i18n.curr_lang (db_user, lang) VALUES ($1, $2)", {me(), c.user_lang});
        // The answer has one entry even for a code the catalogue does not know, 0000-0: an entry
        // without a term, not an empty list.
        EXPECT_EQ(loinc2info(c.code), std::vector<std::optional<std::string>>{c.term});
    }
}

TEST_F(LOINC, ImportLoadsTheCatalogueWithTermsAndLeavesStagingEmpty)
{
    ASSERT_TRUE(loinc_import(k_data / "loinc_data.csv", k_data / "loinc_license.txt", owner_connection()));
    EXPECT_EQ(terms("2.26"), (std::vector<std::string>{
                                 "14749-6=Glucose:MCnc:Pt:Ser:Qn:",
                                 "2345-7=Glucose [Mass/volume] in Serum or Plasma",
                                 "4548-4=Hemoglobin A1c/Hemoglobin.total in Blood",
                             }));
    // The missing method is stored as NULL. Without the coalesce the whole concatenation would be
    // NULL, as in SQL a NULL operand of || makes the result NULL.
    EXPECT_EQ(*dbo("SELECT grouping_class_type::text || ' ' || is_set_root::text || ' ' || grouping_class || ' ' || "
                   "coalesce(method_type, '<NULL>') FROM ref.loinc WHERE code = '4548-4'"),
              "1 true CHEM <NULL>");
    EXPECT_EQ(count("SELECT count(*) FROM ref.loinc_staging"), 0);
    const auto description = *dbo("SELECT description FROM ref.data_source WHERE name_short = 'LOINC'");
    EXPECT_EQ(description, read_file(k_data / "loinc_license.txt"));
    // No language was passed, so this is the default of the import.
    EXPECT_EQ(*dbo("SELECT lang FROM ref.data_source WHERE name_short = 'LOINC'"), "en_EN");

    // Again, same version: replaced, not doubled; a given version wins.
    ASSERT_TRUE(loinc_import(k_data / "loinc_data.csv", k_data / "loinc_license.txt", owner_connection()));
    EXPECT_EQ(count("SELECT count(*) FROM ref.loinc"), 3);
    // The licence file says 2.26, yet the given version is the one stored. It is therefore a
    // second source beside the first, and nothing of 2.26 is replaced.
    ASSERT_TRUE(loinc_import(k_data / "loinc_data.csv", k_data / "loinc_license.txt", owner_connection(),
                             {.version = "2.27", .lang = "de_DE"}));
    EXPECT_EQ(terms("2.27").size(), 3u);
    EXPECT_EQ(count("SELECT count(*) FROM ref.data_source WHERE name_short = 'LOINC'"), 2);
}

TEST_F(LOINC, FailedImportLeavesThePreviousCatalogue)
{
    ASSERT_TRUE(loinc_import(k_data / "loinc_data.csv", k_data / "loinc_license.txt", owner_connection()));
    const auto before = terms("2.26");
    // Had the first import stored nothing, the comparisons with an empty list below would pass
    // without proving anything.
    ASSERT_EQ(before.size(), 3u);

    struct cCase {
        const char* name;
        fs::path data;
        fs::path license;
        std::optional<std::string> version;
        std::string message_part;
    };
    // The cases fail at different stages. The short line and the missing version are found while
    // reading, but the line without a code gets as far as the staging table, so there both the
    // staging rows and the new source have to be undone.
    const std::vector<cCase> cases = {
        {"a line of 45 fields in the middle", k_data / "loinc_data_45_fields.csv", k_data / "loinc_license.txt",
         std::nullopt, "line 4"},
        {"a line without code, refused at the transfer", k_data / "loinc_data_no_code.csv",
         k_data / "loinc_license.txt", std::nullopt, ""},
        {"no version anywhere", k_data / "loinc_data.csv", k_data / "loinc_license_no_version.txt", std::nullopt,
         "cannot detect LOINC version"},
        {"a data file that is not there", k_data / "missing.csv", k_data / "loinc_license.txt", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            loinc_import(c.data, c.license, owner_connection(), {.version = c.version});
            ADD_FAILURE() << "imported";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
        // Checked after each case, so the next one also starts from the intact version 2.26 and an
        // empty staging table.
        EXPECT_EQ(terms("2.26"), before);
        EXPECT_EQ(count("SELECT count(*) FROM ref.loinc"), 3);
        EXPECT_EQ(count("SELECT count(*) FROM ref.loinc_staging"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM ref.data_source WHERE name_short = 'LOINC'"), 1);
    }
}

TEST_F(LOINC, DataLinesSplitAtTabsOutsideQuotes)
{
    struct cCase {
        std::string line;
        std::vector<std::string> fields;
    };
    // A tab inside quotes belongs to the field, a doubled quote stands for one quote, and a tab at
    // the end of the line still opens a further field.
    const std::vector<cCase> cases = {
        {"\"a\"\t\"b c\"\t\"\"", {"a", "b c", ""}},
        {"\"tab\tinside\"\tplain", {"tab\tinside", "plain"}},
        {"\"say \"\"hi\"\"\"\t", {"say \"hi\"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_data_line(c.line), c.fields) << c.line;
    // A data line has to bring exactly this many fields, which is why the fixture with a line of
    // 45 is refused in the test above.
    EXPECT_EQ(loinc_fields().size(), 46u);
    EXPECT_EQ(loinc_fields().front(), "loinc_num");
    EXPECT_EQ(loinc_fields().back(), "long_common_name");
}

}  // namespace
