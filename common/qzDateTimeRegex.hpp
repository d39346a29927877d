#pragma once
// Regular expressions of the date, time and interval parsers (PCRE2, UTF-8
// with Unicode classes, always matched against the whole text), and the small
// text tools the parsers share: code points and character classes built from
// translated letters. Trimming and lower case are those of all user text
// (qzTools::trim, qzTools::lower).

#include "qzTools.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace qzDateTime {

// The captured groups of one match, pointing into the matched text: [0] the
// whole text, [n] group n (none when it took no part).
using cGroups = std::vector<std::optional<std::string_view>>;

class cRegex {
public:
    // Throws std::invalid_argument when the pattern does not compile.
    explicit cRegex(std::string_view pattern, bool caseless = false);
    // The groups when the pattern matches all of `text`, else none; a text
    // that is not valid UTF-8 matches nothing.
    std::optional<cGroups> match(std::string_view text) const;
    bool matches(std::string_view text) const { return match(text).has_value(); }

private:
    struct cCodeDeleter {
        void operator()(pcre2_real_code_8* code) const noexcept;
    };
    std::unique_ptr<pcre2_real_code_8, cCodeDeleter> m_code;
};

// A compiled pattern, shared and kept (patterns built from translations are
// compiled once per distinct text).
std::shared_ptr<const cRegex> cached_regex(const std::string& pattern, bool caseless = false);

// The text's characters (code points), each as its UTF-8 bytes; a byte that
// starts no valid character counts as one character, U+FFFD.
std::vector<std::string> utf8_characters(std::string_view text);
// `text` without `suffix` at its end (unchanged when it does not end so).
std::string without_suffix(std::string text, std::string_view suffix);

// One character as a literal inside a pattern or a class ("-" -> "\-").
std::string regex_escaped(std::string_view character);
// The class "[...]" of the letters plus `extra` (pattern text added as it
// stands, "\s" for example); empty when there is nothing to put in it.
std::string letter_class(const std::vector<std::string>& letters, std::string_view extra = {});

}  // namespace qzDateTime
