/*
 * Starts a program and tracks it through one pid and an optional exit status. The pid is waited
 * for until poll stores a status; from then on poll answers from that stored value. Moving an
 * object passes the duty to reap along with the pid, and release hands a child that is not yet
 * reaped to the shared reaper.
 */
#include "process_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace process_runner {
namespace {

std::string errno_text(int err) {
    char buf[256];
    // The returned pointer is used because this strerror_r may leave buf untouched and point to a
    // text of its own.
    const char* text = strerror_r(err, buf, sizeof buf);
    return "[Errno " + std::to_string(err) + "] " + text;
}

// Exit code 3 gives 3; a child ended by SIGTERM (15) gives -15.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, std::string* error) {
    if (argv.empty()) {
        if (error) *error = "Cannot start a program from an empty command line";
        return std::nullopt;
    }
    // The program gets C strings: a NUL byte would cut a word short and start
    // a different command than the one asked for.
    for (const std::string& word : argv) {
        if (word.find('\0') != std::string::npos) {
            if (error) *error = "Cannot start a program: embedded null byte";
            return std::nullopt;
        }
    }
    pid_t pid = -1;
    if (const int rc = osapi_child::spawn_clean(argv, &pid); rc != 0) {
        if (error) *error = errno_text(rc) + ": '" + argv[0] + "'";
        return std::nullopt;
    }
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far goes to the reaper before its pid is overwritten.
        release();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    if (pid_ > 0 && !status_) ChildReaper::instance().adopt(pid_);
    pid_ = -1;
}

std::optional<int> ChildProcess::poll() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    if (r < 0) {
        const int err = errno;
        // With the pid cleared, terminate and release leave a number alone that may belong to
        // another process by now.
        pid_ = -1;  // nothing left to reap
        throw std::runtime_error("Cannot read the program's exit status: " + errno_text(err));
    }
    status_ = decode_status(status);
    return status_;
}

void ChildProcess::terminate() {
    // Once reaped, the pid can be reused, and kill with -1 would signal every process it may
    // reach.
    if (pid_ > 0 && !status_) kill(pid_, SIGTERM);
}

}  // namespace process_runner
