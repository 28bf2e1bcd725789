#include "osapi_platform.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace osapi_platform {

namespace {

// Reaps the children started by spawn. Each child is waited for by its own
// process id (never waitpid(-1): the GUI toolkit reaps its own children).
// One thread, started with the first child, polls the pending children while
// there are any; it is joined when the program ends.
class ChildReaper {
 public:
  ~ChildReaper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(pid_t pid) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(pid);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
  }

  std::size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      for (auto it = pending_.begin(); it != pending_.end();) {
        int status = 0;
        pid_t r = ::waitpid(*it, &status, WNOHANG);
        // Gone (reaped now, or by someone ignoring SIGCHLD): forget it.
        if (r == *it || (r < 0 && errno != EINTR)) {
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      if (pending_.empty()) {
        wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      } else {
        wake_.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pending_;
  bool stop_ = false;
  std::thread thread_;
};

ChildReaper& reaper() {
  static ChildReaper instance;
  return instance;
}

RealPlatform& real_platform() {
  static RealPlatform instance;
  return instance;
}

std::atomic<Platform*> current_platform{nullptr};

[[noreturn]] void unavailable(const char* call) {
  throw PlatformUnavailable(std::string(call) + " is not available on this system");
}

}  // namespace

Platform& platform() {
  Platform* p = current_platform.load();
  return p ? *p : real_platform();
}

void set_platform(Platform* replacement) { current_platform.store(replacement); }

std::size_t pending_children() { return reaper().pending(); }

// --- Every system ---

std::string RealPlatform::system_name() {
  struct utsname names {};
  if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return names.sysname;
}

std::string RealPlatform::home_folder() {
  if (const char* home = std::getenv("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  throw std::runtime_error("the home folder cannot be determined");
}

std::string RealPlatform::executable_path() {
#ifdef __linux__
  return std::filesystem::read_symlink("/proc/self/exe").string();
#else
  unavailable("the executable's location");
#endif
}

bool RealPlatform::is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> RealPlatform::list_subdirectories(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw std::system_error(errno, std::generic_category(), "listing " + path);
  std::vector<std::string> names;
  std::string base = path;
  if (base.empty() || base.back() != '/') base += '/';
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_directory(base + name)) names.push_back(std::move(name));
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) throw std::system_error(error, std::generic_category(), "listing " + path);
  return names;
}

// --- POSIX ---

bool RealPlatform::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  bool ok = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
            ::posix_spawnattr_setsigmask(&attr, &none) == 0 &&
            ::posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
            ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  if (ok) ok = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0;
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (!ok) return false;
  reaper().add(pid);
  return true;
}

void RealPlatform::set_nice(int value) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), value) == 0) return;
  int error = errno;
  if (error == EACCES || error == EPERM) throw AccessDenied("setting the nice value was refused");
  throw std::system_error(error, std::generic_category(), "setpriority");
}

// --- Windows: not part of this build ---

uint32_t RealPlatform::set_thread_execution_state(uint32_t) { unavailable("SetThreadExecutionState"); }
void RealPlatform::set_priority_class(uint32_t) { unavailable("SetPriorityClass"); }
uint32_t RealPlatform::get_logical_drives() { unavailable("GetLogicalDrives"); }
std::string RealPlatform::get_volume_name(const std::string&, unsigned) {
  unavailable("GetVolumeInformationW");
}
bool RealPlatform::shell_execute_open(const std::string&) { unavailable("ShellExecuteW"); }
bool RealPlatform::create_process(const std::vector<std::string>&, uint32_t) {
  unavailable("CreateProcessW");
}

// --- macOS: not part of this build ---

void RealPlatform::load_library(const std::string& name) { unavailable(("library " + name).c_str()); }
void* RealPlatform::cf_string_create_with_cstring(void*, const char*, uint32_t) {
  unavailable("CFStringCreateWithCString");
}
void RealPlatform::cf_release(void*) { unavailable("CFRelease"); }
int32_t RealPlatform::iopm_assertion_create_with_name(void*, uint32_t, void*, uint32_t*) {
  unavailable("IOPMAssertionCreateWithName");
}
int32_t RealPlatform::iopm_assertion_release(uint32_t) { unavailable("IOPMAssertionRelease"); }
void* RealPlatform::objc_get_class(const char*) { unavailable("objc_getClass"); }
void* RealPlatform::sel_register_name(const char*) { unavailable("sel_registerName"); }
void* RealPlatform::objc_msg_send(void*, void*) { unavailable("objc_msgSend"); }
void* RealPlatform::objc_msg_send_cstr(void*, void*, const char*) { unavailable("objc_msgSend"); }
void* RealPlatform::objc_msg_send_ptr(void*, void*, void*) { unavailable("objc_msgSend"); }
void* RealPlatform::objc_msg_send_u64_ptr(void*, void*, uint64_t, void*) {
  unavailable("objc_msgSend");
}
int RealPlatform::pthread_set_qos_class_self_np(unsigned, int) {
  unavailable("pthread_set_qos_class_self_np");
}
int RealPlatform::mach_timebase_info(TimebaseInfo*) { unavailable("mach_timebase_info"); }
uint32_t RealPlatform::mach_thread_self() { unavailable("mach_thread_self"); }
uint32_t RealPlatform::mach_task_self() { unavailable("mach_task_self"); }
int RealPlatform::thread_policy_set(uint32_t, uint32_t, TimeConstraintPolicy*, uint32_t) {
  unavailable("thread_policy_set");
}
int RealPlatform::mach_port_deallocate(uint32_t, uint32_t) { unavailable("mach_port_deallocate"); }

}  // namespace osapi_platform
