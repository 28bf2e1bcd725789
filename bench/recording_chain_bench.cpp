// The whole recording chain at full speed: the simulated receiver (free
// running, or paced at a given byte rate) → SoapySDR and the test module →
// the reader thread → the queue → TQV650Control → IqWriter into a folder on
// tmpfs. Data is polled the way the main window's data timer does it (the
// period adapted so that a tick finds about 100 blocks).
//
// Counters: MB/s written (bytes_per_second), packets lost, the peak queue
// depth seen before a poll, the blocks per poll, and the resident memory
// (peak and at the end). Closed split files are deleted as the recording runs
// so that tmpfs holds little more than the current file.
//
// Arguments: receiver channels (1 or 2), sample width (16 or 24), pace in
// MB/s (0: free running).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "number_text.h"
#include "preferences.h"
#include "tqv650_control.h"
#include "tqv650_sim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kRecordTime = std::chrono::seconds(3);

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
double proc_status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::size_t i = key.size() + 1;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            double v = 0;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9') v = v * 10 + (line[i++] - '0');
            return v;
        }
    }
    return 0;
}

// The main window's data timer: the period at which a tick finds about 100
// blocks, between 1 and 1000 ms, changed only when more than 10 % away.
struct DataTimer {
    double interval_ms = 10;
    double average = -1;
    void adjust(std::size_t n) {
        if (n == 0) return;
        average = average < 0 ? double(n) : average * 0.8 + double(n) * 0.2;
        double wanted = std::max(1.0, std::min(100.0 * interval_ms / average, 1000.0));
        if (std::abs(interval_ms - wanted) / interval_ms > 0.1) interval_ms = std::max(1.0, std::floor(wanted));
    }
};

void RecordingChain(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const int bits = static_cast<int>(state.range(1));
    const double pace_mb = static_cast<double>(state.range(2));
    const std::size_t frame_bytes = static_cast<std::size_t>(channels) * 2 * (bits / 8);

    std::string tmpl = "/dev/shm/recording_chain_bench.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("no tmpfs folder");
        return;
    }
    const fs::path root = tmpl;
    fs::create_directory(root / "home");
    fs::create_directory(root / "out");
    ::setenv("HOME", (root / "home").c_str(), 1);
    preferences::reset_for_tests();
    preferences::set_pref("path", "output_path", (root / "out").string());
    preferences::set_pref("path", "create_sub_folder", false);
    preferences::set_pref("path", "file_format", "Winrad");
    preferences::set_pref("path", "file_split", "Split by size (Gigabytes)");
    preferences::set_pref("path", "file_split_size", "0.25 GB");
    preferences::set_pref("input", "signal_source", channels == 2 ? "HF1+2" : "HF1");
    preferences::set_pref("adc", "data_width", bits == 16 ? "16-bit" : "24-bit");
    preferences::set_pref("adc", "bandwidth_mhz", 50.0);

    std::int64_t lost = 0;
    std::int64_t errors = 0;
    std::size_t peak_queue = 0;
    std::size_t polls = 0, blocks = 0;
    std::int64_t bytes = 0;
    double seconds = 0;

    for (auto _ : state) {
        tqvsim::reset();
        tqvsim::ReceiverConfig config;
        config.mode = tqvsim::Mode::paced;
        config.rate = 2e6;
        // Pre-built payloads: the simulator's own sample generation must not
        // be what limits the chain.
        config.prebuilt = true;
        const int rx = tqvsim::add_receiver(config);

        TQV650Control control([&](const std::string&, const std::string& message, const std::string& level) {
            if (level == "error") {
                ++errors;
                std::fputs(("error: " + message + "\n").c_str(), stderr);
            }
            if (message.find("packet(s) lost") != std::string::npos) {
                const auto n = numtext::parse_int(std::string_view(message).substr(0, message.find(' ')));
                lost += n && *n > 0 ? *n : 1;
            }
        });
        if (!control.prepare() || !control.connect()) {
            state.SkipWithError("no recording");
            break;
        }
        control.startup();
        if (pace_mb > 0)
            tqvsim::set_mode(rx, tqvsim::Mode::paced, pace_mb * 1e6 / double(frame_bytes));
        else
            tqvsim::set_mode(rx, tqvsim::Mode::free_running);
        control.enable_recording();

        // Beside the chain, not in the polling thread: keep only the file
        // being written (the newest name), so that tmpfs doesn't fill up.
        std::atomic<bool> recording{true};
        std::thread cleaner([&] {
            while (recording.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::error_code ec;
                std::vector<fs::path> done;
                for (const auto& e : fs::directory_iterator(root / "out", ec)) done.push_back(e.path());
                std::sort(done.begin(), done.end());
                if (!done.empty()) done.pop_back();
                for (const auto& p : done) fs::remove(p, ec);
            }
        });

        DataTimer timer;
        const auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < kRecordTime) {
            next += std::chrono::microseconds(static_cast<long>(timer.interval_ms * 1000));
            std::this_thread::sleep_until(next);
            if (Clock::now() > next + std::chrono::milliseconds(50)) next = Clock::now();
            peak_queue = std::max(peak_queue, control.comm()->queued_items());
            const std::size_t n = control.poll_data().value_or(0);
            ++polls;
            blocks += n;
            timer.adjust(n);
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        bytes += control.bytes_received();
        control.disable_recording();
        control.shutdown();
        recording.store(false);
        cleaner.join();
    }
    state.SetBytesProcessed(bytes);
    state.counters["MB_per_s"] = double(bytes) / seconds / 1e6;
    state.counters["packets_lost"] = double(lost);
    state.counters["errors"] = double(errors);
    state.counters["peak_queue"] = double(peak_queue);
    state.counters["blocks_per_poll"] = polls ? double(blocks) / double(polls) : 0.0;
    state.counters["rss_peak_MB"] = proc_status_kb("VmHWM") / 1024.0;
    state.counters["rss_end_MB"] = proc_status_kb("VmRSS") / 1024.0;
    preferences::reset_for_tests();
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(RecordingChain)
    ->ArgNames({"channels", "bits", "pace_MBps"})
    ->Args({1, 16, 600})
    ->Args({2, 16, 600})
    ->Args({2, 24, 600})
    ->Args({2, 16, 1000})
    ->Args({2, 24, 1000})
    ->Args({2, 16, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    // SoapySDR loads its modules at the first enumeration: the test module
    // with the simulated receiver, never a system or shipped one.
    ::setenv("SOAPY_SDR_PLUGIN_PATH", TQV_SIM_MODULE_DIR, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
