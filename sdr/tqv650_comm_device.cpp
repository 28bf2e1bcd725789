/*
 * Forwards the operations of CommDevice to one SoapyDevice of the binding, so that callers depend
 * on the two abstract interfaces alone. soapy_backend() is the way in: its backend lists receivers
 * and makes devices, and each device made belongs to the caller. The adapters add no locking and
 * catch nothing, so an exception of the binding reaches the caller unchanged.
 */
#include "tqv650_comm_device.h"

#include "soapy_lib.h"

namespace {

class SoapyCommDevice final : public CommDevice {
public:
    // Constructing device_ takes the argument text; if that throws, no adapter exists and
    // make_device passes the exception on.
    explicit SoapyCommDevice(const std::string& args) : device_(args) {}

    void close() override { device_.close(); }
    Info get_hardware_info() override { return device_.get_hardware_info(); }

    void set_clock_source(const std::string& source) override { device_.set_clock_source(source); }
    void set_sample_rate(double rate_hz, size_t channel) override { device_.set_sample_rate(rate_hz, channel); }
    double get_sample_rate(size_t channel) override { return device_.get_sample_rate(channel); }
    double get_master_clock_rate() override { return device_.get_master_clock_rate(); }
    void set_frequency(double frequency_hz, size_t channel) override { device_.set_frequency(frequency_hz, channel); }
    void set_gain(const std::string& name, double value_db, size_t channel) override {
        device_.set_gain(name, value_db, channel);
    }
    void set_gain_mode(bool automatic, size_t channel) override { device_.set_gain_mode(automatic, channel); }
    void set_antenna(const std::string& name, size_t channel) override { device_.set_antenna(name, channel); }
    void write_setting(const std::string& key, const SettingValue& value) override {
        // The visitor is instantiated for each alternative, so overload resolution sees the held
        // type: int64_t 1 is passed on as an integer and 1.0 as a double, not as one common text.
        std::visit([&](const auto& v) { device_.write_setting(key, v); }, value);
    }

    std::string read_sensor(const std::string& key) override { return device_.read_sensor(key); }
    std::string read_channel_sensor(const std::string& key, size_t channel) override {
        return device_.read_channel_sensor(key, channel);
    }

    void setup_stream(const std::vector<size_t>& channels, const std::string& format) override {
        device_.setup_stream(channels, format);
    }
    void activate_stream() override { device_.activate_stream(); }
    std::pair<int, int> read_stream(void* const* buffers, size_t num_frames, long timeout_us) override {
        const auto r = device_.read_stream(buffers, num_frames, timeout_us);
        // Only the result and the flags are passed on; a negative result is a status code that
        // last_error can be asked about.
        return {r.result, r.flags};
    }
    // Asks the library, not device_: the reason is kept per thread, so the thread whose read
    // failed must ask.
    std::string last_error(int stream_code) override { return soapy_lib::_last_error(stream_code); }
    void close_stream() override { device_.close_stream(); }

private:
    soapy_lib::SoapyDevice device_;
};

class SoapyCommBackend final : public CommBackend {
public:
    std::vector<std::map<std::string, std::string>> enumerate_devices(const std::string& filter_args) override {
        return soapy_lib::enumerate_devices(filter_args);
    }
    std::unique_ptr<CommDevice> make_device(const std::string& args) override {
        return std::make_unique<SoapyCommDevice>(args);
    }
};

}  // namespace

// Every call makes a new backend; it holds no state, so separate ones behave alike.
std::shared_ptr<CommBackend> soapy_backend() { return std::make_shared<SoapyCommBackend>(); }
