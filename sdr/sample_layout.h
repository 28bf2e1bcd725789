// Re-layout of the receiver's per-channel sample buffers into the byte
// layout of the recording files.
//
// SoapySDR delivers one buffer per channel, each holding I, Q per frame in
// the host's byte order: signed 16-bit values ("CS16") for 16-bit data and
// signed 32-bit values ("CS32") for 24-bit data, the 24-bit sample sitting in
// the upper three bytes. The files hold signed little-endian values, 2 or 3
// bytes each, I then Q, and with two channels one CH1 I/Q pair followed by
// one CH2 I/Q pair per frame.
//
// These functions copy each sample exactly once, straight into the output.
// In the one-channel 16-bit layout CS16 already is the file layout on a
// little-endian host (direct_read()): the reader reads straight into the
// block.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "block_pool.h"

namespace sample_layout {

// Size of one frame in file layout: channels x 2 values x (bits / 8) bytes.
constexpr size_t frame_bytes(int channels, int iq_bits) {
    return static_cast<size_t>(channels) * 2u * static_cast<size_t>(iq_bits / 8);
}

// True when the stream's buffer for this layout is the file layout itself.
constexpr bool direct_read(int channels, int iq_bits) {
    return channels == 1 && iq_bits == 16 && std::endian::native == std::endian::little;
}

// 16-bit data: `channels` (1 or 2) buffers of `frames` I/Q pairs of int16.
// Writes frames x channels x 4 bytes to `out`.
void layout16(const int16_t* const* buffers, int channels, size_t frames, uint8_t* out);

// 24-bit data: `channels` (1 or 2) buffers of `frames` I/Q pairs of int32
// holding the sample in their upper three bytes (the lowest byte is
// dropped). Writes frames x channels x 6 bytes to `out`.
void layout24(const int32_t* const* buffers, int channels, size_t frames, uint8_t* out);
// The same with plain integer operations only, on any processor (layout24
// uses vector instructions where the processor has them).
void layout24_scalar(const int32_t* const* buffers, int channels, size_t frames, uint8_t* out);

// Dispatch on the sample width: `buffers` point at int16 values for 16 bits
// and at int32 values otherwise. Writes frame_bytes(channels, iq_bits) x
// frames bytes to `out`.
void to_file_layout(const void* const* buffers, int channels, int iq_bits, size_t frames, uint8_t* out);

}  // namespace sample_layout
