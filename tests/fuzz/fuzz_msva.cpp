// The MSVA reader. Input: the file's bytes (read as Latin 1, in which every
// byte is a character).
//
// Properties: Latin 1 never fails to decode; every line is a record or
// skipped as short; no field is longer than its width; a record either
// becomes a person record or is refused with a clear error (the gender is
// left out: its check needs the database).

#include "qzCA_MSVA.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzFuzz.hpp"

#include <string>

namespace {

std::size_t code_points(const std::string& s)
{
    return qzPersonFiles::to_u32(s).size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (qzLog2::set_level(qzLog2::eLevel::critical), true);
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t skipped = 0;
    std::vector<qzCA_MSVA::cMsvaRecord> records;
    try {
        records = qzCA_MSVA::parse_msva(bytes, "latin1", &skipped);
    } catch (const qzPersonFiles::cFormatError&) {
        QZ_FUZZ_CHECK(false, "every byte is Latin 1");
    }
    QZ_FUZZ_CHECK(records.size() + skipped == qzPersonFiles::split_lines(bytes).size(),
                  "every line is a record or skipped");
    for (auto r : records) {
        QZ_FUZZ_CHECK(code_points(r.first_name) <= 20 && code_points(r.last_name) <= 25 &&
                          code_points(r.postal_code) <= 9 && code_points(r.sin) <= 9,
                      "fields keep to their widths");
        r.sex.clear();
        try {
            const auto dto = qzCA_MSVA::msva_record_to_dto(r);
            QZ_FUZZ_CHECK(std::string(qzTools::trim(dto.firstnames)) == dto.firstnames,
                          "first names carry no outer blank");
            QZ_FUZZ_CHECK(dto.addresses().size() == 1, "an accepted record has its address");
        } catch (const qzPersonFiles::cFormatError&) {
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
