/*
 * Takes person files of other programs from disk to text fields. The usual path runs from
 * read_file, which returns bounded raw bytes, through fixed_width_lines, which splits, decodes and
 * converts them to code points, to field, which cuts out columns for parse_dob and split_street to
 * interpret. Encoding names go through iconv_name before a conversion starts, so decode and encode
 * accept the same spellings. Bad content raises cFormatError, failing system calls raise
 * std::system_error and unknown encodings raise std::invalid_argument, which lets a caller tell
 * the three apart.
 */
#include "qzPersonFiles.hpp"

#include "qzDateTimeParse.hpp"
#include "qzFd.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>

namespace qzPersonFiles {

namespace {

const qzLog2::cLogger _log("qz.person_files");

// Makes spellings comparable: "ISO-8859-15" and "iso8859_15" both become "iso885915". The cast to
// unsigned char is needed because tolower is undefined for negative char values.
std::string normalised(std::string_view encoding)
{
    std::string e;
    for (char c : encoding)
        if (c != '-' && c != '_' && c != ' ') e += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// One iconv conversion of all of `in`; false at the first byte or character
// the conversion refuses (its offset in `bad_at`).
bool convert(const std::string& from, const std::string& to, std::string_view in, std::string& out,
             std::size_t& bad_at)
{
    // iconv_open takes the target encoding first and the source second, the reverse of this
    // function's parameters.
    iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
    if (cd == iconv_t(-1)) throw std::invalid_argument(fmt::format("unsupported text encoding [{}]", from + "/" + to));
    // Closes the descriptor on every way out, including an exception while the output grows.
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, &::iconv_close);
    // Ten input bytes get a buffer of 56. This is only a first size: E2BIG below enlarges it.
    out.assign(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    while (src_left > 0) {
        if (::iconv(cd, &src, &src_left, &dst, &dst_left) == std::size_t(-1)) {
            // The output is full, not the input bad. Resizing may move the buffer, so the write
            // position is kept as an offset and dst is set anew from it; the old pointer could
            // dangle. The source pointers already stand behind what was converted.
            if (errno == E2BIG) {
                const std::size_t used = out.size() - dst_left;
                out.resize(out.size() * 2);
                dst = out.data() + used;
                dst_left = out.size() - used;
                continue;
            }
            // iconv stops in front of the sequence it refuses, so the bytes consumed are its
            // offset: 10 bytes in with 3 left gives 7.
            bad_at = in.size() - src_left;
            return false;
        }
    }
    // Cuts off the unused zero bytes of the buffer.
    out.resize(out.size() - dst_left);
    return true;
}

}  // namespace

// Compares whole normalised names against a closed list, so a file cannot select other iconv
// converters or pass suffixes to iconv_open. The error quotes the name as it was given.
std::string iconv_name(std::string_view encoding)
{
    const std::string e = normalised(encoding);
    if (e == "ascii" || e == "usascii") return "ASCII";
    if (e == "cp437" || e == "ibm437") return "CP437";
    if (e == "cp850" || e == "ibm850") return "CP850";
    if (e == "cp1252" || e == "windows1252") return "CP1252";
    if (e == "iso88591" || e == "latin1" || e == "l1") return "ISO-8859-1";
    if (e == "iso885915" || e == "latin9" || e == "l9") return "ISO-8859-15";
    if (e == "utf8") return "UTF-8";
    throw std::invalid_argument(fmt::format("unsupported text encoding [{}]", encoding));
}

std::string decode(std::string_view bytes, std::string_view encoding)
{
    const std::string name = iconv_name(encoding);
    std::string out;
    std::size_t bad_at = 0;
    // UTF-8 needs checking only, so the text is walked character by character and the input is
    // returned unchanged. A lone 0xFC after "M" is reported as byte 1.
    if (name == "UTF-8") {
        for (std::size_t i = 0; i < bytes.size();) {
            char32_t cp = 0;
            const std::size_t n = qzUtf8::decode_utf8(bytes, i, cp);
            if (n == 0) throw cFormatError(fmt::format("byte {} is not valid {}", i, encoding));
            i += n;
        }
        return std::string(bytes);
    }
    // The index into bytes is valid because convert only fails while input is left, which puts
    // bad_at below the size.
    if (!convert(name, "UTF-8", bytes, out, bad_at))
        throw cFormatError(fmt::format("byte {} (0x{:02x}) is not valid {}", bad_at,
                                       static_cast<unsigned char>(bytes[bad_at]), encoding));
    return out;
}

std::string encode(std::string_view utf8, std::string_view encoding)
{
    const std::string name = iconv_name(encoding);
    // With UTF-8 on both sides only the validity check remains, and decode does that.
    if (name == "UTF-8") return decode(utf8, encoding);
    std::string out;
    std::size_t bad_at = 0;
    if (!convert("UTF-8", name, utf8, out, bad_at)) {
        // iconv refuses both malformed UTF-8 and characters the target lacks. Decoding again at
        // the failing offset separates them: a euro sign refused by ISO-8859-1 is named as U+20AC,
        // while n == 0 means the text itself was broken.
        char32_t cp = 0;
        const std::size_t n = qzUtf8::decode_utf8(utf8, bad_at, cp);
        throw cFormatError(n ? fmt::format("character U+{:04X} cannot be written in {}", static_cast<std::uint32_t>(cp),
                                           encoding)
                             : fmt::format("text is not valid UTF-8 at byte {}", bad_at));
    }
    return out;
}

// The lines are views into `bytes`, so the caller's buffer must outlive them. "a\r\n\nb" gives
// "a", "" and "b": empty lines are kept, which keeps line numbers right.
std::vector<std::string_view> split_lines(std::string_view bytes)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r' && bytes[i] != '\n') continue;
        lines.push_back(bytes.substr(start, i - start));
        // Steps over the LF of a CR LF pair, which would otherwise add an empty line.
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // Text ending in a line end leaves start at the size, so no empty last line is added.
    if (start < bytes.size()) lines.push_back(bytes.substr(start));
    return lines;
}

std::string read_file(const std::filesystem::path& filename, std::size_t max_bytes, const cReadOptions& options)
{
    // Opened without blocking and read only as a regular file: a pipe or a
    // device named like a person file must not hang the reader.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.follow_symlinks ? 0 : O_NOFOLLOW);
    const qzFd::cFd fd(::open(filename.c_str(), flags));
    if (!fd) throw std::system_error(errno, std::generic_category(), fmt::format("cannot open [{}]", filename.string()));
    struct stat st {};
    // The checks use the open descriptor, not the path, so they hold for the very file that is
    // read even if the name is pointed elsewhere meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), fmt::format("cannot read [{}]", filename.string()));
    if (!S_ISREG(st.st_mode)) throw cFormatError(fmt::format("[{}] is not a regular file", filename.string()));
    const auto too_large = [&] {
        return cFormatError(fmt::format("file [{}] is larger than {} bytes", filename.string(), max_bytes));
    };
    // Refuses a large file before any of it is read; the test in the loop covers a file that grows
    // while being read.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw too_large();
    // Filled before reading, so it can be set even when a later read throws.
    if (options.identity) *options.identity = {st.st_dev, st.st_ino};
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; it is simply repeated.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), fmt::format("cannot read [{}]", filename.string()));
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > max_bytes) throw too_large();
    }
    return data;
}

std::u32string to_u32(std::string_view utf8)
{
    std::u32string out;
    // A code point takes at least one byte, so the byte count is enough room.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        std::size_t n = qzUtf8::decode_utf8(utf8, i, cp);
        // An invalid byte becomes one replacement character and is stepped over singly; without n
        // = 1 the loop would not advance.
        if (n == 0) {
            cp = U'\uFFFD';
            n = 1;
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

// An offset at or past the end gives an empty string. Offset 3 and length 4 on five characters
// gives the last two.
std::string slice(const std::u32string& text, std::size_t offset, std::size_t length)
{
    std::string out;
    for (std::size_t i = offset; i < text.size() && i < offset + length; ++i) qzUtf8::append_utf8(out, text[i]);
    return out;
}

std::string field(const std::u32string& line, std::size_t offset, std::size_t length)
{
    return std::string(qzTools::trim(slice(line, offset, length)));
}

std::vector<std::u32string> fixed_width_lines(std::string_view bytes, const std::string& encoding,
                                              std::size_t min_length, const std::string& what, std::size_t* skipped)
{
    // Called only for its exception, so that an unsupported encoding is refused even when the file
    // has no lines.
    iconv_name(encoding);
    std::vector<std::u32string> out;
    std::size_t short_lines = 0;
    std::size_t line_no = 0;
    for (std::string_view raw : split_lines(bytes)) {
        // Counted before lines are skipped, so an error names the line's position in the file,
        // starting at 1.
        ++line_no;
        std::string text;
        try {
            text = decode(raw, encoding);
        } catch (const cFormatError& e) {
            throw cFormatError(fmt::format("{} line {}: {}", what, line_no, e.what()));
        }
        std::u32string line = to_u32(text);
        // Measured in characters after decoding: an umlaut of two UTF-8 bytes counts once, as it
        // does in the column offsets.
        if (line.size() < min_length) {
            ++short_lines;
            continue;
        }
        out.push_back(std::move(line));
    }
    if (short_lines > 0) _log.warning("skipped {} {} lines shorter than {} characters", short_lines, what, min_length);
    // Written as 0 when no line was short, but left untouched when a line fails to decode.
    if (skipped) *skipped = short_lines;
    return out;
}

std::optional<qzDateTime::cDateTime> parse_dob(std::string_view text, std::string_view pattern)
{
    const auto wall = qzDateTime::parse_with_pattern(text, pattern);
    if (!wall) return std::nullopt;
    // Only the day of the parsed value is used; a time of day the pattern may have read is
    // dropped.
    return qzDateTime::cDateTime::from_local(qzDateTime::make_local(qzDateTime::date_of(*wall)),
                                             qzDateTime::qzCurrentLocalTimezone().offset);
}

std::pair<std::string, std::optional<std::string>> split_street(std::string_view street)
{
    // The bound i + 1 < size keeps the look-ahead inside the text and skips the loop for an empty
    // street.
    for (std::size_t i = 0; i + 1 < street.size(); ++i) {
        // "Allee 7 b" splits at the first such blank into "Allee" and "7 b". A digit without a
        // blank before it does not split.
        if (street[i] == ' ' && std::isdigit(static_cast<unsigned char>(street[i + 1]))) {
            std::string number(qzTools::trim(street.substr(i + 1)));
            return {std::string(qzTools::trim(street.substr(0, i))), std::move(number)};
        }
    }
    return {std::string(qzTools::trim(street)), std::nullopt};
}

}  // namespace qzPersonFiles
