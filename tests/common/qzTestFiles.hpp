#pragma once
// Whole files as bytes, for tests that write or read what the code under
// test leaves on disk.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qzTestFiles {

// The file's bytes; "" for a missing file.
inline std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file with exactly these bytes.
inline void spit(const std::filesystem::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace qzTestFiles
