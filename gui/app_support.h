// What the application object needs beside the main window: finding the
// main window and reporting an exception that escaped an event handler.
#pragma once

class TQV650RecorderDialog;

namespace app_support {

// The main window while it exists and is not being destroyed, else null.
TQV650RecorderDialog* main_window();

// Inside a catch block: writes "Unhandled exception: <kind>: <message>" to
// standard error and, while the main window exists, "Unhandled exception:
// <message>" to its status log at level "error". Never throws.
void report_exception_in_main_loop() noexcept;

}  // namespace app_support
