// Main window: the scheduler.
#include "main_window.h"

std::optional<main_window::TimeOfDay> TQV650RecorderDialog::parse_time(const std::string&) { return std::nullopt; }

std::optional<std::int64_t> TQV650RecorderDialog::parse_seconds(const std::string&) { return std::nullopt; }

std::vector<main_window::ScheduleWindow> TQV650RecorderDialog::get_schedule_windows(
    const main_window::TimeOfDay&, const main_window::TimeOfDay&, bool, std::optional<std::int64_t>,
    std::optional<std::int64_t>) {
  return {};
}

void TQV650RecorderDialog::schedule_enable() {}

void TQV650RecorderDialog::schedule_disable() {}

void TQV650RecorderDialog::check_schedule() {}
