#include "qzExceptions.hpp"
#include "qzMatchProvider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qzMatchProvider;

namespace {

// Records which kind of matching the base class chose, and for what.
class cRecordingProvider : public cMatchProvider {
public:
    std::string last;
    cMatchResult getAllMatches() override { return record("all", ""); }
    cMatchResult getMatchesByPhrase(std::string_view f) override { return record("phrase", f); }
    cMatchResult getMatchesByWord(std::string_view f) override { return record("word", f); }
    cMatchResult getMatchesBySubstr(std::string_view f) override { return record("substr", f); }

private:
    cMatchResult record(const char* kind, std::string_view f)
    {
        last = std::string(kind) + ":" + std::string(f);
        return cMatchResult({{.data = 1, .label = last}});
    }
};

std::vector<std::string> labels(const cMatchResult& r)
{
    std::vector<std::string> out;
    for (const auto& m : r) out.push_back(m.label);
    return out;
}

TEST(MatchProvider, LengthOfTheNormalisedFragmentChoosesTheMatching)
{
    struct cCase {
        const char* fragment;
        const char* expected;  // "" when nothing is asked
    };
    const std::vector<cCase> cases = {
        {"a", "phrase:a"},
        {"AB", "phrase:ab"},
        {"abc", "word:abc"},
        {"abcd", "word:abcd"},
        {"abcde", "substr:abcde"},
        {"", ""},
        {"*", "all:"},
        {" * ", "word: * "},
        // Characters, not bytes: three umlauts are six bytes.
        {"ÄÖÜ", "word:äöü"},
        {"Müll", "word:müll"},
        // Counted after normalisation: the run of separators is one blank,
        // the question mark and quote go.
        {"a - b", "word:a b"},
        {"ab?\"", "phrase:ab"},
        {"?\"", ""},
    };
    cRecordingProvider mp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fragment);
        mp.last.clear();
        auto r = mp.getMatches(c.fragment);
        EXPECT_EQ(mp.last, c.expected);
        EXPECT_EQ(r.found(), *c.expected != '\0');
    }
}

TEST(MatchProvider, HighWordAndSubstringThresholdsMatchEverythingAtPhraseStart)
{
    cRecordingProvider mp;
    ASSERT_TRUE(mp.setThresholds(1, 998, 999));
    mp.getMatches("2024-01-31 noon");
    EXPECT_EQ(mp.last, "phrase:2024 01 31 noon");
}

TEST(MatchProvider, NormalisationRemovesIgnoredRunsOnlyBeforeAQuote)
{
    struct cCase {
        const char* in;
        const char* out;
    };
    const std::vector<cCase> cases = {
        {"Foo-Bar", "foo bar"},
        {"what?\"", "what"},
        {"(a)*\"b", "(ab"},  // only the run directly before the quote goes
        {"31.12.", "31.12."},
        {"a\"b", "a\"b"},
        {"-abc", " abc"},
        {"x=y+z&w:v@u\tt", "x y z w v u t"},
        {"A  &  B", "a b"},
        {"ÄRZTIN", "ärztin"},
        {"ΣΟΦΙΑ", "σοφια"},
    };
    cMatchProvider mp;
    for (const auto& c : cases) EXPECT_EQ(mp.normalize_fragment(c.in), c.out) << c.in;

    mp.set_word_separators(std::nullopt);
    mp.set_ignored_chars(std::nullopt);
    EXPECT_FALSE(mp.word_separators());
    EXPECT_EQ(mp.normalize_fragment("Foo-Bar?\""), "foo-bar?\"");

    mp.set_word_separators("[ ]+");
    EXPECT_EQ(mp.word_separators(), "[ ]+");
    EXPECT_EQ(mp.normalize_fragment("a  b-c"), "a b-c");
}

TEST(MatchProvider, BadPatternIsRefusedAndTheOldOneStays)
{
    cMatchProvider mp;
    EXPECT_THROW(mp.set_word_separators("[unclosed"), std::invalid_argument);
    EXPECT_EQ(mp.word_separators(), std::string(default_word_separators));
    EXPECT_EQ(mp.ignored_chars(), std::string(default_ignored_chars));
}

TEST(MatchProvider, ThresholdsOutOfOrderAreRefused)
{
    cMatchProvider mp;
    EXPECT_FALSE(mp.setThresholds(1, 5, 3));
    EXPECT_FALSE(mp.setThresholds(4, 3, 5));
    EXPECT_EQ(mp.thresholds(), (cThresholds{1, 3, 5}));
    EXPECT_TRUE(mp.setThresholds(2, 2, 2));
    EXPECT_EQ(mp.thresholds(), (cThresholds{2, 2, 2}));
}

TEST(MatchProvider, BaseClassMatchesNothingByItself)
{
    cMatchProvider mp;
    EXPECT_THROW(mp.getMatches("a"), qzExceptions::PureVirtualFunction);
    EXPECT_THROW(mp.getMatches("abc"), qzExceptions::PureVirtualFunction);
    EXPECT_THROW(mp.getMatches("abcdef"), qzExceptions::PureVirtualFunction);
    EXPECT_THROW(mp.getMatches("*"), qzExceptions::PureVirtualFunction);
    EXPECT_THROW(mp.getMatches(std::nullopt), std::invalid_argument);
}

TEST(MatchProvider, ContextValuesByPlaceholderName)
{
    cMatchProvider mp;
    EXPECT_FALSE(mp.set_context("", 1));
    EXPECT_TRUE(mp.context_values().empty());
    EXPECT_TRUE(mp.set_context("zip", "04318"));
    EXPECT_TRUE(mp.set_context("zip", "04109"));
    EXPECT_EQ(mp.context_values().at("zip"), qzValue::cValue("04109"));
    mp.unset_context("zip");
    mp.unset_context("never_set");
    EXPECT_TRUE(mp.context_values().empty());
}

class FixedList : public ::testing::Test {
protected:
    cMatchProvider_FixedList mp{{
        {.data = 1, .label = "Anna Maria"},
        {.data = 2, .label = "Anna-Maria"},
        {.data = 3, .label = "Maria Anna"},
        {.data = 4, .label = "Rosemarie"},
        {.data = 5, .label = "ramar mar"},
        {.data = 6, .label = "Ärztin Müller"},
    }};
};

TEST_F(FixedList, PhraseWordAndSubstringMatching)
{
    struct cCase {
        const char* fragment;
        std::vector<std::string> expected;
    };
    const std::vector<cCase> cases = {
        {"an", {"Anna Maria", "Anna-Maria"}},
        {"ma", {"Maria Anna"}},
        {"ÄR", {"Ärztin Müller"}},
        // word start: after a blank only, and only where the fragment first occurs
        {"mar", {"Anna Maria", "Maria Anna"}},
        {"mül", {"Ärztin Müller"}},
        {"anna", {"Anna Maria", "Anna-Maria", "Maria Anna"}},
        // anywhere
        {"maria", {"Anna Maria", "Anna-Maria", "Maria Anna"}},
        {"semar", {"Rosemarie"}},
        // the typed hyphen becomes a blank; labels keep theirs
        {"anna-m", {"Anna Maria"}},
        {"zz", {}},
        {"*", {"Anna Maria", "Anna-Maria", "Maria Anna", "Rosemarie", "ramar mar", "Ärztin Müller"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fragment);
        auto r = mp.getMatches(c.fragment);
        EXPECT_EQ(labels(r), c.expected);
        EXPECT_EQ(r.found(), !c.expected.empty());
    }
}

TEST_F(FixedList, HigherWeightFirstEqualWeightsInListOrder)
{
    mp.set_items({
        {.data = "w1", .label = "alpha", .weight = 1},
        {.data = "w5a", .label = "alpine", .weight = 5},
        {.data = "w5b", .label = "alps", .weight = 5},
        {.data = "w3", .label = "altitude", .weight = 3},
        {.data = "none", .label = "beta", .weight = 9},
    });
    std::vector<qzValue::cValue> data;
    for (const auto& m : mp.getMatches("al")) data.push_back(m.data);
    EXPECT_EQ(data, (std::vector<qzValue::cValue>{"w5a", "w5b", "w3", "w1"}));
    EXPECT_EQ(mp.getMatches("*")[0].data, qzValue::cValue("none"));
}

TEST_F(FixedList, EmptyListFindsNothing)
{
    mp.set_items({});
    EXPECT_FALSE(mp.getMatches("*").found());
    EXPECT_FALSE(mp.getMatches("anything").found());
}

}  // namespace
