/*
 * Finds the live main window among the toolkit's top-level windows, and reports the exception
 * being handled to standard error first, so that the text is out even if logging to the window
 * then fails.
 */
#include "app_support.h"

#include <wx/toplevel.h>

#include <cstdio>
#include <string>

#include "crash_report.h"
#include "main_window.h"

namespace app_support {

TQV650RecorderDialog* main_window() {
    for (wxWindow* window : wxTopLevelWindows) {
        auto* frame = dynamic_cast<TQV650RecorderDialog*>(window);
        // A window after Destroy() can stay listed until idle time, so both deletion states are
        // checked.
        if (frame && !frame->IsBeingDeleted() && !wxPendingDelete.Member(frame)) return frame;
    }
    return nullptr;
}

void report_exception_in_main_loop() noexcept {
    try {
        // Standard error gets the exception's kind as well; the log only
        // what the exception says.
        const std::string report = "Unhandled exception: " + crash_report::describe_current_exception();
        std::fwrite((report + "\n").data(), 1, report.size() + 1, stderr);
        std::fflush(stderr);
        if (TQV650RecorderDialog* window = main_window()) {
            window->log("Unhandled exception: " + crash_report::current_exception_message(), "error");
        }
    } catch (...) {
    }
}

}  // namespace app_support
