#pragma once
// xDT files (BDT, GDT, LDT): one field per line, "LLLFFFFcontent\r\n" with
// a three-digit length, a four-digit field identifier and the content. The
// first patient of a BDT or GDT file becomes a person record from outside;
// the active patient is written as a GDT record 6301 for other programs;
// LDT files give their header and tail.
//
// Files come from programs we do not control: the length field is never
// trusted, lines too short to hold a field are skipped with a log line, and
// bytes invalid in the declared encoding are a clear error, not a guess. A
// file whose last line has no line end, or with a record shorter than its
// record length (field 8100) says, was cut off (or is still being written)
// and is refused.

#include "qzPersonDTO.hpp"
#include "qzPersonFiles.hpp"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzXdtObjects {

using qzPersonFiles::cFormatError;

// The limit of what is read as one xDT file; a practice's whole BDT export
// stays far below it, a runaway device log does not.
inline constexpr std::size_t k_max_file_bytes = 64 * 1024 * 1024;

// The encoding named by the first line whose field is 9106 or 9206 (read as
// UTF-8, undecodable bytes dropped), else `default_encoding`.
// std::out_of_range for a character-set code other than 1, 2 or 3.
std::optional<std::string> determine_xdt_encoding(const std::filesystem::path& filename,
                                                  const std::optional<std::string>& default_encoding = {});
std::optional<std::string> determine_xdt_encoding_of(std::string_view bytes,
                                                     const std::optional<std::string>& default_encoding = {});

// The encoding used when neither the caller nor the file names one: the 8-bit
// set that GDT files use by default, in which every byte is a character.
inline constexpr const char* k_fallback_encoding = "cp437";

// The person fields of the first patient of a BDT or GDT file (field ->
// content, UTF-8), before anything is checked against the database.
struct cXdtPersonFields {
    std::map<std::string, std::string> fields;
    std::size_t lines_skipped = 0;  // too short or without a numeric field
};
// Raises cFormatError for bytes invalid in `encoding` (naming the line), for
// bytes whose last line has no line end and for a record shorter than its
// field 8100 says (lines counted with CR LF).
cXdtPersonFields read_person_fields(std::string_view bytes, const std::string& encoding);

// The record read from an xDT file, with the address fields that the
// generic record lacks.
class cDTO_xdt : public qzPerson::cDTO_person {
public:
    std::optional<std::string> zip;
    std::optional<std::string> urb;
    std::optional<std::string> street;

    qzValue::cValue read_field(const std::string& name) const override;
    std::string class_name() const override { return "cDTO_xdt"; }
};

// The record of a person's fields: std::invalid_argument "insufficient
// patient data in XDT file [<file>], found only: <fields>" without both
// names; cFormatError for a date of birth not in `dob_format`;
// std::invalid_argument for a gender the gender list does not hold.
cDTO_xdt person_from_fields(const cXdtPersonFields& found, const std::string& filename,
                            const std::string& dob_format = "%d%m%Y");

// The first patient of a BDT or GDT file. Unreadable file: std::system_error.
cDTO_xdt read_person_from_xdt(const std::filesystem::path& filename, const qzPerson::cXdtReadOptions& options = {});

// "DDMMYYYY" -> "YYYY-MM-DD"; std::invalid_argument for anything else.
std::string xdt_8date2iso(std::string_view date);

// ---- LDT -----------------------------------------------------------------------

class cLDTFile {
public:
    // The file's own encoding unless `override_encoding`; without one in the
    // file, the caller's. std::invalid_argument when none is known.
    cLDTFile(std::filesystem::path filename, const std::optional<std::string>& encoding = {},
             bool override_encoding = false);

    const std::filesystem::path& filename() const { return m_filename; }
    const std::string& encoding() const { return m_encoding; }
    // The lines (with their line ends, decoded) before the first lab report
    // (8000 = 8202); all of them without one.
    const std::vector<std::string>& header();
    // The lines from the end of the data package (8000 = 8221) on; none
    // without one.
    const std::vector<std::string>& tail();

private:
    std::vector<std::string> decoded_lines();

    std::filesystem::path m_filename;
    std::string m_encoding;
    std::optional<std::vector<std::string>> m_header;
    std::optional<std::vector<std::string>> m_tail;
};

// ---- the GDT writer ------------------------------------------------------------

struct cGdtField {
    std::string field;    // four digits
    std::string content;  // UTF-8
};

// A refused GDT field: the field identifier and why.
class cGdtFieldError : public std::invalid_argument {
public:
    cGdtFieldError(std::string field, const std::string& why);
    const std::string& field() const { return m_field; }

private:
    std::string m_field;
};

// The lines in `encoding`, each "LLLFFFFcontent\r\n" with LLL = 9 + the
// content's bytes. Refused (cGdtFieldError naming the field): a control
// character in the content (it would start another field in the reader),
// content beyond the 990 bytes the length allows, a character the encoding
// lacks, a field that is not four digits.
std::string format_gdt(const std::vector<cGdtField>& fields, const std::string& encoding);

// The fields of the GDT master-data record 6301 of a person (names of the
// active name, date of birth and gender where known, the encoding and what
// field 3000 holds).
std::vector<cGdtField> gdt_6301_fields(qzPerson::cIdentity& person, const qzPerson::cGdtExportOptions& options);

// Writes `bytes` to a temporary file beside `filename` and renames it into
// place: the receiving program sees the old file or the whole new one.
void write_file_atomically(const std::filesystem::path& filename, std::string_view bytes);

// The person's GDT 6301 record into `filename`; nothing is written when a
// field is refused.
void export_as_gdt(qzPerson::cIdentity& person, const std::filesystem::path& filename,
                   const qzPerson::cGdtExportOptions& options = {});

// Where the main menu's "Export to GDT" writes: ~/quorel/export/xDT.
std::filesystem::path default_gdt_export_dir();
// The person's record as "current-patient.gdt" in cp850 in that directory
// (made when missing, for the user alone; one that exists, or a link to
// one, keeps its modes); the file written.
std::filesystem::path export_current_patient_gdt(qzPerson::cIdentity& person);

// Installs this module as the person module's xDT reader and GDT writer.
void install();

}  // namespace qzXdtObjects
