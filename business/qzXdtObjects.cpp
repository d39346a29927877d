/*
 * Reads one patient from an xDT file, cuts the header and tail out of LDT files, and writes a
 * person as a GDT 6301 record. Reading goes from raw bytes through the choice of encoding and the
 * checks for a truncated file to a map of decoded fields, from which person_from_fields builds the
 * DTO. Writing runs the other way: gdt_6301_fields picks the fields, format_gdt turns them into
 * encoded lines, and write_file_atomically puts the finished bytes in place. Both directions work
 * on whole files in memory, so a bad field raises an exception before a partial person or file can
 * result. install registers the reader and the writer with qzPerson.
 */
#include "qzXdtObjects.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"
#include "qzXdtMappings.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>

namespace qzXdtObjects {

namespace fs = std::filesystem;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.xdt");

// The fields read into the person record; seeing one a second time means
// the next patient has begun.
const std::set<std::string, std::less<>> k_person_fields{"3101", "3102", "3103", "3110", "3106",
                                                         "3107", "3112", "3113", "8316"};

// False for an empty string, so an empty field number or length is not taken for a number, and
// std::stoull further down is not handed an empty string.
bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first C0 or C1 control character or DEL of valid UTF-8 `text`.
std::optional<char32_t> control_character_in(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = qzUtf8::decode_utf8(text, i, cp);
        // Stops at the first undecodable byte, which would otherwise leave i where it is and loop
        // forever. The callers pass text that was just decoded or has passed is_valid.
        if (n == 0) return std::nullopt;
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return cp;
        i += n;
    }
    return std::nullopt;
}

std::string strip(std::string_view s)
{
    return std::string(qzTools::trim(s));
}

// An open descriptor closed at scope end, and a temporary file removed
// unless it was renamed into place.
struct cTempFile {
    int fd = -1;
    std::string path;
    bool keep = false;
    ~cTempFile()
    {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

// A last line without its line end: the writer was cut off, or is still
// writing, and that line's field may be cut short (a first name, a date of
// birth). Such a file is refused whole. A DOS end-of-file mark after the
// last line end is no line.
void refuse_cut_off(std::string_view bytes)
{
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == '\x1a') --end;
    if (end == 0 || bytes[end - 1] == '\n' || bytes[end - 1] == '\r') return;
    const auto lines = qzPersonFiles::split_lines(bytes.substr(0, end));
    // There is a last line here: the return above has dealt with empty input and with input that
    // finishes on a line end. The field number is added to the message only if the cut left the
    // three length digits and all four digits of the field.
    const std::string_view last = lines.back();
    const std::string field = last.size() >= 7 && all_digits(last.substr(3, 4))
                                  ? fmt::format(" (field {})", last.substr(3, 4))
                                  : std::string();
    throw cFormatError(fmt::format("the file ends inside line {}{}, which has no line end: it was cut off or is "
                                   "still being written",
                                   lines.size(), field));
}

// A record ends before the length its field 8100 gives: the file was cut
// right after a complete line, or is still being written, and the fields
// that should follow (a date of birth, a gender) are missing. Each line is
// counted as the format writes it (content and CR LF), so that a file whose
// line ends were changed to LF alone is not taken for a cut one. Longer
// records are read: some writers count their lengths loosely, and nothing
// is missing from those.
void refuse_short_records(std::string_view bytes)
{
    while (!bytes.empty() && bytes.back() == '\x1a') bytes.remove_suffix(1);
    struct cRecord {
        std::size_t first_line = 0;
        std::string type;
        std::optional<std::uint64_t> declared;
        std::uint64_t length = 0;
    };
    // Holds the record being counted and is empty until the first 8000 line, so lines ahead of it
    // belong to no record. A record is checked when the next 8000 line arrives, and the last one
    // after the loop.
    std::optional<cRecord> record;
    auto check = [](const cRecord& r) {
        if (r.declared && r.length < *r.declared)
            throw cFormatError(fmt::format("the record of type {} from line {} holds {} bytes, but its length field "
                                           "8100 says {}: the file was cut off or is still being written",
                                           r.type, r.first_line, r.length, *r.declared));
    };
    std::size_t line_no = 0;
    for (std::string_view line : qzPersonFiles::split_lines(bytes)) {
        ++line_no;
        const std::string_view field = line.size() >= 7 ? line.substr(3, 4) : std::string_view();
        if (field == "8000") {
            if (record) check(*record);
            record = cRecord{.first_line = line_no, .type = std::string(line.substr(7)), .declared = {}, .length = 0};
        }
        if (!record) continue;
        // Worked through: "01380006301" counts 11 + 2 = 13, "014810000043" counts 14 and
        // "0163113Leipzig" counts 16, together the 43 that field 8100 declares. Cut before the
        // last line, the record holds 27 and is refused.
        record->length += line.size() + 2;
        if (field == "8100" && !record->declared) {
            const std::string_view value = qzTools::trim(line.substr(7));
            // Nine digits at most keep std::stoull clear of overflow. A length that is not a plain
            // number leaves the record undeclared and therefore unchecked, and of several 8100
            // lines in one record the first usable one counts.
            if (all_digits(value) && value.size() <= 9) record->declared = std::stoull(std::string(value));
        }
    }
    if (record) check(*record);
}

// errno is copied into the exception before the stack unwinds, so the close and unlink in the
// destructor of cTempFile cannot replace the error being reported.
[[noreturn]] void throw_errno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// ---- encoding ------------------------------------------------------------------

std::optional<std::string> determine_xdt_encoding_of(std::string_view bytes,
                                                     const std::optional<std::string>& default_encoding)
{
    const auto& charsets = qzXdtMappings::map_field2charset();
    for (std::string_view raw : qzPersonFiles::split_lines(bytes)) {
        // The encoding is still unknown at this point, so bytes that are not valid UTF-8 are
        // dropped merely to get at the field number and the code. The cleaned line is used for
        // nothing else.
        const std::string line = qzUtf8::replace_invalid(raw, "");
        if (line.size() < 7) continue;
        auto table = charsets.find(line.substr(3, 4));
        if (table == charsets.end()) continue;
        // A character set field without content gives an empty code, which is in no table and so
        // throws like an unknown one. The default encoding stands in for a missing field, not for
        // an unreadable one. The first such field in the file decides, whether it is 9106 or 9206.
        const std::string code = line.size() > 7 ? line.substr(7, 1) : std::string();
        auto it = table->second.find(code);
        if (it == table->second.end())
            throw std::out_of_range(
                fmt::format("unknown xDT character set code [{}] in field {}", code, table->first));
        _log.debug("xDT character set field {}: {}", table->first, it->second);
        return it->second;
    }
    _log.debug("no xDT character set field found");
    return default_encoding;
}

std::optional<std::string> determine_xdt_encoding(const fs::path& filename,
                                                  const std::optional<std::string>& default_encoding)
{
    return determine_xdt_encoding_of(qzPersonFiles::read_file(filename, k_max_file_bytes), default_encoding);
}

// ---- reading a person ------------------------------------------------------------

cXdtPersonFields read_person_fields(std::string_view bytes, const std::string& encoding)
{
    qzPersonFiles::iconv_name(encoding);  // an unknown encoding is refused before anything is read
    refuse_cut_off(bytes);
    refuse_short_records(bytes);
    cXdtPersonFields found;
    std::size_t line_no = 0;
    for (std::string_view line : qzPersonFiles::split_lines(bytes)) {
        ++line_no;
        if (line.empty()) continue;
        // The three length digits are not compared with the real line length; a line needs just
        // seven bytes with a number in the field position. Lines failing that are counted and
        // passed over, and the count ends where reading stops.
        if (line.size() < 7 || !all_digits(line.substr(3, 4))) {
            ++found.lines_skipped;
            continue;
        }
        const std::string field(line.substr(3, 4));
        if (!k_person_fields.contains(field)) continue;
        // Ends the whole loop, so fields of a second patient cannot fill gaps left by the first. A
        // field that came with empty content counts as seen too.
        if (found.fields.contains(field)) break;
        std::string content;
        try {
            content = qzPersonFiles::decode(line.substr(7), encoding);
        } catch (const cFormatError& e) {
            throw cFormatError(fmt::format("line {} (field {}): {}", line_no, field, e.what()));
        }
        if (auto cp = control_character_in(content))
            throw cFormatError(fmt::format("line {} (field {}) holds the control character U+{:04X}", line_no,
                                           field, static_cast<std::uint32_t>(*cp)));
        found.fields.emplace(field, strip(content));
    }
    if (found.lines_skipped > 0)
        _log.warning("skipped {} xDT lines too short to hold a field or without a field number",
                     found.lines_skipped);
    return found;
}

// Adds the names zip, urb and street to those the base class answers; an unset one comes back as
// an empty cValue.
cValue cDTO_xdt::read_field(const std::string& name) const
{
    auto opt = [](const std::optional<std::string>& v) { return v ? cValue(*v) : cValue(); };
    if (name == "zip") return opt(zip);
    if (name == "urb") return opt(urb);
    if (name == "street") return opt(street);
    return cDTO_person::read_field(name);
}

// Names are required, and a date of birth that is present must parse, since a wrong person could
// be matched otherwise; an unknown gender code merely leaves the gender unset. The filename serves
// the error messages alone.
cDTO_xdt person_from_fields(const cXdtPersonFields& found, const std::string& filename, const std::string& dob_format)
{
    const auto& f = found.fields;
    // Treats a field with empty content like a missing one, so a blank 3101 fails the name check
    // and a blank 3103 means no date of birth instead of a parse error.
    auto get = [&](const char* field) -> std::optional<std::string> {
        auto it = f.find(field);
        if (it == f.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    const auto last = get("3101");
    const auto first = get("3102");
    if (!last || !first) {
        std::string seen;
        for (const auto& [field, content] : f) seen += (seen.empty() ? "" : ", ") + field;
        throw std::invalid_argument(qzI18N::subst("insufficient patient data in XDT file [%s], found only: %s",
                                                  {filename, seen.empty() ? std::string("nothing") : seen}));
    }
    cDTO_xdt dto;
    dto.lastnames = *last;
    dto.firstnames = *first;
    if (const auto dob = get("3103")) {
        const auto parsed = qzPersonFiles::parse_dob(*dob, dob_format);
        if (!parsed)
            throw cFormatError(fmt::format("date of birth [{}] in XDT file [{}] does not match the format [{}]", *dob,
                                           filename, dob_format));
        dto.set_dob(cValue(*parsed));
    }
    if (const auto code = get("3110")) {
        const auto& genders = qzXdtMappings::map_gender_xdt2qz();
        auto it = genders.find(qzTools::lower(*code));
        if (it != genders.end())
            dto.set_gender(it->second);
        else
            _log.info("unknown xDT gender code [{}]: no gender", *code);
    }
    if (const auto zip_urb = get("3106")) {
        const std::string& s = *zip_urb;
        if (s.size() >= 5 && all_digits(std::string_view(s).substr(0, 5))) dto.zip = s.substr(0, 5);
        // The town is what is left once every five-digit postcode and its
        // blank are taken out.
        std::string town;
        // For "04318 Leipzig" the first pass finds five digits and a blank, jumps from 0 to 6, and
        // the rest is copied as "Leipzig"; the postcode itself was taken just before. The bound i
        // + 6 keeps s[i + 5] inside the string.
        for (std::size_t i = 0; i < s.size();) {
            if (i + 6 <= s.size() && all_digits(std::string_view(s).substr(i, 5)) && s[i + 5] == ' ') {
                i += 6;
                continue;
            }
            town += s[i++];
        }
        town = strip(town);
        if (!town.empty()) dto.urb = town;
    }
    // Runs after the combined field 3106 on purpose: the separate fields for postcode and town
    // replace what was split out of it, and where they are missing the split values stay.
    if (const auto zip = get("3112")) dto.zip = zip;
    if (const auto urb = get("3113")) dto.urb = urb;
    dto.street = get("3107");
    dto.source = get("8316");

    // A complete address travels with the person into the database.
    if (dto.street && dto.zip && dto.urb) {
        // The address is handed on only if the street also splits into a name and a house number.
        // Otherwise it is left out, while dto.street still holds the text as it was in the file.
        auto [street, number] = qzPersonFiles::split_street(*dto.street);
        if (number && !street.empty()) dto.remember_address(*number, street, *dto.urb, "", *dto.zip, "DE");
    }
    return dto;
}

cDTO_xdt read_person_from_xdt(const fs::path& filename, const qzPerson::cXdtReadOptions& options)
{
    const std::string bytes = qzPersonFiles::read_file(filename, k_max_file_bytes);
    std::string encoding;
    // An encoding given by the caller wins and the file is not even searched for one, so an
    // unknown character set code in it does no harm then. Next comes the code in the file, last
    // the fallback.
    if (options.encoding) {
        encoding = *options.encoding;
    } else if (auto found = determine_xdt_encoding_of(bytes)) {
        encoding = *found;
    } else {
        _log.info("xDT file [{}] names no encoding, reading it as {}", filename.string(), k_fallback_encoding);
        encoding = k_fallback_encoding;
    }
    cXdtPersonFields fields;
    try {
        fields = read_person_fields(bytes, encoding);
    } catch (const cFormatError& e) {
        throw cFormatError(fmt::format("XDT file [{}]: {}", filename.string(), e.what()));
    }
    // The default format reads "01021980" as 1 February 1980, the same day-month-year order that
    // gdt_6301_fields writes.
    return person_from_fields(fields, filename.string(), options.dob_format.value_or("%d%m%Y"));
}

// Turns "01021980" into "1980-02-01". Just the length and the digits are checked, not whether the
// day exists in the calendar.
std::string xdt_8date2iso(std::string_view date)
{
    if (date.size() != 8 || !all_digits(date))
        throw std::invalid_argument(fmt::format("not an xDT date (DDMMYYYY): [{}]", date));
    return fmt::format("{}-{}-{}", date.substr(4, 4), date.substr(2, 2), date.substr(0, 2));
}

// ---- LDT -------------------------------------------------------------------------------

cLDTFile::cLDTFile(fs::path filename, const std::optional<std::string>& encoding, bool override_encoding)
    : m_filename(std::move(filename))
{
    const auto in_file = determine_xdt_encoding(m_filename);
    if (!in_file) {
        _log.warning("LDT file <{}> does not specify encoding", m_filename.string());
        if (!encoding)
            throw std::invalid_argument(
                fmt::format("no encoding specified in file <{}> or method call", m_filename.string()));
    }
    if (override_encoding) {
        if (!encoding)
            throw std::invalid_argument(fmt::format(
                "no encoding specified in method call for overriding encoding in file <{}>", m_filename.string()));
        m_encoding = *encoding;
    } else {
        // If the file names no encoding, the check above has already thrown unless the caller gave
        // one, so the optional is filled when it is dereferenced here.
        m_encoding = in_file ? *in_file : *encoding;
    }
    qzPersonFiles::iconv_name(m_encoding);
}

// Unlike split_lines, this keeps the line ends, so header and tail return lines that can be
// written out again as they stand. The file is read afresh on each call; header and tail keep
// their own results.
std::vector<std::string> cLDTFile::decoded_lines()
{
    const std::string bytes = qzPersonFiles::read_file(m_filename, k_max_file_bytes);
    try {
        refuse_cut_off(bytes);
        refuse_short_records(bytes);
    } catch (const cFormatError& e) {
        throw cFormatError(fmt::format("LDT file [{}]: {}", m_filename.string(), e.what()));
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Runs one step past the last byte to pick up a remainder without a line end, such as a DOS
    // end-of-file mark, which refuse_cut_off lets through. If nothing remains, start equals the
    // size and no empty line is added.
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        std::size_t end = i;
        if (i < bytes.size()) {
            if (bytes[i] != '\n' && bytes[i] != '\r') continue;
            // Takes CR LF as one line end: in "a\r\nb" the CR at 1 moves i to 2, so the line is
            // the bytes 0 to 2 and the next starts at 3. A CR or LF alone ends a line too.
            if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            end = i + 1;
        } else if (start == bytes.size()) {
            break;
        }
        try {
            lines.push_back(qzPersonFiles::decode(std::string_view(bytes).substr(start, end - start), m_encoding));
        } catch (const cFormatError& e) {
            throw cFormatError(fmt::format("LDT file [{}], line {}: {}", m_filename.string(), lines.size() + 1, e.what()));
        }
        start = end;
    }
    return lines;
}

namespace {

// Strips the line end that decoded_lines leaves on before comparing, because the record type has
// to match the whole rest of the line.
bool is_record_start(const std::string& line, std::string_view type)
{
    std::string_view s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s.size() >= 7 && s.substr(3, 4) == "8000" && s.substr(7) == type;
}

}  // namespace

// Everything before the first 8202 record, or the whole file if there is none. The result is kept
// in m_header, even when empty, so later calls do not notice changes to the file; the reference is
// valid as long as the object keeps it.
const std::vector<std::string>& cLDTFile::header()
{
    if (!m_header) {
        std::vector<std::string> out;
        for (auto& line : decoded_lines()) {
            if (is_record_start(line, "8202")) break;
            out.push_back(std::move(line));
        }
        m_header = std::move(out);
    }
    return *m_header;
}

const std::vector<std::string>& cLDTFile::tail()
{
    if (!m_tail) {
        std::vector<std::string> out;
        bool in_tail = false;
        for (auto& line : decoded_lines()) {
            // Once set, in_tail stays true, so the 8221 line and all lines after it are collected.
            // Without such a record the tail is empty.
            in_tail = in_tail || is_record_start(line, "8221");
            if (in_tail) out.push_back(std::move(line));
        }
        m_tail = std::move(out);
    }
    return *m_tail;
}

// ---- the GDT writer ----------------------------------------------------------------------

cGdtFieldError::cGdtFieldError(std::string field, const std::string& why)
    : std::invalid_argument(fmt::format("GDT field {}: {}", field, why)), m_field(std::move(field))
{
}

// Builds the complete output in memory and throws cGdtFieldError, naming the field, at the first
// one that cannot be written. Control characters are refused because a CR or LF in the content
// would split the line and start a false field.
std::string format_gdt(const std::vector<cGdtField>& fields, const std::string& encoding)
{
    qzPersonFiles::iconv_name(encoding);
    std::string out;
    for (const auto& f : fields) {
        if (f.field.size() != 4 || !all_digits(f.field)) throw cGdtFieldError(f.field, "not a field identifier");
        if (!qzUtf8::is_valid(f.content)) throw cGdtFieldError(f.field, "content is not valid UTF-8");
        if (auto cp = control_character_in(f.content))
            throw cGdtFieldError(f.field, fmt::format("content holds the control character U+{:04X}",
                                                      static_cast<std::uint32_t>(*cp)));
        std::string bytes;
        try {
            bytes = qzPersonFiles::encode(f.content, encoding);
        } catch (const cFormatError& e) {
            throw cGdtFieldError(f.field, e.what());
        }
        // Nine bytes frame the content: three for the length, four for the field and two for CR
        // LF. The count is taken after encoding: "Köln" has 4 bytes in cp850 and gives
        // "0133113Köln", while its UTF-8 form has 5. Above 999 the length would need a fourth
        // digit and shift the field number.
        if (bytes.size() + 9 > 999)
            throw cGdtFieldError(f.field,
                                 fmt::format("content of {} bytes is longer than the 990 a line can hold", bytes.size()));
        out += fmt::format("{:03d}{}", bytes.size() + 9, f.field);
        out += bytes;
        out += "\r\n";
    }
    return out;
}

std::vector<cGdtField> gdt_6301_fields(qzPerson::cIdentity& person, const qzPerson::cGdtExportOptions& options)
{
    std::vector<cGdtField> out{{"8000", "6301"}, {"9218", "2.10"}};
    std::optional<std::string> id;
    std::string id_source = "internal";
    // If a type of external ID is asked for but the person has none, id stays empty and fields
    // 3000, 6332 and 6333 are all left out; the internal ID is not put in its place. Of several
    // matching IDs the first is taken.
    if (options.external_id_type) {
        const auto rows = person.get_external_ids(*options.external_id_type);
        if (!rows.empty()) {
            id = rows.front().value();
            id_source = rows.front().name();
        }
    } else {
        id = std::to_string(person.ID());
    }
    if (id) out.push_back({"3000", *id});
    // The name fields are written even when a name is missing, then with empty content, for
    // example "0093102".
    out.push_back({"3101", person.lastnames().value_or("")});
    out.push_back({"3102", person.firstnames().value_or("")});
    // Without a date of birth or a gender the receiver is told nothing rather
    // than something false.
    if (const auto dob = person.dob()) {
        const auto d = dob->date();
        out.push_back({"3103", fmt::format("{:02d}{:02d}{:04d}", static_cast<unsigned>(d.day()),
                                           static_cast<unsigned>(d.month()), static_cast<int>(d.year()))});
    }
    if (const auto gender = person.gender()) {
        const auto& codes = qzXdtMappings::map_gender_qz2xdt();
        if (auto it = codes.find(*gender); it != codes.end()) out.push_back({"3110", it->second});
    }
    out.push_back({"6330", "Quorel::9206::encoding"});
    out.push_back({"6331", options.encoding});
    if (id) {
        out.push_back({"6332", "Quorel::3000::source"});
        out.push_back({"6333", id_source});
    }
    return out;
}

// Writes to a temporary file and renames it over the target, so a reader sees the old file or the
// complete new one. The temporary file sits in the target's own directory because rename does not
// work across file systems.
void write_file_atomically(const fs::path& filename, std::string_view bytes)
{
    const fs::path dir = filename.has_parent_path() ? filename.parent_path() : fs::path(".");
    cTempFile tmp;
    std::string tmpl = (dir / ("." + filename.filename().string() + ".XXXXXX")).string();
    tmp.fd = ::mkstemp(tmpl.data());
    if (tmp.fd < 0) throw_errno(fmt::format("cannot create a temporary file in [{}]", dir.string()));
    // Set only now because mkstemp fills in the XXXXXX in place. Had it failed, path would still
    // be empty and the destructor would have nothing to remove.
    tmp.path = tmpl;
    // A file replaced keeps who may read it; a new one is the user's alone.
    struct stat old {};
    if (::stat(filename.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(tmp.fd, old.st_mode & 07777);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered, so done advances by what was accepted and the
        // loop carries on from there. An interruption by a signal is tried again.
        const ssize_t n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(fmt::format("cannot write [{}]", tmp.path));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the new name
    // pointing at an empty or partial file.
    if (::fsync(tmp.fd) != 0) throw_errno(fmt::format("cannot write [{}]", tmp.path));
    const int fd = tmp.fd;
    // Cleared before close, so that the destructor does not close the number again if close
    // reports an error.
    tmp.fd = -1;
    if (::close(fd) != 0) throw_errno(fmt::format("cannot write [{}]", tmp.path));
    if (::rename(tmp.path.c_str(), filename.c_str()) != 0)
        throw_errno(fmt::format("cannot move [{}] into place as [{}]", tmp.path, filename.string()));
    tmp.keep = true;
}

void export_as_gdt(qzPerson::cIdentity& person, const fs::path& filename, const qzPerson::cGdtExportOptions& options)
{
    // All formatting and encoding errors are raised here, before the file system is touched, so a
    // failed export leaves an earlier file as it was.
    const std::string bytes = format_gdt(gdt_6301_fields(person, options), options.encoding);
    write_file_atomically(filename, bytes);
    _log.info("person {} written as GDT 6301 to [{}] ({})", person.ID(), filename.string(), options.encoding);
}

fs::path default_gdt_export_dir()
{
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : ".") / "quorel" / "export" / "xDT";
}

fs::path export_current_patient_gdt(qzPerson::cIdentity& person)
{
    const fs::path dir = default_gdt_export_dir();
    // Made when missing, for the user alone. One that is there already keeps
    // its modes: it may be a link to a folder the practice shares with the
    // device program, and a change would go through the link to that folder
    // and shut the program out.
    fs::create_directories(dir.parent_path());
    // An existing directory is the normal case after the first export, so EEXIST is no error. The
    // mode 0700 applies to this last directory, not to the parents made above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno(fmt::format("cannot create the GDT export directory [{}]", dir.string()));
    const fs::path file = dir / "current-patient.gdt";
    export_as_gdt(person, file, {.encoding = "cp850"});
    return file;
}

// Connects qzPerson to this code through two callbacks. The reader passes on a cDTO_person made
// from the cDTO_xdt, not the cDTO_xdt itself.
void install()
{
    qzPerson::set_xdt_person_reader([](const fs::path& filename, const qzPerson::cXdtReadOptions& options) {
        return qzPerson::cDTO_person(read_person_from_xdt(filename, options));
    });
    qzPerson::set_gdt_writer([](qzPerson::cIdentity& person, const fs::path& filename,
                                const qzPerson::cGdtExportOptions& options) {
        export_as_gdt(person, filename, options);
    });
}

}  // namespace qzXdtObjects
