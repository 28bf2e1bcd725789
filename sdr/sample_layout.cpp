#include "sample_layout.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

namespace {

// 24-bit, one channel: `values` values one after another.
void pack_mono(const int32_t* in, size_t values, uint8_t* out) {
    size_t i = 0;
    for (; i + 4 <= values; i += 4, out += 12)
        pack4(out, static_cast<uint32_t>(in[i]), static_cast<uint32_t>(in[i + 1]), static_cast<uint32_t>(in[i + 2]),
              static_cast<uint32_t>(in[i + 3]));
    for (; i < values; ++i, out += 3) store24(out, static_cast<uint32_t>(in[i]));
}

// 24-bit, two channels: one CH1 I/Q pair and one CH2 I/Q pair per frame.
void pack_pairs(const int32_t* ch1, const int32_t* ch2, size_t frames, uint8_t* out) {
    for (size_t f = 0; f < frames; ++f, out += 12)
        pack4(out, static_cast<uint32_t>(ch1[2 * f]), static_cast<uint32_t>(ch1[2 * f + 1]),
              static_cast<uint32_t>(ch2[2 * f]), static_cast<uint32_t>(ch2[2 * f + 1]));
}

void layout24_portable(const int32_t* const* buffers, int channels, size_t frames, uint8_t* out) {
    if (channels == 1)
        pack_mono(buffers[0], frames * 2, out);
    else
        pack_pairs(buffers[0], buffers[1], frames, out);
}

#if defined(__x86_64__) || defined(__i386__)
#define TQV_LAYOUT24_SSSE3 1

// Sixteen bytes of four 32-bit values, upper three bytes of each packed into
// the first twelve, the last four zero.
__attribute__((target("ssse3"))) inline __m128i pack4_ssse3(__m128i v) {
    const __m128i upper3 = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    return _mm_shuffle_epi8(v, upper3);
}

// One 16-byte store per four values, each store's last four bytes
// overwritten by the next one; the last group goes the portable way, so
// that nothing is written past the end.
__attribute__((target("ssse3"))) void layout24_ssse3(const int32_t* const* buffers, int channels, size_t frames,
                                                     uint8_t* out) {
    if (channels == 1) {
        const int32_t* in = buffers[0];
        const size_t values = frames * 2;
        size_t i = 0;
        for (; i + 8 <= values; i += 4, out += 12)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             pack4_ssse3(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
        pack_mono(in + i, values - i, out);
        return;
    }
    const int32_t* ch1 = buffers[0];
    const int32_t* ch2 = buffers[1];
    size_t f = 0;
    for (; f + 2 <= frames; ++f, out += 12) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ch1 + 2 * f));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ch2 + 2 * f));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pack4_ssse3(_mm_unpacklo_epi64(a, b)));
    }
    pack_pairs(ch1 + 2 * f, ch2 + 2 * f, frames - f, out);
}

// Eight values at a time: the same shuffle in both 128-bit halves, then
// the two 12-byte results moved together; one 32-byte store, its last eight
// bytes overwritten by the next one.
__attribute__((target("avx2"))) inline void store8_avx2(uint8_t* out, __m256i v) {
    const __m256i upper3 = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1, 1, 2, 3, 5, 6, 7,
                                            9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    const __m256i together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, upper3), together);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
}

__attribute__((target("avx2"))) void layout24_avx2(const int32_t* const* buffers, int channels, size_t frames,
                                                   uint8_t* out) {
    if (channels == 1) {
        const int32_t* in = buffers[0];
        const size_t values = frames * 2;
        size_t i = 0;
        for (; i + 16 <= values; i += 8, out += 24)
            store8_avx2(out, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
        const int32_t* rest[2] = {in + i, nullptr};
        layout24_ssse3(rest, 1, (values - i) / 2, out);
        return;
    }
    const int32_t* ch1 = buffers[0];
    const int32_t* ch2 = buffers[1];
    size_t f = 0;
    for (; f + 4 <= frames; f += 2, out += 24) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ch1 + 2 * f));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ch2 + 2 * f));
        store8_avx2(out, _mm256_set_m128i(_mm_unpackhi_epi64(a, b), _mm_unpacklo_epi64(a, b)));
    }
    const int32_t* rest[2] = {ch1 + 2 * f, ch2 + 2 * f};
    layout24_ssse3(rest, 2, frames - f, out);
}

const bool has_ssse3 = __builtin_cpu_supports("ssse3");
const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void layout24(const int32_t* const* buffers, int channels, size_t frames, uint8_t* out) {
#if defined(TQV_LAYOUT24_SSSE3)
    // The shuffle picks bytes by their place in memory: little-endian only,
    // which every x86 is.
    if (has_avx2) {
        layout24_avx2(buffers, channels, frames, out);
        return;
    }
    if (has_ssse3) {
        layout24_ssse3(buffers, channels, frames, out);
        return;
    }
#endif
    layout24_portable(buffers, channels, frames, out);
}

void layout24_scalar(const int32_t* const* buffers, int channels, size_t frames, uint8_t* out) {
    layout24_portable(buffers, channels, frames, out);
}

void to_file_layout(const void* const* buffers, int channels, int iq_bits, size_t frames, uint8_t* out) {
    if (iq_bits == 16)
        layout16(reinterpret_cast<const int16_t* const*>(buffers), channels, frames, out);
    else
        layout24(reinterpret_cast<const int32_t* const*>(buffers), channels, frames, out);
}

}  // namespace sample_layout
