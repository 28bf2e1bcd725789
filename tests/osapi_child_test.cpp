// Clean child processes and their reaper: start failures give the error
// number, and the reaper collects exactly the children it was given.
#include "osapi_child.h"
#include "wait_until.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ChildSpawnTest, FailuresGiveTheErrorNumber) {
    struct Case {
        std::vector<std::string> argv;
        int error;
    };
    const Case cases[] = {
        {{}, EINVAL},
        {{"no-such-program-4711", "a"}, ENOENT},
        {{"/no/such/folder/program"}, ENOENT},
        {{"/etc/passwd"}, EACCES},
    };
    for (const Case& c : cases) {
        pid_t pid = -1;
        EXPECT_EQ(osapi_child::spawn_clean(c.argv, &pid), c.error) << (c.argv.empty() ? "" : c.argv[0]);
        EXPECT_EQ(pid, -1);
    }
}

TEST(ChildReaperTest, ReapsAdoptedChildrenOnly) {
    auto& reaper = osapi_child::ChildReaper::instance();
    pid_t adopted = -1;
    pid_t kept = -1;
    ASSERT_EQ(osapi_child::spawn_clean({"true"}, &adopted), 0);
    ASSERT_EQ(osapi_child::spawn_clean({"true"}, &kept), 0);
    reaper.adopt(adopted);
    EXPECT_TRUE(testwait::until([&] { return reaper.pending() == 0; }));
    EXPECT_EQ(::kill(adopted, 0), -1);  // gone, not a zombie
    // The other child is still ours to wait for.
    int status = -1;
    EXPECT_EQ(::waitpid(kept, &status, 0), kept);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
