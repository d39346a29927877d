/*
 * Turns the bytes of an export into person records: the file is read whole, cut into fixed-width
 * records, and each record is converted to a person. The first two functions work on data already
 * in memory and open no file; the last one chains them and adds the file name to their errors. One
 * failing record fails the whole reading, so a caller gets all persons or an exception, not a
 * partial list.
 */
#include "qzCA_MSVA.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"

#include <fmt/format.h>

namespace qzCA_MSVA {

using qzPersonFiles::cFormatError;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.ca_msva");

using qzPersonFiles::field;

std::string caps(const std::string& text, qzTools::eCapsMode mode)
{
    return text.empty() ? text : qzTools::capitalize(text, mode);
}

}  // namespace

std::vector<cMsvaRecord> parse_msva(std::string_view bytes, const std::string& encoding, std::size_t* skipped)
{
    std::vector<cMsvaRecord> out;
    for (const std::u32string& line : qzPersonFiles::fixed_width_lines(bytes, encoding, MSVA_line_len, "MSVA", skipped)) {
        cMsvaRecord r;
        // Offsets count from 0 and are followed by a length: the health number takes characters 47
        // to 56. Gaps such as 57 and 58 are not read. The last field ends at character 206, within
        // the minimum line length.
        r.first_name = field(line, 0, 20);
        r.initials = field(line, 20, 2);
        r.last_name = field(line, 22, 25);
        r.phn = field(line, 47, 10);
        r.carrier = field(line, 59, 2);
        r.dob = field(line, 65, 8);
        r.sex = field(line, 83, 1);
        r.chart_number = field(line, 84, 8);
        r.street1 = field(line, 92, 25);
        r.street2 = field(line, 117, 25);
        r.city = field(line, 142, 25);
        r.province = field(line, 167, 2);
        r.postal_code = field(line, 169, 9);
        r.home_phone = field(line, 178, 10);
        r.work_phone = field(line, 188, 10);
        r.sin = field(line, 198, 9);
        out.push_back(std::move(r));
    }
    return out;
}

qzPerson::cDTO_person msva_record_to_dto(const cMsvaRecord& r)
{
    qzPerson::cDTO_person dto;
    dto.source = "Med.Manager/CA";
    // Blank initials must not leave a trailing blank: the candidate search
    // compares first names exactly and would miss the existing person.
    dto.firstnames = std::string(qzTools::trim(caps(r.first_name, qzTools::CAPS_FIRST_ONLY) + " " +
                                               caps(r.initials, qzTools::CAPS_FIRST_ONLY)));
    dto.lastnames = caps(r.last_name, qzTools::CAPS_FIRST_ONLY);
    // Carrier "ON" gives the type "PHN (ON.CA)" and the issuer "MOH (ON.CA)", which keeps numbers
    // of different carriers apart.
    dto.remember_external_id(qzI18N::subst("PHN (%s.CA)", {r.carrier}), r.phn,
                             qzI18N::subst("MOH (%s.CA)", {r.carrier}));
    // An empty date leaves the date of birth unset, while one that does not parse is an error.
    if (!r.dob.empty()) {
        const auto dob = qzPersonFiles::parse_dob(r.dob, MSVA_dob_format);
        if (!dob) throw cFormatError(fmt::format("date of birth [{}] is not CCYYMMDD", r.dob));
        dto.set_dob(cValue(*dob));
    }
    dto.set_gender(r.sex.empty() ? std::nullopt : std::optional<std::string>(qzTools::lower(r.sex)));
    dto.remember_external_id("MM (CA) Chart #", r.chart_number, "Medical Manager (CA) application");
    std::string street;
    // "12 Main St" and "Apt 4" are joined as "12 Main St // Apt 4"; an empty part adds no
    // separator.
    for (const auto* part : {&r.street1, &r.street2}) {
        if (part->empty()) continue;
        if (!street.empty()) street += " // ";
        street += qzTools::capitalize(*part, qzTools::CAPS_FIRST);
    }
    dto.remember_address("?", street, r.city, r.province, r.postal_code, "CA");
    dto.remember_comm_channel("homephone", r.home_phone);
    dto.remember_comm_channel("workphone", r.work_phone);
    dto.remember_external_id("Social Insurance Number", r.sin, "Canada");
    return dto;
}

std::vector<qzPerson::cDTO_person> read_persons_from_msva_file(const std::filesystem::path& filename,
                                                               const std::string& encoding)
{
    const std::string bytes = qzPersonFiles::read_file(filename, k_max_file_bytes);
    std::vector<cMsvaRecord> records;
    try {
        records = parse_msva(bytes, encoding);
    } catch (const cFormatError& e) {
        throw cFormatError(fmt::format("MSVA file [{}]: {}", filename.string(), e.what()));
    }
    std::vector<qzPerson::cDTO_person> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
        try {
            out.push_back(msva_record_to_dto(records[i]));
        } catch (const cFormatError& e) {
            // Thrown again as the same type, so callers can still tell a malformed field from a
            // refused value. The number counts parsed records from 1.
            throw cFormatError(fmt::format("MSVA file [{}], record {}: {}", filename.string(), i + 1, e.what()));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(
                fmt::format("MSVA file [{}], record {}: {}", filename.string(), i + 1, e.what()));
        }
    }
    return out;
}

}  // namespace qzCA_MSVA
