// The FreeDiams result parser. Input: the result file's bytes.
//
// Properties: text that is not a FreeDiams result is refused with
// cResultFileError; a parsed one holds no textual drug (Drug_UID "-1"),
// names and codes come trimmed, every strength gives an amount that is
// 99999 or a number and a non-empty unit, components are at most the
// compositions read, and each has the molecular name or else the INN.

#include "qzDrugDataSources.hpp"
#include "qzFuzz.hpp"
#include "qzLog2.hpp"

#include <cctype>
#include <string>

namespace {

bool trimmed(const std::string& s)
{
    return s.empty() || (!std::isspace(static_cast<unsigned char>(s.front())) &&
                         !std::isspace(static_cast<unsigned char>(s.back())));
}

void check_strength(const qzDrugDataSources::cStrength& s)
{
    QZ_FUZZ_CHECK(!s.unit.empty(), "unit never empty");
    QZ_FUZZ_CHECK(trimmed(s.unit), "unit trimmed");
    QZ_FUZZ_CHECK(!s.amount.empty() && std::isdigit(static_cast<unsigned char>(s.amount.front())) &&
                      std::isdigit(static_cast<unsigned char>(s.amount.back())),
                  "amount is a number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (qzLog2::set_level(qzLog2::eLevel::critical), true);
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_strength(qzDrugDataSources::parse_strength(bytes.substr(0, 64)));
    qzDrugDataSources::cFdResult r;
    try {
        r = qzDrugDataSources::parse_freediams_result(bytes);
    } catch (const qzDrugDataSources::cResultFileError&) {
        return 0;
    }
    QZ_FUZZ_CHECK(trimmed(r.database_id) && trimmed(r.drug_uid_name), "database names trimmed");
    for (const auto& d : r.drugs) {
        QZ_FUZZ_CHECK(d.uid != "-1", "textual drugs skipped");
        QZ_FUZZ_CHECK(trimmed(d.uid) && trimmed(d.name) && trimmed(d.form) && trimmed(d.atc), "drug fields trimmed");
        QZ_FUZZ_CHECK(d.components.size() <= d.compositions.size(), "components come from compositions");
        for (const auto& c : d.compositions) {
            check_strength(c.strength);
            QZ_FUZZ_CHECK(c.substance == (c.molecular_name.empty() ? c.inn : c.molecular_name),
                          "molecular name, else INN");
        }
    }
    return 0;
}
