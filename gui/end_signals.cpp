#include "end_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace end_signals {

namespace {

constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT};

std::atomic<int> first_signal{0};
int pipe_fds[2] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");

extern "C" void on_signal(int signal_number) {
    int none = 0;
    if (!first_signal.compare_exchange_strong(none, signal_number)) {
        // Asked again while the program ends in order: at once.
        ::_exit(128 + signal_number);
    }
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full pipe already wakes the loop; nothing is lost.
    [[maybe_unused]] const ssize_t written = ::write(pipe_fds[1], &byte, 1);
    errno = saved_errno;
}

}  // namespace

void install() {
    if (pipe_fds[0] >= 0) return;
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "signal pipe");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);

    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    for (int s : ENDING_SIGNALS) ::sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int s : ENDING_SIGNALS) {
        // A signal ignored when the program started stays ignored: nohup
        // ignores SIGHUP, and a shell ignores SIGINT for the background jobs
        // of a script, so that they outlive the terminal or the script.
        struct sigaction inherited {};
        if (::sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

int read_fd() { return pipe_fds[0]; }

int take() {
    unsigned char buffer[64];
    while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {
    }
    return first_signal.load();
}

int received() { return first_signal.load(); }

std::string name(int signal_number) {
    switch (signal_number) {
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        default:
            return "signal " + std::to_string(signal_number);
    }
}

void end_as_signalled() {
    const int signal_number = first_signal.load();
    if (signal_number == 0) return;
    std::fflush(nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigemptyset(&standard.sa_mask);
    ::sigaction(signal_number, &standard, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

}  // namespace end_signals
