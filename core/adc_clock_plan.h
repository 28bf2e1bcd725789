// ADC clock plan and limits of the automatic attenuator.
//
// Plain functions without state that translate the user's settings into the
// receiver's terms: the ADC clock and decimation for a requested bandwidth,
// and the hold time and correction limits of the automatic attenuator.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tqv650control {

// Longest hold time in ADC clocks: the receiver's 24-bit counter (2^24 - 1).
inline constexpr std::int64_t AUTOATT_HOLD_MAX_CLOCKS = 16777215;
inline constexpr double AUTOATT_TIME_MIN_MS = 0.1;
inline constexpr double AUTOATT_TIME_STEP_MS = 0.1;
inline constexpr double AUTOATT_CORRECTION_MIN_DB = 14.0;
inline constexpr double AUTOATT_CORRECTION_MAX_DB = 18.0;
inline constexpr double AUTOATT_CORRECTION_STEP_DB = 0.1;

inline constexpr double ADC_CLOCK_MIN_MHZ = 70.0;
inline constexpr double ADC_CLOCK_MAX_MHZ = 200.0;
inline constexpr int DECIMATION_MIN = 2;
inline constexpr int DECIMATION_MAX = 64;

struct AdcClockPlan {
    int decimation;        // power of two, 2 to 64
    double adc_clock_mhz;  // 70 to 200, on the 0.1 MHz grid
    double bandwidth_mhz;  // adc_clock_mhz / decimation
};

// The fastest legal ADC clock for the bandwidth, or nullopt when none exists
// (bandwidth not above 0, below 70/64 MHz, above 100 MHz, or not finite).
std::optional<AdcClockPlan> choose_adc_clock(double bandwidth_mhz);

// Longest hold time (ms, whole 0.1 ms steps, at least 0.1) that the 24-bit
// counter expresses at the clock planned for the bandwidth; the 200 MHz clock
// when there is no plan. The text form accepts a decimal number with white
// space around it; any other text gives 0.0. Never fails.
double autoatt_time_max_ms(double bandwidth_mhz);
double autoatt_time_max_ms(std::string_view bandwidth_text);
double autoatt_time_max_ms(std::optional<double> bandwidth_mhz);

// A hold time in ms turned into ADC clocks (half-even), limited to
// 1 .. AUTOATT_HOLD_MAX_CLOCKS. A product that is not a number gives 1.
std::int64_t autoatt_hold_clocks(double time_ms, double adc_speed_mhz);

// The correction limited to 14.0 .. 18.0 dB; not a number gives 14.0.
double autoatt_correction_db(double correction_db);

}  // namespace tqv650control
