/*
 * Turns INI text into a map keyed "group::option", changes single options in INI files in place,
 * and keeps named sources of such maps in shared state for prioritised look-ups. Reading decodes
 * the bytes to UTF-8, lets one line scanner classify each line, and collects the results. Writing
 * runs the same scanner over the old text, replaces or inserts the option, parses the result again
 * to prove it, and only then touches the file. The store's methods share state guarded by one
 * reader/writer mutex; they parse before taking it exclusively, so input that fails to parse
 * leaves a source as it was.
 */
#include "qzCfg2.hpp"

#include "qzFd.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>

namespace qzCfg2 {

namespace {

const qzLog2::cLogger _log("qz.cfg");

// The file syntax knows ASCII blanks only: what is written must read back the
// same, and a value may well end in a no-break space.
std::string_view trim(std::string_view s) { return qzTools::trim_ascii(s); }
std::string_view rtrim(std::string_view s) { return qzTools::rtrim_ascii(s); }
std::string_view ltrim(std::string_view s) { return qzTools::ltrim_ascii(s); }

// The detail and position go to the log only; the exception carries a fixed text. `where` is
// handed down from the scanner's creator, so the log entry points to the operation that was
// reading, not to this helper.
[[noreturn]] void parse_error(std::string_view what, std::size_t lineno, std::string_view origin,
                              const std::source_location& where = std::source_location::current())
{
    _log.log(qzLog2::eLevel::error, what, where);
    _log.log(qzLog2::eLevel::error, fmt::format("at line {} of [{}]", lineno, origin), where);
    throw cIniValueError("INI-stream parsing error");
}

// Case, hyphens and underscores do not count: "UTF-8", "utf_8" and "Utf8" are all reduced to
// "utf8". A match selects the built-in validation instead of iconv, and with it the handling of a
// byte order mark.
bool is_utf8_name(std::string_view enc)
{
    std::string n;
    for (char c : enc)
        if (c != '-' && c != '_') n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n == "utf8";
}

// Offset of the first byte that does not begin a well-formed UTF-8
// sequence, or npos.
std::size_t invalid_utf8_at(std::string_view in)
{
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t n = in.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        // The lead byte gives the length. 0xC0 and 0xC1 could only begin overlong forms and bytes
        // above 0xF4 only values past U+10FFFF, so they get 0, as does a stray continuation byte.
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                    : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        // The length test also catches a sequence cut off by the end: for "a" followed by a lone
        // 0xC3, i is 1 and 1 + 2 > 2, so 1 is returned. It also keeps the reads of s[i + k] below
        // inside the text.
        if (len == 0 || i + len > n) return i;
        for (std::size_t k = 1; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return i;
        // Some second bytes are well-formed continuations but still not allowed: after E0 and F0
        // they would make an overlong form, after ED a surrogate, after F4 a value past U+10FFFF.
        if ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] > 0x9F) ||
            (c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] > 0x8F))
            return i;
        i += len;
    }
    return std::string_view::npos;
}

// Converts the whole text or throws; nothing is replaced or dropped silently. Callers pass UTF-8
// as one of the two encodings, which is why the "unknown encoding" message can blame the other
// one.
std::string iconv_strict(std::string_view in, const std::string& to, const std::string& from)
{
    iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw cIniValueError(fmt::format("unknown encoding <{}>", is_utf8_name(to) ? from : to));
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, &::iconv_close);
    std::string out;
    std::string buf(4 * in.size() + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    std::size_t left = in.size();
    // A full buffer (E2BIG) is no error: what was converted is appended and the next round goes on
    // from `ip`, which iconv has advanced. An invalid or cut-off input sequence throws, with the
    // number of bytes consumed so far as its position. Empty input skips the loop.
    while (left > 0) {
        char* op = buf.data();
        std::size_t room = buf.size();
        std::size_t r = ::iconv(cd, &ip, &left, &op, &room);
        out.append(buf.data(), static_cast<std::size_t>(op - buf.data()));
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG)
            throw cIniValueError(fmt::format("text cannot be converted from <{}> to <{}> at byte {}", from, to,
                                             in.size() - left));
    }
    char* op = buf.data();
    std::size_t room = buf.size();
    ::iconv(cd, nullptr, nullptr, &op, &room);  // the closing shift sequence, if any
    out.append(buf.data(), static_cast<std::size_t>(op - buf.data()));
    return out;
}

std::string read_file(const std::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::filesystem::filesystem_error("cannot open", file, std::error_code(errno, std::system_category()));
    // The guard holds the address of `fd`, so `fd` has to be declared before it and outlive it. It
    // closes the descriptor on the throwing paths too.
    std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal has delivered nothing and is simply repeated; only a
        // result of 0 means the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw std::filesystem::filesystem_error("cannot read", file, std::error_code(errno, std::system_category()));
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// Loops because write may take only part of the data; each round drops what was taken from the
// front of the view. Returns only after a successful fsync, on which the order of steps in
// set_option_in_INI_file relies.
void write_fd(int fd, std::string_view data, const std::filesystem::path& file)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw std::filesystem::filesystem_error("cannot write", file, std::error_code(errno, std::system_category()));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0)
        throw std::filesystem::filesystem_error("cannot write", file, std::error_code(errno, std::system_category()));
}

// Makes two spellings of a path comparable, e.g. "conf/../a.conf" and "a.conf". The work is purely
// on the text of the path: symbolic links are not resolved, so a file reached through a link
// counts as a different one. If no absolute path can be formed, the path is normalised as given.
std::filesystem::path normalized(const std::filesystem::path& p)
{
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

// ---- the lines of the format, as the reader takes them

// The writer classifies lines with the reader's own rules: both must agree
// on where a group starts, which line holds an option and where a list
// ends, or a written value would not be the one read afterwards.
enum class eLine { skipped, group, option, list_start, list_item, list_end, before_group };

// For list items and the end of a list, `name` is that of the list they belong to. Skipped lines
// and lines before the first group leave both texts empty.
struct cLine {
    eLine kind = eLine::skipped;
    std::string name;   // of the group, the option or the list
    std::string value;  // of an option, or the list item
};

// Carries the current group, the open list and the line number from one line to the next, so a
// text must be fed to one scanner line by line, in order and without gaps. What a line means
// depends on this state: "[x]" is a group line outside a list and an item inside one.
class cIniScanner {
public:
    // Errors are logged as the reader's, from `where`.
    explicit cIniScanner(std::string_view origin, const std::source_location& where = std::source_location::current())
        : m_origin(origin), m_where(where)
    {
    }

    // The next line, with or without its line end; cIniValueError (logged)
    // for a malformed group or option line.
    cLine next(std::string_view raw)
    {
        ++m_lineno;
        std::string cleaned(raw);
        // Every carriage return goes, so files with CR LF line ends scan like those with LF alone.
        std::erase(cleaned, '\r');
        std::erase(cleaned, '\n');
        std::string_view line = trim(cleaned);

        // An open list takes precedence over all other syntax: comments, group lines, options and
        // blank lines are items until the end marker comes.
        if (m_list) {
            // For a list "xs" the marker is "$xs$": 4 characters, 2 + 2, with "xs" at offset 1.
            // The size is compared first, so front() and back() are never called on an empty line.
            // A marker with another name, such as "$ys$", is an ordinary item.
            if (line.size() == m_list->size() + 2 && line.front() == '$' && line.back() == '$' &&
                line.substr(1, m_list->size()) == *m_list) {
                // The name is copied into the result before m_list is reset; the other way round
                // it would be gone.
                cLine end{eLine::list_end, *m_list, {}};
                m_list.reset();
                return end;
            }
            return {eLine::list_item, *m_list, std::string(line)};
        }
        if (line.empty() || line.front() == '#' || line.front() == ';') return {};

        if (line.front() == '[') {
            // A trailing comment on a group line is therefore an error, unlike on an option line.
            // Repeated brackets are stripped below, so "[[a]]" names group "a" and "[]" ends in
            // the empty-name error.
            if (line.back() != ']') parse_error("group line does not end in \"]\", aborting", m_lineno, m_origin, m_where);
            auto name = line;
            while (name.starts_with('[')) name.remove_prefix(1);
            while (name.ends_with(']')) name.remove_suffix(1);
            name = trim(name);
            if (name.empty()) parse_error("group name is empty, aborting", m_lineno, m_origin, m_where);
            m_group = std::string(name);
            return {eLine::group, *m_group, {}};
        }
        if (!m_group) return {eLine::before_group, {}, {}};
        // The first of the two separators counts, so "a:b=c" is option "a" with value "b=c".
        auto sep = line.find_first_of("=:");
        if (sep == std::string_view::npos)
            parse_error("missing name/value separator (= or :), aborting", m_lineno, m_origin, m_where);
        auto name = rtrim(line.substr(0, sep));
        if (name.empty()) parse_error("option name empty, aborting", m_lineno, m_origin, m_where);
        auto value = ltrim(line.substr(sep + 1));
        // The value ends at the first "#", wherever it stands: "x = 5 # five" gives "5", and "x =
        // #5" gives an empty value, which is allowed.
        value = trim(value.substr(0, value.find('#')));
        // "xs = $xs$" opens a list because the marker repeats the option's own name; "xs = $ys$"
        // is a plain text value.
        if (value.size() == name.size() + 2 && value.front() == '$' && value.back() == '$' &&
            value.substr(1, name.size()) == name) {
            m_list = std::string(name);
            return {eLine::list_start, *m_list, {}};
        }
        return {eLine::option, std::string(name), std::string(value)};
    }

    // None until the first group line; afterwards it stays set, also through lists, until the next
    // group line. Callers that keep the value copy it, since the next group line overwrites it.
    const std::optional<std::string>& group() const { return m_group; }
    // The list still open, if any.
    const std::optional<std::string>& open_list() const { return m_list; }

private:
    std::string m_origin;
    std::source_location m_where;
    std::size_t m_lineno = 0;
    std::optional<std::string> m_group;
    std::optional<std::string> m_list;
};

// Reads `text` into keys; an unclosed list at the end is reported through
// `unclosed` when given, else raised.
cOptionMap parse_text(std::string_view text, std::string_view origin, bool quiet,
                      std::optional<std::string>* unclosed = nullptr,
                      const std::source_location& where = std::source_location::current())
{
    cOptionMap result;
    cIniScanner scanner(origin, where);
    // Points at the list being filled inside `result`. It is set whenever an item arrives, because
    // the scanner yields items only after a list start, and nothing is inserted into the map
    // between a list's start and its end.
    cList* list = nullptr;
    for (std::string_view rest = text; !rest.empty();) {
        auto nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        cLine line = scanner.next(raw);
        // Evaluated only for options and list starts. Before the first group there is no group to
        // dereference, so it must not be computed up front for each line.
        const auto key = [&] { return fmt::format("{}::{}", *scanner.group(), line.name); };
        switch (line.kind) {
        case eLine::skipped:
        case eLine::list_end: break;
        case eLine::before_group:
            if (!quiet) _log.log(qzLog2::eLevel::warning, "option found before first group, ignoring", where);
            break;
        case eLine::list_item: list->push_back(std::move(line.value)); break;
        case eLine::group: list = nullptr; break;
        case eLine::option:
        case eLine::list_start: {
            auto k = key();
            // The later occurrence wins, and a list that appears twice starts again empty instead
            // of growing. rewrite() builds on this when it replaces all occurrences.
            if (!quiet && result.contains(k)) _log.log(qzLog2::eLevel::warning, fmt::format("duplicate option [{}]", k), where);
            if (line.kind == eLine::option) {
                result[k] = std::move(line.value);
            } else {
                result[k] = cList{};
                list = &std::get<cList>(result[k]);
            }
            break;
        }
        }
    }
    if (const auto& open = scanner.open_list()) {
        // With `unclosed` given, the items read so far stay in the result and the caller decides.
        // The writer uses this to accept a file whose unclosed list is the very option being
        // replaced.
        if (unclosed) {
            *unclosed = fmt::format("{}::{}", *scanner.group(), *open);
        } else {
            _log.log(qzLog2::eLevel::critical,
                     fmt::format("unclosed list ${}$ detected at end of config stream [{}]", *open, origin), where);
            throw cIniSyntaxError("end of config stream but still in list");
        }
    }
    return result;
}

// ---- the in-place writer

bool has_line_break(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

[[noreturn]] void refuse_value(const std::string& group, const std::string& option, std::string_view why)
{
    throw cIniValueError(fmt::format("[{}::{}] cannot be written to an INI file: {}", group, option, why));
}

// Names and values that would read back as something else are refused
// before the file is touched.
void check_writable(const std::string& group, const std::string& option, const std::variant<std::string, cList>& value)
{
    // Each condition mirrors a step of the scanner: it trims the line and strips all brackets at
    // both ends, so a name such as "[a" would come back as "a".
    if (group.empty() || has_line_break(group) || trim(group) != group || group.starts_with('[') ||
        group.ends_with(']'))
        refuse_value(group, option, "the group name is empty, holds a line break, or begins or ends in a blank or a bracket");
    // "#", ";" and "[" matter only as the first character, where the scanner would take the line
    // for a comment or a group. Inside a name they are kept: "a#b = 1" reads back as option "a#b".
    if (option.empty() || has_line_break(option) || trim(option) != option ||
        option.find_first_of("=:") != std::string::npos || option.find_first_of("#;[") == 0)
        refuse_value(group, option,
                     "the option name is empty, holds a line break, \"=\" or \":\", begins or ends in a blank, "
                     "or begins with \"#\", \";\" or \"[\"");
    const std::string list_marker = fmt::format("${}$", option);
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (has_line_break(*text)) refuse_value(group, option, "the value holds a line break");
        if (text->find('#') != std::string::npos) refuse_value(group, option, "the value holds \"#\", which starts a comment");
        if (trim(*text) != *text) refuse_value(group, option, "the value begins or ends in a blank");
        if (*text == list_marker) refuse_value(group, option, "the value would start a list");
        return;
    }
    // "#" is not refused here, as it is for a text value: the scanner takes list items whole,
    // without cutting comments off. Empty items are fine too.
    for (const auto& item : std::get<cList>(value)) {
        if (has_line_break(item)) refuse_value(group, option, "a list item holds a line break");
        if (trim(item) != item) refuse_value(group, option, "a list item begins or ends in a blank");
        if (item == list_marker) refuse_value(group, option, "a list item would end the list");
    }
}

// An empty list is one empty line, which reads back as one empty item.
std::string list_items(const cList& items)
{
    std::string out;
    if (items.empty()) out += "\n";
    for (const auto& item : items) out += item + "\n";
    return out;
}

// For option "xs" with the items "a" and "b" the result is the four lines "xs = $xs$", "a", "b"
// and "$xs$", each with its line feed.
std::string list_block(const std::string& option, const cList& items)
{
    return fmt::format("{} = ${}$\n{}${}$\n", option, option, list_items(items), option);
}

// Keeps what is appended next from running on into a last line that has no line feed. Empty text
// stays empty, so that no blank line appears at the top.
void start_own_line(std::string& out)
{
    if (!out.empty() && out.back() != '\n') out += '\n';
}

std::string with_eol(std::string_view raw)
{
    std::string line(raw);
    start_own_line(line);
    return line;
}

// `text` with every occurrence of the option in the group replaced (the
// reader takes the last one; a stale earlier one would only mislead whoever
// reads the file); without one, the option goes at the end of the group's
// first section, or at the end with the group line when the group is new.
std::string rewrite(std::string_view text, const std::string& group, const std::string& option,
                    const std::variant<std::string, cList>& value)
{
    // The views point into `text`, which must outlive the vector. The group is stored per line
    // because the scanner knows only its current one.
    struct cRaw {
        std::string_view text;  // with its line feed
        cLine line;
        std::optional<std::string> group;
    };
    std::vector<cRaw> lines;
    cIniScanner scanner("<file being written>");
    for (std::string_view rest = text; !rest.empty();) {
        auto nl = rest.find('\n');
        // The line feed stays in the raw piece, and a carriage return with it, so joining the
        // pieces of unchanged lines gives back exactly the old text.
        std::string_view raw = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(raw.size());
        cLine line = scanner.next(raw);
        lines.push_back({raw, std::move(line), scanner.group()});
    }

    const auto* list_value = std::get_if<cList>(&value);
    // Matches only the line that begins the option. Items and end lines of its list are consumed
    // together with the start line further down and never tested on their own.
    const auto is_ours = [&](const cRaw& r) {
        return (r.line.kind == eLine::option || r.line.kind == eLine::list_start) && r.group == group &&
               r.line.name == option;
    };
    const auto text_line = [&] { return fmt::format("{} = {}\n", option, std::get<std::string>(value)); };

    std::string out;
    bool found = false;
    std::optional<std::size_t> section_end;  // the line after the group's first section
    bool in_first_section = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const cRaw& r = lines[i];
        if (r.line.kind == eLine::group) {
            if (in_first_section) section_end = i;
            in_first_section = !section_end && r.line.name == group;
        }
        if (!is_ours(r)) {
            out += r.text;
            continue;
        }
        found = true;
        // The whole line is replaced, including a comment behind the old value.
        if (r.line.kind == eLine::option) {
            out += list_value ? list_block(option, *list_value) : text_line();
            continue;
        }
        // A list: its items and its end line (or the end of an unclosed one).
        std::size_t end = i + 1;
        while (end < lines.size() && lines[end].line.kind == eLine::list_item) ++end;
        // An unclosed list has no end line and its items run to the end of the text, so `end`
        // equals lines.size() and must not be used as an index.
        const bool closed = end < lines.size() && lines[end].line.kind == eLine::list_end;
        if (list_value) {
            // When a list replaces a list, its start line and its end line are kept as they stand,
            // with their spacing and any comment behind the start marker; only the items between
            // them are new.
            out += with_eol(r.text);
            out += list_items(*list_value);
            out += closed ? std::string(lines[end].text) : fmt::format("${}$\n", option);
        } else {
            out += text_line();
        }
        // Leaves `i` on the last line consumed; the loop's own increment then moves to the one
        // after it.
        i = closed ? end : end - 1;
    }
    if (found) return out;

    const std::string block = list_value ? list_block(option, *list_value) : text_line();
    // Set only when another group line follows the group's first section. `out` equals the old
    // text at this point and is dropped; the lines are joined again with the block in front of
    // that group line.
    if (section_end) {
        // Before the next group line, the text value set off by two empty lines.
        std::string result;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == *section_end) result += list_value ? block : block + "\n\n";
            result += lines[i].text;
        }
        return result;
    }
    start_own_line(out);
    // The flag being still set means that the group's first section runs to the end of the text,
    // so the option can follow without a second group line.
    if (!in_first_section) out += fmt::format("[{}]\n", group);
    out += block;
    return out;
}

// The file as rewritten must give the value as written and every other key
// as before; anything else is refused, the file untouched.
void verify_rewrite(std::string_view before, std::string_view after, const std::string& group,
                    const std::string& option, const std::variant<std::string, cList>& value)
{
    const std::string key = fmt::format("{}::{}", group, option);
    std::optional<std::string> unclosed;
    cOptionMap old_keys = parse_text(before, "<file before writing>", true, &unclosed);
    // The only list that may be open at the end is the option being written, since the rewrite
    // closes or replaces it. In any other unclosed list, an appended block would become items of
    // that list.
    if (unclosed && *unclosed != key)
        refuse_value(group, option, fmt::format("the file ends inside the unclosed list [{}]", *unclosed));
    cOptionMap new_keys;
    try {
        // Parsed without the `unclosed` argument this time, so a list still open in the new text
        // raises and is refused.
        new_keys = parse_text(after, "<file as written>", true);
    } catch (const std::exception& e) {
        refuse_value(group, option, fmt::format("the file would not read back ({})", e.what()));
    }
    cCfgValue expected;
    // Follows list_items(): an empty list is written as one blank line and reads back as a list
    // with one empty item, so that is what must be found.
    if (const auto* l = std::get_if<cList>(&value)) expected = l->empty() ? cList{""} : *l;
    else expected = std::get<std::string>(value);
    auto it = new_keys.find(key);
    if (it == new_keys.end() || it->second != expected)
        refuse_value(group, option, "the value would not read back as written");
    // Removing the key from both maps leaves the options that must be identical. In the old map it
    // may be absent, when the option is new, and erase then does nothing.
    old_keys.erase(key);
    new_keys.erase(key);
    if (old_keys != new_keys) refuse_value(group, option, "other options of the file would change");
}

}  // namespace

// ================================================================ encodings

std::string decode_text(std::string_view bytes, const std::string& encoding)
{
    // The mark is taken off only here, so the scanner never sees it; left in, it would become part
    // of the first line and hide a group line there. Any other encoding goes through iconv as it
    // is.
    if (is_utf8_name(encoding)) {
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
        if (auto bad = invalid_utf8_at(bytes); bad != std::string_view::npos)
            throw cIniValueError(fmt::format("text is not valid <{}>: bad byte at offset {}", encoding, bad));
        return std::string(bytes);
    }
    return iconv_strict(bytes, "UTF-8", encoding);
}

std::string encode_text(std::string_view utf8, const std::string& encoding)
{
    // No byte order mark is added; set_option_in_INI_file puts one in front itself when the file
    // had one.
    if (is_utf8_name(encoding)) {
        // Written unchecked, such bytes would make the whole file unreadable.
        if (auto bad = invalid_utf8_at(utf8); bad != std::string_view::npos)
            throw cIniValueError(fmt::format("text is not valid <{}>: bad byte at offset {}", encoding, bad));
        return std::string(utf8);
    }
    return iconv_strict(utf8, encoding, "UTF-8");
}

// ================================================================ INI reading

cOptionMap parse_INI_stream(std::istream& stream, std::string_view origin)
{
    std::ostringstream all;
    // For an empty stream this insertion merely sets the fail bit of `all`; its text is then empty
    // and the result is an empty map.
    all << stream.rdbuf();
    return parse_text(all.str(), origin, false);
}

// ================================================================ INI writing

void set_option_in_INI_file(const std::filesystem::path& filename, const std::string& group,
                            const std::string& option, const std::variant<std::string, cList>& value,
                            const std::string& encoding)
{
    struct stat st {};
    // The file must already exist and be readable; a missing one ends here with filesystem_error,
    // as no later step creates it.
    const std::string original = read_file(filename);
    if (::stat(filename.c_str(), &st) != 0)
        throw std::filesystem::filesystem_error("cannot stat", filename, std::error_code(errno, std::system_category()));
    check_writable(group, option, value);
    const std::string text = decode_text(original, encoding);
    std::string rewritten;
    try {
        rewritten = rewrite(text, group, option, value);
    } catch (const cIniValueError&) {
        // The scanner's error is about a line of the old file and is already logged; the caller
        // gets one that names the option and the file's state instead.
        refuse_value(group, option, "the file is no INI file that can be read");
    }
    // A byte order mark stays: the reader skips one, and text after it that
    // only looks like a mark must not become one.
    const std::string_view bom = "\xEF\xBB\xBF";
    const bool keep_bom = is_utf8_name(encoding) && std::string_view(original).starts_with(bom);
    // All conversion happens in memory before a file is opened for writing, so a value that the
    // encoding cannot express throws with the file still intact.
    const std::string updated = (keep_bom ? std::string(bom) : std::string()) + encode_text(rewritten, encoding);
    // Checked on the very bytes that go to the file, read as the reader will.
    verify_rewrite(text, decode_text(updated, encoding), group, option, value);

    // The sibling holds the whole new content until the file has it, so a
    // crash in between never leaves the option nowhere.
    std::filesystem::path sibling = filename;
    sibling += ".qzCfg2.new.conf";
    // The permission bits together with set-user-ID, set-group-ID and sticky, without the file
    // type. They are set again with fchmod after creation because open applies the umask and
    // ignores the mode when the sibling already exists.
    const mode_t mode = st.st_mode & 07777;
    {
        // O_TRUNC lets a sibling left behind by an interrupted run be reused, while O_NOFOLLOW
        // makes the call fail if a symbolic link stands at that name.
        qzFd::cFd out(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.get() < 0)
            throw std::filesystem::filesystem_error("cannot create", sibling, std::error_code(errno, std::system_category()));
        ::fchmod(out.get(), mode);
        write_fd(out.get(), updated, sibling);
    }
    // Content is copied over the file rather than renamed onto it: the file
    // keeps its owner, its mode and any links to it.
    {
        // Opening truncates the file, so this must come after the sibling has been written and
        // synced. Without O_CREAT, a file that has vanished in the meantime is an error.
        qzFd::cFd out(::open(filename.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (out.get() < 0)
            throw std::filesystem::filesystem_error("cannot write", filename, std::error_code(errno, std::system_category()));
        write_fd(out.get(), updated, filename);
    }
    // Reached only when the file itself has been written and synced. If that write throws, the
    // sibling stays and still holds the full new content.
    std::filesystem::remove(sibling);
}

// ================================================================ the store

cLookup qzCfgData::get(const std::optional<std::string>& group, const std::string& option,
                       const cSourceOrder& source_order) const
{
    std::vector<cCfgValue> collected;
    std::shared_lock lock(state().mutex);
    for (const auto& sp : source_order) {
        auto src = state().sources.find(sp.source);
        if (src == state().sources.end()) {
            _log.warning("invalid config source [{}]", sp.source);
            continue;
        }
        // Without a group, the source's own name serves as the group, so the key differs from
        // source to source: option "--debug" is looked up as "cli::--debug" in source "cli", which
        // is how add_cli stores it.
        auto key = fmt::format("{}::{}", group.value_or(sp.source), option);
        auto it = src->second.find(key);
        if (it == src->second.end()) {
            _log.debug("option [{}] not in source [{}]", key, sp.source);
            continue;
        }
        switch (sp.policy) {
        // Ends the search at once with the single value, even when earlier sources have already
        // contributed to `collected`; what they gave is then discarded.
        case ePolicy::return_first:
            return it->second;
        case ePolicy::extend:
            // With a stored list {"a", "b"}, extend adds two entries, whereas append adds one
            // entry that is itself a list. A single value is added as one entry by both.
            if (const auto* l = std::get_if<cList>(&it->second)) {
                collected.insert(collected.end(), l->begin(), l->end());
                break;
            }
            collected.push_back(it->second);
            break;
        case ePolicy::append:
            collected.push_back(it->second);
            break;
        }
    }
    // A source holding an empty list under extend adds nothing, so if no other source contributes,
    // the result is the same as for an option that was not found.
    if (collected.empty()) return std::monostate{};
    return collected;
}

// Gives a result only when the look-up ends in a single text. A list, a boolean, a number and
// anything gathered by extend or append count as not found, so the order should use return_first.
std::optional<std::string> qzCfgData::get_text(const std::optional<std::string>& group,
                                               const std::string& option,
                                               const cSourceOrder& source_order) const
{
    auto found = get(group, option, source_order);
    if (const auto* v = std::get_if<cCfgValue>(&found))
        if (const auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
}

// Judges presence more than meaning: a text is true whenever it is not empty, so "0" and "false"
// from an INI file are true. Booleans and numbers count by their value, and a collection is true
// when it has at least one entry, whatever that entry is.
bool qzCfgData::get_flag(const std::optional<std::string>& group, const std::string& option,
                         const cSourceOrder& source_order) const
{
    auto found = get(group, option, source_order);
    if (const auto* many = std::get_if<std::vector<cCfgValue>>(&found)) return !many->empty();
    const auto* v = std::get_if<cCfgValue>(&found);
    if (!v) return false;
    return std::visit([](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, long long>) return x != 0;
        else return !x.empty();
    }, *v);
}

// Changes the value in memory only; set_option_in_INI_file is the way to a file. A later reload of
// the source replaces its whole map and with it what was set here.
void qzCfgData::set_option(const std::string& option, const cCfgValue& value,
                           const std::optional<std::string>& group, const std::string& source)
{
    if (option.empty()) throw std::invalid_argument("set_option: no option name given");
    std::unique_lock lock(state().mutex);
    auto src = state().sources.find(source);
    if (src == state().sources.end()) {
        // Only "internal" comes into being on first use; any other name must have been added
        // before, so a misspelt source is reported instead of quietly created.
        if (source != "internal") throw std::out_of_range(fmt::format("config source <{}> does not exist", source));
        src = state().sources.emplace(source, cOptionMap{}).first;
    }
    src->second[fmt::format("{}::{}", group.value_or(source), option)] = value;
}

// Parses before it takes the lock, so readers are not held up and a stream that cannot be parsed
// leaves the former content of the source in place.
void qzCfgData::add_stream_source(const std::string& source, std::istream& stream, std::string_view origin)
{
    cOptionMap parsed;
    try {
        parsed = parse_INI_stream(stream, origin);
    } catch (const cIniValueError&) {
        _log.error("error parsing source <{}> from [{}]", source, origin);
        throw;
    }
    std::unique_lock lock(state().mutex);
    // Reading the same file again (after the login wrote to it) is a reload,
    // not another file taking the source's place.
    const auto was = state().source_files.find(source);
    // Compares the path as text, without normalising it, with the origin that add_file_source
    // passes. This has to be looked up before the entry is erased below.
    const bool reload = was != state().source_files.end() && was->second && was->second->string() == origin;
    if (reload) _log.debug("source <{}> read again from [{}]", source, origin);
    else if (state().sources.contains(source)) _log.warning("overriding source <{}> with [{}]", source, origin);
    state().sources[source] = std::move(parsed);
    // A stream has no file to be reloaded from.
    state().source_files.erase(source);
}

// An unreadable or absent file is tolerated and gives an empty source, but one that can be read
// and then fails to decode or parse throws and leaves the old content. The lock is taken in
// separate short scopes because add_stream_source locks the same mutex exclusively and would block
// for ever on a lock still held here.
void qzCfgData::add_file_source(const std::string& source, const std::optional<std::filesystem::path>& file,
                                const std::string& encoding)
{
    _log.info("file source: <{}>, file: [{}], encoding: <{}>", source,
              file ? file->string() : std::string("none"), encoding);
    if (file) {
        std::shared_lock lock(state().mutex);
        const auto wanted = normalized(*file);
        for (const auto& [name, path] : state().source_files) {
            // Reading the same source again is no clash, and dummy sources have no path to
            // compare.
            if (name != source && path && normalized(*path) == wanted) {
                _log.warning("file [{}] already known as source [{}]", file->string(), name);
                _log.warning("adding it as source [{}] may provoke trouble", source);
            }
        }
    }
    std::optional<std::string> bytes;
    if (file) {
        std::error_code ec;
        // Opening a directory for reading can succeed on Linux and fail only at the read, so it is
        // sorted out first. The error code overload keeps the test from throwing for a missing
        // file.
        if (!std::filesystem::is_directory(*file, ec)) {
            try {
                bytes = read_file(*file);
            } catch (const std::filesystem::filesystem_error&) {
            }
        }
        if (!bytes) _log.info("cannot open [{}], keeping as dummy source", file->string());
    }
    if (!bytes) {
        std::unique_lock lock(state().mutex);
        if (state().sources.contains(source)) _log.warning("overriding source <{}> with dummy", source);
        // The empty map makes the source known: look-ups then note a missing option instead of
        // warning of an invalid source, and set_option accepts the name. With no path recorded,
        // reload_file_source will not pick it up.
        state().sources[source] = cOptionMap{};
        state().source_files[source] = std::nullopt;
        return;
    }
    std::istringstream stream;
    try {
        stream.str(decode_text(*bytes, encoding));
    } catch (const cIniValueError& e) {
        _log.error("{}", e.what());
        _log.error("error parsing source <{}> from [{}]", source, file->string());
        throw;
    }
    add_stream_source(source, stream, file->string());
    std::unique_lock lock(state().mutex);
    // add_stream_source has just erased this entry, as it does for any stream, so the path is
    // recorded only after that call.
    state().source_files[source] = *file;
}

// Drops content and file entry together; a path left behind would let reload_file_source bring the
// source back. An unknown name is only logged.
void qzCfgData::remove_source(const std::string& source)
{
    std::unique_lock lock(state().mutex);
    if (state().sources.erase(source) == 0) _log.warning("source <{}> doesn't exist", source);
    state().source_files.erase(source);
}

// Reads each source again that came from this file, comparing normalised paths. A file that has
// become unreadable turns its sources into empty dummies, and a parse error passes to the caller
// before the remaining sources are read.
void qzCfgData::reload_file_source(const std::filesystem::path& file, const std::string& encoding)
{
    // Names and paths are copied out first: add_file_source takes the lock itself and changes
    // source_files, which must not happen while the map is being walked.
    std::vector<std::pair<std::string, std::filesystem::path>> todo;
    {
        std::shared_lock lock(state().mutex);
        const auto wanted = normalized(file);
        for (const auto& [name, path] : state().source_files)
            if (path && normalized(*path) == wanted) todo.emplace_back(name, *path);
    }
    if (todo.empty()) _log.debug("no source was read from [{}]", file.string());
    for (const auto& [name, path] : todo) {
        _log.info("reloading source <{}> from [{}]", name, path.string());
        add_file_source(name, path, encoding);
    }
}

// Parses in the manner of getopt: a ":" in short_options and a trailing "=" in long_options mark
// options that take a value. Keys keep their dashes, e.g. "cli::--conf", and look-ups must include
// them. Options without a value are stored as true, and a repeated option keeps its last value.
void qzCfgData::add_cli(const std::vector<std::string>& args, const std::string& short_options,
                        const std::vector<std::string>& long_options)
{
    struct cOpt {
        std::string name;
        bool takes_value;
    };
    std::vector<cOpt> longs;
    for (const auto& l : long_options) {
        bool v = l.ends_with('=');
        longs.push_back({v ? l.substr(0, l.size() - 1) : l, v});
    }
    // For "hc:", "h" gives false, "c" gives true and any other character gives none. The colon is
    // excluded first, as it is part of the notation and would otherwise be found as an option.
    auto short_takes_value = [&](char c) -> std::optional<bool> {
        if (c == ':') return std::nullopt;
        auto pos = short_options.find(c);
        if (pos == std::string::npos) return std::nullopt;
        return pos + 1 < short_options.size() && short_options[pos + 1] == ':';
    };

    cOptionMap parsed;
    auto store_value = [&](const std::string& opt, std::string v) {
        if (v.empty()) throw cCliError(fmt::format("option {} requires a non-empty value", opt));
        parsed["cli::" + opt] = std::move(v);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;
        if (a.starts_with("--")) {
            auto eq = a.find('=');
            // For "--conf=x" eq is 6, so 4 characters from offset 2 give "conf". As the argument
            // begins with two dashes, eq is at least 2 and the subtraction cannot wrap.
            std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const cOpt* found = nullptr;
            std::vector<const cOpt*> prefixed;
            for (const auto& o : longs) {
                // An exact name beats any prefix: with "log" and "log-file" defined, "--log" means
                // the first, "--log-" is completed to the second and "--lo" is ambiguous.
                if (o.name == name) { found = &o; break; }
                if (!name.empty() && o.name.starts_with(name)) prefixed.push_back(&o);
            }
            if (!found && prefixed.size() == 1) found = prefixed.front();
            if (!found && prefixed.size() > 1)
                throw cCliError(fmt::format("option --{} is ambiguous (not a unique prefix)", name));
            if (!found) throw cCliError(fmt::format("option --{} not recognized", name));
            // Stored under the full name, so callers need not know which abbreviation was typed.
            const std::string opt = "--" + found->name;
            if (found->takes_value) {
                // The next argument is taken as the value whatever it looks like: "--conf --debug"
                // stores "--debug" as the value, and it is then not read as an option.
                if (eq != std::string::npos) store_value(opt, a.substr(eq + 1));
                else if (i + 1 < args.size()) store_value(opt, args[++i]);
                else throw cCliError(fmt::format("option {} requires a value", opt));
            } else {
                if (eq != std::string::npos) throw cCliError(fmt::format("option {} takes no value", opt));
                parsed["cli::" + opt] = true;
            }
            continue;
        }
        // Plain words and a lone "-" are passed over, and options after them are still read; only
        // "--" ends the scan.
        if (a.size() < 2 || a[0] != '-') continue;  // not an option
        // Letters may be joined: with "dc:", "-dcfile" sets -d to true and gives -c the value
        // "file". An option with a value uses up the rest of the argument, or else the next one,
        // hence the break.
        for (std::size_t j = 1; j < a.size(); ++j) {
            const std::string opt = std::string("-") + a[j];
            auto takes = short_takes_value(a[j]);
            if (!takes) throw cCliError(fmt::format("option {} not recognized", opt));
            if (!*takes) {
                parsed["cli::" + opt] = true;
                continue;
            }
            if (j + 1 < a.size()) store_value(opt, a.substr(j + 1));
            else if (i + 1 < args.size()) store_value(opt, args[++i]);
            else throw cCliError(fmt::format("option {} requires a value", opt));
            break;
        }
    }
    std::unique_lock lock(state().mutex);
    // The whole source is replaced, so options of an earlier call are gone. Any cCliError is
    // thrown before this point and leaves the former content untouched.
    state().sources["cli"] = std::move(parsed);
}

// Returns a copy made under the lock, which the caller can walk freely while other threads change
// the sources. An entry without a path is a dummy; sources from streams, the command line or
// set_option have no entry.
std::map<std::string, std::optional<std::filesystem::path>> qzCfgData::source_files() const
{
    std::shared_lock lock(state().mutex);
    return state().source_files;
}

}  // namespace qzCfg2
