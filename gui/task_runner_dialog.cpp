/*
 * Shows the progress of a task list in a window while a separate thread runs the list. The
 * constructor fills a Shared block, builds the controls and starts the worker; DialogSink turns
 * the worker's requests into calls posted to the GUI thread. Closing by button, close box or timer
 * goes through safe_close, which clears the alive flag and sets the cancel event. The thread may
 * run on after that, so WorkerThreads owns it and joins it later.
 */
#include "task_runner_dialog.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dialog_support.h"
#include "process_runner.h"
#include "utf8_text.h"

// State shared by the dialog, its worker and the deferred calls in flight.
struct TaskRunnerDialog::Shared {
    // The block lasts until the dialog, the worker and the last posted call have let go of it. run
    // and options are filled before the worker starts and not changed afterwards, so they need no
    // lock.
    std::atomic<bool> alive{true};
    TaskRunnerDialog* dialog = nullptr;  // valid while alive (GUI thread)
    task_list::CancelEvent cancel_event;
    task_list::TaskRun run;
    task_list::RunnerOptions options;
};

namespace {

using Shared = TaskRunnerDialog::Shared;

void post(const std::shared_ptr<Shared>& shared, std::function<void(TaskRunnerDialog&)> func) {
    // The pointer refers to the alive flag but shares ownership of the whole block, so the flag
    // stays readable after the dialog is gone.
    dialog_support::post_if_alive(std::shared_ptr<const std::atomic<bool>>(shared, &shared->alive),
                                  "Task runner window update",
                                  [shared, func = std::move(func)] { func(*shared->dialog); });
}

// A text from a task (a path, a program's name) as the window shows it:
// bytes that are not UTF-8 become replacement characters instead of
// emptying the whole text.
wxString shown(const std::string& text) { return dialog_support::ui(utf8_text::displayable(text)); }

// The worker's requests, each handed to the GUI thread.
class DialogSink : public task_list::TaskSink {
public:
    explicit DialogSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void log_msg(const std::string& msg) override {
        post(shared_, [msg](TaskRunnerDialog& d) { d.log->AppendText(shown(msg + "\n")); });
    }
    void update_ui(const std::string& task, int progress) override {
        post(shared_, [task, progress](TaskRunnerDialog& d) { d.update_ui(task, progress); });
    }
    void set_label(const std::string& text) override {
        post(shared_, [text](TaskRunnerDialog& d) { d.current_task->SetLabel(shown(text)); });
    }
    void set_gauge(int value) override {
        post(shared_, [value](TaskRunnerDialog& d) { d.progress->SetValue(value); });
    }
    void on_finished(bool had_errors) override {
        post(shared_, [had_errors](TaskRunnerDialog& d) { d.on_finished(had_errors); });
    }

private:
    std::shared_ptr<Shared> shared_;
};

// The body of the worker thread. It catches everything, as an exception leaving a std::thread ends
// the program, and it works on the shared block because the dialog may be gone by then.
void run_worker(const std::shared_ptr<Shared>& shared) {
    try {
        DialogSink sink(shared);
        task_list::Timing& timing = shared->options.timing ? *shared->options.timing : task_list::Timing::real();
        task_list::DefaultExecutor executor(shared->options);
        task_list::run_tasks(shared->run, shared->cancel_event, sink, executor, timing);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Task runner worker failed: %s\n", e.what());
    } catch (...) {
        std::fputs("Task runner worker failed\n", stderr);
    }
}

// Owns the worker threads. A worker outlives its dialog; finished workers are
// joined when the next one starts, and the rest at join_all() or at the end
// of the program (each has been cancelled by then and ends within one HTTP
// attempt at most).
class WorkerThreads {
public:
    static WorkerThreads& instance() {
        static WorkerThreads threads;
        return threads;
    }

    void start(std::function<void()> body) {
        std::lock_guard lock(mutex_);
        join_finished_locked();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The flag is set after the body returns, so once it reads true, a join waits just for the
        // thread to wind up.
        workers_.push_back(Worker{std::thread([body = std::move(body), done] {
                                      body();
                                      done->store(true);
                                  }),
                                  done});
    }

    void join_all() {
        std::list<Worker> all;
        {
            std::lock_guard lock(mutex_);
            // The list is emptied under the lock but joined outside it, so start() is not held up
            // meanwhile. This waits and does not cancel: a worker that was not cancelled is waited
            // for until its list ends.
            all.swap(workers_);
        }
        for (Worker& w : all) w.thread.join();
    }

    ~WorkerThreads() { join_all(); }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    WorkerThreads() {
        // Built first, so destroyed after the workers that use them are joined.
        process_runner::ChildReaper::instance();
        task_list::Timing::real();
    }

    // The caller holds mutex_. A thread has to be joined before its entry is erased, since
    // destroying a joinable std::thread ends the program.
    void join_finished_locked() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::list<Worker> workers_;
};

}  // namespace

TaskRunnerDialog::TaskRunnerDialog(wxWindow* parent, std::vector<std::string> task_list,
                                   std::vector<std::string> condition_list, std::string file_path_input)
    : TaskRunnerDialog(parent, std::move(task_list), std::move(condition_list), std::move(file_path_input),
                       task_list::RunnerOptions{}) {}

TaskRunnerDialog::TaskRunnerDialog(wxWindow* parent, std::vector<std::string> task_list,
                                   std::vector<std::string> condition_list, std::string file_path_input,
                                   const task_list::RunnerOptions& options)
    : wxDialog(), shared_(std::make_shared<Shared>()), parent_(parent), auto_close_timer_(this) {
    // The base is default-constructed and the window made by Create below, so a null parent is
    // refused before any window exists.
    if (parent == nullptr) throw std::invalid_argument("TaskRunnerDialog needs a parent window");
    Create(parent, wxID_ANY, dialog_support::ui("Running Tasks"), wxDefaultPosition, wxDefaultSize,
           wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX);

    shared_->run.condition_list = std::move(condition_list);
    parent->Disable();
    wxWeakRef<wxWindow> weak_parent(parent);
    const wxObject* self = this;
    // Destroy events of child windows come up here too, hence the comparison with self; the weak
    // reference covers a parent that is destroyed first. The handler uses its captures alone,
    // because the dialog's own members may already be destroyed when it runs.
    Bind(wxEVT_DESTROY, [weak_parent, self](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == self && weak_parent) weak_parent->Enable();
    });

    shared_->dialog = this;
    shared_->run.task_list = std::move(task_list);
    shared_->run.file_path_input = std::move(file_path_input);
    shared_->options = options;
    running_ = true;

    const int range = static_cast<int>(shared_->run.task_list.size());
    auto* panel = new wxPanel(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    progress = new wxGauge(panel, wxID_ANY, range, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    sizer->Add(progress, 0, wxALL | wxEXPAND, 8);
    current_task = new wxStaticText(panel, wxID_ANY, dialog_support::ui("Starting\xE2\x80\xA6"));
    sizer->Add(current_task, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    log = new wxTextCtrl(panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                         wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH);
    log->SetMinSize(wxSize(-1, 160));
    sizer->Add(log, 1, wxLEFT | wxRIGHT | wxEXPAND, 8);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer(1);
    btn_cancel = new wxButton(panel, wxID_ANY, dialog_support::ui("Cancel"));
    buttons->Add(btn_cancel, 0, 0, 0);
    sizer->Add(buttons, 0, wxALL | wxEXPAND, 8);
    panel->SetSizer(sizer);

    SetSize(600, 350);
    Centre();
    // Within the work area, whatever the parent's place.
    dialog_support::fit_to_work_area(this, GetSize(), sizer->GetMinSize(), true);

    Bind(wxEVT_CLOSE_WINDOW, &TaskRunnerDialog::on_close_request, this);
    btn_cancel->Bind(wxEVT_BUTTON, &TaskRunnerDialog::on_button, this);
    Bind(wxEVT_TIMER, &TaskRunnerDialog::on_timer, this, auto_close_timer_.GetId());

    // Started last, when the controls and shared_->dialog are in place. The thread gets a copy of
    // the shared pointer and not the dialog's address, because it can outlive the dialog.
    std::shared_ptr<Shared> shared = shared_;
    WorkerThreads::instance().start([shared] { run_worker(shared); });
}

TaskRunnerDialog::~TaskRunnerDialog() {
    // Destroyed without safe_close (for example together with its parent):
    // stop the worker and drop whatever it still posts.
    shared_->alive.store(false);
    shared_->cancel_event.set();
    auto_close_timer_.Stop();
}

bool TaskRunnerDialog::closed() const { return !shared_->alive.load(); }

void TaskRunnerDialog::call_ui(std::function<void(TaskRunnerDialog&)> func) { post(shared_, std::move(func)); }

void TaskRunnerDialog::log_msg(const std::string& msg) {
    call_ui([msg](TaskRunnerDialog& d) { d.log->AppendText(shown(msg + "\n")); });
}

// Writes to the controls directly, unlike log_msg, and so has to be called on the GUI thread.
void TaskRunnerDialog::update_ui(const std::string& task, int value) {
    current_task->SetLabel(shown(task));
    progress->SetValue(value);
}

// Not called when the worker fails by an exception; running_ then stays true and closing a modal
// dialog gives wxID_CANCEL.
void TaskRunnerDialog::on_finished(bool had_errors) {
    running_ = false;
    had_errors_ = had_errors;
    // Conditions and comments do not move the gauge, so a list ending in one would stop short: a
    // task on line two and a "%rem" on line three leave it at 2.
    progress->SetValue(progress->GetRange());
    log->AppendText(
        dialog_support::ui(had_errors ? "\nTasks completed with errors.\n" : "\nAll tasks completed successfully.\n"));
    current_task->SetLabel(dialog_support::ui("Done"));
    btn_cancel->SetLabel(dialog_support::ui("Close"));
    auto_close_timer_.StartOnce(AUTO_CLOSE_DELAY);
}

void TaskRunnerDialog::safe_close() {
    // Makes a second call do nothing. The flag is cleared before the other steps, so that calls
    // still in flight find it false.
    if (!shared_->alive.load()) return;
    shared_->alive.store(false);
    shared_->cancel_event.set();
    auto_close_timer_.Stop();
    // Destroy can leave a top-level window in place until pending events are handled, so the
    // handlers are taken off first.
    Unbind(wxEVT_CLOSE_WINDOW, &TaskRunnerDialog::on_close_request, this);
    btn_cancel->Unbind(wxEVT_BUTTON, &TaskRunnerDialog::on_button, this);
    // A modal dialog stays with the caller of ShowModal, who has to destroy it; a modeless one is
    // deleted through Destroy and so must be created with new. The modal result is wxID_OK once
    // the run has finished, even with errors.
    if (IsModal())
        EndModal(running_ ? wxID_CANCEL : wxID_OK);
    else
        Destroy();
}

void TaskRunnerDialog::join_workers() { WorkerThreads::instance().join_all(); }

// Stops exceptions here, so that a failed close is logged and not thrown into the toolkit's event
// handling.
void TaskRunnerDialog::close_from_handler() {
    try {
        safe_close();
    } catch (const std::exception& e) {
        wxLogError("Closing the task runner failed: %s", dialog_support::ui(e.what()));
    } catch (...) {
        wxLogError("Closing the task runner failed");
    }
}

// The event is not skipped, so the toolkit's default close handling does not run and safe_close
// chooses between EndModal and Destroy.
void TaskRunnerDialog::on_close_request(wxCloseEvent&) { close_from_handler(); }
void TaskRunnerDialog::on_button(wxCommandEvent&) { close_from_handler(); }
void TaskRunnerDialog::on_timer(wxTimerEvent&) { close_from_handler(); }
