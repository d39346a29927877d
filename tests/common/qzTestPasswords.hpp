#pragma once
// Random passwords for the tests of the password maskers: any character a
// user can type (printable ASCII with blanks, quotes, backslashes, "&", "=",
// "@", other white space, characters of other scripts), drawn from a fixed
// seed so that a failure repeats.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace qzTestPasswords {

inline std::vector<std::string> random_passwords(std::size_t count, unsigned seed = 20240611u)
{
    std::vector<std::string> pieces;
    for (char c = 0x20; c < 0x7F; ++c) pieces.emplace_back(1, c);
    for (const char* s : {"\t", "\n", "\r", "\v", "\f", "\xC3\xA9", "\xC3\xA0" /* a byte 0xA0 */, "\xC2\xA0",
                          "\xE2\x82\xAC", "\xF0\x9F\x94\x91", "\xEF\xBF\xBD"})
        pieces.emplace_back(s);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::size_t> length(1, 24);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string pw;
        for (std::size_t n = length(gen); n > 0; --n) pw += pieces[piece(gen)];
        out.push_back(std::move(pw));
    }
    return out;
}

}  // namespace qzTestPasswords
