/*
 * Runs the UTF-8 helpers over tables of byte strings written as escapes, so the bytes don't depend
 * on how this source is encoded. One table sends each string through the validity check and both
 * forms of replacement. The other cuts strings after a number of characters.
 */
#include "qzUtf8.hpp"

#include <gtest/gtest.h>

TEST(qzUtf8, InvalidBytesAreFoundAndReplacedOneByOne)
{
    struct cCase {
        const char* what;
        std::string bytes;
        bool valid;
        std::string replaced;  // U+FFFD for each bad byte
        std::string dropped;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Some literals are split, as in "\xAF" "b", because a hex escape takes in each hex digit that
    // follows it.
    const std::vector<cCase> cases = {
        {"plain and accented", "M\xC3\xBCller", true, "M\xC3\xBCller", "M\xC3\xBCller"},
        {"a Latin-1 byte", "M\xFCller", false, "M" + r + "ller", "Mller"},
        {"an overlong slash", "a\xC0\xAF" "b", false, "a" + r + r + "b", "ab"},
        {"a surrogate", "\xED\xA0\x80", false, r + r + r, ""},
        {"cut off at the end", "x\xE2\x82", false, "x" + r + r, "x"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r, ""},
        {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qzUtf8::is_valid(c.bytes), c.valid) << c.what;
        EXPECT_EQ(qzUtf8::replace_invalid(c.bytes), c.replaced) << c.what;
        EXPECT_EQ(qzUtf8::replace_invalid(c.bytes, ""), c.dropped) << c.what;
    }
}

TEST(qzUtf8, FirstCharsCountsCharactersAndNeverSplitsOne)
{
    struct cCase {
        const char* what;
        std::string text;
        std::size_t n;
        std::string expected;
    };
    // Broken bytes count one by one: x E2 82 cut at 2 keeps x and E2, while a whole E2 82 AC
    // counts as one character.
    const std::vector<cCase> cases = {
        {"shorter than n", "abc", 5, "abc"},
        {"none wanted", "abc", 0, ""},
        {"empty", "", 3, ""},
        {"umlauts count once", "\xC3\x84rzte", 2, "\xC3\x84r"},
        {"cut right after a two-byte character", "M\xC3\xBCller", 2, "M\xC3\xBC"},
        {"three-byte character", "\xE2\x82\xAC" "10", 1, "\xE2\x82\xAC"},
        {"four-byte character", "\xF0\x9F\x98\x80" "x", 1, "\xF0\x9F\x98\x80"},
        {"a Latin-1 byte counts as one", "M\xFCller", 2, "M\xFC"},
        {"a sequence cut off at the end stays bytewise", "x\xE2\x82", 2, "x\xE2"},
    };
    for (const auto& c : cases) EXPECT_EQ(qzUtf8::first_chars(c.text, c.n), c.expected) << c.what;
}
