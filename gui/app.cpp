// The program's entry point and its application object MyApp.
//
// The entry loads SoapySDR from resources/ beside the program, creates the
// application object (which redirects standard output and standard error
// into the output window), shows the main window and runs the event loop.
// Anything that escapes on the way, including a failure while the main
// window is built, ends the program with a crash report on standard output
// ("Crash in process", the report's lines, an empty line) and status 1.
// SIGTERM, SIGHUP and SIGINT end the program in order (end_signals.h): the
// recording stops, the main window closes without questions, and the
// process then ends as the signal would have ended it. One that was ignored
// when the program started (nohup) stays ignored.
#include <curl/curl.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/init.h>

#include <cstdio>
#include <memory>
#include <string>
#include <typeinfo>

#include "app_support.h"
#include "crash_report.h"
#include "end_signals.h"
#include "http_get.h"
#include "main_window.h"
#include "output_window.h"
#include "soapy_lib.h"
#include "task_runner_dialog.h"

// Every throw in the program's own code passes here first (the program is
// linked with --wrap=__cxa_throw), so that a crash report can show the call
// chain through which the exception was thrown.
extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));
[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
    crash_report::record_throw(object, type);
    __real___cxa_throw(object, type, destructor);
}
}

// Hands a signal that asks the program to end to the main window, from the
// event loop (the signal handler only wrote into the pipe).
class EndSignalWatch : public wxEventLoopSourceHandler {
public:
    void OnReadWaiting() override {
        try {
            const int signal_number = end_signals::take();
            if (signal_number == 0) return;
            if (TQV650RecorderDialog* window = app_support::main_window())
                window->end_on_request(end_signals::name(signal_number) + " received");
        } catch (...) {
            app_support::report_exception_in_main_loop();
        }
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}
};

class MyApp : public wxApp {
public:
    // The program reads no command-line arguments: wxApp::OnInit, which would
    // parse them, is not called.
    bool OnInit() override {
        redirect_ = std::make_unique<output_window::OutputRedirect>(
            [] { return static_cast<wxWindow*>(app_support::main_window()); });
        auto* window = new TQV650RecorderDialog(nullptr);
        window->Show();
        // Watched by every event loop, the modal ones too.
        end_signal_source_.reset(
            wxEventLoopBase::AddSourceForFD(end_signals::read_fd(), &end_signal_watch_, wxEVENT_SOURCE_INPUT));
        return true;
    }

    // An exception that left an event handler, a timer or a deferred call:
    // reported, and the event loop goes on.
    bool OnExceptionInMainLoop() override {
        app_support::report_exception_in_main_loop();
        return true;
    }

    int OnExit() override {
        end_signal_source_.reset();
        redirect_.reset();
        TaskRunnerDialog::join_workers();
        curl_global_cleanup();
        return wxApp::OnExit();
    }

private:
    std::unique_ptr<output_window::OutputRedirect> redirect_;
    EndSignalWatch end_signal_watch_;
    std::unique_ptr<wxEventLoopSource> end_signal_source_;
};

namespace {

void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Application object, main window and event loop. Exceptions of OnInit and
// of the loop reach the caller after the toolkit has been cleaned up.
int run_application(char* program_name) {
    wxApp::SetInstance(new MyApp);
    // The program reads no command-line arguments: the toolkit sees only the
    // program's name.
    int argc = 1;
    char* argv[] = {program_name, nullptr};
    if (!wxEntryStart(argc, argv)) {
        const std::string text = "tqv650recorder: cannot open a display (is DISPLAY set?)\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        return 1;
    }
    struct Cleanup {
        ~Cleanup() { wxEntryCleanup(); }
    } cleanup;
    if (!wxTheApp->CallOnInit()) return 1;
    struct Exit {
        ~Exit() { wxTheApp->OnExit(); }
    } on_exit;
    return wxTheApp->OnRun();
}

}  // namespace

int main(int argc, char** argv) {
    static char fallback_name[] = "tqv650recorder";
    try {
        // First: a signal from now on ends the program in order.
        end_signals::install();
        soapy_lib::initialise();
        http_get::global_init();
        const int status = run_application(argc > 0 && argv[0] ? argv[0] : fallback_name);
        end_signals::end_as_signalled();
        return status;
    } catch (...) {
        write_stdout(crash_report::crash_report_text(crash_report::formatted_exception_lines()));
        return 1;
    }
}
