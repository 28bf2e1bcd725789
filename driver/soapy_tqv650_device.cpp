// Registration with SoapySDR, listing and opening receivers, identity and the
// rate plan of the TQV650 device class.
#include "soapy_tqv650.h"

#include "soapy_tqv650_convert.h"
#include "tqv650_core.h"

#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Registry.hpp>
#include <SoapySDR/Version.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// Room for one enumeration; receivers past the sixteenth are not listed.
constexpr int kMaxListed = 16;

// Device arguments that are not settings.
bool isOpenArgument(const std::string& key) {
    // The constructor skips these keys when it hands the remaining arguments to writeSetting,
    // which would refuse them as unknown settings.
    return key == "driver" || key == "serial" || key == "buffers" || key == "ring_mb" || key == "label";
}

// Stops at the first NUL or at size, so a field filled to its last byte without a terminator is
// not read past its end.
std::string boundedText(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// The core's explanations of what its status codes cannot say (why a
// receiver could not be opened or claimed) go to SoapySDR's log.
void logCoreWarning(const char* text) {
    try {
        SoapySDR::log(SOAPY_SDR_WARNING, std::string("TQV650: ") + text);
    } catch (...) {
        // Called from inside the core: nothing may leave.
    }
}

}  // namespace

// --- module entry points ---------------------------------------------------------

SoapySDR::KwargsList findTQV650(const SoapySDR::Kwargs& args) {
    SoapySDR::KwargsList result;
    tqv650_device_info records[kMaxListed];
    const int32_t count = tqv650_enumerate(records, kMaxListed);
    // A zero or negative count gives an empty list, not an exception.
    if (count < 1) return result;

    const auto wanted = args.find("serial");
    // The second bound keeps the index inside records even if the count is larger than the array.
    for (int32_t i = 0; i < count && i < kMaxListed; ++i) {
        const std::string serial = boundedText(records[i].serial, sizeof records[i].serial);
        // Without a "serial" argument every record passes; with one, only an exact match does.
        if (wanted != args.end() && wanted->second != serial) continue;
        SoapySDR::Kwargs entry;
        entry["driver"] = "tqv650";
        entry["label"] = "TQV650 " + serial + (records[i].in_use ? " (in use)" : "");
        entry["serial"] = serial;
        // Why a receiver in use cannot be opened, where known, for the
        // application to tell the user what to do.
        if (records[i].in_use && records[i].cause == TQV650_CAUSE_NO_PERMISSION)
            entry["unavailable"] = "permission";
        else if (records[i].in_use && records[i].cause == TQV650_CAUSE_BUSY)
            entry["unavailable"] = "busy";
        result.push_back(std::move(entry));
    }
    return result;
}

// The caller owns the new device. An exception from the constructor passes through to it.
SoapySDR::Device* makeTQV650(const SoapySDR::Kwargs& args) { return new SoapyTQV650(args); }

static SoapySDR::Registry registerTQV650("tqv650", &findTQV650, &makeTQV650, SOAPY_SDR_ABI_VERSION);

// The variable exists only to run the call during static initialisation; the comma operator makes
// the whole expression true.
static const bool coreWarningsLogged = (tqv650_set_warning_handler(&logCoreWarning), true);

// --- construction ----------------------------------------------------------------

SoapyTQV650::SoapyTQV650(const SoapySDR::Kwargs& args) {
    tqv650_open_params params;
    // Declared outside the if because params.serial points into this string until tqv650_open has
    // returned.
    std::string serial;
    if (const auto it = args.find("serial"); it != args.end()) {
        serial = it->second;
        params.serial = serial.c_str();
    }
    if (const auto it = args.find("buffers"); it != args.end())
        params.transfers = tqv650_convert::to_int(it->first, it->second);
    if (const auto it = args.find("ring_mb"); it != args.end()) {
        // A size past 2^64 bytes must not wrap round to a small (or the
        // default) ring: saturate, and the core refuses it as too large.
        const uint64_t mib = tqv650_convert::to_ulong(it->first, it->second);
        // The largest size that can still be shifted is 17592186044415 MiB (2^44 - 1); one more
        // would need bit 64.
        params.ring_bytes =
            mib > (std::numeric_limits<uint64_t>::max() >> 20) ? std::numeric_limits<uint64_t>::max() : mib << 20;
    }

    // A failed open leaves no context to ask, so the reason comes from tqv650_last_open_error
    // instead of throwCoreError.
    if (tqv650_open(&params, &context) != TQV650_OK) {
        context = nullptr;
        throw std::runtime_error(std::string("TQV650: ") + tqv650_last_open_error());
    }

    // The destructor does not run for an object whose constructor throws, so the catch block below
    // has to close the context itself.
    try {
        char version[32] = {};
        if (tqv650_get_version(context, version) == TQV650_OK) {
            // The version text is two fixed fields of 16 bytes, serial number first. If the query
            // fails, both strings stay empty and opening goes on.
            serialNumber = boundedText(version, 16);
            firmwareVersion = boundedText(version + 16, 16);
        }

        // Replaces the initial values of the rate members by a plan that was sent to the receiver.
        // A failed clock command throws and so ends the opening.
        applyRate(2000000.0);

        // Kwargs is a sorted map, so settings are applied in key order, not in the order the user
        // wrote them. One that throws costs a warning, not the device.
        for (const auto& [key, value] : args) {
            if (isOpenArgument(key)) continue;
            try {
                writeSetting(key, value);
            } catch (const std::exception& e) {
                SoapySDR::log(SOAPY_SDR_WARNING,
                              "TQV650: ignoring device argument " + key + "=" + value + ": " + e.what());
            }
        }
    } catch (...) {
        tqv650_close(context);
        context = nullptr;
        throw;
    }
}

SoapyTQV650::~SoapyTQV650() {
    // A stream never closed still tells its last losses.
    try {
        // Comes before the close, and its exceptions stop here because a destructor must not let
        // them out.
        flushLossReport();
    } catch (...) {
    }
    if (context != nullptr) {
        tqv650_close(context);
        context = nullptr;
    }
}

void SoapyTQV650::throwCoreError() const {
    throw std::runtime_error(std::string("TQV650: ") + tqv650_last_error(context));
}

// --- identity --------------------------------------------------------------------

std::string SoapyTQV650::getDriverKey() const { return "tqv650"; }

std::string SoapyTQV650::getHardwareKey() const { return "TQV650"; }

SoapySDR::Kwargs SoapyTQV650::getHardwareInfo() const {
    return {{"firmware", firmwareVersion}, {"serial", serialNumber}};
}

// Two receive channels are reported in every dsp_mode, even those that combine the ADCs into one.
size_t SoapyTQV650::getNumChannels(const int direction) const { return direction == SOAPY_SDR_RX ? 2 : 0; }

bool SoapyTQV650::getFullDuplex(int, size_t) const { return false; }

// --- rate plan -------------------------------------------------------------------

bool SoapyTQV650::applyRate(const double rate) {
    bool found = false;
    int32_t bestDecimation = 0;
    double bestClock = 0.0;
    // Of the clocks that fit, the highest wins. For 2 MS/s the candidates are 4, 8, 16, 32, 64 and
    // 128 MHz, and the largest one within the core's limits is taken with its decimation.
    for (const int32_t d : kDecimations) {
        const double c = rate * d / 1000000.0;
        // The clock must be a multiple of 0.1 MHz, with 1e-9 allowed for rounding. 2.048 MS/s
        // gives 4.096, 8.192 and so on up to 131.072 MHz, all off the grid, so that rate is
        // refused.
        const bool onGrid = std::fabs(std::floor(c * 10.0 + 0.5) / 10.0 - c) <= 1e-9;
        // Written as a negated "all hold" so that a NaN rate, for which every comparison is false,
        // is skipped too.
        if (!(c >= TQV650_ADC_CLOCK_MIN_MHZ && c <= TQV650_ADC_CLOCK_MAX_MHZ && onGrid)) continue;
        if (!found || c > bestClock) {
            found = true;
            bestDecimation = d;
            bestClock = c;
        }
    }
    if (!found) return false;

    // Sent before the members change: if the core refuses, the exception leaves the previous plan
    // in place.
    if (tqv650_set_adc_clock(context, useGpsdo ? 0 : 1, bestClock) != TQV650_OK) throwCoreError();
    decimation = bestDecimation;
    adcClockMhz = bestClock;
    sampleRate = bestClock * 1000000.0 / bestDecimation;
    return true;
}

// --- conversions -----------------------------------------------------------------

uint32_t SoapyTQV650::parseMode(const std::string& text) {
    // The position in kModeNames is the mode number, so "SEPARATE" gives 2. Reordering the table
    // would change what is sent. The comparison is case-sensitive.
    for (uint32_t i = 0; i < kModeNames.size(); ++i)
        if (text == kModeNames[i]) return i;
    throw std::runtime_error("TQV650: unknown dsp_mode " + text);
}

// Other texts, "TRUE" and "yes" among them, count as false without an error.
bool SoapyTQV650::parseBool(const std::string& text) { return text == "1" || text == "true" || text == "True"; }
