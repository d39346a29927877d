// The PracSoft reader. Input: one byte choosing ASCII or Latin 1, then the
// file's bytes.
//
// Properties: a file is refused only for bytes outside its encoding; every
// line is a record or skipped as short; identifiers and phones hold no
// blank; a gender is read only from lines long enough to hold one; a record
// becomes a person record or is refused with a clear error (the gender is
// left out: its check needs the database).

#include "qzLog2.hpp"
#include "qzPracSoftAU.hpp"
#include "qzFuzz.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (qzLog2::set_level(qzLog2::eLevel::critical), true);
    (void)quiet;
    if (size == 0) return 0;
    const bool ascii = (data[0] & 1) == 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t skipped = 0;
    std::vector<qzPracSoftAU::cPracsoftRecord> records;
    try {
        records = qzPracSoftAU::parse_pracsoft(bytes, ascii ? "ascii" : "latin1", &skipped);
    } catch (const qzPersonFiles::cFormatError&) {
        bool high = false;
        for (unsigned char c : bytes) high = high || c >= 0x80;
        QZ_FUZZ_CHECK(ascii && high, "only bytes outside the encoding are refused");
        return 0;
    }
    QZ_FUZZ_CHECK(records.size() + skipped == qzPersonFiles::split_lines(bytes).size(),
                  "every line is a record or skipped");
    for (auto r : records) {
        for (const auto* id : {&r.medicare, &r.crn, &r.dva, &r.home_phone, &r.work_phone})
            QZ_FUZZ_CHECK(id->find(' ') == std::string::npos, "no blank in identifiers and phones");
        if (r.gender) QZ_FUZZ_CHECK(qzPersonFiles::to_u32(*r.gender).size() <= 1, "a gender is one character");
        r.gender.reset();
        try {
            const auto dto = qzPracSoftAU::pracsoft_record_to_dto(r);
            QZ_FUZZ_CHECK(!dto.gender().has_value(), "no gender without one in the line");
        } catch (const qzPersonFiles::cFormatError&) {
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
