#pragma once
// What the person-file tests share: the fixture files, a private scratch
// directory, and reading a file back byte for byte.

#include "test_qzPersonSupport.hpp"
#include "qzTestSourceRoot.hpp"

#include "qzDateTime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qzPersFilesTest {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& name)
{
    return qz_test_source_root() / "tests" / "persfiles" / "data" / name;
}

inline std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const fs::path& p, std::string_view bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A directory of its own, removed at the end.
class cScratchDir {
public:
    cScratchDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "qz-persfiles.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        m_dir = tmpl;
    }
    ~cScratchDir()
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    const fs::path& path() const { return m_dir; }
    fs::path operator/(const std::string& name) const { return m_dir / name; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(m_dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path m_dir;
};

// Midnight of y-m-d in the local zone, as the readers make dates of birth.
inline qzDateTime::cDateTime local_midnight(int y, unsigned m, unsigned d)
{
    using namespace std::chrono;
    return qzDateTime::cDateTime::from_local(qzDateTime::make_local(year_month_day(year(y), month(m), day(d))),
                                             qzDateTime::qzCurrentLocalTimezone().offset);
}

// The message of the exception `fn` throws as E, "<no error>" without one.
template <class E, class F>
std::string error_of(F&& fn)
{
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace qzPersFilesTest
