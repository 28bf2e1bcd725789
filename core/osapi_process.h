// Process and thread priority: six levels of urgency, applied to the whole
// process (set_priority) or to the calling thread (set_thread_priority).
//
// Windows: process priority classes. Linux and macOS: nice values (never
// below 0). macOS in addition: a user-initiated process activity for the
// levels above normal, the calling thread's QoS class, and the
// time-constraint policy for PRIO_REALTIME. The system is told apart by its
// name at every call.
#pragma once

#include <cstdint>

namespace osapi_process {

constexpr int PRIO_IDLE = 0;
constexpr int PRIO_BELOW_NORMAL = 1;
constexpr int PRIO_NORMAL = 2;
constexpr int PRIO_ABOVE_NORMAL = 3;
constexpr int PRIO_HIGH = 4;
constexpr int PRIO_REALTIME = 5;

// Windows process priority classes.
constexpr uint32_t IDLE_PRIORITY_CLASS = 0x40;
constexpr uint32_t BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
constexpr uint32_t NORMAL_PRIORITY_CLASS = 0x20;
constexpr uint32_t ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
constexpr uint32_t HIGH_PRIORITY_CLASS = 0x80;
constexpr uint32_t REALTIME_PRIORITY_CLASS = 0x100;

// macOS activity options.
constexpr uint64_t NSActivityUserInitiatedAllowingIdleSystemSleep = 0xEFFFFFull;
constexpr uint64_t NSActivityLatencyCritical = 0xFF00000000ull;

// macOS thread policy flavor.
constexpr uint32_t THREAD_TIME_CONSTRAINT_POLICY = 2;

// Sets the priority of the whole process. A refusal by the system for lack
// of rights is ignored; any other failure, and a level outside 0..5, throws.
void set_priority(int prio);

// Sets the priority of the calling thread. macOS only, elsewhere a no-op.
void set_thread_priority(int prio);

// Nanoseconds to Mach absolute-time units: ns * denom / numer, the product
// exact, the quotient in double precision truncated toward zero.
// std::domain_error when numer is 0 (a time base that was not filled in).
int64_t ns_to_abs(int64_t ns, uint32_t numer, uint32_t denom);

// Forgets the held macOS activity (tests only).
void reset_for_tests();

}  // namespace osapi_process
