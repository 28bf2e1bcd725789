#include "process_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace procrun {
namespace {

std::string errno_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return "[Errno " + std::to_string(err) + "] " + text;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// RAII holders for the spawn attribute objects.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                std::string* error) {
  if (argv.empty()) {
    if (error) *error = "Cannot start a program from an empty command line";
    return std::nullopt;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  SpawnAttr attr;
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.attr, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions.fa, &attr.attr, args.data(), environ);
  if (rc != 0) {
    if (error) *error = errno_text(rc) + ": '" + argv[0] + "'";
    return std::nullopt;
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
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
    pid_ = -1;  // nothing left to reap
    throw std::runtime_error("Cannot read the program's exit status: " + errno_text(err));
  }
  status_ = decode_status(status);
  return status_;
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !status_) kill(pid_, SIGTERM);
}

// ---------------------------------------------------------------- reaper

struct ChildReaper::Impl {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::vector<pid_t> pids;
  bool stop = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    while (!stop) {
      if (pids.empty()) {
        wake.wait(lock, [this] { return stop || !pids.empty(); });
        continue;
      }
      std::erase_if(pids, [](pid_t pid) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
      });
      if (!pids.empty()) wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop; });
    }
  }
};

ChildReaper& ChildReaper::instance() {
  static ChildReaper reaper;
  return reaper;
}

ChildReaper::ChildReaper() : impl_(new Impl) {}

ChildReaper::~ChildReaper() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  delete impl_;
}

void ChildReaper::adopt(pid_t pid) {
  std::lock_guard lock(impl_->mutex);
  impl_->pids.push_back(pid);
  if (!impl_->thread.joinable()) impl_->thread = std::thread([this] { impl_->run(); });
  impl_->wake.notify_all();
}

size_t ChildReaper::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pids.size();
}

}  // namespace procrun
