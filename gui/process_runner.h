// Child processes of tasks: started from an argument vector without a shell,
// polled for their exit status, asked to terminate, and always reaped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "osapi_child.h"

namespace process_runner {

// One started program, a clean child (osapi_child::spawn_clean): it inherits
// the environment, the working directory and the standard input, output and
// error, and nothing else: every other file descriptor is closed in the
// child, its signal mask is empty and every signal has its default action.
//
// A child that has not been seen to end when its ChildProcess goes away is
// handed to the reaper, which collects its exit status by its pid once it
// ends, so no zombie stays behind. Only this child's pid is ever waited for.
class ChildProcess {
public:
    // Starts argv[0] (looked up along PATH when it holds no slash) with argv.
    // Returns nullopt and sets *error to the reason when it cannot be started
    // (also when a word holds a NUL byte).
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv, std::string* error);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // The exit status once the child has ended: the exit code, or the negated
    // signal number for a child ended by a signal. nullopt while it runs.
    // Throws std::runtime_error if the status cannot be read.
    std::optional<int> poll();

    // Sends SIGTERM unless the child has already been reaped.
    void terminate();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    void release();

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Collects the exit status of children that ended after their owner let go
// (shared with the shell opener).
using ChildReaper = osapi_child::ChildReaper;

}  // namespace process_runner
