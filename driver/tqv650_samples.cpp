// Sample conversion of the driver core: frames as the receiver sends them
// (16- or 24-bit little-endian samples, I then Q, channel after channel) into
// the caller's buffers, one per output, in one of the stream formats.
//
// 24-bit frames take vector instructions (AVX2) where the processor has them;
// the plain code is both the fallback and the reference that the vector code
// must match bit for bit. Only the vector functions themselves are compiled
// for AVX2, so the module still loads and runs on a processor without it.
#include "tqv650_core_internal.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tqv650_detail {

namespace {

template <int B>
inline int32_t load_sample(const uint8_t* p) {
    if constexpr (B == 2) {
        int16_t v;
        memcpy(&v, p, 2);
        return v;
    } else {
        const uint32_t u =
            static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
        return static_cast<int32_t>(u << 8) >> 8;
    }
}

template <int B, int32_t FORMAT>
inline void store(void* out, uint64_t index, int32_t v) {
    if constexpr (FORMAT == TQV650_FORMAT_CF32) {
        constexpr float scale = B == 2 ? 1.0f / 32768.0f : 1.0f / 8388608.0f;
        static_cast<float*>(out)[index] = static_cast<float>(v) * scale;
    } else if constexpr (FORMAT == TQV650_FORMAT_CS32) {
        static_cast<int32_t*>(out)[index] = static_cast<int32_t>(static_cast<uint32_t>(v) << (B == 2 ? 16 : 8));
    } else {
        static_cast<int16_t*>(out)[index] = static_cast<int16_t>(B == 2 ? v : v >> 8);
    }
}

// One output: samples I, Q of the channel at byte offset within each frame.
template <int B, int32_t FORMAT>
void convert_output(const uint8_t* src, uint64_t frames, uint32_t frame_bytes, uint32_t offset, void* out,
                    uint64_t first) {
    const uint64_t base = first * 2;
    if (frame_bytes == 2 * B) {
        // One channel: the source is a plain run of samples.
        if constexpr (B == 2 && FORMAT == TQV650_FORMAT_CS16) {
            memcpy(static_cast<int16_t*>(out) + base, src, frames * 4);
        } else {
            const uint64_t samples = frames * 2;
            for (uint64_t i = 0; i < samples; ++i) store<B, FORMAT>(out, base + i, load_sample<B>(src + i * B));
        }
        return;
    }
    const uint8_t* p = src + offset;
    for (uint64_t f = 0; f < frames; ++f, p += frame_bytes) {
        store<B, FORMAT>(out, base + 2 * f, load_sample<B>(p));
        store<B, FORMAT>(out, base + 2 * f + 1, load_sample<B>(p + B));
    }
}

template <int B>
void convert_width(const uint8_t* src, uint64_t frames, uint32_t frame_bytes, uint32_t offset, int32_t format,
                   void* out, uint64_t first) {
    switch (format) {
        case TQV650_FORMAT_CF32:
            convert_output<B, TQV650_FORMAT_CF32>(src, frames, frame_bytes, offset, out, first);
            break;
        case TQV650_FORMAT_CS32:
            convert_output<B, TQV650_FORMAT_CS32>(src, frames, frame_bytes, offset, out, first);
            break;
        case TQV650_FORMAT_CS16:
            convert_output<B, TQV650_FORMAT_CS16>(src, frames, frame_bytes, offset, out, first);
            break;
        default:
            break;
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define TQV_CONVERT24_AVX2 1

// Four 24-bit samples from the first twelve bytes of each 128-bit half, as
// 32-bit values with the sample in the upper three bytes (the CS32 form).
__attribute__((target("avx2"))) inline __m256i widen24(__m256i v) {
    const __m256i upper3 = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                                            5, -1, 6, 7, 8, -1, 9, 10, 11);
    return _mm256_shuffle_epi8(v, upper3);
}

// Stores eight values, given in the CS32 form, at out[index] in the format.
template <int32_t FORMAT>
__attribute__((target("avx2"))) inline void store8(void* out, uint64_t index, __m256i v) {
    if constexpr (FORMAT == TQV650_FORMAT_CF32) {
        const __m256 scale = _mm256_set1_ps(1.0f / 8388608.0f);
        const __m256 values = _mm256_cvtepi32_ps(_mm256_srai_epi32(v, 8));
        _mm256_storeu_ps(static_cast<float*>(out) + index, _mm256_mul_ps(values, scale));
    } else if constexpr (FORMAT == TQV650_FORMAT_CS32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(static_cast<int32_t*>(out) + index), v);
    } else {
        // The upper 16 bits of each value, packed within each half; then the
        // two halves' first eight bytes together.
        const __m256i upper = _mm256_srai_epi32(v, 16);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(upper, upper), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<int16_t*>(out) + index),
                         _mm256_castsi256_si128(packed));
    }
}

// One channel: eight samples per 32-byte load, whose 128-bit halves are
// moved to start at bytes 0 and 12. Each load reads eight bytes beyond the
// 24 it converts, so the last frames go the plain way.
template <int32_t FORMAT>
__attribute__((target("avx2"))) void convert24_one_avx2(const uint8_t* src, uint64_t frames, void* out,
                                                        uint64_t first) {
    const __m256i halves = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const uint64_t bytes = frames * 6;
    uint64_t f = 0;
    for (; f * 6 + 32 <= bytes; f += 4) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + f * 6));
        store8<FORMAT>(out, (first + f) * 2, widen24(_mm256_permutevar8x32_epi32(raw, halves)));
    }
    convert_output<3, FORMAT>(src + f * 6, frames - f, 6, 0, out, first + f);
}

// Two channels: four frames at a time, frames f and f+2 in one vector and
// f+1 and f+3 in the other, each 128-bit half holding CH1 I, Q, CH2 I, Q of
// one frame; the low 64 bits of the halves are CH1's pairs, the high ones
// CH2's, and interleaving the two vectors puts each channel's four frames in
// order. Each 16-byte load reads four bytes beyond its frame, so the last
// frame goes the plain way.
template <int32_t FORMAT>
__attribute__((target("avx2"))) void convert24_two_avx2(const uint8_t* src, uint64_t frames, void* const* outputs,
                                                        uint64_t first, const int32_t* map, int32_t output_count) {
    uint64_t f = 0;
    for (; f + 5 <= frames; f += 4) {
        const uint8_t* p = src + f * 12;
        const __m256i a =
            widen24(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 24), reinterpret_cast<const __m128i*>(p)));
        const __m256i b = widen24(
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 36), reinterpret_cast<const __m128i*>(p + 12)));
        const __m256i channel[2] = {_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b)};
        for (int32_t k = 0; k < output_count; ++k) store8<FORMAT>(outputs[k], (first + f) * 2, channel[map[k] != 0]);
    }
    for (int32_t k = 0; k < output_count; ++k)
        convert_output<3, FORMAT>(src + f * 12, frames - f, 12, static_cast<uint32_t>(map[k]) * 6, outputs[k],
                                  first + f);
}

template <int32_t FORMAT>
__attribute__((target("avx2"))) void convert24_avx2(const uint8_t* src, uint64_t frames, int32_t channels,
                                                    void* const* outputs, uint64_t first, const int32_t* map,
                                                    int32_t output_count) {
    if (channels == 1) {
        for (int32_t k = 0; k < output_count; ++k) convert24_one_avx2<FORMAT>(src, frames, outputs[k], first);
    } else {
        convert24_two_avx2<FORMAT>(src, frames, outputs, first, map, output_count);
    }
}

const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

void convert_frames_scalar(const uint8_t* src, uint64_t frames, int32_t channels, int32_t iq_bits, int32_t format,
                           void* const* outputs, uint64_t first_index, const int32_t* map, int32_t output_count) {
    const uint32_t b = iq_bits == 16 ? 2 : 3;
    const uint32_t frame_bytes = b * 2 * static_cast<uint32_t>(channels);
    for (int32_t k = 0; k < output_count; ++k) {
        const uint32_t offset = static_cast<uint32_t>(map[k]) * 2 * b;
        if (b == 2)
            convert_width<2>(src, frames, frame_bytes, offset, format, outputs[k], first_index);
        else
            convert_width<3>(src, frames, frame_bytes, offset, format, outputs[k], first_index);
    }
}

void convert_frames(const uint8_t* src, uint64_t frames, int32_t channels, int32_t iq_bits, int32_t format,
                    void* const* outputs, uint64_t first_index, const int32_t* map, int32_t output_count) {
#if defined(TQV_CONVERT24_AVX2)
    // The shuffles pick bytes by their place in memory: little-endian only,
    // which every x86 is.
    if (iq_bits != 16 && has_avx2) {
        switch (format) {
            case TQV650_FORMAT_CF32:
                convert24_avx2<TQV650_FORMAT_CF32>(src, frames, channels, outputs, first_index, map, output_count);
                return;
            case TQV650_FORMAT_CS32:
                convert24_avx2<TQV650_FORMAT_CS32>(src, frames, channels, outputs, first_index, map, output_count);
                return;
            case TQV650_FORMAT_CS16:
                convert24_avx2<TQV650_FORMAT_CS16>(src, frames, channels, outputs, first_index, map, output_count);
                return;
            default:
                return;
        }
    }
#endif
    convert_frames_scalar(src, frames, channels, iq_bits, format, outputs, first_index, map, output_count);
}

}  // namespace tqv650_detail
