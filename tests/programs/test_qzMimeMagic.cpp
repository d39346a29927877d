// The built-in magic table: the rows that tell the common types apart, the
// evaluation of one test (widths, byte orders, masks in C notation, data
// that ends early), the fallbacks for data no row claims, and the answers
// for real files of the types a practice stores, made by the real tools.

#include "qzMimeLib.hpp"
#include "qzMimeMagic.hpp"
#include "qzProgramsTestSupport.hpp"
#include "qzShellAPI.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;
using namespace qzProgramsTest;
using qzMimeMagic::magicTest;
using qzMimeMagic::whatis;

// Each sample goes through the whole table with whatis, so a row that claimed too much would show
// up as another sample's wrong answer. The answers are the table's own texts, hence "PDF document"
// and image/x-png here.
TEST(MimeMagic, TellingRowsAndOurOwnSignatures)
{
    // The buffer is one 512-byte block. Both replacements swap equal lengths (8 for 8, 6 for 6),
    // so "ustar" starts at byte 257 and the size stays 512.
    std::string tar(512, '\0');
    tar.replace(0, 8, "file.txt");
    tar.replace(257, 6, "ustar\0"s);
    // 128 filler bytes plus the four of "DICM" make 132, so the signature ends exactly with the
    // data.
    std::string dicom(132, '\0');
    dicom.replace(128, 4, "DICM");
    // The s suffix keeps embedded zero bytes: without it "II*\0\x08" would end after three
    // characters and the sample would lose the rest of its signature.
    const struct {
        std::string data;
        std::string expected;
    } cases[] = {
        {"\xff\xd8\xff\xe0\x00\x10JFIF"s, "image/jpeg"},
        {"\x89PNG"s, "image/x-png"},  // exactly the four bytes of the signature
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/x-png"},
        {"II*\0\x08\0\0\0"s, "image/tiff"},
        {"MM\0*\0\0\0\x08"s, "image/tiff"},
        {"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n"s, "PDF document"},
        {"\xff\xfb\x90\x64"s, "audio/mpeg"},  // 0xfffb & 0xfff0 == 0xfff0
        {"\xff\xf3\x40\xc4"s, "audio/mpeg"},
        {tar, "application/x-tar"},
        {"PK\x03\x04\x14\0\0\0\x08\0"s, "application/zip"},
        {"GIF89a\x01\0\x01\0"s, "image/gif"},
        {"GIF87a"s, "image/gif"},
        {"BM\x36\x00\x0c\x00\0\0\0\0"s, "image/x-ms-bmp"},
        {"\x1f\x8b\x08\0"s, "application/x-gzip"},
        {"<?xml version=\"1.0\"?><a/>"s, "text/xml"},
        {"<!DOCTYPE html><html></html>"s, "text/html"},
        {"{\\rtf1\\ansi"s, "text/rtf"},
        {dicom, "application/dicom"},
        {"RIFF\x24\0\0\0WAVEfmt "s, "audio/x-wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(whatis(c.data), c.expected);
    }
}

// One magicTest is built and evaluated per case, apart from the table, so a failure here points to
// parsing or reading a field and not to a row or the order of rows.
TEST(MimeMagic, OneTestReadsFieldsAsMagicDefinesThem)
{
    // Worked values: 44817 is 0xaf11, stored little-endian as 11 af. The octal mask 0377777777
    // keeps the low 26 bits, so 07 01 00 fc reads as 0xfc000107 and becomes 0x107, which is 0407.
    // A four-byte field at offset 3 would need seven bytes; with six there is no match, even
    // though the bytes present are zero and zero is asked for. The cases in the machine's order
    // expect a little-endian host.
    const struct {
        const char* what;
        std::size_t offset;
        const char* type;
        const char* op;
        const char* value;
        std::string data;
        bool matches;
    } cases[] = {
        {"leshort at 4", 4, "leshort", "=", "44817", "\0\0\0\0\x11\xaf"s, true},
        {"leshort is not big-endian", 4, "leshort", "=", "44817", "\0\0\0\0\xaf\x11"s, false},
        {"beshort", 0, "beshort", "=", "0xffd8", "\xff\xd8"s, true},
        {"short in the machine's order", 0, "short", "=", "0x0102", "\x02\x01"s, true},
        {"long in the machine's order", 0, "long", "=", "0x01020304", "\x04\x03\x02\x01"s, true},
        {"lelong", 0, "lelong", "=", "0x01020304", "\x04\x03\x02\x01"s, true},
        {"belong", 0, "belong", "=", "0x01020304", "\x01\x02\x03\x04"s, true},
        {"ulelong as lelong", 0, "ulelong", "=", "4294967295", "\xff\xff\xff\xff"s, true},
        {"ubelong as belong", 0, "ubelong", "=", "0xcafebabe", "\xca\xfe\xba\xbe"s, true},
        {"byte", 2, "byte", "=", "0x7f", "ab\x7f"s, true},
        {"octal value", 0, "byte", "=", "0177", "\x7f"s, true},
        {"hex mask", 0, "beshort&0xfff0", "=", "65520", "\xff\xfe"s, true},
        {"octal mask", 0, "lelong&0377777777", "=", "0407", "\x07\x01\x00\xfc"s, true},
        {"decimal mask", 0, "byte&15", "=", "3", "\xf3"s, true},
        {"field past the end", 3, "lelong", "=", "0", "\0\0\0\0\0\0"s, false},
        {"offset past the end", 10, "byte", "=", "0", "\0\0"s, false},
        {"string at an offset", 2, "string", "=", "PNG", "\x89PPNG"s, true},
        {"string at an offset, shifted", 2, "string", "=", "PNG", "\x89PNG"s, false},
        {"string is case-sensitive", 0, "string", "=", "%PDF-", "%pdf-1.4"s, false},
        {"data ends inside the string", 0, "string", "=", "%PDF-", "%PD"s, false},
        {"string with a zero byte", 0, "string", "=", "II*", "II*\0"s, true},
        {"other operators never match", 0, "string", ">", "A", "B"s, false},
        {"other operators never match, numbers", 0, "byte", "!", "1", "\x02"s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(magicTest(c.offset, c.type, c.op, c.value, "x").test(c.data), c.matches);
    }
    // An unknown type, a mask that is no number and a value with trailing characters are refused
    // on construction. An unsupported operator is different: it is accepted and simply never
    // matches, as the last two cases above show.
    EXPECT_THROW(magicTest(0, "quad", "=", "1", "x"), std::invalid_argument);
    EXPECT_THROW(magicTest(0, "byte&zz", "=", "1", "x"), std::invalid_argument);
    EXPECT_THROW(magicTest(0, "byte", "=", "1x", "x"), std::invalid_argument);

    // The table's own FLI row reads the same way.
    EXPECT_EQ(whatis("\0\0\0\0\x11\xaf"s), "video/x-fli");
}

TEST(MimeMagic, DataNoRowClaims)
{
    // "The end" starts at index 8192, the first byte outside the part that is searched.
    std::string beyond_head(8192, 'x');
    beyond_head += "The end";
    // Here the seven bytes take indexes 8180 to 8186, inside the limit. The word is found although
    // an x stands directly before it.
    std::string within_head(8180, 'x');
    within_head += "The end";
    // A byte above 128 turns the answer to "data", even in valid UTF-8 such as the "caf\xc3\xa9"
    // sample. Empty input is not an error but counts as ASCII text.
    const struct {
        std::string data;
        std::string expected;
    } cases[] = {
        {"", "ASCII text"},
        {"just some words\n", "ASCII text"},
        {"The patient came back.\n", "English text"},
        {"x = 1\ndef f():\n    return x\n", "Python script text"},
        {"\xc3"s, "data"},
        {"caf\xc3\xa9 au lait"s, "data"},
        {"\x80 plain"s, "ASCII text"},  // 128 itself does not count
        {beyond_head, "ASCII text"},  // beyond the first 8192 bytes
        {within_head, "English text"},
    };
    for (const auto& c : cases) {
        // Cutting to 30 characters keeps the samples of some 8 KB out of the failure output;
        // substr at 0 is also valid for the empty sample.
        SCOPED_TRACE(c.data.substr(0, 30));
        EXPECT_EQ(whatis(c.data), c.expected);
    }
}

TEST(MimeMagic, FileReadsTheHeadAndTellsDirectoriesAndErrors)
{
    cTmpDir dir;
    EXPECT_EQ(qzMimeMagic::file(dir.path()), "directory");
    EXPECT_THROW(qzMimeMagic::file(dir.path() / "missing"), std::filesystem::filesystem_error);
    // The name has no extension, so the answer can come only from the content.
    write_file(dir.path() / "noext", "\xff\xd8\xff\xe1 rest of a JPEG"s);
    EXPECT_EQ(qzMimeMagic::file(dir.path() / "noext"), "image/jpeg");
    write_file(dir.path() / "empty", "");
    EXPECT_EQ(qzMimeMagic::file(dir.path() / "empty"), "ASCII text");
    // Only the head is read: a signature beyond 8192 bytes is not seen.
    std::string long_text(9000, 'a');
    // This byte sits at index 9000. If the whole file were read, it would change the answer to
    // "data".
    long_text += '\xc3';
    write_file(dir.path() / "long", long_text);
    EXPECT_EQ(qzMimeMagic::file(dir.path() / "long"), "ASCII text");
}

// Real files made by the real tools: what the table says and what the
// type guess (libmagic) says.
class MimeRealFiles : public ::testing::Test {
protected:
    // Runs once for the suite, as starting the tools is slow. The files are shared, so tests
    // should only read them.
    static void SetUpTestSuite()
    {
        s_dir = new cTmpDir;
        const fs::path d = s_dir->path();
        // Commands run inside the scratch directory, which is why bare file names suffice. The
        // assertion returns from this lambda only, so later commands still run after a failed one.
        auto run = [&](std::vector<std::string> argv) {
            auto r = qzShellAPI::run_process(argv, {.working_dir = d, .capture_stdout = true,
                                                    .timeout = std::chrono::seconds(120)});
            ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.out;
        };
        for (const char* ext : {"jpg", "png", "tif", "gif", "bmp"})
            run({"convert", "-size", "8x8", "xc:red", std::string("image.") + ext});
        write_file(d / "doc.tex", "\\documentclass{article}\\begin{document}Befund\\end{document}\n");
        // Nonstop mode keeps pdflatex from waiting for input on an error, which would otherwise
        // last until the timeout.
        run({"pdflatex", "-interaction", "nonstopmode", "-no-shell-escape", "doc.tex"});
        write_file(d / "letter.txt", "The findings are normal.\n");
        write_file(d / "page.html", "<!DOCTYPE html>\n<html><body><p>Befund</p></body></html>\n");
        write_file(d / "data.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<befund><wert>1</wert></befund>\n");
        run({"tar", "cf", "bundle.tar", "letter.txt"});
        // With -k gzip leaves letter.txt in place; the next zip command and a case of its own
        // still need it.
        run({"gzip", "-k", "letter.txt"});
        run({"zip", "-q", "plain.zip", "letter.txt"});
        // An ODF document: the uncompressed "mimetype" member comes first.
        write_file(d / "mimetype", "application/vnd.oasis.opendocument.text");
        fs::create_directory(d / "META-INF");
        write_file(d / "META-INF" / "manifest.xml", "<?xml version=\"1.0\"?><manifest/>");
        write_file(d / "content.xml", "<?xml version=\"1.0\"?><office:document-content/>");
        // Stored with -0 and without extra fields (-X), the type's text stands readable at byte
        // 38, after the 30-byte local header and the 8-byte name.
        run({"zip", "-q", "-X", "-0", "letter.odt", "mimetype"});
        // This adds to the existing archive, so "mimetype" stays the first member.
        run({"zip", "-q", "-X", "letter.odt", "content.xml", "META-INF/manifest.xml"});
        // OOXML: the content types first, as word processors write them.
        write_file(d / "[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
        fs::create_directory(d / "word");
        write_file(d / "word" / "document.xml", "<?xml version=\"1.0\"?><w:document/>");
        run({"zip", "-q", "-X", "letter.docx", "[Content_Types].xml", "word/document.xml"});
    }
    static void TearDownTestSuite()
    {
        // Deleting the object removes the directory with all files made in it.
        delete s_dir;
        s_dir = nullptr;
    }
    static cTmpDir* s_dir;
};
cTmpDir* MimeRealFiles::s_dir = nullptr;

TEST_F(MimeRealFiles, TableAndTypeGuessAgree)
{
    ASSERT_FALSE(HasFatalFailure());
    // The two columns differ where the table uses its own name, such as image/x-png against
    // image/png. A null guess means that only the table's answer is checked.
    const struct {
        const char* file;
        const char* table;
        const char* guessed;
    } cases[] = {
        {"image.jpg", "image/jpeg", "image/jpeg"},
        {"image.png", "image/x-png", "image/png"},
        {"image.tif", "image/tiff", "image/tiff"},
        {"image.gif", "image/gif", "image/gif"},
        {"image.bmp", "image/x-ms-bmp", "image/bmp"},
        {"doc.pdf", "PDF document", "application/pdf"},
        {"bundle.tar", "application/x-tar", "application/x-tar"},
        {"letter.txt.gz", "application/x-gzip", "application/gzip"},
        {"plain.zip", "application/zip", "application/zip"},
        {"letter.odt", "application/vnd.oasis.opendocument.text", "application/vnd.oasis.opendocument.text"},
        {"letter.docx", "Microsoft OOXML", nullptr},
        {"page.html", "text/html", "text/html"},
        {"data.xml", "text/xml", "text/xml"},
        {"letter.txt", "English text", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path f = s_dir->path() / c.file;
        // A missing file ends the test here, so the rows after it are not checked.
        ASSERT_TRUE(fs::exists(f));
        EXPECT_EQ(qzMimeMagic::file(f), c.table);
        if (c.guessed) {
            EXPECT_EQ(qzMimeLib::guess_mimetype(f), c.guessed);
        }
    }
}
