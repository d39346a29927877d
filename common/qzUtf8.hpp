#pragma once
// UTF-8 encoding and decoding of single code points: all text inside the
// program is UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace qzUtf8 {

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Decodes the sequence at text[i] into `cp`; returns its length, 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp);

// Whether all of `text` is valid UTF-8.
bool is_valid(std::string_view text);

// The first `n` characters (code points) of `text`, for a text cut to a
// field's or a line's length. A byte that is not valid UTF-8 counts as one
// character; a valid sequence is never cut apart.
std::string first_chars(std::string_view text, std::size_t n);

// The number of characters (code points) of `text`, counted as first_chars
// counts them: a byte that is not valid UTF-8 is one character.
std::size_t char_count(std::string_view text);

// `bytes` with every byte that does not start a valid sequence replaced by
// `replacement` (U+FFFD by default; "" drops it).
std::string replace_invalid(std::string_view bytes, std::string_view replacement = "\xEF\xBF\xBD");

}  // namespace qzUtf8
