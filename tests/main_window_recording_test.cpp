// The main window's recording sequence, polling and closing under Xvfb, with
// the scripted receiver behind the real recording controller: the window's
// wiring of the sequence (whose rules recording_sequence_test checks without
// a window) and the close request. The start steps run through a deferral
// that the test fires by hand, so every step happens exactly when the test
// says.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "advanced_config_dialog.h"
#include "iq_header.h"
#include "gui_harness.h"
#include "main_window.h"
#include "main_window_log.h"
#include "osapi_directories.h"
#include "preferences.h"
#include "task_runner_dialog.h"
#include "tqv650_comm_fake.h"
#include <gtk/gtk.h>

#include "x11_windows.h"  // last: Xlib's macros

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mwtest::Lines;

using rectest::ManualDeferral;

using mwtest::contains;
using mwtest::in_order;
using mwtest::line_colour;
using mwtest::messages;

struct Buttons {
    bool start, stop, sched_en, sched_dis, fields;
    bool operator==(const Buttons&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Buttons& b) {
    return os << "start " << b.start << " stop " << b.stop << " sched_en " << b.sched_en << " sched_dis " << b.sched_dis
              << " fields " << b.fields;
}

constexpr Buttons kIdle{true, false, true, false, true};
constexpr Buttons kStarting{false, false, false, false, false};
constexpr Buttons kRecording{false, true, false, false, false};

class MainWindowRecording : public ::testing::Test {
protected:
    void SetUp() override {
        preferences::reset_for_tests();
        out = fs::path(guitest::temp_home()) / "recordings";
        fs::remove_all(out);
        fs::create_directories(out);
        state = std::make_shared<fake::State>();
        state->devices = {{{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}}};
        state->sensors["temperature"] = "41.25";
    }

    void TearDown() override {
        if (window) {
            window->Destroy();
            window = nullptr;
            EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
        }
        preferences::reset_for_tests();
        fs::remove_all(out);
    }

    void open() {
        main_window::Seams seams;
        auto backend = std::make_shared<fake::Backend>(state);
        seams.make_control = [this, backend](TQV650Control::GuiCallback callback) {
            auto control =
                std::make_unique<TQV650Control>(std::move(callback), backend, [](std::chrono::milliseconds) {});
            if (configure_control) configure_control(*control);
            return control;
        };
        seams.utc_clock = clock.function();
        auto manual = std::make_unique<ManualDeferral>();
        deferral = manual.get();
        seams.deferral = std::move(manual);
        window = new TQV650RecorderDialog(nullptr, std::move(seams));
        window->Show();
        ASSERT_TRUE(guitest::run_until([this] { return window->IsShownOnScreen(); }));
        // Status runs only when the test makes them.
        window->timer_status_polling.Stop();
        window->destination_path_ctrl->SetValue(wxString::FromUTF8(out.string()));
    }

    Buttons buttons() const {
        return {window->btn_record_en->IsEnabled(), window->btn_record_dis->IsEnabled(),
                window->btn_sched_en->IsEnabled(), window->btn_sched_dis->IsEnabled(),
                window->destination_path_ctrl->IsEnabled()};
    }

    Lines log() const { return messages(window->status); }

    // Start button and the three steps, checking the controls at each step.
    void start_recording() {
        ASSERT_TRUE(guitest::click(window->btn_record_en));
        EXPECT_EQ(buttons(), kStarting);
        for (int step = 1; step <= 3; ++step) {
            ASSERT_TRUE(deferral->run_next()) << "step " << step;
            if (step < 3) {
                EXPECT_EQ(buttons(), kStarting) << "after step " << step;
            }
        }
        ASSERT_TRUE(window->sequence->recording) << testing::PrintToString(log());
        EXPECT_EQ(buttons(), kRecording);
    }

    void status_run() { window->on_timer_status_polling(); }

    // The receiver's stream fails; the error reaches the controller through
    // the data polls.
    bool latch_stream_error() {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->reads.push_back(fake::Read{soapy_lib::SOAPY_SDR_STREAM_ERROR});
        }
        return guitest::run_until([this] {
            window->on_timer_data_polling();
            return window->tqv650control->error_occurred();
        });
    }

    fs::path out;
    std::shared_ptr<fake::State> state;
    // Applied to the window's controller when open() makes it.
    std::function<void(TQV650Control&)> configure_control;
    guitest::FakeUtcClock clock{guitest::FakeUtcClock::utc(2026, 6, 1, 12, 0, 0)};
    TQV650RecorderDialog* window = nullptr;
    ManualDeferral* deferral = nullptr;
};

TEST_F(MainWindowRecording, StartAndManualStopLogTheirStepsInOrder) {
    preferences::set_pref("diag", "show_overflow_count", true);
    open();
    start_recording();
    EXPECT_EQ(deferral->calls.size(), 0u);
    EXPECT_TRUE(in_order(log(), {"Diag: Show overflow count enabled.", "Preparing TQV650...", "Configuring TQV650...",
                                 "Ready to record."}))
        << testing::PrintToString(log());
    // The destination and the sub-folder box were stored at the start.
    EXPECT_EQ(preferences::get_pref_string("path", "output_path"), out.string());

    status_run();
    EXPECT_EQ(window->status2->GetValue().utf8_string().rfind("Temp: 41.2\u00b0C, Packets received: 0", 0), 0u)
        << window->status2->GetValue().utf8_string();

    ASSERT_TRUE(guitest::click(window->btn_record_dis));
    EXPECT_FALSE(window->sequence->recording);
    EXPECT_EQ(buttons(), kIdle);
    EXPECT_FALSE(window->tqv650control->connected());
    const Lines lines = log();
    EXPECT_TRUE(in_order(lines, {"Ready to record.", "Recording stopped.", "Shutting down TQV650.",
                                 "Temp: 41.2\u00b0C, Packets received: 0", "Ready."}))
        << testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Ready.");
    EXPECT_FALSE(contains(lines, "tasks done"));  // no post-recording tasks enabled
    EXPECT_TRUE(window->status2->GetValue().IsEmpty());
}

// The data poll runs only with a recording's receiver session: an idle
// window, armed or not, wakes for nothing but its status run once a second.
TEST_F(MainWindowRecording, DataPollRunsOnlyWithTheReceiverSession) {
    open();
    int data_polls = 0;
    int status_runs = 0;
    // Counted ahead of the window's own handlers, which still run.
    for (auto [timer, count] : {std::pair{&window->timer_data_polling, &data_polls},
                                std::pair{&window->timer_status_polling, &status_runs}}) {
        window->Bind(
            wxEVT_TIMER,
            [count](wxTimerEvent& event) {
                ++*count;
                event.Skip();
            },
            timer->GetId());
    }
    window->timer_status_polling.StartOnce(1000);
    // Whether the window stays idle for two status runs without a data poll.
    auto idle_without_data_poll = [&](const char* what) {
        SCOPED_TRACE(what);
        const int polls = data_polls;
        const int runs = status_runs;
        ASSERT_TRUE(guitest::run_until([&] { return status_runs >= runs + 2; }, 30s));
        EXPECT_EQ(data_polls, polls);
        EXPECT_FALSE(window->timer_data_polling.IsRunning());
    };

    idle_without_data_poll("not armed");
    // Armed for tomorrow morning (the window's clock says noon).
    ASSERT_TRUE(guitest::click(window->btn_sched_en));
    ASSERT_TRUE(window->scheduler.schedule_enabled) << testing::PrintToString(log());
    idle_without_data_poll("armed");
    ASSERT_TRUE(guitest::click(window->btn_sched_dis));
    ASSERT_FALSE(window->scheduler.schedule_enabled);

    // A recording polls on its own, at the timer's period, and writes.
    start_recording();
    EXPECT_TRUE(window->timer_data_polling.IsRunning());
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->reads.assign(4, fake::Read{16320});
    }
    ASSERT_TRUE(guitest::run_until([this] { return window->tqv650control->bytes_received() == 4 * 65280; }, 30s));
    EXPECT_GT(data_polls, 0);
    ASSERT_TRUE(guitest::click(window->btn_record_dis));
    EXPECT_FALSE(window->sequence->recording);
    idle_without_data_poll("after the recording");
}

// A disk slower than the receiver: a data poll that its time budget cuts
// short with blocks still queued counted what the disk took, not what came
// in. The period stays where it was and the next poll follows after a short
// breather, so that the writer keeps the disk busy; once the disk keeps up
// again, the period adapts to the block counts as before.
TEST_F(MainWindowRecording, PollsCutShortByASlowDiskLeaveThePeriodAlone) {
    bool slow = true;
    int slow_writes = 0;
    configure_control = [&](TQV650Control& control) {
        control.set_write_hook([&](const ByteBlock&) {
            if (!slow) return;
            ++slow_writes;
            std::this_thread::sleep_for(20ms);  // a poll, which stops after 50 ms, writes a few
        });
    };
    open();
    start_recording();
    wxTimer& timer = window->timer_data_polling;

    // 200 blocks queued while the period had settled at 200 ms for 100
    // blocks a poll.
    timer.Stop();
    constexpr int queued = 200;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->reads.assign(queued, fake::Read{16320});
    }
    const TQV650Comm& comm = *window->tqv650control->comm();
    ASSERT_TRUE(guitest::run_until([&] { return comm.queued_items() == queued; }, 30s));
    window->timer_interval_ms = 200;
    window->poll_packet_count_average = 100.0;
    timer.Start(200);

    // Slow: every poll is cut short.
    ASSERT_TRUE(guitest::run_until([&] { return slow_writes >= 30 || window->timer_interval_ms != 200; }, 60s));
    EXPECT_EQ(window->timer_interval_ms, 200);
    EXPECT_EQ(window->poll_packet_count_average, 100.0);
    EXPECT_TRUE(timer.IsRunning());
    EXPECT_TRUE(timer.IsOneShot());
    EXPECT_EQ(timer.GetInterval(), 10);

    // The disk keeps up again: the backlog goes, the polls that drain the
    // queue feed the average, and the timer runs periodically at the period.
    slow = false;
    ASSERT_TRUE(guitest::run_until(
        [&] {
            return comm.bytes_waiting() == 0 && window->poll_packet_count_average != 100.0 && timer.IsRunning() &&
                   !timer.IsOneShot() && timer.GetInterval() == window->timer_interval_ms;
        },
        60s))
        << "period " << window->timer_interval_ms << " average " << window->poll_packet_count_average.value_or(-1);
    EXPECT_GE(window->timer_interval_ms, 1);
    EXPECT_LE(window->timer_interval_ms, 1000);
}

TEST_F(MainWindowRecording, RemovedFolderAbortsAtTheNextStatusRun) {
    open();
    start_recording();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->reads.assign(4, fake::Read{16320});
    }
    ASSERT_TRUE(guitest::run_until([this] {
        window->on_timer_data_polling();
        return window->tqv650control->bytes_received() == 4 * 65280;
    }));
    const std::string path = window->tqv650control->get_file_path_for_tasks();
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    fs::remove_all(out);
    status_run();
    EXPECT_FALSE(window->sequence->recording);
    EXPECT_EQ(buttons(), kIdle);
    const Lines lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"The file " + path + " was deleted or moved while recording.", "Aborting due to error."}));
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(MainWindowRecording, PostRecordingTasksHearOfSuccessOnlyWithoutAnError) {
    preferences::set_pref("tasks_post", "enable_manual", true);
    const fs::path flag = out / "success.flag";
    preferences::set_pref("tasks_post", "task_list",
                          preferences::Value::array({"%if success", "touch " + flag.string()}));
    open();
    start_recording();
    window->recording_stop();
    EXPECT_TRUE(fs::exists(flag)) << testing::PrintToString(log());
    fs::remove(flag);
    // The task dialog gives the window back once it is gone.
    ASSERT_TRUE(guitest::run_until([this] { return window->IsEnabled(); }));

    // An error latched after the last status run: the stop runs the tasks
    // without "success".
    start_recording();
    ASSERT_TRUE(latch_stream_error());
    window->recording_stop();
    EXPECT_TRUE(in_order(log(), {"Recording stopped.", "tasks done", "Ready."}));
    EXPECT_FALSE(fs::exists(flag));
}

// The task dialog closes by itself 2 s after the run: a failed task stays
// in the log as a warning before "tasks done".
TEST_F(MainWindowRecording, FailedTasksLeaveAWarningInTheLog) {
    preferences::set_pref("tasks_post", "enable_manual", true);
    const struct {
        const char* name;
        std::vector<std::string> tasks;
        Lines last_lines;
        wxColour first_colour;  // of the first of last_lines
    } cases[] = {
        {"tasks_failed",
         {"/nonexistent/program"},
         {"Tasks completed with errors.", "tasks done", "Ready."},
         wxColour(180, 120, 0)},
        {"tasks_succeeded", {}, {"tasks done", "Ready."}, wxColour(0, 0, 0)},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preferences::set_pref("tasks_post", "task_list", preferences::Value(c.tasks));
        start_recording();
        window->recording_stop();
        const Lines lines = log();
        ASSERT_GE(lines.size(), c.last_lines.size());
        EXPECT_EQ(Lines(lines.end() - c.last_lines.size(), lines.end()), c.last_lines);
        EXPECT_EQ(line_colour(window->status, static_cast<long>(lines.size() - c.last_lines.size())), c.first_colour);
        guitest::screenshot_if_asked(std::string("main_window_") + c.name);
        ASSERT_TRUE(guitest::run_until([this] { return window->IsEnabled(); }));
    }
}

class MainWindowClosing : public MainWindowRecording {
protected:
    // A close writes the preferences file: the next test starts without it.
    void TearDown() override {
        MainWindowRecording::TearDown();
        std::error_code ec;
        fs::remove(preferences_file(), ec);
    }

    fs::path preferences_file() const { return osapi_directories::get_preferences_path(); }
    std::string read_preferences() const {
        std::ifstream in(preferences_file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(MainWindowClosing, IdleClosesWithoutAQuestionAndKeepsTheGeometry) {
    open();
    window->SetSize(700, 650);
    bool closed = false;
    guitest::SeenMessage seen;
    { wxTEST_DIALOG(closed = window->on_request_close(), guitest::ExpectMessage(wxID_YES, &seen).Optional()); }
    ASSERT_TRUE(closed);
    EXPECT_EQ(seen.title, "");  // nothing was asked
    EXPECT_EQ(log().back(), "Recorder closed.");
    EXPECT_FALSE(window->timer_data_polling.IsRunning());
    EXPECT_FALSE(window->timer_status_polling.IsRunning());
    window = nullptr;  // destroyed by the close
    ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    const std::string file = read_preferences();
    EXPECT_NE(file.find("[700, 650]"), std::string::npos) << file;
}

TEST_F(MainWindowClosing, RecordingAskedNoStaysYesStopsAndCloses) {
    open();
    start_recording();
    guitest::SeenMessage seen;
    bool closed = true;
    { wxTEST_DIALOG(closed = window->on_request_close(), guitest::ExpectMessage(wxID_NO, &seen)); }
    EXPECT_FALSE(closed);
    EXPECT_EQ(seen.title, "Confirm Exit");
    EXPECT_EQ(seen.message, "Recording is currently active.\n\nStop recording and exit?");
    EXPECT_TRUE(seen.style & wxNO_DEFAULT);
    EXPECT_TRUE(seen.style & wxICON_WARNING);
    EXPECT_TRUE(window->sequence->recording);
    EXPECT_TRUE(window->timer_data_polling.IsRunning());
    EXPECT_NE(read_preferences().find("\"size\""), std::string::npos);  // written all the same

    { wxTEST_DIALOG(closed = window->on_request_close(), guitest::ExpectMessage(wxID_YES)); }
    ASSERT_TRUE(closed);
    const Lines lines = log();
    EXPECT_TRUE(in_order(lines, {"Recording stopped.", "Shutting down TQV650.", "Ready.", "Recorder closed."}))
        << testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Recorder closed.");
    EXPECT_FALSE(window->tqv650control->connected());
    window = nullptr;
    ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
}

TEST_F(MainWindowClosing, ACloseThatCannotBeVetoedStopsWithoutAsking) {
    open();
    start_recording();
    wxCloseEvent event(wxEVT_CLOSE_WINDOW, window->GetId());
    event.SetCanVeto(false);
    guitest::SeenMessage seen;
    { wxTEST_DIALOG(window->on_close_window(event), guitest::ExpectMessage(wxID_NO, &seen).Optional()); }
    EXPECT_EQ(seen.title, "");
    EXPECT_FALSE(window->tqv650control->connected());
    EXPECT_TRUE(in_order(log(), {"Recording stopped.", "Ready.", "Recorder closed."}));
    window = nullptr;
    ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
}

TEST_F(MainWindowClosing, ACloseDuringTheStopsTasksLeavesTheStopAlone) {
    preferences::set_pref("tasks_post", "enable_manual", true);
    open();
    start_recording();
    std::optional<bool> closed_during_tasks;
    guitest::when_modal<TaskRunnerDialog>([&](TaskRunnerDialog&) {
        if (!closed_during_tasks) closed_during_tasks = window->on_request_close();
        return true;  // the dialog closes by itself
    });
    window->recording_stop();
    ASSERT_TRUE(closed_during_tasks.has_value());
    EXPECT_FALSE(*closed_during_tasks);
    const Lines lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Recording stopped."), 1);
    EXPECT_FALSE(contains(lines, "Recorder closed."));
    EXPECT_EQ(lines.back(), "Ready.");
    // Afterwards the window closes normally.
    ASSERT_TRUE(window->on_request_close());
    window = nullptr;
    ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
}

// A close asked for by the title bar's close box while a task dialog
// runs is kept and carried out once the dialog has ended; a start waiting for
// its pre-recording tasks is cancelled (nothing recorded, no receiver opened).
struct CloseDuringTasks {
    const char* name;
    const char* tasks_module;
};

class MainWindowCloseDuringTasks : public MainWindowClosing, public ::testing::WithParamInterface<CloseDuringTasks> {
protected:
    // The close box of the main window, through the X server as a window
    // manager sends it (the window is disabled while the dialog runs).
    void close_from_title_bar() {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_TRUE(display);
        const auto x_window = x11test::find_window(display, window->GetTitle().utf8_string());
        EXPECT_TRUE(x_window);
        if (x_window) x11test::request_close(display, *x_window);
        XCloseDisplay(display);
    }
};

TEST_P(MainWindowCloseDuringTasks, IsCarriedOutWhenTheDialogHasEnded) {
    const bool pre = std::string(GetParam().tasks_module) == "tasks_pre";
    preferences::set_pref(GetParam().tasks_module, "enable_manual", true);
    preferences::set_pref(GetParam().tasks_module, "task_list", preferences::Value::array({"%wait_seconds=1"}));
    open();
    if (!pre) start_recording();
    bool asked = false;
    guitest::when_modal<TaskRunnerDialog>([&](TaskRunnerDialog& dialog) {
        // Again until the request shows in the log, as a user clicks again
        // when nothing seems to happen; the dialog stays until its tasks end.
        asked = true;
        if (!contains(log(), "The recorder will close when the tasks have ended.")) {
            close_from_title_bar();
            return false;
        }
        EXPECT_TRUE(dialog.IsModal());
        guitest::screenshot_if_asked(std::string("close_kept_") + GetParam().name);
        return true;
    });
    if (pre) {
        ASSERT_TRUE(guitest::click(window->btn_record_en));
        // Whatever the start had deferred does nothing now.
        while (deferral->run_next()) {
        }
        EXPECT_TRUE(state->made.empty()) << "a receiver was opened";
    } else {
        ASSERT_TRUE(guitest::click(window->btn_record_dis));
    }
    ASSERT_TRUE(asked);
    const Lines lines = log();
    wxWeakRef<TQV650RecorderDialog> alive(window);
    window = nullptr;
    EXPECT_TRUE(guitest::run_until([&] { return !alive; })) << testing::PrintToString(lines);
    if (alive) alive->Destroy();
    EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    if (pre) {
        EXPECT_FALSE(contains(lines, "Ready to record.")) << testing::PrintToString(lines);
        EXPECT_TRUE(fs::is_empty(out));
    } else {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Recording stopped."), 1);
    }
    EXPECT_TRUE(in_order(lines, {"The recorder will close when the tasks have ended.", "tasks done"}))
        << testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(Tasks, MainWindowCloseDuringTasks,
                         ::testing::Values(CloseDuringTasks{"BeforeAManualStart", "tasks_pre"},
                                           CloseDuringTasks{"AfterAStop", "tasks_post"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers No to every native message box that is open.
void answer_message_boxes_no() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_MESSAGE_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_NO);
    }
    g_list_free(windows);
}

// Whether a native message box shows.
bool message_box_shown() {
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        shown = shown || (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)));
    }
    g_list_free(windows);
    return shown;
}

// Runs show(), which returns once a native message box has been answered.
// Should nothing else answer it, the test does, after a while. Whether
// something else did.
bool answered_without_help(const std::function<void()>& show) {
    bool rescued = false;
    const guint rescue = g_timeout_add_seconds(
        20,
        [](gpointer flag) -> gboolean {
            answer_message_boxes_no();
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &rescued);
    show();
    if (!rescued) g_source_remove(rescue);
    return !rescued;
}

// Asks the window to end as soon as a native message box shows.
void end_once_a_message_box_shows(TQV650RecorderDialog& window) {
    guitest::every(20ms, [&window] {
        if (!message_box_shown()) return false;
        window.end_on_request("SIGTERM received");
        return true;
    });
}

// A request from outside to end the program (a signal) closes the window
// without a question and without post-recording tasks; a task dialog that
// runs is cancelled (its tasks would take half a minute), and a start that
// waits for its pre-recording tasks opens nothing.
struct EndRequest {
    const char* name;
    const char* during;  // "recording", or the task list whose dialog runs
};

class MainWindowEndRequest : public MainWindowClosing, public ::testing::WithParamInterface<EndRequest> {};

TEST_P(MainWindowEndRequest, ClosesWithoutQuestionsOrTasks) {
    const std::string during = GetParam().during;
    const fs::path flag = out / "tasks.flag";
    for (const char* module : {"tasks_pre", "tasks_post"}) {
        preferences::set_pref(module, "enable_manual", true);
        preferences::set_pref(module, "task_list",
                              preferences::Value::array({"%wait_seconds=30", "touch " + flag.string()}));
    }
    if (during != "tasks_pre") preferences::set_pref("tasks_pre", "enable_manual", false);
    open();
    wxWeakRef<TQV650RecorderDialog> alive(window);
    if (during == "tasks_pre") {
        guitest::when_modal<TaskRunnerDialog>([&](TaskRunnerDialog&) {
            window->end_on_request("SIGTERM received");
            return true;
        });
        ASSERT_TRUE(guitest::click(window->btn_record_en));
        while (deferral->run_next()) {
        }
    } else if (during == "task_test") {
        // A test run of a task list in the advanced configuration dialog: the
        // run and then the dialog end, nothing is stored.
        guitest::when_modal<AdvancedConfigDialog>([&](AdvancedConfigDialog& advanced) {
            guitest::when_modal<TaskRunnerDialog>([&](TaskRunnerDialog&) {
                window->end_on_request("SIGTERM received");
                return true;
            });
            advanced.pre_tasks->ChangeValue("%wait_seconds=30");
            guitest::click(advanced.btn_run_tasks_pre);
            return true;
        });
        window->on_advanced_config();
        EXPECT_EQ(preferences::get_pref("tasks_pre", "task_list").size(), 2u);
    } else if (during == "error_box") {
        // An error box over a settings dialog: the box ends, then the dialog
        // as its Cancel ends it; nothing is stored.
        guitest::when_modal<AdvancedConfigDialog>([&](AdvancedConfigDialog& advanced) {
            advanced.pre_tasks->ChangeValue("%wait_seconds=30");
            advanced.minutes_before->ChangeValue("soon");
            end_once_a_message_box_shows(*window);
            EXPECT_TRUE(answered_without_help([&] {
                guitest::click(dynamic_cast<wxButton*>(advanced.FindWindow(wxID_OK)));
            })) << "the box was left open";
            return true;
        });
        window->on_advanced_config();
        EXPECT_EQ(preferences::get_pref("tasks_pre", "task_list").size(), 2u);
    } else {
        start_recording();
        if (during == "tasks_post") {
            guitest::when_modal<TaskRunnerDialog>([&](TaskRunnerDialog&) {
                window->end_on_request("SIGTERM received");
                return true;
            });
            ASSERT_TRUE(guitest::click(window->btn_record_dis));
        } else if (during == "question") {
            // The native question box, not intercepted: the request answers
            // it. Should nothing answer it, the test does, after a while.
            guitest::every(20ms, [&] {
                window->end_on_request("SIGTERM received");
                return true;
            });
            EXPECT_TRUE(answered_without_help([&] { EXPECT_TRUE(window->on_request_close()); }))
                << "the question was left open";
        } else if (during == "about") {
            // Help > About, a native message box that nobody answers: the
            // recording stops while it is open, then the box ends.
            // (From an event of the loop, as the menu runs it.)
            end_once_a_message_box_shows(*window);
            std::optional<bool> answered;
            Lines lines;
            guitest::every(1ms, [&] {
                answered = answered_without_help([&] { window->on_about(); });
                lines = log();
                return true;
            });
            ASSERT_TRUE(guitest::run_until([&] { return answered.has_value(); }, 60s));
            EXPECT_TRUE(*answered) << "the box was left open";
            EXPECT_TRUE(in_order(lines, {"SIGTERM received: the recorder ends.", "Recording stopped."}))
                << testing::PrintToString(lines);
        } else {
            window->end_on_request("SIGTERM received");
        }
    }
    window = nullptr;
    guitest::SeenMessage seen;
    bool gone = false;
    {
        wxTEST_DIALOG(gone = guitest::run_until([&] { return !alive; }),
                      guitest::ExpectMessage(wxID_NO, &seen).Optional());
    }
    EXPECT_TRUE(gone);
    if (alive) alive->Destroy();
    EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    EXPECT_EQ(seen.title, "");  // nothing was asked
    EXPECT_FALSE(fs::exists(flag)) << "tasks ran";
    if (during == "tasks_pre" || during == "task_test" || during == "error_box") {
        EXPECT_TRUE(state->made.empty()) << "a receiver was opened";
    } else {
        EXPECT_GT(state->closes, 0);
    }
    EXPECT_NE(read_preferences().find("\"size\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ends, MainWindowEndRequest,
                         ::testing::Values(EndRequest{"WhileRecording", "recording"},
                                           EndRequest{"DuringTheCloseQuestion", "question"},
                                           EndRequest{"DuringTheAboutBox", "about"},
                                           EndRequest{"DuringAnErrorBoxInASettingsDialog", "error_box"},
                                           EndRequest{"DuringATaskTestInASettingsDialog", "task_test"},
                                           EndRequest{"DuringTheStopsTasks", "tasks_post"},
                                           EndRequest{"DuringAStartsTasks", "tasks_pre"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the capabilities that let root pass over file permissions, on the
// calling thread, so that a folder without write permission refuses new
// files to root too. (A process without them is left as it is.)
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            lowered[cap / 32].effective &= ~(1u << (cap % 32));
        }
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutPermissionOverride() {
        if (lowered_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

// The window closes all the same; the box and the log say what could not be
// written and why, in the system's words, without the program's inner names.
TEST_F(MainWindowClosing, AFailedSaveIsReportedAndTheWindowCloses) {
    const struct {
        const char* name;
        void (*make)(const fs::path& file);
        std::string (*expected)(const std::string& file);  // the message up to the temporary file's number
        std::string reason;
    } cases[] = {
        {"folder where the file should be",
         [](const fs::path& file) {
             fs::remove_all(file);
             fs::create_directories(file / "blocker");
         },
         [](const std::string& file) { return "replacing " + file; }, ": Is a directory"},
        {"settings folder without write permission",
         [](const fs::path& file) {
             fs::remove_all(file);
             fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         [](const std::string& file) { return "creating " + file + ".tmp-"; }, ": Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        preferences::get_pref("gui", "size");
        const fs::path file = preferences_file();
        c.make(file);
        guitest::SeenMessage seen;
        bool closed = false;
        {
            WithoutPermissionOverride unprivileged;
            wxTEST_DIALOG(closed = window->on_request_close(), guitest::ExpectMessage(wxID_OK, &seen));
        }
        fs::permissions(file.parent_path(), fs::perms::owner_all);
        EXPECT_TRUE(closed);
        EXPECT_EQ(seen.title, "Preferences not saved");
        const std::string start = "The preferences could not be saved: " + c.expected(file.string());
        EXPECT_EQ(seen.message.rfind(start, 0), 0u) << seen.message;
        EXPECT_TRUE(seen.message.ends_with(c.reason)) << seen.message;
        EXPECT_EQ(seen.message.find("std::"), std::string::npos) << seen.message;
        const Lines lines = log();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{seen.message, "Recorder closed."}));
        window = nullptr;
        ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
        fs::remove_all(file);
    }
}

// A disk slower than the receiver: the blocks that don't fit the queue are
// told as lost packets while the recording runs, the first within about two
// seconds of the first drop (not behind the backlog), and the stop, by the
// button or by a close, says in one line how much it left unwritten. The
// figures add up: written + dropped + unwritten = what the receiver sent. A
// close ends the program: the line goes to standard error as well.
class MainWindowSlowDisk : public MainWindowClosing, public ::testing::WithParamInterface<const char*> {};

TEST_P(MainWindowSlowDisk, LossesAreToldAsTheyHappenAndTheStopSaysWhatItLeftUnwritten) {
    const bool by_close = std::string(GetParam()) == "Close";
    constexpr std::int64_t block = tqv650comm::BLOCK_BYTES;
    constexpr int budget_blocks = 300;
    configure_control = [](TQV650Control& control) {
        control.set_queue_budget(budget_blocks * block);
        // Writes held slow: a data poll, which stops after 50 ms, gets only a
        // few blocks written.
        control.set_write_hook([](const ByteBlock&) { std::this_thread::sleep_for(20ms); });
    };
    preferences::set_pref("path", "file_format", "Linrad");
    open();
    start_recording();

    // The receiver sends 150 blocks a second for 5 s.
    constexpr int total = 750;
    int pushed = 0;
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> first_drop, first_loss_line;
    const auto is_loss_line = [](const std::string& line) { return line.ends_with(" packet(s) lost"); };
    ASSERT_TRUE(guitest::run_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            const int due = std::min<int>(total, static_cast<int>((now - began) / 1ms * 150 / 1000));
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->reads.insert(state->reads.end(), due - pushed, fake::Read{16320});
            }
            pushed = due;
            if (!first_drop && window->tqv650control->comm()->bytes_dropped() > 0) first_drop = now;
            if (first_drop && !first_loss_line && std::ranges::any_of(log(), is_loss_line)) first_loss_line = now;
            return pushed == total && first_loss_line;
        },
        60s))
        << testing::PrintToString(log());
    EXPECT_LE(*first_loss_line - *first_drop, 2s);
    // Everything sent has reached the queue or been dropped.
    const std::int64_t sent = total * block;
    const TQV650Comm& comm = *window->tqv650control->comm();
    ASSERT_TRUE(guitest::run_until(
        [&] { return static_cast<std::int64_t>(comm.bytes_received() + comm.bytes_dropped()) == sent; }));
    status_run();

    // Stop with the queue full, standard error caught in a file meanwhile.
    const fs::path err_file = out / "stderr.txt";
    {
        std::fflush(stderr);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        struct CaughtStderr {
            int saved = ::dup(2);
            explicit CaughtStderr(int fd) {
                ::dup2(fd, 2);
                ::close(fd);
            }
            ~CaughtStderr() {
                std::fflush(stderr);
                ::dup2(saved, 2);
                ::close(saved);
            }
        } caught(err);
        if (by_close) {
            bool closed = false;
            { wxTEST_DIALOG(closed = window->on_request_close(), guitest::ExpectMessage(wxID_YES)); }
            EXPECT_TRUE(closed);
        } else {
            ASSERT_TRUE(guitest::click(window->btn_record_dis));
        }
    }
    EXPECT_FALSE(window->sequence->recording);

    window->show_held_log_lines();
    const Lines lines = log();
    const auto stopped = std::find(lines.begin(), lines.end(), "Recording stopped.");
    ASSERT_NE(stopped, lines.end()) << testing::PrintToString(lines);
    EXPECT_GE(std::count_if(lines.begin(), stopped, is_loss_line), 1);
    const std::regex report_text(
        "Discarded at the stop: ([0-9]+\\.[0-9]) MB \\(([0-9]+\\.[0-9]) s of samples\\) received but not written, "
        "as the disk was slower than the receiver\\.");
    std::vector<std::string> reports;
    std::smatch figures;
    for (const auto& line : lines)
        if (line.starts_with("Discarded")) {
            reports.push_back(line);
            EXPECT_TRUE(std::regex_match(line, figures, report_text)) << line;
        }
    ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(in_order(lines, {"Recording stopped.", "Shutting down TQV650.", reports[0], "Ready."}))
        << testing::PrintToString(lines);

    // written + dropped (the loss lines) + unwritten = sent
    const auto& control = *window->tqv650control;
    std::int64_t written = 0;
    for (const auto& f : fs::recursive_directory_iterator(out))
        if (f.is_regular_file() && f.path().extension() == ".raw")
            written += static_cast<std::int64_t>(f.file_size() - iq_header::LINRAD_HEADER_BYTES);
    std::int64_t dropped = 0;
    for (const auto& line : lines)
        if (is_loss_line(line)) dropped += std::stoll(line) * 4080;
    const std::int64_t unwritten = control.bytes_unwritten_at_stop();
    EXPECT_EQ(written + dropped + unwritten, sent)
        << "written " << written << " dropped " << dropped << " unwritten " << unwritten;
    EXPECT_GT(written, 0);
    EXPECT_GT(dropped, 0);
    // The line's figures, rounded to a tenth.
    ASSERT_EQ(figures.size(), 3u);
    const double bytes_per_second = static_cast<double>(control.sampling_rate_hz()) * 4;
    EXPECT_NEAR(std::stod(figures[1]) * 1e6, static_cast<double>(unwritten), 0.05e6);
    EXPECT_NEAR(std::stod(figures[2]) * bytes_per_second, static_cast<double>(unwritten), 0.05 * bytes_per_second);

    // Standard error hears of it when the program ends, as the log shows it.
    std::ifstream err_in(err_file);
    const std::string err_text((std::istreambuf_iterator<char>(err_in)), {});
    const std::string err_line = "[12:00:00 UTC] " + reports[0] + "\n";
    EXPECT_EQ(err_text.find(err_line) != std::string::npos, by_close) << err_text;
    if (by_close) {
        EXPECT_EQ(err_text.find(err_line), err_text.rfind(err_line));
        window = nullptr;
        ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    } else {
        window->SetSize(700, 1000);  // the log shows the loss lines too
        guitest::screenshot_if_asked("main_window_stop_with_unwritten_samples");
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, MainWindowSlowDisk, ::testing::Values("Button", "Close"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
