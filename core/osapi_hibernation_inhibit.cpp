/*
 * Picks the sleep-blocking call by system name. On Windows the state is held by the operating
 * system for the calling thread, while on macOS the assertion id kept here ties the two directions
 * together: enabling fills it, and disabling hands it back and clears it.
 */
#include "osapi_hibernation_inhibit.h"

#include <string>

#include "osapi_platform.h"

namespace osapi_hibernation_inhibit {

namespace {

std::optional<uint32_t> mac_assertion_id;

void mac_take_assertion() {
    if (mac_assertion_id) return;
    osapi_platform::Platform& p = osapi_platform::platform();
    p.load_library("IOKit");
    p.load_library("CoreFoundation");
    void* type = p.cf_string_create_with_cstring(nullptr, "PreventUserIdleSystemSleep", kCFStringEncodingUTF8);
    void* name = nullptr;
    int32_t status = -1;
    uint32_t id = 0;
    try {
        name = p.cf_string_create_with_cstring(nullptr, "TQV650Recorder recording", kCFStringEncodingUTF8);
        status = p.iopm_assertion_create_with_name(type, kIOPMAssertionLevelOn, name, &id);
    } catch (...) {
        // If creating the second string throws, name is still null and only type needs releasing;
        // if the assertion call throws, both do.
        if (type) p.cf_release(type);
        if (name) p.cf_release(name);
        throw;
    }
    if (type) p.cf_release(type);
    if (name) p.cf_release(name);
    // A nonzero status leaves the id unset, so the next enable() tries again.
    if (status == 0) mac_assertion_id = id;
}

void mac_release_assertion() {
    if (!mac_assertion_id) return;
    osapi_platform::Platform& p = osapi_platform::platform();
    p.load_library("IOKit");
    p.iopm_assertion_release(*mac_assertion_id);
    // Cleared only after the release call returns, so if that throws, the id is kept and disable()
    // can be repeated.
    mac_assertion_id.reset();
}

}  // namespace

void enable() {
    std::string system = osapi_platform::platform().system_name();
    if (system == "Windows") {
        osapi_platform::platform().set_thread_execution_state(ES_CONTINUOUS | ES_SYSTEM_REQUIRED |
                                                              ES_AWAYMODE_REQUIRED);
    } else if (system == "Darwin") {
        mac_take_assertion();
    }
}

void disable() {
    std::string system = osapi_platform::platform().system_name();
    if (system == "Windows") {
        // ES_CONTINUOUS alone drops the requirements that this thread set earlier.
        osapi_platform::platform().set_thread_execution_state(ES_CONTINUOUS);
    } else if (system == "Darwin") {
        mac_release_assertion();
    }
}

std::optional<uint32_t> held_assertion() { return mac_assertion_id; }

void reset_for_tests() { mac_assertion_id.reset(); }

}  // namespace osapi_hibernation_inhibit
