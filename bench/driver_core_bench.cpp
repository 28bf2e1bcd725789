// Read path of the driver core on one thread: pre-built data packets (only
// the sequence number stamped per packet) are processed into the host ring
// the way the acquisition thread does it, then read out converted, per output
// format and sample layout. Reported beside a plain memcpy of the same
// payload bytes. Throughput is counted in payload bytes (what arrives over
// USB as samples).
//
// BM_Convert24: the conversion alone of one read's worth of 24-bit frames
// (16 packets' payload, one run in the ring) into both outputs, per format
// and channel count, with the vector instructions the processor has
// (vector:1) and with the plain code (vector:0, what processors without them
// run).
#include "tqv650_core_internal.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace tqv650_detail;

namespace {

constexpr uint32_t PACKETS_PER_TRANSFER = 16;
constexpr uint32_t TRANSFER_BYTES = PACKETS_PER_TRANSFER * TQV650_PACKET_BYTES;

std::vector<uint8_t> build_transfer() {
    std::vector<uint8_t> data(TRANSFER_BYTES);
    uint32_t x = 0x12345678;
    for (uint32_t p = 0; p < PACKETS_PER_TRANSFER; ++p) {
        uint8_t* packet = data.data() + p * TQV650_PACKET_BYTES;
        for (uint32_t i = 4; i < 4084; ++i) {
            x = x * 1664525u + 1013904223u;
            packet[i] = static_cast<uint8_t>(x >> 24);
        }
        packet[4084] = 45;
    }
    return data;
}

inline void stamp(std::vector<uint8_t>& data, uint32_t& sequence) {
    for (uint32_t p = 0; p < PACKETS_PER_TRANSFER; ++p, ++sequence)
        memcpy(data.data() + p * TQV650_PACKET_BYTES, &sequence, 4);
}

// Args: output format, iq_bits, channels.
void BM_CoreReadPath(benchmark::State& state) {
    const int32_t format = static_cast<int32_t>(state.range(0));
    const int32_t iq_bits = static_cast<int32_t>(state.range(1));
    const int32_t channels = static_cast<int32_t>(state.range(2));

    tqv650_context* ctx = new tqv650_context();
    if (ring_allocate(ctx, 4u << 20) != TQV650_OK) {
        state.SkipWithError("ring");
        return;
    }
    static int fake_device;
    ctx->usb = reinterpret_cast<ft_handle*>(&fake_device);
    ctx->running.store(1);
    tqv650_set_stream_format(ctx, channels, iq_bits);
    ctx->streaming.store(1);

    const uint32_t frame_bytes = static_cast<uint32_t>(iq_bits / 8 * 2 * channels);
    const int32_t frames = static_cast<int32_t>(PACKETS_PER_TRANSFER * TQV650_PAYLOAD_BYTES / frame_bytes);
    const size_t position = format == TQV650_FORMAT_CS16 ? 4 : 8;
    std::vector<uint8_t> out0(frames * position), out1(frames * position);
    void* outputs[2] = {out0.data(), out1.data()};
    std::vector<uint8_t> transfer = build_transfer();
    uint32_t sequence = 0;
    tqv650_read_status status{};

    for (auto _ : state) {
        stamp(transfer, sequence);
        process_transfer(ctx, transfer.data(), TRANSFER_BYTES);
        int32_t left = frames;
        while (left > 0) {
            int32_t n = tqv650_read(ctx, outputs, left, format, 0, &status);
            if (n <= 0) break;
            left -= n;
        }
        benchmark::DoNotOptimize(out0.data());
        benchmark::DoNotOptimize(out1.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PACKETS_PER_TRANSFER * TQV650_PAYLOAD_BYTES);
    ctx->usb = nullptr;
    tqv650_close(ctx);
}

// Args: output format, channels, vector.
void BM_Convert24(benchmark::State& state) {
    const int32_t format = static_cast<int32_t>(state.range(0));
    const int32_t channels = static_cast<int32_t>(state.range(1));
    const bool vector = state.range(2) != 0;
    const uint64_t frames = PACKETS_PER_TRANSFER * TQV650_PAYLOAD_BYTES / (6 * static_cast<uint32_t>(channels));
    std::vector<uint8_t> src = build_transfer();
    src.resize(frames * 6 * static_cast<uint32_t>(channels));
    const size_t position = format == TQV650_FORMAT_CS16 ? 4 : 8;
    std::vector<uint8_t> out0(frames * position), out1(frames * position);
    void* outputs[2] = {out0.data(), out1.data()};
    const int32_t map[2] = {0, channels - 1};
    for (auto _ : state) {
        if (vector)
            convert_frames(src.data(), frames, channels, 24, format, outputs, 0, map, channels);
        else
            convert_frames_scalar(src.data(), frames, channels, 24, format, outputs, 0, map, channels);
        benchmark::DoNotOptimize(out0.data());
        benchmark::DoNotOptimize(out1.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// The same payload bytes copied once with memcpy, for comparison.
void BM_MemcpyPayload(benchmark::State& state) {
    std::vector<uint8_t> transfer = build_transfer();
    std::vector<uint8_t> out(PACKETS_PER_TRANSFER * TQV650_PAYLOAD_BYTES);
    for (auto _ : state) {
        for (uint32_t p = 0; p < PACKETS_PER_TRANSFER; ++p)
            memcpy(out.data() + p * TQV650_PAYLOAD_BYTES, transfer.data() + p * TQV650_PACKET_BYTES + 4,
                   TQV650_PAYLOAD_BYTES);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PACKETS_PER_TRANSFER * TQV650_PAYLOAD_BYTES);
}

}  // namespace

BENCHMARK(BM_MemcpyPayload);
BENCHMARK(BM_CoreReadPath)
    ->ArgNames({"format", "bits", "channels"})
    ->Args({TQV650_FORMAT_CS16, 16, 1})
    ->Args({TQV650_FORMAT_CF32, 16, 1})
    ->Args({TQV650_FORMAT_CS32, 16, 1})
    ->Args({TQV650_FORMAT_CS16, 24, 1})
    ->Args({TQV650_FORMAT_CF32, 24, 1})
    ->Args({TQV650_FORMAT_CS32, 24, 1})
    ->Args({TQV650_FORMAT_CS16, 16, 2})
    ->Args({TQV650_FORMAT_CF32, 16, 2})
    ->Args({TQV650_FORMAT_CS16, 24, 2})
    ->Args({TQV650_FORMAT_CF32, 24, 2})
    ->Args({TQV650_FORMAT_CS32, 24, 2});

void convert24_cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"format", "channels", "vector"});
    for (int64_t format : {TQV650_FORMAT_CS16, TQV650_FORMAT_CF32, TQV650_FORMAT_CS32})
        for (int64_t channels : {1, 2})
            for (int64_t vector : {0, 1}) b->Args({format, channels, vector});
}
BENCHMARK(BM_Convert24)->Apply(convert24_cases);

BENCHMARK_MAIN();
