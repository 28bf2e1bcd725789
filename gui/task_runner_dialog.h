// TaskRunnerDialog: the modal progress window in which one task list runs.
//
// The constructor builds the window, disables the parent and starts the
// worker; the caller then runs ShowModal() and destroys the dialog as soon as
// it returns. ShowModal() returns wxID_CANCEL when the dialog was closed
// while the list still ran (which cancels the run) and wxID_OK when it was
// closed after the run (button "Close", close box or the auto-close timer,
// AUTO_CLOSE_DELAY ms after the end).
//
// The worker never touches the window: every update reaches the GUI thread
// as a deferred call on the application object (call_ui), and is dropped
// once the dialog has closed. The worker may outlive the window; it holds
// only state shared with the pending deferred calls.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "task_list.h"

class wxButton;
class wxCloseEvent;
class wxCommandEvent;
class wxGauge;
class wxStaticText;
class wxTextCtrl;
class wxTimerEvent;

class TaskRunnerDialog : public wxDialog {
public:
    static constexpr int AUTO_CLOSE_DELAY = 2000;  // milliseconds

    // parent must not be null; it stays disabled until the dialog is destroyed.
    // Throws std::invalid_argument for a null parent.
    TaskRunnerDialog(wxWindow* parent, std::vector<std::string> task_list, std::vector<std::string> condition_list,
                     std::string file_path_input);
    // The same with the task runners' time-outs and retries given.
    TaskRunnerDialog(wxWindow* parent, std::vector<std::string> task_list, std::vector<std::string> condition_list,
                     std::string file_path_input, const task_list::RunnerOptions& options);
    ~TaskRunnerDialog() override;

    // Any thread: runs func on the GUI thread later, unless the dialog has
    // closed by then (checked both when posting and when running).
    void call_ui(std::function<void(TaskRunnerDialog&)> func);
    // Any thread: appends msg and a line break to the log through call_ui.
    void log_msg(const std::string& msg);
    // GUI thread: label = task, gauge = progress.
    void update_ui(const std::string& task, int progress);
    // GUI thread: end-of-run state (full gauge, summary line, "Done",
    // button "Close", auto-close timer).
    void on_finished(bool had_errors = false);
    // GUI thread: the one way the dialog closes; does something only once.
    void safe_close();

    bool running() const { return running_; }
    // Once the run has ended: a task of it failed (the summary reads "Tasks
    // completed with errors."). False before, and for a cancelled run.
    bool had_errors() const { return had_errors_; }
    bool closed() const;

    // Waits for every task worker of the program to end; their dialogs must
    // have closed (a closed dialog's worker ends within one HTTP attempt at
    // most). The application calls it on exit, before the application object
    // goes away; tests call it after each dialog.
    static void join_workers();

    // The controls, for the owner's tests.
    wxGauge* progress = nullptr;
    wxStaticText* current_task = nullptr;
    wxTextCtrl* log = nullptr;
    wxButton* btn_cancel = nullptr;

    struct Shared;

private:
    void on_close_request(wxCloseEvent& event);
    void on_button(wxCommandEvent& event);
    void on_timer(wxTimerEvent& event);
    void close_from_handler();  // safe_close without letting an exception out

    std::shared_ptr<Shared> shared_;
    wxWindow* parent_ = nullptr;
    wxTimer auto_close_timer_;
    bool running_ = true;
    bool had_errors_ = false;
};
