// A platform for the OS-service tests: any system name, and every Windows and
// macOS leaf call recorded as one line of text. File-system queries go to the
// real machine unless virtual folders are given.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "osapi_platform.h"

namespace osapi_test {

// Answers platform calls from the public fields a test sets and, in most overrides, first appends
// a line to `calls`, so refused and failing calls show up there too. Opaque macOS pointers come
// from object(), which hands out the address of a stored name; name_of() turns such an address
// back into that name, so the recorded lines hold readable names instead of addresses.
// PlatformScope installs a platform by pointer, so it must end before the platform it was given.
// TempHome is independent of both and redirects HOME for code that reads it.
class FakePlatform : public osapi_platform::RealPlatform {
public:
    // --- configuration ---
    std::string system = "Linux";
    std::string executable;                                   // empty: the real one
    bool virtual_folders = false;                             // use `folders` instead of the disk
    std::map<std::string, std::vector<std::string>> folders;  // folder -> sub-folders
    std::set<std::string> unlistable;                         // virtual folders that cannot be listed
    // Handed out unchanged as the Windows drive mask, where bit 0 is A: and bit 2 is C:. A value
    // of 0x5 therefore means A: and C:.
    uint32_t logical_drives = 0;
    std::map<std::string, std::string> volume_names;  // root -> name ("" when the query fails)
    bool start_result = true;                         // spawn / shell open / create process
    // spawn() passes this number on unchanged, and only when start_result is true. Left empty,
    // on_exit is never called, as for a child that keeps running.
    std::optional<int> child_end;                     // a started child ends at once with this wait status
    bool nice_denied = false;
    int current_nice = 0;
    std::set<std::string> missing_libraries;
    int32_t assertion_status = 0;
    // Goes up by one with each successful create, so a new assertion can be told from a kept one:
    // the first is 41, the next 42.
    uint32_t next_assertion_id = 41;
    bool activity_is_null = false;
    // With 1/1 one tick equals one nanosecond, so converted times stay as they are unless a test
    // sets another ratio.
    osapi_platform::TimebaseInfo timebase{1, 1};
    bool policy_throws = false;

    // --- what happened ---
    std::vector<std::string> calls;
    // A copy, because the policy the caller points to may be gone by the time the test looks at
    // it.
    osapi_platform::TimeConstraintPolicy last_policy{};

    std::string system_name() override { return system; }

    std::string executable_path() override { return executable.empty() ? RealPlatform::executable_path() : executable; }

    bool is_directory(const std::string& path) override {
        if (!virtual_folders) return RealPlatform::is_directory(path);
        return folders.count(path) > 0;
    }

    std::vector<std::string> list_subdirectories(const std::string& path) override {
        if (!virtual_folders) return RealPlatform::list_subdirectories(path);
        // Tested before the lookup, so a folder that is in both sets fails as unlistable. A folder
        // in neither makes at() throw std::out_of_range.
        if (unlistable.count(path)) throw std::runtime_error("cannot list " + path);
        return folders.at(path);
    }

    bool spawn(const std::vector<std::string>& argv, std::function<void(int)> on_exit) override {
        calls.push_back("spawn(" + join(argv) + ")");
        // The callback runs on the caller's thread before spawn() returns, so a caller must not
        // hold a plain mutex here that the callback also takes. The last test guards against
        // calling an empty std::function, which would throw.
        if (start_result && child_end && on_exit) on_exit(*child_end);
        return start_result;
    }

    void set_nice(int value) override {
        calls.push_back("set_nice(" + std::to_string(value) + ")");
        // Models a process without privileges: raising the nice value works, lowering it is
        // refused. With current_nice 12, asking for 0 throws and leaves 12; with current_nice 0,
        // asking for 0 again passes.
        if (nice_denied && value < current_nice) throw osapi_platform::AccessDenied("refused");
        current_nice = value;
    }

    uint32_t set_thread_execution_state(uint32_t flags) override {
        calls.push_back("SetThreadExecutionState(" + hex(flags) + ")");
        // Not zero, since zero is how the Windows function reports failure.
        return 0x80000000u;
    }

    void set_priority_class(uint32_t priority_class) override {
        calls.push_back("SetPriorityClass(" + hex(priority_class) + ")");
    }

    uint32_t get_logical_drives() override {
        calls.push_back("GetLogicalDrives()");
        return logical_drives;
    }

    std::string get_volume_name(const std::string& root, unsigned buffer_size) override {
        calls.push_back("GetVolumeInformationW(" + root + ", " + std::to_string(buffer_size) + ")");
        auto it = volume_names.find(root);
        // An unknown root and a root listed with an empty name give the same answer.
        return it == volume_names.end() ? std::string() : it->second;
    }

    bool shell_execute_open(const std::string& path) override {
        calls.push_back("ShellExecuteW(open, " + path + ")");
        return start_result;
    }

    bool create_process(const std::vector<std::string>& argv, uint32_t flags) override {
        calls.push_back("CreateProcessW(" + join(argv) + "; " + hex(flags) + ")");
        return start_result;
    }

    void load_library(const std::string& name) override {
        calls.push_back("load(" + name + ")");
        if (missing_libraries.count(name)) throw std::runtime_error("library " + name + " not found");
    }

    void* cf_string_create_with_cstring(void*, const char* text, uint32_t encoding) override {
        calls.push_back("CFStringCreateWithCString(" + std::string(text) + ", " + hex(encoding) + ")");
        return object(text);
    }

    // Frees nothing: the name stays in objects_, so a pointer can still be named after its
    // release. Whether creates and releases balance is judged from the recorded lines.
    void cf_release(void* ref) override { calls.push_back("CFRelease(" + name_of(ref) + ")"); }

    int32_t iopm_assertion_create_with_name(void* type, uint32_t level, void* name, uint32_t* id) override {
        calls.push_back("IOPMAssertionCreateWithName(" + name_of(type) + ", " + std::to_string(level) + ", " +
                        name_of(name) + ")");
        // On a failing status *id keeps whatever the caller had put there, so a caller that
        // ignores the status would use a number it was never given.
        if (assertion_status == 0) *id = next_assertion_id++;
        return assertion_status;
    }

    int32_t iopm_assertion_release(uint32_t id) override {
        calls.push_back("IOPMAssertionRelease(" + std::to_string(id) + ")");
        return 0;
    }

    // Lookups of classes and selectors are not recorded; their names appear later in the line of
    // the message that uses them.
    void* objc_get_class(const char* name) override { return object(name); }
    void* sel_register_name(const char* name) override { return object(name); }

    void* objc_msg_send(void* receiver, void* selector) override {
        calls.push_back("send(" + name_of(receiver) + " " + name_of(selector) + ")");
        // The answer depends on the selector alone, whatever the receiver is. The same holds for
        // the three variants below, which differ only in how their arguments are recorded.
        return reply(name_of(selector));
    }
    void* objc_msg_send_cstr(void* receiver, void* selector, const char* arg) override {
        calls.push_back("send(" + name_of(receiver) + " " + name_of(selector) + " \"" + arg + "\")");
        return reply(name_of(selector));
    }
    void* objc_msg_send_ptr(void* receiver, void* selector, void* arg) override {
        calls.push_back("send(" + name_of(receiver) + " " + name_of(selector) + " " + name_of(arg) + ")");
        return reply(name_of(selector));
    }
    void* objc_msg_send_u64_ptr(void* receiver, void* selector, uint64_t arg1, void* arg2) override {
        calls.push_back("send(" + name_of(receiver) + " " + name_of(selector) + " " + std::to_string(arg1) + " " +
                        name_of(arg2) + ")");
        return reply(name_of(selector));
    }

    int pthread_set_qos_class_self_np(unsigned qos_class, int relative_priority) override {
        calls.push_back("pthread_set_qos_class_self_np(" + std::to_string(qos_class) + ", " +
                        std::to_string(relative_priority) + ")");
        return 0;
    }
    int mach_timebase_info(osapi_platform::TimebaseInfo* info) override {
        calls.push_back("mach_timebase_info()");
        *info = timebase;
        return 0;
    }
    uint32_t mach_thread_self() override {
        calls.push_back("mach_thread_self()");
        // A fixed port number, so that the later thread_policy_set and mach_port_deallocate lines
        // show whether this very port was passed on.
        return 771;
    }
    uint32_t mach_task_self() override {
        calls.push_back("mach_task_self()");
        return 259;
    }
    int thread_policy_set(uint32_t thread, uint32_t flavor, osapi_platform::TimeConstraintPolicy* policy,
                          uint32_t count) override {
        calls.push_back("thread_policy_set(" + std::to_string(thread) + ", " + std::to_string(flavor) + ", " +
                        std::to_string(count) + ")");
        // Stored before the throw, so the policy can be inspected even when the call fails.
        last_policy = *policy;
        if (policy_throws) throw std::runtime_error("thread_policy_set failed");
        return 0;
    }
    int mach_port_deallocate(uint32_t task, uint32_t port) override {
        calls.push_back("mach_port_deallocate(" + std::to_string(task) + ", " + std::to_string(port) + ")");
        return 0;
    }

    // Lower-case digits without padding, so 0x40 stays "0x40". The longest result is ten
    // characters plus the terminator, which fits the buffer.
    static std::string hex(uint32_t v) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "0x%x", v);
        return buffer;
    }

private:
    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        // The bar is added only once there is text before it. A trailing empty part therefore
        // shows as a bare bar, {"open", ""} giving "open|", while an empty first part leaves no
        // trace.
        for (const std::string& p : parts) out += (out.empty() ? "" : "|") + p;
        return out;
    }

    // Named stand-ins for system objects; the address is the identity.
    void* object(const std::string& name) {
        // The same name gives the same pointer each time, so equal names compare equal as system
        // objects.
        for (std::string& existing : objects_) {
            if (existing == name) return &existing;
        }
        // Earlier pointers must stay valid while names are added. push_back on a deque does not
        // move its elements; a vector could move them when it grows.
        objects_.push_back(name);
        return &objects_.back();
    }
    // The cast is unchecked: a pointer that is not null must have come from object().
    std::string name_of(void* ref) { return ref ? *static_cast<std::string*>(ref) : std::string("null"); }
    void* reply(const std::string& selector) {
        if (selector == "processInfo") return object("processInfo");
        if (selector == "stringWithUTF8String:") return object("reason");
        if (selector == "beginActivityWithOptions:reason:") {
            if (activity_is_null) return nullptr;
            return object("activity" + std::to_string(++activities_));
        }
        // Other selectors, among them retain, answer null. Code under test must therefore keep the
        // pointer it got from the begin message and not the result of retain.
        return nullptr;
    }

    std::deque<std::string> objects_;
    // Counts only activities that were handed out, so the first is "activity1" even after null
    // answers.
    int activities_ = 0;
};

// Puts a platform in place for the lifetime of the scope.
class PlatformScope {
public:
    explicit PlatformScope(osapi_platform::Platform& p) { osapi_platform::set_platform(&p); }
    // Sets null rather than the platform that was there before, so scopes must not be nested.
    ~PlatformScope() { osapi_platform::set_platform(nullptr); }
    PlatformScope(const PlatformScope&) = delete;
    PlatformScope& operator=(const PlatformScope&) = delete;
};

// A fresh temporary folder used as HOME for the lifetime of the object.
class TempHome {
public:
    TempHome() {
        // mkdtemp writes the final name over the six X characters, so it needs a string of its own
        // that it may change.
        std::string pattern = (std::filesystem::temp_directory_path() / "tqv-home-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        // Copied before HOME is changed, because setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ec;
        // The overload with an error code does not throw on file-system errors, which a destructor
        // must not let out; a folder that cannot be removed is left behind.
        std::filesystem::remove_all(path_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    // Empty when HOME was not set at all, which the destructor restores by unsetting it; a HOME
    // that was set but empty is put back as empty.
    std::optional<std::string> old_home_;
};

}  // namespace osapi_test
