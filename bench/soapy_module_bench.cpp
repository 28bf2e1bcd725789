// Throughput of the TQV650 SoapySDR module's whole receive path, loaded through
// the real SoapySDR: the simulated receiver completes every transfer at once
// with pre-built packets, the acquisition thread copies payloads into the
// ring, and one reading thread calls readStream. Reported as receiver payload
// bytes per second (the receiver's USB bridge carries about 400 MB/s), beside
// memcpy of the same bytes. The simulator computes every sample of every
// packet, so the wall-clock figure is bounded by it; the CPU-time figure is
// the reading thread's own cost.
#include "sim/tqv650_sim.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Modules.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kPacketsPerRead = 16;  // what the application asks for

void moduleRead(benchmark::State& state, const char* format, int channels) {
    tqvsim::reset();
    tqvsim::ReceiverConfig config;
    config.mode = tqvsim::Mode::free_running;
    tqvsim::add_receiver(config);
    SoapySDR::Device* device = nullptr;
    try {
        device = SoapySDR::Device::make("driver=tqv650");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    device->writeSetting("dsp_mode", channels == 2 ? "SEPARATE" : "ADC1");
    device->writeSetting("iq_bits", "16");
    std::vector<size_t> list = channels == 2 ? std::vector<size_t>{0, 1} : std::vector<size_t>{0};
    auto* stream = device->setupStream(SOAPY_SDR_RX, format, list);
    const size_t framesPerPacket = 4080 / size_t(4 * channels);
    const size_t frames = kPacketsPerRead * framesPerPacket;
    const size_t sampleBytes = std::string(format) == SOAPY_SDR_CS16 ? 4 : 8;
    std::vector<std::vector<uint8_t>> out(size_t(channels), std::vector<uint8_t>(frames * sampleBytes));
    std::vector<void*> buffs;
    for (auto& o : out) buffs.push_back(o.data());
    device->activateStream(stream);

    int flags = 0;
    long long timeNs = 0;
    int64_t delivered = 0;
    int64_t overflows = 0;
    for (auto _ : state) {
        const int r = device->readStream(stream, buffs.data(), frames, flags, timeNs, 1000000);
        if (r > 0)
            delivered += r;
        else if (r == SOAPY_SDR_OVERFLOW)
            ++overflows;
        benchmark::DoNotOptimize(out[0].data());
    }
    state.SetBytesProcessed(delivered * 4 * channels);
    state.counters["overflows"] = double(overflows);
    device->deactivateStream(stream);
    device->closeStream(stream);
    SoapySDR::Device::unmake(device);
}

void memcpySameBytes(benchmark::State& state) {
    const size_t bytes = kPacketsPerRead * 4080;
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

}  // namespace

// Wall-clock rate of the whole path (bounded by how fast the simulator makes
// packets), then the reading thread's own CPU time per byte (what readStream
// itself can sustain).
#define TQV_MODULE_BENCH(name, format, channels)                                  \
    BENCHMARK_CAPTURE(moduleRead, name##_wall, format, channels)                  \
        ->UseRealTime()                                                           \
        ->MinTime(1.0);                                                           \
    BENCHMARK_CAPTURE(moduleRead, name##_reader_cpu, format, channels)->MinTime(1.0)
TQV_MODULE_BENCH(CS16_1ch, SOAPY_SDR_CS16, 1);
TQV_MODULE_BENCH(CS16_2ch, SOAPY_SDR_CS16, 2);
TQV_MODULE_BENCH(CF32_1ch, SOAPY_SDR_CF32, 1);
TQV_MODULE_BENCH(CF32_2ch, SOAPY_SDR_CF32, 2);
BENCHMARK(memcpySameBytes);

int main(int argc, char** argv) {
    setenv("SOAPY_SDR_PLUGIN_PATH", TQV_SIM_MODULE_DIR, 1);
    SoapySDR::setLogLevel(SOAPY_SDR_WARNING);  // no line per loss report
    SoapySDR::loadModules();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
