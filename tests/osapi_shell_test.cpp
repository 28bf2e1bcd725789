// Opening files and URLs: what each system starts, and on Linux a real child
// (a stand-in "xdg-open" on PATH) that gets the URL, no stray descriptors and
// a default signal mask, and is reaped.
#include "osapi_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osapi_fake_platform.h"
#include "wait_until.h"

namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::string>;

// Tests opening at two depths. With the fake platform, the recorded lines show the program and
// arguments chosen per system, and the result is compared with whether the start succeeded. With
// the real platform, a script named xdg-open is put first on PATH and started as a real child.
// That child runs on its own after the call returns, so the tests poll for its output file, for
// the failure report or for the number of pending children to reach zero.
TEST(ShellTest, WhatEachSystemStarts) {
    osapi_test::FakePlatform fake;
    osapi_test::PlatformScope scope(fake);
    struct Case {
        const char* system;
        Calls generic;
        Calls browser;
    };
    // Contains characters with a meaning to command interpreters, which must reach the opener
    // unchanged and unexpanded.
    const std::string url = "https://example.org/a?b=1&c=%PATH%|x";
    // For the file browser, Windows is given the whole file path to select, while Linux and macOS
    // are given only the folder that holds it.
    const Case cases[] = {
        {"Windows",
         {"ShellExecuteW(open, " + url + ")"},
         {"CreateProcessW(explorer.exe|/select,|/data/my files/rec.wav; 0x8000000)"}},
        {"Linux", {"spawn(xdg-open|" + url + ")"}, {"spawn(xdg-open|/data/my files)"}},
        {"Darwin", {"spawn(open|" + url + ")"}, {"spawn(open|-R|/data/my files)"}},
        {"Haiku", {}, {}},
    };
    for (const Case& c : cases) {
        fake.system = c.system;
        for (bool started : {true, false}) {
            fake.start_result = started;
            fake.calls.clear();
            // A system without an expected call is an unknown one: the answer is then false even
            // when the platform would report a successful start.
            bool known = !c.generic.empty();
            EXPECT_EQ(osapi_shell::open_generic(url), known && started) << c.system;
            EXPECT_EQ(fake.calls, c.generic);
            fake.calls.clear();
            EXPECT_EQ(osapi_shell::open_file_browser("/data/my files/rec.wav"), known && started) << c.system;
            EXPECT_EQ(fake.calls, c.browser);
        }
    }
    // A bare file name has no folder part.
    fake.start_result = true;
    fake.calls.clear();
    fake.system = "Linux";
    osapi_shell::open_file_browser("rec.wav");
    fake.system = "Darwin";
    osapi_shell::open_file_browser("rec.wav");
    // The bar at the end stands for an empty last argument: the folder is still passed on, as an
    // empty text.
    EXPECT_EQ(fake.calls, (Calls{"spawn(xdg-open|)", "spawn(open|-R|)"}));
    // A file in the root folder is shown in the root folder.
    fake.calls.clear();
    osapi_shell::open_file_browser("/rec.wav");
    // The system is still Darwin from above. Cutting the path at its last slash would leave
    // nothing, so the root needs its own handling.
    EXPECT_EQ(fake.calls, (Calls{"spawn(open|-R|/)"}));
}

TEST(ShellTest, FailuresAreAnsweredWithFalse) {
    // The fake's default system is Linux, so both functions go through spawn() and meet the
    // exception, which must not reach their caller.
    struct Throwing : osapi_test::FakePlatform {
        bool spawn(const std::vector<std::string>&, std::function<void(int)>) override {
            throw std::runtime_error("no");
        }
    } fake;
    osapi_test::PlatformScope scope(fake);
    EXPECT_FALSE(osapi_shell::open_generic("x"));
    EXPECT_FALSE(osapi_shell::open_file_browser("/x/y"));
}

class RealShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = home_.path() + "/bin";
        fs::create_directories(bin_);
        // Copied, since the variable is replaced on the next line. An unset PATH is remembered,
        // and later restored, as an empty one.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
        out_ = home_.path() + "/opened";
        ::setenv("TQV_TEST_OPENED", out_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("TQV_TEST_OPENED");
    }
    // Writes an opener that reports its arguments, open descriptors and blocked signals. It writes
    // to a ".part" file and renames that at the end, so once the final name exists the report is
    // complete.
    void install_fake_opener() {
        std::string script = bin_ + "/xdg-open";
        // Python rather than a shell: a shell clears its signal mask at start.
        std::ofstream(script) << "#!/usr/bin/python3\n"
                                 "import os, sys\n"
                                 "out = os.environ['TQV_TEST_OPENED']\n"
                                 "lines = ['argc %d' % (len(sys.argv) - 1)] + ['arg ' + a for a in sys.argv[1:]]\n"
                                 "for fd in os.listdir('/proc/self/fd'):\n"
                                 "    try: lines.append('fd ' + os.readlink('/proc/self/fd/' + fd))\n"
                                 "    except OSError: pass\n"
                                 "lines += [l.strip() for l in open('/proc/self/status') if l.startswith('SigBlk')]\n"
                                 "open(out + '.part', 'w').write('\\n'.join(lines) + '\\n')\n"
                                 "os.rename(out + '.part', out)\n";
        // A new file is not executable, and the search along PATH would not start it.
        fs::permissions(script, fs::perms::owner_all);
    }

    osapi_test::TempHome home_;
    std::string bin_;
    std::string out_;
    std::string old_path_;
};

TEST_F(RealShellTest, XdgOpenGetsTheUrlAloneAndIsReaped) {
    install_fake_opener();
    std::string marker = home_.path() + "/leak-marker";
    int leaked = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);  // inheritable on purpose
    ASSERT_GE(leaked, 0);
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A child inherits the signal mask of the thread that starts it, so SIGUSR1 stays blocked in
    // the opener unless the mask is reset for it.
    pthread_sigmask(SIG_BLOCK, &block, &old);

    const std::string url = "https://example.org/a b?x=1&y=$HOME;`id`";
    bool started = osapi_shell::open_generic(url);
    // Restored before the first assertion that could leave the test, so that later tests do not
    // run with the signal blocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaked);
    ASSERT_TRUE(started);

    ASSERT_TRUE(testwait::until([&] { return fs::exists(out_); }));
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    std::string report = s.str();
    // An argument count of 1 shows that the space, the semicolon and the backquotes did not split
    // the URL or start anything.
    EXPECT_NE(report.find("argc 1\narg " + url + "\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("leak-marker"), std::string::npos) << report;
    std::size_t sigblk = report.find("SigBlk:");
    ASSERT_NE(sigblk, std::string::npos);
    // Skips the seven characters of "SigBlk:"; stoull then passes over the white space and reads
    // the mask as hexadecimal.
    unsigned long long mask = std::stoull(report.substr(sigblk + 7), nullptr, 16);
    // Signal n is bit n - 1 of the mask. Where SIGUSR1 is 10, that is bit 9, or 0x200.
    EXPECT_EQ(mask & (1ull << (SIGUSR1 - 1)), 0u) << report;

    EXPECT_TRUE(testwait::until([] { return osapi_platform::pending_children() == 0; }));
}

// An opener that starts but ends in failure (xdg-open finds no handler, is
// killed) is reported through the watcher; one that succeeds is not.
TEST_F(RealShellTest, AnOpenerThatFailsIsReported) {
    struct Case {
        const char* body;
        const char* how;  // null: no report
    } cases[] = {{"exit 0", nullptr}, {"exit 3", "exit status 3"}, {"kill -9 $$", "signal 9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string script = bin_ + "/xdg-open";
        std::ofstream(script) << "#!/bin/sh\n" << c.body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        // Shared ownership, because the callback may run on another thread and outlast this pass
        // of the loop; its copies keep the list and the mutex alive.
        auto reports = std::make_shared<std::vector<std::string>>();
        auto lock = std::make_shared<std::mutex>();
        ASSERT_TRUE(osapi_shell::open_generic("/x/manual.html", [reports, lock](const std::string& how) {
            std::lock_guard guard(*lock);
            reports->push_back(how);
        }));
        auto seen = [&] {
            std::lock_guard guard(*lock);
            return *reports;
        };
        if (c.how) {
            ASSERT_TRUE(testwait::until([&] { return !seen().empty(); }));
            EXPECT_EQ(seen(), std::vector<std::string>{c.how});
        } else {
            // The absence of a report can be judged only after the child has ended, so the wait is
            // for the reaping instead.
            ASSERT_TRUE(testwait::until([] { return osapi_platform::pending_children() == 0; }));
            EXPECT_TRUE(seen().empty());
        }
    }
}

TEST_F(RealShellTest, MissingXdgOpenGivesFalse) {
    // Only the empty test folder on PATH: an installed xdg-open is never run.
    ::setenv("PATH", bin_.c_str(), 1);
    // The missing program must be noticed before the call returns, not through a later report, and
    // no child may remain to be waited for.
    EXPECT_FALSE(osapi_shell::open_generic("https://example.org"));
    EXPECT_FALSE(osapi_shell::open_file_browser("/tmp/x"));
    EXPECT_EQ(osapi_platform::pending_children(), 0u);
}

}  // namespace
