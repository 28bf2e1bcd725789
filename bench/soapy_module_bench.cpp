// Throughput of the TQV650 SoapySDR module's whole receive path, loaded through
// the real SoapySDR: the simulated receiver runs free with pre-built packets
// (each packet is a copy of one of a few pre-computed ones with its sequence
// number and trailer written in), the pipe layer's event thread completes the
// transfers, the acquisition thread copies payloads into the ring, and one
// reading thread calls readStream. Reported as receiver payload bytes per
// second (the receiver's USB bridge carries about 400 MB/s), beside memcpy of
// the same bytes.
//
// The receiver runs free: when the reading thread is the slower side, the
// ring fills up and packets are dropped (counted in `overflows`); the figure
// is then what the reader sustains. The wall-clock figure is the whole path;
// the CPU-time figure is the reading thread's own cost per byte.
//
// A device stays open from one run of a benchmark to the next (the library
// runs each several times); a new one is warmed up by reading the ring round
// twice, so that first-touch page faults of the ring do not count.
#include "sim/tqv650_sim.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Modules.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kPacketsPerRead = 16;       // what the application asks for
constexpr int64_t kWarmUpBytes = 256 << 20;  // twice the default ring

// Loss reports (level SSI, printed whatever the log level) are not printed: a
// free-running receiver outpaces a slow reader all the time (they show in the
// `overflows` counter).
void logHandler(const SoapySDRLogLevel level, const char* message) {
    if (level <= SOAPY_SDR_WARNING) std::fprintf(stderr, "[SoapySDR] %s\n", message);
}

// One open device with an active stream in one format and channel count.
struct Session {
    std::string format;
    int channels = 0;
    SoapySDR::Device* device = nullptr;
    SoapySDR::Stream* stream = nullptr;
    std::vector<std::vector<uint8_t>> out;
    std::vector<void*> buffs;
    size_t frames = 0;  // per read

    void close() {
        if (device == nullptr) return;
        device->deactivateStream(stream);
        device->closeStream(stream);
        SoapySDR::Device::unmake(device);
        device = nullptr;
        stream = nullptr;
    }

    // One read; the frames delivered, 0 on a time-out, -1 on a loss report.
    int read() {
        int flags = 0;
        long long timeNs = 0;
        const int r = device->readStream(stream, buffs.data(), frames, flags, timeNs, 1000000);
        if (r > 0) return r;
        return r == SOAPY_SDR_OVERFLOW ? -1 : 0;
    }
};

Session session;

// The session for format and channels; opens, activates and warms up a new
// device when the last one was for another case. Returns an error text.
std::string useSession(const char* format, int channels) {
    if (session.device != nullptr && session.format == format && session.channels == channels) return {};
    session.close();
    tqvsim::reset();
    tqvsim::ReceiverConfig config;
    config.mode = tqvsim::Mode::free_running;
    config.prebuilt = true;  // the generator copies packets, it does not compute them
    tqvsim::add_receiver(config);
    try {
        session.device = SoapySDR::Device::make("driver=tqv650");
        session.device->writeSetting("dsp_mode", channels == 2 ? "SEPARATE" : "ADC1");
        session.device->writeSetting("iq_bits", "16");
        std::vector<size_t> list = channels == 2 ? std::vector<size_t>{0, 1} : std::vector<size_t>{0};
        session.stream = session.device->setupStream(SOAPY_SDR_RX, format, list);
    } catch (const std::exception& e) {
        if (session.device != nullptr) SoapySDR::Device::unmake(session.device);
        session.device = nullptr;
        return e.what();
    }
    session.format = format;
    session.channels = channels;
    session.frames = kPacketsPerRead * (4080 / size_t(4 * channels));
    const size_t sampleBytes = session.format == SOAPY_SDR_CS16 ? 4 : 8;
    session.out.assign(size_t(channels), std::vector<uint8_t>(session.frames * sampleBytes));
    session.buffs.clear();
    for (auto& o : session.out) session.buffs.push_back(o.data());
    if (session.device->activateStream(session.stream) != 0) {
        session.close();
        return "activateStream failed";
    }
    for (int64_t bytes = 0; bytes < kWarmUpBytes;) {
        const int r = session.read();
        if (r == 0) return "no data while warming up";
        if (r > 0) bytes += int64_t(r) * 4 * channels;
    }
    return {};
}

void moduleRead(benchmark::State& state, const char* format, int channels) {
    const std::string error = useSession(format, channels);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The ring filled up while nobody read: take that loss report first.
    while (session.read() < 0) {
    }
    int64_t delivered = 0;
    int64_t overflows = 0;
    int64_t timeouts = 0;
    for (auto _ : state) {
        const int r = session.read();
        if (r > 0)
            delivered += r;
        else if (r < 0)
            ++overflows;
        else
            ++timeouts;
        benchmark::DoNotOptimize(session.out[0].data());
    }
    state.SetBytesProcessed(delivered * 4 * channels);
    state.counters["overflows"] = double(overflows);
    if (timeouts != 0) state.SkipWithError("read timed out");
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

// Wall-clock rate of the whole path, then the reading thread's own CPU time
// per byte (what readStream itself can sustain).
#define TQV_MODULE_BENCH(name, format, channels)                                               \
    BENCHMARK_CAPTURE(moduleRead, name##_wall, format, channels)->UseRealTime()->MinTime(1.0); \
    BENCHMARK_CAPTURE(moduleRead, name##_reader_cpu, format, channels)->MinTime(1.0)
TQV_MODULE_BENCH(CS16_1ch, SOAPY_SDR_CS16, 1);
TQV_MODULE_BENCH(CS16_2ch, SOAPY_SDR_CS16, 2);
TQV_MODULE_BENCH(CF32_1ch, SOAPY_SDR_CF32, 1);
TQV_MODULE_BENCH(CF32_2ch, SOAPY_SDR_CF32, 2);
BENCHMARK(memcpySameBytes);

int main(int argc, char** argv) {
    setenv("SOAPY_SDR_PLUGIN_PATH", TQV_SIM_MODULE_DIR, 1);
    SoapySDR::registerLogHandler(logHandler);
    SoapySDR::loadModules();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    session.close();
    benchmark::Shutdown();
    return 0;
}
