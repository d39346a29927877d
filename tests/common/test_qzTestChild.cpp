// A child's output quoted in a failure message never makes ctest take the
// failing test for a skipped one.

#include "qzTestChild.hpp"

#include <gtest/gtest.h>

#include <regex>

TEST(qzTestChild, ChildSkipsNeverMatchCTestsSkipPattern)
{
    const std::string child = "[==========] Running 3 tests from 1 test suite.\n"
                              "[  SKIPPED ] Sane.AFailingScanRaisesAndLeavesNoFile (0 ms)\n"
                              "[  FAILED  ] Sane.Acquires\n"
                              "[  SKIPPED ] 1 test, listed below:\n"
                              "[  SKIPPED ] Sane.AFailingScanRaisesAndLeavesNoFile";
    // The pattern gtest_discover_tests gives every test it registers.
    const std::regex ctest_skip(R"(\[  SKIPPED \])");
    ASSERT_TRUE(std::regex_search(child, ctest_skip));
    const std::string quoted = qzTestChild::report(child);
    EXPECT_FALSE(std::regex_search(quoted, ctest_skip)) << quoted;
    // Every line is still there, marked as the child's.
    EXPECT_NE(quoted.find("  child| [  FAILED  ] Sane.Acquires\n"), std::string::npos) << quoted;
    EXPECT_NE(quoted.find("  child| [  skipped ] Sane.AFailingScanRaisesAndLeavesNoFile\n"), std::string::npos) << quoted;
}
