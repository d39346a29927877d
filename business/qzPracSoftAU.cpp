/*
 * Turns the bytes of a PracSoft patient file into person records in two stages. The first cuts
 * each line into fields at fixed offsets; the second adjusts capitals, checks the date of birth
 * and attaches identifiers and phones. Reading a file is all or nothing: the first record that
 * cannot be converted ends it with an exception. The reader handed to the person module runs the
 * same path.
 */
#include "qzPracSoftAU.hpp"

#include "qzLog2.hpp"
#include "qzTools.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qzPracSoftAU {

using qzPersonFiles::cFormatError;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.au_pracsoft");

using qzPersonFiles::field;

// Drops inner spaces as well as outer ones, so "12 345 6" becomes "123456"; tabs and other white
// space are kept.
std::string without_blanks(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

std::string caps(const std::string& text, qzTools::eCapsMode mode)
{
    return text.empty() ? text : qzTools::capitalize(text, mode);
}

std::optional<std::string> non_empty(const std::string& s)
{
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

std::vector<cPracsoftRecord> parse_pracsoft(std::string_view bytes, const std::string& encoding, std::size_t* skipped)
{
    std::vector<cPracsoftRecord> out;
    for (const std::u32string& line :
         qzPersonFiles::fixed_width_lines(bytes, encoding, PATIENTS_IN_line_len, "PracSoft", skipped)) {
        // Each offset is the previous offset plus the previous width: the title starts at 9 and is
        // 5 wide, so the last names start at 14. Changing a width moves the fields after it, and
        // the billing flag at 222 must stay the last character that PATIENTS_IN_line_len covers.
        cPracsoftRecord r;
        r.pracsoft_no = field(line, 0, 9);
        r.title = field(line, 9, 5);
        r.lastnames = field(line, 14, 30);
        r.firstnames = field(line, 44, 30);
        r.street = field(line, 74, 40);
        r.urb = field(line, 114, 25);
        r.zip = field(line, 139, 4);
        r.dob = field(line, 143, 10);
        r.medicare = without_blanks(field(line, 153, 13));
        r.crn = without_blanks(field(line, 166, 14));
        r.dva = without_blanks(field(line, 180, 14));
        r.home_phone = without_blanks(field(line, 194, 14));
        r.work_phone = without_blanks(field(line, 208, 14));
        r.billing_flag = field(line, 222, 1);
        // The gender follows the 223 characters every line has; a line that
        // ends there has none, rather than its line end read as one.
        if (line.size() > PATIENTS_IN_line_len) r.gender = field(line, 223, 1);
        out.push_back(std::move(r));
    }
    return out;
}

// Answers for the fields this class adds, with an empty value where one is none, and leaves other
// names to the base class. A member added to the class can be read by name here only once it has
// its own line.
cValue cDTO_PracSoft::read_field(const std::string& name) const
{
    auto opt = [](const std::optional<std::string>& v) { return v ? cValue(*v) : cValue(); };
    if (name == "title") return opt(title);
    if (name == "street") return opt(street);
    if (name == "zip") return opt(zip);
    if (name == "urb") return opt(urb);
    if (name == "pracsoft_billing_flag") return opt(pracsoft_billing_flag);
    return cDTO_person::read_field(name);
}

cDTO_PracSoft pracsoft_record_to_dto(const cPracsoftRecord& r)
{
    cDTO_PracSoft dto;
    // Blank text becomes none for the title, the address fields and the billing flag, while the
    // two names are assigned even when empty.
    dto.title = non_empty(caps(r.title, qzTools::CAPS_FIRST));
    dto.lastnames = caps(r.lastnames, qzTools::CAPS_NAMES);
    dto.firstnames = caps(r.firstnames, qzTools::CAPS_NAMES);
    dto.street = non_empty(caps(r.street, qzTools::CAPS_FIRST));
    dto.urb = non_empty(r.urb);
    dto.zip = non_empty(r.zip);
    dto.pracsoft_billing_flag = non_empty(r.billing_flag);
    // A blank date is accepted and leaves the date of birth unset; text that does not parse
    // rejects the record.
    if (!r.dob.empty()) {
        const auto dob = qzPersonFiles::parse_dob(r.dob, PATIENTS_IN_dob_format);
        if (!dob) throw cFormatError(fmt::format("date of birth [{}] is not DD/MM/YYYY", r.dob));
        dto.set_dob(cValue(*dob));
    }
    if (r.gender && !r.gender->empty()) dto.set_gender(qzTools::lower(*r.gender));
    dto.remember_external_id("PracSoft No.", r.pracsoft_no, "AU PracSoft application");
    dto.remember_external_id("CRN", r.crn, "Centrelink (AU)");
    dto.remember_external_id("DVA", r.dva, "Department of Veteran's Affairs (AU)");
    dto.remember_external_id("AU-Medicare", r.medicare, "HIC (AU)");
    dto.remember_comm_channel("homephone", r.home_phone);
    dto.remember_comm_channel("workphone", r.work_phone);
    return dto;
}

std::vector<cDTO_PracSoft> read_persons_from_pracsoft_file(const std::filesystem::path& filename,
                                                           const std::string& encoding)
{
    const std::string bytes = qzPersonFiles::read_file(filename, k_max_file_bytes);
    std::vector<cPracsoftRecord> records;
    try {
        records = parse_pracsoft(bytes, encoding);
    } catch (const cFormatError& e) {
        // The parser sees only bytes, so the file name is added here and the exception keeps its
        // type.
        throw cFormatError(fmt::format("PracSoft file [{}]: {}", filename.string(), e.what()));
    }
    std::vector<cDTO_PracSoft> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Both handlers add the file and the record, counted from 1 over the parsed records, and
        // throw the type they caught, so a caller can still tell a format error from an invalid
        // value.
        try {
            out.push_back(pracsoft_record_to_dto(records[i]));
        } catch (const cFormatError& e) {
            throw cFormatError(fmt::format("PracSoft file [{}], record {}: {}", filename.string(), i + 1, e.what()));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(
                fmt::format("PracSoft file [{}], record {}: {}", filename.string(), i + 1, e.what()));
        }
    }
    return out;
}

void install()
{
    qzPerson::set_pracsoft_reader([](const std::filesystem::path& filename, const std::string& encoding) {
        std::vector<qzPerson::cDTO_person> out;
        for (auto& dto : read_persons_from_pracsoft_file(filename, encoding)) out.emplace_back(std::move(dto));
        return out;
    });
}

}  // namespace qzPracSoftAU
