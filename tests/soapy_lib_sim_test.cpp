// The SoapySDR binding end to end: the real SoapySDR from resources/, the
// test build of the driver module on the plug-in path and simulated
// receivers behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/tqv650_sim.h"
#include "wait_sim.h"
#include "soapy_lib.h"

namespace {

using namespace soapy_lib;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SoapySDR reads the plug-in path once, at the first enumeration.
const bool plugin_path_set = [] {
    // Runs while the program's globals are initialised, which puts it ahead of every test body and
    // so of the first enumeration.
    setenv("SOAPY_SDR_PLUGIN_PATH", TQV_SIM_MODULE_DIR, 1);
    return true;
}();

// Runs the call and returns the text of its SoapyError, or a marker that can't be mistaken for a
// real message when nothing was thrown. Other exception types pass through and fail the test.
std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const SoapyError& e) {
        return e.what();
    }
    return "<no SoapyError>";
}

// Log lines routed through the binding's handler.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    void install(int level) {
        {
            // The lock ends with this block, before the handler is installed, so a line logged
            // during installation can take the mutex instead of deadlocking.
            std::lock_guard lock(mutex);
            lines.clear();
        }
        install_log_handler(
            [this](const std::string& line) {
                // The captured this must stay valid for as long as the handler is installed, which
                // is why the one instance is a global and not a local of a test.
                std::lock_guard lock(mutex);
                lines.push_back(line);
            },
            level);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Hands the lines over and leaves an empty list, so each call returns what arrived since
        // the previous one.
        return std::exchange(lines, {});
    }
};
LogLines log_lines;

// Each test starts with a simulator that has been reset and must leave no open handle behind.
// Locals of a test body are destroyed before TearDown, so a SoapyDevice that was not closed
// explicitly has to release its handle in its destructor.
class SoapyLibSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_path_set);
        // A missing driver module skips the tests instead of failing them, and the simulator isn't
        // touched.
        if (!std::filesystem::exists(std::filesystem::path(TQV_SIM_MODULE_DIR) / "libSoapyTQV650.so"))
            GTEST_SKIP() << "test module not built in " TQV_SIM_MODULE_DIR;
        tqvsim::reset();
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skip in SetUp too.
        if (IsSkipped()) return;
        // Raises the threshold to FATAL and drops the collected lines, so little of one test's
        // logging reaches the next.
        log_lines.install(SOAPY_SDR_FATAL);
        EXPECT_EQ(tqvsim::open_handles(), 0);
        EXPECT_TRUE(tqvsim::violations().empty());
    }
    // Each test has receivers of its own serials: SoapySDR caches
    // enumerations by argument text for about a second.
    int add(const std::string& serial, tqvsim::ReceiverConfig config = {}) {
        config.serial = serial;
        // The serial is used as text and as a number, so it must be decimal digits; std::stoul
        // throws on text that doesn't start with a number.
        config.version_serial = static_cast<uint32_t>(std::stoul(serial));
        // The returned index is what the tests pass to the simulator's other calls.
        return tqvsim::add_receiver(config);
    }
};

TEST_F(SoapyLibSim, EnumerationListsTheSimulatedReceivers) {
    add("200001");
    tqvsim::ReceiverConfig held;
    // A receiver that can't be opened is still listed, but without its serial: the label has two
    // spaces where the number would be, and an extra "unavailable" key gives the reason.
    held.no_access = true;
    add("200002", held);
    add("200003");
    const auto devices = enumerate_devices("driver=tqv650");
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0], (DeviceArgs{{"driver", "tqv650"}, {"label", "TQV650 200001"}, {"serial", "200001"}}));
    EXPECT_EQ(devices[1],
              (DeviceArgs{
                  {"driver", "tqv650"}, {"label", "TQV650  (in use)"}, {"serial", ""}, {"unavailable", "permission"}}));
    EXPECT_EQ(devices[2].at("label"), "TQV650 200003");
    // A filter on the serial narrows the three receivers to one; an unknown driver below gives an
    // empty list, not an error.
    EXPECT_EQ(enumerate_devices("driver=tqv650,serial=200003").size(), 1u);
    EXPECT_TRUE(enumerate_devices("driver=nosuchdriver").empty());
}

TEST_F(SoapyLibSim, OpenFailuresNameTheArguments) {
    add("200101");
    // Two different layers refuse here. The driver is found but has no such serial, so the reason
    // is its own; with an unknown driver name SoapySDR itself finds no match.
    EXPECT_EQ(error_text([] { SoapyDevice device("driver=tqv650,serial=999"); }),
              "failed to open SDR ('driver=tqv650,serial=999'): TQV650: no TQV650 device matched");
    EXPECT_EQ(error_text([] { SoapyDevice device("driver=nosuch"); }),
              "failed to open SDR ('driver=nosuch'): SoapySDR::Device::make() no match");
}

TEST_F(SoapyLibSim, EveryConfigurationCallReachesTheDriver) {
    const int rx = add("200201");
    SoapyDevice device("driver=tqv650,serial=200201");
    EXPECT_NE(device.handle, nullptr);
    EXPECT_EQ(device.get_hardware_info(),
              (std::map<std::string, std::string>{{"firmware", "225"}, {"serial", "200201"}}));
    device.set_sample_rate(2e6);
    EXPECT_EQ(device.get_sample_rate(), 2e6);
    // The rate was set once, yet channel 1 reports the same value.
    EXPECT_EQ(device.get_sample_rate(1), 2e6);
    EXPECT_EQ(device.get_master_clock_rate(), 128e6);
    device.set_clock_source("gpsdo");
    device.set_clock_source("internal");
    device.set_frequency(7.1e6);
    // The last argument is the channel. Calls without it act on channel 0, as lo_hz[0] and
    // lo_hz[1] show below.
    device.set_frequency(14.2e6, 1);
    device.set_gain("ATT", -10);
    device.set_gain("ATT", -3, 1);
    device.set_gain("PREAMP", 1);
    device.set_gain_mode(true);
    device.set_gain_mode(false, 1);
    device.set_antenna("VHF");
    device.set_antenna("HF2", 1);
    // Settings may be given as text, integer or floating point but come back as text: 24 reads as
    // "24" and 12.5 as "12.500000", with six decimals.
    device.write_setting("dsp_mode", "SEPARATE");
    device.write_setting("iq_bits", 24);
    device.write_setting("phase_deg", 12.5);

    const tqvsim::ReceiverState state = tqvsim::state(rx);
    EXPECT_EQ(state.lo_hz[0], 7100000u);
    EXPECT_EQ(state.lo_hz[1], 14200000u);
    // The simulated device holds attenuation as a positive number with an offset of 7, so a gain
    // of -10 is stored as 17 and -3 as 10.
    EXPECT_EQ(state.attenuator[0], 10 + 7);
    EXPECT_EQ(state.attenuator[1], 3 + 7);
    EXPECT_EQ(device.read_setting("dsp_mode"), "SEPARATE");
    EXPECT_EQ(device.read_setting("iq_bits"), "24");
    EXPECT_EQ(device.read_setting("phase_deg"), "12.500000");
    EXPECT_EQ(device.read_setting("firmware"), "225");

    EXPECT_EQ(device.read_sensor("temperature"), "45.000000");
    EXPECT_EQ(device.read_sensor("gps_locked"), "true");
    // An unknown sensor gives an empty string instead of an exception.
    EXPECT_EQ(device.read_sensor("no_such_sensor"), "");
    EXPECT_EQ(device.read_channel_sensor("adc_overflow", 1), "0");
    device.close();
    // An explicit close clears the handle while the object lives on; its destructor still runs at
    // the end of the test.
    EXPECT_EQ(device.handle, nullptr);
    EXPECT_FALSE(tqvsim::state(rx).open);
}

// Each message joins two parts: the binding names the call, sometimes with the element or setting,
// and the driver's own reason follows.
TEST_F(SoapyLibSim, RefusedCallsCarryTheDriversReason) {
    add("200301");
    SoapyDevice device("driver=tqv650,serial=200301");
    EXPECT_EQ(error_text([&] { device.set_gain("PREAMP", 10, 1); }),
              "setGain(PREAMP) failed: TQV650: PREAMP exists on channel 0 only");
    EXPECT_EQ(error_text([&] { device.set_sample_rate(1.23e6); }),
              "setSampleRate failed: TQV650: no ADC clock and decimation give 1230000.000000 Hz");
    EXPECT_EQ(error_text([&] { device.set_antenna("HF2"); }),
              "setAntenna failed: TQV650: channel 0 antenna must be HF1 or VHF");
    EXPECT_EQ(error_text([&] { device.set_frequency(-1.0); }),
              "setFrequency failed: TQV650: frequency must not be negative");
    // Only the beginning is compared, so the rest of the driver's wording is free to change.
    EXPECT_THAT(error_text([&] { device.write_setting("dsp_mode", "BOGUS"); }),
                StartsWith("writeSetting(dsp_mode) failed: TQV650: "));
    EXPECT_EQ(error_text([&] {
                  device.setup_stream({0, 1}, FORMAT_CS16);
              }),
              "setupStream failed: TQV650: the current dsp_mode provides 1 channel(s); set dsp_mode to SEPARATE "
              "for two");
    EXPECT_EQ(error_text([&] { device.setup_stream({0}, "CF64"); }),
              "setupStream failed: TQV650: unsupported stream format CF64");
    // Neither refused setup leaves a stream behind.
    EXPECT_EQ(device.stream, nullptr);
}

TEST_F(SoapyLibSim, ActivationFailureWithoutTextGivesTheStatusCode) {
    add("200401");
    SoapyDevice device("driver=tqv650,serial=200401");
    device.write_setting("dsp_mode", "SEPARATE");
    // Channel 2 doesn't exist, but the setup passes: two channels are asked for and SEPARATE
    // provides two. The bad number comes to light at activation.
    device.setup_stream({0, 2}, FORMAT_CS16);
    // Installed after the setup so that just the activation's lines are collected. The WARNING
    // level also lets the more severe ERROR through.
    log_lines.install(SOAPY_SDR_WARNING);
    EXPECT_EQ(error_text([&] { device.activate_stream(); }),
              "activateStream failed: STREAM_ERROR (-2), no reason given - see the SoapySDR log");
    // The exception carries only the status code; the real reason appears in the log, which is
    // where its text points.
    EXPECT_THAT(log_lines.take(),
                ElementsAre("SoapySDR ERROR: TQV650: stream channel 2 does not exist; channels are 0 and 1"));
    // A failed activation keeps the stream, so close() has to release it along with the device.
    EXPECT_NE(device.stream, nullptr);
    device.close();
}

struct StreamCase {
    const char* format;
    size_t channels;
};

class SoapyLibSimStream : public SoapyLibSim, public ::testing::WithParamInterface<StreamCase> {};

// One pushed packet read back through the binding, sample by sample.
TEST_P(SoapyLibSimStream, ReadsSamplesIntoTheCallersBuffers) {
    const StreamCase c = GetParam();
    const bool cs16 = std::string(c.format) == "CS16";
    // Each of the four combinations has its own serial, for the caching reason given at add().
    const std::string serial = c.channels == 1 ? (cs16 ? "200501" : "200502") : (cs16 ? "200503" : "200504");
    const int rx = add(serial);
    SoapyDevice device("driver=tqv650,serial=" + serial);
    device.write_setting("dsp_mode", c.channels == 1 ? "ADC1" : "SEPARATE");
    device.write_setting("iq_bits", 16);
    device.set_sample_rate(2e6);
    std::vector<size_t> channels = {0};
    if (c.channels == 2) channels.push_back(1);
    device.setup_stream(channels, c.format);
    EXPECT_EQ(device.stream_channels, c.channels);
    const size_t frames = device.get_stream_mtu();
    EXPECT_EQ(frames, 4080 / (4 * c.channels));
    device.activate_stream();
    EXPECT_TRUE(tqvsim::state(rx).streaming);

    // Only pushed packets from now on.
    tqvsim::set_mode(rx, tqvsim::Mode::manual);
    ASSERT_TRUE(testwait::reads_back(rx));
    const size_t sample_bytes = cs16 ? 2 : 4;
    std::vector<std::vector<unsigned char>> buffers(c.channels, std::vector<unsigned char>(frames * 2 * sample_bytes));
    std::vector<void*> pointers;
    // The pointers lead into the vectors' storage, so the buffers must not be resized from here
    // on.
    for (auto& b : buffers) pointers.push_back(b.data());
    // Empties whatever was queued before manual mode; otherwise the read below could return an old
    // packet instead of the pushed one.
    while (device.read_stream(pointers.data(), frames, 50000).result != SOAPY_SDR_TIMEOUT) {
    }

    // Both values are taken before the push: the sequence number determines the samples expected
    // below, and the packet count is the baseline for the wait.
    const uint32_t sequence = tqvsim::state(rx).next_sequence;
    const uint64_t sent = tqvsim::state(rx).packets_sent;
    tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(1));
    ASSERT_TRUE(testwait::packets_taken(rx, sent, 1));
    SoapyDevice::ReadResult read{SOAPY_SDR_TIMEOUT, 0};
    // A timeout just means the packet hasn't arrived yet, so up to 40 reads are tried. Any other
    // result, including an error, ends the loop and is judged below.
    for (int attempt = 0; attempt < 40 && read.result == SOAPY_SDR_TIMEOUT; ++attempt)
        read = device.read_stream(pointers.data(), frames, 50000);
    ASSERT_EQ(read.result, int(frames));
    EXPECT_EQ(read.flags, 0);
    for (size_t ch = 0; ch < c.channels; ++ch) {
        // Checks every 97th frame, which is 11 positions in a packet of 1020 frames and 6 in one
        // of 510.
        for (size_t f = 0; f < frames; f += 97) {
            for (int q = 0; q < 2; ++q) {
                const int32_t expected = tqvsim::payload_sample(sequence, uint32_t(f), int(ch), q == 1, 16);
                const size_t index = 2 * f + size_t(q);
                if (cs16) {
                    EXPECT_EQ(reinterpret_cast<const int16_t*>(buffers[ch].data())[index], expected);
                } else {
                    // Floats are scaled by 32768, so 16384 becomes 0.5. A 16-bit integer divided
                    // by a power of two is exact in a float, which is why plain equality works.
                    EXPECT_EQ(reinterpret_cast<const float*>(buffers[ch].data())[index], float(expected) / 32768.0f);
                }
            }
        }
    }

    // One packet was pushed and one was read, so a further result would mean duplicated data.
    EXPECT_EQ(device.read_stream(pointers.data(), frames, 20000).result, SOAPY_SDR_TIMEOUT);
    device.close_stream();
    EXPECT_EQ(device.stream, nullptr);
    EXPECT_EQ(device.stream_channels, 0u);
    EXPECT_FALSE(tqvsim::state(rx).streaming);
    device.close();
}

INSTANTIATE_TEST_SUITE_P(Formats, SoapyLibSimStream,
                         ::testing::Values(StreamCase{"CS16", 1}, StreamCase{"CF32", 1}, StreamCase{"CS16", 2},
                                           StreamCase{"CF32", 2}),
                         [](const auto& info) {
                             // Gives names such as CS16_2ch; GoogleTest accepts only letters,
                             // digits and underscores here.
                             return std::string(info.param.format) + "_" + std::to_string(info.param.channels) + "ch";
                         });

TEST_F(SoapyLibSim, LossIsAnOverflowWithTheDriversLogLine) {
    const int rx = add("200601");
    SoapyDevice device("driver=tqv650,serial=200601");
    device.set_sample_rate(2e6);
    device.setup_stream({0}, FORMAT_CS16);
    device.activate_stream();
    tqvsim::set_mode(rx, tqvsim::Mode::manual);
    ASSERT_TRUE(testwait::reads_back(rx));
    std::vector<int16_t> buffer(2 * 1020);
    void* pointers[1] = {buffer.data()};
    while (device.read_stream(pointers, 1020, 50000).result != SOAPY_SDR_TIMEOUT) {
    }
    // Installed after the queue is drained, so the list holds only what is logged from the gap
    // test onwards.
    log_lines.install(SOAPY_SDR_SSI);

    // Each packet is delivered before the next step.
    const auto push = [rx] {
        // The count is read before the push, so the wait is for this very packet.
        const uint64_t before = tqvsim::state(rx).packets_sent;
        tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(1));
        EXPECT_TRUE(testwait::packets_taken(rx, before, 1));
    };
    push();
    // Leaves a gap of 5 sequence numbers between the two packets. At 1020 frames each, that is the
    // 5100 lost frames in the log line below.
    tqvsim::skip_sequence(rx, 5);
    push();
    std::vector<int> results;
    // Stops after three results that aren't timeouts: two packets and one overflow. The limit of
    // 40 attempts keeps a missing one from hanging the test.
    for (int attempt = 0; attempt < 40 && results.size() < 3; ++attempt) {
        const auto [result, flags] = device.read_stream(pointers, 1020, 50000);
        if (result != SOAPY_SDR_TIMEOUT) results.push_back(result);
    }
    // The loss is reported once, when the read meets it; both packets arrive.
    EXPECT_THAT(results, ::testing::UnorderedElementsAre(1020, SOAPY_SDR_OVERFLOW, 1020));
    EXPECT_THAT(log_lines.take(), ElementsAre("SoapySDR SSI: TQV650: 5100 frames lost"));
    device.close();
}

}  // namespace
