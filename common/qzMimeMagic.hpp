#pragma once
// The last resort for a file's type: a built-in table of magic numbers,
// each row one stand-alone test against the first bytes of the data (no
// continuation levels). A row answers with a MIME type or, for some, a plain
// description ("PDF document"); callers treat either as the type text.
//
// The table is built once and never changes: the functions may be used from
// any thread. The module does not log.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzMimeMagic {

// One test of the table.
class magicTest {
public:
    // `type` is "string", "byte", "short", "leshort", "beshort", "long",
    // "lelong", "belong", "ulelong" or "ubelong", optionally followed by "&"
    // and a mask in C notation ("0x..." hexadecimal, "0..." octal, else
    // decimal). `value` holds the bytes for "string", else the number in C
    // notation. An unknown type throws std::invalid_argument.
    magicTest(std::size_t offset, std::string_view type, std::string_view op, std::string_view value,
              std::string description);

    // True when the data match: the field lies wholly within the data and
    // (masked) equals the value. Only "=" is an operator that can match.
    bool test(std::string_view data) const;

    std::size_t offset() const { return m_offset; }
    const std::string& type() const { return m_type; }
    std::optional<std::uint32_t> mask() const { return m_mask; }
    const std::string& description() const { return m_description; }

private:
    std::size_t m_offset;
    std::string m_type;  // without the mask
    std::optional<std::uint32_t> m_mask;
    std::string m_op;
    std::string m_string;        // for "string"
    std::uint32_t m_number = 0;  // for the numeric types
    unsigned m_width = 0;        // bytes of a numeric field
    enum class eOrder { native, little, big } m_order = eOrder::native;
    std::string m_description;
};

// The table's tests, in table order.
const std::vector<magicTest>& magic();

// The description of a byte string: the first row that matches; else "data"
// when a byte above 128 occurs, "English text" when "The" occurs in the first
// 8192 bytes, "Python script text" when "def" does, else "ASCII text".
std::string whatis(std::string_view data);

// whatis() of the first 8192 bytes of the file; "directory" for one. Read
// errors reach the caller as std::filesystem::filesystem_error.
std::string file(const std::filesystem::path& filename);

}  // namespace qzMimeMagic
