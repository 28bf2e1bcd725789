// Re-layout of per-channel sample buffers into file layout.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sample_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes layout16(const std::vector<std::vector<int16_t>>& ch, size_t frames) {
    const int16_t* ptrs[2] = {ch[0].data(), ch.size() > 1 ? ch[1].data() : nullptr};
    const void* buffers[2] = {ptrs[0], ptrs[1]};
    const int n = static_cast<int>(ch.size());
    Bytes out(frames * sample_layout::frame_bytes(n, 16) + 8, 0xEE);
    sample_layout::to_file_layout(buffers, n, 16, frames, out.data());
    // Nothing written past the block.
    for (size_t i = out.size() - 8; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;
    out.resize(out.size() - 8);
    return out;
}

Bytes layout24(const std::vector<std::vector<int32_t>>& ch, size_t frames) {
    const void* buffers[2] = {ch[0].data(), ch.size() > 1 ? ch[1].data() : nullptr};
    const int n = static_cast<int>(ch.size());
    Bytes out(frames * sample_layout::frame_bytes(n, 24) + 8, 0xEE);
    sample_layout::to_file_layout(buffers, n, 24, frames, out.data());
    for (size_t i = out.size() - 8; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;
    out.resize(out.size() - 8);
    return out;
}

TEST(SampleLayout, WorkedExamples) {
    // 16-bit, one channel: I = 0x1234, Q = -1.
    EXPECT_EQ(layout16({{0x1234, -1}}, 1), (Bytes{0x34, 0x12, 0xFF, 0xFF}));
    // 16-bit, two channels: CH1 I/Q then CH2 I/Q.
    EXPECT_EQ(layout16({{1, 2}, {3, 4}}, 1), (Bytes{1, 0, 2, 0, 3, 0, 4, 0}));
    // 24-bit arrives left-aligned: 0x123456 -> 00 56 34 12, written 56 34 12.
    EXPECT_EQ(layout24({{0x12345600, -2 * 256}}, 1), (Bytes{0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF}));
    // Largest positive value: 00 FF FF 7F -> FF FF 7F.
    EXPECT_EQ(layout24({{0x7FFFFF00, 0}}, 1), (Bytes{0xFF, 0xFF, 0x7F, 0, 0, 0}));
    // Two channels, 24-bit, one frame is 12 bytes.
    EXPECT_EQ(layout24({{0x01020300, 0x04050600}, {0x07080900, static_cast<int32_t>(0x800000FF)}}, 1),
              (Bytes{3, 2, 1, 6, 5, 4, 9, 8, 7, 0x00, 0x00, 0x80}));
}

TEST(SampleLayout, LowestByteOfWideValueIsDropped) {
    // Whatever the lowest byte holds, only the upper three bytes are written.
    EXPECT_EQ(layout24({{0x123456AB, static_cast<int32_t>(0xFFFFFF7F)}}, 1),
              (Bytes{0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF}));
}

// Every layout against a byte-by-byte reference, over every frame count up
// to several vector widths (each remainder of every packed path) and a full
// read.
TEST(SampleLayout, MatchesReferenceForAllLayouts) {
    std::mt19937 rng(1234);
    for (int channels : {1, 2}) {
        for (int bits : {16, 24}) {
            const size_t full = 4080 / sample_layout::frame_bytes(channels, bits) * 16;
            std::vector<size_t> counts;
            for (size_t frames = 0; frames <= 40; ++frames) counts.push_back(frames);
            counts.insert(counts.end(), {full - 1, full});
            for (size_t frames : counts) {
                SCOPED_TRACE(testing::Message() << channels << "ch " << bits << "-bit " << frames << " frames");
                Bytes expected;
                Bytes got;
                if (bits == 16) {
                    std::vector<std::vector<int16_t>> ch(static_cast<size_t>(channels), std::vector<int16_t>(full * 2));
                    for (auto& c : ch)
                        for (auto& v : c) v = static_cast<int16_t>(rng());
                    for (size_t f = 0; f < frames; ++f)
                        for (auto& c : ch)
                            for (int k = 0; k < 2; ++k) {
                                const auto u = static_cast<uint16_t>(c[2 * f + static_cast<size_t>(k)]);
                                expected.push_back(static_cast<uint8_t>(u));
                                expected.push_back(static_cast<uint8_t>(u >> 8));
                            }
                    got = layout16(ch, frames);
                } else {
                    std::vector<std::vector<int32_t>> ch(static_cast<size_t>(channels), std::vector<int32_t>(full * 2));
                    for (auto& c : ch)
                        for (auto& v : c) v = static_cast<int32_t>(rng());
                    for (size_t f = 0; f < frames; ++f)
                        for (auto& c : ch)
                            for (int k = 0; k < 2; ++k) {
                                const auto u = static_cast<uint32_t>(c[2 * f + static_cast<size_t>(k)]);
                                expected.push_back(static_cast<uint8_t>(u >> 8));
                                expected.push_back(static_cast<uint8_t>(u >> 16));
                                expected.push_back(static_cast<uint8_t>(u >> 24));
                            }
                    got = layout24(ch, frames);
                    // The portable path, which processors without vector
                    // instructions take, gives the same bytes.
                    const int32_t* ptrs[2] = {ch[0].data(), channels > 1 ? ch[1].data() : nullptr};
                    Bytes scalar(got.size());
                    sample_layout::layout24_scalar(ptrs, channels, frames, scalar.data());
                    EXPECT_EQ(scalar, expected);
                }
                ASSERT_EQ(got.size(), frames * sample_layout::frame_bytes(channels, bits));
                EXPECT_EQ(got, expected);
            }
        }
    }
}

}  // namespace
