/*
 * Supplies the operating system calls behind the Platform interface and decides which object
 * answers them. Each platform() call reads one shared pointer and falls back to a single
 * RealPlatform when it is null. The POSIX methods wrap C calls: is_directory and spawn report
 * failure as false, while the others throw. Started children pass to the shared ChildReaper, which
 * is also where the pending count comes from.
 */
#include "osapi_platform.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "osapi_child.h"

namespace osapi_platform {

namespace {

// The function-local static is built on first use, with initialisation that C++ makes thread-safe,
// so it does not depend on the start-up order of other globals.
RealPlatform& real_platform() {
    static RealPlatform instance;
    return instance;
}

// Atomic so that a swap on one thread is a well-defined read on another; null stands for the
// running machine.
std::atomic<Platform*> current_platform{nullptr};

// Being noreturn, it lets stubs with a return type end here without returning a value.
[[noreturn]] void unavailable(const char* call) {
    throw PlatformUnavailable(std::string(call) + " is not available on this system");
}

}  // namespace

Platform& platform() {
    Platform* p = current_platform.load();
    return p ? *p : real_platform();
}

void set_platform(Platform* replacement) { current_platform.store(replacement); }

std::size_t pending_children() { return osapi_child::ChildReaper::instance().pending(); }

// --- Every system ---

std::string RealPlatform::system_name() {
    struct utsname names {};
    if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category(), "uname");
    return names.sysname;
}

std::string RealPlatform::home_folder() {
    // HOME wins whenever it is set, even to an empty text; the user database is asked only when it
    // is unset.
    if (const char* home = std::getenv("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence the fixed fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
    // pw_dir points into buffer and is copied into the returned string before the buffer goes
    // away.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    throw std::runtime_error("the home folder cannot be determined");
}

std::string RealPlatform::executable_path() {
#ifdef __linux__
    // On Linux this link leads to the running executable; read_symlink throws if it cannot be
    // read.
    return std::filesystem::read_symlink("/proc/self/exe").string();
#else
    unavailable("the executable's location");
#endif
}

bool RealPlatform::is_directory(const std::string& path) {
    struct stat st {};
    // A failing stat, for example from missing search permission on a parent folder, also counts
    // as "not a folder".
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> RealPlatform::list_subdirectories(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) throw std::system_error(errno, std::generic_category(), "listing " + path);
    std::vector<std::string> names;
    std::string base = path;
    if (base.empty() || base.back() != '/') base += '/';
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (is_directory(base + name)) names.push_back(std::move(name));
        // The stat inside is_directory may have set errno, as a dangling link does with ENOENT;
        // left in place, that would look like a failed listing at the end of the loop.
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    int error = errno;
    ::closedir(dir);
    if (error != 0) throw std::system_error(error, std::generic_category(), "listing " + path);
    return names;
}

// --- POSIX ---

bool RealPlatform::spawn(const std::vector<std::string>& argv, std::function<void(int wait_status)> on_exit) {
    pid_t pid = -1;
    // On failure no child is adopted and on_exit is dropped uncalled; on success the reaper takes
    // over both the pid and the callback.
    if (osapi_child::spawn_clean(argv, &pid) != 0) return false;
    osapi_child::ChildReaper::instance().adopt(pid, std::move(on_exit));
    return true;
}

void RealPlatform::set_nice(int value) {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), value) == 0) return;
    int error = errno;
    // A refusal gets its own type so that callers can tolerate it, as set_priority in
    // osapi_process does, while other errors still reach them as system_error.
    if (error == EACCES || error == EPERM) throw AccessDenied("setting the nice value was refused");
    throw std::system_error(error, std::generic_category(), "setpriority");
}

// --- Windows: not part of this build ---

uint32_t RealPlatform::set_thread_execution_state(uint32_t) { unavailable("SetThreadExecutionState"); }
// The interface's methods are pure virtual, so RealPlatform needs a body for each one, even for
// foreign systems, before it can be instantiated.
void RealPlatform::set_priority_class(uint32_t) { unavailable("SetPriorityClass"); }
uint32_t RealPlatform::get_logical_drives() { unavailable("GetLogicalDrives"); }
std::string RealPlatform::get_volume_name(const std::string&, unsigned) { unavailable("GetVolumeInformationW"); }
bool RealPlatform::shell_execute_open(const std::string&) { unavailable("ShellExecuteW"); }
bool RealPlatform::create_process(const std::vector<std::string>&, uint32_t) { unavailable("CreateProcessW"); }

// --- macOS: not part of this build ---

void RealPlatform::load_library(const std::string& name) { unavailable(("library " + name).c_str()); }
void* RealPlatform::cf_string_create_with_cstring(void*, const char*, uint32_t) {
    unavailable("CFStringCreateWithCString");
}
void RealPlatform::cf_release(void*) { unavailable("CFRelease"); }
// Throws before writing through the id pointer, so the caller's variable keeps its value.
int32_t RealPlatform::iopm_assertion_create_with_name(void*, uint32_t, void*, uint32_t*) {
    unavailable("IOPMAssertionCreateWithName");
}
int32_t RealPlatform::iopm_assertion_release(uint32_t) { unavailable("IOPMAssertionRelease"); }
void* RealPlatform::objc_get_class(const char*) { unavailable("objc_getClass"); }
void* RealPlatform::sel_register_name(const char*) { unavailable("sel_registerName"); }
// The four objc_msgSend variants throw the same text, so the message alone does not tell which
// signature was called.
void* RealPlatform::objc_msg_send(void*, void*) { unavailable("objc_msgSend"); }
void* RealPlatform::objc_msg_send_cstr(void*, void*, const char*) { unavailable("objc_msgSend"); }
void* RealPlatform::objc_msg_send_ptr(void*, void*, void*) { unavailable("objc_msgSend"); }
void* RealPlatform::objc_msg_send_u64_ptr(void*, void*, uint64_t, void*) { unavailable("objc_msgSend"); }
int RealPlatform::pthread_set_qos_class_self_np(unsigned, int) { unavailable("pthread_set_qos_class_self_np"); }
int RealPlatform::mach_timebase_info(TimebaseInfo*) { unavailable("mach_timebase_info"); }
uint32_t RealPlatform::mach_thread_self() { unavailable("mach_thread_self"); }
uint32_t RealPlatform::mach_task_self() { unavailable("mach_task_self"); }
int RealPlatform::thread_policy_set(uint32_t, uint32_t, TimeConstraintPolicy*, uint32_t) {
    unavailable("thread_policy_set");
}
int RealPlatform::mach_port_deallocate(uint32_t, uint32_t) { unavailable("mach_port_deallocate"); }

}  // namespace osapi_platform
