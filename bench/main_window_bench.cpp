// The main window while it records: two channels of 24-bit samples from the
// simulated receiver, paced at 600 MB/s, through the real window (its start
// steps, its data and status timers, its stop) into files on tmpfs, for 10 s
// of streaming. Reports the rate written, the packets lost, the longest gap
// between two runs of the window's event loop (how long the GUI was
// unresponsive at worst) and the peak resident memory.
//
// Runs in the window harness (a private Xvfb screen); its figures go to
// standard output. Not part of the test run:
//   build/main_window_bench   (TQV_BENCH_SECONDS and TQV_BENCH_RATE_MB change
//                               the 10 s and the 600 MB/s)
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gui_harness.h"
#include "main_window.h"
#include "main_window_log.h"
#include "number_text.h"
#include "preferences.h"
#include "sim_module_env.h"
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

// Measures the longest time between two ticks of a 1 ms timer: the longest
// stretch in which the event loop did not get round.
class LoopGapMeter : public wxTimer {
 public:
  void start() {
    last_ = steady::now();
    Start(1);
  }
  void Notify() override {
    const auto now = steady::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  steady::duration longest() const { return longest_; }

 private:
  steady::time_point last_;
  steady::duration longest_{};
};

// Packets reported lost in the log ("<n> packet(s) lost").
std::int64_t lost_packets(const mwtest::Lines& lines) {
  std::int64_t lost = 0;
  for (const auto& line : lines) {
    const auto at = line.find(" packet(s) lost");
    if (at == std::string::npos) continue;
    if (const auto n = numtext::parse_int(line.substr(0, at))) lost += *n;
  }
  return lost;
}

TEST(MainWindowBench, RecordsTwoChannels24BitPaced) {
  ASSERT_TRUE(simenv::plugin_path_set);
  const double seconds = option("TQV_BENCH_SECONDS", 10.0);
  const double rate_mb = option("TQV_BENCH_RATE_MB", 600.0);
  const std::size_t frame_bytes = 2 * 2 * 3;

  std::string tmpl = "/dev/shm/main_window_bench.XXXXXX";
  if (!::mkdtemp(tmpl.data())) tmpl = (fs::path(guitest::temp_home()) / "bench").string();
  const fs::path out = tmpl;
  fs::create_directories(out);

  preferences::reset_for_tests();
  preferences::set_pref("path", "output_path", out.string());
  preferences::set_pref("path", "create_sub_folder", false);
  preferences::set_pref("path", "file_format", "Winrad");
  preferences::set_pref("input", "signal_source", "HF1+2");
  preferences::set_pref("adc", "data_width", "24-bit");
  preferences::set_pref("adc", "bandwidth_mhz", 50.0);

  tqvsim::reset();
  const int rx = simenv::add_receiver(0x225, 2e6, /*prebuilt=*/true);

  auto* window = new TQV650RecorderDialog(nullptr);
  window->Show();
  ASSERT_TRUE(guitest::run_until([&] { return window->IsShownOnScreen(); }));
  ASSERT_TRUE(guitest::click(window->btn_record_en));
  ASSERT_TRUE(guitest::run_until([&] { return window->sequence->recording; }, 60s));

  tqvsim::set_mode(rx, tqvsim::Mode::paced, rate_mb * 1e6 / double(frame_bytes));
  LoopGapMeter meter;
  meter.start();
  const std::int64_t bytes_at_start = window->tqv650control->bytes_received();
  const auto started = steady::now();
  guitest::run_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  const auto elapsed = std::chrono::duration<double>(steady::now() - started).count();
  const std::int64_t bytes = window->tqv650control->bytes_received() - bytes_at_start;
  meter.Stop();

  ASSERT_TRUE(guitest::click(window->btn_record_dis));
  const auto lines = mwtest::messages(window->status);
  window->Destroy();
  ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("main window, 2 channels 24-bit, paced at %s MB/s for %s s\n", numtext::fixed(rate_mb, 0).c_str(),
              numtext::fixed(elapsed, 1).c_str());
  std::printf("  written:          %s MB/s\n", numtext::fixed(double(bytes) / elapsed / 1e6, 1).c_str());
  std::printf("  packets lost:     %lld\n", static_cast<long long>(lost_packets(lines)));
  std::printf("  longest loop gap: %s ms\n",
              numtext::fixed(std::chrono::duration<double, std::milli>(meter.longest()).count(), 1).c_str());
  std::printf("  peak memory:      %s MB\n", numtext::fixed(double(usage.ru_maxrss) / 1024.0, 1).c_str());
  fs::remove_all(out);
  preferences::reset_for_tests();
}

}  // namespace
