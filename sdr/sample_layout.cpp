#include "sample_layout.h"

#include <bit>
#include <cstring>

namespace sample_layout {
namespace {

constexpr bool little_endian = std::endian::native == std::endian::little;

// Stores w as four little-endian bytes.
inline void store_le32(uint8_t* out, uint32_t w) {
    if constexpr (!little_endian) w = __builtin_bswap32(w);
    std::memcpy(out, &w, sizeof w);
}

// Stores the upper three bytes of v, least significant first.
inline void store24(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 24);
}

// Packs the upper three bytes of four values into twelve bytes.
inline void pack4(uint8_t* out, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    a &= 0xFFFFFF00u;
    b &= 0xFFFFFF00u;
    c &= 0xFFFFFF00u;
    d &= 0xFFFFFF00u;
    store_le32(out, (a >> 8) | (b << 16));
    store_le32(out + 4, (b >> 16) | (c << 8));
    store_le32(out + 8, (c >> 24) | d);
}

// One 16-bit I/Q pair as four bytes, little-endian.
inline uint32_t pair16(const int16_t* p) {
    const uint32_t i = static_cast<uint16_t>(p[0]);
    const uint32_t q = static_cast<uint16_t>(p[1]);
    return i | (q << 16);
}

}  // namespace

void layout16(const int16_t* const* buffers, int channels, size_t frames, uint8_t* out) {
    if (channels == 1) {
        if constexpr (little_endian) {
            std::memcpy(out, buffers[0], frames * 4);
        } else {
            for (size_t f = 0; f < frames; ++f) store_le32(out + 4 * f, pair16(buffers[0] + 2 * f));
        }
        return;
    }
    const int16_t* ch1 = buffers[0];
    const int16_t* ch2 = buffers[1];
    for (size_t f = 0; f < frames; ++f) {
        if constexpr (little_endian) {
            std::memcpy(out + 8 * f, ch1 + 2 * f, 4);
            std::memcpy(out + 8 * f + 4, ch2 + 2 * f, 4);
        } else {
            store_le32(out + 8 * f, pair16(ch1 + 2 * f));
            store_le32(out + 8 * f + 4, pair16(ch2 + 2 * f));
        }
    }
}

void layout24(const int32_t* const* buffers, int channels, size_t frames, uint8_t* out) {
    if (channels == 1) {
        const int32_t* in = buffers[0];
        const size_t values = frames * 2;
        size_t i = 0;
        for (; i + 4 <= values; i += 4, out += 12)
            pack4(out, static_cast<uint32_t>(in[i]), static_cast<uint32_t>(in[i + 1]),
                  static_cast<uint32_t>(in[i + 2]), static_cast<uint32_t>(in[i + 3]));
        for (; i < values; ++i, out += 3) store24(out, static_cast<uint32_t>(in[i]));
        return;
    }
    const int32_t* ch1 = buffers[0];
    const int32_t* ch2 = buffers[1];
    for (size_t f = 0; f < frames; ++f, out += 12)
        pack4(out, static_cast<uint32_t>(ch1[2 * f]), static_cast<uint32_t>(ch1[2 * f + 1]),
              static_cast<uint32_t>(ch2[2 * f]), static_cast<uint32_t>(ch2[2 * f + 1]));
}

void to_file_layout(const void* const* buffers, int channels, int iq_bits, size_t frames,
                    uint8_t* out) {
    if (iq_bits == 16)
        layout16(reinterpret_cast<const int16_t* const*>(buffers), channels, frames, out);
    else
        layout24(reinterpret_cast<const int32_t* const*>(buffers), channels, frames, out);
}

}  // namespace sample_layout
