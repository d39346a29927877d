/*
 * A cTempDir makes a fresh directory and removes it with its content when it goes out of scope,
 * while the free functions write a file, read it back as bytes and cut the text into lines.
 */
#pragma once
// Small helpers for the log and configuration tests: a private temporary
// directory and whole-file reads.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qztest {

class cTempDir {
public:
    cTempDir()
    {
        auto base = std::filesystem::temp_directory_path() / "qz-test-XXXXXX";
        std::string tmpl = base.string();
        // mkdtemp() overwrites the six X in tmpl with the name it chose, so m_path is taken from
        // tmpl and not from base.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        m_path = tmpl;
    }
    ~cTempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    cTempDir(const cTempDir&) = delete;
    cTempDir& operator=(const cTempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline std::string slurp(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::filesystem::path& file, const std::string& content)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final newline adds no empty entry: "a\nb\n" gives two lines. A '\r' stays in its line.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace qztest
