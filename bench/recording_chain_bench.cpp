// The whole recording chain at full speed: the simulated receiver (free
// running, or paced at a given byte rate) → SoapySDR and the test module →
// the reader thread → the queue → TQV650Control → IqWriter into a folder on
// tmpfs. Data is polled the way the main window's data timer does it (the
// period adapted so that a tick finds about 100 blocks).
//
// Counters: MB/s written over the streaming time only (bytes_per_second and
// MB_per_s; connecting and the teardown are not timed), packets lost, the
// peak queue depth seen before a poll, the blocks per poll, the resident
// memory (peak and at the end), the minor page faults per second of
// streaming (fresh memory touched: a block pool that maps and unmaps blocks
// shows here), and the CPU time per second of streaming of each of the
// program's threads by name (cpu_<thread name>, in cores).
// Closed split files are deleted as the recording runs so that tmpfs holds
// little more than the current file.
//
// PlainWrite, after each case: the same number of bytes in blocks of the
// same size written with plain write() calls into the same folder, split
// and cleaned up the same way, as the baseline of what the folder can take.
//
// Arguments: receiver channels (1 or 2), sample width (16 or 24), pace in
// MB/s (0: free running).
//
// RecordingBacklog: a writer at half the input rate for 30 s; resident
// memory steady, at its peak and after the backlog, beside the queue's
// budget.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// Minor page faults of the whole process so far.
double minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt);
}

// CPU time in ns of every thread of the process, by thread id, with its name
// ("main" for the polling thread, "unnamed" for threads that never named
// themselves).
struct ThreadTimes {
    std::map<std::string, std::pair<std::string, double>> by_tid;  // tid -> (name, ns)
};

ThreadTimes thread_times() {
    ThreadTimes t;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
        const std::string tid = e.path().filename().string();
        std::ifstream comm(e.path() / "comm"), sched(e.path() / "schedstat");
        std::string name, ns;
        std::getline(comm, name);
        sched >> ns;
        const auto value = numtext::parse_int(ns);
        if (!value) continue;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        static const std::string program = [] {
            std::ifstream self("/proc/self/comm");
            std::string n;
            std::getline(self, n);
            return n;
        }();
        if (tid == std::to_string(::getpid()))
            name = "main";
        else if (name == program)
            name = "unnamed";
        t.by_tid[tid] = {name, double(*value)};
    }
    return t;
}

// CPU cores used per thread name between two snapshots `seconds` apart.
std::map<std::string, double> cores_by_name(const ThreadTimes& before, const ThreadTimes& after, double seconds) {
    std::map<std::string, double> cores;
    for (const auto& [tid, entry] : after.by_tid) {
        auto it = before.by_tid.find(tid);
        const double start = it == before.by_tid.end() ? 0.0 : it->second.second;
        cores[entry.first] += (entry.second - start) / 1e9 / seconds;
    }
    return cores;
}

// Bytes of the last recording case, for the plain write after it.
std::int64_t g_last_chain_bytes = std::int64_t{1} << 30;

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

// A tmpfs folder with the preferences of a recording into it, split every
// 0.25 GB; removed at the end.
class RecordingFolder {
public:
    RecordingFolder(int channels, int bits) {
        std::string tmpl = "/dev/shm/recording_chain_bench.XXXXXX";
        if (!::mkdtemp(tmpl.data())) return;
        root_ = tmpl;
        fs::create_directory(root_ / "home");
        fs::create_directory(root_ / "out");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        preferences::reset_for_tests();
        preferences::set_pref("path", "output_path", (root_ / "out").string());
        preferences::set_pref("path", "create_sub_folder", false);
        preferences::set_pref("path", "file_format", "Winrad");
        preferences::set_pref("path", "file_split", "Split by size (Gigabytes)");
        preferences::set_pref("path", "file_split_size", "0.25 GB");
        preferences::set_pref("input", "signal_source", channels == 2 ? "HF1+2" : "HF1");
        preferences::set_pref("adc", "data_width", bits == 16 ? "16-bit" : "24-bit");
        preferences::set_pref("adc", "bandwidth_mhz", 50.0);
    }
    ~RecordingFolder() {
        preferences::reset_for_tests();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    bool ok() const { return !root_.empty(); }
    fs::path out() const { return root_ / "out"; }

private:
    fs::path root_;
};

// Beside the chain, not in the polling thread: keeps only the file being
// written (the newest name), so that tmpfs doesn't fill up.
class Cleaner {
public:
    explicit Cleaner(fs::path folder)
        : thread_([this, folder] {
              while (running_.load()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  std::error_code ec;
                  std::vector<fs::path> done;
                  for (const auto& e : fs::directory_iterator(folder, ec)) done.push_back(e.path());
                  std::sort(done.begin(), done.end());
                  if (!done.empty()) done.pop_back();
                  for (const auto& p : done) fs::remove(p, ec);
              }
          }) {}
    ~Cleaner() {
        running_.store(false);
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// One recording from the simulated receiver (pre-built payloads, so that the
// simulator's own sample generation is not what limits the chain) at
// `pace_mb` MB/s (0: free running), counting errors and lost packets.
struct Recording {
    std::int64_t lost = 0;
    std::int64_t errors = 0;
    std::size_t peak_queue = 0;
    std::size_t polls = 0, blocks = 0;
    int rx = -1;
    TQV650Control control{[this](const std::string&, const std::string& message, const std::string& level) {
        if (level == "error") {
            ++errors;
            std::fputs(("error: " + message + "\n").c_str(), stderr);
        }
        if (message.find("packet(s) lost") != std::string::npos) {
            const auto n = numtext::parse_int(std::string_view(message).substr(0, message.find(' ')));
            lost += n && *n > 0 ? *n : 1;
        }
    }};

    Recording() {
        tqvsim::reset();
        tqvsim::ReceiverConfig config;
        config.mode = tqvsim::Mode::paced;
        config.rate = 2e6;
        config.prebuilt = true;
        rx = tqvsim::add_receiver(config);
    }

    bool start(int channels, int bits, double pace_mb) {
        if (!control.prepare() || !control.connect()) return false;
        control.startup();
        const std::size_t frame_bytes = static_cast<std::size_t>(channels) * 2 * (bits / 8);
        if (pace_mb > 0)
            tqvsim::set_mode(rx, tqvsim::Mode::paced, pace_mb * 1e6 / double(frame_bytes));
        else
            tqvsim::set_mode(rx, tqvsim::Mode::free_running);
        control.enable_recording();
        return true;
    }

    // Polls like the main window's data timer for `span`, or until `done`.
    template <typename Done>
    void poll(Clock::duration span, Done done) {
        DataTimer timer;
        const auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < span && !done()) {
            next += std::chrono::microseconds(static_cast<long>(timer.interval_ms * 1000));
            std::this_thread::sleep_until(next);
            if (Clock::now() > next + std::chrono::milliseconds(50)) next = Clock::now();
            peak_queue = std::max(peak_queue, control.comm()->queued_items());
            const std::size_t n = control.poll_data().value_or(0);
            ++polls;
            blocks += n;
            timer.adjust(n);
        }
    }
    void poll(Clock::duration span) {
        poll(span, [] { return false; });
    }

    void stop() {
        control.disable_recording();
        control.shutdown();
    }
};

void RecordingChain(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const int bits = static_cast<int>(state.range(1));
    const double pace_mb = static_cast<double>(state.range(2));
    RecordingFolder folder(channels, bits);
    if (!folder.ok()) {
        state.SkipWithError("no tmpfs folder");
        return;
    }
    std::int64_t lost = 0, errors = 0, bytes = 0;
    std::size_t peak_queue = 0, polls = 0, blocks = 0;
    double seconds = 0, faults = 0;
    std::map<std::string, double> cores;

    for (auto _ : state) {
        Recording recording;
        if (!recording.start(channels, bits, pace_mb)) {
            state.SkipWithError("no recording");
            break;
        }
        Cleaner cleaner(folder.out());
        const ThreadTimes threads_before = thread_times();
        const double faults_before = minor_faults();
        const auto start = Clock::now();
        recording.poll(kRecordTime);
        const double streamed = std::chrono::duration<double>(Clock::now() - start).count();
        faults += minor_faults() - faults_before;
        for (const auto& [name, c] : cores_by_name(threads_before, thread_times(), streamed)) cores[name] += c;
        seconds += streamed;
        state.SetIterationTime(streamed);
        bytes += recording.control.bytes_received();
        recording.stop();
        lost += recording.lost;
        errors += recording.errors;
        peak_queue = std::max(peak_queue, recording.peak_queue);
        polls += recording.polls;
        blocks += recording.blocks;
    }
    state.SetBytesProcessed(bytes);
    state.counters["MB_per_s"] = double(bytes) / seconds / 1e6;
    state.counters["packets_lost"] = double(lost);
    state.counters["errors"] = double(errors);
    state.counters["peak_queue"] = double(peak_queue);
    state.counters["blocks_per_poll"] = polls ? double(blocks) / double(polls) : 0.0;
    state.counters["rss_peak_MB"] = proc_status_kb("VmHWM") / 1024.0;
    state.counters["rss_end_MB"] = proc_status_kb("VmRSS") / 1024.0;
    state.counters["minor_faults_per_s"] = faults / seconds;
    for (const auto& [name, c] : cores)
        if (c >= 0.005) state.counters["cpu_" + name] = c / double(state.iterations());
    g_last_chain_bytes = bytes / std::max<std::int64_t>(1, state.iterations());
}

// A disk at half the input rate: one channel, 16 bits, 400 MB/s in, the
// writer held to 200 MB/s for 30 s after 2 s of steady recording, then
// unthrottled with the receiver silent until the queue has drained. Resident
// memory: steady (after the 2 s), peak while throttled, and 1 s after the
// drain, beside the queue's budget.
void RecordingBacklog(benchmark::State& state) {
    constexpr double kPaceMb = 400, kWriterMb = 200;
    constexpr auto kThrottled = std::chrono::seconds(30);
    RecordingFolder folder(1, 16);
    if (!folder.ok()) {
        state.SkipWithError("no tmpfs folder");
        return;
    }
    for (auto _ : state) {
        Recording recording;
        std::atomic<bool> throttled{false};
        Clock::time_point throttle_start;
        std::int64_t throttled_bytes = 0;
        recording.control.set_write_hook([&](const ByteBlock& block) {
            if (!throttled.load()) return;
            throttled_bytes += static_cast<std::int64_t>(block.size());
            std::this_thread::sleep_until(
                throttle_start + std::chrono::microseconds(static_cast<long>(double(throttled_bytes) / kWriterMb)));
        });
        if (!recording.start(1, 16, kPaceMb)) {
            state.SkipWithError("no recording");
            break;
        }
        Cleaner cleaner(folder.out());
        const auto start = Clock::now();
        recording.poll(std::chrono::seconds(2));
        const double steady_mb = proc_status_kb("VmRSS") / 1024.0;
        {
            // Peak from here on.
            std::ofstream("/proc/self/clear_refs") << "5";
        }
        throttle_start = Clock::now();
        throttled.store(true);
        recording.poll(kThrottled);
        const double peak_mb = proc_status_kb("VmHWM") / 1024.0;
        throttled.store(false);
        tqvsim::set_mode(recording.rx, tqvsim::Mode::silent);
        TQV650Comm& comm = *recording.control.comm();
        recording.poll(std::chrono::seconds(120), [&] { return comm.queued_items() == 0; });
        recording.poll(std::chrono::seconds(1));
        const double after_mb = proc_status_kb("VmRSS") / 1024.0;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["budget_MB"] = double(comm.queue_budget()) / 1048576.0;
        state.counters["queue_peak_MB"] = double(comm.queue_peak_bytes()) / 1048576.0;
        state.counters["dropped_MB"] = double(comm.bytes_dropped()) / 1048576.0;
        state.counters["rss_steady_MB"] = steady_mb;
        state.counters["rss_peak_MB"] = peak_mb;
        state.counters["rss_after_backlog_MB"] = after_mb;
        recording.stop();
        state.counters["packets_lost"] = double(recording.lost);
        state.counters["errors"] = double(recording.errors);
        state.counters["written_MB"] = double(recording.control.bytes_received()) / 1e6;
    }
}

// The bytes of the case before, in blocks of one full read, written with
// write() into a file in a tmpfs folder, a new file every 0.25 GB, closed
// files deleted as they are done.
void PlainWrite(benchmark::State& state) {
    constexpr std::size_t kBlock = 65280;
    constexpr std::int64_t kSplit = 250000000;
    std::string tmpl = "/dev/shm/recording_chain_bench.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("no tmpfs folder");
        return;
    }
    const fs::path root = tmpl;
    std::vector<std::uint8_t> block(kBlock, 0x5A);
    const std::int64_t total = g_last_chain_bytes;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::int64_t written = 0, in_file = 0;
        int files = 0, fd = -1;
        fs::path current;
        while (written < total) {
            if (fd < 0 || in_file >= kSplit) {
                if (fd >= 0) {
                    ::close(fd);
                    fs::remove(current);
                }
                current = root / ("plain_" + std::to_string(files++) + ".raw");
                fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                in_file = 0;
                if (fd < 0) break;
            }
            const ssize_t n = ::write(fd, block.data(), kBlock);
            if (n <= 0) break;
            written += n;
            in_file += n;
        }
        if (fd >= 0) ::close(fd);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.SetBytesProcessed(written);
        state.counters["MB_per_s"] =
            double(written) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
    // SoapySDR loads its modules at the first enumeration: the test module
    // with the simulated receiver, never a system or shipped one.
    ::setenv("SOAPY_SDR_PLUGIN_PATH", TQV_SIM_MODULE_DIR, 1);
    const std::vector<std::vector<std::int64_t>> cases = {{1, 16, 400},  {1, 16, 600},  {2, 16, 600}, {2, 24, 600},
                                                          {2, 16, 1000}, {2, 24, 1000}, {2, 16, 0}};
    for (const auto& args : cases) {
        const std::string name = "/channels:" + std::to_string(args[0]) + "/bits:" + std::to_string(args[1]) +
                                 "/pace_MBps:" + std::to_string(args[2]);
        benchmark::RegisterBenchmark("RecordingChain", RecordingChain)
            ->ArgNames({"channels", "bits", "pace_MBps"})
            ->Args(args)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("PlainWrite" + name + "/bytes:same").c_str(), PlainWrite)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
    benchmark::RegisterBenchmark("RecordingBacklog/writer_at_half_rate", RecordingBacklog)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
