// Main window: recording sequence, polling and closing.
//
// A start runs in three steps chained through deferred calls (100 ms, then
// 50 ms, then 50 ms), so that the window repaints between the blocking
// controller calls. Every start holds a token; whatever ends or overtakes
// the start (a stop, the scheduler, the close request) cancels it, and a
// later step that finds its token gone does nothing.
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "crash_report.h"
#include "main_window.h"
#include "preferences.h"
#include "recording_status.h"
#include "task_runner_dialog.h"

namespace {

wxString ui(const std::string& text) { return wxString::FromUTF8(text); }

bool is_existing_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(std::filesystem::u8path(path), ec);
}

// Counts a run of something the scheduler must not interrupt.
class Counted {
 public:
  explicit Counted(int& counter) : counter_(counter) { ++counter_; }
  ~Counted() { --counter_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  int& counter_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Start

bool TQV650RecorderDialog::begin_recording_start() {
  if (recording || start_pending_) return false;
  start_pending_ = true;
  ++start_token_;
  return true;
}

void TQV650RecorderDialog::cancel_recording_start() {
  ++start_token_;
  if (!start_pending_) return;
  start_pending_ = false;
  // What the start has opened so far goes again; a recording never began.
  if (!recording && tqv650control->connected()) tqv650control->shutdown();
  if (!closing_) update_buttons();
}

void TQV650RecorderDialog::defer_start_step(std::chrono::milliseconds delay, std::uint64_t token,
                                            void (TQV650RecorderDialog::*step)(), const char* where) {
  defer(
      delay,
      [this, token, step] {
        if (token != start_token_ || !start_pending_) return;  // cancelled meanwhile
        (this->*step)();
      },
      where);
}

void TQV650RecorderDialog::recording_start_button() {
  if (!begin_recording_start()) return;
  const std::uint64_t token = start_token_;
  scheduler.manual_start();
  update_buttons(true);
  if (preferences::get_pref_bool("tasks_pre", "enable_manual")) run_tasks("tasks_pre", {"manual"});
  if (token != start_token_) return;  // cancelled while the tasks ran
  defer_start_step(std::chrono::milliseconds(100), token, &TQV650RecorderDialog::recording_start_step1,
                   "Recording start");
}

void TQV650RecorderDialog::recording_start_schedule() {
  if (!begin_recording_start()) return;
  update_buttons(true);
  defer_start_step(std::chrono::milliseconds(100), start_token_, &TQV650RecorderDialog::recording_start_step1,
                   "Recording start");
}

void TQV650RecorderDialog::recording_start_step1() {
  status->Clear();
  status2->Clear();
  const std::string destination = destination_path_ctrl->GetValue().utf8_string();
  if (!is_existing_directory(destination)) {
    log("Destination path " + destination + " does not exist.", "error");
    start_pending_ = false;
    update_buttons();
    return;
  }
  preferences::set_pref("path", "output_path", destination);
  preferences::set_pref("path", "create_sub_folder", chk_subfolder->GetValue());

  if (preferences::get_pref_bool("diag", "show_overflow_count")) {
    next_overflow_diag_time = recording_status::first_overflow_due(utc_now(), overflow_update_interval_minutes);
    log("Diag: Show overflow count enabled.", "info");
  } else {
    next_overflow_diag_time.reset();
  }

  // Nothing of an earlier recording may show up in this one's last line.
  tqv650_status.reset();
  file_path_at_start_ = tqv650control->get_file_path_for_tasks();

  if (!tqv650control->prepare()) {
    start_pending_ = false;
    update_buttons();
    return;
  }
  log("Preparing TQV650...", "info");
  defer_start_step(std::chrono::milliseconds(50), start_token_, &TQV650RecorderDialog::recording_start_step2,
                   "Recording start");
}

void TQV650RecorderDialog::recording_start_step2() {
  if (!tqv650control->connect()) {
    recording = false;
    start_pending_ = false;
    update_buttons();
    log("Aborted due to error.", "error");
    return;
  }
  log("Configuring TQV650...", "info");
  defer_start_step(std::chrono::milliseconds(50), start_token_, &TQV650RecorderDialog::recording_start_step3,
                   "Recording start");
}

void TQV650RecorderDialog::recording_start_step3() {
  tqv650control->startup();
  log("Ready to record.", "info");
  tqv650control->enable_recording();
  start_pending_ = false;
  recording = true;
  update_buttons();
  update_hibernation_setting();
}

// ---------------------------------------------------------------------------
// Stop

void TQV650RecorderDialog::recording_stop() {
  cancel_recording_start();
  if (!recording || stopping_) return;
  stopping_ = true;
  schedule::Scheduler::Busy busy(scheduler);
  try {
    // Whether this recording wrote a file: a writer is open now, or the
    // controller names another file than before the start.
    const bool opened_file =
        tqv650control->writer_active() || tqv650control->get_file_path_for_tasks() != file_path_at_start_;
    tqv650control->disable_recording();
    log("Recording stopped.", "info");
    log("Shutting down TQV650.", "info");
    tqv650control->shutdown();
    log(recording_status::final_status_line(tqv650_status), "info");
    status2->Clear();

    const bool success = !tqv650control->error_occurred();
    const std::string path = opened_file ? tqv650control->get_file_path_for_tasks() : std::string();
    if (schedule_post_tasks_enabled) {
      log("Executing tasks after end of recording.", "info");
      std::vector<std::string> conditions = {"schedule"};
      if (success) conditions.push_back("success");
      run_tasks("tasks_post", conditions, path);
    } else if (preferences::get_pref_bool("tasks_post", "enable_manual")) {
      std::vector<std::string> conditions = {"manual"};
      if (success) conditions.push_back("success");
      run_tasks("tasks_post", conditions, path);
    }
  } catch (...) {
    // The stop always ends with the window idle; the failure is shown.
    stopping_ = false;
    recording = false;
    log("Recording stop failed: " + crash_report::describe_current_exception(), "error");
    update_hibernation_setting();
    update_buttons();
    return;
  }
  log("Ready.", "info");
  stopping_ = false;
  recording = false;
  update_hibernation_setting();
  update_buttons();
}

void TQV650RecorderDialog::run_tasks(const std::string& tasks_key, const std::vector<std::string>& condition_list,
                                     const std::string& path_input) {
  Counted running(task_runs_);
  schedule::Scheduler::Busy busy(scheduler);
  TaskRunnerDialog* dialog = nullptr;
  try {
    dialog = new TaskRunnerDialog(this, preferences::get_pref_string_list(tasks_key, "task_list"), condition_list,
                                  path_input);
    dialog->ShowModal();
  } catch (...) {
    log("Task run failed: " + crash_report::describe_current_exception(), "error");
  }
  if (dialog) dialog->Destroy();
  log("tasks done", "info");
}

// ---------------------------------------------------------------------------
// Polling

void TQV650RecorderDialog::on_timer_data_polling() {
  const auto n = tqv650control->poll_data();
  if (n) adjust_timer(static_cast<std::int64_t>(*n));
}

void TQV650RecorderDialog::adjust_timer(std::int64_t buffers_received) {
  if (buffers_received <= 0) return;
  recording_status::PollTimer timer{timer_interval_ms, poll_packet_count_average};
  const auto restart = recording_status::adjust_timer(timer, static_cast<std::size_t>(buffers_received));
  timer_interval_ms = timer.timer_interval_ms;
  poll_packet_count_average = timer.poll_packet_count_average;
  if (restart && !closing_) timer_data_polling.Start(*restart);
}

void TQV650RecorderDialog::on_timer_status_polling() {
  // Every run, however it ends, arms the next one a second after it.
  struct Rearm {
    TQV650RecorderDialog& window;
    ~Rearm() {
      if (!window.closing_) window.timer_status_polling.StartOnce(1000);
    }
  } rearm{*this};

  if (schedule_enabled) check_schedule();
  if (!recording) return;

  tqv650_status = tqv650control->poll_status();
  if (!tqv650_status) return;
  status2->SetValue(ui(get_status_string(false)));

  if (tqv650_status->error) {
    log("Aborting due to error.", "error");
    cancel_recording_start();
    tqv650control->shutdown();
    recording = false;
    update_buttons();
    update_hibernation_setting();
    return;
  }

  if (next_overflow_diag_time && utc_now() > *next_overflow_diag_time) {
    *next_overflow_diag_time += std::chrono::minutes(overflow_update_interval_minutes);
    if (const auto line = recording_status::overflow_report(tqv650control->get_overflow_count())) log(*line, "info");
  }
}

std::string TQV650RecorderDialog::get_status_string(bool final_status) {
  if (!tqv650_status) return {};
  return recording_status::get_status_string(*tqv650_status, final_status);
}

// ---------------------------------------------------------------------------
// Closing

bool TQV650RecorderDialog::on_request_close() {
  // A stop with its task dialog is under way further up this thread's
  // stack: the window must outlive it. This request is refused; a close
  // requested after the stop goes through.
  if (stop_or_tasks_running()) return false;

  const wxSize size = GetSize();
  const wxPoint pos = GetPosition();
  try {
    preferences::set_pref("gui", "size", preferences::Value::array({size.GetWidth(), size.GetHeight()}));
    preferences::set_pref("gui", "pos", preferences::Value::array({pos.x, pos.y}));
    preferences::save_pref();
  } catch (...) {
    // The window can always be closed; the user learns what was not kept.
    const std::string text = "The preferences could not be saved: " + crash_report::describe_current_exception();
    log(text, "error");
    std::fwrite((text + "\n").data(), 1, text.size() + 1, stderr);
    if (!close_forced_) {
      wxMessageDialog box(this, ui(text), ui("Preferences not saved"), wxOK | wxICON_ERROR);
      box.ShowModal();
    }
  }

  if (recording) {
    if (!close_forced_) {
      wxMessageDialog question(this, ui("Recording is currently active.\n\nStop recording and exit?"),
                               ui("Confirm Exit"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
      if (question.ShowModal() != wxID_YES) return false;
    }
    recording_stop();
  }
  // A start not yet through its steps is not a recording: it is dropped.
  cancel_recording_start();

  closing_ = true;
  if (timer_data_polling.IsRunning()) timer_data_polling.Stop();
  if (timer_status_polling.IsRunning()) timer_status_polling.Stop();
  log("Recorder closed.", "info");
  Destroy();
  return true;
}

void TQV650RecorderDialog::on_close_window(wxCloseEvent& event) {
  close_forced_ = !event.CanVeto();
  const bool closed = on_request_close();
  close_forced_ = false;
  if (closed) {
    event.Skip();
  } else if (event.CanVeto()) {
    event.Veto();
  }
}

void TQV650RecorderDialog::on_close_button() { on_request_close(); }
