// Child processes started cleanly, and the reaper that collects them.
//
// A clean child inherits the environment, the working directory and the
// standard input, output and error, and nothing else: every other file
// descriptor is closed in the child, its signal mask is empty and every
// signal has its default action. It is started without a shell.
//
// Children whose starter does not wait for them are handed to ChildReaper,
// which collects each one by its own process id once it ends, so no zombie
// stays behind. Nothing here ever calls waitpid(-1): the GUI toolkit reaps
// its own children.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace osapi_child {

// Starts argv[0] (looked up along PATH when it holds no slash) with argv as a
// clean child and stores its process id in *pid. Returns 0, or the error
// number when it cannot be started (EINVAL for an empty argv). The caller
// waits for the child itself or adopts it into ChildReaper.
int spawn_clean(const std::vector<std::string>& argv, pid_t* pid);

// Told how an adopted child ended: its wait status (as waitpid gives it).
// Called on the reaper's thread; what it throws is dropped.
using ExitHandler = std::function<void(int wait_status)>;

// Collects the exit status of adopted children. One thread, started with the
// first adoption, polls each pending pid with waitpid(pid, WNOHANG) while
// there are any; it is joined when the program ends.
class ChildReaper {
public:
    static ChildReaper& instance();

    // Takes over a started child that nobody else waits for; on_exit (if any)
    // learns how it ended. A child that someone else reaped is forgotten
    // without a call.
    void adopt(pid_t pid, ExitHandler on_exit = {}) noexcept;
    // Number of adopted children not yet reaped.
    std::size_t pending() const;

    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

private:
    ChildReaper() = default;
    ~ChildReaper();
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::pair<pid_t, ExitHandler>> pids_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace osapi_child
