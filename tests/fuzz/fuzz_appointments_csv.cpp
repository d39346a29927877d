// The calendar's appointment transfer file. Input: the file's bytes.
//
// Properties: no input is refused; every event has its eight fields as
// valid UTF-8, and there are never more events than lines.

#include "qzAppointments.hpp"
#include "qzFuzz.hpp"
#include "qzLog2.hpp"
#include "qzUtf8.hpp"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (qzLog2::set_level(qzLog2::eLevel::critical), true);
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto found = qzAppointments::parse_appointments(bytes);
    const auto line_ends = static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(),
                                                                   [](char c) { return c == '\n' || c == '\r'; }));
    QZ_FUZZ_CHECK(found.size() <= line_ends + 1, "at most one event a line");
    for (const auto& a : found)
        for (const auto& f : a.fields) QZ_FUZZ_CHECK(qzUtf8::is_valid(f), "fields are UTF-8");
    return 0;
}
