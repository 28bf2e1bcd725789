/*
 * Runs a real TaskRunnerDialog under a parent frame and checks its log, labels, gauge and modal
 * result. A typical test builds the dialog with make(), registers a guitest::every callback and
 * then enters show_modal, so the callback inspects, clicks or closes the dialog from inside the
 * modal loop. The fixture compares the number of child processes before the test and after the
 * workers are joined, which turns an unreaped task into a failure.
 */
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui_harness.h"
#include "wait_until.h"
#include "task_runner_dialog.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }

// A count of this process's children (living or zombie).
size_t child_count() {
    size_t n = 0;
    // Linux lists children under the thread that started them, so the sum over all threads also
    // finds a task started by a worker.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid) ++n;
    }
    return n;
}

// Screenshots for a human look, only when TQV_GUI_SCREENSHOT_DIR is set.
void screenshot(const char* name) {
    if (const char* dir = std::getenv("TQV_GUI_SCREENSHOT_DIR")) {
        EXPECT_TRUE(guitest::take_screenshot(std::string(dir) + "/" + name + ".png"));
    }
}

void click(wxButton* button) {
    wxUIActionSimulator sim;
    button->SetFocus();
    // The simulator wants screen coordinates: a button of 80 by 30 at (100, 200) is clicked at
    // (140, 215).
    sim.MouseMove(button->GetScreenPosition() + wxPoint(button->GetSize().x / 2, button->GetSize().y / 2));
    sim.MouseClick();
}

// A test that lets the dialog go before its end must set the pointer to null, or TearDown would
// destroy the window a second time.
class TaskRunnerDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent = new wxFrame(nullptr, wxID_ANY, "Recorder", wxPoint(20, 20), wxSize(700, 500));
        parent->Show();
        guitest::run_for(50ms);
        children_before = child_count();  // Xvfb
    }
    void TearDown() override {
        if (dialog) dialog->Destroy();
        // Destroy only queues a top-level window for deletion, so the event loop has to run until
        // the dialog is gone and has enabled its parent again.
        guitest::run_until([this] { return parent->IsEnabled(); }, testwait::default_timeout);
        parent->Destroy();
        guitest::run_for(20ms);
        // Joined before the count, because a worker still running could hold a child.
        TaskRunnerDialog::join_workers();
        EXPECT_TRUE(guitest::run_until([this] { return child_count() == children_before; }, testwait::default_timeout))
            << "a task was not reaped";
    }
    // The default conditions contain "test", which is what makes "%if test" hold.
    TaskRunnerDialog* make(Lines tasks, Lines conditions = {"test"}, std::string path = "") {
        dialog = new TaskRunnerDialog(parent, std::move(tasks), std::move(conditions), std::move(path));
        return dialog;
    }
    std::string log_text() const { return utf8(dialog->log->GetValue()); }

    wxFrame* parent = nullptr;
    TaskRunnerDialog* dialog = nullptr;
    size_t children_before = 0;
};

TEST_F(TaskRunnerDialogTest, RunsTheListShowsProgressAndClosesItselfWithOk) {
    // All five entries count for the gauge, also the condition and the remark: it stands at 4
    // while the last one waits. "false" ends with exit code 1, yet the run goes on and the dialog
    // still returns wxID_OK; only the last log line tells of the error.
    make({"%if test", "true", "%rem note", "false", "%wait_seconds=1"});
    EXPECT_FALSE(parent->IsEnabled());  // from the constructor on
    EXPECT_EQ(utf8(dialog->GetTitle()), "Running Tasks");
    EXPECT_EQ(dialog->GetSize(), wxSize(600, 350));
    EXPECT_EQ(dialog->progress->GetRange(), 5);
    EXPECT_EQ(utf8(dialog->btn_cancel->GetLabel()), "Cancel");

    bool saw_wait = false, saw_done = false;
    int last_gauge = 0;
    bool gauge_monotonic = true;
    guitest::every(20ms, [&] {
        const int g = dialog->progress->GetValue();
        gauge_monotonic = gauge_monotonic && g >= last_gauge;
        last_gauge = g;
        if (!saw_wait && utf8(dialog->current_task->GetLabel()) == "Waiting 1 seconds\xE2\x80\xA6") {
            saw_wait = true;
            EXPECT_EQ(dialog->progress->GetValue(), 4);
            screenshot("task_runner_running");
        }
        // The dialog stays open for a while after the run, long enough for this poll to see the
        // final labels.
        if (!dialog->running()) {
            saw_done = true;
            EXPECT_EQ(utf8(dialog->current_task->GetLabel()), "Done");
            EXPECT_EQ(utf8(dialog->btn_cancel->GetLabel()), "Close");
            EXPECT_EQ(dialog->progress->GetValue(), 5);
            screenshot("task_runner_done");
            return true;
        }
        return false;
    });
    EXPECT_EQ(guitest::show_modal(*dialog), wxID_OK);
    EXPECT_TRUE(saw_wait);
    EXPECT_TRUE(saw_done);
    EXPECT_TRUE(gauge_monotonic);
    EXPECT_EQ(log_text(),
              "IF expression met: test\nStarting: true\nCompleted\nStarting: false\n"
              "ERROR: Exit code 1\nWaiting for 1 seconds\n\nTasks completed with errors.\n");
    EXPECT_FALSE(parent->IsEnabled());  // until the dialog is destroyed
    dialog->Destroy();
    dialog = nullptr;
    EXPECT_TRUE(guitest::run_until([this] { return parent->IsEnabled(); }, testwait::default_timeout));
}

TEST_F(TaskRunnerDialogTest, EmptyListFinishesAtOnceAndClosesWithOk) {
    make({});
    EXPECT_EQ(dialog->progress->GetRange(), 0);
    // Read before the event loop has run, so this is still the constructor's text.
    EXPECT_EQ(utf8(dialog->current_task->GetLabel()), "Starting\xE2\x80\xA6");
    EXPECT_EQ(guitest::show_modal(*dialog), wxID_OK);
    EXPECT_EQ(log_text(), "\nAll tasks completed successfully.\n");
    EXPECT_EQ(utf8(dialog->current_task->GetLabel()), "Done");
}

TEST_F(TaskRunnerDialogTest, CancelDuringARunEndsAtOnceWithCancel) {
    make({"sleep 30", "true"});
    guitest::every(20ms, [&] {
        // Clicking before this line appears could cancel a run that has not started its task, and
        // the log would differ.
        if (log_text().find("Starting: sleep 30") == std::string::npos) return false;
        click(dialog->btn_cancel);
        return true;
    });
    EXPECT_EQ(guitest::show_modal(*dialog), wxID_CANCEL);
    EXPECT_TRUE(dialog->closed());
    // Joining blocks the event loop, so what the worker posted is handled only in run_for below,
    // when the dialog is already closed.
    TaskRunnerDialog::join_workers();  // the worker has asked for "ERROR: Cancelled" by now
    guitest::run_for(100ms);
    EXPECT_EQ(log_text(), "Starting: sleep 30\n");  // nothing after the close
    EXPECT_EQ(utf8(dialog->btn_cancel->GetLabel()), "Cancel");
}

TEST_F(TaskRunnerDialogTest, CloseBoxDuringARunBehavesLikeCancel) {
    make({"%wait_seconds=30"});
    guitest::every(20ms, [&] {
        if (log_text().empty()) return false;
        // Close() sends the same close event as the window's close box.
        dialog->Close();
        return true;
    });
    EXPECT_EQ(guitest::show_modal(*dialog), wxID_CANCEL);
    TaskRunnerDialog::join_workers();
    EXPECT_EQ(log_text(), "Waiting for 30 seconds\n");
}

TEST_F(TaskRunnerDialogTest, CloseAfterTheRunEndsWithOkBeforeTheTimer) {
    make({"true"});
    guitest::every(20ms, [&] {
        if (dialog->running()) return false;
        // The button that cancels a run closes a finished one, hence wxID_OK here.
        click(dialog->btn_cancel);
        return true;
    });
    EXPECT_EQ(guitest::show_modal(*dialog), wxID_OK);
    EXPECT_EQ(log_text(), "Starting: true\nCompleted\n\nAll tasks completed successfully.\n");
    // The stopped timer must not fire into the closed dialog.
    guitest::run_for(2500ms);
}

TEST_F(TaskRunnerDialogTest, SecondCloseAndLateDeferredCallsDoNothing) {
    make({"%wait_seconds=30"});
    bool late_call_ran = false;
    guitest::every(20ms, [&] {
        if (log_text().empty()) return false;
        // Called from within the event loop, so the lambda can't run before the two closes below.
        // Its reference to the local stays valid, as the test keeps running the loop in this
        // scope.
        dialog->call_ui([&](TaskRunnerDialog&) { late_call_ran = true; });  // posted before the close
        dialog->safe_close();
        dialog->safe_close();
        dialog->log_msg("after the close");
        return true;
    });
    EXPECT_EQ(guitest::show_modal(*dialog), wxID_CANCEL);
    guitest::run_for(100ms);
    EXPECT_FALSE(late_call_ran);
    EXPECT_EQ(log_text(), "Waiting for 30 seconds\n");
}

TEST_F(TaskRunnerDialogTest, ClosedWhileTheWorkerRunsCrashesNothing) {
    // Not modal: safe_close destroys the window itself while "sleep 30" runs.
    make({"sleep 30", "true"});
    ASSERT_TRUE(guitest::run_until([&] { return log_text() == "Starting: sleep 30\n"; }));
    dialog->safe_close();
    // The window deletes itself from here on, so the pointer must not be used again.
    dialog = nullptr;
    EXPECT_TRUE(guitest::run_until([this] { return parent->IsEnabled(); }, testwait::default_timeout));
    guitest::run_for(300ms);  // the worker's last requests arrive and are dropped
}

TEST_F(TaskRunnerDialogTest, DestroyedWithItsParentWhileRunning) {
    make({"%wait_seconds=30"});
    ASSERT_TRUE(guitest::run_until([&] { return !log_text().empty(); }));
    // The parent takes the dialog with it, so TearDown must not destroy it again.
    dialog = nullptr;
    parent->Destroy();
    // TearDown polls and destroys the parent, so it needs a live frame.
    parent = new wxFrame(nullptr, wxID_ANY, "next");  // for TearDown
    guitest::run_for(300ms);
}

TEST_F(TaskRunnerDialogTest, NeedsAParent) {
    EXPECT_THROW(TaskRunnerDialog(nullptr, {}, {}, ""), std::invalid_argument);
}

TEST_F(TaskRunnerDialogTest, TextsThatAreNotUtf8AreShownWithReplacementCharacters) {
    // A path with the bytes 0xFF 0xFE; the program is started with it as it is.
    make({"sh -c 'sleep 1' %f%"}, {"test"}, "/tmp/\xFF\xFE x");
    // Each invalid byte becomes one U+FFFD, three bytes in UTF-8, so two bytes give EF BF BD
    // twice. The shell takes words after the script as positional parameters, so the path doesn't
    // disturb "sleep 1".
    const std::string shown = "sh -c 'sleep 1' /tmp/\xEF\xBF\xBD\xEF\xBF\xBD x";
    bool saw_label = false;
    guitest::every(20ms, [&] {
        if (!saw_label && utf8(dialog->current_task->GetLabel()) == shown) {
            saw_label = true;
            // Repaints at once, so the screenshot shows the new label.
            dialog->Update();
            screenshot("task_runner_not_utf8_running");
        }
        if (dialog->running()) return false;
        dialog->Update();
        screenshot("task_runner_not_utf8_done");
        return true;
    });
    EXPECT_EQ(guitest::show_modal(*dialog), wxID_OK);
    EXPECT_TRUE(saw_label);
    EXPECT_EQ(log_text(), "Starting: " + shown + "\nCompleted\n\nAll tasks completed successfully.\n");
}

}  // namespace
