// One open SoapySDR device and at most one receive stream on it.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "soapy_api.h"
#include "soapy_constants.h"

namespace soapy_lib {

class SoapyDevice {
public:
    // Opens the device for SoapySDR's argument text ("driver=tqv650,serial=...").
    // Throws SoapyError "failed to open SDR ('<args>'): <reason>".
    explicit SoapyDevice(const std::string& args = "");
    // Releases the device as close() does.
    ~SoapyDevice();
    SoapyDevice(const SoapyDevice&) = delete;
    SoapyDevice& operator=(const SoapyDevice&) = delete;
    SoapyDevice(SoapyDevice&& other) noexcept;
    SoapyDevice& operator=(SoapyDevice&& other) noexcept;

    // Closes the stream if one is set up, then releases the device. Ignores
    // SoapySDR's results; a second call does nothing.
    void close() noexcept;

    // Read-backs: never throw on SoapySDR's account.
    std::map<std::string, std::string> get_hardware_info();
    double get_sample_rate(size_t channel = 0);
    double get_master_clock_rate();

    // Configuration: throw SoapyError "<label> failed: <reason>" when refused
    // (also when the device is closed).
    void set_sample_rate(double rate_hz, size_t channel = 0);
    void set_clock_source(const std::string& source);
    void set_frequency(double frequency_hz, size_t channel = 0);
    void set_gain(const std::string& name, double value_db, size_t channel = 0);
    void set_gain_mode(bool automatic, size_t channel = 0);
    void set_antenna(const std::string& name, size_t channel = 0);
    // The value is sent as text: texts unchanged, integers in decimal,
    // floating-point numbers as their shortest round-trip text ("12.0", "1e-05").
    void write_setting(const std::string& key, const std::string& value);
    void write_setting(const std::string& key, const char* value);
    void write_setting(const std::string& key, double value);
    template <std::integral T>
    requires(!std::same_as<T, bool>) void write_setting(const std::string& key, T value) {
        if constexpr (std::is_signed_v<T>)
            write_setting_text(key, integer_text(static_cast<long long>(value)));
        else
            write_setting_text(key, integer_text(static_cast<unsigned long long>(value)));
    }
    void write_setting(const std::string& key, bool value) = delete;

    // Text reads: empty text when SoapySDR gives none; never throw on its account.
    std::string read_setting(const std::string& key);
    std::string read_sensor(const std::string& key);
    std::string read_channel_sensor(const std::string& key, size_t channel = 0);

    // Receive stream. A stream already set up is closed first. Throws
    // SoapyError "setupStream failed: <reason>" when SoapySDR gives no stream.
    STREAM_P setup_stream(const std::vector<size_t>& channels = {0}, const std::string& data_format = FORMAT_CF32);
    size_t get_stream_mtu();
    // Throws SoapyError "activateStream failed: <reason or status code>".
    void activate_stream();
    void deactivate_stream() noexcept;
    void close_stream() noexcept;

    struct ReadResult {
        int result;  // frames per channel, or a negative SOAPY_SDR_* status
        int flags;
    };
    // One read into the caller's buffers (one per stream channel). Never throws;
    // SOAPY_SDR_STREAM_ERROR when no stream is set up.
    ReadResult read_stream(void* const* buffer_pointers, size_t num_frames, long timeout_us = 100000) noexcept;

    DEVICE_P handle = nullptr;
    STREAM_P stream = nullptr;
    size_t stream_channels = 0;

private:
    void write_setting_text(const std::string& key, const std::string& text);
    static std::string integer_text(long long value);
    static std::string integer_text(unsigned long long value);
    void require_open(const std::string& label) const;
};

}  // namespace soapy_lib
