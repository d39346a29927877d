#pragma once
// The LOINC catalogue: the term of a code in the user's language, and the
// import of the publisher's distribution file (a licence text, then a
// tab-separated data part of 46 quoted fields per code).
//
// The import replaces the catalogue of its version in one transaction on
// the owner's connection: a failure anywhere leaves the catalogue as it
// was.

#include "qzPG2.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qzLOINC {

inline constexpr std::string_view file_encoding = "latin1";
inline constexpr std::string_view license_delimiter = "Clip Here for Data";
inline constexpr std::string_view version_tag = "LOINC(R) Database Version";
inline constexpr std::string_view name_long = "LOINC\u00ae (Logical Observation Identifiers Names and Codes)";
inline constexpr std::string_view name_short = "LOINC";
// Stored as the source of the data source row.
inline constexpr std::string_view origin_url = "https://loinc.org";

// The fields of a data line, in file order (the staging columns).
const std::vector<std::string>& loinc_fields();

// One element: the term of the code in the database language, else in
// "en_EN", else in any language; none for an unknown code.
std::vector<std::optional<std::string>> loinc2info(const std::string& loinc);

// Splits the distribution file (latin1) into the licence part, up to and
// including the first marker line, and the data part after the last
// marker line, both written in UTF-8. Names not given are new temporary
// files. Returns (data file, licence file); file errors are raised.
std::pair<std::filesystem::path, std::filesystem::path> split_LOINCDBTXT(
    const std::filesystem::path& input_fname, const std::optional<std::filesystem::path>& data_fname = std::nullopt,
    const std::optional<std::filesystem::path>& license_fname = std::nullopt);

// The text after the version tag on the first licence line starting with
// it, trimmed; none without such a line.
std::optional<std::string> get_version(const std::filesystem::path& license_fname);

// The fields of one tab-separated data line, double quotes removed.
std::vector<std::string> split_data_line(std::string_view line);

struct cImportOptions {
    std::optional<std::string> version{};  // none: read from the licence
    std::string lang = "en_EN";
};
// Imports the data file on `conn`, a read-write connection of the database
// owner, all in one transaction. std::invalid_argument when no version is
// given or found ("cannot detect LOINC version") and for a data line of
// other than 46 fields (naming its line number); file and database errors
// are raised too; in every case after a rollback. True.
bool loinc_import(const std::filesystem::path& data_fname, const std::filesystem::path& license_fname,
                  const qzPG2::cConnectionPtr& conn, const cImportOptions& options = {});

}  // namespace qzLOINC
