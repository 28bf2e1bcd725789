// Main window: recording sequence, polling and closing. The sequence's logic
// is recording_sequence::Sequence; the window's recording methods forward to
// it, and the window shows what it asks for.
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <chrono>
#include <cstdio>

#include "crash_report.h"
#include "dialog_support.h"
#include "main_window.h"
#include "main_window_text.h"
#include "preferences.h"
#include "recording_status.h"
#include "task_runner_dialog.h"

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

using dialog_support::ui;
using dialog_support::utf8;

namespace {

// How often a kept close request looks whether it can be carried out.
constexpr int PENDING_CLOSE_CHECK_MS = 50;

#ifdef __WXGTK__
// The frame's GTK events: a close request (GDK_DELETE) reaches the window
// here also while it is disabled; the toolkit's own handling follows.
gboolean on_gtk_event(GtkWidget*, GdkEvent* event, gpointer window) {
    if (event->type == GDK_DELETE) static_cast<TQV650RecorderDialog*>(window)->on_close_box_while_disabled();
    return FALSE;
}
#endif

// Whether the code runs from the program's main event loop, with no modal
// loop (a dialog, a message box) further up the stack: no dialog runs
// modally, and (GTK's own message boxes are no dialogs of the toolkit)
// GLib's dispatch is not nested.
bool at_main_loop_level() {
    for (const wxWindow* top : wxTopLevelWindows) {
        if (const auto* dialog = dynamic_cast<const wxDialog*>(top); dialog && dialog->IsModal()) return false;
    }
#ifdef __WXGTK__
    return g_main_depth() <= 1;
#else
    return true;
#endif
}

#ifdef __WXGTK__
// Ends the native message boxes that are open (an About box, an error box:
// GTK runs each in a loop of its own, and the toolkit knows them as no
// dialog) as their title bar's close box ends them; `yes_box` is answered
// Yes instead. Whether there was one.
bool end_message_boxes(const wxDialog* yes_box) {
    GtkWidget* yes_widget = yes_box ? yes_box->GetHandle() : nullptr;
    bool ended = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        auto* widget = static_cast<GtkWidget*>(w->data);
        if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
        gtk_dialog_response(GTK_DIALOG(widget), widget == yes_widget ? GTK_RESPONSE_YES : GTK_RESPONSE_DELETE_EVENT);
        ended = true;
    }
    g_list_free(windows);
    return ended;
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
// Recording sequence: carried out by `sequence`

// A window about to close starts nothing.
void TQV650RecorderDialog::recording_start_button() {
    if (!close_pending_) sequence->recording_start_button();
}

void TQV650RecorderDialog::recording_start_schedule() {
    if (!close_pending_) sequence->recording_start_schedule();
}

void TQV650RecorderDialog::recording_start_step1() { sequence->recording_start_step1(); }

void TQV650RecorderDialog::recording_start_step2() { sequence->recording_start_step2(); }

void TQV650RecorderDialog::recording_start_step3() { sequence->recording_start_step3(); }

void TQV650RecorderDialog::recording_stop() { sequence->recording_stop(); }

void TQV650RecorderDialog::run_tasks(const std::string& tasks_key, const std::vector<std::string>& condition_list,
                                     const std::string& path_input) {
    sequence->run_tasks(tasks_key, condition_list, path_input);
}

// ---------------------------------------------------------------------------
// What the sequence asks of the window

void TQV650RecorderDialog::clear_status_log() {
    held_log_lines_.clear();
    status->Clear();
}

void TQV650RecorderDialog::set_status_line(const std::string& text) {
    if (text.empty()) {
        status2->Clear();
    } else {
        status2->SetValue(ui(text));
    }
}

bool TQV650RecorderDialog::show_tasks(const std::string& tasks_key, const std::vector<std::string>& condition_list,
                                      const std::string& path_input) {
    TaskRunnerDialog* dialog = nullptr;
    bool had_errors = false;
    try {
        dialog = new TaskRunnerDialog(this, preferences::get_pref_string_list(tasks_key, "task_list"), condition_list,
                                      path_input);
        let_close_box_through(*dialog);
        dialog->ShowModal();
        had_errors = dialog->had_errors();
    } catch (...) {
        log("Task run failed: " + crash_report::current_exception_message(), "error");
    }
    if (dialog) dialog->Destroy();
    return had_errors;
}

std::string TQV650RecorderDialog::destination_path() const { return utf8(destination_path_ctrl->GetValue()); }

bool TQV650RecorderDialog::create_sub_folder() const { return chk_subfolder->GetValue(); }

// ---------------------------------------------------------------------------
// Polling

namespace {

// A data poll at least as long as the timer's period would find the timer
// due again as it returns, and the toolkit's loop, which draws the window
// and runs deferred calls only when no timer is due, would never get round
// (a slow disk, a backlog after a loss burst). After such a poll the next
// one waits this long, and so does the next one after a poll cut short with
// blocks still queued, which the writer needs at once. (A deferred call
// that restarted the timer as soon as the loop got round starved other
// deferred calls when every poll was long, as on a loaded machine.)
constexpr int DATA_POLL_BREATHER_MS = 10;

}  // namespace

void TQV650RecorderDialog::set_data_polling(bool on) {
    if (on && !closing_) {
        timer_data_polling.Start(timer_interval_ms);
    } else if (timer_data_polling.IsRunning()) {
        timer_data_polling.Stop();
    }
}

void TQV650RecorderDialog::on_timer_data_polling() {
    const auto began = std::chrono::steady_clock::now();
    const auto n = tqv650control->poll_data();
    if (!n) {
        // No receiver session (any more): nothing to poll until the next one.
        set_data_polling(false);
        return;
    }
    // A poll cut short by its limits with blocks still queued counted what
    // the disk took, not what came in: adapting the period to that would
    // stretch it and slow a slow disk's writes further.
    const bool cut_short = tqv650control->poll_data_cut_short();
    if (!cut_short) adjust_timer(static_cast<std::int64_t>(*n));
    if (closing_) return;
    if (cut_short || std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(timer_interval_ms)) {
        timer_data_polling.StartOnce(DATA_POLL_BREATHER_MS);
    } else if (!timer_data_polling.IsRunning()) {
        // The first short poll after a breather: periodic again.
        timer_data_polling.Start(timer_interval_ms);
    }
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

    if (scheduler.schedule_enabled) check_schedule();
    sequence->status_run();
}

std::string TQV650RecorderDialog::get_status_string(bool final_status) {
    if (!sequence->tqv650_status) return {};
    return recording_status::get_status_string(*sequence->tqv650_status, final_status);
}

// ---------------------------------------------------------------------------
// Closing

bool TQV650RecorderDialog::on_request_close() {
    // A stop or a task dialog is under way further up this thread's stack:
    // the window must outlive it. The request is kept for then.
    if (sequence->stop_or_tasks_running()) {
        keep_close_request();
        return false;
    }

    const wxSize size = GetSize();
    const wxPoint pos = GetPosition();
    try {
        preferences::set_pref("gui", "size", preferences::Value::array({size.GetWidth(), size.GetHeight()}));
        preferences::set_pref("gui", "pos", preferences::Value::array({pos.x, pos.y}));
        preferences::save_pref();
    } catch (...) {
        // The window can always be closed; the user learns what was not kept.
        const std::string text = "The preferences could not be saved: " + crash_report::current_exception_message();
        log(text, "error");
        std::fwrite((text + "\n").data(), 1, text.size() + 1, stderr);
        if (!close_forced_) {
            wxMessageDialog box(this, ui(text), ui("Preferences not saved"), wxOK | wxICON_ERROR);
            box.ShowModal();
        }
    }

    if (sequence->recording) {
        if (!close_forced_) {
            wxMessageDialog question(this, ui("Recording is currently active.\n\nStop recording and exit?"),
                                     ui("Confirm Exit"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
            // An end request while the question is open answers it.
            close_question_ = &question;
            const int answer = question.ShowModal();
            close_question_ = nullptr;
            if (answer != wxID_YES && !end_requested_) return false;
        }
        sequence->recording_stop(!end_requested_);
        // The program ends with this stop: a report of samples left unwritten
        // goes where it outlasts the window as well.
        if (const auto& report = tqv650control->unwritten_report()) {
            const std::string line = main_window_text::log_line(utc_now(), *report);
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    }
    // A start not yet through its steps is not a recording: it is dropped.
    sequence->cancel_recording_start();

    closing_ = true;
    if (timer_data_polling.IsRunning()) timer_data_polling.Stop();
    if (timer_status_polling.IsRunning()) timer_status_polling.Stop();
    log("Recorder closed.", "info");
    Destroy();
    return true;
}

void TQV650RecorderDialog::on_close_window(wxCloseEvent& event) {
    close_forced_ = !event.CanVeto() || end_requested_;
    const bool closed = on_request_close();
    close_forced_ = false;
    if (closed) {
        event.Skip();
    } else if (event.CanVeto()) {
        event.Veto();
    }
}

void TQV650RecorderDialog::on_close_button() { on_request_close(); }

void TQV650RecorderDialog::set_up_close_handling() {
    pending_close_timer_.SetOwner(this, wxWindow::NewControlId());
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { run_guarded("Close", [this] { carry_out_pending_close(); }); },
        pending_close_timer_.GetId());
#ifdef __WXGTK__
    close_box_handler_ = g_signal_connect(GetHandle(), "event", G_CALLBACK(on_gtk_event), this);
#endif
}

void TQV650RecorderDialog::tear_down_close_handling() {
    pending_close_timer_.Stop();
#ifdef __WXGTK__
    if (close_box_handler_ != 0 && GetHandle()) g_signal_handler_disconnect(GetHandle(), close_box_handler_);
    close_box_handler_ = 0;
#endif
}

void TQV650RecorderDialog::on_close_box_while_disabled() {
    run_guarded("Close", [this] {
        if (!closing_ && !IsEnabled() && sequence->stop_or_tasks_running()) keep_close_request();
    });
}

void TQV650RecorderDialog::let_close_box_through([[maybe_unused]] wxWindow& task_dialog) {
#ifdef __WXGTK__
    // A modal GTK window holds the input of every window of its window group,
    // and GTK drops their close requests before any handler sees them. Once
    // the modal run has begun (the toolkit puts the dialog into the common
    // group then), the dialog gets a group of its own: the toolkit still keeps
    // this window disabled, but the close box reaches it.
    task_dialog.CallAfter([&task_dialog] {
        GtkWindowGroup* group = gtk_window_group_new();
        gtk_window_group_add_window(group, GTK_WINDOW(task_dialog.GetHandle()));
        g_object_unref(group);
    });
#endif
}

void TQV650RecorderDialog::keep_close_request() {
    if (closing_) return;
    if (!close_pending_) log("The recorder will close when the tasks have ended.", "info");
    hold_close();
}

void TQV650RecorderDialog::hold_close() {
    if (!close_pending_) {
        close_pending_ = true;
        // A start waiting for its pre-recording tasks records nothing.
        sequence->cancel_recording_start();
    }
    if (!pending_close_timer_.IsRunning()) pending_close_timer_.Start(PENDING_CLOSE_CHECK_MS);
}

void TQV650RecorderDialog::carry_out_pending_close() {
    if (closing_) {
        pending_close_timer_.Stop();
        return;
    }
    // Not while a modal loop (a dialog, a message box) runs further up the
    // stack: its caller still needs the window.
    if (sequence->stop_or_tasks_running() || close_question_ || !at_main_loop_level()) {
        if (end_requested_) end_innermost_dialog();
        return;
    }
    pending_close_timer_.Stop();
    close_pending_ = false;
    // An end request asks nothing.
    close_forced_ = end_requested_;
    on_request_close();
    close_forced_ = false;
}

void TQV650RecorderDialog::end_innermost_dialog() {
#ifdef __WXGTK__
    // A message box runs the innermost loop wherever one is open (nothing
    // else takes input meanwhile). The close question is answered Yes.
    if (end_message_boxes(close_question_)) return;
#endif
    // The newest modal dialog runs the innermost modal loop: only that one
    // can end now; the next check ends the one below it. A dialog ends the
    // way its Cancel ends it: a task run is cancelled, a settings dialog
    // stores nothing.
    for (wxWindowList::compatibility_iterator node = wxTopLevelWindows.GetLast(); node; node = node->GetPrevious()) {
        auto* dialog = dynamic_cast<wxDialog*>(node->GetData());
        if (!dialog || !dialog->IsModal()) continue;
        if (auto* tasks = dynamic_cast<TaskRunnerDialog*>(dialog)) {
            tasks->safe_close();
        } else {
            dialog->EndModal(wxID_CANCEL);
        }
        return;
    }
}

void TQV650RecorderDialog::end_on_request(const std::string& cause) {
    if (closing_) return;
    if (!end_requested_) log(cause + ": the recorder ends.", "warning");
    end_requested_ = true;
    // The recording stops and its files are finalised now, whatever modal
    // loop this runs in: a message box may wait for an answer that never
    // comes (at logout nobody answers it), and the window closes only once
    // the boxes and dialogs have ended. A stop under way finishes by itself.
    if (sequence->recording && !sequence->stop_or_tasks_running()) sequence->recording_stop(false);
    end_innermost_dialog();
    hold_close();
}
