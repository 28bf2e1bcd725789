// SoapySDR device class of the TQV650 receiver.
//
// SoapySDR reaches the receiver only through this class; the class reaches it
// only through the driver core's tqv650_ functions. Every value the class sets
// is kept in a member, and the getters answer from those members rather than
// asking the receiver.
//
// The operations are spread over one source file per concern:
//   soapy_tqv650_device.cpp    registration, enumeration, construction, rate plan
//   soapy_tqv650_stream.cpp    the receive stream
//   soapy_tqv650_tuning.cpp    antennas, gains, frequency, rates, clock source,
//                              automatic attenuation
//   soapy_tqv650_settings.cpp  settings and sensors
#pragma once

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Types.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loss_report.h"

struct tqv650_context;
struct tqv650_telemetry;

class SoapyTQV650 : public SoapySDR::Device {
public:
    explicit SoapyTQV650(const SoapySDR::Kwargs& args);
    ~SoapyTQV650() override;

    SoapyTQV650(const SoapyTQV650&) = delete;
    SoapyTQV650& operator=(const SoapyTQV650&) = delete;

    // --- identity ------------------------------------------------------------
    std::string getDriverKey() const override;
    std::string getHardwareKey() const override;
    SoapySDR::Kwargs getHardwareInfo() const override;
    size_t getNumChannels(int direction) const override;
    bool getFullDuplex(int direction, size_t channel) const override;

    // --- receive stream ------------------------------------------------------
    std::vector<std::string> getStreamFormats(int direction, size_t channel) const override;
    std::string getNativeStreamFormat(int direction, size_t channel, double& fullScale) const override;
    SoapySDR::Stream* setupStream(int direction, const std::string& format, const std::vector<size_t>& channels,
                                  const SoapySDR::Kwargs& args) override;
    void closeStream(SoapySDR::Stream* stream) override;
    size_t getStreamMTU(SoapySDR::Stream* stream) const override;
    int activateStream(SoapySDR::Stream* stream, int flags, long long timeNs, size_t numElems) override;
    int deactivateStream(SoapySDR::Stream* stream, int flags, long long timeNs) override;
    int readStream(SoapySDR::Stream* stream, void* const* buffs, size_t numElems, int& flags, long long& timeNs,
                   long timeoutUs) override;

    // --- antennas ------------------------------------------------------------
    std::vector<std::string> listAntennas(int direction, size_t channel) const override;
    void setAntenna(int direction, size_t channel, const std::string& name) override;
    std::string getAntenna(int direction, size_t channel) const override;

    // --- gains ---------------------------------------------------------------
    std::vector<std::string> listGains(int direction, size_t channel) const override;
    bool hasGainMode(int direction, size_t channel) const override;
    void setGainMode(int direction, size_t channel, bool automatic) override;
    bool getGainMode(int direction, size_t channel) const override;
    using SoapySDR::Device::setGain;
    void setGain(int direction, size_t channel, const std::string& name, double value) override;
    using SoapySDR::Device::getGain;
    double getGain(int direction, size_t channel, const std::string& name) const override;
    using SoapySDR::Device::getGainRange;
    SoapySDR::Range getGainRange(int direction, size_t channel, const std::string& name) const override;

    // --- frequency -----------------------------------------------------------
    using SoapySDR::Device::setFrequency;
    void setFrequency(int direction, size_t channel, const std::string& name, double frequency,
                      const SoapySDR::Kwargs& args) override;
    using SoapySDR::Device::getFrequency;
    double getFrequency(int direction, size_t channel, const std::string& name) const override;
    std::vector<std::string> listFrequencies(int direction, size_t channel) const override;
    using SoapySDR::Device::getFrequencyRange;
    SoapySDR::RangeList getFrequencyRange(int direction, size_t channel, const std::string& name) const override;

    // --- sample rate and master clock ----------------------------------------
    void setSampleRate(int direction, size_t channel, double rate) override;
    double getSampleRate(int direction, size_t channel) const override;
    SoapySDR::RangeList getSampleRateRange(int direction, size_t channel) const override;
    void setMasterClockRate(double rate) override;
    double getMasterClockRate() const override;
    SoapySDR::RangeList getMasterClockRates() const override;

    // --- clock source --------------------------------------------------------
    std::vector<std::string> listClockSources() const override;
    void setClockSource(const std::string& source) override;
    std::string getClockSource() const override;

    // --- sensors -------------------------------------------------------------
    std::vector<std::string> listSensors() const override;
    SoapySDR::ArgInfo getSensorInfo(const std::string& key) const override;
    std::string readSensor(const std::string& key) const override;
    std::vector<std::string> listSensors(int direction, size_t channel) const override;
    using SoapySDR::Device::getSensorInfo;
    std::string readSensor(int direction, size_t channel, const std::string& key) const override;

    // --- settings ------------------------------------------------------------
    SoapySDR::ArgInfoList getSettingInfo() const override;
    void writeSetting(const std::string& key, const std::string& value) override;
    std::string readSetting(const std::string& key) const override;
    using SoapySDR::Device::getSettingInfo;
    using SoapySDR::Device::readSetting;
    using SoapySDR::Device::writeSetting;

    // --- helpers -------------------------------------------------------------
    // Picks the ADC clock and decimation for a sample rate and sends the
    // clock. False when no combination fits (nothing sent, nothing changed);
    // throws when the clock command fails.
    bool applyRate(double rate);
    // Sends the automatic attenuator's parameters; returns the core's status.
    int applyAutoAttenuation();
    // Channel-mode name ("ADC1" .. "DIVERSITY") to its number; throws for an
    // unknown name.
    static uint32_t parseMode(const std::string& text);
    // True for exactly "1", "true" or "True".
    static bool parseBool(const std::string& text);

private:
    // Decimations the receiver offers, in ascending order.
    static constexpr std::array<int32_t, 6> kDecimations{2, 4, 8, 16, 32, 64};
    // Channel-mode names, indexed by the core's mode numbers.
    static constexpr std::array<const char*, 7> kModeNames{"ADC1",     "ADC2",     "SEPARATE", "PARALLEL",
                                                           "SERIAL_U", "SERIAL_L", "DIVERSITY"};

    // Throws "TQV650: " and the core's last-error text.
    [[noreturn]] void throwCoreError() const;
    // Reads the telemetry and folds its reset-on-read counts into the
    // accumulators; call with sensorMutex held. False when the read failed.
    bool fetchTelemetry(tqv650_telemetry& t) const;
    // The "frames lost" log line of a loss a read met, merged with those
    // around it (at most one line a second while losses go on); the merged
    // count once its second has passed; what is pending, at once.
    void reportLoss(uint64_t frames);
    void reportDueLoss();
    void flushLossReport();

    tqv650_context* context = nullptr;
    std::string serialNumber;
    std::string firmwareVersion;

    // A receive stream as one set-up made it. Every set-up makes a handle of
    // its own; the newest is the device's one stream, and a call with an
    // older handle is refused, so that a read never converts
    // into a buffer in another set-up's format or channel count. Until the
    // first set-up every handle means the implicit stream: channel 0, CF32.
    struct RxStream {
        uint32_t format = 0;           // the core's format code
        std::vector<size_t> channels;  // empty: channel 0
    };
    // The stream a handle stands for, or null for a refused handle.
    RxStream* streamOf(SoapySDR::Stream* stream) const;
    // Stops the receiver if this stream is active; writes pending loss lines.
    void stopStream();
    // Logs why the activation failed and leaves the stream stopped.
    int failActivation(const std::string& reason);

    RxStream implicitStream;
    std::atomic<RxStream*> currentStream{&implicitStream};
    // Every handle set up and not yet closed; setupStreamMutex guards the
    // list, not the stream.
    std::mutex setupStreamMutex;
    std::vector<std::unique_ptr<RxStream>> streamHandles;
    bool streamActive = false;

    uint32_t dspMode = 0;
    int32_t iqBits = 16;
    int32_t decimation = 8;
    double adcClockMhz = 160.0;
    double sampleRate = 20000000.0;
    bool useGpsdo = true;
    std::array<double, 2> loFrequency{0.0, 0.0};
    std::array<std::string, 2> antenna{"HF1", "HF2"};
    std::array<std::string, 2> antennaPower{"OFF", "OFF"};
    std::array<int32_t, 2> attenuation{0, 0};
    bool vhfPreamp = false;
    bool gainMode = false;
    int32_t autoattThreshold = 0;
    uint32_t autoattHold = 1048575;
    double autoattCorrection = 16.0;
    double phaseDeg = 0.0;
    int32_t phaseMag = 8192;

    mutable std::mutex sensorMutex;
    mutable std::array<uint64_t, 2> overflowCount{0, 0};
    mutable uint64_t autoAttCount = 0;
    mutable int32_t ringUsagePeak = 0;

    // What the core's stream layout holds, so that a later set-up with fewer
    // channels can shrink the outputs a read fills, and a re-activation can
    // tell whether the frame size changes.
    std::array<int32_t, 2> mappedChannels{0, 1};
    int32_t mappedOutputs = 0;
    int32_t activeChannels = 0;
    int32_t activeIqBits = 0;

    // Loss log lines: the reader's thread merges them, a deactivation (from
    // whichever thread) writes what is pending. lossMutex guards only
    // lossReports and is never held while logging; lossPending tells a read
    // without the lock whether a merged count may be due.
    std::mutex lossMutex;
    loss_report::Coalescer lossReports;
    std::atomic<bool> lossPending{false};
};

// Module entry points, registered with SoapySDR under the driver key "tqv650".
SoapySDR::KwargsList findTQV650(const SoapySDR::Kwargs& args);
SoapySDR::Device* makeTQV650(const SoapySDR::Kwargs& args);
