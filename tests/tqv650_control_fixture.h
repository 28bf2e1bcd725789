// Shared set-up of the recording controller tests: a temporary home and
// output folder, the preferences store pointed at it, the controller's log,
// and a way to the receiver that records every configuration call while
// passing it on (to the simulated receiver through the real SoapySDR and the
// test module, or to the scripted receiver of the communication tests).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iq_recording_check.h"
#include "number_text.h"
#include "preferences.h"
#include "tqv650_comm.h"
#include "tqv650_comm_fake.h"
#include "tqv650_control.h"
#include "sim_module_env.h"
#include "tqv650_sim.h"
#include "wait_until.h"

namespace ctltest {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

using simenv::plugin_path_set;

// Calls as text, in the words of the scripted receiver (fake::Device).
class CallLog {
public:
    // Takes the text by value, so the string is built before the lock and only moved in while it
    // is held.
    void record(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Hands over the calls and leaves the list empty under one lock, so a call recorded at the
    // same moment lands in this result or in the next one, but is neither lost nor seen twice.
    Calls take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(calls_, {});
    }

private:
    std::mutex mutex_;
    Calls calls_;
};

// Passes every call to the real device and records the configuration calls.
class RecordingDevice : public CommDevice {
public:
    // Owns the wrapped device but shares the log, which therefore stays readable after the device
    // is destroyed.
    RecordingDevice(std::unique_ptr<CommDevice> inner, std::shared_ptr<CallLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}

    void close() override {
        // Recorded before it is passed on, as in the other recorded methods, so the entry is there
        // even if the inner call throws.
        log_->record("close");
        inner_->close();
    }
    // Queries go through without an entry, here and below, so the call list holds only what
    // changes the receiver or its stream.
    Info get_hardware_info() override { return inner_->get_hardware_info(); }
    void set_clock_source(const std::string& source) override {
        log_->record("setClockSource " + source);
        inner_->set_clock_source(source);
    }
    void set_sample_rate(double rate, size_t channel) override {
        log_->record("setSampleRate " + numtext::repr(rate) + " ch" + std::to_string(channel));
        inner_->set_sample_rate(rate, channel);
    }
    double get_sample_rate(size_t channel) override { return inner_->get_sample_rate(channel); }
    double get_master_clock_rate() override { return inner_->get_master_clock_rate(); }
    void set_frequency(double f, size_t channel) override {
        log_->record("setFrequency " + numtext::repr(f) + " ch" + std::to_string(channel));
        inner_->set_frequency(f, channel);
    }
    void set_gain(const std::string& name, double value, size_t channel) override {
        log_->record("setGain " + name + " " + numtext::repr(value) + " ch" + std::to_string(channel));
        inner_->set_gain(name, value, channel);
    }
    void set_gain_mode(bool automatic, size_t channel) override {
        // The std::string around the first literal is needed, as + can't join two plain character
        // pointers.
        log_->record(std::string("setGainMode ") + (automatic ? "true" : "false") + " ch" + std::to_string(channel));
        inner_->set_gain_mode(automatic, channel);
    }
    void set_antenna(const std::string& name, size_t channel) override {
        log_->record("setAntenna " + name + " ch" + std::to_string(channel));
        inner_->set_antenna(name, channel);
    }
    void write_setting(const std::string& key, const SettingValue& value) override {
        // The value is written by the scripted receiver's own formatter, which puts strings in
        // quotes: OFF for ant_power_ch1 becomes "writeSetting ant_power_ch1='OFF'". Tests compare
        // this text exactly.
        log_->record("writeSetting " + key + "=" + fake::value_text(value));
        inner_->write_setting(key, value);
    }
    // Not recorded: repeated status polls would otherwise fill the list between the configuration
    // calls.
    std::string read_sensor(const std::string& key) override { return inner_->read_sensor(key); }
    std::string read_channel_sensor(const std::string& key, size_t channel) override {
        return inner_->read_channel_sensor(key, channel);
    }
    void setup_stream(const std::vector<size_t>& channels, const std::string& format) override {
        std::string c;
        // Channel numbers are joined without a separator, so channels 0 and 1 appear as "01".
        for (size_t ch : channels) c += std::to_string(ch);
        log_->record("setupStream " + c + " " + format);
        inner_->setup_stream(channels, format);
    }
    void activate_stream() override {
        log_->record("activateStream");
        inner_->activate_stream();
    }
    std::pair<int, int> read_stream(void* const* buffers, size_t frames, long timeout_us) override {
        return inner_->read_stream(buffers, frames, timeout_us);
    }
    std::string last_error(int code) override { return inner_->last_error(code); }
    void close_stream() override {
        log_->record("closeStream");
        inner_->close_stream();
    }

private:
    std::unique_ptr<CommDevice> inner_;
    std::shared_ptr<CallLog> log_;
};

// Wraps each device it makes with the same log, so the calls of several connections in one test
// form a single sequence, each started by its "make" entry.
class RecordingBackend : public CommBackend {
public:
    RecordingBackend(std::shared_ptr<CommBackend> inner, std::shared_ptr<CallLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    std::vector<std::map<std::string, std::string>> enumerate_devices(const std::string& filter) override {
        return inner_->enumerate_devices(filter);
    }
    std::unique_ptr<CommDevice> make_device(const std::string& args) override {
        log_->record("make " + args);
        return std::make_unique<RecordingDevice>(inner_->make_device(args), log_);
    }

private:
    std::shared_ptr<CommBackend> inner_;
    std::shared_ptr<CallLog> log_;
};

struct LogLine {
    std::string level;
    std::string message;
    // Compares level and text exactly; the EXPECT_EQ checks on whole logs and the search in
    // logged() depend on it.
    bool operator==(const LogLine&) const = default;
};

// Lets gtest print a line readably in failure messages, for example "warning: 5 packet(s) lost".
// It must stay in the namespace of LogLine to be found.
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) { return os << l.level << ": " << l.message; }

// The controller with a temporary home and output folder, its log, and the
// simulated receiver (or the scripted one) behind a recording backend.
class TQV650ControlTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_path_set);
        std::string tmpl = (fs::temp_directory_path() / "tqv650_control_test.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so tmpl must be a writable string and holds
        // the real folder name only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        fs::create_directory(root / "home");
        out = root / "out";
        fs::create_directory(out);
        // Copied before setenv below overwrites it; stays empty if HOME was not set.
        if (const char* h = std::getenv("HOME")) saved_home = h;
        ::setenv("HOME", (root / "home").c_str(), 1);
        // Comes after the change of HOME and before the first set(), which would otherwise be
        // undone by the reset.
        preferences::reset_for_tests();
        set("path", "output_path", out.string());
        set("path", "create_sub_folder", false);
        // Removes receivers left by an earlier test; each test adds its own before connecting.
        tqvsim::reset();
        // Must exist before make(), which hands this pointer to the recording backend.
        calls = std::make_shared<CallLog>();
    }

    void TearDown() override {
        // The controller goes first: its device has to be closed before the handle count is
        // checked, and its callbacks still use the members of this fixture.
        control.reset();
        EXPECT_EQ(tqvsim::open_handles(), 0);
        EXPECT_TRUE(tqvsim::violations().empty());
        preferences::reset_for_tests();
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
        std::error_code ec;
        // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(root, ec);
    }

    static void set(const char* module, const char* key, preferences::Value v) {
        preferences::set_pref(module, key, std::move(v));
    }

    // A simulated receiver on the bus (paced at `rate` frames per second).
    int add_receiver(unsigned firmware = 0x225, double rate = 2e6) { return simenv::add_receiver(firmware, rate); }

    // The controller over the real SoapySDR (or `inner`), recording calls.
    TQV650Control& make(std::shared_ptr<CommBackend> inner = nullptr) {
        if (!inner) inner = soapy_backend();
        // The new controller is built before the assignment destroys the old one, so a test that
        // makes several calls control.reset() in between. The last callback replaces real waiting:
        // a pause is only noted as "sleep N ms", in its place among the device calls.
        control = std::make_unique<TQV650Control>(
            [this](const std::string& event, const std::string& message, const std::string& level) {
                EXPECT_EQ(event, "log");
                // The log is shared between this callback and the test's own reads, so each side
                // takes the mutex.
                std::lock_guard<std::mutex> lock(log_mutex);
                log.push_back({level, message});
            },
            std::make_shared<RecordingBackend>(std::move(inner), calls),
            [this](std::chrono::milliseconds span) { calls->record("sleep " + std::to_string(span.count()) + " ms"); });
        // The reference is valid until the next make() or control.reset().
        return *control;
    }

    std::vector<LogLine> take_log() {
        std::lock_guard<std::mutex> lock(log_mutex);
        return std::exchange(log, {});
    }

    // Looks without removing, and finds only lines that came after the last take_log().
    bool logged(const std::string& level, const std::string& message) {
        std::lock_guard<std::mutex> lock(log_mutex);
        return std::find(log.begin(), log.end(), LogLine{level, message}) != log.end();
    }

    // prepare, connect and startup; calls and log start empty afterwards.
    void start(bool clear = true) {
        // A failed ASSERT leaves only start(), not the test that called it.
        ASSERT_TRUE(control->prepare()) << testing::PrintToString(log);
        ASSERT_TRUE(control->connect()) << testing::PrintToString(log);
        control->startup();
        ASSERT_FALSE(control->error_occurred()) << testing::PrintToString(log);
        // Pass false to examine the calls and log lines of the set-up itself.
        if (clear) {
            calls->take();
            take_log();
        }
    }

    // Polls data as the main window's timer does until `done` or the deadline.
    template <typename Done>
    bool poll_until(Done done) {
        const auto end = std::chrono::steady_clock::now() + testwait::default_timeout;
        // The condition is tested before the deadline, so one already true polls nothing, and the
        // result of the last poll still counts.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            control->poll_data();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Polls for a fixed time with no condition, to show that something does not happen. With 50 ms
    // and pauses of at least 5 ms that is at most ten polls.
    void poll_for(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            control->poll_data();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Regular files below the output folder, sorted by path.
    std::vector<fs::path> files() const { return iqcheck::recording_files(out); }

    fs::path root, out;
    std::optional<std::string> saved_home;
    // Shared with the recording backend, its devices and the sleep callback, so the order across
    // all of them is kept.
    std::shared_ptr<CallLog> calls;
    std::mutex log_mutex;
    std::vector<LogLine> log;
    // Declared last and so destroyed first, while the log, its mutex and the call list used by the
    // callbacks still exist.
    std::unique_ptr<TQV650Control> control;
};

}  // namespace ctltest
