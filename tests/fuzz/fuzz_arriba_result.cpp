// The arriba result reader. Input: the result XML's bytes.
//
// Properties: text that is not XML is refused with cResultFileError; a
// parsed result has a root name, and every value has a path below the root
// and a trimmed, non-empty text.

#include "qzArriba.hpp"
#include "qzFuzz.hpp"
#include "qzLog2.hpp"

#include <cctype>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (qzLog2::set_level(qzLog2::eLevel::critical), true);
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    qzArriba::cResult r;
    try {
        r = qzArriba::parse_result_xml(bytes);
    } catch (const qzArriba::cResultFileError&) {
        return 0;
    }
    QZ_FUZZ_CHECK(!r.root.empty(), "root named");
    for (const auto& [path, value] : r.values) {
        QZ_FUZZ_CHECK(!path.empty() && path.front() != '/' && path.back() != '/', "path below the root");
        QZ_FUZZ_CHECK(!value.empty(), "value not empty");
        QZ_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(value.front())) &&
                          !std::isspace(static_cast<unsigned char>(value.back())),
                      "value trimmed");
    }
    return 0;
}
