#pragma once
// The Canadian patient export "MSVAEX30.TXT" of the practice program Medical
// Manager: one patient per line of 220 fixed-width characters (ISO Latin 1),
// each becoming a person record from outside with its health number, chart
// number, address, phones and social insurance number remembered.

#include "qzPersonDTO.hpp"
#include "qzPersonFiles.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzCA_MSVA {

inline constexpr const char* MSVA_encoding = "latin1";
inline constexpr std::size_t MSVA_line_len = 220;
inline constexpr const char* MSVA_dob_format = "%Y%m%d";
inline constexpr std::size_t k_max_file_bytes = 256 * 1024 * 1024;

// The fields of one record as the line holds them, stripped, UTF-8.
struct cMsvaRecord {
    std::string first_name, initials, last_name, phn, carrier, dob, sex, chart_number;
    std::string street1, street2, city, province, postal_code, home_phone, work_phone, sin;
};
// Every line of at least MSVA_line_len characters, in file order (shorter
// ones are skipped and counted in `skipped`); cFormatError for bytes not
// valid in `encoding`, naming the line.
std::vector<cMsvaRecord> parse_msva(std::string_view bytes, const std::string& encoding = MSVA_encoding,
                                    std::size_t* skipped = nullptr);

// The person record of one line; std::invalid_argument (a gender the list
// lacks, an empty town or postcode) or cFormatError (a date of birth not
// CCYYMMDD).
qzPerson::cDTO_person msva_record_to_dto(const cMsvaRecord& record);

// Any failing line ends the reading with its error, naming the line.
std::vector<qzPerson::cDTO_person> read_persons_from_msva_file(const std::filesystem::path& filename,
                                                               const std::string& encoding = MSVA_encoding);

}  // namespace qzCA_MSVA
