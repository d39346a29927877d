// The xDT reader and the GDT writer. Input: one byte choosing the encoding,
// then the file's bytes.
//
// Properties: reading either refuses with a clear error (a format error, an
// unknown character-set code) or yields only person fields, each without
// line ends or control characters; names read from a file and written
// again as GDT read back unchanged, line lengths and all; the writer, given
// the raw input as a name, either refuses it or writes exactly one line per
// field whose length field is right.

#include "qzLog2.hpp"
#include "qzXdtObjects.hpp"
#include "qzFuzz.hpp"

#include <set>
#include <string>
#include <string_view>

namespace {

const char* const k_encodings[] = {"cp437", "cp850", "cp1252", "iso-8859-1", "iso-8859-15", "ascii", "utf-8"};

bool has_control(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Every line of GDT output: "LLLFFFF...\r\n" with LLL its length in bytes.
std::size_t check_gdt_lines(std::string_view out)
{
    std::size_t lines = 0;
    while (!out.empty()) {
        QZ_FUZZ_CHECK(out.size() >= 9, "a line holds length, field and line end");
        const std::string_view len = out.substr(0, 3);
        for (char c : len) QZ_FUZZ_CHECK(c >= '0' && c <= '9', "the length is three digits");
        const std::size_t n = std::stoul(std::string(len));
        QZ_FUZZ_CHECK(n >= 9 && n <= out.size(), "the length fits the output");
        QZ_FUZZ_CHECK(out.substr(n - 2, 2) == "\r\n", "the length ends at the line end");
        QZ_FUZZ_CHECK(out.substr(0, n - 2).find_first_of("\r\n") == std::string_view::npos,
                      "no line end inside a line");
        out.remove_prefix(n);
        ++lines;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (qzLog2::set_level(qzLog2::eLevel::critical), true);
    (void)quiet;
    if (size == 0) return 0;
    const std::string encoding = k_encodings[data[0] % std::size(k_encodings)];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    try {
        (void)qzXdtObjects::determine_xdt_encoding_of(bytes, std::string("cp437"));
    } catch (const std::out_of_range&) {
    }

    static const std::set<std::string> person_fields{"3101", "3102", "3103", "3110", "3106",
                                                     "3107", "3112", "3113", "8316"};
    try {
        const auto found = qzXdtObjects::read_person_fields(bytes, encoding);
        for (const auto& [field, content] : found.fields) {
            QZ_FUZZ_CHECK(person_fields.contains(field), "only person fields are read");
            QZ_FUZZ_CHECK(!has_control(content), "no control character reaches a field");
        }
        auto last = found.fields.find("3101");
        auto first = found.fields.find("3102");
        if (last != found.fields.end() && first != found.fields.end()) {
            std::string out;
            try {
                out = qzXdtObjects::format_gdt({{"8000", "6301"}, {"3101", last->second}, {"3102", first->second}},
                                               encoding);
            } catch (const qzXdtObjects::cGdtFieldError&) {
                // Only over-long content may be refused: the text came from
                // this encoding and holds no control character.
                QZ_FUZZ_CHECK(last->second.size() > 200 || first->second.size() > 200,
                              "names read from a file can be written back");
                return 0;
            }
            QZ_FUZZ_CHECK(check_gdt_lines(out) == 3, "one line per field");
            const auto again = qzXdtObjects::read_person_fields(out, encoding);
            QZ_FUZZ_CHECK(again.fields.at("3101") == last->second && again.fields.at("3102") == first->second,
                          "written names read back unchanged");
        }
    } catch (const qzXdtObjects::cFormatError&) {
    }

    // The raw input as a name: refused, or one well-formed line.
    try {
        const std::string out = qzXdtObjects::format_gdt({{"3101", std::string(bytes)}}, "utf-8");
        QZ_FUZZ_CHECK(check_gdt_lines(out) == 1, "a name never becomes a second field");
    } catch (const qzXdtObjects::cGdtFieldError&) {
    }
    return 0;
}
