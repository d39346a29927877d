#pragma once
// Small helpers for the log and configuration tests: a private temporary
// directory, whole-file reads and writes, lines.

#include "qzTestFiles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qztest {

class cTempDir : public qzTestFiles::cTempDir {
public:
    cTempDir() : qzTestFiles::cTempDir("qz-test") {}
    std::filesystem::path operator/(const std::string& name) const { return path() / name; }
};

using qzTestFiles::slurp;
using qzTestFiles::spit;

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace qztest
