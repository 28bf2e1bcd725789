// Whole recordings through the real main window under Xvfb: the simulated
// receiver behind the real SoapySDR and the test build of the module, the
// window's own start steps, timers and stop, and every sample on disk
// checked against what the receiver sent.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "gui_harness.h"
#include "iq_recording_check.h"
#include "main_window.h"
#include "main_window_log.h"
#include "main_window_text.h"
#include "output_window.h"
#include "preferences.h"
#include "sim_module_env.h"
#include "soapy_lib.h"
#include "tqv650_sim.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mwtest::Lines;

constexpr std::uint32_t kLostPackets = 7;
constexpr std::int64_t kSplitBytes = 536870;  // "0.0005 GB"

class MainWindowEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(simenv::plugin_path_set);
        preferences::reset_for_tests();
        tqvsim::reset();
        out = fs::path(guitest::temp_home()) / "e2e";
        fs::remove_all(out);
        fs::create_directories(out);
        preferences::set_pref("path", "output_path", out.string());
        preferences::set_pref("path", "create_sub_folder", false);
    }

    void TearDown() override {
        if (window) {
            window->Destroy();
            window = nullptr;
            EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
        }
        EXPECT_EQ(tqvsim::open_handles(), 0);
        EXPECT_TRUE(tqvsim::violations().empty());
        preferences::reset_for_tests();
        fs::remove_all(out);
    }

    // Starts a recording; the receiver then keeps its pace, or slows down
    // to `pace` frames a second.
    void open_and_start(int rx, std::optional<double> pace = 150000.0) {
        window = new TQV650RecorderDialog(nullptr);
        window->Show();
        ASSERT_TRUE(guitest::run_until([this] { return window->IsShownOnScreen(); }));
        ASSERT_TRUE(guitest::click(window->btn_record_en));
        ASSERT_TRUE(guitest::run_until([this] { return window->sequence->recording; }, 60s))
            << testing::PrintToString(log());
        if (pace) tqvsim::set_mode(rx, tqvsim::Mode::paced, *pace);
    }

    Lines log() const { return mwtest::messages(window->status); }
    std::int64_t bytes() const { return window->tqv650control->bytes_received(); }

    std::vector<fs::path> files() const { return iqcheck::recording_files(out); }

    fs::path out;
    TQV650RecorderDialog* window = nullptr;
};

class MainWindowEndToEndFormats : public MainWindowEndToEnd,
                                  public testing::WithParamInterface<std::tuple<std::string, std::string, int>> {};

TEST_P(MainWindowEndToEndFormats, StartToStopEverySampleOnDisk) {
    const auto& [format, source, bits] = GetParam();
    const int channels = source == "HF1+2" ? 2 : 1;
    preferences::set_pref("path", "file_format", format);
    preferences::set_pref("path", "file_split", "Split by size (Gigabytes)");
    preferences::set_pref("path", "file_split_size", "0.0005 GB");
    preferences::set_pref("input", "signal_source", source);
    preferences::set_pref("adc", "data_width", bits == 16 ? "16-bit" : "24-bit");
    const int rx = simenv::add_receiver();
    open_and_start(rx);

    iqcheck::Expected expected;
    expected.winrad = format == "Winrad";
    expected.channels = channels;
    expected.bits = bits;
    expected.max_data_bytes = kSplitBytes;
    expected.lost_packets = kLostPackets;
    // Past the split size: the file written first is whole and tells where the
    // recording begins.
    ASSERT_TRUE(guitest::run_until([this] { return bytes() > kSplitBytes; }, 60s));
    guitest::screenshot_if_asked("main_window_recording");
    expected.packets_sent = tqvsim::state(rx).next_sequence;
    const auto begin = iqcheck::recording_begin(files().at(0), expected);
    ASSERT_TRUE(begin) << "the first frame is none the receiver sent";
    // Then a gap, and 64 packets after it on disk (the loss is reported ahead
    // of the packets still waiting before the gap).
    tqvsim::skip_sequence(rx, kLostPackets);
    const std::uint32_t after_gap = tqvsim::state(rx).next_sequence;
    const std::string loss = std::to_string(kLostPackets) + " packet(s) lost";
    ASSERT_TRUE(guitest::run_until(
        [&] {
            return mwtest::contains(log(), loss) &&
                   bytes() >= iqcheck::bytes_through_packet(*begin, after_gap + 63, expected);
        },
        60s))
        << testing::PrintToString(log());

    ASSERT_TRUE(guitest::click(window->btn_record_dis));
    EXPECT_FALSE(window->sequence->recording);
    guitest::screenshot_if_asked("main_window_stopped");
    const Lines lines = log();
    EXPECT_TRUE(mwtest::in_order(lines, {"Preparing TQV650...", "Configuring TQV650...", "Ready to record.", loss,
                                         "Recording stopped.", "Shutting down TQV650.", "Ready."}))
        << testing::PrintToString(lines);

    const auto paths = files();
    ASSERT_GE(paths.size(), 2u) << "no split happened";
    expected.packets_sent = tqvsim::state(rx).next_sequence;
    EXPECT_EQ(iqcheck::check_recording(paths, expected), bytes());
}

INSTANTIATE_TEST_SUITE_P(FormatSourceWidth, MainWindowEndToEndFormats,
                         testing::Values(std::make_tuple("Winrad", "HF1", 16), std::make_tuple("Linrad", "HF1", 24),
                                         std::make_tuple("Winrad", "HF1+2", 24),
                                         std::make_tuple("Linrad", "HF1+2", 16)),
                         [](const auto& info) {
                             std::string source = std::get<1>(info.param) == "HF1+2" ? "TwoChannels" : "OneChannel";
                             return std::get<0>(info.param) + "_" + source + "_" +
                                    std::to_string(std::get<2>(info.param)) + "bit";
                         });

// A header time record as a time point.
std::chrono::sys_time<std::chrono::milliseconds> time_of(const iqtest::TimeRecord& t) {
    using namespace std::chrono;
    const sys_days day =
        year{t.year} / month{static_cast<unsigned>(t.month)} / std::chrono::day{static_cast<unsigned>(t.day)};
    return day + hours{t.hour} + minutes{t.minute} + seconds{t.second} + milliseconds{t.millisecond};
}

// At a low rate the data poll comes about once a second and hands a second's
// blocks to the file writer at once. The header times still tell when the
// samples came: each file starts within a few milliseconds of the time its
// first sample came from the receiver, and each file starts where the one
// before it stopped, within a block's duration.
TEST_F(MainWindowEndToEnd, HeaderTimesTellWhenTheSamplesCame) {
    constexpr std::int64_t kSplit = 10737418;  // "0.01 GB": about 1.8 s at 1.5 MS/s
    preferences::set_pref("path", "file_format", "Winrad");
    preferences::set_pref("path", "file_split", "Split by size (Gigabytes)");
    preferences::set_pref("path", "file_split_size", "0.01 GB");
    // Paced at the recording's own rate: one channel of 16-bit samples at
    // 1.5 MS/s, 92 blocks of 16 packets a second.
    const int rx = simenv::add_receiver(0x225, 1.5e6);
    open_and_start(rx, std::nullopt);
    // Five splits.
    ASSERT_TRUE(guitest::run_until([this] { return files().size() >= 6; }, 120s)) << testing::PrintToString(log());
    // The poll has slowed down to about a second.
    EXPECT_GE(window->timer_interval_ms, 500);
    ASSERT_TRUE(guitest::click(window->btn_record_dis));
    ASSERT_FALSE(window->sequence->recording);

    // Every sample on disk, across the splits.
    const auto paths = files();
    iqcheck::Expected expected;
    expected.max_data_bytes = kSplit - iq_header::WINRAD_HEADER_BYTES;
    expected.packets_sent = tqvsim::state(rx).next_sequence;
    ASSERT_EQ(iqcheck::check_recording(paths, expected), bytes());

    // When the first sample of each file came, on the receiver's time line
    // (steady clock) and then on the wall clock.
    const tqvsim::Pacing pace = tqvsim::pacing(rx);
    ASSERT_EQ(pace.rate, 1.5e6);
    const auto utc_offset = std::chrono::system_clock::now() - std::chrono::steady_clock::now().time_since_epoch();
    const auto begin = iqcheck::recording_begin(paths.at(0), expected);
    ASSERT_TRUE(begin);
    ASSERT_GE(begin->first, pace.first_sequence);
    constexpr std::int64_t kFramesPerPacket = tqvsim::PAYLOAD_BYTES / 4;
    std::int64_t frame =
        std::int64_t(begin->first - pace.first_sequence) * kFramesPerPacket + std::int64_t(begin->second);
    const std::chrono::duration<double, std::milli> block_duration(16320 / 1.5e6 * 1000);

    // In milliseconds: each file's start after its first sample came, and
    // after the previous file's stop.
    std::vector<double> late, gaps;
    std::optional<std::chrono::sys_time<std::chrono::milliseconds>> previous_stop;
    for (const auto& path : paths) {
        const auto header = iqtest::parse_winrad(iqtest::read_file(path.string()));
        ASSERT_TRUE(header) << path;
        const auto start = time_of(header->start);
        const auto came = utc_offset + pace.start.time_since_epoch() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(double(frame) / pace.rate));
        late.push_back(std::chrono::duration<double, std::milli>(start - came).count());
        if (previous_stop) gaps.push_back(std::chrono::duration<double, std::milli>(start - *previous_stop).count());
        previous_stop = time_of(header->stop);
        frame += std::int64_t(header->data_size / 4);
    }
    // A file is on time when it starts within a few milliseconds of its
    // first sample (the record holds whole milliseconds, cut off; the rest is
    // the reader's wake-up) and starts where the one before it stopped,
    // within a block's duration. A reader that wakes late on a loaded machine
    // makes a file or two late by some tens of milliseconds; most are on time,
    // and none is as late as a poll a second later would make it.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const auto magnitudes = [](std::vector<double> values) {
        for (double& v : values) v = std::abs(v);
        return values;
    };
    const std::string figures = "late " + testing::PrintToString(late) + ", gaps " + testing::PrintToString(gaps);
    EXPECT_LT(median(late), 10.0) << figures;
    EXPECT_LE(median(magnitudes(gaps)), block_duration.count() + 2.0) << figures;
    EXPECT_GT(*std::min_element(late.begin(), late.end()), -2.0) << figures;
    EXPECT_LT(*std::max_element(late.begin(), late.end()), 250.0) << figures;
    const auto gap_magnitudes = magnitudes(gaps);
    EXPECT_LT(*std::max_element(gap_magnitudes.begin(), gap_magnitudes.end()), 250.0) << figures;
}

TEST_F(MainWindowEndToEnd, UnpluggedReceiverAbortsWithTheFileFinalised) {
    preferences::set_pref("path", "file_format", "Winrad");
    const int rx = simenv::add_receiver();
    open_and_start(rx);
    ASSERT_TRUE(guitest::run_until([this] { return bytes() > 100 * std::int64_t(tqvsim::PAYLOAD_BYTES); }, 60s));
    const std::uint32_t sent_before = tqvsim::state(rx).next_sequence;
    tqvsim::unplug(rx);
    // The next status run finds the controller's error.
    ASSERT_TRUE(guitest::run_until([this] { return !window->sequence->recording; }, 60s))
        << testing::PrintToString(log());
    const Lines lines = log();
    EXPECT_EQ(lines.back(), "Aborting due to error.") << testing::PrintToString(lines);
    EXPECT_FALSE(mwtest::contains(lines, "Recording stopped."));
    EXPECT_TRUE(window->btn_record_en->IsEnabled());

    const auto paths = files();
    ASSERT_EQ(paths.size(), 1u);
    iqcheck::Expected expected;
    expected.packets_sent = std::max(sent_before, tqvsim::state(rx).next_sequence);
    EXPECT_EQ(iqcheck::check_recording(paths, expected), bytes());
}

// A receiver that cannot be opened: the status log says why and what to do,
// in the error line before "Aborted due to error.".
TEST_F(MainWindowEndToEnd, ReceiverThatCannotBeOpenedIsExplained) {
    struct Case {
        const char* name;
        bool no_access;  // the user may not open the USB device
        bool in_use;     // another program has claimed it
        std::string label;
        std::string error;
    } cases[] = {
        {"no_permission", true, false, "TQV650  (in use)",
         "No permission to open the receiver's USB device. Give your account access with a udev rule: see "
         "\"No permission to open the receiver\" in the manual (Help > Open Manual)."},
        {"held_elsewhere", false, true, "TQV650 123456",
         "failed to open SDR ('driver=tqv650,serial=123456'): TQV650: FT_Create failed: held by another program or "
         "driver"},
    };
    window = new TQV650RecorderDialog(nullptr);
    window->Show();
    ASSERT_TRUE(guitest::run_until([this] { return window->IsShownOnScreen(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tqvsim::reset();
        tqvsim::ReceiverConfig config;
        config.no_access = c.no_access;
        config.in_use = c.in_use;
        tqvsim::add_receiver(config);
        // SoapySDR answers a listing from its cache for about a second.
        ASSERT_TRUE(testwait::until([&] {
            const auto found = soapy_lib::enumerate_devices("driver=tqv650");
            return found.size() == 1 && found[0].count("label") && found[0].at("label") == c.label;
        }));
        window->status->Clear();  // the previous case's lines
        ASSERT_TRUE(guitest::click(window->btn_record_en));
        ASSERT_TRUE(guitest::run_until([this] { return mwtest::contains(log(), "Aborted due to error."); }, 60s))
            << testing::PrintToString(log());
        EXPECT_TRUE(
            mwtest::in_order(log(), {"Preparing TQV650...", "Found 1 device(s).", c.error, "Aborted due to error."}))
            << testing::PrintToString(log());
        EXPECT_FALSE(window->sequence->recording);
        guitest::screenshot_if_asked(std::string("main_window_open_failure_") + c.name);
        ASSERT_TRUE(guitest::run_until([this] { return window->btn_record_en->IsEnabled(); }));
    }
}

// A receiver faster than it can be read, from before Start Recording, with
// standard error shown in the output window as in the program: the window
// still gets through its start steps, records and stops, both logs hold a
// bounded number of lines, and each of the driver's loss reports is a line
// of its own, without colour codes.
TEST_F(MainWindowEndToEnd, LossStormFromTheStartStillRecordsAndStops) {
    preferences::set_pref("path", "file_format", "Linrad");
    preferences::set_pref("input", "signal_source", "HF1+2");
    preferences::set_pref("adc", "data_width", "24-bit");
    const int rx = simenv::add_receiver(0x225, 2e6, /*prebuilt=*/true);
    tqvsim::set_mode(rx, tqvsim::Mode::free_running, 50e6);

    // The storm's text reaches the window; its copy for standard error goes
    // nowhere, so that the test's own output stays readable.
    std::fflush(stderr);
    const int saved_err = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    ::dup2(null_fd, 2);
    ::close(null_fd);
    struct RestoreStderr {
        int saved;
        ~RestoreStderr() {
            ::dup2(saved, 2);
            ::close(saved);
        }
    } restore{saved_err};
    auto redirect = std::make_unique<output_window::OutputRedirect>([this] { return static_cast<wxWindow*>(window); });

    window = new TQV650RecorderDialog(nullptr);
    window->Show();
    ASSERT_TRUE(guitest::run_until([this] { return window->IsShownOnScreen(); }));
    ASSERT_TRUE(guitest::click(window->btn_record_en));
    ASSERT_TRUE(guitest::run_until([this] { return window->sequence->recording; }, 120s))
        << testing::PrintToString(log());
    EXPECT_TRUE(mwtest::contains(log(), "Ready to record.")) << testing::PrintToString(log());

    auto shown = [&redirect] {
        Lines lines;
        if (!redirect->text()) return lines;
        std::istringstream in(redirect->text()->GetValue().utf8_string());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    const std::regex loss_report("TQV650: [0-9]+ frames lost");
    auto loss_reports = [&] {
        const Lines lines = shown();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return std::regex_match(line, loss_report); });
    };
    ASSERT_TRUE(guitest::run_until([&] { return loss_reports() >= 2; }, 120s)) << testing::PrintToString(shown());
    ASSERT_TRUE(guitest::run_until([&] { return bytes() > 0; }, 120s));

    ASSERT_TRUE(guitest::click(window->btn_record_dis));
    EXPECT_FALSE(window->sequence->recording);
    tqvsim::set_mode(rx, tqvsim::Mode::silent);
    ASSERT_TRUE(guitest::run_until([&] { return mwtest::contains(log(), "Ready."); }, 120s))
        << testing::PrintToString(log());
    // The loss warnings may have pushed the start's lines out of the log.
    EXPECT_TRUE(mwtest::in_order(log(), {"Recording stopped.", "Shutting down TQV650.", "Ready."}))
        << testing::PrintToString(log());

    // Bounded, whatever came.
    EXPECT_LE(window->status->GetNumberOfLines(), main_window_text::LOG_MAX_LINES + 1);
    EXPECT_LE(redirect->text()->GetNumberOfLines(), output_window::MAX_LINES + 1);
    for (const std::string& line : shown()) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        if (line.find("frames lost") != std::string::npos) {
            EXPECT_TRUE(std::regex_match(line, loss_report)) << line;
        }
    }
    window->Destroy();
    window = nullptr;
    EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    redirect.reset();
}

}  // namespace
