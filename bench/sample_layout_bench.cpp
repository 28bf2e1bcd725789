// Re-layout of one full read (16 USB packets, 65,280 bytes in file layout)
// into file layout, per channel count and sample width, beside memcpy of the
// same number of bytes. Throughput is counted in file-layout bytes.
//
// The reader thread has to keep up with the receiver at 100 MHz bandwidth:
// 400, 600, 800 and 1200 MB/s for 1ch16, 1ch24, 2ch16 and 2ch24.
//
// The 24-bit re-layout twice: BM_Layout with the vector instructions the
// processor has, BM_Layout24Scalar with plain integer operations (what
// processors without them run). BM_ReaderBlock24: what the reader does per
// block with a queue of blocks in flight, either a fresh heap block and the
// scalar re-layout, or a recycled block from the pool and the vector one.
// BM_ReaderBursts24: the same with the blocks coming back in bursts, as when
// the window's data poll hands the writer everything queued since the last
// tick: up to `burst` blocks out, then all of them back at once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "sample_layout.h"

namespace {

constexpr size_t kPacketPayloadBytes = 4080;
constexpr size_t kPacketsPerRead = 16;

struct Input {
    int channels;
    int iq_bits;
    size_t frames;
    std::vector<int32_t> storage[2];
    const void* buffers[2];

    Input(int ch, int bits) : channels(ch), iq_bits(bits) {
        frames = kPacketPayloadBytes / sample_layout::frame_bytes(ch, bits) * kPacketsPerRead;
        for (int c = 0; c < ch; ++c) {
            // Two values per frame; int32 storage is large enough for int16 too.
            storage[c].resize(frames * 2);
            for (size_t i = 0; i < storage[c].size(); ++i)
                storage[c][i] = static_cast<int32_t>((i * 2654435761u + static_cast<size_t>(c)) << 8);
            buffers[c] = storage[c].data();
        }
    }
    size_t bytes() const { return frames * sample_layout::frame_bytes(channels, iq_bits); }
};

// Re-layout into a reused output buffer.
void BM_Layout(benchmark::State& state) {
    Input in(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<uint8_t> out(in.bytes());
    for (auto _ : state) {
        sample_layout::to_file_layout(in.buffers, in.channels, in.iq_bits, in.frames, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes()));
}

// What the reader does per block: a fresh (uninitialised) block, then the
// re-layout into it.
void BM_LayoutNewBlock(benchmark::State& state) {
    Input in(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        ByteBlock block;
        block.resize(in.bytes());
        sample_layout::to_file_layout(in.buffers, in.channels, in.iq_bits, in.frames, block.data());
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes()));
}

void BM_Layout24Scalar(benchmark::State& state) {
    Input in(static_cast<int>(state.range(0)), 24);
    std::vector<uint8_t> out(in.bytes());
    const auto* const* buffers = reinterpret_cast<const int32_t* const*>(in.buffers);
    for (auto _ : state) {
        sample_layout::layout24_scalar(buffers, in.channels, in.frames, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes()));
}

// Blocks in flight between the reader and the writer, as in a queue that a
// poll every few ms empties.
constexpr size_t kBlocksInFlight = 128;

void BM_ReaderBlock24(benchmark::State& state) {
    Input in(static_cast<int>(state.range(0)), 24);
    const bool pooled = state.range(1) != 0;
    auto pool = BlockPool::create(in.bytes(), uint64_t{1} << 30);
    const auto* const* buffers = reinterpret_cast<const int32_t* const*>(in.buffers);
    std::deque<ByteBlock> queue;
    for (auto _ : state) {
        ByteBlock block;
        if (pooled) {
            block = std::move(pool->acquire().value());
            sample_layout::layout24(buffers, in.channels, in.frames, block.data());
        } else {
            block.resize(in.bytes());
            sample_layout::layout24_scalar(buffers, in.channels, in.frames, block.data());
        }
        queue.push_back(std::move(block));
        if (queue.size() > kBlocksInFlight) queue.pop_front();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes()));
}

void BM_ReaderBursts24(benchmark::State& state) {
    Input in(2, 24);
    const size_t burst = static_cast<size_t>(state.range(0));
    auto pool = BlockPool::create(in.bytes(), uint64_t{1} << 30);
    const auto* const* buffers = reinterpret_cast<const int32_t* const*>(in.buffers);
    std::vector<ByteBlock> queue;
    queue.reserve(burst);
    for (auto _ : state) {
        ByteBlock block = std::move(pool->acquire().value());
        sample_layout::layout24(buffers, in.channels, in.frames, block.data());
        queue.push_back(std::move(block));
        if (queue.size() == burst) queue.clear();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes()));
}

void BM_Memcpy(benchmark::State& state) {
    const size_t n = kPacketPayloadBytes * kPacketsPerRead;
    std::vector<uint8_t> src(n, 0x5A), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void layouts(benchmark::internal::Benchmark* b) {
    b->ArgNames({"channels", "bits"});
    for (int ch : {1, 2})
        for (int bits : {16, 24}) b->Args({ch, bits});
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Layout)->Apply(layouts);
BENCHMARK(BM_LayoutNewBlock)->Apply(layouts);
BENCHMARK(BM_Layout24Scalar)->ArgName("channels")->Arg(1)->Arg(2);
BENCHMARK(BM_ReaderBlock24)->ArgNames({"channels", "pooled"})->Args({1, 0})->Args({1, 1})->Args({2, 0})->Args({2, 1});

BENCHMARK(BM_ReaderBursts24)->ArgName("burst")->Arg(100)->Arg(500)->Arg(1500);

BENCHMARK_MAIN();
