// A build with the build number 117 set (TQV_BUILD_NUMBER) calls itself
// "rev. 117".
#include <gtest/gtest.h>

#include "program_version.h"

TEST(ProgramVersionBuild, BuildNumberSetAtBuildTime) {
    EXPECT_EQ(program_version::program_version(), "rev. 117");
    EXPECT_EQ(program_version::current().program_build, 117);
    EXPECT_TRUE(program_version::current().is_release);
}
