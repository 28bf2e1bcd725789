// The signals that end the program, each tried in a child process of its
// own: the first is only noted (the pipe wakes the event loop), a second one
// ends the process at once, one ignored from the start stays ignored, and a
// file-size limit no longer kills.
#include "end_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs body in a forked child; its exit status, or -signal when a signal
// ended it.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct Case {
    const char* name;
    int number;
};

class EndSignals : public ::testing::TestWithParam<Case> {};

TEST_P(EndSignals, TheFirstIsNotedTheSecondEndsAtOnce) {
    const int signal_number = GetParam().number;
    const int status = in_child([signal_number] {
        end_signals::install();
        if (end_signals::received() != 0) return 1;
        ::raise(signal_number);
        pollfd readable{end_signals::read_fd(), POLLIN, 0};
        if (::poll(&readable, 1, 0) != 1) return 2;  // the loop would wake
        if (end_signals::take() != signal_number || end_signals::received() != signal_number) return 3;
        if (::poll(&readable, 1, 0) != 0) return 4;  // emptied
        ::raise(signal_number);
        return 5;  // still running after the second
    });
    EXPECT_EQ(status, 128 + signal_number);
    EXPECT_EQ(end_signals::name(signal_number), GetParam().name);
}

TEST_P(EndSignals, AProgramEndedByOneEndsAsTheSignalEndsIt) {
    const int signal_number = GetParam().number;
    EXPECT_EQ(in_child([signal_number] {
                  end_signals::install();
                  ::raise(signal_number);
                  end_signals::end_as_signalled();
                  return 1;
              }),
              -signal_number);
    EXPECT_EQ(in_child([] {
                  end_signals::install();
                  end_signals::end_as_signalled();  // no signal: returns
                  return 7;
              }),
              7);
}

// nohup ignores SIGHUP, a shell SIGINT for a script's background job: such a
// signal stays ignored, and the others still end the program in order.
TEST_P(EndSignals, OneIgnoredAtTheStartStaysIgnored) {
    const int signal_number = GetParam().number;
    EXPECT_EQ(in_child([signal_number] {
                  ::signal(signal_number, SIG_IGN);
                  end_signals::install();
                  ::raise(signal_number);
                  if (end_signals::received() != 0) return 1;
                  pollfd readable{end_signals::read_fd(), POLLIN, 0};
                  if (::poll(&readable, 1, 0) != 0) return 2;
                  for (const int other : {SIGTERM, SIGHUP, SIGINT}) {
                      struct sigaction current {};
                      ::sigaction(other, nullptr, &current);
                      const bool ignored = current.sa_handler == SIG_IGN;
                      if (ignored != (other == signal_number)) return 3;
                      if (!ignored && current.sa_handler == SIG_DFL) return 4;
                  }
                  return 0;
              }),
              0);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignals,
                         ::testing::Values(Case{"SIGTERM", SIGTERM}, Case{"SIGHUP", SIGHUP}, Case{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndSignalsFileSize, AFileSizeLimitIsIgnored) {
    EXPECT_EQ(in_child([] {
                  end_signals::install();
                  struct sigaction current {};
                  ::sigaction(SIGXFSZ, nullptr, &current);
                  return current.sa_handler == SIG_IGN ? 0 : 1;
              }),
              0);
}

}  // namespace
