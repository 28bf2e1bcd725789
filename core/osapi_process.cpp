#include "osapi_process.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "osapi_platform.h"

namespace osapi_process {

namespace {

using osapi_platform::Platform;
using osapi_platform::platform;

// The macOS activity held between calls, and the options it was begun with
// (kept after the activity ends; it counts only while one is held).
void* mac_activity = nullptr;
std::optional<uint64_t> mac_activity_options;

constexpr const char* ACTIVITY_REASON = "TQV650Recorder recording";

// Loads the Objective-C runtime and Foundation (so its classes are known).
void mac_objc(Platform& p) {
    p.load_library("objc");
    p.load_library("Foundation");
}

// One message through a function type of exactly its arguments.
void* mac_send(Platform& p, void* receiver, const char* selector) {
    return p.objc_msg_send(receiver, p.sel_register_name(selector));
}
void* mac_send(Platform& p, void* receiver, const char* selector, const char* arg) {
    return p.objc_msg_send_cstr(receiver, p.sel_register_name(selector), arg);
}
void* mac_send(Platform& p, void* receiver, const char* selector, void* arg) {
    return p.objc_msg_send_ptr(receiver, p.sel_register_name(selector), arg);
}
void* mac_send(Platform& p, void* receiver, const char* selector, uint64_t arg1, void* arg2) {
    return p.objc_msg_send_u64_ptr(receiver, p.sel_register_name(selector), arg1, arg2);
}

void* mac_process_info(Platform& p) { return mac_send(p, p.objc_get_class("NSProcessInfo"), "processInfo"); }

void mac_end_activity() {
    if (!mac_activity) return;
    Platform& p = platform();
    mac_objc(p);
    void* info = mac_process_info(p);
    mac_send(p, info, "endActivity:", mac_activity);
    mac_send(p, mac_activity, "release");
    mac_activity = nullptr;
}

void mac_begin_activity(bool latency_critical) {
    uint64_t options = NSActivityUserInitiatedAllowingIdleSystemSleep;
    if (latency_critical) options |= NSActivityLatencyCritical;
    if (mac_activity && mac_activity_options == options) return;
    mac_end_activity();
    Platform& p = platform();
    mac_objc(p);
    void* info = mac_process_info(p);
    void* reason = mac_send(p, p.objc_get_class("NSString"), "stringWithUTF8String:", ACTIVITY_REASON);
    void* activity = mac_send(p, info, "beginActivityWithOptions:reason:", options, reason);
    if (!activity) return;
    mac_send(p, activity, "retain");
    mac_activity = activity;
    mac_activity_options = options;
}

void mac_time_constraint_policy(Platform& p) {
    osapi_platform::TimebaseInfo timebase;
    p.mach_timebase_info(&timebase);
    osapi_platform::TimeConstraintPolicy policy;
    policy.period = 0;
    policy.computation = static_cast<uint32_t>(ns_to_abs(5000000, timebase.numer, timebase.denom));
    policy.constraint = static_cast<uint32_t>(ns_to_abs(10000000, timebase.numer, timebase.denom));
    policy.preemptible = 1;
    uint32_t thread = p.mach_thread_self();
    try {
        p.thread_policy_set(thread, THREAD_TIME_CONSTRAINT_POLICY, &policy, 4);
    } catch (...) {
        p.mach_port_deallocate(p.mach_task_self(), thread);
        throw;
    }
    p.mach_port_deallocate(p.mach_task_self(), thread);
}

template <std::size_t N>
auto entry(const std::array<uint32_t, N>& table, int prio) {
    if (prio < 0 || static_cast<std::size_t>(prio) >= N) {
        throw std::out_of_range("priority level " + std::to_string(prio) + " is out of range");
    }
    return table[static_cast<std::size_t>(prio)];
}

}  // namespace

int64_t ns_to_abs(int64_t ns, uint32_t numer, uint32_t denom) {
    // The product is exact in integers; the division is done in double
    // precision and truncated toward zero. A time base left empty by a failed
    // query cannot be divided by: that is an error for the caller.
    if (numer == 0) throw std::domain_error("the Mach time base is not available");
    __int128 product = static_cast<__int128>(ns) * denom;
    return static_cast<int64_t>(static_cast<double>(product) / static_cast<double>(numer));
}

void set_priority(int prio) {
    Platform& p = platform();
    std::string system = p.system_name();
    if (system == "Darwin") {
        // The activity follows the requested level even when the nice value
        // cannot be changed.
        if (prio >= PRIO_ABOVE_NORMAL) {
            mac_begin_activity(prio == PRIO_REALTIME);
        } else {
            mac_end_activity();
        }
    }
    try {
        if (system == "Windows") {
            static constexpr std::array<uint32_t, 6> classes = {IDLE_PRIORITY_CLASS,   BELOW_NORMAL_PRIORITY_CLASS,
                                                                NORMAL_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS,
                                                                HIGH_PRIORITY_CLASS,   REALTIME_PRIORITY_CLASS};
            p.set_priority_class(entry(classes, prio));
        } else if (system == "Linux" || system == "Darwin") {
            // Never below 0: no level asks for rights the user lacks.
            static constexpr std::array<uint32_t, 6> nice_values = {12, 4, 0, 0, 0, 0};
            p.set_nice(static_cast<int>(entry(nice_values, prio)));
        } else {
            throw std::runtime_error("no process priority for system " + system);
        }
    } catch (const osapi_platform::AccessDenied&) {
        // Refused for lack of rights: the old value stays.
    }
}

void set_thread_priority(int prio) {
    Platform& p = platform();
    if (p.system_name() != "Darwin") return;
    p.load_library("c");
    static constexpr std::array<uint32_t, 6> qos_list = {0x09, 0x11, 0x15, 0x19, 0x21, 0x21};
    p.pthread_set_qos_class_self_np(entry(qos_list, prio), 0);
    if (prio == PRIO_REALTIME) mac_time_constraint_policy(p);
}

void reset_for_tests() {
    mac_activity = nullptr;
    mac_activity_options.reset();
}

}  // namespace osapi_process
