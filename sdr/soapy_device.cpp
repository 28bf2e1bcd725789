/*
 * Turns method calls into calls through the table that api() returns, always on the receive side
 * where a direction is needed. Setters insist on an open handle and pass SoapySDR's result to
 * _check, whereas read-backs on a closed device give zero or empty values. A stream is set up,
 * activated, read and closed in that order, and it has to go before its device. A null handle or
 * stream marks the closed state that the methods test for.
 */
#include "soapy_device.h"

#include <charconv>
#include <utility>

#include "number_text.h"
#include "soapy_error.h"
#include "soapy_lib.h"
#include "soapy_text.h"

namespace soapy_lib {

SoapyDevice::SoapyDevice(const std::string& args) {
    const SoapyApi& soapy = api();
    handle = soapy.SoapySDRDevice_makeStrArgs(args.c_str());
    // No destructor runs after a throwing constructor, but with a null handle there is nothing to
    // release.
    if (handle == nullptr) throw SoapyError("failed to open SDR (" + quote_text(args) + "): " + _last_error());
}

SoapyDevice::~SoapyDevice() { close(); }

// The source is left with null pointers, so its destructor doesn't release the device a second
// time.
SoapyDevice::SoapyDevice(SoapyDevice&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      stream(std::exchange(other.stream, nullptr)),
      stream_channels(std::exchange(other.stream_channels, 0)) {}

SoapyDevice& SoapyDevice::operator=(SoapyDevice&& other) noexcept {
    // Without this test a self-move would close the device and leave the object empty.
    if (this != &other) {
        // The device held so far must be released before its handle is overwritten, or it would
        // stay open.
        close();
        handle = std::exchange(other.handle, nullptr);
        stream = std::exchange(other.stream, nullptr);
        stream_channels = std::exchange(other.stream_channels, 0);
    }
    return *this;
}

void SoapyDevice::close() noexcept {
    // The stream goes first, since closing it still needs the live device handle.
    close_stream();
    if (handle != nullptr) {
        api().SoapySDRDevice_unmake(handle);
        // Null makes a repeated close(), including the one from the destructor, do nothing, and
        // lets require_open() report the closed state.
        handle = nullptr;
    }
}

void SoapyDevice::require_open(const std::string& label) const {
    if (handle == nullptr) throw SoapyError(label + " failed: device is closed");
}

std::map<std::string, std::string> SoapyDevice::get_hardware_info() {
    std::map<std::string, std::string> info;
    if (handle == nullptr) return info;
    const SoapyApi& soapy = api();
    // Ties the returned record to the scope, so it is cleared even when building a string or
    // inserting into the map throws.
    struct Record {
        const SoapyApi& soapy;
        Kwargs kwargs;
        ~Record() { soapy.SoapySDRKwargs_clear(&kwargs); }
    } record{soapy, soapy.SoapySDRDevice_getHardwareInfo(handle)};
    // Texts are copied into the map before the record is cleared. If a key occurs twice, the later
    // value wins.
    for (size_t i = 0; i < record.kwargs.size; ++i)
        info[decode_c_string(record.kwargs.keys[i])] = decode_c_string(record.kwargs.vals[i]);
    return info;
}

double SoapyDevice::get_sample_rate(size_t channel) {
    // A closed device reads as 0.0, so callers should not divide by the result unchecked.
    if (handle == nullptr) return 0.0;
    return api().SoapySDRDevice_getSampleRate(handle, SOAPY_SDR_RX, channel);
}

double SoapyDevice::get_master_clock_rate() {
    if (handle == nullptr) return 0.0;
    return api().SoapySDRDevice_getMasterClockRate(handle);
}

void SoapyDevice::set_sample_rate(double rate_hz, size_t channel) {
    require_open("setSampleRate");
    _check(api().SoapySDRDevice_setSampleRate(handle, SOAPY_SDR_RX, channel, rate_hz), "setSampleRate");
}

void SoapyDevice::set_clock_source(const std::string& source) {
    require_open("setClockSource");
    _check(api().SoapySDRDevice_setClockSource(handle, source.c_str()), "setClockSource");
}

void SoapyDevice::set_frequency(double frequency_hz, size_t channel) {
    require_open("setFrequency");
    // The null pointer means that no extra tuning arguments are sent.
    _check(api().SoapySDRDevice_setFrequency(handle, SOAPY_SDR_RX, channel, frequency_hz, nullptr), "setFrequency");
}

void SoapyDevice::set_gain(const std::string& name, double value_db, size_t channel) {
    // Built once so that both failures name the element: for "IF" on a closed device the text is
    // "setGain(IF) failed: device is closed".
    const std::string label = "setGain(" + name + ")";
    require_open(label);
    _check(api().SoapySDRDevice_setGainElement(handle, SOAPY_SDR_RX, channel, name.c_str(), value_db), label);
}

void SoapyDevice::set_gain_mode(bool automatic, size_t channel) {
    require_open("setGainMode");
    _check(api().SoapySDRDevice_setGainMode(handle, SOAPY_SDR_RX, channel, automatic), "setGainMode");
}

void SoapyDevice::set_antenna(const std::string& name, size_t channel) {
    require_open("setAntenna");
    _check(api().SoapySDRDevice_setAntenna(handle, SOAPY_SDR_RX, channel, name.c_str()), "setAntenna");
}

void SoapyDevice::write_setting(const std::string& key, const std::string& value) { write_setting_text(key, value); }

// This overload is needed for string literals: a pointer converts to bool more readily than to
// std::string, so they would otherwise select the deleted bool overload. Null is sent as empty
// text.
void SoapyDevice::write_setting(const std::string& key, const char* value) {
    write_setting_text(key, value == nullptr ? std::string() : std::string(value));
}

void SoapyDevice::write_setting(const std::string& key, double value) { write_setting_text(key, numtext::repr(value)); }

std::string SoapyDevice::integer_text(long long value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
    // No terminator is written; the returned end pointer sets the length.
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Kept apart from the signed version because values above the signed maximum would turn negative
// there.
std::string SoapyDevice::integer_text(unsigned long long value) {
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The write_setting overloads all end here, so the open check and the error label are the same for
// each value type.
void SoapyDevice::write_setting_text(const std::string& key, const std::string& text) {
    const std::string label = "writeSetting(" + key + ")";
    require_open(label);
    _check(api().SoapySDRDevice_writeSetting(handle, key.c_str(), text.c_str()), label);
}

std::string SoapyDevice::read_setting(const std::string& key) {
    if (handle == nullptr) return {};
    // The caller has to release SoapySDR's string, so the pointer goes straight to _take_string
    // and is not kept.
    return _take_string(api().SoapySDRDevice_readSetting(handle, key.c_str()));
}

std::string SoapyDevice::read_sensor(const std::string& key) {
    if (handle == nullptr) return {};
    return _take_string(api().SoapySDRDevice_readSensor(handle, key.c_str()));
}

std::string SoapyDevice::read_channel_sensor(const std::string& key, size_t channel) {
    if (handle == nullptr) return {};
    return _take_string(api().SoapySDRDevice_readChannelSensor(handle, SOAPY_SDR_RX, channel, key.c_str()));
}

STREAM_P SoapyDevice::setup_stream(const std::vector<size_t>& channels, const std::string& data_format) {
    require_open("setupStream");
    // A stored stream would otherwise be lost with its driver resources.
    close_stream();
    stream = api().SoapySDRDevice_setupStream(handle, SOAPY_SDR_RX, data_format.c_str(), channels.data(),
                                              channels.size(), nullptr);
    if (stream == nullptr) {
        stream_channels = 0;
        throw SoapyError("setupStream failed: " + _last_error());
    }
    // Each read_stream() call must supply this many buffer pointers.
    stream_channels = channels.size();
    // The object still owns the stream; the returned pointer is invalid after close_stream(),
    // close() or another setup_stream().
    return stream;
}

size_t SoapyDevice::get_stream_mtu() {
    if (stream == nullptr) return 0;
    return api().SoapySDRDevice_getStreamMTU(handle, stream);
}

void SoapyDevice::activate_stream() {
    if (stream == nullptr) throw SoapyError("activateStream failed: no stream set up");
    // The zeros stand for no flags, no start time and no burst length.
    _check_stream(api().SoapySDRDevice_activateStream(handle, stream, 0, 0, 0), "activateStream");
}

void SoapyDevice::deactivate_stream() noexcept {
    if (stream == nullptr) return;
    api().SoapySDRDevice_deactivateStream(handle, stream, 0, 0);
}

void SoapyDevice::close_stream() noexcept {
    if (stream == nullptr) return;
    // Runs even if the stream was never activated; the result is ignored so that closing carries
    // on.
    deactivate_stream();
    api().SoapySDRDevice_closeStream(handle, stream);
    stream = nullptr;
    stream_channels = 0;
}

SoapyDevice::ReadResult SoapyDevice::read_stream(void* const* buffer_pointers, size_t num_frames,
                                                 long timeout_us) noexcept {
    if (stream == nullptr) return {SOAPY_SDR_STREAM_ERROR, 0};
    int flags = 0;
    long long time_ns = 0;
    const int result =
        api().SoapySDRDevice_readStream(handle, stream, buffer_pointers, num_frames, &flags, &time_ns, timeout_us);
    // Status codes are handed back, not thrown: a timeout arrives as result -1. The time stamp is
    // dropped.
    return {result, flags};
}

}  // namespace soapy_lib
