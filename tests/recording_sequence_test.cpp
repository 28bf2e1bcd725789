// The recording sequence without a window: the real recording controller on
// the scripted receiver, a view that writes down every call in order, a
// deferral whose calls the test runs by hand and a clock the test sets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "preferences.h"
#include "recording_sequence.h"
#include "recording_test_support.h"
#include "schedule.h"
#include "tqv650_comm_fake.h"
#include "tqv650_control.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Trace = std::vector<std::string>;
using Clock = std::chrono::system_clock;

// Every call of the sequence into the window, as one line each.
class FakeView : public recording_sequence::View {
public:
    // The line goes into the trace before the throw, so a test can still see which line set it
    // off. throw_after is compared with the bare message, while a level other than info is put in
    // front of the traced line: "x" at level "error" is traced as "error: x".
    void log(const std::string& message, const std::string& level) override {
        trace.push_back(level == "info" ? message : level + ": " + message);
        if (message == throw_after) throw std::runtime_error("window gone");
    }
    void clear_status_log() override { trace.push_back("<clear log>"); }
    // An empty text leaves exactly "<status line> " with its trailing blank, the entry
    // final_status_line() searches for. The text is also kept in status_line, so a test can check
    // it without going through the trace.
    void set_status_line(const std::string& text) override {
        status_line = text;
        trace.push_back("<status line> " + text);
    }
    void update_buttons(bool disable_all) override { trace.push_back(disable_all ? "<disable all>" : "<buttons>"); }
    void update_hibernation_setting() override { trace.push_back("<power>"); }
    void set_data_polling(bool on) override { trace.push_back(on ? "<data polling>" : "<no data polling>"); }
    // The tasks line is written before during_tasks runs, so whatever the hook causes follows it
    // in the trace. The hook runs inside this call, while the caller is still waiting for the
    // answer, which puts the test in the middle of the tasks. The quotes keep an empty path
    // visible as ''.
    bool show_tasks(const std::string& tasks_key, const std::vector<std::string>& condition_list,
                    const std::string& path_input) override {
        std::string line = "<tasks " + tasks_key;
        for (const auto& c : condition_list) line += " " + c;
        trace.push_back(line + " '" + path_input + "'>");
        if (during_tasks) during_tasks();
        return false;
    }
    std::string destination_path() const override { return destination; }
    bool create_sub_folder() const override { return sub_folder; }
    // No exception may leave a noexcept function, or the program would terminate. A thrown error
    // becomes a "<failed>" entry instead, placed after whatever func traced on its way out.
    void run_guarded(const char* where, const std::function<void()>& func) noexcept override {
        try {
            func();
        } catch (...) {
            trace.push_back(std::string("<failed> ") + where);
        }
    }

    // Hands over the lines so far and leaves the trace empty, so the next check covers only what
    // happened since.
    Trace take() { return std::exchange(trace, {}); }

    Trace trace;
    std::string status_line;
    std::string destination;
    std::string throw_after;  // a line after which log() throws
    bool sub_folder = false;
    std::function<void()> during_tasks;
};

using rectest::contains;
using rectest::in_order;
using rectest::ManualDeferral;

// Asks again after each call, because a step can queue the next one while it runs. A loop over the
// calls present at the beginning would run only the first step of a start.
void run_all(ManualDeferral& deferral) {
    while (deferral.run_next()) {
    }
}

// Times on one fixed day, so expected due times can be written as plain clock times and do not
// depend on when the test runs.
Clock::time_point utc(int h, int m, int s) {
    using namespace std::chrono;
    return sys_days{year{2026} / June / 1} + hours{h} + minutes{m} + seconds{s};
}

// The line logged just before the status line is emptied at the stop.
std::string final_status_line(const Trace& trace) {
    // std::find takes the first match, and a start empties the status line as well. The trace
    // passed in must therefore begin after the start, as start_recording() leaves it. If the entry
    // is absent or has nothing before it, the result is an empty string, which also keeps at[-1]
    // inside the vector.
    const auto at = std::find(trace.begin(), trace.end(), "<status line> ");
    return at == trace.begin() || at == trace.end() ? std::string() : at[-1];
}

// Members are destroyed in reverse order of declaration. The sequence must therefore stay below
// the controller, and both below view and now, which their callbacks use.
class RecordingSequenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the six X in place, so the name needs a writable buffer and root can
        // be set only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "recording_sequence_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        fs::create_directory(root / "home");
        out = root / "out";
        fs::create_directory(out);
        // Copied before HOME is pointed into the temporary folder, since setenv() may invalidate
        // the pointer from getenv(). The optional tells an unset HOME from an empty one.
        if (const char* h = std::getenv("HOME")) saved_home = h;
        ::setenv("HOME", (root / "home").c_str(), 1);
        preferences::reset_for_tests();

        state = std::make_shared<fake::State>();
        state->devices = {{{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}}};
        state->sensors["temperature"] = "41.25";
        // The controller's messages land in the same trace as the sequence's calls, which is what
        // lets the tests check the order across both. The last callback takes a duration and
        // returns at once, so no time passes in it.
        control =
            std::make_unique<TQV650Control>([this](const std::string&, const std::string& message,
                                                   const std::string& level) { view.log(message, level); },
                                            std::make_shared<fake::Backend>(state), [](std::chrono::milliseconds) {});
        // The clock callback reads now at each call, so a test moves the time by assigning to that
        // member.
        sequence =
            std::make_unique<recording_sequence::Sequence>(*control, scheduler, view, deferral, [this] { return now; });
        view.destination = out.string();
    }

    void TearDown() override {
        // Pending calls go first, because they belong to the sequence that is destroyed next. The
        // sequence was built on *control and must go before it.
        deferral.cancel_all();
        sequence.reset();
        control.reset();
        preferences::reset_for_tests();
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The start button and the three steps; the trace starts empty afterwards.
    void start_recording() {
        // Needs a view.destination that exists and a fake that connects. A failed ASSERT in here
        // only returns from this helper; the calling test goes on.
        sequence->recording_start_button();
        run_all(deferral);
        ASSERT_TRUE(sequence->recording) << testing::PrintToString(view.trace);
        view.take();
    }

    // The receiver's stream fails; the error reaches the controller through
    // the data polls.
    bool latch_stream_error() {
        {
            // The inner block ends the lock before the wait below, so the receiver side can take
            // the queued error while the polling goes on.
            std::lock_guard<std::mutex> lock(state->mutex);
            state->reads.push_back(fake::Read{soapy_lib::SOAPY_SDR_STREAM_ERROR});
        }
        // The condition polls on each try, as the error may not have arrived at the first one.
        // False means the time ran out, so callers assert the result.
        return testwait::until([this] {
            control->poll_data();
            return control->error_occurred();
        });
    }

    fs::path root, out;
    std::optional<std::string> saved_home;
    std::shared_ptr<fake::State> state;
    FakeView view;
    ManualDeferral deferral;
    schedule::Scheduler scheduler;
    Clock::time_point now = utc(12, 0, 0);
    std::unique_ptr<TQV650Control> control;
    std::unique_ptr<recording_sequence::Sequence> sequence;
};

TEST_F(RecordingSequenceTest, StartAndStopTellTheWindowEachStepInOrder) {
    preferences::set_pref("diag", "show_overflow_count", true);
    view.sub_folder = true;
    sequence->recording_start_button();
    // The button press itself only disables the controls and queues one call; nothing has been
    // cleared or opened yet.
    EXPECT_EQ(view.take(), (Trace{"<disable all>"}));
    ASSERT_EQ(deferral.calls.size(), 1u);
    EXPECT_EQ(deferral.calls.front().first, 100ms);

    ASSERT_TRUE(deferral.run_next());
    // The steps form a chain: a step queues its successor when it runs, so one call is pending at
    // a time, 100 ms before the first step and 50 ms before the second.
    ASSERT_EQ(deferral.calls.size(), 1u);
    EXPECT_EQ(deferral.calls.front().first, 50ms);
    // Checked between the first and the second step: the window's fields are stored as preferences
    // before the receiver is connected.
    EXPECT_EQ(preferences::get_pref_string("path", "output_path"), out.string());
    EXPECT_TRUE(preferences::get_pref_bool("path", "create_sub_folder"));
    ASSERT_TRUE(deferral.run_next());
    ASSERT_TRUE(deferral.run_next());
    EXPECT_FALSE(deferral.run_next());
    EXPECT_TRUE(sequence->recording);
    EXPECT_FALSE(sequence->recording_start_pending());
    Trace trace = view.take();
    EXPECT_TRUE(in_order(trace, {"<clear log>", "<status line> ", "Diag: Show overflow count enabled.",
                                 "Preparing TQV650...", "Configuring TQV650...", "Ready to record."}))
        << testing::PrintToString(trace);
    // A start recomputes the buttons before the power setting; the stop further down does it the
    // other way round.
    EXPECT_EQ(Trace(trace.end() - 3, trace.end()), (Trace{"Ready to record.", "<buttons>", "<power>"}));
    EXPECT_FALSE(contains(trace, "<disable all>"));
    // The data poll runs from the start of streaming on, and not before.
    EXPECT_TRUE(in_order(trace, {"Configuring TQV650...", "<data polling>", "Ready to record."}))
        << testing::PrintToString(trace);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "<data polling>"), 1);

    sequence->status_run();
    // rfind() with position 0 is a prefix test, so flags may follow the count. The fake's 41.25 is
    // exact in binary and lies halfway, so it rounds to the even digit: 41.2.
    EXPECT_EQ(view.status_line.rfind("Temp: 41.2\u00b0C, Packets received: 0", 0), 0u) << view.status_line;
    view.take();

    sequence->recording_stop();
    trace = view.take();
    EXPECT_TRUE(
        in_order(trace, {"Recording stopped.", "Shutting down TQV650.", "Temp: 41.2\u00b0C, Packets received: 0",
                         "<status line> ", "Ready.", "<power>", "<buttons>"}))
        << testing::PrintToString(trace);
    // The last status is logged before the status line is emptied, so it stays readable in the log
    // after the stop.
    EXPECT_EQ(final_status_line(trace), "Temp: 41.2\u00b0C, Packets received: 0");
    EXPECT_EQ(Trace(trace.end() - 3, trace.end()), (Trace{"Ready.", "<power>", "<buttons>"}));
    // ... and ends with the receiver session.
    EXPECT_TRUE(in_order(trace, {"Shutting down TQV650.", "<no data polling>", "Ready."}))
        << testing::PrintToString(trace);
    EXPECT_FALSE(sequence->recording);
    EXPECT_FALSE(control->connected());

    // Not recording: a stop does nothing and tells nothing.
    sequence->recording_stop();
    EXPECT_TRUE(view.take().empty());
}

TEST_F(RecordingSequenceTest, AFailedStartStepEndsTheStartWithTheControlsRecomputed) {
    std::ofstream(out / "a_file") << "x";
    struct Case {
        std::string name;
        std::string destination;  // empty: the output folder
        bool make_fails;
        std::string last_line;
    };
    // The first three fail the destination check: a plain file gets the same message as a missing
    // folder, and an empty field shows as two blanks in a row. The last one passes that check and
    // fails on connecting.
    const std::vector<Case> cases = {
        {"missing folder", (out / "missing").string(), false,
         "error: Destination path " + (out / "missing").string() + " does not exist."},
        {"a file", (out / "a_file").string(), false,
         "error: Destination path " + (out / "a_file").string() + " does not exist."},
        {"empty field", "", false, "error: Destination path  does not exist."},
        {"connect fails", out.string(), true, "error: Aborted due to error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that a stored destination would overwrite. It is not checked for the connect
        // failure, because a valid destination is stored before connecting is tried.
        preferences::set_pref("path", "output_path", "unchanged");
        state->make_fails = c.make_fails;
        view.destination = c.destination;
        sequence->recording_start_button();
        run_all(deferral);
        const Trace trace = view.take();
        EXPECT_FALSE(sequence->recording);
        EXPECT_FALSE(sequence->recording_start_pending());
        EXPECT_FALSE(control->connected());
        EXPECT_FALSE(contains(trace, "<power>"));  // the start never touched it
        ASSERT_GE(trace.size(), 2u);
        // The two kinds of failure end in opposite order: a rejected destination logs its error
        // and then recomputes the buttons, while a failed connect recomputes them first and logs
        // the abort last.
        if (c.make_fails) {
            EXPECT_EQ(trace.back(), c.last_line);
            EXPECT_EQ(trace[trace.size() - 2], "<buttons>");
        } else {
            EXPECT_EQ(Trace(trace.end() - 2, trace.end()), (Trace{c.last_line, "<buttons>"}));
            EXPECT_EQ(preferences::get_pref_string("path", "output_path"), "unchanged");
        }
    }
    // Afterwards a start goes through.
    state->make_fails = false;
    view.destination = out.string();
    start_recording();
}

TEST_F(RecordingSequenceTest, AStartStepThatThrowsEndsTheStartAndClosesWhatItOpened) {
    // The last line each step logs: step 1 before connecting, step 2 once
    // connected, step 3 once streaming.
    for (const std::string line : {"Preparing TQV650...", "Configuring TQV650...", "Ready to record."}) {
        SCOPED_TRACE(line);
        view.throw_after = line;
        sequence->recording_start_button();
        run_all(deferral);
        const Trace trace = view.take();
        // The buttons are recomputed while the exception is still on its way out, and only then
        // does run_guarded() catch it and write its entry. Hence this order at the end of the
        // trace.
        EXPECT_EQ(Trace(trace.end() - 2, trace.end()), (Trace{"<buttons>", "<failed> Recording start"}))
            << testing::PrintToString(trace);
        EXPECT_FALSE(sequence->recording_start_pending());
        EXPECT_FALSE(control->connected());
        // Must be cleared before the next start, which logs the same line and would throw again.
        view.throw_after.clear();
        sequence->recording_stop();
        // The next start is not refused.
        start_recording();
        sequence->recording_stop();
        view.take();
    }
}

TEST_F(RecordingSequenceTest, AStartOvertakenAtAnyStepOpensNothingAndLeavesTheNextStartFree) {
    struct Overtaker {
        std::string name;
        std::function<void(recording_sequence::Sequence&)> act;
    };
    const std::vector<Overtaker> overtakers = {
        {"stop", [](recording_sequence::Sequence& s) { s.recording_stop(); }},
        {"cancel (scheduler disarmed, close request)",
         [](recording_sequence::Sequence& s) { s.cancel_recording_start(); }},
    };
    for (const auto& overtaker : overtakers) {
        // Ends at 2 because the third step completes the start; a stop after it would be an
        // ordinary stop of a running recording.
        for (int steps_run = 0; steps_run <= 2; ++steps_run) {
            SCOPED_TRACE(overtaker.name + " after " + std::to_string(steps_run) + " steps");
            sequence->recording_start_button();
            // A second start while one is under way does nothing.
            sequence->recording_start_button();
            sequence->recording_start_schedule();
            // Neither of the two extra starts queued anything: this is still the one call of the
            // first press.
            ASSERT_EQ(deferral.calls.size(), 1u);
            for (int i = 0; i < steps_run; ++i) ASSERT_TRUE(deferral.run_next());
            // The second step is the one that connects, so only the round with two steps has an
            // open session for the overtaker to close.
            EXPECT_EQ(control->connected(), steps_run == 2);
            view.take();

            overtaker.act(*sequence);
            EXPECT_FALSE(control->connected());
            EXPECT_FALSE(sequence->recording_start_pending());
            const Trace trace = view.take();
            ASSERT_FALSE(trace.empty());
            EXPECT_EQ(trace.back(), "<buttons>");
            // A dropped start is not reported as the end of a recording.
            EXPECT_FALSE(contains(trace, "Recording stopped."));
            run_all(deferral);  // the steps still due do nothing
            EXPECT_TRUE(view.take().empty());
            EXPECT_FALSE(sequence->recording);
            EXPECT_FALSE(control->connected());

            // A fresh start afterwards runs normally.
            start_recording();
            sequence->recording_stop();
            EXPECT_EQ(view.take().back(), "<buttons>");
        }
    }
}

TEST_F(RecordingSequenceTest, AStopWhileTheManualPreTasksRunDropsTheStart) {
    preferences::set_pref("tasks_pre", "enable_manual", true);
    // Both flags are set so that the checks at the end can see the manual start clear them.
    scheduler.schedule_pre_tasks_enabled = true;
    scheduler.schedule_post_tasks_enabled = true;
    // This runs inside recording_start_button(), before any step is queued, so the stop meets a
    // start that is pending and has opened nothing.
    view.during_tasks = [this] {
        EXPECT_TRUE(scheduler.busy());
        EXPECT_TRUE(sequence->stop_or_tasks_running());
        sequence->recording_stop();
    };
    sequence->recording_start_button();
    // "<buttons>" comes from the stop inside the hook and so stands before "tasks done", which is
    // logged once show_tasks() has returned. The start then notices that it was dropped and queues
    // no step.
    EXPECT_EQ(view.take(), (Trace{"<disable all>", "<tasks tasks_pre manual ''>", "<buttons>", "tasks done"}));
    EXPECT_TRUE(deferral.calls.empty());
    EXPECT_FALSE(sequence->recording_start_pending());
    EXPECT_FALSE(sequence->stop_or_tasks_running());
    EXPECT_FALSE(scheduler.busy());
    // A manual start drops the scheduled tasks.
    EXPECT_FALSE(scheduler.schedule_pre_tasks_enabled);
    EXPECT_FALSE(scheduler.schedule_post_tasks_enabled);
}

TEST_F(RecordingSequenceTest, DuringTheStopsTasksNothingStopsAgainAndTheWindowMustStay) {
    preferences::set_pref("tasks_post", "enable_manual", true);
    start_recording();
    int runs = 0;
    view.during_tasks = [this, &runs] {
        ++runs;
        // The close request refuses on this; the recording flag is still set.
        EXPECT_TRUE(sequence->stop_or_tasks_running());
        EXPECT_TRUE(sequence->recording);
        EXPECT_TRUE(scheduler.busy());
        // Both calls arrive in the middle of a stop and must have no effect. If the inner stop
        // went ahead, it would run the tasks again from inside the hook; runs would then exceed 1.
        sequence->recording_stop();
        sequence->recording_start_schedule();
    };
    sequence->recording_stop();
    EXPECT_EQ(runs, 1);
    const Trace trace = view.take();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "Recording stopped."), 1);
    EXPECT_TRUE(deferral.calls.empty());
    EXPECT_FALSE(sequence->stop_or_tasks_running());
    EXPECT_FALSE(scheduler.busy());
    EXPECT_FALSE(sequence->recording);
    // "Ready." waits for the tasks to finish. The condition "success" is passed because no error
    // occurred.
    EXPECT_EQ(Trace(trace.end() - 5, trace.end()),
              (Trace{"<tasks tasks_post manual success ''>", "tasks done", "Ready.", "<power>", "<buttons>"}));
}

TEST_F(RecordingSequenceTest, PostRecordingTasksHearWhoStartedAndWhetherItSucceeded) {
    struct Case {
        std::string name;
        bool manual_enabled, scheduled, error;
        std::string tasks;     // the tasks line, empty for none
        bool announced;        // "Executing tasks after end of recording."
        bool ending = false;   // a stop without post-recording tasks (the program ends)
        bool skipped = false;  // ... which says so
    };
    // Nothing was streamed: no file of this recording to name.
    const std::vector<Case> cases = {
        {"none", false, false, false, "", false},
        {"manual", true, false, false, "<tasks tasks_post manual success ''>", false},
        {"manual, error", true, false, true, "<tasks tasks_post manual ''>", false},
        {"scheduled", false, true, false, "<tasks tasks_post schedule success ''>", true},
        {"scheduled over manual, error", true, true, true, "<tasks tasks_post schedule ''>", true},
        {"none, ending", false, false, false, "", false, true, false},
        {"manual, ending", true, false, false, "", false, true, true},
        {"scheduled, ending", false, true, false, "", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in every round, because the value would otherwise carry over from the case before.
        preferences::set_pref("tasks_post", "enable_manual", c.manual_enabled);
        start_recording();
        // Must follow the start: a manual start clears this flag, so an earlier assignment would
        // be lost.
        scheduler.schedule_post_tasks_enabled = c.scheduled;
        // No status_run() follows the latched error, so it is the stop itself that finds it. A
        // status run would abort the recording and leave no tasks to check.
        if (c.error) {
            ASSERT_TRUE(latch_stream_error());
        }
        sequence->recording_stop(!c.ending);
        const Trace trace = view.take();
        EXPECT_EQ(contains(trace, "Executing tasks after end of recording."), c.announced);
        EXPECT_EQ(contains(trace, "warning: Tasks after end of recording skipped: the recorder is ending."), c.skipped)
            << testing::PrintToString(trace);
        EXPECT_EQ(trace.back(), "<buttons>");
        EXPECT_FALSE(sequence->recording);
        if (c.tasks.empty()) {
            EXPECT_FALSE(contains(trace, "tasks done"));
        } else {
            const auto at = std::find(trace.begin(), trace.end(), c.tasks);
            ASSERT_NE(at, trace.end()) << testing::PrintToString(trace);
            // Keeps at[1] and at[2] below inside the trace.
            ASSERT_LT(at + 2, trace.end());
            EXPECT_EQ(at[1], "tasks done");
            EXPECT_EQ(at[2], "Ready.");
        }
    }
}

TEST_F(RecordingSequenceTest, ALatchedErrorAbortsAtTheNextStatusRunWithoutTasks) {
    preferences::set_pref("tasks_post", "enable_manual", true);
    start_recording();
    ASSERT_TRUE(latch_stream_error());
    view.take();
    sequence->status_run();
    Trace trace = view.take();
    ASSERT_GE(trace.size(), 4u);
    // Unlike recording_stop() after an error, the abort runs no tasks although they are enabled,
    // and it recomputes the buttons before the power setting.
    EXPECT_EQ(Trace(trace.end() - 3, trace.end()), (Trace{"error: Aborting due to error.", "<buttons>", "<power>"}));
    EXPECT_TRUE(contains(trace, "<no data polling>")) << testing::PrintToString(trace);
    EXPECT_FALSE(contains(trace, "Recording stopped."));
    EXPECT_FALSE(contains(trace, "tasks done"));
    EXPECT_FALSE(sequence->recording);
    EXPECT_FALSE(control->connected());
    // A later stop (the scheduler's) finds nothing to stop; a status run
    // nothing to ask.
    sequence->recording_stop();
    sequence->status_run();
    EXPECT_TRUE(view.take().empty());
}

TEST_F(RecordingSequenceTest, TheLastLineShowsOnlyAStatusOfThisRecording) {
    start_recording();
    sequence->status_run();  // a status of this recording...
    sequence->recording_stop();
    EXPECT_TRUE(contains(view.take(), "Temp: 41.2\u00b0C, Packets received: 0"));
    start_recording();  // ...must not show up in the next one's last line
    sequence->recording_stop();
    const Trace trace = view.take();
    // No status_run() happened in the second recording. A status left over from the first would
    // show up here as a temperature line.
    EXPECT_EQ(final_status_line(trace), "No receiver status was received during this recording.")
        << testing::PrintToString(trace);
}

TEST_F(RecordingSequenceTest, OverflowReportsComeOnTheMinuteGridOnlyWithTheOption) {
    preferences::set_pref("diag", "show_overflow_count", true);
    start_recording();
    ASSERT_TRUE(sequence->next_overflow_diag_time.has_value());
    // The clock stands at 12:00:00, exactly on a minute, so the first report is due one interval
    // of five minutes later.
    EXPECT_EQ(*sequence->next_overflow_diag_time, utc(12, 5, 0));
    // Not strictly later yet: no report, the due time stays.
    now = utc(12, 5, 0);
    sequence->status_run();
    EXPECT_EQ(*sequence->next_overflow_diag_time, utc(12, 5, 0));
    // Past it: the due time moves on by one interval; no packets streamed,
    // so no line.
    now += 1s;
    sequence->status_run();
    // The interval is added to the old due time, not to the present time: 12:05:00 becomes
    // 12:10:00, while counting from 12:05:01 would leave the minute grid.
    EXPECT_EQ(*sequence->next_overflow_diag_time, utc(12, 10, 0));
    for (const auto& line : view.take()) EXPECT_EQ(line.find("Overflows"), std::string::npos) << line;
    sequence->recording_stop();

    // A start with the option off: no reports.
    preferences::set_pref("diag", "show_overflow_count", false);
    start_recording();
    EXPECT_FALSE(sequence->next_overflow_diag_time.has_value());
    sequence->recording_stop();
}

}  // namespace
