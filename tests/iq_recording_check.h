// Checks a whole recording against what the simulated receiver sent: the
// files in the order written, their headers, the outside readers for Winrad
// files, and every sample on disk, which must be the simulator's payload in
// order with exactly the packets that were made to go missing left out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "iq_file_checks.h"
#include "iq_file_reader.h"
#include "iq_header.h"
#include "tqv650_sim.h"

namespace iqcheck {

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

// Regular files below `folder`, sorted by path: the order written, since the
// time stamps in the names rise.
inline std::vector<std::filesystem::path> recording_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> result;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) result.push_back(e.path());
    std::sort(result.begin(), result.end());
    return result;
}

struct Expected {
    bool winrad = true;
    int channels = 1;
    int bits = 16;
    std::uint32_t sample_rate = 1500000;
    std::uint32_t centre_frequency = 1122500;
    std::size_t max_data_bytes = 0;  // per file; 0: no limit
    std::uint32_t lost_packets = 0;  // packets left out, in one gap
    std::uint32_t packets_sent = 0;  // the simulator's next sequence number
};

inline std::size_t frame_bytes(const Expected& e) {
    return static_cast<std::size_t>(e.channels) * 2 * static_cast<std::size_t>(e.bits / 8);
}

// Where a recording begins: the packet and the frame inside it that match
// the first frame of samples, among packets 0 .. e.packets_sent - 1.
using Begin = std::pair<std::uint32_t, std::size_t>;
inline std::optional<Begin> find_begin(Payloads& payload, const std::uint8_t* first_frame, const Expected& e) {
    const std::size_t frame = frame_bytes(e);
    const std::size_t frames_per_packet = tqvsim::PAYLOAD_BYTES / frame;
    for (std::uint32_t s = 0; s < e.packets_sent; ++s)
        for (std::size_t f = 0; f < frames_per_packet; ++f)
            if (std::memcmp(payload(s).data() + f * frame, first_frame, frame) == 0) return Begin{s, f};
    return std::nullopt;
}

// The same from the file written first, while the recording goes on: nothing
// while that file holds no samples yet.
inline std::optional<Begin> recording_begin(const std::filesystem::path& first_file, const Expected& e) {
    const std::size_t header = e.winrad ? iq_header::WINRAD_HEADER_BYTES : iq_header::LINRAD_HEADER_BYTES;
    const auto bytes = iqtest::read_file(first_file.string());
    if (bytes.size() < header + frame_bytes(e)) return std::nullopt;
    Payloads payload(e.channels, e.bits);
    return find_begin(payload, bytes.data() + header, e);
}

// The bytes of samples a recording that begins at `begin` holds once it has
// reached the end of packet `last`, with e.lost_packets left out on the way.
inline std::int64_t bytes_through_packet(const Begin& begin, std::uint32_t last, const Expected& e) {
    const std::int64_t packets = std::int64_t(last) - std::int64_t(begin.first) + 1 - std::int64_t(e.lost_packets);
    return packets * std::int64_t(tqvsim::PAYLOAD_BYTES) - std::int64_t(begin.second * frame_bytes(e));
}

// Checks the files (in the order written) and returns the bytes of samples
// they hold, or -1 after a failure.
inline std::int64_t check_recording(const std::vector<std::filesystem::path>& paths, const Expected& e) {
    const std::size_t frame = frame_bytes(e);
    const std::size_t header = e.winrad ? iq_header::WINRAD_HEADER_BYTES : iq_header::LINRAD_HEADER_BYTES;
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].string());
        const auto bytes = iqtest::read_file(paths[i].string());
        EXPECT_GE(bytes.size(), header);
        if (bytes.size() < header) return -1;
        if (e.max_data_bytes) {
            EXPECT_LE(bytes.size() - header, e.max_data_bytes);
        }
        EXPECT_EQ((bytes.size() - header) % frame, 0u);
        if (e.winrad) {
            const auto w = iqtest::parse_winrad(bytes);
            EXPECT_TRUE(w);
            if (!w) return -1;
            EXPECT_TRUE(w->tags_ok);
            EXPECT_EQ(w->data_size, bytes.size() - header);
            EXPECT_EQ(w->channels, 2 * e.channels);
            EXPECT_EQ(w->bits, e.bits);
            EXPECT_EQ(w->sample_rate, e.sample_rate);
            EXPECT_EQ(w->centre_frequency, e.centre_frequency);
            EXPECT_EQ(w->next_name, i + 1 < paths.size() ? paths[i + 1].filename().string() : "");
            if (i == 0 || i + 1 == paths.size())
                iqtest::check_wav_with_readers(paths[i].string(), 2 * e.channels, e.sample_rate, e.bits,
                                               static_cast<long>((bytes.size() - header) / frame));
        } else {
            const auto l = iqtest::parse_linrad(bytes);
            EXPECT_TRUE(l);
            if (!l) return -1;
            EXPECT_EQ(l->rx_ad_speed_hz, e.sample_rate);
        }
        data.insert(data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end());
    }
    if (data.empty()) return 0;

    // Where the recording begins: a frame of some packet sent so far.
    Payloads payload(e.channels, e.bits);
    const std::optional<Begin> begin = find_begin(payload, data.data(), e);
    EXPECT_TRUE(begin) << "the first frame is none the receiver sent";
    if (!begin) return -1;

    // Then packet after packet; a gap may only open at a packet boundary.
    std::uint32_t sequence = begin->first;
    std::size_t offset = begin->second * frame;
    std::size_t pos = 0;
    std::uint32_t skipped = 0;
    int gaps = 0;
    while (pos < data.size()) {
        const std::size_t n = std::min(data.size() - pos, tqvsim::PAYLOAD_BYTES - offset);
        if (std::memcmp(payload(sequence).data() + offset, data.data() + pos, n) != 0) {
            EXPECT_EQ(offset, 0u) << "samples differ inside packet " << sequence << " at byte " << pos;
            if (offset != 0) return -1;
            std::uint32_t k = 1;
            while (k <= 64 && std::memcmp(payload(sequence + k).data(), data.data() + pos, n) != 0) ++k;
            EXPECT_LE(k, 64u) << "samples differ at byte " << pos << " (packet " << sequence << ")";
            if (k > 64) return -1;
            sequence += k;
            skipped += k;
            ++gaps;
        }
        pos += n;
        offset = 0;
        ++sequence;
    }
    EXPECT_EQ(gaps, e.lost_packets ? 1 : 0);
    EXPECT_EQ(skipped, e.lost_packets);
    return static_cast<std::int64_t>(data.size());
}

}  // namespace iqcheck
