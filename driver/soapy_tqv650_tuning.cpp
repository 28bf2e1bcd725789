// Antennas, gains, frequency, sample rate, master clock, clock source and the
// automatic attenuator of the TQV650 device class.
//
// Channel 0 is ADC1 (inputs HF1 and VHF, attenuator 1, VHF preamplifier),
// channel 1 is ADC2 (input HF2 or ADC1's input, attenuator 2). One sample
// rate, one ADC clock and one clock source serve both.
#include "soapy_tqv650.h"

#include "number_text.h"
#include "tqv650_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// Per-channel members: a channel number above 1 reads index 0.
size_t slot(const size_t channel) { return channel > 1 ? 0 : channel; }

// Setters refuse a channel the receiver does not have before it is narrowed
// to the core's integer (channel 2^32 must not become channel 0).
int32_t checkedChannel(const size_t channel) {
    if (channel > 1)
        throw std::runtime_error("TQV650: channel " + std::to_string(channel) +
                                 " does not exist; channels are 0 and 1");
    return int32_t(channel);
}

void requireFinite(const double value, const char* what) {
    if (!std::isfinite(value)) throw std::runtime_error(std::string("TQV650: ") + what + " must be a finite number");
}

// Rounds halves away from zero and saturates to the 32-bit range.
int32_t roundToInt32(const double value) {
    const double r = std::round(value);
    if (r <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (r >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(r);
}

}  // namespace

// --- antennas --------------------------------------------------------------------

std::vector<std::string> SoapyTQV650::listAntennas(int, const size_t channel) const {
    if (channel == 0) return {"HF1", "VHF"};
    return {"HF2", "ADC1"};
}

void SoapyTQV650::setAntenna(int, const size_t channel, const std::string& name) {
    const int32_t ch = checkedChannel(channel);
    int32_t status = TQV650_OK;
    if (ch == 0) {
        if (name == "HF1")
            status = tqv650_set_input_adc1(context, TQV650_INPUT_HF1);
        else if (name == "VHF")
            status = tqv650_set_input_adc1(context, TQV650_INPUT_VHF);
        else
            throw std::runtime_error("TQV650: channel 0 antenna must be HF1 or VHF");
    } else {
        if (name == "HF2")
            status = tqv650_set_input_adc2(context, TQV650_INPUT_HF2);
        else if (name == "ADC1")
            status = tqv650_set_input_adc2(context, TQV650_INPUT_ADC1);
        else
            throw std::runtime_error("TQV650: channel 1 antenna must be HF2 or ADC1");
    }
    if (status != TQV650_OK) throwCoreError();
    antenna[size_t(ch)] = name;
}

std::string SoapyTQV650::getAntenna(int, const size_t channel) const { return antenna[slot(channel)]; }

// --- gains -----------------------------------------------------------------------

std::vector<std::string> SoapyTQV650::listGains(int, const size_t channel) const {
    if (channel == 0) return {"ATT", "PREAMP"};
    return {"ATT"};
}

bool SoapyTQV650::hasGainMode(int, size_t) const { return true; }

void SoapyTQV650::setGainMode(int, size_t, const bool automatic) {
    gainMode = automatic;
    applyAutoAttenuation();
}

bool SoapyTQV650::getGainMode(int, size_t) const { return gainMode; }

void SoapyTQV650::setGain(int, const size_t channel, const std::string& name, const double value) {
    if (name == "ATT") {
        requireFinite(value, "gain");
        const int32_t ch = checkedChannel(channel);
        // Kept as the attenuator takes it, so that getGain reports it.
        const int32_t att = std::clamp(roundToInt32(-value), TQV650_ATTENUATION_MIN_DB, TQV650_ATTENUATION_MAX_DB);
        if (tqv650_set_attenuation(context, ch, att) != TQV650_OK) throwCoreError();
        attenuation[size_t(ch)] = att;
        applyAutoAttenuation();
    } else if (name == "PREAMP") {
        if (channel != 0) throw std::runtime_error("TQV650: PREAMP exists on channel 0 only");
        requireFinite(value, "gain");
        const bool on = value > 0.5;
        if (tqv650_set_vhf_preamp(context, on ? 1 : 0) != TQV650_OK) throwCoreError();
        vhfPreamp = on;
    } else {
        throw std::runtime_error("TQV650: unknown gain element " + name);
    }
}

double SoapyTQV650::getGain(int, const size_t channel, const std::string& name) const {
    if (name == "PREAMP") return vhfPreamp ? 1.0 : 0.0;
    return -double(attenuation[slot(channel)]);
}

SoapySDR::Range SoapyTQV650::getGainRange(int, size_t, const std::string& name) const {
    if (name == "PREAMP") return SoapySDR::Range(0.0, 1.0, 1.0);
    return SoapySDR::Range(-double(TQV650_ATTENUATION_MAX_DB), -double(TQV650_ATTENUATION_MIN_DB), 1.0);
}

// --- frequency -------------------------------------------------------------------

void SoapyTQV650::setFrequency(int, const size_t channel, const std::string& name, const double frequency,
                               const SoapySDR::Kwargs&) {
    if (!name.empty() && name != "RF") throw std::runtime_error("TQV650: unknown tuning element " + name);
    requireFinite(frequency, "frequency");
    if (frequency < 0.0) throw std::runtime_error("TQV650: frequency must not be negative");
    const int32_t ch = checkedChannel(channel);
    const double limit = double(std::numeric_limits<int32_t>::max());
    const auto hz = uint32_t(frequency >= limit ? limit : std::trunc(frequency));
    if (tqv650_set_lo(context, ch, hz) != TQV650_OK) throwCoreError();
    // A frequency beyond the range is kept as the limit that was sent.
    loFrequency[size_t(ch)] = std::min(frequency, limit);
}

double SoapyTQV650::getFrequency(int, const size_t channel, const std::string&) const {
    return loFrequency[slot(channel)];
}

std::vector<std::string> SoapyTQV650::listFrequencies(int, size_t) const { return {"RF"}; }

SoapySDR::RangeList SoapyTQV650::getFrequencyRange(int, size_t, const std::string&) const {
    return {SoapySDR::Range(0.0, 2147483647.0, 0.0)};
}

// --- sample rate and master clock ------------------------------------------------

void SoapyTQV650::setSampleRate(int, size_t, const double rate) {
    requireFinite(rate, "sample rate");
    if (!applyRate(rate))
        throw std::runtime_error("TQV650: no ADC clock and decimation give " + numtext::fixed(rate, 6) + " Hz");
}

double SoapyTQV650::getSampleRate(int, size_t) const { return sampleRate; }

SoapySDR::RangeList SoapyTQV650::getSampleRateRange(int, size_t) const {
    SoapySDR::RangeList ranges;
    for (const int32_t d : kDecimations)
        ranges.emplace_back(TQV650_ADC_CLOCK_MIN_MHZ * 1e6 / d, TQV650_ADC_CLOCK_MAX_MHZ * 1e6 / d, 100000.0 / d);
    return ranges;
}

void SoapyTQV650::setMasterClockRate(const double rate) {
    requireFinite(rate, "master clock rate");
    // Kept as the receiver gets it, so that the clock and the sample rate
    // read back are the receiver's.
    const double clock = std::clamp(rate / 1000000.0, TQV650_ADC_CLOCK_MIN_MHZ, TQV650_ADC_CLOCK_MAX_MHZ);
    if (tqv650_set_adc_clock(context, useGpsdo ? 0 : 1, clock) != TQV650_OK) throwCoreError();
    adcClockMhz = clock;
    sampleRate = clock * 1000000.0 / decimation;
}

double SoapyTQV650::getMasterClockRate() const { return adcClockMhz * 1000000.0; }

SoapySDR::RangeList SoapyTQV650::getMasterClockRates() const {
    return {SoapySDR::Range(TQV650_ADC_CLOCK_MIN_MHZ * 1e6, TQV650_ADC_CLOCK_MAX_MHZ * 1e6, 100000.0)};
}

// --- clock source ----------------------------------------------------------------

std::vector<std::string> SoapyTQV650::listClockSources() const { return {"internal", "gpsdo"}; }

void SoapyTQV650::setClockSource(const std::string& source) {
    useGpsdo = source == "gpsdo";
    setMasterClockRate(adcClockMhz * 1000000.0);
}

std::string SoapyTQV650::getClockSource() const { return useGpsdo ? "gpsdo" : "internal"; }

// --- automatic attenuation -------------------------------------------------------

int SoapyTQV650::applyAutoAttenuation() {
    // The firmware text is compared as text, like the receiver's own rules.
    if (std::strcmp(firmwareVersion.c_str(), "225") < 0) return TQV650_ERR_FIRMWARE;

    int32_t factors[2] = {0, 0};
    for (size_t k = 0; k < 2; ++k) {
        const double headroom = 28.0 - double(attenuation[k]);
        const double e = autoattCorrection > headroom ? headroom : autoattCorrection;
        const double x = e > 0.0 ? e / 20.0 : 0.0;
        const double factor = std::round(std::pow(10.0, x) * 1024.0);
        factors[k] = int32_t(uint32_t(factor) & 0xFFFFu);
    }
    const int32_t threshold = gainMode ? autoattThreshold : 0;
    return tqv650_set_auto_attenuation(context, threshold, autoattHold, factors[0], factors[1]);
}
