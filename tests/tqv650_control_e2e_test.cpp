// Whole recordings without a window: the simulated receiver through the real
// SoapySDR and the test module, the reader thread and the queue, the
// controller and the file writer with a split. Every sample on disk must be
// the simulator's payload, in order, with exactly the packets that were
// made to go missing left out, and the files must pass the outside readers.

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "iq_file_checks.h"
#include "iq_file_reader.h"
#include "iq_header.h"
#include "tqv650_control_fixture.h"

namespace {

using namespace ctltest;
using namespace std::chrono_literals;

constexpr std::uint32_t kLostPackets = 7;

class TQV650ControlRecording : public TQV650ControlTest,
                  public testing::WithParamInterface<std::tuple<std::string, std::string, int>> {};

// The payload bytes of one packet, cached by sequence number.
class Payloads {
public:
    Payloads(int channels, int bits) : channels_(channels), bits_(bits) {}
    const std::vector<std::uint8_t>& operator()(std::uint32_t sequence) {
        auto& p = cache_[sequence];
        if (p.empty()) {
            p.resize(tqvsim::PAYLOAD_BYTES);
            tqvsim::fill_payload(p.data(), sequence, channels_, bits_);
        }
        return p;
    }

private:
    int channels_, bits_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> cache_;
};

TEST_P(TQV650ControlRecording, EverySampleOnDiskIsWhatTheReceiverSent) {
    const auto& [format, source, bits] = GetParam();
    const bool winrad = format == "Winrad";
    const int channels = source == "HF1+2" ? 2 : 1;
    const std::size_t frame = static_cast<std::size_t>(channels) * 2 * (bits / 8);
    const std::size_t header = winrad ? iq_header::WINRAD_HEADER_BYTES : iq_header::LINRAD_HEADER_BYTES;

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
    // Past the split size, then the gap and packets after it.
    ASSERT_TRUE(poll_until([&] { return c.bytes_received() > 536870; }));
    tqvsim::skip_sequence(rx, kLostPackets);
    const std::int64_t at_gap = c.bytes_received();
    const std::string loss = std::to_string(kLostPackets) + " packet(s) lost";
    ASSERT_TRUE(poll_until([&] {
        return logged("warning", loss) && c.bytes_received() > at_gap + 64 * std::int64_t(tqvsim::PAYLOAD_BYTES);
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
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].string());
        const auto bytes = iqtest::read_file(paths[i].string());
        ASSERT_GE(bytes.size(), header);
        EXPECT_LE(bytes.size() - header, 536870u);
        EXPECT_EQ((bytes.size() - header) % frame, 0u);
        if (winrad) {
            const auto w = iqtest::parse_winrad(bytes);
            ASSERT_TRUE(w);
            EXPECT_TRUE(w->tags_ok);
            EXPECT_EQ(w->data_size, bytes.size() - header);
            EXPECT_EQ(w->channels, 2 * channels);
            EXPECT_EQ(w->bits, bits);
            EXPECT_EQ(w->sample_rate, 1500000u);
            EXPECT_EQ(w->centre_frequency, 1122500u);
            EXPECT_EQ(w->next_name, i + 1 < paths.size() ? paths[i + 1].filename().string() : "");
            if (i == 0 || i + 1 == paths.size())
                iqtest::check_wav_with_readers(paths[i].string(), 2 * channels, 1500000, bits,
                                               static_cast<long>((bytes.size() - header) / frame));
        } else {
            const auto l = iqtest::parse_linrad(bytes);
            ASSERT_TRUE(l);
            EXPECT_EQ(l->rx_ad_speed_hz, 1500000u);
        }
        data.insert(data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end());
    }
    EXPECT_EQ(static_cast<std::int64_t>(data.size()), c.bytes_received());
    ASSERT_GT(data.size(), 10 * tqvsim::PAYLOAD_BYTES);

    // Where the recording begins: a frame of some packet sent so far.
    Payloads payload(channels, bits);
    const std::size_t frames_per_packet = tqvsim::PAYLOAD_BYTES / frame;
    const std::uint32_t sent = tqvsim::state(rx).next_sequence;
    std::optional<std::pair<std::uint32_t, std::size_t>> begin;
    for (std::uint32_t s = 0; s < sent && !begin; ++s)
        for (std::size_t f = 0; f < frames_per_packet && !begin; ++f)
            if (std::memcmp(payload(s).data() + f * frame, data.data(), frame) == 0) begin = {{s, f}};
    ASSERT_TRUE(begin) << "the first frame is none the receiver sent";

    // Then packet after packet; a gap may only open at a packet boundary.
    std::uint32_t sequence = begin->first;
    std::size_t offset = begin->second * frame;
    std::size_t pos = 0;
    std::uint32_t skipped = 0;
    int gaps = 0;
    while (pos < data.size()) {
        const std::size_t n = std::min(data.size() - pos, tqvsim::PAYLOAD_BYTES - offset);
        if (std::memcmp(payload(sequence).data() + offset, data.data() + pos, n) != 0) {
            ASSERT_EQ(offset, 0u) << "samples differ inside packet " << sequence << " at byte " << pos;
            std::uint32_t k = 1;
            while (k <= 64 && std::memcmp(payload(sequence + k).data(), data.data() + pos, n) != 0) ++k;
            ASSERT_LE(k, 64u) << "samples differ at byte " << pos << " (packet " << sequence << ")";
            sequence += k;
            skipped += k;
            ++gaps;
        }
        pos += n;
        offset = 0;
        ++sequence;
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_EQ(skipped, kLostPackets);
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
