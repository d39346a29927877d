#pragma once
// What the readers of person files from other programs share: their text
// encodings through iconv, splitting bytes into lines, code-point slicing of
// fixed-width records, dates of birth at local midnight and the house number
// split off a German street line.
//
// Every byte of these files comes from a program we do not control: nothing
// here trusts a length, an offset or an encoding the file claims.

#include "qzDateTime.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qzPersonFiles {

// A file that does not hold what its format promises (a bad date, bytes
// invalid in its encoding, a line too long to be a record); the message
// says what and where, for the user and the log.
class cFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The iconv name of an encoding as the formats and the user profiles write
// it ("cp437", "ISO-8859-15", "latin1", "iso8859-1", "ascii", "utf-8");
// std::invalid_argument for one not supported here.
std::string iconv_name(std::string_view encoding);

// Bytes in `encoding` as UTF-8; cFormatError for bytes that are not valid
// in it (nothing is guessed or replaced: a name must arrive as written).
std::string decode(std::string_view bytes, std::string_view encoding);
// UTF-8 text in `encoding`; cFormatError when a character has no form there.
std::string encode(std::string_view utf8, std::string_view encoding);

// Splits at CR LF, LF or a lone CR; the line ends are not kept, and a last
// line without one counts.
std::vector<std::string_view> split_lines(std::string_view bytes);

// The device and inode of a file read, for a caller that must later act on
// exactly that file (and not on one put in its place).
struct cFileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
};
struct cReadOptions {
    bool follow_symlinks = true;        // false: a symbolic link is refused (spool directories)
    cFileIdentity* identity = nullptr;  // filled from the file read
};
// The whole file, refused (cFormatError) beyond `max_bytes` or when it is
// not a regular file; std::system_error when it cannot be read.
std::string read_file(const std::filesystem::path& filename, std::size_t max_bytes, const cReadOptions& options = {});

// Characters [offset, offset + length) of UTF-8 text counted in code points,
// cut short at its end.
std::string slice(const std::u32string& text, std::size_t offset, std::size_t length);
std::u32string to_u32(std::string_view utf8);

// The trimmed field [offset, offset + length) of a fixed-width line.
std::string field(const std::u32string& line, std::size_t offset, std::size_t length);

// The lines of a fixed-width file decoded from `encoding`; lines shorter
// than `min_length` characters are skipped, counted in `*skipped` and
// logged once with `what` (the file kind). A line that does not decode
// raises cFormatError naming `what` and the line.
std::vector<std::u32string> fixed_width_lines(std::string_view bytes, const std::string& encoding,
                                              std::size_t min_length, const std::string& what,
                                              std::size_t* skipped = nullptr);

// `text` read with a strptime pattern as midnight of that day in the local
// zone, as a person's date of birth from a file; none unless all of it
// reads as a real date.
std::optional<qzDateTime::cDateTime> parse_dob(std::string_view text, std::string_view pattern);

// "Hauptstrasse 12a" -> ("Hauptstrasse", "12a"): the number is the part from
// the first blank followed by a digit to the end; none without one.
std::pair<std::string, std::optional<std::string>> split_street(std::string_view street);

}  // namespace qzPersonFiles
