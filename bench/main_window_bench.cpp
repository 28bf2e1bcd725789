// The main window while it records: two channels of 24-bit samples from the
// simulated receiver through the real window (its start steps, its data and
// status timers, its stop, the output window that shows standard error) into
// Linrad files on tmpfs (split at 256 MB; each file is counted and removed
// once two more have begun), in four runs:
//   paced      the receiver paced at 600 MB/s;
//   loss burst the receiver free-running (faster than it can be read) from
//              before Start Recording, then paced at 600 MB/s: the recording
//              must come back to the full rate on its own;
//   slow disk  the receiver paced at 400 MB/s with the writes held to
//              200 MB/s, then unthrottled;
//   full queue the receiver paced at 600 MB/s with the writes held to
//              150 MB/s until Stop Recording: the stop finds the queue full.
// Each run is repeated (10 times by default) with a new window.
//
// The event loop's responsiveness is measured from outside the loop: a
// thread posts a ping to the loop, waits for its answer, and posts the next
// one 5 ms later; the longest wait is the run's gap. A ping still unanswered
// at the end counts with its wait so far, so a frozen loop shows. The pings
// go on through Stop Recording: the longest wait from the click until the
// window is idle again is the stop's gap, a figure of its own.
//
// Per run: the worst gap, MB/s written in each phase (file sizes on disk),
// the lines held by the status log and the output window, the data the queue
// dropped, the peak resident memory (sampled beside the pings), the bytes
// queued when Stop Recording was clicked and the stop's gap. Then the worst
// of each run kind, by its gap while recording and by its stop's gap.
//
// Runs in the window harness (a private Xvfb screen); its figures go to
// standard output. Not part of the test run:
//   build/main_window_bench   (TQV_BENCH_SECONDS: length of each phase, 5 s;
//                              TQV_BENCH_REPEAT: repetitions, 10;
//                              TQV_BENCH_RUNS: e.g. "burst,full", all four;
//                              TQV_BENCH_SPLIT_GB: file size, 0.25)
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui_harness.h"
#include "main_window.h"
#include "number_text.h"
#include "output_window.h"
#include "preferences.h"
#include "sim_module_env.h"
#include "tqv650_comm.h"
#include "tqv650_sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

double option(const char* name, double fallback) {
    const char* value = std::getenv(name);
    if (!value) return fallback;
    return numtext::parse_double(value).value_or(fallback);
}

double ms(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        const auto from = line.find_first_not_of(" \t", 6);
        const auto to = line.find(' ', from);
        return from == std::string::npos ? 0 : numtext::parse_int(line.substr(from, to - from)).value_or(0);
    }
    return 0;
}

// The bytes written into a folder so far. Files are split at 256 MB; every
// file but the two newest is counted and removed, so that tmpfs holds
// little.
class DiskMeter {
public:
    explicit DiskMeter(fs::path folder) : folder_(std::move(folder)) {}

    std::int64_t bytes() {
        std::vector<fs::directory_entry> files;
        std::error_code ec;
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code file_ec;
            if (it->is_regular_file(file_ec)) files.push_back(*it);
        }
        std::error_code time_ec;
        std::sort(files.begin(), files.end(), [&time_ec](const fs::directory_entry& a, const fs::directory_entry& b) {
            return a.last_write_time(time_ec) < b.last_write_time(time_ec);
        });
        std::int64_t total = removed_;
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::error_code size_ec;
            const auto size = static_cast<std::int64_t>(files[i].file_size(size_ec));
            if (size_ec) continue;
            total += size;
            // The two newest may still be open (a split opens the next file
            // before it closes the last): a file removed while open would be
            // freed at its close, on the GUI thread.
            if (i + 2 < files.size() && fs::remove(files[i].path(), size_ec)) removed_ += size;
        }
        return total;
    }

private:
    fs::path folder_;
    std::int64_t removed_ = 0;
};

// Pings the GUI thread's event loop from a thread of its own and keeps the
// longest wait for an answer; also samples the resident memory.
class LoopPinger {
public:
    LoopPinger() : state_(std::make_shared<State>()) {
        thread_ = std::thread([this] { run(); });
    }
    ~LoopPinger() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->stop = true;
        }
        state_->changed.notify_all();
        thread_.join();
    }
    // The longest wait so far, the one under way included (any thread).
    steady::duration worst() const {
        const auto waiting = steady::now() - steady::time_point(steady::duration(posted_.load()));
        return std::max(steady::duration(worst_.load()), posted_.load() ? waiting : steady::duration{});
    }
    // When the ping under way was posted, or nothing (any thread).
    std::optional<steady::time_point> pending_since() const {
        const auto posted = posted_.load();
        if (!posted) return std::nullopt;
        return steady::time_point(steady::duration(posted));
    }
    // The longest finished wait so far, which starts again from here.
    steady::duration take_worst() { return steady::duration(worst_.exchange(0)); }
    long peak_rss_kb() const { return peak_rss_kb_.load(); }
    long pings() const { return pings_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        long answered = 0;
        steady::time_point answered_at;  // taken on the GUI thread
        bool stop = false;
    };

    void sample_rss() { peak_rss_kb_ = std::max(peak_rss_kb_.load(), rss_kb()); }

    void run() {
        for (long id = 1;; ++id) {
            const auto posted = steady::now();
            posted_ = posted.time_since_epoch().count();
            std::shared_ptr<State> state = state_;
            wxTheApp->CallAfter([state, id] {
                {
                    std::lock_guard lock(state->mutex);
                    state->answered = id;
                    state->answered_at = steady::now();
                }
                state->changed.notify_all();
            });
            ++pings_;
            std::unique_lock lock(state_->mutex);
            while (state_->answered != id && !state_->stop) {
                state_->changed.wait_for(lock, 10ms);
                sample_rss();
            }
            // The answer's own time: this thread may wake late.
            const auto wait = ((state_->answered == id ? state_->answered_at : steady::now()) - posted).count();
            for (auto seen = worst_.load(); wait > seen && !worst_.compare_exchange_weak(seen, wait);) {
            }
            posted_ = 0;
            if (state_->stop) return;
            lock.unlock();
            sample_rss();
            std::this_thread::sleep_for(5ms);
        }
    }

    std::shared_ptr<State> state_;
    std::atomic<steady::duration::rep> worst_{0};
    std::atomic<steady::time_point::rep> posted_{0};
    std::atomic<long> peak_rss_kb_{0};
    long pings_ = 0;
    std::thread thread_;
};

// A disk slower than the receiver: while on, each block waits until the
// writes so far would have taken at `mb_per_s`.
struct ThrottledDisk {
    std::atomic<bool> on{false};
    double mb_per_s = 200;
    steady::time_point since;
    std::int64_t bytes = 0;

    void hook(const ByteBlock& block) {
        if (!on.load()) {
            bytes = 0;
            return;
        }
        if (bytes == 0) since = steady::now();
        bytes += static_cast<std::int64_t>(block.size());
        std::this_thread::sleep_until(since + std::chrono::microseconds(static_cast<long>(double(bytes) / mb_per_s)));
    }
};

struct Phase {
    std::string name;
    std::function<void(int rx)> begin;  // called on the phase thread
    double mb_per_s = 0;                // written, measured
    double gap_ms = 0;                  // the event loop's worst gap in the phase
};

struct RunResult {
    std::string kind;
    bool recorded = false;
    double start_gap_ms = 0;  // from Start Recording until it records
    double worst_gap_ms = 0;  // while recording
    bool frozen_at_end = false;
    std::vector<Phase> phases;
    long status_lines = -1;
    long output_lines = -1;
    double dropped_mb = 0;
    double peak_rss_mb = 0;
    double queued_mb = 0;  // queued when Stop Recording was clicked
    double stop_ms = 0;
    double stop_gap_ms = 0;  // from Stop Recording until the window is idle
    double seconds = 0;
};

// Standard output as it was before any output window took it: reports must
// reach it even when the process ends at once.
const int report_fd = ::dup(1);

void report(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(report_fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string line_of(const RunResult& r) {
    auto count = [](long n) { return n < 0 ? std::string("?") : std::to_string(n); };
    std::string text = "  " + r.kind + ": worst gap " + numtext::fixed(r.worst_gap_ms, 1) + " ms" +
                       (r.frozen_at_end ? " (unanswered at the end)" : "") + " (start " +
                       numtext::fixed(r.start_gap_ms, 1) + " ms)";
    if (!r.recorded) text += ", never reached recording";
    for (const Phase& p : r.phases) {
        text +=
            ", " + p.name + " " + numtext::fixed(p.mb_per_s, 0) + " MB/s (gap " + numtext::fixed(p.gap_ms, 0) + " ms)";
    }
    text += ", status log " + count(r.status_lines) + " lines, output window " + count(r.output_lines) +
            " lines, dropped " + numtext::fixed(r.dropped_mb, 0) + " MB, peak RSS " + numtext::fixed(r.peak_rss_mb, 0) +
            " MB, stop with " + numtext::fixed(r.queued_mb, 0) + " MB queued " + numtext::fixed(r.stop_ms, 0) +
            " ms (gap " + numtext::fixed(r.stop_gap_ms, 1) + " ms), " + numtext::fixed(r.seconds, 1) + " s in all";
    return text;
}

class MainWindowBench : public ::testing::Test {
protected:
    static constexpr double kFrameBytes = 2 * 2 * 3;

    void SetUp() override {
        ASSERT_TRUE(simenv::plugin_path_set);
        std::string tmpl = "/dev/shm/main_window_bench.XXXXXX";
        if (!::mkdtemp(tmpl.data())) tmpl = (fs::path(guitest::temp_home()) / "bench").string();
        out = tmpl;
        fs::create_directories(out);
    }
    void TearDown() override {
        fs::remove_all(out);
        preferences::reset_for_tests();
    }

    // One recording through a new window. `before_start` sets the receiver up
    // before Start Recording; the phases then run one after the other, each
    // `seconds` long, timed from a thread of their own while the GUI thread
    // runs its event loop.
    RunResult run(const std::string& kind, tqvsim::Mode start_mode, std::vector<Phase> phases, double seconds,
                  ThrottledDisk* disk) {
        RunResult result;
        result.kind = kind;
        preferences::reset_for_tests();
        preferences::set_pref("path", "output_path", out.string());
        preferences::set_pref("path", "create_sub_folder", false);
        preferences::set_pref("path", "file_format", "Linrad");
        preferences::set_pref("path", "file_split", "Split by size (Gigabytes)");
        preferences::set_pref("path", "file_split_size", split_gb_text);
        preferences::set_pref("input", "signal_source", "HF1+2");
        preferences::set_pref("adc", "data_width", "24-bit");
        preferences::set_pref("adc", "bandwidth_mhz", 50.0);
        tqvsim::reset();
        const int rx = simenv::add_receiver(0x225, 2e6, /*prebuilt=*/true);
        // Free running ignores the rate; it is set as the storm's TQV650_SIM would.
        if (start_mode == tqvsim::Mode::free_running) tqvsim::set_mode(rx, start_mode, 50e6);

        const auto started = steady::now();
        auto* window = new TQV650RecorderDialog(nullptr);
        // As the program does: standard output and error into the output window.
        auto redirect =
            std::make_unique<output_window::OutputRedirect>([window] { return static_cast<wxWindow*>(window); });
        if (disk) window->tqv650control->set_write_hook([disk](const ByteBlock& block) { disk->hook(block); });
        window->Show();
        EXPECT_TRUE(guitest::run_until([&] { return window->IsShownOnScreen(); }));

        LoopPinger pinger;
        EXPECT_TRUE(guitest::click(window->btn_record_en));
        result.recorded = guitest::run_until([&] { return window->sequence->recording; }, 60s);
        // A ping posted during the start counts with the start: its answer may
        // come only once recording has begun.
        const auto recording_at = steady::now();
        guitest::run_until(
            [&] {
                const auto since = pinger.pending_since();
                return !since || *since > recording_at;
            },
            10s);
        result.start_gap_ms = ms(pinger.take_worst());

        if (result.recorded) {
            wxGUIEventLoop loop;
            std::atomic<bool> loop_done{false};
            std::thread phase_thread([&] {
                DiskMeter disk_meter(out);
                for (Phase& phase : phases) {
                    if (phase.begin) phase.begin(rx);
                    const std::int64_t before = disk_meter.bytes();
                    const auto t0 = steady::now();
                    for (const auto end = t0 + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
                         steady::now() < end;) {
                        std::this_thread::sleep_for(100ms);
                        disk_meter.bytes();
                    }
                    phase.mb_per_s = double(disk_meter.bytes() - before) /
                                     std::chrono::duration<double>(steady::now() - t0).count() / 1e6;
                    phase.gap_ms = ms(pinger.take_worst());
                }
                wxTheApp->CallAfter([&loop] { loop.Exit(); });
                // A loop that never gets to the exit: the figures so far, then out.
                for (auto limit = steady::now() + 120s; !loop_done.load();) {
                    if (steady::now() > limit) {
                        result.phases = phases;
                        result.worst_gap_ms = ms(pinger.worst());
                        for (const Phase& p : phases) result.worst_gap_ms = std::max(result.worst_gap_ms, p.gap_ms);
                        result.frozen_at_end = true;
                        result.peak_rss_mb = double(pinger.peak_rss_kb()) / 1024.0;
                        result.seconds = std::chrono::duration<double>(steady::now() - started).count();
                        report(line_of(result) +
                               "\n  (the event loop did not answer within 120 s after the run; ending the bench)");
                        std::error_code ec;
                        fs::remove_all(out, ec);
                        std::_Exit(2);
                    }
                    std::this_thread::sleep_for(50ms);
                }
            });
            loop.Run();
            loop_done = true;
            phase_thread.join();
        } else {
            tqvsim::set_mode(rx, tqvsim::Mode::paced, 2e6);
        }
        result.phases = phases;
        if (TQV650Comm* comm = window->tqv650control->comm()) {
            result.dropped_mb = double(comm->bytes_dropped()) / 1e6;
            result.queued_mb = double(comm->queue_bytes()) / 1e6;
        }
        result.worst_gap_ms = ms(pinger.take_worst());
        for (const Phase& p : phases) result.worst_gap_ms = std::max(result.worst_gap_ms, p.gap_ms);
        if (disk) disk->on = false;
        const auto stopping = steady::now();
        guitest::click(window->btn_record_dis);
        EXPECT_TRUE(guitest::run_until([&] { return !window->sequence->recording; }, 60s));
        const auto stopped = steady::now();
        result.stop_ms = ms(stopped - stopping);
        // A ping posted during the stop counts with the stop, answered later
        // or not.
        guitest::run_until(
            [&] {
                const auto since = pinger.pending_since();
                return !since || *since > stopped;
            },
            10s);
        pinger.stop();
        result.stop_gap_ms = ms(pinger.take_worst());
        result.peak_rss_mb = double(pinger.peak_rss_kb()) / 1024.0;
        result.status_lines = window->status->GetNumberOfLines();
        result.output_lines = redirect->text() ? redirect->text()->GetNumberOfLines() : 0;
        window->Destroy();
        EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
        redirect.reset();
        result.seconds = std::chrono::duration<double>(steady::now() - started).count();
        for (const auto& entry : fs::directory_iterator(out)) fs::remove_all(entry.path());
        report(line_of(result));
        return result;
    }

    fs::path out;
    std::string split_gb_text = numtext::repr(option("TQV_BENCH_SPLIT_GB", 0.25)) + " GB";
};

TEST_F(MainWindowBench, GapUnderLoadAndRecovery) {
    const double seconds = option("TQV_BENCH_SECONDS", 5.0);
    const int repeat = static_cast<int>(option("TQV_BENCH_REPEAT", 10.0));
    const char* runs_env = std::getenv("TQV_BENCH_RUNS");
    const std::string runs = runs_env ? runs_env : "paced,burst,slow,full";

    auto paced = [](double mb_per_s) {
        return [mb_per_s](int rx) { tqvsim::set_mode(rx, tqvsim::Mode::paced, mb_per_s * 1e6 / kFrameBytes); };
    };
    report("main window, 2 channels 24-bit, Linrad on tmpfs, " + std::to_string(repeat) + " repetitions, phases of " +
           numtext::fixed(seconds, 1) + " s");
    std::vector<RunResult> results;
    for (int i = 0; i < repeat; ++i) {
        if (runs.find("paced") != std::string::npos) {
            results.push_back(run("paced", tqvsim::Mode::paced, {{"600 MB/s in", paced(600)}}, seconds, nullptr));
        }
        if (runs.find("burst") != std::string::npos) {
            results.push_back(run("loss burst", tqvsim::Mode::free_running,
                                  {{"free-running", {}}, {"then 600 MB/s in", paced(600)}}, seconds, nullptr));
        }
        if (runs.find("slow") != std::string::npos) {
            ThrottledDisk disk;
            auto slow = [&disk, in = paced(400)](int rx) {
                in(rx);
                disk.on = true;
            };
            results.push_back(
                run("slow disk", tqvsim::Mode::paced,
                    {{"400 MB/s in, disk 200 MB/s", slow}, {"then unthrottled", [&disk](int) { disk.on = false; }}},
                    seconds, &disk));
        }
        if (runs.find("full") != std::string::npos) {
            ThrottledDisk disk;
            disk.mb_per_s = 150;
            auto slow = [&disk, in = paced(600)](int rx) {
                in(rx);
                disk.on = true;
            };
            results.push_back(
                run("full queue", tqvsim::Mode::paced, {{"600 MB/s in, disk 150 MB/s", slow}}, seconds, &disk));
        }
    }

    for (const char* kind : {"paced", "loss burst", "slow disk", "full queue"}) {
        const RunResult* worst = nullptr;
        const RunResult* worst_stop = nullptr;
        for (const RunResult& r : results) {
            if (r.kind != kind) continue;
            if (!worst || r.worst_gap_ms > worst->worst_gap_ms) worst = &r;
            if (!worst_stop || r.stop_gap_ms > worst_stop->stop_gap_ms) worst_stop = &r;
        }
        if (worst) report("worst" + line_of(*worst).substr(1));
        if (worst_stop) report("worst stop" + line_of(*worst_stop).substr(1));
    }
}

}  // namespace
