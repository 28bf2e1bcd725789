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
        if (frame && !frame->IsBeingDeleted() && !wxPendingDelete.Member(frame)) return frame;
    }
    return nullptr;
}

void report_exception_in_main_loop() noexcept {
    try {
        const std::string text = "Unhandled exception: " + crash_report::describe_current_exception();
        std::fwrite((text + "\n").data(), 1, text.size() + 1, stderr);
        std::fflush(stderr);
        if (TQV650RecorderDialog* window = main_window()) window->log(text, "error");
    } catch (...) {
    }
}

}  // namespace app_support
