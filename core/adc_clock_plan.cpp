/*
 * Picks an ADC clock and power-of-two decimation for a bandwidth, and derives the attenuator's
 * limits from that clock. The longest hold time comes from the planned clock, or from the fastest
 * clock when there is no plan. The functions keep no state, and bad input ends in an empty plan or
 * a limit value.
 */
#include "adc_clock_plan.h"

#include <cmath>

#include "number_text.h"

namespace tqv650control {

namespace {

// Nearest tenth of the exact value, a tie to the even tenth.
double round_tenth(double v) { return numtext::round_to(v, 1); }

}  // namespace

// For 20 MHz the first loop stops at 4 (80 MHz) and the second doubles to 8 (160 MHz), since 320
// would pass the maximum.
std::optional<AdcClockPlan> choose_adc_clock(double bandwidth_mhz) {
    // Also rejects NaN; infinity is rejected below by the clock range.
    if (!(bandwidth_mhz > 0.0) || !std::isfinite(bandwidth_mhz)) return std::nullopt;
    double bandwidth = bandwidth_mhz;
    int decimation = DECIMATION_MIN;
    // Bounded: a tiny bandwidth would otherwise double the decimation far
    // past any integer type before reaching the minimum clock.
    while (bandwidth * decimation < ADC_CLOCK_MIN_MHZ) {
        if (decimation > DECIMATION_MAX) break;
        decimation *= 2;
    }
    if (decimation > DECIMATION_MAX) return std::nullopt;
    double clock = bandwidth * decimation;
    const double rounded = round_tenth(clock);
    // Moving the clock to the 0.1 MHz grid shifts the bandwidth too: 10.01 gives 80.08, so clock
    // 80.1 and bandwidth 10.0125.
    if (rounded != clock) {
        clock = rounded;
        bandwidth = clock / decimation;
    }
    while (decimation < DECIMATION_MAX && clock * 2 <= ADC_CLOCK_MAX_MHZ) {
        decimation *= 2;
        clock = round_tenth(bandwidth * decimation);
    }
    if (clock >= ADC_CLOCK_MIN_MHZ && clock <= ADC_CLOCK_MAX_MHZ) {
        return AdcClockPlan{decimation, clock, bandwidth};
    }
    return std::nullopt;
}

double autoatt_time_max_ms(double bandwidth_mhz) {
    double clock = ADC_CLOCK_MAX_MHZ;
    if (bandwidth_mhz > 0.0) {
        if (auto plan = choose_adc_clock(bandwidth_mhz)) clock = plan->adc_clock_mhz;
    }
    // Rounding down keeps the time within the counter: at 200 MHz, 83.886 ms becomes 83.8.
    const double maximum =
        std::floor(static_cast<double>(AUTOATT_HOLD_MAX_CLOCKS) / (clock * 1000.0) / AUTOATT_TIME_STEP_MS) *
        AUTOATT_TIME_STEP_MS;
    const double result = round_tenth(maximum);
    return result < AUTOATT_TIME_MIN_MS ? AUTOATT_TIME_MIN_MS : result;
}

double autoatt_time_max_ms(std::string_view bandwidth_text) {
    const auto value = numtext::parse_double(numtext::trim(bandwidth_text));
    if (!value) return 0.0;
    return autoatt_time_max_ms(*value);
}

double autoatt_time_max_ms(std::optional<double> bandwidth_mhz) {
    return bandwidth_mhz ? autoatt_time_max_ms(*bandwidth_mhz) : 0.0;
}

std::int64_t autoatt_hold_clocks(double time_ms, double adc_speed_mhz) {
    const double clocks = std::nearbyint(time_ms * adc_speed_mhz * 1000.0);
    if (std::isnan(clocks)) return 1;
    // Limited before the cast, because converting a double outside the integer's range is
    // undefined.
    if (clocks > static_cast<double>(AUTOATT_HOLD_MAX_CLOCKS)) return AUTOATT_HOLD_MAX_CLOCKS;
    if (clocks < 1.0) return 1;
    return static_cast<std::int64_t>(clocks);
}

double autoatt_correction_db(double correction_db) {
    // NaN fails this comparison and so becomes the minimum.
    double v = correction_db >= AUTOATT_CORRECTION_MIN_DB ? correction_db : AUTOATT_CORRECTION_MIN_DB;
    if (!(v <= AUTOATT_CORRECTION_MAX_DB)) v = AUTOATT_CORRECTION_MAX_DB;
    return v;
}

}  // namespace tqv650control
