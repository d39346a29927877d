#pragma once
// Reads a mail as a receiving program would: headers unfolded and their
// encoded words (RFC 2047) decoded, parameters in both forms (quoted and
// RFC 2231), and the parts of a multipart body with their transfer encoding
// undone. Written from the RFCs, apart from the code under test.

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qztest {

inline std::string lower_text(std::string_view s)
{
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

inline std::string base64_decode(std::string_view text)
{
    static const std::string k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = k_alphabet.find(c);
        if (at == std::string::npos) continue;  // line ends, padding
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Quoted-printable: "=XX" is a byte, "=" at a line's end a soft break.
inline std::string qp_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.substr(i + 1, 2) == "\r\n") {
            i += 2;
        } else if (i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += '=';
        }
    }
    return out;
}

inline std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// RFC 2047: "=?charset?B|Q?text?=" decoded (UTF-8 taken as it is); blanks
// between two encoded words belong to neither.
inline std::string decode_words(std::string_view value)
{
    std::string out;
    std::size_t i = 0;
    bool last_was_word = false;
    while (i < value.size()) {
        const auto start = value.find("=?", i);
        std::size_t q1 = start == std::string_view::npos ? start : value.find('?', start + 2);
        std::size_t q2 = q1 == std::string_view::npos ? q1 : value.find('?', q1 + 1);
        std::size_t end = q2 == std::string_view::npos ? q2 : value.find("?=", q2 + 1);
        if (end == std::string_view::npos) {
            out += value.substr(i);
            break;
        }
        std::string_view between = value.substr(i, start - i);
        if (!(last_was_word && between.find_first_not_of(" \t") == std::string_view::npos)) out += between;
        const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(value[q1 + 1])));
        const std::string_view payload = value.substr(q2 + 1, end - q2 - 1);
        if (kind == 'B') {
            out += base64_decode(payload);
        } else {
            std::string text(payload);
            std::replace(text.begin(), text.end(), '_', ' ');
            out += qp_decode(text);
        }
        last_was_word = true;
        i = end + 2;
    }
    return out;
}

// One part (or the whole message): its headers, unfolded, by lower-case
// name, and its body as it came.
struct cMailPart {
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::vector<std::string> raw_header_lines;

    static cMailPart parse(std::string_view text)
    {
        cMailPart p;
        const auto split = text.find("\r\n\r\n");
        std::string_view head = text.substr(0, split);
        p.body = split == std::string_view::npos ? std::string() : std::string(text.substr(split + 4));
        std::vector<std::string> lines;
        while (!head.empty()) {
            const auto nl = head.find("\r\n");
            std::string line(head.substr(0, nl));
            p.raw_header_lines.push_back(line);
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty())
                lines.back() += line;  // a folded line goes on
            else
                lines.push_back(line);
            if (nl == std::string_view::npos) break;
            head.remove_prefix(nl + 2);
        }
        for (const auto& l : lines) {
            const auto colon = l.find(':');
            if (colon == std::string::npos) continue;
            std::string value = l.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            p.headers.emplace(lower_text(l.substr(0, colon)), value);
        }
        return p;
    }
    // The header's value as written, none when missing; every one of a name.
    std::optional<std::string> header(const std::string& name) const
    {
        auto it = headers.find(lower_text(name));
        return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::size_t count(const std::string& name) const { return headers.count(lower_text(name)); }
    std::string decoded_header(const std::string& name) const { return decode_words(header(name).value_or("")); }

    // A parameter of a header ("name", "filename", "boundary", "charset"):
    // quoted with its backslashes undone, bare, or in the RFC 2231 form
    // "name*=charset'lang'percent-encoded".
    std::optional<std::string> parameter(const std::string& header_name, const std::string& param) const
    {
        const std::string value = header(header_name).value_or("");
        std::size_t i = value.find(';');
        while (i != std::string::npos) {
            std::size_t b = value.find_first_not_of(" \t", i + 1);
            if (b == std::string::npos) break;
            const auto eq = value.find('=', b);
            if (eq == std::string::npos) break;
            const std::string key = lower_text(value.substr(b, eq - b));
            std::string v;
            std::size_t next;
            if (eq + 1 < value.size() && value[eq + 1] == '"') {
                std::size_t k = eq + 2;
                for (; k < value.size() && value[k] != '"'; ++k) {
                    if (value[k] == '\\' && k + 1 < value.size()) ++k;
                    v += value[k];
                }
                next = value.find(';', k);
            } else {
                next = value.find(';', eq);
                v = value.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
                while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
            }
            if (key == lower_text(param)) return v;
            if (key == lower_text(param) + "*") {
                const auto q = v.find('\'', v.find('\'') + 1);
                return percent_decode(v.substr(q + 1));
            }
            i = next;
        }
        return std::nullopt;
    }
    // The body with its transfer encoding undone.
    std::string content() const
    {
        const std::string cte = lower_text(header("Content-Transfer-Encoding").value_or("7bit"));
        if (cte == "base64") return base64_decode(body);
        if (cte == "quoted-printable") return qp_decode(body);
        return body;
    }
    // The parts of a multipart body, in order.
    std::vector<cMailPart> parts() const
    {
        std::vector<cMailPart> out;
        const auto boundary = parameter("Content-Type", "boundary");
        if (!boundary) return out;
        const std::string delimiter = "--" + *boundary;
        std::size_t at = body.find(delimiter);
        while (at != std::string::npos) {
            const std::size_t from = at + delimiter.size();
            if (body.compare(from, 2, "--") == 0) break;  // the closing delimiter
            const std::size_t next = body.find("\r\n" + delimiter, from);
            if (next == std::string::npos) break;
            out.push_back(parse(std::string_view(body).substr(from + 2, next - from - 2)));
            at = next + 2;
        }
        return out;
    }
};

}  // namespace qztest
