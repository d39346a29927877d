// The card-file parser. Input: one byte choosing the card kind and strict
// mode, then the file's bytes.
//
// Properties: a file is refused with a clear error (format error, wrong
// card type) or parsed into values of the tag table's attributes that are
// stripped and hold no line end; a parsed file had a valid read timestamp
// and validity field.

#include "qzKVK.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzFuzz.hpp"

#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (qzLog2::set_level(qzLog2::eLevel::critical), true);
    (void)quiet;
    if (size == 0) return 0;
    const auto kind = (data[0] & 1) ? qzKVK::eCardKind::egk : qzKVK::eCardKind::kvk;
    const bool strict = (data[0] & 2) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const std::set<std::string> attributes = [] {
        std::set<std::string> s;
        for (const auto& [tag, attribute] : qzKVK::map_kvkd_tags2dto()) s.insert(attribute);
        return s;
    }();
    try {
        const auto card = qzKVK::parse_card_text(bytes, kind, strict, "fuzz");
        for (const auto& [attribute, value] : card.values) {
            QZ_FUZZ_CHECK(attributes.contains(attribute), "only attributes of the tag table");
            QZ_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, "no line end in a value");
            QZ_FUZZ_CHECK(std::string(qzTools::trim(value)) == value, "values are stripped");
        }
        QZ_FUZZ_CHECK(card.values.contains(kind == qzKVK::eCardKind::kvk ? "valid_until" : "valid_since"),
                      "a parsed card had its validity field");
        QZ_FUZZ_CHECK(card.values.contains("last_read_date") && card.values.contains("last_read_time"),
                      "a parsed card had the moment of its read");
        if (card.values.contains("dob")) QZ_FUZZ_CHECK(card.dob.has_value(), "a date of birth given was read");
    } catch (const qzPersonFiles::cFormatError&) {
    } catch (const std::invalid_argument&) {
        QZ_FUZZ_CHECK(strict, "only strict mode refuses a card type");
    }
    return 0;
}
