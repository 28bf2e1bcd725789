/*
 * Starts real child processes, mostly the small helper program, and checks how they are launched,
 * reported, cancelled and reaped. The helper ends in a chosen way or writes what it received to a
 * file in a per-test directory, which the test then reads back. Most tests call run_command
 * directly; those on paths and NUL bytes go through run_tasks and DefaultExecutor to cover the
 * placeholder and quoting as well. After each test TearDown checks that no child is left.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "task_fakes.h"
#include "task_list.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Put into command lines without quotes, so the path must hold no blanks or quote characters.
const std::string kHelper = TASK_HELPER;

// Pids of this process's living or zombie children.
std::vector<pid_t> children() {
    // The kernel lists children under the thread that started them, so the files of all threads
    // are read.
    std::vector<pid_t> pids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        pid_t pid;
        while (in >> pid) pids.push_back(pid);
    }
    return pids;
}

bool wait_for_no_children() {
    // Waits instead of checking once, because a child may be reaped a little after the call that
    // started it has returned.
    return testwait::until([] { return children().empty(); });
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class TaskProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it can't be a string literal.
        char tmpl[] = "/tmp/task-process-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // Comes before the removal, so that normally no child is still using the directory.
        EXPECT_TRUE(wait_for_no_children()) << "a child was not reaped";
        fs::remove_all(dir);
    }
    std::string run(const std::string& cmd) { return task_list::run_command(cmd, cancel); }

    fs::path dir;
    task_list::CancelEvent cancel;
};

TEST_F(TaskProcess, ExitStatusAndSignal) {
    EXPECT_EQ(run(kHelper + " exit 0"), "");
    EXPECT_EQ(run(kHelper + " exit 3"), "Exit code 3");
    // A child ended by a signal is reported with the negated signal number, which keeps it apart
    // from exit status 9.
    EXPECT_EQ(run(kHelper + " signal 9"), "Exit code -9");
    EXPECT_EQ(run(kHelper + " signal 15"), "Exit code -15");
}

TEST_F(TaskProcess, ProgramsAreFoundAlongThePath) {
    EXPECT_EQ(run("true"), "");
    EXPECT_EQ(run("false"), "Exit code 1");
}

TEST_F(TaskProcess, StartFailuresGiveTheReason) {
    EXPECT_EQ(run("no-such-program-4711 a"), "[Errno 2] No such file or directory: 'no-such-program-4711'");
    EXPECT_EQ(run((dir / "missing").string()),
              "[Errno 2] No such file or directory: '" + (dir / "missing").string() + "'");
    EXPECT_EQ(run("/etc/passwd"), "[Errno 13] Permission denied: '/etc/passwd'");
    // With no program name there is only the requirement that some error comes back; its wording
    // is left open.
    EXPECT_NE(run(""), "");
    EXPECT_NE(run(" \t "), "");
    EXPECT_EQ(run(kHelper + " args 'x"), "No closing quotation");
    EXPECT_EQ(run(kHelper + " args x\\"), "No escaped character");
}

TEST_F(TaskProcess, CancelTerminatesAndReapsTheChild) {
    // The clock really sleeps; the cancel comes at the second poll.
    struct CancellingTiming : task_list::Timing {
        task_list::CancelEvent* cancel = nullptr;
        std::vector<pid_t> seen;
        int polls = 0;
        std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
        void sleep_for(std::chrono::nanoseconds d) override {
            std::this_thread::sleep_for(d);
            if (++polls == 2) {
                // The pid must be noted before the cancel, while the child surely still exists;
                // afterwards there would be nothing to look up.
                seen = children();
                cancel->set();
            }
        }
    } timing;
    timing.cancel = &cancel;
    task_list::RunnerOptions options;
    options.timing = &timing;
    EXPECT_EQ(task_list::run_command("sleep 30", cancel, options), "Cancelled");
    ASSERT_EQ(timing.seen.size(), 1u);
    EXPECT_TRUE(wait_for_no_children());
    // Signal 0 sends nothing and only checks that the pid exists. It would still succeed for a
    // zombie, so the failure proves the child was reaped.
    EXPECT_EQ(kill(timing.seen[0], 0), -1);  // gone, not a zombie
    EXPECT_EQ(process_runner::ChildReaper::instance().pending(), 0u);
}

TEST_F(TaskProcess, ChildProcessPollAndTerminate) {
    std::string error;
    auto child = process_runner::ChildProcess::start({kHelper, "sleep", "30"}, &error);
    ASSERT_TRUE(child) << error;
    EXPECT_EQ(child->poll(), std::nullopt);
    child->terminate();
    std::optional<int> status;
    // poll() gives no value while the child runs, so the condition stores each answer and ends
    // with the first real status.
    EXPECT_TRUE(testwait::until([&] { return (status = child->poll()).has_value(); }));
    EXPECT_EQ(status, -SIGTERM);
    EXPECT_EQ(child->poll(), -SIGTERM);  // kept once read
}

TEST_F(TaskProcess, ChildInheritsOnlyTheStandardDescriptors) {
    const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // A copy at a high number, also without close-on-exec, shows that closing isn't limited to the
    // lowest descriptors.
    const int high = dup2(leaked, 77);
    const fs::path out = dir / "fds";
    EXPECT_EQ(run(kHelper + " fds " + out.string()), "");
    close(leaked);
    close(high);
    std::istringstream lines(read_file(out));
    std::vector<int> fds;
    int fd;
    while (lines >> fd) fds.push_back(fd);
    // Only 0, 1 and 2 (the helper lists them before it opens its output).
    ASSERT_FALSE(fds.empty());
    for (int f : fds) EXPECT_LE(f, 2) << read_file(out);
}

TEST_F(TaskProcess, ChildStartsWithDefaultSignalMaskAndActions) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    // Blocked signals and ignored actions both pass through exec, so without a reset the child
    // would start with this thread's settings.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    // Ignored here: SIGUSR2, and SIGXFSZ as the program ignores it.
    struct sigaction ignore {
    }, old_usr2{}, old_xfsz{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_usr2);
    sigaction(SIGXFSZ, &ignore, &old_xfsz);
    const fs::path out = dir / "signals";
    const std::string result = run(kHelper + " signals " + out.string());
    // The old settings come back before the results are checked, so later tests in this process
    // aren't affected.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    sigaction(SIGXFSZ, &old_xfsz, nullptr);
    EXPECT_EQ(result, "");
    std::istringstream lines(read_file(out));
    std::string label, blocked, ignored;
    // The kernel lists SigBlk before SigIgn, so the four words are label, mask, label, mask.
    lines >> label >> blocked >> label >> ignored;
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
    // glibc keeps its two internal signals (32 and 33) ignored across spawn.
    const unsigned long long internal = (1ull << 31) | (1ull << 32);
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~internal, 0u) << ignored;
}

// A path reaches the program as exactly one argument, whatever it holds.
TEST_F(TaskProcess, AwkwardPathsArriveAsOneArgument) {
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    // Makes the result of "~/rec.wav" predictable: the leading tilde becomes the test directory.
    // It is the one case whose expected text differs from the path.
    setenv("HOME", dir.c_str(), 1);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/rec/with blank.wav", "/rec/with blank.wav"},
        {"it's", "it's"},
        {"say \"hi\"", "say \"hi\""},
        {"back\\slash", "back\\slash"},
        {"$(touch " + (dir / "pwned").string() + ")", "$(touch " + (dir / "pwned").string() + ")"},
        {"`touch x`; rm -rf y | z & w", "`touch x`; rm -rf y | z & w"},
        {"~/rec.wav", dir.string() + "/rec.wav"},
        {"-rf", "-rf"},
        {"", ""},
        {"\xC3\xBC\xC3\xB1\xC3\xAF \xE2\x82\xAC", "\xC3\xBC\xC3\xB1\xC3\xAF \xE2\x82\xAC"},
        {"tab\there\nnewline", "tab\there\nnewline"},
        {"%f%", "%f%"},
        {"''\"\"", "''\"\""},
    };
    for (const auto& [path, expected] : cases) {
        const fs::path out = dir / "args";
        // Without this, output left by the previous case could pass for this one's.
        fs::remove(out);
        taskfake::RecordingSink sink;
        task_list::DefaultExecutor executor;
        taskfake::FakeTiming timing;
        task_list::TaskRun r{{kHelper + " args " + out.string() + " %f%"}, {}, path};
        task_list::run_tasks(r, cancel, sink, executor, timing);
        // The helper ends each argument with a NUL, so a path split in two would show a second
        // NUL, and an empty path must give exactly one.
        EXPECT_EQ(read_file(out), expected + std::string(1, '\0')) << path;
        ASSERT_EQ(sink.events.size(), 5u);
        EXPECT_EQ(sink.events[1], "log:Starting: " + kHelper + " args " + out.string() + " " + path);
        EXPECT_EQ(sink.events[2], "log:Completed") << path;
    }
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    setenv("HOME", saved_home.c_str(), 1);
}

// If a text were cut at its NUL, the first two cases would still run the helper and create the
// file, and the third would start it without arguments. The error line together with the absent
// file shows that nothing was started. The second case brings the NUL in through the path, so the
// check has to cover the text after substitution.
TEST_F(TaskProcess, NulByteInACommandIsAnErrorNotAShorterCommand) {
    using namespace std::string_literals;
    const fs::path out = dir / "args";
    // (task line, path for %f%)
    const std::pair<std::string, std::string> cases[] = {
        {kHelper + " args " + out.string() + " a\0b c"s, ""},
        {kHelper + " args " + out.string() + " %f%", "/tmp/x\0y"s},
        {kHelper + "\0 exit 0"s, ""},
        // A user name cut at its NUL would name another user's home.
        {"~root\0x"s + kHelper + " exit 0", ""},
    };
    for (const auto& [line, path] : cases) {
        taskfake::RecordingSink sink;
        task_list::DefaultExecutor executor;
        taskfake::FakeTiming timing;
        task_list::run_tasks(task_list::TaskRun{{line}, {}, path}, cancel, sink, executor, timing);
        ASSERT_EQ(sink.events.size(), 5u);
        EXPECT_EQ(sink.events[2], "log:ERROR: Cannot start a program: embedded null byte");
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
