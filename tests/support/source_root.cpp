/*
 * Turns QZ_SOURCE_ROOT into a filesystem path, returned by value on each call.
 */
#include "qzTestSourceRoot.hpp"

std::filesystem::path qz_test_source_root() { return QZ_SOURCE_ROOT; }
