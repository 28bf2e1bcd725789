// A scripted receiver for TQV650Comm tests: records every call as a line of
// text, fails the calls it is told to, and answers stream reads from a script.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "number_text.h"
#include "soapy_constants.h"
#include "soapy_error.h"
#include "tqv650_comm.h"

namespace fake {

// Text of a setting value as the test expects to see it: texts quoted,
// integers plain, doubles with a 'd' suffix.
inline std::string value_text(const CommDevice::SettingValue& v) {
    if (auto s = std::get_if<std::string>(&v)) return "'" + *s + "'";
    if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    // The suffix keeps 45.0 ("45.0d") apart from the integer 45 ("45"). std::get throws if the
    // variant holds any other type.
    return numtext::repr(std::get<double>(v)) + "d";
}

// One scripted read: either a status code, a number of frames filled with a
// pattern, or an exception.
struct Read {
    int result = 0;           // frames, or a negative status code
    // Checked first, so result has no effect when this is set.
    bool throws = false;      // read_stream throws std::bad_alloc
    int32_t first_value = 0;  // value of the first sample; later ones count up
};

// Shared by the test, the backend and its devices, so it can still be checked after a device is
// gone. The mutex is not recursive: don't hold it while calling record, take_calls or a device
// method that locks.
struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> calls;              // configuration and sensor calls, in order
    // Must match the text given to maybe_fail exactly: "setFrequency ch1" names a channel,
    // "setGain(ATT)" a gain, "setAntenna" neither.
    std::set<std::string> failing;               // call names that throw SoapyError
    std::map<std::string, std::string> sensors;  // "key" or "key@channel" -> text
    std::deque<Read> reads;                      // script; when empty, reads time out
    // Time-outs count too; a read that throws does not.
    int reads_done = 0;
    // When each read that delivered frames returned.
    std::vector<std::chrono::steady_clock::time_point> data_returned;
    // Raised before the wait on block_reads, so 1 tells a test that the reader is held inside a
    // read.
    int reads_in_progress = 0;
    // To release, clear it under the mutex and notify cv.
    bool block_reads = false;  // reads wait until released
    std::string last_error = "STREAM_ERROR (-2), no reason given - see the SoapySDR log";
    std::vector<std::map<std::string, std::string>> devices;
    std::vector<std::string> filters;  // enumeration filters asked for
    std::vector<std::string> made;     // argument texts of make_device
    bool make_fails = false;
    int closes = 0;
    int stream_closes = 0;
    std::map<std::string, std::string> info{{"serial", "123456"}, {"firmware", "225"}};
    double master_clock = 70.1e6;
    // Fits the clock above divided by 64: 70.1e6 / 64 = 1095312.5. Setting a rate doesn't change
    // it.
    double sample_rate = 1095312.5;

    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    void maybe_fail(const std::string& name) {
        if (failing.count(name)) throw soapy_lib::SoapyError(name + " failed: TQV650: scripted failure");
    }
    // Empties the list, so the next check sees only the calls made after this one.
    std::vector<std::string> take_calls() {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = std::move(calls);
        calls.clear();
        return out;
    }
};

// The setters record themselves before maybe_fail, so a refused call still shows in the list.
class Device : public CommDevice {
public:
    explicit Device(std::shared_ptr<State> s) : s_(std::move(s)) {}

    void close() override {
        s_->record("close");
        ++s_->closes;
    }
    Info get_hardware_info() override { return s_->info; }
    void set_clock_source(const std::string& source) override {
        s_->record("setClockSource " + source);
        s_->maybe_fail("setClockSource");
    }
    void set_sample_rate(double rate_hz, size_t channel) override {
        s_->record("setSampleRate " + numtext::repr(rate_hz) + " ch" + std::to_string(channel));
        s_->maybe_fail("setSampleRate");
    }
    double get_sample_rate(size_t) override { return s_->sample_rate; }
    double get_master_clock_rate() override { return s_->master_clock; }
    void set_frequency(double f, size_t channel) override {
        s_->record("setFrequency " + numtext::repr(f) + " ch" + std::to_string(channel));
        s_->maybe_fail("setFrequency ch" + std::to_string(channel));
    }
    void set_gain(const std::string& name, double value, size_t channel) override {
        s_->record("setGain " + name + " " + numtext::repr(value) + " ch" + std::to_string(channel));
        s_->maybe_fail("setGain(" + name + ")");
    }
    void set_gain_mode(bool automatic, size_t channel) override {
        s_->record(std::string("setGainMode ") + (automatic ? "true" : "false") + " ch" + std::to_string(channel));
        s_->maybe_fail("setGainMode");
    }
    void set_antenna(const std::string& name, size_t channel) override {
        s_->record("setAntenna " + name + " ch" + std::to_string(channel));
        s_->maybe_fail("setAntenna");
    }
    void write_setting(const std::string& key, const SettingValue& value) override {
        s_->record("writeSetting " + key + "=" + value_text(value));
        s_->maybe_fail("writeSetting(" + key + ")");
    }
    std::string read_sensor(const std::string& key) override {
        // record and the lookup lock the same mutex, so the lock below is taken only after record
        // has returned.
        s_->record("readSensor " + key);
        s_->maybe_fail("readSensor " + key);
        std::lock_guard<std::mutex> lock(s_->mutex);
        auto it = s_->sensors.find(key);
        return it == s_->sensors.end() ? std::string() : it->second;
    }
    // Has no maybe_fail; a test gets a failure here through a text the caller can't parse.
    std::string read_channel_sensor(const std::string& key, size_t channel) override {
        const std::string k = key + "@" + std::to_string(channel);
        s_->record("readChannelSensor " + k);
        std::lock_guard<std::mutex> lock(s_->mutex);
        auto it = s_->sensors.find(k);
        return it == s_->sensors.end() ? std::string() : it->second;
    }
    void setup_stream(const std::vector<size_t>& channels, const std::string& format) override {
        std::string c;
        // Channel numbers run together: channels 0 and 1 give "01".
        for (size_t ch : channels) c += std::to_string(ch);
        s_->record("setupStream " + c + " " + format);
        s_->maybe_fail("setupStream");
        // Reached only when the setup succeeded; read_stream picks the sample width by it.
        format_ = format;
    }
    void activate_stream() override {
        s_->record("activateStream");
        s_->maybe_fail("activateStream");
    }
    // Takes one script entry per call, in order, and fills the buffers without holding the mutex.
    // The time-out is noted, not waited for, and the second value returned is always 0.
    std::pair<int, int> read_stream(void* const* buffers, size_t num_frames, long timeout_us) override {
        Read r;
        {
            std::unique_lock<std::mutex> lock(s_->mutex);
            ++s_->reads_in_progress;
            // Wakes a test that waits for reads_in_progress, before this thread goes to sleep
            // itself.
            s_->cv.notify_all();
            s_->cv.wait(lock, [&] { return !s_->block_reads; });
            --s_->reads_in_progress;
            requested_ = num_frames;
            timeout_ = timeout_us;
            if (s_->reads.empty()) {
                // Unlocked during the pause so that a test can add to the script. This call still
                // reports a time-out; the next one serves the new entry.
                lock.unlock();
                // Nothing scripted: behave like a quiet receiver, briefly.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
                ++s_->reads_done;
                s_->cv.notify_all();
                return {soapy_lib::SOAPY_SDR_TIMEOUT, 0};
            }
            r = s_->reads.front();
            s_->reads.pop_front();
        }
        // The entry is already off the script, so the read after this one goes on with the next.
        if (r.throws) throw std::bad_alloc();
        if (r.result > 0) {
            // A count above the request is only claimed, never written.
            const size_t values = std::min(static_cast<size_t>(r.result), num_frames) * 2;
            // The array needs two entries when the first is set; a null second one means a single
            // channel.
            for (int c = 0; c < 2 && buffers[c]; ++c) {
                for (size_t i = 0; i < values; ++i) {
                    // Two frames from 0 give 0, 1, 2, 3 on the first channel and 1000 to 1003 on
                    // the second, so swapped channels show.
                    const int32_t v = r.first_value + static_cast<int32_t>(i) + 1000 * c;
                    // CS32 carries the value in the upper 24 bits: 5 is stored as 1280 (0x500). It
                    // must fit 24 signed bits, or the product overflows.
                    if (format_ == "CS16")
                        static_cast<int16_t*>(buffers[c])[i] = static_cast<int16_t>(v);
                    else
                        static_cast<int32_t*>(buffers[c])[i] = v * 256;
                }
            }
        }
        std::lock_guard<std::mutex> lock(s_->mutex);
        ++s_->reads_done;
        // Stamped after the buffers are filled and before the return, so a time the caller takes
        // afterwards can't be earlier.
        if (r.result > 0) s_->data_returned.push_back(std::chrono::steady_clock::now());
        s_->cv.notify_all();
        return {r.result, 0};
    }
    std::string last_error(int) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return s_->last_error;
    }
    void close_stream() override {
        s_->record("closeStream");
        ++s_->stream_closes;
    }

    // Written under the mutex; a test takes it too when it reads these while the reader runs.
    size_t requested_ = 0;
    long timeout_ = 0;

private:
    std::shared_ptr<State> s_;
    std::string format_;
};

class Backend : public CommBackend {
public:
    explicit Backend(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::vector<std::map<std::string, std::string>> enumerate_devices(const std::string& filter) override {
        // The filter is only noted: all scripted devices come back, whether they match or not.
        s_->filters.push_back(filter);
        return s_->devices;
    }
    std::unique_ptr<CommDevice> make_device(const std::string& args) override {
        // Noted before the failure, so a refused open is listed as well.
        s_->made.push_back(args);
        if (s_->make_fails)
            throw soapy_lib::SoapyError("failed to open SDR ('" + args + "'): TQV650: scripted failure");
        auto d = std::make_unique<Device>(s_);
        last = d.get();
        return d;
    }
    // Not owned: valid only as long as the caller keeps the device, and replaced by the next
    // make_device.
    Device* last = nullptr;

private:
    std::shared_ptr<State> s_;
};

}  // namespace fake
