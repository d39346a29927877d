/*
 * Compiles PCRE2 patterns, matches whole texts against them and supplies the UTF-8 pieces from
 * which patterns are built. Characters from utf8_characters can pass through letter_class, which
 * escapes each with regex_escaped, and the finished pattern text goes to cached_regex, which
 * compiles it or hands out the object it already has. Matching copies nothing: the groups are
 * views, so the matched text must outlive them. The cache is the only state shared between calls
 * and has its own mutex; each match allocates its own match data.
 */
#include "qzDateTimeRegex.hpp"

// Must come before pcre2.h: it maps the unsuffixed names to the 8-bit library, making pcre2_code
// the pcre2_real_code_8 that the header declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qzDateTime {

namespace {

struct cMatchDataDeleter {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// Code point and byte length of the character at `i`; a byte that starts no
// valid UTF-8 sequence is taken alone (code point 0xFFFD).
std::pair<char32_t, std::size_t> next_character(std::string_view s, std::size_t i)
{
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. Continuation bytes
    // and 0xF8 upwards give 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        // Each continuation byte adds six bits: 0xC3 0xA4 starts as 3 and becomes (3 << 6) | 0x24
        // = 0xE4.
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}


}  // namespace

void cRegex::cCodeDeleter::operator()(pcre2_real_code_8* code) const noexcept
{
    pcre2_code_free(code);
}

cRegex::cRegex(std::string_view pattern, bool caseless)
{
    // Anchoring at both ends is part of the match, so "a|ab" backtracks to its second branch to
    // take all of "ab".
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_DOTALL;
    if (caseless) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::invalid_argument(fmt::format("regular expression [{}] at {}: {}", pattern, offset,
                                                reinterpret_cast<const char*>(message)));
    }
    m_code.reset(code);
    // JIT is an optimisation only; the interpreter serves where it is missing.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
}

std::optional<cGroups> cRegex::match(std::string_view text) const
{
    std::unique_ptr<pcre2_match_data, cMatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(m_code.get(), nullptr));
    if (!data) throw std::bad_alloc();
    int rc = pcre2_match(m_code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                         data.get(), nullptr);
    // Match data sized from the pattern has room for every group, so rc is not 0 for lack of
    // space; errors are negative.
    if (rc <= 0) return std::nullopt;   // no match, or a text that is no UTF-8
    uint32_t count = pcre2_get_ovector_count(data.get());
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    uint32_t captures = 0;
    pcre2_pattern_info(m_code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
    // Sized by the pattern, not by the match, so every group number is a valid index: "(a)|(b)" on
    // "b" gives three entries, with [1] none.
    cGroups groups(captures + 1);
    for (uint32_t i = 0; i <= captures && i < count; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) continue;
        groups[i] = text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
    return groups;
}

std::shared_ptr<const cRegex> cached_regex(const std::string& pattern, bool caseless)
{
    static std::mutex mutex;
    // Clearing the cache drops only its own references; a cRegex already handed out lives on with
    // its holders.
    static std::map<std::pair<std::string, bool>, std::shared_ptr<const cRegex>> cache;
    std::lock_guard lock(mutex);
    auto key = std::make_pair(pattern, caseless);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // Patterns come from a handful of translations: a bound keeps a changing
    // language from growing the cache without end.
    if (cache.size() > 256) cache.clear();
    // Compiled under the lock, so a pattern is not compiled twice at once. A bad pattern throws
    // here, before anything is stored.
    auto regex = std::make_shared<const cRegex>(pattern, caseless);
    cache.emplace(std::move(key), regex);
    return regex;
}

std::vector<std::string> utf8_characters(std::string_view text)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        // len is at least 1, so the loop always advances. A U+FFFD really present in the text has
        // length 3 and is copied.
        auto [cp, len] = next_character(text, i);
        // A stray byte becomes U+FFFD, so that patterns built from it stay UTF-8.
        if (cp == 0xFFFD && len == 1)
            out.emplace_back("\xEF\xBF\xBD");
        else
            out.emplace_back(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string without_suffix(std::string text, std::string_view suffix)
{
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    if (text.size() >= suffix.size() && std::string_view(text).substr(text.size() - suffix.size()) == suffix)
        text.erase(text.size() - suffix.size());
    return text;
}

std::string regex_escaped(std::string_view character)
{
    if (character.size() == 1) {
        auto c = static_cast<unsigned char>(character[0]);
        // Letters and digits stay bare, since a backslash would give many of them a meaning, as in
        // "\d".
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (c < 0x80 && !alnum) {
            if (c < 0x20 || c == 0x7F) return fmt::format("\\x{{{:x}}}", unsigned(c));
            return std::string("\\") + char(c);
        }
    }
    return std::string(character);
}

std::string letter_class(const std::vector<std::string>& letters, std::string_view extra)
{
    // "[]" would not be an empty class: PCRE2 takes a "]" in first place as a literal.
    if (letters.empty() && extra.empty()) return {};
    std::string out = "[";
    for (const auto& l : letters) out += regex_escaped(l);
    // Letters "d" and "-" with extra "\s" give "[d\-\s]".
    out += extra;
    out += ']';
    return out;
}

}  // namespace qzDateTime
