#include "qzTestDbRun.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qzTestDbRun::use_the_runs_database();
    return RUN_ALL_TESTS();
}
