// A scheduled recording from the armed main window to checked files: the
// simulated receiver through the real SoapySDR and the test module, the real
// start steps and timers, and the window's fake UTC clock stepped to the
// window's start and, a few real seconds later, to its end.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui_harness.h"
#include "iq_file_checks.h"
#include "iq_file_reader.h"
#include "iq_header.h"
#include "main_window.h"
#include "main_window_log.h"
#include "preferences.h"
#include "tqv650_comm_device.h"
#include "sim_module_env.h"
#include "tqv650_sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guitest::FakeUtcClock;

bool logged(wxTextCtrl* status, const std::string& message) {
    return mwtest::contains(mwtest::messages(status), message);
}

TEST(MainWindowScheduledRecording, AWindowPassesAndLeavesCompleteFiles) {
    ASSERT_TRUE(simenv::plugin_path_set);
    preferences::reset_for_tests();
    tqvsim::reset();
    const fs::path out = fs::path(guitest::temp_home()) / "scheduled";
    fs::remove_all(out);
    fs::create_directories(out);
    preferences::set_pref("path", "file_format", "Winrad");

    const int rx = simenv::add_receiver();  // quick answers while configuring

    FakeUtcClock clock(FakeUtcClock::utc(2026, 6, 1, 5, 59, 50));
    main_window::Seams seams;
    seams.utc_clock = clock.function();
    seams.make_control = [](TQV650Control::GuiCallback callback) {
        return std::make_unique<TQV650Control>(std::move(callback), soapy_backend());
    };
    auto* window = new TQV650RecorderDialog(nullptr, std::move(seams));
    window->Show();
    ASSERT_TRUE(guitest::run_until([&] { return window->IsShownOnScreen(); }));

    window->destination_path_ctrl->ChangeValue(wxString::FromUTF8(out.string()));
    window->chk_subfolder->SetValue(false);
    window->start_ctrl->ChangeValue("06:00:00");
    window->stop_ctrl->ChangeValue("06:00:30");
    ASSERT_TRUE(guitest::click(window->btn_sched_en));
    ASSERT_TRUE(window->scheduler.schedule_enabled);
    EXPECT_FALSE(window->btn_record_en->IsEnabled());
    EXPECT_FALSE(window->btn_record_dis->IsEnabled());
    EXPECT_TRUE(window->btn_sched_dis->IsEnabled());
    EXPECT_TRUE(guitest::run_until([&] { return window->status2->GetValue() == "Starting in 10 seconds."; }));

    // The window opens: the status run starts the recording through its steps.
    clock.set(FakeUtcClock::utc(2026, 6, 1, 6, 0, 0));
    ASSERT_TRUE(guitest::run_until([&] { return window->sequence->recording; }, 60s)) << window->status->GetValue();
    EXPECT_FALSE(window->btn_record_dis->IsEnabled());  // armed: the scheduler stops it
    tqvsim::set_mode(rx, tqvsim::Mode::paced, 150000.0);
    ASSERT_TRUE(guitest::run_until([&] { return window->tqv650control->bytes_received() > 400000; }, 60s));
    guitest::screenshot_if_asked("main_window_schedule_recording");

    // The window ends: stopped, counted, and the one-time schedule disarms.
    clock.set(FakeUtcClock::utc(2026, 6, 1, 6, 0, 30));
    ASSERT_TRUE(
        guitest::run_until([&] { return !window->sequence->recording && !window->scheduler.schedule_enabled; }, 60s))
        << window->status->GetValue();
    EXPECT_TRUE(logged(window->status, "Recording stopped.")) << window->status->GetValue();
    EXPECT_TRUE(logged(window->status, "One-time recording schedule disabled.")) << window->status->GetValue();
    EXPECT_TRUE(window->btn_record_en->IsEnabled());
    EXPECT_TRUE(window->btn_sched_en->IsEnabled());
    EXPECT_EQ(tqvsim::open_handles(), 0);

    // One finished Winrad file, its header telling its real size.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".wav");
    const std::vector<std::uint8_t> bytes = iqtest::read_file(files[0].string());
    const auto info = iqtest::parse_winrad(bytes);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->tags_ok);
    EXPECT_GT(info->data_size, 400000u);
    EXPECT_EQ(info->data_size, bytes.size() - iq_header::WINRAD_HEADER_BYTES);
    EXPECT_EQ(info->riff_size, bytes.size() - 8);
    iqtest::check_wav_with_readers(files[0].string(), info->channels, info->sample_rate, info->bits,
                                   static_cast<long>(info->data_size / info->block_align));

    window->Destroy();
    EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    preferences::reset_for_tests();
    fs::remove_all(out);
}

}  // namespace
