// The leaf calls of the OS services, behind one small interface.
//
// The OS-service modules (directories, sleep inhibition, priority, shell)
// hold the branch logic: which system, which table entry, which calls in
// which order. Every call into the operating system that they make goes
// through Platform, so the Windows and macOS branches can be exercised on any
// machine with a platform object that records the calls.
//
// RealPlatform is the running machine: its POSIX calls are real; the calls
// of a system this build was not made for throw PlatformUnavailable.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace osapi_platform {

// The system refused a change for lack of rights.
class AccessDenied : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A leaf call that this build does not provide.
class PlatformUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TimebaseInfo {
    uint32_t numer = 0;
    uint32_t denom = 0;
};

struct TimeConstraintPolicy {
    uint32_t period = 0;
    uint32_t computation = 0;
    uint32_t constraint = 0;
    int32_t preemptible = 0;
};

class Platform {
public:
    virtual ~Platform() = default;

    // --- Every system ---
    // "Windows", "Linux", "Darwin", or another name.
    virtual std::string system_name() = 0;
    // The user's home folder (the expansion of "~"); throws when there is none.
    virtual std::string home_folder() = 0;
    // The program's executable file with symbolic links resolved.
    virtual std::string executable_path() = 0;
    // True when the path names an existing folder (links followed).
    virtual bool is_directory(const std::string& path) = 0;
    // Names of the immediate sub-folders, in the order the file system lists
    // them; throws when the folder cannot be listed.
    virtual std::vector<std::string> list_subdirectories(const std::string& path) = 0;

    // --- POSIX (Linux, macOS) ---
    // Starts argv[0] (searched on PATH) with the arguments, without a shell,
    // inheriting only the standard streams, with a default signal mask; the
    // child is reaped in the background, and on_exit (if any) is then called
    // with its wait status on the reaper's thread. False when it could not be
    // started.
    virtual bool spawn(const std::vector<std::string>& argv, std::function<void(int wait_status)> on_exit) = 0;
    // Sets the nice value of the running process; AccessDenied when refused
    // for lack of rights, std::system_error for other failures.
    virtual void set_nice(int value) = 0;

    // --- Windows ---
    virtual uint32_t set_thread_execution_state(uint32_t flags) = 0;
    // Priority class of the running process; AccessDenied when refused.
    virtual void set_priority_class(uint32_t priority_class) = 0;
    virtual uint32_t get_logical_drives() = 0;
    // Volume name of a drive root, read into a buffer of buffer_size wide
    // characters; empty when the query fails.
    virtual std::string get_volume_name(const std::string& root, unsigned buffer_size) = 0;
    // ShellExecuteW with the verb "open"; true when the handler was started.
    virtual bool shell_execute_open(const std::string& path) = 0;
    // CreateProcessW with the given creation flags; true when started.
    virtual bool create_process(const std::vector<std::string>& argv, uint32_t creation_flags) = 0;

    // --- macOS ---
    // Opens a library or framework by short name ("c", "objc", "Foundation",
    // "IOKit", "CoreFoundation"); throws when it cannot be loaded.
    virtual void load_library(const std::string& name) = 0;
    virtual void* cf_string_create_with_cstring(void* allocator, const char* text, uint32_t encoding) = 0;
    virtual void cf_release(void* ref) = 0;
    virtual int32_t iopm_assertion_create_with_name(void* type, uint32_t level, void* name, uint32_t* id) = 0;
    virtual int32_t iopm_assertion_release(uint32_t id) = 0;
    virtual void* objc_get_class(const char* name) = 0;
    virtual void* sel_register_name(const char* name) = 0;
    // objc_msgSend called through a function type of exactly these arguments.
    virtual void* objc_msg_send(void* receiver, void* selector) = 0;
    virtual void* objc_msg_send_cstr(void* receiver, void* selector, const char* arg) = 0;
    virtual void* objc_msg_send_ptr(void* receiver, void* selector, void* arg) = 0;
    virtual void* objc_msg_send_u64_ptr(void* receiver, void* selector, uint64_t arg1, void* arg2) = 0;
    virtual int pthread_set_qos_class_self_np(unsigned qos_class, int relative_priority) = 0;
    virtual int mach_timebase_info(TimebaseInfo* info) = 0;
    virtual uint32_t mach_thread_self() = 0;
    virtual uint32_t mach_task_self() = 0;
    virtual int thread_policy_set(uint32_t thread, uint32_t flavor, TimeConstraintPolicy* policy, uint32_t count) = 0;
    virtual int mach_port_deallocate(uint32_t task, uint32_t port) = 0;
};

// The running machine.
class RealPlatform : public Platform {
public:
    std::string system_name() override;
    std::string home_folder() override;
    std::string executable_path() override;
    bool is_directory(const std::string& path) override;
    std::vector<std::string> list_subdirectories(const std::string& path) override;
    bool spawn(const std::vector<std::string>& argv, std::function<void(int wait_status)> on_exit) override;
    void set_nice(int value) override;

    uint32_t set_thread_execution_state(uint32_t flags) override;
    void set_priority_class(uint32_t priority_class) override;
    uint32_t get_logical_drives() override;
    std::string get_volume_name(const std::string& root, unsigned buffer_size) override;
    bool shell_execute_open(const std::string& path) override;
    bool create_process(const std::vector<std::string>& argv, uint32_t creation_flags) override;

    void load_library(const std::string& name) override;
    void* cf_string_create_with_cstring(void* allocator, const char* text, uint32_t encoding) override;
    void cf_release(void* ref) override;
    int32_t iopm_assertion_create_with_name(void* type, uint32_t level, void* name, uint32_t* id) override;
    int32_t iopm_assertion_release(uint32_t id) override;
    void* objc_get_class(const char* name) override;
    void* sel_register_name(const char* name) override;
    void* objc_msg_send(void* receiver, void* selector) override;
    void* objc_msg_send_cstr(void* receiver, void* selector, const char* arg) override;
    void* objc_msg_send_ptr(void* receiver, void* selector, void* arg) override;
    void* objc_msg_send_u64_ptr(void* receiver, void* selector, uint64_t arg1, void* arg2) override;
    int pthread_set_qos_class_self_np(unsigned qos_class, int relative_priority) override;
    int mach_timebase_info(TimebaseInfo* info) override;
    uint32_t mach_thread_self() override;
    uint32_t mach_task_self() override;
    int thread_policy_set(uint32_t thread, uint32_t flavor, TimeConstraintPolicy* policy, uint32_t count) override;
    int mach_port_deallocate(uint32_t task, uint32_t port) override;
};

// The platform the OS services use: the running machine unless a test has
// put another in place.
Platform& platform();

// Puts a platform in place (not owned; it must outlive its use); nullptr
// puts the running machine back. Tests only.
void set_platform(Platform* replacement);

// Number of started children not yet reaped (tests).
std::size_t pending_children();

}  // namespace osapi_platform
