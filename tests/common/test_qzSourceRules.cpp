// Rules of the code base that a reviewer would otherwise have to remember,
// checked on the sources the tests were built from.

#include "qzTestSourceRoot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qzSourceRules_test {

namespace fs = std::filesystem;

// The program's own sources (not the tests, which may use anything).
std::vector<fs::path> product_sources()
{
    std::vector<fs::path> out;
    const fs::path root = qz_test_source_root();
    for (const char* dir : {"common", "business", "exporters", "ui", "wxGladeWidgets"}) {
        if (!fs::is_directory(root / dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
            const auto ext = e.path().extension();
            if (e.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) out.push_back(e.path());
        }
    }
    for (const auto& e : fs::directory_iterator(root))
        if (e.is_regular_file() && (e.path().extension() == ".cpp" || e.path().extension() == ".hpp"))
            out.push_back(e.path());
    return out;
}

// libstdc++'s std::regex matches by recursion, one frame per character or
// so: a long text typed or read from outside can overflow the stack, and
// it is slow. Text is scanned by hand, or by the server's regular
// expressions, instead.
TEST(SourceRules, TheProgramMatchesNoTextWithStdRegex)
{
    const auto files = product_sources();
    ASSERT_GT(files.size(), 100u) << "the sources were not found under " << qz_test_source_root();
    std::vector<std::string> offenders;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        if (text.find("#include <regex>") != std::string::npos || text.find("std::regex") != std::string::npos)
            offenders.push_back(fs::relative(f, qz_test_source_root()).string());
    }
    EXPECT_TRUE(offenders.empty()) << ::testing::PrintToString(offenders);
}

}  // namespace qzSourceRules_test
