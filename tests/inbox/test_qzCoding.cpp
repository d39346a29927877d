// Coded terms against the schema: the view over the LOINC and ATC
// catalogues, narrowed by coding system (short or long name) and by
// language, in the order asked.

#include "test_settings_support.hpp"

#include "qzCoding.hpp"
#include "qzExceptions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace qzCoding;

namespace {

// Seeds two catalogues with five coded terms and checks what get_coded_terms returns for them.
// SetUp runs before each test and stores LOINC twice, under two versions and languages, and ATC
// once without a language. The tests then only read: each turns the returned rows into short text
// keys or term lists and compares them with the seeded rows. The case without filters expects
// exactly these five, so the view must hold no other terms.
class CodedTerms : public qzSettingsTest::cScratchFixture {
protected:
    void SetUp() override
    {
        qzSettingsTest::cScratchFixture::SetUp();
        // Returns the new source's key as text, ready to be the $1 of the term inserts;
        // std::nullopt for `lang` stores NULL.
        auto source = [&](const std::string& longname, const std::string& shortname, const std::string& version,
                          const std::optional<std::string>& lang) {
            return *dbo("INSERT INTO ref.data_source (name_long, name_short, version, lang) VALUES ($1, $2, $3, $4) "
                        "RETURNING pk",
                        {longname, shortname, version, lang});
        };
        auto loinc_en = source("Logical Observation Identifiers", "LOINC", "2.76", "en_EN");
        // Same long and short name as the source above: a filter by system finds both, and only
        // the language tells their two 718-7 rows apart.
        auto loinc_de = source("Logical Observation Identifiers", "LOINC", "2.76-de", "de_DE");
        auto atc = source("Anatomical Therapeutic Chemical", "ATC", "2024", std::nullopt);
        auto loinc = [&](const std::string& src, const std::string& code, const std::string& term) {
            dbo("INSERT INTO ref.loinc (fk_data_source, code, term) VALUES ($1, $2, $3)", {src, code, term});
        };
        loinc(loinc_en, "718-7", "Hemoglobin [Mass/volume] in Blood");
        loinc(loinc_en, "2345-7", "Glucose [Mass/volume] in Serum or Plasma");
        loinc(loinc_de, "718-7", "Haemoglobin [Masse/Volumen] im Blut");
        dbo("INSERT INTO ref.atc (fk_data_source, code, term) VALUES ($1, 'N02BE01', 'paracetamol'), "
            "($1, 'M01AE01', 'ibuprofen')",
            {atc});
    }

    // "system:code:lang" of each row, in the order returned.
    static std::vector<std::string> keys(const std::vector<cCodedTerm>& terms)
    {
        std::vector<std::string> out;
        // A missing language shows as "-", so paracetamol becomes "ATC:N02BE01:-".
        for (const auto& t : terms) out.push_back(t.coding_system() + ":" + t.code() + ":" + t.lang().value_or("-"));
        return out;
    }
    // Leaves out the order but keeps duplicates: a term that a join returned twice would fail the
    // comparison, which a plain set would hide.
    static std::multiset<std::string> unordered(const std::vector<cCodedTerm>& rows)
    {
        auto k = keys(rows);
        return {k.begin(), k.end()};
    }
};

TEST_F(CodedTerms, FilterBySystemNameAndLanguage)
{
    using cList = std::optional<std::vector<std::string>>;
    struct cCase {
        const char* what;
        // std::nullopt switches a filter off, while an empty list matches nothing, as the last
        // case below expects. The two must not be treated alike.
        cList systems;
        cList languages;
        std::multiset<std::string> expected;
    };
    const std::vector<cCase> cases = {
        {"everything", std::nullopt, std::nullopt,
         {"LOINC:718-7:en_EN", "LOINC:2345-7:en_EN", "LOINC:718-7:de_DE", "ATC:N02BE01:-", "ATC:M01AE01:-"}},
        {"short name", cList{{"LOINC"}}, std::nullopt,
         {"LOINC:718-7:en_EN", "LOINC:2345-7:en_EN", "LOINC:718-7:de_DE"}},
        {"long name", cList{{"Logical Observation Identifiers"}}, std::nullopt,
         {"LOINC:718-7:en_EN", "LOINC:2345-7:en_EN", "LOINC:718-7:de_DE"}},
        {"short and long of two systems", cList{{"ATC", "Logical Observation Identifiers"}}, std::nullopt,
         {"LOINC:718-7:en_EN", "LOINC:2345-7:en_EN", "LOINC:718-7:de_DE", "ATC:N02BE01:-", "ATC:M01AE01:-"}},
        {"language leaves out terms without one", std::nullopt, cList{{"de_DE"}}, {"LOINC:718-7:de_DE"}},
        {"two languages", std::nullopt, cList{{"de_DE", "en_EN"}},
         {"LOINC:718-7:en_EN", "LOINC:2345-7:en_EN", "LOINC:718-7:de_DE"}},
        {"system and language together", cList{{"ATC"}}, cList{{"en_EN"}}, {}},
        {"unknown system", cList{{"ICD-10"}}, std::nullopt, {}},
        {"empty list", cList{std::vector<std::string>{}}, std::nullopt, {}},
    };
    // The cases are independent reads, so a failed one is reported under its name and the rest
    // still run.
    for (const auto& c : cases)
        EXPECT_EQ(unordered(get_coded_terms({.coding_systems = c.systems, .languages = c.languages})), c.expected)
            << c.what;
}

TEST_F(CodedTerms, OrderAndColumns)
{
    // "Ha" comes before "He", and the two lower-case terms begin with later letters than the
    // capitals, so language rules and plain byte order agree on this sequence.
    auto rows = get_coded_terms({.coding_systems = std::vector<std::string>{"LOINC", "ATC"},
                                 .order_by = "term, coding_system, code"});
    std::vector<std::string> terms;
    for (const auto& r : rows) terms.push_back(r.term());
    // Terms that sort alike in every collation.
    EXPECT_EQ(terms, (std::vector<std::string>{"Glucose [Mass/volume] in Serum or Plasma",
                                               "Haemoglobin [Masse/Volumen] im Blut",
                                               "Hemoglobin [Mass/volume] in Blood", "ibuprofen", "paracetamol"}));
    // Ends the test here when nothing came back, because front() of an empty vector is undefined.
    ASSERT_FALSE(rows.empty());
    const auto& first = rows.front();
    EXPECT_EQ(first.coding_system_long(), "Logical Observation Identifiers");
    EXPECT_EQ(first.version(), "2.76");
    // The browser's columns by name: the declared ones only.
    EXPECT_EQ(first.field("term").as_text(), "Glucose [Mass/volume] in Serum or Plasma");
    EXPECT_TRUE(first.field("lang") == qzValue::cValue("en_EN"));
    // name_short is a column of ref.data_source, but the record does not declare it: asking for it
    // throws instead of giving a null.
    EXPECT_THROW(first.field("name_short"), qzExceptions::NoSuchBusinessObjectAttributeError);

    // Compared through keys(), not unordered(), since the direction is what matters: descending,
    // N02BE01 comes before M01AE01.
    EXPECT_EQ(keys(get_coded_terms({.coding_systems = std::vector<std::string>{"ATC"}, .order_by = "code desc"})),
              (std::vector<std::string>{"ATC:N02BE01:-", "ATC:M01AE01:-"}));
    EXPECT_THROW(get_coded_terms({.order_by = "term; SELECT 1"}), std::invalid_argument);
}

}  // namespace
