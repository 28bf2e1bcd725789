// Main window: recording sequence, polling and closing.
#include <wx/event.h>

#include "main_window.h"

void TQV650RecorderDialog::recording_start_button() {}

void TQV650RecorderDialog::recording_start_schedule() {}

void TQV650RecorderDialog::recording_start_step1() {}

void TQV650RecorderDialog::recording_start_step2() {}

void TQV650RecorderDialog::recording_start_step3() {}

void TQV650RecorderDialog::recording_stop() {}

void TQV650RecorderDialog::run_tasks(const std::string&, const std::vector<std::string>&, const std::string&) {}

void TQV650RecorderDialog::on_timer_data_polling() {}

void TQV650RecorderDialog::adjust_timer(std::int64_t) {}

void TQV650RecorderDialog::on_timer_status_polling() {}

std::string TQV650RecorderDialog::get_status_string(bool) { return {}; }

bool TQV650RecorderDialog::on_request_close() {
  if (timer_data_polling.IsRunning()) timer_data_polling.Stop();
  if (timer_status_polling.IsRunning()) timer_status_polling.Stop();
  Destroy();
  return true;
}

void TQV650RecorderDialog::on_close_window(wxCloseEvent& event) {
  if (on_request_close()) {
    event.Skip();
  } else {
    event.Veto();
  }
}

void TQV650RecorderDialog::on_close_button() { on_request_close(); }
