// Text expansion keywords against the test server: public and private
// expansions, the keyword cache and who removes what.

#include "test_settings_support.hpp"

#include "qzPG2Expansions.hpp"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> keywords()
{
    std::vector<std::string> out;
    for (const auto& k : qzPG2::get_text_expansion_keywords()) out.push_back(k.keyword);
    std::sort(out.begin(), out.end());
    return out;
}

class qzPG2ExpansionsDb : public qzSettingsTest::cScratchFixture {
protected:
    void SetUp() override
    {
        cScratchFixture::SetUp();
        // A change empties the process's keyword cache, which may hold
        // another scratch database's keywords; this one changes nothing.
        qzPG2::delete_text_expansion("");
    }
    void add_public_of(const std::string& owner, const std::string& keyword, const std::string& text)
    {
        dbo("INSERT INTO clin.keyword_expansion (keyword, expansion, owner) VALUES ($1, $2, $3)", {keyword, text, owner});
    }
};

TEST_F(qzPG2ExpansionsDb, PublicAndPrivateExpansions)
{
    add_staff(me(), "me");
    EXPECT_TRUE(qzPG2::add_text_expansion("abd", "abdomen soft, no guarding", true));
    EXPECT_FALSE(qzPG2::add_text_expansion("abd", "another public one", true));
    EXPECT_EQ(qzPG2::expand_keyword("abd"), "abdomen soft, no guarding");

    // A private one beside the public one; then it is what the user gets.
    EXPECT_TRUE(qzPG2::add_text_expansion("abd", "my abdomen", false));
    EXPECT_FALSE(qzPG2::add_text_expansion("abd", "my second abdomen", false));
    EXPECT_EQ(qzPG2::expand_keyword("abd"), "my abdomen");
    EXPECT_EQ(qzPG2::expand_keyword("nothing"), std::nullopt);

    auto list = qzPG2::get_text_expansion_keywords();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (qzPG2::cKeyword{"abd", true, true, me()}));

    // Editing replaces only the user's own text.
    qzPG2::edit_text_expansion("abd", "my soft abdomen");
    EXPECT_EQ(qzPG2::expand_keyword("abd"), "my soft abdomen");
    EXPECT_EQ(dbo("SELECT expansion FROM clin.keyword_expansion WHERE fk_staff IS NULL"), "abdomen soft, no guarding");
    EXPECT_EQ(dbo("SELECT count(*) FROM clin.keyword_expansion"), "2");
}

TEST_F(qzPG2ExpansionsDb, CandidatesAndTheCache)
{
    add_public_of("nurse", "abdomen", "x");
    add_public_of("nurse", "Abd", "x");
    add_public_of("nurse", "abd", "x");
    add_public_of("nurse", "lung", "x");
    auto candidates = qzPG2::get_keyword_expansion_candidates("ab");
    std::sort(candidates.begin(), candidates.end());
    EXPECT_EQ(candidates, (std::vector<std::string>{"abd", "abdomen"}));
    EXPECT_EQ(qzPG2::get_keyword_expansion_candidates("").size(), 4u);
    EXPECT_TRUE(qzPG2::get_keyword_expansion_candidates("zz").empty());

    // Kept until this process changes something.
    add_public_of("nurse", "heart", "x");
    EXPECT_EQ(keywords(), (std::vector<std::string>{"Abd", "abd", "abdomen", "lung"}));
    EXPECT_TRUE(qzPG2::add_text_expansion("ear", "ears clean", true));
    EXPECT_EQ(keywords(), (std::vector<std::string>{"Abd", "abd", "abdomen", "ear", "heart", "lung"}));
}

TEST_F(qzPG2ExpansionsDb, EditingAPublicKeywordGivesAPrivateOneAndDeleteKeepsOthers)
{
    add_staff(me(), "me");
    add_staff("nurse", "nurse");
    add_public_of("nurse", "bp", "blood pressure");
    dbo("INSERT INTO clin.keyword_expansion (keyword, expansion, fk_staff, owner) "
        "SELECT 'bp', 'nurse''s own', pk, 'nurse' FROM dem.staff WHERE db_user = 'nurse'");

    qzPG2::edit_text_expansion("bp", "BP sitting");
    EXPECT_EQ(qzPG2::expand_keyword("bp"), "BP sitting");
    EXPECT_EQ(dbo_column("SELECT expansion FROM clin.keyword_expansion ORDER BY expansion"),
              (std::vector<std::string>{"BP sitting", "blood pressure", "nurse's own"}));

    // Deleting takes the user's own, not another account's public one.
    qzPG2::delete_text_expansion("bp");
    EXPECT_EQ(qzPG2::expand_keyword("bp"), "blood pressure");
    EXPECT_EQ(dbo("SELECT count(*) FROM clin.keyword_expansion"), "2");

    // His own public one goes too.
    ASSERT_TRUE(qzPG2::add_text_expansion("rr", "respiratory rate", true));
    ASSERT_TRUE(qzPG2::add_text_expansion("rr", "my rate", false));
    qzPG2::delete_text_expansion("rr");
    EXPECT_EQ(qzPG2::expand_keyword("rr"), std::nullopt);
    EXPECT_EQ(keywords(), std::vector<std::string>{"bp"});
}

TEST_F(qzPG2ExpansionsDb, PrivateExpansionsNeedAMemberOfStaff)
{
    // Without a staff row a private expansion must not turn public.
    EXPECT_THROW(qzPG2::add_text_expansion("abd", "mine", false), std::runtime_error);
    EXPECT_THROW(qzPG2::edit_text_expansion("abd", "mine"), std::runtime_error);
    EXPECT_EQ(dbo("SELECT count(*) FROM clin.keyword_expansion"), "0");
    EXPECT_TRUE(qzPG2::add_text_expansion("abd", "for all", true));
    EXPECT_EQ(qzPG2::expand_keyword("abd"), "for all");
}

}  // namespace
