// From the frames a device sends to the bitmap file: small hand-made frames
// whose every pixel is known, read back from the file written.

#include "qzScanBackend.hpp"
#include "qzScanTestSupport.hpp"

#include "qzTestFiles.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace qzScanBackend;
using namespace qzScanTest;

namespace {

// The pixels that the file written for these frames holds.
cPixels written(const std::vector<cFrame>& frames)
{
    // The pixels are taken from the file on disk, not from the image in memory, so the row
    // padding, the bottom-up row order and the palette that read_bmp undoes are tested too.
    cTempDir dir;
    const fs::path file = dir.path() / "page.bmp";
    save_image(image_from_frames(frames), file);
    auto p = read_bmp(qzTestFiles::slurp(file));
    // This function returns a value, where gtest's ASSERT macros cannot be used; an exception
    // still fails the running test.
    if (!p) throw std::runtime_error("not a well-formed BMP");
    return *p;
}

cFrame frame(eFrame format, int ppl, int bpl, int lines, int depth, std::vector<std::uint8_t> data, bool last = true)
{
    // The initialiser's order is not the parameters' order: `last` comes second and `bpl` before
    // `ppl`. The sizes are all plain ints, so a swap here would compile without complaint.
    return {format, last, bpl, ppl, lines, depth, std::move(data)};
}

std::vector<std::uint8_t> host16(std::initializer_list<std::uint16_t> samples)
{
    // memcpy keeps the byte order of the machine: 0x1234 becomes 34 12 on a little-endian host and
    // 12 34 on a big-endian one. Bytes written out by hand would fit one of the two only.
    std::vector<std::uint8_t> out(samples.size() * 2);
    std::size_t i = 0;
    for (auto s : samples) std::memcpy(out.data() + 2 * i++, &s, 2);
    return out;
}

const cRgb W{255, 255, 255}, K{0, 0, 0};

}  // namespace

TEST(ScanImages, FramesBecomeTheirPixels)
{
    struct cCase {
        const char* what;
        std::vector<cFrame> frames;
        int bits_per_pixel;
        int width, height;
        std::vector<cRgb> pixels;  // top row first
    };
    const std::vector<cCase> cases = {
        {"gray, one padding byte per line, rows padded to 4 bytes in the file",
         {frame(eFrame::gray, 3, 4, 2, 8, {10, 20, 30, 99, 40, 50, 60, 99})},
         8, 3, 2,
         {{10, 10, 10}, {20, 20, 20}, {30, 30, 30}, {40, 40, 40}, {50, 50, 50}, {60, 60, 60}}},
        {"colour, red green blue in this order",
         {frame(eFrame::rgb, 2, 6, 2, 8, {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3})},
         24, 2, 2,
         {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {1, 2, 3}}},
        {"16-bit gray in host order: the high byte",
         {frame(eFrame::gray, 2, 4, 1, 16, host16({0x1234, 0xfe01}))},
         8, 2, 1,
         {{0x12, 0x12, 0x12}, {0xfe, 0xfe, 0xfe}}},
        {"lineart: a set bit is black, the leftmost pixel the high bit, 9 pixels over two bytes",
         {frame(eFrame::gray, 9, 2, 2, 1, {0b10100000, 0b10000000, 0b01011111, 0b00000000})},
         1, 9, 2,
         {K, W, K, W, W, W, W, W, K,
          W, K, W, K, K, K, K, K, W}},
        {"hand scanner: height from the data, a trailing part line dropped",
         {frame(eFrame::gray, 2, 2, -1, 8, {1, 2, 3, 4, 5})},
         8, 2, 2,
         {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}},
        {"three passes in the order blue, red, green",
         {frame(eFrame::blue, 2, 2, 1, 8, {30, 31}, false), frame(eFrame::red, 2, 2, 1, 8, {10, 11}, false),
          frame(eFrame::green, 2, 2, 1, 8, {20, 21})},
         24, 2, 1,
         {{10, 20, 30}, {11, 21, 31}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cPixels p = written(c.frames);
        EXPECT_EQ(p.bits_per_pixel, c.bits_per_pixel);
        // The sizes are asserted before the pixels are compared; a wrong size ends the whole test,
        // so the cases after it do not run.
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        EXPECT_EQ(p.rgb, c.pixels);
    }
}

TEST(ScanImages, FramesThatMakeNoImageAreRefused)
{
    struct cCase {
        const char* what;
        std::vector<cFrame> frames;
    };
    // Each case breaks one rule. Four colour pixels of 8 bits need 12 bytes, but the line has 6.
    // Eight colour pixels in single bits fit their 3 bytes exactly, so there the depth itself must
    // be refused. The repeated pass comes as red, red, blue: counting three frames is not enough,
    // each colour has to be there.
    const std::vector<cCase> cases = {
        {"no frame", {}},
        {"no data", {frame(eFrame::gray, 2, 2, 3, 8, {})}},
        {"lines shorter than their pixels", {frame(eFrame::rgb, 4, 6, 1, 8, {1, 2, 3, 4, 5, 6})}},
        {"12 bits", {frame(eFrame::gray, 1, 2, 1, 12, {1, 2})}},
        {"colour in single bits", {frame(eFrame::rgb, 8, 3, 1, 1, {1, 2, 3})}},
        {"two colour passes only",
         {frame(eFrame::red, 1, 1, 1, 8, {1}, false), frame(eFrame::green, 1, 1, 1, 8, {2})}},
        {"a colour pass twice",
         {frame(eFrame::red, 1, 1, 1, 8, {1}, false), frame(eFrame::red, 1, 1, 1, 8, {1}, false),
          frame(eFrame::blue, 1, 1, 1, 8, {3})}},
        {"passes of different widths",
         {frame(eFrame::red, 1, 1, 1, 8, {1}, false), frame(eFrame::green, 2, 2, 1, 8, {2, 2}, false),
          frame(eFrame::blue, 1, 1, 1, 8, {3})}},
        {"a gray frame among passes",
         {frame(eFrame::gray, 1, 1, 1, 8, {1}, false), frame(eFrame::green, 1, 1, 1, 8, {2}, false),
          frame(eFrame::blue, 1, 1, 1, 8, {3})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(image_from_frames(c.frames), cOSError);
    }
}

TEST(ScanImages, TheFormatComesFromTheExtension)
{
    cTempDir dir;
    // One pixel is enough, since this test is about names and targets; the same image is saved
    // under each of them.
    const cImage image = image_from_frames({frame(eFrame::gray, 1, 1, 1, 8, {7})});

    // The extension is matched without regard to case, and the name keeps its capitals.
    save_image(image, dir.path() / "upper.BMP");
    EXPECT_TRUE(read_bmp(qzTestFiles::slurp(dir.path() / "upper.BMP")));

    for (const char* name : {"page.png", "page.jpg", "page"}) {
        SCOPED_TRACE(name);
        try {
            save_image(image, dir.path() / name);
            // ADD_FAILURE lets the loop go on to the next name, where FAIL would leave the test.
            ADD_FAILURE() << "written in an unknown format";
        } catch (const cOSError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("unknown image format"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(dir.path() / name));
    }

    // A target that cannot be written is the scan's error; no part file is
    // left behind.
    EXPECT_THROW(save_image(image, dir.path() / "missing" / "page.bmp"), cOSError);
    // A directory already holds the target's name, so the image cannot be put in its place; it
    // must still be a directory afterwards.
    fs::create_directory(dir.path() / "taken.bmp");
    EXPECT_THROW(save_image(image, dir.path() / "taken.bmp"), cOSError);
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken.bmp"));
    // The two entries are upper.BMP and taken.bmp. A part file left behind, or a directory
    // "missing" made on the way, would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}
