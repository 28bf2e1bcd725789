// Keeps the computer from falling asleep while the recorder has work to do.
// Windows: the calling thread's execution state (system and away mode
// required). macOS: one power assertion against idle system sleep. Linux and
// other systems: nothing. Repeated calls change nothing. GUI thread only.
#pragma once

#include <cstdint>
#include <optional>

namespace osapi_hibernation_inhibit {

constexpr uint32_t ES_CONTINUOUS = 0x80000000u;
constexpr uint32_t ES_SYSTEM_REQUIRED = 0x1u;
constexpr uint32_t ES_DISPLAY_REQUIRED = 0x2u;
constexpr uint32_t ES_AWAYMODE_REQUIRED = 0x40u;

constexpr uint32_t kCFStringEncodingUTF8 = 0x08000100u;
constexpr uint32_t kIOPMAssertionLevelOn = 255;

void enable();
void disable();

// The macOS assertion held by this process, if any.
std::optional<uint32_t> held_assertion();

// Forgets a held assertion without releasing it (tests only).
void reset_for_tests();

}  // namespace osapi_hibernation_inhibit
