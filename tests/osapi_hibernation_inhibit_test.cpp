// Sleep inhibition: the calls each system receives.
#include "osapi_hibernation_inhibit.h"

#include <gtest/gtest.h>

#include "osapi_fake_platform.h"

namespace {

using Calls = std::vector<std::string>;
namespace inhibit = osapi_hibernation_inhibit;

// Compares the complete list of recorded calls with the expected one, so an extra, missing or
// reordered call fails a test. The module keeps its held assertion outside the fixture, which is
// why its state is reset both before and after each test. scope_ is declared after fake_ and so is
// destroyed first, taking the platform out of use while it still exists.
class HibernationTest : public ::testing::Test {
protected:
    void SetUp() override { inhibit::reset_for_tests(); }
    void TearDown() override { inhibit::reset_for_tests(); }
    osapi_test::FakePlatform fake_;
    osapi_test::PlatformScope scope_{fake_};
};

// One complete take on macOS. The two strings are released after the create call, which still
// needs them.
const Calls MAC_TAKE = {
    "load(IOKit)",
    "load(CoreFoundation)",
    "CFStringCreateWithCString(PreventUserIdleSystemSleep, 0x8000100)",
    "CFStringCreateWithCString(TQV650Recorder recording, 0x8000100)",
    "IOPMAssertionCreateWithName(PreventUserIdleSystemSleep, 255, TQV650Recorder recording)",
    "CFRelease(PreventUserIdleSystemSleep)",
    "CFRelease(TQV650Recorder recording)",
};

TEST_F(HibernationTest, MacosHoldsOneAssertion) {
    fake_.system = "Darwin";
    inhibit::enable();
    inhibit::enable();
    EXPECT_EQ(inhibit::held_assertion(), 41u);
    inhibit::disable();
    Calls expected = MAC_TAKE;
    // The second enable adds no line, because an assertion is already held. Releasing loads IOKit
    // again but needs no CoreFoundation, as no strings are made.
    expected.insert(expected.end(), {"load(IOKit)", "IOPMAssertionRelease(41)"});
    EXPECT_EQ(fake_.calls, expected);
    EXPECT_EQ(inhibit::held_assertion(), std::nullopt);
    // Without a held assertion disable calls nothing.
    fake_.calls.clear();
    inhibit::disable();
    EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(HibernationTest, MacosRefusedAssertionIsRetriedAtTheNextEnable) {
    fake_.system = "Darwin";
    // The fake treats any status other than 0 as a refusal and hands out no id, so the first one
    // it gives later is still 41.
    fake_.assertion_status = -536870201;
    inhibit::enable();
    EXPECT_EQ(fake_.calls, MAC_TAKE);  // both strings released all the same
    EXPECT_EQ(inhibit::held_assertion(), std::nullopt);
    fake_.assertion_status = 0;
    fake_.calls.clear();
    inhibit::enable();
    EXPECT_EQ(fake_.calls, MAC_TAKE);
    EXPECT_EQ(inhibit::held_assertion(), 41u);
}

TEST_F(HibernationTest, MacosMissingFrameworkReachesTheCaller) {
    fake_.system = "Darwin";
    fake_.missing_libraries = {"CoreFoundation"};
    EXPECT_ANY_THROW(inhibit::enable());
    EXPECT_EQ(inhibit::held_assertion(), std::nullopt);
    fake_.missing_libraries.clear();
    inhibit::enable();
    // Only the library needed for the release is missing now, so disable fails at its first step,
    // before the assertion is let go.
    fake_.missing_libraries = {"IOKit"};
    EXPECT_ANY_THROW(inhibit::disable());
    EXPECT_EQ(inhibit::held_assertion(), 41u);  // still held; a later disable tries again
}

TEST_F(HibernationTest, WindowsSetsTheExecutionStateEveryTime) {
    fake_.system = "Windows";
    inhibit::enable();
    inhibit::enable();
    inhibit::disable();
    inhibit::disable();
    // Unlike macOS, repeated calls are not filtered here: two enables and two disables give four
    // lines.
    EXPECT_EQ(fake_.calls, (Calls{"SetThreadExecutionState(0x80000041)", "SetThreadExecutionState(0x80000041)",
                                  "SetThreadExecutionState(0x80000000)", "SetThreadExecutionState(0x80000000)"}));
}

TEST_F(HibernationTest, LinuxAndOthersCallNothing) {
    for (const char* system : {"Linux", "FreeBSD"}) {
        fake_.system = system;
        inhibit::enable();
        inhibit::disable();
    }
    EXPECT_TRUE(fake_.calls.empty());
    // The real platform on this machine does nothing either.
    osapi_platform::set_platform(nullptr);
    inhibit::enable();
    inhibit::disable();
}

}  // namespace
