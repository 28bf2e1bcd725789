#include "osapi_child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace osapi_child {

namespace {

// Spawn attribute objects, destroyed only when their init succeeded.
struct SpawnActions {
    posix_spawn_file_actions_t fa;
    int rc = ::posix_spawn_file_actions_init(&fa);
    ~SpawnActions() {
        if (rc == 0) ::posix_spawn_file_actions_destroy(&fa);
    }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    int rc = ::posix_spawnattr_init(&attr);
    ~SpawnAttr() {
        if (rc == 0) ::posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

int spawn_clean(const std::vector<std::string>& argv, pid_t* pid) {
    if (argv.empty() || !pid) return EINVAL;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SpawnActions actions;
    if (actions.rc != 0) return actions.rc;
    SpawnAttr attr;
    if (attr.rc != 0) return attr.rc;
    sigset_t empty_mask;
    ::sigemptyset(&empty_mask);
    // Every signal that can have an action; SIGKILL and SIGSTOP cannot.
    sigset_t defaults;
    ::sigfillset(&defaults);
    ::sigdelset(&defaults, SIGKILL);
    ::sigdelset(&defaults, SIGSTOP);
    int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr.attr, &empty_mask);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t started = -1;
    if (rc == 0) rc = ::posix_spawnp(&started, args[0], &actions.fa, &attr.attr, args.data(), environ);
    if (rc == 0) *pid = started;
    return rc;
}

// ---------------------------------------------------------------- reaper

ChildReaper& ChildReaper::instance() {
    static ChildReaper reaper;
    return reaper;
}

ChildReaper::~ChildReaper() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ChildReaper::adopt(pid_t pid, ExitHandler on_exit) noexcept {
    {
        std::lock_guard lock(mutex_);
        try {
            pids_.emplace_back(pid, std::move(on_exit));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        } catch (...) {
            // Out of memory or threads: the child stays pending (or unknown) and
            // the thread is tried again with the next adoption.
        }
    }
    wake_.notify_all();
}

std::size_t ChildReaper::pending() const {
    std::lock_guard lock(mutex_);
    return pids_.size();
}

void ChildReaper::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (pids_.empty()) {
            wake_.wait(lock, [this] { return stop_ || !pids_.empty(); });
            continue;
        }
        // Gone (reaped now, or by someone ignoring SIGCHLD): forget it. The
        // handlers of those reaped now run without the lock.
        std::vector<std::pair<ExitHandler, int>> ended;
        try {
            ended.reserve(pids_.size());
        } catch (...) {
            // Out of memory: the children wait for the next round.
            wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
            continue;
        }
        std::erase_if(pids_, [&ended](std::pair<pid_t, ExitHandler>& child) {
            int status = 0;
            const pid_t r = ::waitpid(child.first, &status, WNOHANG);
            if (r == child.first && child.second) ended.emplace_back(std::move(child.second), status);
            return r == child.first || (r < 0 && errno != EINTR);
        });
        if (!ended.empty()) {
            lock.unlock();
            for (auto& [handler, status] : ended) {
                try {
                    handler(status);
                } catch (...) {
                    // A handler's failure must not end the reaper (nor the program).
                }
            }
            ended.clear();  // the handlers' captures go before the lock is taken again
            lock.lock();
            continue;
        }
        if (!pids_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
    }
}

}  // namespace osapi_child
