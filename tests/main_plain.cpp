// Test main for tests without the toolkit. A program among them that starts
// programs with windows can ask for an X server of its own
// (qzPrivateDisplay.hpp).
#include "qzPrivateDisplay.hpp"
#include "qzTestDbRun.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qzTestDbRun::use_the_runs_database();
    qzPrivateDisplay::cPrivateDisplay own_display;
    if (!::testing::GTEST_FLAG(list_tests)) own_display.start_if_wanted();
    return RUN_ALL_TESTS();
}
