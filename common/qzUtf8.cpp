/*
 * Converts between code points and UTF-8 bytes, and checks, cuts, counts and repairs text on that
 * basis. decode_utf8 holds the validity rules; the functions after it walk a text with it from one
 * sequence to the next. Where it returns 0, is_valid gives up and the others take a single byte as
 * one bad character and go on. No state is kept between calls.
 */
#include "qzUtf8.hpp"

namespace qzUtf8 {

void append_utf8(std::string& out, char32_t cp)
{
    // The lead byte tells the length and each following byte holds six bits: 0x20AC takes three
    // bytes, E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// text[i] is read unchecked, so i must be below text.size(). cp may already be overwritten when 0
// is returned.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min catches overlong forms: C0 80 decodes to 0, which is below the 0x80 of a two-byte
    // sequence.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_valid(std::string_view text)
{
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = decode_utf8(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string first_chars(std::string_view text, std::size_t n)
{
    std::size_t end = 0;
    char32_t cp = 0;
    for (std::size_t count = 0; end < text.size() && count < n; ++count) {
        const std::size_t len = decode_utf8(text, end, cp);
        end += len == 0 ? 1 : len;
    }
    return std::string(text.substr(0, end));
}

std::size_t char_count(std::string_view text)
{
    std::size_t count = 0;
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const std::size_t len = decode_utf8(text, i, cp);
        i += len == 0 ? 1 : len;
    }
    return count;
}

std::string replace_invalid(std::string_view bytes, std::string_view replacement)
{
    std::string out;
    out.reserve(bytes.size());
    char32_t cp = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = decode_utf8(bytes, i, cp);
        if (n == 0) {
            out.append(replacement);
            // Just one byte is skipped, so a cut-off E2 82 gives two replacements.
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace qzUtf8
