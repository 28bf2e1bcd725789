// The receiver operations that TQV650Comm uses, behind a narrow interface.
//
// In the program these are SoapyDevice's calls of the SoapySDR binding
// (soapy_backend()); tests can put a fake in their place for the failures a
// real driver can't be made to produce. Failures of configuration calls are
// thrown as soapy_lib::SoapyError, as the binding does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// One open receiver.
class CommDevice {
public:
    using Info = std::map<std::string, std::string>;
    // A setting value; the device writes integers in decimal and doubles as
    // their shortest round-trip text.
    using SettingValue = std::variant<std::string, int64_t, double>;

    virtual ~CommDevice() = default;

    // Closes the stream if any, then the device. Never throws.
    virtual void close() = 0;
    virtual Info get_hardware_info() = 0;

    virtual void set_clock_source(const std::string& source) = 0;
    virtual void set_sample_rate(double rate_hz, size_t channel) = 0;
    virtual double get_sample_rate(size_t channel) = 0;
    virtual double get_master_clock_rate() = 0;
    virtual void set_frequency(double frequency_hz, size_t channel) = 0;
    virtual void set_gain(const std::string& name, double value_db, size_t channel) = 0;
    virtual void set_gain_mode(bool automatic, size_t channel) = 0;
    virtual void set_antenna(const std::string& name, size_t channel) = 0;
    virtual void write_setting(const std::string& key, const SettingValue& value) = 0;

    // Texts of sensors; empty when the driver has none. Never throw
    // SoapyError.
    virtual std::string read_sensor(const std::string& key) = 0;
    virtual std::string read_channel_sensor(const std::string& key, size_t channel) = 0;

    virtual void setup_stream(const std::vector<size_t>& channels, const std::string& format) = 0;
    virtual void activate_stream() = 0;
    // One read of up to num_frames frames into the channel buffers; returns
    // (frames or negative status code, flags). Never throws; called on the
    // reader thread.
    virtual std::pair<int, int> read_stream(void* const* buffers, size_t num_frames, long timeout_us) = 0;
    // The reason of the calling thread's last failed call, for a stream
    // status code.
    virtual std::string last_error(int stream_code) = 0;
    // Deactivates and closes the stream; nothing when there is none.
    virtual void close_stream() = 0;
};

// Finds and opens receivers.
class CommBackend {
public:
    virtual ~CommBackend() = default;
    // One map per device found for the filter text; never throws SoapyError.
    virtual std::vector<std::map<std::string, std::string>> enumerate_devices(const std::string& filter_args) = 0;
    // Opens a device from its argument text; throws SoapyError on failure.
    virtual std::unique_ptr<CommDevice> make_device(const std::string& args) = 0;
};

// The backend over the SoapySDR binding.
std::shared_ptr<CommBackend> soapy_backend();
