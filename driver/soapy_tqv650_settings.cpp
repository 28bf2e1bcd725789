// Receiver-specific settings and the sensors of the TQV650 device class.
#include "soapy_tqv650.h"

#include "number_text.h"
#include "soapy_tqv650_convert.h"
#include "tqv650_core.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// The value is the default shown to applications. The range stays 0 to 0 unless the caller sets
// one afterwards.
SoapySDR::ArgInfo describe(const std::string& key, const std::string& name, const std::string& description,
                           const SoapySDR::ArgInfo::Type type, const std::string& value) {
    SoapySDR::ArgInfo info;
    info.key = key;
    info.name = name;
    info.description = description;
    info.type = type;
    info.value = value;
    info.range = SoapySDR::Range(0.0, 0.0, 0.0);
    return info;
}

double finiteValue(const std::string& key, const std::string& value) {
    // to_double accepts "inf" and "nan"; they are refused here because clamping would not remove a
    // NaN and wrapping an infinite angle would produce one.
    const double v = tqv650_convert::to_double(key, value);
    if (!std::isfinite(v)) throw std::runtime_error("TQV650: " + key + " must be a finite number");
    return v;
}

// The same direction within -180 to 180 degrees: the receiver's phase
// register holds one turn, so that is what it gets of any angle.
double wrappedDegrees(const double degrees) {
    // + 0.0 turns the -0 of a whole number of turns back into 0.
    return std::remainder(degrees, 360.0) + 0.0;
}

// The channel of an "..._ch1" / "..._ch2" key: 0 or 1, or -1 for another key.
int channelOf(const std::string& key, const std::string& prefix) {
    // "ant_power_ch2" with the prefix "ant_power_ch" gives 1; "ant_power_ch3" gives -1 and ends as
    // an unknown setting.
    if (key == prefix + "1") return 0;
    if (key == prefix + "2") return 1;
    return -1;
}

}  // namespace

// --- settings --------------------------------------------------------------------

SoapySDR::ArgInfoList SoapyTQV650::getSettingInfo() const {
    using Type = SoapySDR::ArgInfo::Type;
    // Where a member backs a setting, the value given below repeats that member's initial value,
    // not its current one, which readSetting returns. A changed default has to be changed in both
    // places.
    SoapySDR::ArgInfoList list;

    auto mode = describe("dsp_mode", "DSP channel mode",
                         "How the two ADCs are combined. SEPARATE gives two independent "
                         "channels; every other mode gives one.",
                         Type::STRING, "ADC1");
    // Taken from the table parseMode searches, so the options offered are exactly the names
    // accepted.
    mode.options.assign(kModeNames.begin(), kModeNames.end());
    list.push_back(mode);

    auto bits = describe("iq_bits", "IQ word length", "", Type::STRING, "16");
    bits.options = {"16", "24"};
    list.push_back(bits);

    auto threshold = describe("autoatt_threshold", "Automatic attenuation threshold",
                              "Index 0-5, each step 6 dB below full scale. Needs firmware 225 "
                              "or newer.",
                              Type::INT, "0");
    // Uses the same core constant as the clamp in writeSetting, so the advertised and the enforced
    // limit stay equal.
    threshold.range = SoapySDR::Range(0.0, double(TQV650_AUTO_ATT_THRESHOLD_MAX), 1.0);
    list.push_back(threshold);

    auto hold = describe("autoatt_hold", "Automatic attenuation hold time", "", Type::INT, "1048575");
    hold.units = "ADC clocks";
    hold.range = SoapySDR::Range(0.0, double(TQV650_AUTO_ATT_HOLD_MAX), 1.0);
    list.push_back(hold);

    auto correction = describe("autoatt_correction", "Automatic attenuation correction",
                               "How far the automatic attenuator actually swings. Nominally 16 "
                               "dB, and per device not exactly that, which is what this trims.",
                               Type::FLOAT, "16");
    correction.units = "dB";
    // These limits are written out again in writeSetting's clamp; change both together.
    correction.range = SoapySDR::Range(0.0, 36.0, 0.0);
    list.push_back(correction);

    auto trim = describe("adc_clock_correction_hz", "ADC clock trim", "Fine clock offset in Hz, 0.1 Hz resolution.",
                         Type::FLOAT, "0");
    trim.units = "Hz";
    list.push_back(trim);

    auto phase = describe("phase_deg", "Channel 2 phase correction",
                          "Inter-channel phase, not IQ balance - it rotates channel 2 against "
                          "channel 1 for diversity work.",
                          Type::FLOAT, "0");
    phase.units = "degrees";
    // Describes what is stored, not what is accepted: writeSetting takes any finite angle and
    // wraps it into this range.
    phase.range = SoapySDR::Range(-180.0, 180.0, 0.0);
    list.push_back(phase);

    auto magnitude = describe("phase_mag", "Channel 2 magnitude correction", "Raw register value; 8192 is unity.",
                              Type::INT, "8192");
    magnitude.range = SoapySDR::Range(0.0, double(TQV650_PHASE_MAGNITUDE_MAX), 1.0);
    list.push_back(magnitude);

    list.push_back(describe("adc2_clock_phase", "Invert the ADC2 sample clock", "", Type::BOOL, "false"));

    // Keys count the channels from 1, while the core calls and the member arrays count from 0;
    // channelOf converts.
    for (int ch = 1; ch <= 2; ++ch) {
        const std::string n = std::to_string(ch);
        auto power = describe("ant_power_ch" + n, "Antenna power, channel " + n,
                              "OFF, 12V for a bias-fed antenna, or CONTROL for a UART-steered "
                              "active antenna such as the KTA7.",
                              Type::STRING, "OFF");
        power.options = {"OFF", "12V", "CONTROL"};
        list.push_back(power);
        auto uart = describe("uart_ch" + n, "UART word, channel " + n,
                             "Sent to a CONTROL-mode antenna. The KTA7 expects the tuned "
                             "frequency in units of 100 kHz.",
                             Type::INT, "0");
        uart.range = SoapySDR::Range(0.0, double(TQV650_UART_WORD_MAX), 1.0);
        list.push_back(uart);
    }
    return list;
}

void SoapyTQV650::writeSetting(const std::string& key, const std::string& value) {
    if (key == "dsp_mode") {
        // Only remembered; no command goes out here. An unknown name throws inside parseMode,
        // before the assignment, so the old mode stays.
        dspMode = parseMode(value);
    } else if (key == "iq_bits") {
        const int32_t bits = tqv650_convert::to_int(key, value);
        // Checked before iqBits is assigned, so a refused length leaves the previous one in force.
        if (bits != 16 && bits != 24) throw std::runtime_error("TQV650: iq_bits must be 16 or 24");
        iqBits = bits;
    } else if (key == "autoatt_threshold") {
        // A number outside the range is moved to the nearest limit, so -3 becomes 0; only text
        // that is no number, or does not fit 32 bits, throws.
        autoattThreshold = std::clamp(tqv650_convert::to_int(key, value), 0, TQV650_AUTO_ATT_THRESHOLD_MAX);
        applyAutoAttenuation();
    } else if (key == "autoatt_hold") {
        // Limited while still 64 bits wide. Narrowed first, 4294967296 would turn into 0 instead
        // of the maximum.
        autoattHold = uint32_t(std::min<uint64_t>(tqv650_convert::to_ulong(key, value), TQV650_AUTO_ATT_HOLD_MAX));
        applyAutoAttenuation();
    } else if (key == "autoatt_correction") {
        autoattCorrection = std::clamp(finiteValue(key, value), 0.0, 36.0);
        applyAutoAttenuation();
    } else if (key == "adc_clock_correction_hz") {
        // Not kept in a member, so readSetting cannot return it.
        if (tqv650_set_clock_correction(context, finiteValue(key, value)) != TQV650_OK) throwCoreError();
    } else if (key == "phase_deg") {
        // Wrapping turns 270 into -90, and that is also what readSetting then reports.
        phaseDeg = wrappedDegrees(finiteValue(key, value));
        // One command carries both magnitude and phase, so setting either sends the stored value
        // of the other along with it.
        if (tqv650_set_phase(context, int16_t(uint16_t(uint32_t(phaseMag))), phaseDeg) != TQV650_OK) throwCoreError();
    } else if (key == "phase_mag") {
        phaseMag = std::clamp(tqv650_convert::to_int(key, value), 0, int32_t(TQV650_PHASE_MAGNITUDE_MAX));
        // Sends the stored phase again; without it a change of magnitude would lose the angle.
        if (tqv650_set_phase(context, int16_t(uint16_t(uint32_t(phaseMag))), phaseDeg) != TQV650_OK) throwCoreError();
    } else if (key == "adc2_clock_phase") {
        if (tqv650_set_adc2_clock_phase(context, parseBool(value) ? 1 : 0) != TQV650_OK) throwCoreError();
    } else if (const int ch = channelOf(key, "ant_power_ch"); ch >= 0) {
        // The three names are matched exactly. Any other text throws before a command is sent or
        // the stored name changes.
        int32_t mode = 0;
        if (value == "OFF")
            mode = TQV650_ANTENNA_POWER_OFF;
        else if (value == "12V")
            mode = TQV650_ANTENNA_POWER_12V;
        else if (value == "CONTROL")
            mode = TQV650_ANTENNA_POWER_CONTROL;
        else
            throw std::runtime_error("TQV650: antenna power must be OFF, 12V or CONTROL");
        const int32_t status = tqv650_set_antenna_power(context, ch, mode);
        // Stored before the status is looked at, so readSetting reports the last valid request
        // even when the core refused it.
        antennaPower[size_t(ch)] = value;
        if (status != TQV650_OK) throwCoreError();
    } else if (const int uart = channelOf(key, "uart_ch"); uart >= 0) {
        // Limited in 64 bits before narrowing, as for autoatt_hold, so a huge value gives the
        // largest word and not its low bits.
        const auto word = uint32_t(std::min<uint64_t>(tqv650_convert::to_ulong(key, value), TQV650_UART_WORD_MAX));
        if (tqv650_send_uart(context, uart, word) != TQV650_OK) throwCoreError();
    } else {
        // For a device argument the constructor catches this and logs a warning; a direct caller
        // of writeSetting gets the exception.
        throw std::runtime_error("TQV650: unknown setting " + key);
    }
}

std::string SoapyTQV650::readSetting(const std::string& key) const {
    if (key == "iq_bits") return std::to_string(iqBits);
    // The bound guards the table lookup.
    if (key == "dsp_mode") return dspMode < kModeNames.size() ? kModeNames[dspMode] : "ADC1";
    if (key == "autoatt_hold") return std::to_string(autoattHold);
    if (key == "autoatt_threshold") return std::to_string(autoattThreshold);
    if (key == "autoatt_correction") return numtext::fixed(autoattCorrection, 6);
    if (key == "phase_deg") return numtext::fixed(phaseDeg, 6);
    if (key == "phase_mag") return std::to_string(phaseMag);
    if (key == "ant_power_ch1") return antennaPower[0];
    if (key == "ant_power_ch2") return antennaPower[1];
    // Can be read here but is neither listed by getSettingInfo nor accepted by writeSetting.
    if (key == "firmware") return firmwareVersion;
    // Unknown keys give an empty text instead of an exception, and so do the settings that are
    // sent without being stored: adc_clock_correction_hz, adc2_clock_phase and the uart_ch keys.
    return "";
}

// --- sensors ---------------------------------------------------------------------

bool SoapyTQV650::fetchTelemetry(tqv650_telemetry& t) const {
    // The core resets these counts on every fetch; keep them until their own
    // sensor is read.
    if (tqv650_get_status(context, &t) != TQV650_OK) return false;
    // Added up, not assigned: if a temperature read fetches 3 overflows and the next adc_overflow
    // read fetches 2 more, that read returns 5.
    overflowCount[0] += t.ovf_adc1;
    overflowCount[1] += t.ovf_adc2;
    autoAttCount += t.auto_att;
    // A peak is merged by maximum: fetches of 40 and then 25 percent leave 40.
    ringUsagePeak = std::max(ringUsagePeak, int32_t(t.ring_peak_percent));
    return true;
}

std::vector<std::string> SoapyTQV650::listSensors() const {
    // adc_overflow is missing here because it belongs to a channel; the overload with a channel
    // lists it.
    return {"temperature", "gps_locked", "packets_lost", "packets_overrun", "ring_usage", "auto_att"};
}

SoapySDR::ArgInfo SoapyTQV650::getSensorInfo(const std::string& key) const {
    using Type = SoapySDR::ArgInfo::Type;
    SoapySDR::ArgInfo info;
    info.key = key;
    info.name = key;
    // The type for the counts and the percentage; the branches below override it for temperature
    // and GPS lock.
    info.type = Type::INT;
    if (key == "temperature") {
        info.name = "Device temperature";
        info.units = "C";
        info.type = Type::FLOAT;
    } else if (key == "gps_locked") {
        info.name = "GPS lock";
        info.type = Type::BOOL;
    } else if (key == "ring_usage") {
        info.name = "Peak host buffer usage since the last read";
        info.units = "%";
    } else if (key == "auto_att") {
        info.name = "Packets with the automatic attenuator engaged since the last read";
    }
    return info;
}

std::string SoapyTQV650::readSensor(const std::string& key) const {
    // Held from the fetch to the reset, so that no other thread can add to a count between its
    // being copied and set to zero.
    std::lock_guard<std::mutex> lock(sensorMutex);
    tqv650_telemetry t{};
    // Every read fetches, whatever the key, and so moves the core's counts into the accumulators.
    // A failed fetch gives an empty text and leaves them as they were.
    if (!fetchTelemetry(t)) return "";

    if (key == "temperature") return numtext::fixed(t.temperature, 6);
    if (key == "gps_locked") return t.gps_locked != 0 ? "true" : "false";
    // This count and the next come straight from the telemetry; reading them resets nothing here.
    if (key == "packets_lost") return std::to_string(t.packets_lost);
    if (key == "packets_overrun") return std::to_string(t.packets_overrun);
    if (key == "ring_usage") {
        // Copied before it is cleared, so the next read reports the peak since this one. Reading
        // other sensors does not clear it.
        const int32_t peak = ringUsagePeak;
        ringUsagePeak = 0;
        return std::to_string(peak);
    }
    if (key == "auto_att") {
        const uint64_t count = autoAttCount;
        autoAttCount = 0;
        return std::to_string(count);
    }
    return "";
}

std::vector<std::string> SoapyTQV650::listSensors(int, size_t) const { return {"adc_overflow"}; }

std::string SoapyTQV650::readSensor(int, const size_t channel, const std::string& key) const {
    // Tested before the lock and the fetch, so an unknown key never reaches the receiver.
    if (key != "adc_overflow") return "";
    std::lock_guard<std::mutex> lock(sensorMutex);
    tqv650_telemetry t{};
    if (!fetchTelemetry(t)) return "";

    // Keeps the index inside the two-entry array: channels 0 and 1 stand for themselves, and any
    // higher number reads the count of channel 0.
    const size_t index = channel > 1 ? 0 : channel;
    const uint64_t count = overflowCount[index];
    // Clears this channel only; overflows of the other one stay until it is read itself.
    overflowCount[index] = 0;
    return std::to_string(count);
}
