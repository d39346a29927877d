#pragma once
// The Australian practice program PracSoft's "PATIENTS.IN", rewritten
// whenever patient data change: one patient per line of at least 223
// fixed-width ASCII characters, each becoming a person record from outside
// with its identifiers and phones remembered.

#include "qzPersonDTO.hpp"
#include "qzPersonFiles.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzPracSoftAU {

inline constexpr std::size_t PATIENTS_IN_line_len = 223;
inline constexpr const char* PATIENTS_IN_dob_format = "%d/%m/%Y";
inline constexpr std::size_t k_max_file_bytes = 256 * 1024 * 1024;

// The fields of one line as it holds them, stripped (identifiers and phones
// without any blank), UTF-8; `gender` only when the line reaches it.
struct cPracsoftRecord {
    std::string pracsoft_no, title, lastnames, firstnames, street, urb, zip, dob;
    std::string medicare, crn, dva, home_phone, work_phone, billing_flag;
    std::optional<std::string> gender;
};
std::vector<cPracsoftRecord> parse_pracsoft(std::string_view bytes, const std::string& encoding = "ascii",
                                            std::size_t* skipped = nullptr);

class cDTO_PracSoft : public qzPerson::cDTO_person {
public:
    std::optional<std::string> title, street, zip, urb, pracsoft_billing_flag;
    qzValue::cValue read_field(const std::string& name) const override;
    std::string class_name() const override { return "cDTO_PracSoft"; }
};
cDTO_PracSoft pracsoft_record_to_dto(const cPracsoftRecord& record);

std::vector<cDTO_PracSoft> read_persons_from_pracsoft_file(const std::filesystem::path& filename,
                                                           const std::string& encoding = "ascii");

// Installs this reader as the person module's PracSoft reader.
void install();

}  // namespace qzPracSoftAU
