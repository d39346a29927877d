#pragma once
// The checkout the tests were built from, for their data files (compiled in
// one file so that the path is in no define every test file shares).
#include <filesystem>

std::filesystem::path qz_test_source_root();
