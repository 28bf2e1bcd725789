// Whole recordings without a window: the simulated receiver through the real
// SoapySDR and the test module, the reader thread and the queue, the
// controller and the file writer with a split. Every sample on disk must be
// the simulator's payload, in order, with exactly the packets that were
// made to go missing left out, and the files must pass the outside readers.

#include <gtest/gtest.h>

#include <tuple>

#include "iq_recording_check.h"
#include "tqv650_control_fixture.h"

namespace {

using namespace ctltest;
using namespace std::chrono_literals;

constexpr std::uint32_t kLostPackets = 7;

class TQV650ControlRecording : public TQV650ControlTest,
                               public testing::WithParamInterface<std::tuple<std::string, std::string, int>> {};

TEST_P(TQV650ControlRecording, EverySampleOnDiskIsWhatTheReceiverSent) {
    const auto& [format, source, bits] = GetParam();
    const bool winrad = format == "Winrad";
    const int channels = source == "HF1+2" ? 2 : 1;

    // Quick answers while configuring, then a modest pace for the recording.
    const int rx = add_receiver(0x225, 2e6);
    set("path", "file_format", format);
    set("path", "file_split", "Split by size (Gigabytes)");
    set("path", "file_split_size", "0.0005 GB");  // 536870 bytes
    set("input", "signal_source", source);
    set("adc", "data_width", bits == 16 ? "16-bit" : "24-bit");
    auto& c = make();
    start();
    tqvsim::set_mode(rx, tqvsim::Mode::paced, 150000.0);
    c.enable_recording();
    iqcheck::Expected expected;
    expected.winrad = winrad;
    expected.channels = channels;
    expected.bits = bits;
    expected.max_data_bytes = 536870;
    expected.lost_packets = kLostPackets;
    // Past the split size: the file written first is whole and tells where
    // the recording begins.
    ASSERT_TRUE(poll_until([&] { return c.bytes_received() > 536870; }));
    expected.packets_sent = tqvsim::state(rx).next_sequence;
    const auto begin = iqcheck::recording_begin(files().at(0), expected);
    ASSERT_TRUE(begin) << "the first frame is none the receiver sent";
    // Then the gap, and 64 packets after it on disk (the loss is reported
    // ahead of the packets still waiting before the gap).
    tqvsim::skip_sequence(rx, kLostPackets);
    const std::uint32_t after_gap = tqvsim::state(rx).next_sequence;
    const std::string loss = std::to_string(kLostPackets) + " packet(s) lost";
    ASSERT_TRUE(poll_until([&] {
        return logged("warning", loss) &&
               c.bytes_received() >= iqcheck::bytes_through_packet(*begin, after_gap + 63, expected);
    }));
    c.disable_recording();
    c.shutdown();

    // The log: the files, one loss warning with its count, no error.
    const auto log = take_log();
    int losses = 0;
    for (const auto& line : log) {
        EXPECT_NE(line.level, "error") << line;
        if (line.message.find("lost") != std::string::npos) {
            ++losses;
            EXPECT_EQ(line, (LogLine{"warning", std::to_string(kLostPackets) + " packet(s) lost"}));
        }
    }
    EXPECT_EQ(losses, 1) << testing::PrintToString(log);

    // The files in the order written (the time stamps in the names rise).
    const auto paths = files();
    ASSERT_GE(paths.size(), 2u) << "no split happened";
    expected.packets_sent = tqvsim::state(rx).next_sequence;
    const std::int64_t recorded = iqcheck::check_recording(paths, expected);
    EXPECT_EQ(recorded, c.bytes_received());
    EXPECT_GT(recorded, static_cast<std::int64_t>(10 * tqvsim::PAYLOAD_BYTES));
}

INSTANTIATE_TEST_SUITE_P(FormatSourceWidth, TQV650ControlRecording,
                         testing::Combine(testing::Values("Linrad", "Winrad"), testing::Values("HF1", "HF1+2"),
                                          testing::Values(16, 24)),
                         [](const auto& info) {
                             std::string source = std::get<1>(info.param) == "HF1+2" ? "TwoChannels" : "OneChannel";
                             return std::get<0>(info.param) + "_" + source + "_" +
                                    std::to_string(std::get<2>(info.param)) + "bit";
                         });

}  // namespace
