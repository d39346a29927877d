// The MMI transfer CSV reader. Input: the file's bytes.
//
// Properties: bytes that are not cp1250 are refused with std::runtime_error;
// otherwise every record has all 44 fields with the yes/no fields as bool,
// "wirkstoffe" as a list of trimmed, non-empty names and every other field
// as text, and surplus cells only under the unknown-fields key.

#include "qzFuzz.hpp"
#include "qzLog2.hpp"
#include "qzMMI.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (qzLog2::set_level(qzLog2::eLevel::critical), true);
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<qzMMI::cMmiRecord> records;
    try {
        records = qzMMI::parse_csv(bytes);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const auto& names = qzMMI::csv_field_names();
    const auto& yes_no = qzMMI::csv_yes_no_fields();
    for (const auto& r : records) {
        QZ_FUZZ_CHECK(r.size() == names.size() || r.size() == names.size() + 1, "44 fields, plus the surplus");
        for (const auto& key : names) {
            const auto it = r.find(key);
            QZ_FUZZ_CHECK(it != r.end(), "every field present");
            const bool is_yes_no = std::find(yes_no.begin(), yes_no.end(), key) != yes_no.end();
            if (is_yes_no)
                QZ_FUZZ_CHECK(std::holds_alternative<bool>(it->second), "yes/no field is bool");
            else if (key == "wirkstoffe") {
                QZ_FUZZ_CHECK(std::holds_alternative<std::vector<std::string>>(it->second), "substances are a list");
                for (const auto& s : std::get<std::vector<std::string>>(it->second)) {
                    QZ_FUZZ_CHECK(!s.empty(), "no empty substance");
                    QZ_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(s.front())) &&
                                      !std::isspace(static_cast<unsigned char>(s.back())),
                                  "substance trimmed");
                    QZ_FUZZ_CHECK(s.find(';') == std::string::npos, "substances split at ;");
                }
            } else
                QZ_FUZZ_CHECK(std::holds_alternative<std::string>(it->second), "other fields are text");
        }
        if (r.size() > names.size())
            QZ_FUZZ_CHECK(!qzMMI::list(r, "list_of_values_of_unknown_fields").empty(), "surplus cells kept");
    }
    return 0;
}
