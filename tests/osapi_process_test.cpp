// Process and thread priority: tables per system, the macOS activity state
// machine, the time-constraint policy, and the real nice value on Linux.
#include "osapi_process.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "osapi_fake_platform.h"

namespace {

using Calls = std::vector<std::string>;
using namespace osapi_process;

// Checks which calls a priority level turns into on each system, mostly through the fake
// platform's record. On macOS set_priority has two steps, first beginning or ending a process
// activity and then setting the nice value, so a failure in the first leaves the second undone.
// The held activity is module state that outlives a single call; the reset before and after each
// test keeps it from leaking into the next one. The last test uses no fake and changes the nice
// value of a forked child.
class PriorityTest : public ::testing::Test {
protected:
    void SetUp() override { reset_for_tests(); }
    void TearDown() override { reset_for_tests(); }
    osapi_test::FakePlatform fake_;
    osapi_test::PlatformScope scope_{fake_};
};

TEST_F(PriorityTest, LevelsToClassesAndNiceValues) {
    // Both lists are indexed by the level itself, from PRIO_IDLE at 0 to PRIO_REALTIME at 5, so
    // the order of the entries is the mapping.
    const Calls windows = {"SetPriorityClass(0x40)",   "SetPriorityClass(0x4000)", "SetPriorityClass(0x20)",
                           "SetPriorityClass(0x8000)", "SetPriorityClass(0x80)",   "SetPriorityClass(0x100)"};
    // From normal upwards the levels share nice 0; only the two lowest differ, with 12 and 4.
    const Calls nice = {"set_nice(12)", "set_nice(4)", "set_nice(0)", "set_nice(0)", "set_nice(0)", "set_nice(0)"};
    for (const auto& [system, expected] : {std::pair{"Windows", windows}, std::pair{"Linux", nice}}) {
        fake_.system = system;
        for (int prio = PRIO_IDLE; prio <= PRIO_REALTIME; ++prio) {
            fake_.calls.clear();
            set_priority(prio);
            EXPECT_EQ(fake_.calls, Calls{expected[prio]}) << system << " " << prio;
        }
    }
}

TEST_F(PriorityTest, LevelOutOfRange) {
    for (const char* system : {"Windows", "Linux"}) {
        fake_.system = system;
        fake_.calls.clear();
        EXPECT_THROW(set_priority(6), std::out_of_range);
        EXPECT_THROW(set_priority(-1), std::out_of_range);
        EXPECT_TRUE(fake_.calls.empty());
        set_thread_priority(6);  // not looked at outside macOS
    }
    fake_.system = "Darwin";
    // The level is looked up in the table only at the nice step, so on macOS the exception comes
    // after an activity has already been started.
    EXPECT_THROW(set_priority(6), std::out_of_range);
    // The activity step came first: begun without the latency-critical bits.
    EXPECT_EQ(fake_.calls.at(4), "send(processInfo beginActivityWithOptions:reason: 15728639 reason)");
    fake_.calls.clear();
    EXPECT_THROW(set_thread_priority(6), std::out_of_range);
    // The library is loaded before the level is looked up, and the failing lookup then prevents
    // the QoS call.
    EXPECT_EQ(fake_.calls, Calls{"load(c)"});
    fake_.system = "Haiku";
    EXPECT_THROW(set_priority(PRIO_NORMAL), std::runtime_error);
}

TEST_F(PriorityTest, AccessDeniedIsIgnored) {
    fake_.nice_denied = true;
    // Going from 0 up to 12 is allowed even with nice_denied set. The step back from 12 to 0 is
    // what gets refused, and the refusal is swallowed, so the value stays 12.
    set_priority(PRIO_IDLE);
    EXPECT_NO_THROW(set_priority(PRIO_NORMAL));
    EXPECT_EQ(fake_.current_nice, 12);
    fake_.system = "Darwin";
    EXPECT_NO_THROW(set_priority(PRIO_HIGH));
    EXPECT_EQ(fake_.calls.back(), "set_nice(0)");
}

const Calls BEGIN = {"load(objc)", "load(Foundation)", "send(NSProcessInfo processInfo)",
                     "send(NSString stringWithUTF8String: \"TQV650Recorder recording\")"};

// The calls expected when an activity starts: the four common ones, the begin message and the
// retain. "reason" is the name the fake gives the string object, whatever its text.
Calls begin(uint64_t options, const std::string& activity) {
    Calls c = BEGIN;
    c.push_back("send(processInfo beginActivityWithOptions:reason: " + std::to_string(options) + " reason)");
    c.push_back("send(" + activity + " retain)");
    return c;
}

// The end message must come before the release, as the activity is still used as its argument.
Calls end(const std::string& activity) {
    return {"load(objc)", "load(Foundation)", "send(NSProcessInfo processInfo)",
            "send(processInfo endActivity: " + activity + ")", "send(" + activity + " release)"};
}

// Takes the left list by value, so the shared constant BEGIN is never changed.
Calls operator+(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(PriorityTest, MacosActivityFollowsTheLevel) {
    fake_.system = "Darwin";
    const uint64_t user = 15728639;
    // The two numbers have no bits in common, so the OR equals their sum, 1095232389119.
    const uint64_t latency = user | 1095216660480ull;
    struct Step {
        int prio;
        Calls expected;
    };
    // The order matters, since each step starts from the activity the one before left behind. High
    // to above normal keeps the activity, high to realtime ends it and begins one with other
    // options, and normal or lower ends it without a new one.
    const Step steps[] = {
        {PRIO_HIGH, begin(user, "activity1") + Calls{"set_nice(0)"}},
        {PRIO_HIGH, {"set_nice(0)"}},
        {PRIO_ABOVE_NORMAL, {"set_nice(0)"}},
        {PRIO_REALTIME, end("activity1") + begin(latency, "activity2") + Calls{"set_nice(0)"}},
        {PRIO_NORMAL, end("activity2") + Calls{"set_nice(0)"}},
        {PRIO_NORMAL, {"set_nice(0)"}},
        {PRIO_HIGH, begin(user, "activity3") + Calls{"set_nice(0)"}},
        {PRIO_IDLE, end("activity3") + Calls{"set_nice(12)"}},
        {PRIO_BELOW_NORMAL, {"set_nice(4)"}},
    };
    int n = 0;
    for (const Step& step : steps) {
        fake_.calls.clear();
        set_priority(step.prio);
        EXPECT_EQ(fake_.calls, step.expected) << "step " << n++;
    }
}

TEST_F(PriorityTest, MacosNullActivityIsNotHeld) {
    fake_.system = "Darwin";
    fake_.activity_is_null = true;
    set_priority(PRIO_HIGH);
    // No retain is expected after a null answer, and the later change to normal sends no end
    // message, because nothing was recorded as held.
    const Calls expected =
        BEGIN + Calls{"send(processInfo beginActivityWithOptions:reason: 15728639 reason)", "set_nice(0)"};
    EXPECT_EQ(fake_.calls, expected);
    fake_.calls.clear();
    set_priority(PRIO_NORMAL);
    EXPECT_EQ(fake_.calls, Calls{"set_nice(0)"});
}

TEST_F(PriorityTest, MacosMissingRuntimeReachesTheCallerBeforeTheNiceValue) {
    fake_.system = "Darwin";
    fake_.missing_libraries = {"Foundation"};
    EXPECT_ANY_THROW(set_priority(PRIO_HIGH));
    // No set_nice line: the exception leaves set_priority before the nice step.
    EXPECT_EQ(fake_.calls, (Calls{"load(objc)", "load(Foundation)"}));
    fake_.missing_libraries.clear();
    set_priority(PRIO_HIGH);
    // Ending fails before any message: the activity stays held and is ended later.
    fake_.missing_libraries = {"objc"};
    EXPECT_ANY_THROW(set_priority(PRIO_NORMAL));
    fake_.missing_libraries.clear();
    fake_.calls.clear();
    set_priority(PRIO_NORMAL);
    // The level is normal both times, so the end message shows that the failed attempt had not
    // forgotten activity1.
    EXPECT_EQ(fake_.calls, end("activity1") + Calls{"set_nice(0)"});
}

TEST_F(PriorityTest, MacosThreadQosClasses) {
    fake_.system = "Darwin";
    // Indexed by level, from idle to high. Realtime is left out because it makes further calls,
    // which the next test covers.
    const unsigned qos[] = {9, 17, 21, 25, 33};
    for (int prio = PRIO_IDLE; prio <= PRIO_HIGH; ++prio) {
        fake_.calls.clear();
        set_thread_priority(prio);
        EXPECT_EQ(fake_.calls,
                  (Calls{"load(c)", "pthread_set_qos_class_self_np(" + std::to_string(qos[prio]) + ", 0)"}));
    }
}

TEST_F(PriorityTest, MacosRealtimeThreadGetsTheTimeConstraintPolicy) {
    fake_.system = "Darwin";
    // One tick is 125/3 ns here, so 5,000,000 ns become 5,000,000 * 3 / 125 = 120,000 ticks and
    // 10,000,000 ns become 240,000.
    fake_.timebase = {125, 3};
    const Calls expected = {"load(c)",
                            "pthread_set_qos_class_self_np(33, 0)",
                            "mach_timebase_info()",
                            "mach_thread_self()",
                            "thread_policy_set(771, 2, 4)",
                            "mach_task_self()",
                            "mach_port_deallocate(259, 771)"};
    set_thread_priority(PRIO_REALTIME);
    EXPECT_EQ(fake_.calls, expected);
    EXPECT_EQ(fake_.last_policy.period, 0u);
    EXPECT_EQ(fake_.last_policy.computation, 120000u);
    EXPECT_EQ(fake_.last_policy.constraint, 240000u);
    EXPECT_EQ(fake_.last_policy.preemptible, 1);
    // The thread's port is given back also when the policy call fails.
    fake_.calls.clear();
    // The fake records the call before it throws, so the expected list is the same as for success,
    // including the deallocation at its end.
    fake_.policy_throws = true;
    EXPECT_ANY_THROW(set_thread_priority(PRIO_REALTIME));
    EXPECT_EQ(fake_.calls, expected);
    // A time base that the query left empty fails before a port is taken.
    fake_.calls.clear();
    fake_.policy_throws = false;
    fake_.timebase = {0, 0};
    // The QoS class has been set by then, but mach_thread_self was not reached, so there is no
    // port to give back.
    EXPECT_THROW(set_thread_priority(PRIO_REALTIME), std::domain_error);
    EXPECT_EQ(fake_.calls, (Calls{"load(c)", "pthread_set_qos_class_self_np(33, 0)", "mach_timebase_info()"}));
}

TEST(NsToAbs, TruncatesTowardZero) {
    EXPECT_EQ(ns_to_abs(5000000, 1, 1), 5000000);
    EXPECT_EQ(ns_to_abs(10000000, 1, 1), 10000000);
    EXPECT_EQ(ns_to_abs(5000000, 125, 3), 120000);
    EXPECT_EQ(ns_to_abs(10000000, 125, 3), 240000);
    // 5,000,000 / 7 is 714,285.71, and the fraction is dropped.
    EXPECT_EQ(ns_to_abs(5000000, 7, 1), 714285);
    EXPECT_THROW(ns_to_abs(5000000, 0, 0), std::domain_error);
}

TEST_F(PriorityTest, ThreadPriorityIsANoOpOutsideMacos) {
    for (const char* system : {"Linux", "Windows", "Other"}) {
        fake_.system = system;
        set_thread_priority(PRIO_HIGH);
        set_thread_priority(PRIO_REALTIME);
    }
    EXPECT_TRUE(fake_.calls.empty());
}

// The real nice value, in a child process so the test runner keeps its own.
TEST(RealPriority, LinuxNiceValues) {
    // Without privileges a process can only raise its nice value, so the child could not come down
    // to 12 if it inherited more than that.
    if (getpriority(PRIO_PROCESS, 0) > 4) GTEST_SKIP() << "already running above nice 4";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Tells the parent which check failed: 1 to 3 for the three nice values, 4 for an
        // exception. A later mismatch overwrites an earlier one.
        int code = 0;
        try {
            set_thread_priority(PRIO_HIGH);  // nothing on Linux
            set_priority(PRIO_IDLE);
            if (getpriority(PRIO_PROCESS, 0) != 12) code = 1;
            set_priority(PRIO_BELOW_NORMAL);  // refused unless privileged: no error
            int after = getpriority(PRIO_PROCESS, 0);
            // Root may lower the value from 12 to 4; another user is refused and stays at 12.
            if (after != (geteuid() == 0 ? 4 : 12)) code = 2;
            set_priority(PRIO_HIGH);
            if (getpriority(PRIO_PROCESS, 0) != (geteuid() == 0 ? 0 : 12)) code = 3;
        } catch (...) {
            code = 4;
        }
        // _exit skips the exit handlers and stdio buffers copied from the test runner, which would
        // otherwise run or be written a second time.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False when a signal ended the child; the exit status has a meaning only after this check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
