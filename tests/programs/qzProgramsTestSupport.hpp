#pragma once
// Helpers of the tests of outside programs: scratch directories, scoped
// environment variables, planted programs and what a recording program got.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace qzProgramsTest {

namespace fs = std::filesystem;

// A scratch directory for one test, removed at its end.
class cTmpDir {
public:
    cTmpDir()
    {
        std::string templ = (fs::temp_directory_path() / "qz-test-programs-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = fs::canonical(templ);
    }
    ~cTmpDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Sets an environment variable for the scope of a test.
class cEnvVar {
public:
    cEnvVar(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~cEnvVar()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

inline void write_executable(const fs::path& p, const std::string& text)
{
    {
        std::ofstream out(p);
        out << text;
    }
    fs::permissions(p, fs::perms::owner_all);
}

// printf "%s\0" prints each argument followed by a NUL: what the child got.
inline std::vector<std::string> split_nul(const std::string& s)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == '\0') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return parts;
}


inline std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace qzProgramsTest
