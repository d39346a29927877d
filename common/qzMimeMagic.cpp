#include "qzMimeMagic.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace qzMimeMagic {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

constexpr std::size_t k_head_size = 8192;

struct cRow {
    std::size_t offset;
    std::string_view type;
    std::string_view op;
    std::string_view value;
    std::string_view description;
};

// First match wins: rows that look further into a container (the members of
// a ZIP, the chunk type of a RIFF) come before the container's own row, and
// short signatures that text may start with come last.
constexpr cRow k_rows[] = {
    // Office documents inside ZIP: the first member's name at offset 30.
    {30, "string", "=", "mimetypeapplication/vnd.oasis.opendocument.text-template"sv, "application/vnd.oasis.opendocument.text-template"},
    {30, "string", "=", "mimetypeapplication/vnd.oasis.opendocument.text"sv, "application/vnd.oasis.opendocument.text"},
    {30, "string", "=", "mimetypeapplication/vnd.oasis.opendocument.spreadsheet"sv, "application/vnd.oasis.opendocument.spreadsheet"},
    {30, "string", "=", "mimetypeapplication/vnd.oasis.opendocument.presentation"sv, "application/vnd.oasis.opendocument.presentation"},
    {30, "string", "=", "mimetypeapplication/vnd.oasis.opendocument.graphics"sv, "application/vnd.oasis.opendocument.graphics"},
    {30, "string", "=", "mimetypeapplication/vnd.sun.xml.writer"sv, "application/vnd.sun.xml.writer"},
    {30, "string", "=", "word/"sv, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {30, "string", "=", "xl/"sv, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {30, "string", "=", "ppt/"sv, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {30, "string", "=", "[Content_Types].xml"sv, "Microsoft OOXML"},
    {30, "string", "=", "META-INF/MANIFEST.MF"sv, "application/java-archive"},
    {0, "string", "=", "PK\x03\x04"sv, "application/zip"},
    {0, "string", "=", "PK\x05\x06"sv, "application/zip"},  // an empty archive

    // Images.
    {0, "beshort", "=", "65496"sv, "image/jpeg"},
    {0, "string", "=", "\x89PNG"sv, "image/x-png"},
    {0, "string", "=", "GIF87a"sv, "image/gif"},
    {0, "string", "=", "GIF89a"sv, "image/gif"},
    {0, "string", "=", "II*\0"sv, "image/tiff"},
    {0, "string", "=", "MM\0*"sv, "image/tiff"},
    {0, "string", "=", "\0\0\0\x0cjP  \r\n\x87\n"sv, "image/jp2"},
    {0, "string", "=", "\xff\x4f\xff\x51"sv, "image/x-jpeg2000-codestream"},
    {8, "string", "=", "WEBP"sv, "image/webp"},
    {0, "string", "=", "8BPS"sv, "image/vnd.adobe.photoshop"},
    {0, "string", "=", "\0\0\x01\0"sv, "image/x-icon"},
    {0, "string", "=", "P1\n"sv, "image/x-portable-bitmap"},
    {0, "string", "=", "P4\n"sv, "image/x-portable-bitmap"},
    {0, "string", "=", "P2\n"sv, "image/x-portable-greymap"},
    {0, "string", "=", "P5\n"sv, "image/x-portable-greymap"},
    {0, "string", "=", "P3\n"sv, "image/x-portable-pixmap"},
    {0, "string", "=", "P6\n"sv, "image/x-portable-pixmap"},
    {0, "string", "=", "/* XPM */"sv, "image/x-xpmi"},
    {0, "string", "=", "gimp xcf"sv, "image/x-xcf"},
    {0, "string", "=", "AT&TFORM"sv, "image/vnd.djvu"},
    {128, "string", "=", "DICM"sv, "application/dicom"},
    {0, "string", "=", "\x76\x2f\x31\x01"sv, "OpenEXR image data"},

    // Documents and text formats.
    {0, "string", "=", "%PDF-"sv, "PDF document"},
    {0, "string", "=", "%!PS-Adobe-"sv, "application/postscript"},
    {0, "string", "=", "\x04%!"sv, "application/postscript"},
    {0, "string", "=", "{\\rtf"sv, "text/rtf"},
    {0, "string", "=", "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "Microsoft Office Document"},
    {0, "string", "=", "\xef\xbb\xbf<?xml"sv, "text/xml"},
    {0, "string", "=", "<?xml"sv, "text/xml"},
    {0, "string", "=", "<!DOCTYPE html"sv, "text/html"},
    {0, "string", "=", "<!DOCTYPE HTML"sv, "text/html"},
    {0, "string", "=", "<!doctype html"sv, "text/html"},
    {0, "string", "=", "<html"sv, "text/html"},
    {0, "string", "=", "<HTML"sv, "text/html"},
    {0, "string", "=", "<head"sv, "text/html"},
    {0, "string", "=", "<HEAD"sv, "text/html"},
    {0, "string", "=", "<?php"sv, "text/x-php"},
    {0, "string", "=", "\\documentclass"sv, "text/x-tex"},
    {0, "string", "=", "\\input texinfo"sv, "text/x-texinfo"},
    {0, "string", "=", "BEGIN:VCARD"sv, "text/x-vcard"},
    {0, "string", "=", "BEGIN:VCALENDAR"sv, "text/calendar"},
    {0, "string", "=", "-----BEGIN PGP"sv, "application/pgp"},
    {0, "string", "=", "\xf7\x02"sv, "application/x-dvi"},
    {0, "string", "=", "\xef\xbb\xbf"sv, "text/plain; charset=utf-8"},
    {0, "string", "=", "\xff\xfe"sv, "text/plain; charset=utf-16le"},
    {0, "string", "=", "\xfe\xff"sv, "text/plain; charset=utf-16be"},

    // Archives and compressed data.
    {257, "string", "=", "ustar\0"sv, "application/x-tar"},
    {257, "string", "=", "ustar  \0"sv, "application/x-tar"},  // GNU tar
    {0, "string", "=", "\x1f\x8b"sv, "application/x-gzip"},
    {0, "string", "=", "\x1f\x9d"sv, "application/x-compress"},
    {0, "string", "=", "BZh"sv, "application/x-bzip2"},
    {0, "string", "=", "\xfd" "7zXZ\0"sv, "application/x-xz"},
    {0, "string", "=", "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    {0, "string", "=", "Rar!\x1a\x07"sv, "application/x-rar"},
    {0, "lelong", "=", "0xfd2fb528"sv, "application/zstd"},
    {0, "string", "=", "!<arch>\ndebian"sv, "application/vnd.debian.binary-package"},
    {0, "string", "=", "!<arch>"sv, "current ar archive"},
    {0, "string", "=", "\xed\xab\xee\xdb"sv, "application/x-rpm"},
    {0, "string", "=", "070707"sv, "ASCII cpio archive (pre-SVR4 or odc)"},
    {0, "string", "=", "070701"sv, "ASCII cpio archive (SVR4 with no CRC)"},
    {0, "string", "=", "MSCF\0\0\0\0"sv, "application/vnd.ms-cab-compressed"},

    // Sound and video.
    {8, "string", "=", "WAVE"sv, "audio/x-wav"},
    {8, "string", "=", "AVI "sv, "video/x-msvideo"},
    {8, "string", "=", "AIFF"sv, "audio/x-aiff"},
    {0, "string", "=", "OggS"sv, "application/ogg"},
    {0, "string", "=", "fLaC"sv, "audio/x-flac"},
    {0, "string", "=", "ID3"sv, "audio/mpeg"},
    {0, "string", "=", ".snd"sv, "audio/basic"},
    {0, "string", "=", "MThd"sv, "audio/midi"},
    {4, "string", "=", "ftypqt"sv, "video/quicktime"},
    {4, "string", "=", "ftypM4A"sv, "audio/mp4"},
    {4, "string", "=", "ftyp"sv, "video/mp4"},
    {4, "string", "=", "moov"sv, "video/quicktime"},
    {4, "string", "=", "mdat"sv, "video/quicktime"},
    {0, "string", "=", "\x1a\x45\xdf\xa3"sv, "video/webm"},
    {0, "belong", "=", "0x000001ba"sv, "video/mpeg"},
    {0, "belong", "=", "0x000001b3"sv, "video/mpeg"},
    {0, "string", "=", "FLV\x01"sv, "video/x-flv"},
    {4, "leshort", "=", "44817"sv, "video/x-fli"},  // 0xAF11
    {4, "leshort", "=", "44818"sv, "video/x-flc"},  // 0xAF12
    {0, "beshort&0xfff0", "=", "65520"sv, "audio/mpeg"},

    // Programs, libraries and system data.
    {0, "string", "=", "\x7f" "ELF"sv, "ELF"},
    {0, "string", "=", "MZ"sv, "application/x-dosexec"},
    {0, "belong", "=", "0xcafebabe"sv, "compiled Java class data"},
    {0, "lelong", "=", "0xfeedface"sv, "Mach-O executable"},
    {0, "lelong", "=", "0xfeedfacf"sv, "Mach-O 64-bit executable"},
    {0, "string", "=", "\0asm"sv, "application/wasm"},
    {0, "string", "=", "#!/bin/sh"sv, "application/x-sh"},
    {0, "string", "=", "#! /bin/sh"sv, "application/x-sh"},
    {0, "string", "=", "#!/bin/bash"sv, "application/x-shellscript"},
    {0, "string", "=", "#!/usr/bin/env bash"sv, "application/x-shellscript"},
    {0, "string", "=", "#!/usr/bin/perl"sv, "text/x-perl"},
    {0, "string", "=", "#!/usr/bin/env perl"sv, "text/x-perl"},
    {0, "string", "=", "#!/usr/bin/python"sv, "text/x-python"},
    {0, "string", "=", "#!/usr/bin/env python"sv, "text/x-python"},
    {0, "string", "=", "SQLite format 3\0"sv, "application/x-sqlite3"},
    {0, "string", "=", "PGDMP"sv, "PostgreSQL custom database dump"},
    {0, "string", "=", "TZif"sv, "timezone data"},
    {0, "string", "=", "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0\x01"sv, "old timezone data"},
    {0, "string", "=", "-----BEGIN CERTIFICATE-----"sv, "PEM certificate"},
    {0, "string", "=", "-----BEGIN PRIVATE KEY-----"sv, "PEM private key"},
    {0, "string", "=", "OTTO"sv, "font/otf"},
    {0, "string", "=", "wOFF"sv, "font/woff"},
    {0, "string", "=", "wOF2"sv, "font/woff2"},
    {0, "belong", "=", "0x00010000"sv, "font/ttf"},
    {0, "lelong&0377777777", "=", "0407"sv, "VAX executable"},
    {0, "lelong&0377777777", "=", "0410"sv, "VAX pure executable"},
    {0, "lelong&0377777777", "=", "0413"sv, "VAX demand paged executable"},
    {0, "short", "=", "070707"sv, "cpio archive"},  // octal, in the machine's byte order
    {0, "ulelong", "=", "0xa1b2c3d4"sv, "tcpdump capture file (little-endian)"},
    {0, "ubelong", "=", "0xa1b2c3d4"sv, "tcpdump capture file (big-endian)"},

    // The weakest signature last: plain text may start with these letters.
    {0, "string", "=", "BM"sv, "image/x-ms-bmp"},
};

std::uint32_t parse_c_number(std::string_view text, std::string_view what)
{
    const std::string s(text);
    if (s.empty()) throw std::invalid_argument("magic: empty " + std::string(what));
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);  // 0x.. hex, 0.. octal, else decimal
    if (errno != 0 || end == s.c_str() || *end != '\0' || v > 0xffffffffULL)
        throw std::invalid_argument("magic: bad " + std::string(what) + " <" + s + ">");
    return static_cast<std::uint32_t>(v);
}

}  // namespace

magicTest::magicTest(std::size_t offset, std::string_view type, std::string_view op, std::string_view value,
                     std::string description)
    : m_offset(offset), m_op(op), m_description(std::move(description))
{
    std::string_view base = type;
    if (const auto amp = type.find('&'); amp != std::string_view::npos) {
        base = type.substr(0, amp);
        m_mask = parse_c_number(type.substr(amp + 1), "mask");
    }
    m_type = std::string(base);
    if (base == "string") {
        if (m_mask) throw std::invalid_argument("magic: a string test takes no mask");
        m_string = std::string(value);
        return;
    }
    if (base == "byte") {
        m_width = 1;
    } else if (base == "short" || base == "leshort" || base == "beshort") {
        m_width = 2;
    } else if (base == "long" || base == "lelong" || base == "belong" || base == "ulelong" || base == "ubelong") {
        m_width = 4;
    } else {
        throw std::invalid_argument("magic: unknown type <" + std::string(type) + ">");
    }
    if (base.starts_with("le") || base.starts_with("ule"))
        m_order = eOrder::little;
    else if (base.starts_with("be") || base.starts_with("ube"))
        m_order = eOrder::big;
    m_number = parse_c_number(value, "value");
}

bool magicTest::test(std::string_view data) const
{
    if (m_op != "=") return false;
    if (m_offset > data.size()) return false;
    if (m_width == 0) {
        if (data.size() - m_offset < m_string.size()) return false;
        return data.substr(m_offset, m_string.size()) == m_string;
    }
    if (data.size() - m_offset < m_width) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + m_offset);
    const bool little = m_order == eOrder::little ||
                        (m_order == eOrder::native && std::endian::native == std::endian::little);
    std::uint32_t field = 0;
    for (unsigned i = 0; i < m_width; ++i) {
        const unsigned shift = little ? 8 * i : 8 * (m_width - 1 - i);
        field |= static_cast<std::uint32_t>(p[i]) << shift;
    }
    if (m_mask) field &= *m_mask;
    return field == m_number;
}

const std::vector<magicTest>& magic()
{
    static const std::vector<magicTest> tests = [] {
        std::vector<magicTest> t;
        t.reserve(std::size(k_rows));
        for (const auto& r : k_rows) t.emplace_back(r.offset, r.type, r.op, r.value, std::string(r.description));
        return t;
    }();
    return tests;
}

std::string whatis(std::string_view data)
{
    for (const auto& t : magic())
        if (t.test(data)) return t.description();
    if (std::any_of(data.begin(), data.end(), [](char c) { return static_cast<unsigned char>(c) > 128; }))
        return "data";
    const std::string_view head = data.substr(0, std::min(data.size(), k_head_size));
    if (head.find("The") != std::string_view::npos) return "English text";
    if (head.find("def") != std::string_view::npos) return "Python script text";
    return "ASCII text";
}

std::string file(const fs::path& filename)
{
    std::error_code ec;
    if (fs::is_directory(filename, ec)) return "directory";
    std::ifstream in(filename, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot read file", filename,
                                   std::error_code(errno ? errno : EIO, std::generic_category()));
    std::string head(k_head_size, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (in.bad())
        throw fs::filesystem_error("cannot read file", filename, std::make_error_code(std::errc::io_error));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return whatis(head);
}

}  // namespace qzMimeMagic
