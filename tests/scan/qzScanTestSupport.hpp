#pragma once
// What the scanning tests share: scratch directories, environment
// variables set for a test's lifetime, and readers of the image files the
// scans leave (BMP as written, PNM as SANE's scanimage writes it) down to
// RGB pixels, so that two images can be compared pixel by pixel.

#include "qzTestFiles.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzScanTest {

namespace fs = std::filesystem;

class cTempDir : public qzTestFiles::cTempDir {
public:
    explicit cTempDir(const std::string& stem = "qz-scan-test") : qzTestFiles::cTempDir(stem) {}
};
using qzTestFiles::cEnv;

struct cRgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const cRgb&, const cRgb&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const cRgb& c)
{
    return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

// An image as pixels, top row first.
struct cPixels {
    int width = 0;
    int height = 0;
    int bits_per_pixel = 0;  // as stored in the file
    std::vector<cRgb> rgb;
    cRgb at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

inline std::uint32_t le32(const std::string& b, std::size_t at)
{
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

inline std::uint16_t le16(const std::string& b, std::size_t at)
{
    return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

// An uncompressed BMP (1, 8 bits with palette, or 24 bits), checking its
// header sizes against the file; none for anything else.
inline std::optional<cPixels> read_bmp(const std::string& b)
{
    if (b.size() < 54 || b.compare(0, 2, "BM") != 0) return std::nullopt;
    if (le32(b, 2) != b.size() || le32(b, 14) != 40 || le16(b, 26) != 1 || le32(b, 30) != 0) return std::nullopt;
    cPixels p;
    p.width = static_cast<int>(le32(b, 18));
    const auto h = static_cast<std::int32_t>(le32(b, 22));
    if (p.width <= 0 || h <= 0) return std::nullopt;
    p.height = h;
    p.bits_per_pixel = le16(b, 28);
    const std::size_t offset = le32(b, 10);
    const std::size_t palette = le32(b, 46);
    const std::size_t stride = ((static_cast<std::size_t>(p.width) * p.bits_per_pixel + 31) / 32) * 4;
    if (offset != 54 + 4 * palette || offset + stride * p.height != b.size()) return std::nullopt;
    if (p.bits_per_pixel != 24 && palette != (1u << p.bits_per_pixel)) return std::nullopt;
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y) {
        const std::size_t row = offset + stride * static_cast<std::size_t>(p.height - 1 - y);
        for (int x = 0; x < p.width; ++x) {
            cRgb c;
            if (p.bits_per_pixel == 24) {
                c = {std::uint8_t(b[row + 3 * x + 2]), std::uint8_t(b[row + 3 * x + 1]), std::uint8_t(b[row + 3 * x])};
            } else {
                std::size_t index;
                if (p.bits_per_pixel == 8)
                    index = std::uint8_t(b[row + x]);
                else if (p.bits_per_pixel == 1)
                    index = (std::uint8_t(b[row + x / 8]) >> (7 - x % 8)) & 1;
                else
                    return std::nullopt;
                const std::size_t e = 54 + 4 * index;
                c = {std::uint8_t(b[e + 2]), std::uint8_t(b[e + 1]), std::uint8_t(b[e])};
            }
            p.rgb[static_cast<std::size_t>(y) * p.width + x] = c;
        }
    }
    return p;
}

// P4, P5 and P6 (8 or 16 bits, big-endian); 16-bit samples are reduced to
// their high byte, as the scanner module does. `wasted_pixels`: each line of
// the data holds that many pixels more than the width (scanimage writes a
// device's padded lines as they come).
inline std::optional<cPixels> read_pnm(const std::string& b, int wasted_pixels = 0)
{
    std::size_t pos = 0;
    auto token = [&]() -> std::string {
        for (;;) {
            while (pos < b.size() && std::isspace(static_cast<unsigned char>(b[pos]))) ++pos;
            if (pos < b.size() && b[pos] == '#') {
                while (pos < b.size() && b[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        std::string t;
        while (pos < b.size() && !std::isspace(static_cast<unsigned char>(b[pos]))) t += b[pos++];
        return t;
    };
    const std::string magic = token();
    if (magic != "P4" && magic != "P5" && magic != "P6") return std::nullopt;
    cPixels p;
    p.width = std::stoi(token());
    p.height = std::stoi(token());
    const int maxval = magic == "P4" ? 1 : std::stoi(token());
    ++pos;  // the one blank before the data
    const int channels = magic == "P6" ? 3 : 1;
    const int bytes = maxval > 255 ? 2 : 1;
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height);
    const std::size_t stride = magic == "P4" ? (static_cast<std::size_t>(p.width) + 7) / 8
                                             : static_cast<std::size_t>(p.width + wasted_pixels) * channels * bytes;
    if (b.size() < pos + stride * p.height) return std::nullopt;
    for (int y = 0; y < p.height; ++y) {
        const std::size_t row = pos + stride * y;
        for (int x = 0; x < p.width; ++x) {
            cRgb c;
            if (magic == "P4") {
                const bool black = (std::uint8_t(b[row + x / 8]) >> (7 - x % 8)) & 1;
                c = black ? cRgb{0, 0, 0} : cRgb{255, 255, 255};
            } else {
                auto s = [&](int ch) { return std::uint8_t(b[row + (static_cast<std::size_t>(x) * channels + ch) * bytes]); };
                c = channels == 3 ? cRgb{s(0), s(1), s(2)} : cRgb{s(0), s(0), s(0)};
            }
            p.rgb[static_cast<std::size_t>(y) * p.width + x] = c;
        }
    }
    return p;
}

}  // namespace qzScanTest
