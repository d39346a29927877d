/*
 * Turns text into values and values into text for the rest of the program, working on UTF-8 bytes
 * and decoding to code points only where case or character class matters. CSV input runs from a
 * line source through next_line(), which converts it to UTF-8, into the cell parser of
 * cCsvReader::next(), and from there optionally into records by name. Typed numbers are first
 * cleaned by one shared routine, then parsed, then returned with a success flag and the cleaned
 * text. Apart from the CSV readers, which advance with each call, the state kept is a logger and a
 * locale handle created on first use.
 */
#include "qzTools.hpp"

#include "qzUtf8.hpp"

// The text helpers of qzTools: CSV, formatting, capitalisation, white space
// and case, typed numbers, wrapping and escaping.

#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cctype>
#include <iostream>
#include <memory>

namespace qzTools {

namespace {

const qzLog2::cLogger _log("qz.tools");

// ------------------------------------------------------------ UTF-8

// Bytes that are not valid UTF-8 become U+DC80..U+DCFF and go back out
// unchanged, so case changes never damage what they do not understand.
std::u32string utf8_decode(std::string_view s)
{
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = qzUtf8::decode_utf8(s, i, cp);
        if (len == 0) {
            // Adding the byte to 0xDC00 keeps its value recoverable: a lone 0xE4 becomes U+DCE4,
            // and utf8_encode() subtracts 0xDC00 to write 0xE4 again. Only one byte is consumed,
            // so decoding picks up again at the very next one.
            out += char32_t(0xDC00 + static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        out += cp;
        i += len;
    }
    return out;
}

// The inverse of utf8_decode(). The range test must come before the normal encoding, because these
// code points stand for single raw bytes and not for characters.
std::string utf8_encode(std::u32string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) {
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += static_cast<char>(cp - 0xDC00);
        } else {
            qzUtf8::append_utf8(out, cp);
        }
    }
    return out;
}

// Characters, not bytes: widths and lengths count what the user sees.
std::size_t char_count(std::string_view s)
{
    // Counts the bytes that are not continuation bytes (10xxxxxx), which gives one per character
    // in valid UTF-8: "ä" is C3 A4, and only C3 counts.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Unicode case tables independent of the user's locale: those of the first
// UTF-8 locale the system has. Kept for the life of the process, as other
// threads may change case until the very end.
locale_t unicode_ctype()
{
    // A function-local static is initialised once even when several threads arrive together, so
    // the search and the possible warning happen a single time. A null handle is a valid outcome,
    // and each caller has to test for it.
    static const locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
            if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, locale_t(0))) return l;
        _log.warning("no UTF-8 locale found: case changes and letter tests know ASCII only");
        return locale_t(0);
    }();
    return loc;
}

// Maps one code point to one code point, so a letter whose upper case needs two letters cannot
// expand here. Without a locale only ASCII is changed; the test below 0x80 also keeps the argument
// inside the range that std::toupper accepts.
char32_t to_upper(char32_t c)
{
    if (c >= 0xDC80 && c <= 0xDCFF) return c;
    if (auto loc = unicode_ctype()) return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), loc));
    return c < 0x80 ? static_cast<char32_t>(std::toupper(static_cast<int>(c))) : c;
}

char32_t to_lower(char32_t c)
{
    if (c >= 0xDC80 && c <= 0xDCFF) return c;
    if (auto loc = unicode_ctype()) return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
    return c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c;
}

// Escaped raw bytes count as neither letter nor digit, so in capitalize() they end a word just as
// punctuation does.
bool is_alnum(char32_t c)
{
    if (c >= 0xDC80 && c <= 0xDCFF) return false;
    if (auto loc = unicode_ctype()) return ::iswalnum_l(static_cast<wint_t>(c), loc) != 0;
    return c < 0x80 && std::isalnum(static_cast<int>(c));
}

// The byte length of the white-space character at text[i]; 0 for anything
// else, an invalid byte included.
std::size_t space_at(std::string_view text, std::size_t i)
{
    char32_t cp = 0;
    const std::size_t len = qzUtf8::decode_utf8(text, i, cp);
    return len != 0 && is_white_space(cp) ? len : 0;
}

// The byte length of the white-space character that ends `text`, 0 for
// anything else. Only a whole valid sequence counts, so a stray continuation
// byte is kept and a character is never cut apart.
std::size_t space_at_end(std::string_view text)
{
    // Walks back over continuation bytes to the nearest byte that can start a character, at most
    // four bytes away. For a text ending in E2 80 A8 (U+2028) it passes A8 and 80, stops at E2
    // with len 3, and the decoded length matches. For a blank followed by a stray 80 it stops at
    // the blank with len 2, the decoded length is 1, and nothing is cut.
    for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
        const std::size_t start = text.size() - len;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
        return space_at(text, start) == len ? len : 0;
    }
    return 0;
}

constexpr std::string_view ascii_blanks = " \t\n\r\f\v";

// Treats `chars` as a set of characters, not as a suffix. If the whole string consists of them,
// the search finds nothing and everything is erased.
std::string rstrip_chars(std::string s, std::string_view chars)
{
    auto e = s.find_last_not_of(chars);
    s.erase(e == std::string::npos ? 0 : e + 1);
    return s;
}

// Works from left to right and does not search inserted text again, so replacing "\n" by "\n" plus
// an indent comes to an end. `what` must not be empty: pos would then never advance.
std::string replace_all(std::string_view s, std::string_view what, std::string_view with)
{
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto hit = s.find(what, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(with);
        pos = hit + what.size();
    }
    out.append(s.substr(pos));
    return out;
}

}  // namespace

// ------------------------------------------------------------ white space and case

bool is_white_space(char32_t cp)
{
    // U+200A ends the range on purpose for this property: the zero-width space U+200B lies just
    // outside and is kept by the trimming functions.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view ltrim(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t len = space_at(text, i);
        // A length of 0 means a visible character or an invalid byte; either one ends the
        // trimming, so what follows is left untouched.
        if (len == 0) break;
        i += len;
    }
    return text.substr(i);
}

std::string_view rtrim(std::string_view text)
{
    while (const std::size_t len = space_at_end(text)) text.remove_suffix(len);
    return text;
}

std::string_view trim(std::string_view text)
{
    return rtrim(ltrim(text));
}

bool is_blank(std::string_view text)
{
    // Trimming from the start alone decides this, since a text without any visible character is
    // used up completely.
    return ltrim(text).empty();
}

bool is_null_or_blank(const std::optional<std::string>& text)
{
    return !text || is_blank(*text);
}

// Decodes on the fly instead of going through utf8_decode(), so an invalid byte is simply copied.
// A changed character may take a different number of bytes, so offsets into the argument do not
// carry over to the result.
std::string lower(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            // Most of what is typed is ASCII: no table look-up for it.
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = qzUtf8::decode_utf8(text, i, cp);
        if (len == 0) {
            out += text[i++];
            continue;
        }
        qzUtf8::append_utf8(out, to_lower(cp));
        i += len;
    }
    return out;
}

std::string_view ltrim_ascii(std::string_view text)
{
    const auto b = text.find_first_not_of(ascii_blanks);
    // A text of blanks only gives a default view, whose data() is null and does not point into the
    // argument.
    return b == std::string_view::npos ? std::string_view() : text.substr(b);
}

std::string_view rtrim_ascii(std::string_view text)
{
    const auto e = text.find_last_not_of(ascii_blanks);
    return e == std::string_view::npos ? std::string_view() : text.substr(0, e + 1);
}

std::string_view trim_ascii(std::string_view text)
{
    return rtrim_ascii(ltrim_ascii(text));
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view strip_line_ends(std::string_view text)
{
    const auto b = text.find_first_not_of("\r\n");
    if (b == std::string_view::npos) return {};
    // The second search cannot fail, because the first one has already found a character that is
    // neither CR nor LF.
    return text.substr(b, text.find_last_not_of("\r\n") - b + 1);
}

// ------------------------------------------------------------ CSV

namespace {

// Ignores case, hyphens and underscores, so "UTF-8", "utf_8" and "utf8" all take the route in
// to_utf8() that checks the bytes without a conversion.
bool is_utf8_name(std::string_view enc)
{
    std::string e;
    for (char c : enc)
        if (c != '-' && c != '_') e += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e == "utf8";
}

std::string to_utf8(const std::string& bytes, const std::string& encoding)
{
    if (is_utf8_name(encoding)) {
        if (!qzUtf8::is_valid(bytes)) throw std::runtime_error("CSV line is not valid UTF-8");
        return bytes;
    }
    iconv_t cd = ::iconv_open("UTF-8", encoding.c_str());
    if (cd == iconv_t(-1)) throw std::invalid_argument(fmt::format("unknown text encoding [{}]", encoding));
    // The guard closes the conversion descriptor on every way out, including the exception for
    // unconvertible input.
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, &::iconv_close);
    // Allows four output bytes, the longest UTF-8 sequence, for each input byte. iconv moves `o`
    // forward and lowers `o_left`, so the difference afterwards is the length written.
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* o = out.data();
    std::size_t o_left = out.size();
    if (::iconv(cd, &in, &in_left, &o, &o_left) == std::size_t(-1))
        throw std::runtime_error(fmt::format("CSV line is not valid {}", encoding));
    out.resize(out.size() - o_left);
    return out;
}

}  // namespace

cCsvReader::cCsvReader(cLineSource lines, cCsvOptions opts) : m_lines(std::move(lines)), m_opts(std::move(opts)) {}

cCsvReader::cCsvReader(const std::vector<std::string>& lines, cCsvOptions opts)
    : m_opts(std::move(opts))
{
    // The lambda owns a copy of the lines and its own position, so the caller's vector may go
    // away. Copying the reader copies both, and each copy then reads on independently.
    m_lines = [lines, i = std::size_t(0)]() mutable -> std::optional<std::string> {
        if (i >= lines.size()) return std::nullopt;
        return lines[i++];
    };
}

cCsvReader::cCsvReader(std::istream& in, cCsvOptions opts) : m_opts(std::move(opts))
{
    // Captures the stream by reference, so copies of this reader share one read position. getline
    // has already removed the LF, which leaves at most a CR for next_line() to drop.
    m_lines = [&in]() -> std::optional<std::string> {
        std::string line;
        if (!std::getline(in, line)) return std::nullopt;
        return line;
    };
}

std::optional<std::string> cCsvReader::next_line()
{
    auto line = m_lines();
    if (!line) return std::nullopt;
    // LF has to go before CR: "a\r\n" loses both this way, while in the opposite order the CR
    // would still be hidden behind the LF. At most one of each is removed.
    if (line->ends_with('\n')) line->pop_back();
    if (line->ends_with('\r')) line->pop_back();
    return to_utf8(*line, m_opts.encoding);
}

// Runs a state machine over the bytes of a line. For the line a,"b ""c""",d the cells are a, then
// b "c", then d: each doubled quote passes through quote_in_quoted and returns to in_quoted with
// one quote added. A quote that appears after other text in an unquoted cell is kept as an
// ordinary character.
std::optional<std::vector<std::string>> cCsvReader::next()
{
    auto line = next_line();
    if (!line) return std::nullopt;
    const auto& d = m_opts.dialect;
    std::vector<std::string> record;
    // The empty record marks a blank line, whereas nullopt means the end of input; cCsvDictReader
    // relies on the difference to skip the one and stop at the other.
    if (line->empty()) return record;

    enum { start_field, in_field, in_quoted, quote_in_quoted } st = start_field;
    std::string field;
    while (true) {
        for (char c : *line) {
            switch (st) {
            case start_field:
                if (c == d.quotechar) {
                    st = in_quoted;
                } else if (c == d.delimiter) {
                    record.push_back(std::move(field));
                    // A moved-from string has an unspecified content, so it is cleared before the
                    // next cell collects into it.
                    field.clear();
                } else if (c == ' ' && d.skipinitialspace) {
                } else {
                    field += c;
                    st = in_field;
                }
                break;
            case in_field:
                if (c == d.delimiter) {
                    record.push_back(std::move(field));
                    field.clear();
                    st = start_field;
                } else {
                    field += c;
                }
                break;
            case in_quoted:
                if (c == d.quotechar) {
                    // With doubling enabled the meaning of this quote depends on the next
                    // character, so the decision is put off by one state. Without doubling the
                    // quote simply closes, and later text up to the delimiter still joins the
                    // cell.
                    st = d.doublequote ? quote_in_quoted : in_field;
                } else {
                    field += c;
                }
                break;
            case quote_in_quoted:
                if (c == d.quotechar) {
                    field += c;
                    st = in_quoted;
                } else if (c == d.delimiter) {
                    record.push_back(std::move(field));
                    field.clear();
                    st = start_field;
                } else {
                    field += c;  // text after a closing quote belongs to the cell
                    st = in_field;
                }
                break;
            }
        }
        // Ending in quote_in_quoted also finishes the record: no second quote followed, so the
        // last one was the closing quote.
        if (st != in_quoted) break;
        // A quoted cell goes on in the next line; at the end of the input
        // the record ends with what was read.
        auto more = next_line();
        if (!more) break;
        // Restores the line break that next_line() removed. It is a plain LF whatever the input
        // used, so a CR LF inside a quoted cell comes out as LF.
        field += '\n';
        line = std::move(more);
    }
    // The last cell has no delimiter after it and is added here unconditionally. The line "a,"
    // therefore gives two cells, "a" and an empty one.
    record.push_back(std::move(field));
    return record;
}

std::vector<std::vector<std::string>> cCsvReader::read_all()
{
    std::vector<std::vector<std::string>> out;
    while (auto r = next()) out.push_back(std::move(*r));
    return out;
}

// m_have_names looks at the member, not the parameter, which has been moved from by then. This
// works because m_fieldnames is declared before m_have_names and so is initialised first.
cCsvDictReader::cCsvDictReader(cCsvReader reader, std::vector<std::string> fieldnames)
    : m_reader(std::move(reader)), m_fieldnames(std::move(fieldnames)), m_have_names(!m_fieldnames.empty())
{
}

// Without given names this consumes the first record that is not blank, so calling it before
// next() loses no data row. The reference is to the live member, and a later next() may append
// unknown_fields_key to it.
const std::vector<std::string>& cCsvDictReader::fieldnames()
{
    if (!m_have_names) {
        while (auto r = m_reader.next()) {
            if (r->empty()) continue;
            m_fieldnames = std::move(*r);
            break;
        }
        // Set even if the input had no record at all, so an empty source is not asked for a header
        // again.
        m_have_names = true;
    }
    return m_fieldnames;
}

std::optional<cCsvRecord> cCsvDictReader::next()
{
    fieldnames();
    // The unknown-fields key is a name, not a position: surplus cells are
    // always those beyond the named columns.
    std::size_t named = m_fieldnames.size();
    // Example with columns a and b: the row 1,2,3 stores "3" under the key and appends the key as
    // a third name. On the next call the size is 3, this step brings it back to 2, and surplus
    // cells again start at the third one.
    if (named > 0 && m_fieldnames.back() == unknown_fields_key) --named;
    while (auto row = m_reader.next()) {
        if (row->empty()) continue;
        cCsvRecord rec;
        // Every named column gets an entry, so a short row shows up as monostate and not as a
        // missing key. If a name occurs twice, the later column overwrites the earlier one.
        for (std::size_t i = 0; i < named; ++i) {
            if (i < row->size())
                rec[m_fieldnames[i]] = (*row)[i];
            else
                rec[m_fieldnames[i]] = std::monostate{};
        }
        if (row->size() > named) {
            rec[std::string(unknown_fields_key)] =
                std::vector<std::string>(row->begin() + static_cast<std::ptrdiff_t>(named), row->end());
            // The sizes are equal only while the key is not yet among the names, which keeps it
            // from being appended again for each further long row.
            if (named == m_fieldnames.size()) m_fieldnames.emplace_back(unknown_fields_key);
        }
        return rec;
    }
    return std::nullopt;
}

std::vector<cCsvRecord> cCsvDictReader::read_all()
{
    std::vector<cCsvRecord> out;
    while (auto r = next()) out.push_back(std::move(*r));
    return out;
}

// ------------------------------------------------------------ formatting

std::string fill_template(std::string_view template_, std::string_view value)
{
    int count = 0;
    for (std::size_t i = 0; i + 1 < template_.size(); ++i) {
        if (template_[i] != '%') continue;
        if (template_[i + 1] == 's') ++count;
        // Skipping the second character makes "%%s" an escaped percent sign followed by a letter
        // s, not a placeholder. "100%% of %s" thus counts one placeholder and is filled.
        ++i;  // "%%" and "%s" are both two characters
    }
    if (count != 1) return std::string(template_);
    return qzI18N::subst(template_, std::vector<std::string>{std::string(value)});
}

std::string size2str(std::uintmax_t size, std::string_view template_)
{
    std::string text;
    if (size == 1) {
        text = qzI18N::tr("1 Byte");
    } else if (size < 10 * 1024) {
        text = qzI18N::subst(qzI18N::tr("%s Bytes"), std::vector<std::string>{std::to_string(size)});
    } else {
        static constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB"};
        double value = static_cast<double>(size) / 1024.0;
        std::size_t unit = 0;
        // Each step divides once more while the size reaches the next unit: 5242880 starts as 5120
        // kB, passes the 1048576 limit, becomes 5.0 MB and stops below 2^30. PB is the last unit,
        // and because `unit` ends the loop there, `limit` gets no further than 2^60 and cannot
        // overflow.
        for (std::uintmax_t limit = 1024ULL * 1024; unit < 4 && size >= limit; limit *= 1024) {
            value /= 1024.0;
            ++unit;
        }
        text = fmt::format("{:.1f} {}", value, units[unit]);
    }
    return fill_template(template_, text);
}

std::string capitalize(std::string_view text, eCapsMode mode)
{
    if (text.empty()) return std::string(text);
    std::u32string s = utf8_decode(text);
    switch (mode) {
    case CAPS_NONE:
        return std::string(text);
    case CAPS_FIRST:
    case CAPS_NAMES:
        s[0] = to_upper(s[0]);
        break;
    case CAPS_ALLCAPS:
        for (auto& c : s) c = to_upper(c);
        break;
    case CAPS_WORDS:
        for (std::size_t i = 0; i < s.size();) {
            // Works on runs of letters and digits and leaves runs of a single character as they
            // are: "x-RAY of a dog" becomes "x-Ray Of a Dog".
            if (!is_alnum(s[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < s.size() && is_alnum(s[j])) ++j;
            if (j - i >= 2) {
                s[i] = to_upper(s[i]);
                for (std::size_t k = i + 1; k < j; ++k) s[k] = to_lower(s[k]);
            }
            i = j;
        }
        break;
    case CAPS_FIRST_ONLY:
        s[0] = to_upper(s[0]);
        for (std::size_t k = 1; k < s.size(); ++k) s[k] = to_lower(s[k]);
        break;
    default:
        // The enum has a fixed underlying type, so a cast can bring in any int. Such a mode is
        // reported and the text returned unchanged.
        std::cout << "ERROR: invalid capitalization mode: [" << static_cast<int>(mode)
                  << "], leaving input as is" << std::endl;
        return std::string(text);
    }
    return utf8_encode(s);
}

// ------------------------------------------------------------ typed numbers

std::optional<cDecimal> cDecimal::parse(std::string_view t)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    auto digits_at = [&](std::size_t from) {
        std::size_t j = from;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
        return j;
    };
    std::size_t int_end = digits_at(i);
    std::string_view int_part = t.substr(i, int_end - i);
    i = int_end;
    std::string_view frac_part;
    if (i < t.size() && t[i] == '.') {
        std::size_t frac_end = digits_at(i + 1);
        frac_part = t.substr(i + 1, frac_end - i - 1);
        i = frac_end;
    }
    // One side of the point is enough: ".5" and "5." pass and get the texts "0.5" and "5", while
    // "." or a bare sign fails.
    if (int_part.empty() && frac_part.empty()) return std::nullopt;
    long long exponent = 0;
    bool has_exponent = false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
        std::size_t exp_end = digits_at(i);
        if (exp_end == i) return std::nullopt;
        auto [p, ec] = std::from_chars(t.data() + i, t.data() + exp_end, exponent);
        // The limit keeps the exponent arithmetic below far from the ends of long long. The digits
        // were read without their sign, so one upper bound covers both directions.
        if (ec != std::errc() || exponent > 1'000'000'000) return std::nullopt;
        if (exp_negative) exponent = -exponent;
        has_exponent = true;
        i = exp_end;
    }
    if (i != t.size()) return std::nullopt;

    cDecimal d;
    std::string_view int_digits = int_part;
    while (int_digits.size() > 1 && int_digits.front() == '0') int_digits.remove_prefix(1);
    d.m_text = negative ? "-" : "";
    d.m_text += int_digits.empty() ? "0" : std::string(int_digits);
    if (!frac_part.empty()) d.m_text += "." + std::string(frac_part);
    if (has_exponent) d.m_text += fmt::format("E{:+}", exponent);

    std::string all = std::string(int_part) + std::string(frac_part);
    long long exp10 = exponent - static_cast<long long>(frac_part.size());
    auto first = all.find_first_not_of('0');
    if (first == std::string::npos) {
        d.m_digits.clear();
        d.m_exponent = 0;
        // Zero has a single normal form without sign, so "-0", "0.00" and "0E+5" compare equal,
        // although each keeps its own text.
        d.m_negative = false;
    } else {
        all.erase(0, first);
        while (all.back() == '0') {
            all.pop_back();
            ++exp10;
        }
        d.m_digits = all;
        d.m_exponent = exp10;
        d.m_negative = negative;
    }
    return d;
}

double cDecimal::to_double() const
{
    double v = 0;
    // from_chars ignores the locale and would refuse a leading "+", which m_text never has.
    std::from_chars(m_text.data(), m_text.data() + m_text.size(), v);
    return v;
}

bool operator==(const cDecimal& a, const cDecimal& b)
{
    // Comparing the parts is enough because the normal form is unique: "1.50", "1.5" and "15E-1"
    // all hold the digits 15 and exponent -1.
    return a.m_negative == b.m_negative && a.m_digits == b.m_digits && a.m_exponent == b.m_exponent;
}

namespace {

std::string clean_number_text(std::string_view initial)
{
    std::string s(initial);
    // Changes only the first comma, so "1,5" reads as 1.5, while "1,234,5" becomes "1.234,5" and
    // is refused by the parsers.
    if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
    return std::string(trim(s));
}

}  // namespace

cNumberInput<cDecimal> input2decimal(std::string_view initial)
{
    cNumberInput<cDecimal> r;
    r.text = clean_number_text(initial);
    r.value = cDecimal::parse(r.text);
    r.ok = r.value.has_value();
    return r;
}

cNumberInput<cDecimal> input2decimal(const std::optional<std::string>& initial)
{
    // An unknown value is a failure with empty text, the same as the result for an empty input.
    if (!initial) return {};
    return input2decimal(std::string_view(*initial));
}

cNumberInput<cDecimal> input2decimal(double initial)
{
    // Twelve digits hide binary rounding noise: 0.1 + 0.2 gives "0.3". NaN and infinity are
    // formatted as words, which the parser refuses.
    return input2decimal(std::string_view(fmt::format("{:.12g}", initial)));
}

cNumberInput<cDecimal> input2decimal(const cDecimal& initial)
{
    return {true, initial, initial.text()};
}

namespace {

cNumberInput<long long> bounded(long long v, std::string text, std::optional<long long> minval,
                                std::optional<long long> maxval)
{
    cNumberInput<long long> r;
    r.text = std::move(text);
    // A value outside the bounds is reported as a failure without a value, but the text is kept so
    // the caller can show what was entered.
    if ((minval && v < *minval) || (maxval && v > *maxval)) return r;
    r.ok = true;
    r.value = v;
    return r;
}

}  // namespace

cNumberInput<long long> input2int(std::string_view initial, std::optional<long long> minval,
                                  std::optional<long long> maxval)
{
    std::string text = clean_number_text(initial);
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars takes no "+", so it was removed above; comparing the signs refuses "+-5", which
    // would otherwise read as -5. The pointer test requires the whole text to be used and so turns
    // down "1.0" and "12a".
    if (digits.empty() || digits.starts_with('-') != text.starts_with('-') || ec != std::errc() ||
        p != digits.data() + digits.size()) {
        return {false, std::nullopt, text};
    }
    return bounded(v, text, minval, maxval);
}

cNumberInput<long long> input2int(long long initial, std::optional<long long> minval,
                                  std::optional<long long> maxval)
{
    return bounded(initial, std::to_string(initial), minval, maxval);
}

cNumberInput<long long> input2int(double initial, std::optional<long long> minval, std::optional<long long> maxval)
{
    std::string text = fmt::format("{}", initial);
    // Truncates toward zero, so -2.7 becomes -2, and the bounds apply to the truncated value: 10.9
    // passes a maximum of 10. The returned text still shows the fraction.
    double t = std::trunc(initial);
    // 2^63 is exactly representable; everything at or above it is not a long long.
    if (!std::isfinite(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        return {false, std::nullopt, text};
    return bounded(static_cast<long long>(t), text, minval, maxval);
}

// ------------------------------------------------------------ lines

std::string wrap(std::string_view text, const cWrapOptions& opts)
{
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (true) {
        // Splits at single blanks, so a run of blanks yields empty words, each of which still puts
        // one separator back. Words can contain line breaks, as only blanks split.
        auto blank = text.find(' ', pos);
        std::string_view word = text.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
        if (first) {
            out.append(word);
            first = false;
        } else {
            auto nl = out.rfind('\n');
            std::size_t line_len = char_count(nl == std::string::npos ? std::string_view(out)
                                                                      : std::string_view(out).substr(nl + 1));
            std::size_t head_len = char_count(word.substr(0, word.find('\n')));
            // The comparison is >= because the joining blank takes a place too. With width 10,
            // "aaaa" and "bbbb" make 4 + 4 = 8 and stay together; the 9 characters plus "cc" make
            // 11, so a new line starts. Only the part of the word before its own line break
            // counts.
            out += line_len + head_len >= opts.width ? '\n' : ' ';
            out.append(word);
        }
        if (blank == std::string_view::npos) break;
        pos = blank + 1;
    }
    out.insert(0, opts.initial_indent);
    // Indenting comes before the change of line ends, because it searches for LF, which an `eol`
    // such as "\r" would no longer contain.
    if (!opts.subsequent_indent.empty()) out = replace_all(out, "\n", "\n" + opts.subsequent_indent);
    if (opts.eol != "\n") out = replace_all(out, "\n", opts.eol);
    return out;
}

std::string unwrap(std::string_view text, const cUnwrapOptions& opts)
{
    // Removing CR first lets CR LF and LF texts split alike at the LF.
    std::string plain = replace_all(text, "\r", "");
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto nl = plain.find('\n', pos);
        std::string_view line = std::string_view(plain).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (opts.strip_whitespace) line = trim(line);
        if (!(opts.remove_empty_lines && line.empty())) {
            out.append(line);
            out.append(opts.line_separator);
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    out = rstrip_chars(std::move(out), opts.line_separator);
    // The cut can fall inside a separator. Stripping by character set removes such a remnant: "a
    // // b" cut to three characters is "a /", which becomes "a".
    if (opts.max_length) out = rstrip_chars(qzUtf8::first_chars(out, *opts.max_length), opts.line_separator);
    return out;
}

std::string xml_escape_string(std::string_view text)
{
    return replace_all(text, "&", "&amp;");
}

namespace {

// Handles each character once, so the backslashes, braces and dollar signs it writes are not
// escaped again. Going byte by byte is enough, since the special characters are ASCII and no byte
// of a longer UTF-8 sequence equals one of them.
void tex_escape_line(std::string_view text, std::string& out)
{
    for (char c : text) {
        switch (c) {
        case '\\': out += "$\\backslash$"; break;
        case '{': out += "\\{"; break;
        case '}': out += "\\}"; break;
        case '%': out += "\\%"; break;
        case '&': out += "\\&"; break;
        case '#': out += "\\#"; break;
        case '$': out += "\\$"; break;
        case '_': out += "\\_"; break;
        // Text commands, not \verb: LaTeX refuses \verb inside another
        // command's argument (a name in \textbf{...}, a table cell).
        case '^': out += "\\textasciicircum{}"; break;
        case '~': out += "\\textasciitilde{}"; break;
        default: out += c;
        }
    }
}

}  // namespace

// Line breaks (LF, CR LF, CR) become \newline{}, which holds inside a
// command's argument where a blank line (a new paragraph) stops LaTeX; a run
// of blank lines becomes one empty line, and breaks before the first or after
// the last text go (at the start of a paragraph a line break has no line to
// end). In a table cell the lines stay apart in a paragraph column (p{...});
// an l column sets one line.
std::string tex_escape_string(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    if (text.find_first_of("\r\n") == std::string_view::npos) {
        tex_escape_line(text, out);
        return out;
    }
    constexpr std::string_view k_break = "\\newline{}";
    bool any_text = false;
    bool blank_between = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        if (is_blank(line)) {
            // Blank lines before the first text leave this false, so they produce no breaks; blank
            // lines at the end set it, but no later text acts on it. "a\n\n\nb" gives a, two
            // breaks, then b.
            blank_between = any_text;
        } else {
            if (any_text) {
                out += k_break;
                if (blank_between) out += k_break;
            }
            tex_escape_line(line, out);
            any_text = true;
            blank_between = false;
        }
        if (end == text.size()) break;
        // CR LF is stepped over as one break. Taken singly, the gap between the two characters
        // would count as a blank line and add a second break.
        pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return out;
}

}  // namespace qzTools
