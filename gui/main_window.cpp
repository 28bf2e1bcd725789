// Main window: construction, layout, menus, timers, event wiring, start-up
// state, status log, control and power states, configuration summary and the
// controller's callback.
#include "main_window.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "crash_report.h"
#include "dialog_support.h"
#include "main_window_text.h"
#include "osapi_directories.h"
#include "osapi_hibernation_inhibit.h"
#include "osapi_platform.h"
#include "osapi_process.h"
#include "preferences.h"
#include "program_version.h"
#include "scroll_wheel.h"

namespace main_window {

struct TimerDeferral::Pending : wxTimer {
    std::function<void()> func;
    bool done = false;
    bool in_notify = false;

    void Notify() override {
        done = true;
        if (!func) return;
        std::function<void()> f = std::move(func);
        func = nullptr;
        in_notify = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{in_notify};
        f();
    }
};

TimerDeferral::TimerDeferral() = default;

TimerDeferral::~TimerDeferral() {
    for (auto& p : pending_) p->Stop();
}

void TimerDeferral::call_later(std::chrono::milliseconds delay, std::function<void()> func) {
    // Timers that have run are dropped here, except one whose call is still
    // on the stack (a deferred call that defers the next one).
    std::erase_if(pending_, [](const std::unique_ptr<Pending>& p) { return p->done && !p->in_notify; });
    auto p = std::make_unique<Pending>();
    p->func = std::move(func);
    p->StartOnce(static_cast<int>(delay.count() < 1 ? 1 : delay.count()));
    pending_.push_back(std::move(p));
}

void TimerDeferral::cancel_all() {
    for (auto& p : pending_) {
        p->Stop();
        p->func = nullptr;
        p->done = true;
    }
    std::erase_if(pending_, [](const std::unique_ptr<Pending>& p) { return !p->in_notify; });
}

std::size_t TimerDeferral::pending() const {
    std::size_t n = 0;
    for (const auto& p : pending_) n += p->done ? 0 : 1;
    return n;
}

}  // namespace main_window

namespace {

using dialog_support::ui;

constexpr int DEFAULT_WIDTH = 640;
constexpr int DEFAULT_HEIGHT = 720;
// The status log's height wherever the window has room for it and for the
// whole settings.
constexpr int LOG_MIN_HEIGHT = 120;
// Lines the status log shows at least, however small the window: it gives
// up its height down to these before the settings scroll.
constexpr int LOG_MIN_LINES = 3;

}  // namespace

TQV650RecorderDialog::TQV650RecorderDialog(wxWindow* parent, main_window::Seams seams)
    : utc_clock_(seams.utc_clock ? std::move(seams.utc_clock) : main_window::UtcClock(std::chrono::system_clock::now)),
      deferral_(seams.deferral ? std::move(seams.deferral) : std::make_unique<main_window::TimerDeferral>()) {
    // Frame: the stored size; a size that is no window at all (a side not
    // positive) gives way to the default. The final size and the position are
    // set once the content is built (place_window).
    const auto size = preferences::get_pref_int_pair("gui", "size");
    const wxSize frame_size = size && size->first > 0 && size->second > 0 ? wxSize(size->first, size->second)
                                                                          : wxSize(DEFAULT_WIDTH, DEFAULT_HEIGHT);
    Create(parent, wxID_ANY, ui("TQV650 Recorder " + program_version::program_version()), wxDefaultPosition, frame_size,
           wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX);

    const std::filesystem::path icon_path =
        std::filesystem::path(osapi_directories::get_installation_directory()) / "resources" / "favicon.ico";
    {
        wxLogNull quiet;  // a missing or unreadable icon leaves the toolkit's default
        wxIcon icon(ui(icon_path.string()), wxBITMAP_TYPE_ICO);
        if (icon.IsOk()) SetIcon(icon);
    }

    // The one controller of the window's life.
    TQV650Control::GuiCallback callback = [this](const std::string& event, const std::string& message,
                                                 const std::string& level) { gui_callback(event, message, level); };
    tqv650control = seams.make_control ? seams.make_control(std::move(callback))
                                       : std::make_unique<TQV650Control>(std::move(callback));
    recording_sequence::View& view = *this;
    sequence = std::make_unique<recording_sequence::Sequence>(*tqv650control, scheduler, view, *deferral_,
                                                              [this] { return utc_now(); });

    build_menus();
    place_window(frame_size, build_layout());

    timer_data_polling.SetOwner(this, wxWindow::NewControlId());
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { run_guarded("data polling", [this] { on_timer_data_polling(); }); },
        timer_data_polling.GetId());
    // Started with a recording's receiver session (set_data_polling).

    timer_status_polling.SetOwner(this, wxWindow::NewControlId());
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { run_guarded("status polling", [this] { on_timer_status_polling(); }); },
        timer_status_polling.GetId());
    timer_status_polling.StartOnce(1000);

    log_show_timer_.SetOwner(this, wxWindow::NewControlId());
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { run_guarded("status log", [this] { show_held_log_lines(); }); },
        log_show_timer_.GetId());

    bind_events();
    set_up_close_handling();
    load_settings();

    update_current_configuration();
    update_buttons();
    update_hibernation_setting();
    log("Ready.", "info");
}

TQV650RecorderDialog::~TQV650RecorderDialog() {
    gone_->store(true);
    deferral_->cancel_all();
    timer_data_polling.Stop();
    timer_status_polling.Stop();
    log_show_timer_.Stop();
    tear_down_close_handling();
    wxWindow::UnreserveControlId(pending_close_timer_.GetId());
    wxWindow::UnreserveControlId(timer_data_polling.GetId());
    wxWindow::UnreserveControlId(timer_status_polling.GetId());
    wxWindow::UnreserveControlId(log_show_timer_.GetId());
    // The controller may still log while it shuts down: let it go while the
    // rest of the window is intact, after the sequence that drives it.
    sequence.reset();
    tqv650control.reset();
}

bool TQV650RecorderDialog::Destroy() {
    gone_->store(true);
    deferral_->cancel_all();
    return wxFrame::Destroy();
}

void TQV650RecorderDialog::place_window(const wxSize& wanted, const dialog_support::ScrolledLayout& layout) {
    // A position on no display (a monitor that has gone) would open the
    // window out of sight: the window system places it instead.
    const auto pos = preferences::get_pref_int_pair("gui", "pos");
    const bool placed = pos && wxDisplay::GetFromPoint(wxPoint(pos->first, pos->second)) != wxNOT_FOUND;
    if (placed) Move(pos->first, pos->second);
    // GTK's controls are taller than those the default size was made for: a
    // size too small for the content grows to what it needs, as far as the
    // work area allows; beyond that the content scrolls.
    dialog_support::finish_layout(this, layout, wanted, placed);
}

void TQV650RecorderDialog::share_height(const dialog_support::ScrolledLayout& layout, int height) {
    if (!layout.panel->GetSizer()) return;  // not built yet
    // The settings show whole wherever the window allows: the log gives up
    // its height first, down to a few lines, before the settings get less
    // than they need and scroll. Measured with the log at its full height:
    // what the boxes below the settings and the Close button need (`below`),
    // and the settings' whole height.
    layout.content->SetMinSize(wxSize(0, 0));
    status->SetMinSize(wxSize(-1, LOG_MIN_HEIGHT));
    const int below = layout.main->GetMinSize().y;
    const int boxes = layout.boxes->GetMinSize().y;
    const int few_lines =
        std::min(status->GetSizeFromTextSize(0, LOG_MIN_LINES * status->GetCharHeight()).y, LOG_MIN_HEIGHT);
    const int log = std::clamp(LOG_MIN_HEIGHT - (below + boxes - height), few_lines, LOG_MIN_HEIGHT);
    int settings = std::clamp(height - (below - (LOG_MIN_HEIGHT - log)), 0, boxes);
    // Settings lower than their scroll bar needs are none at all: a sliver
    // of them could not be scrolled.
    if (settings < boxes && settings < scroll_wheel::least_scrolling_height(layout.content)) settings = 0;
    layout.content->SetMinSize(wxSize(0, settings));
    // Of no height at all, the scrolled area would still draw its boxes.
    layout.content->Show(settings > 0);
    status->SetMinSize(wxSize(-1, log));
}

void TQV650RecorderDialog::build_menus() {
    auto* menubar = new wxMenuBar();

    auto* file_menu = new wxMenu();
    file_menu->Append(wxID_EDIT, ui("&Advanced Configuration..."));
    file_menu->Append(wxID_EXECUTE, ui("&Diagnostic Options..."));
    file_menu->AppendSeparator();
    file_menu->Append(wxID_EXIT, ui("Exit"));
    menubar->Append(file_menu, ui("&File"));
    auto bind_menu = [this](int id, const char* where, void (TQV650RecorderDialog::*method)()) {
        Bind(
            wxEVT_MENU,
            [this, where, method](wxCommandEvent&) { run_guarded(where, [this, method] { (this->*method)(); }); }, id);
    };
    bind_menu(wxID_EDIT, "Advanced Configuration", &TQV650RecorderDialog::on_advanced_config);
    bind_menu(wxID_EXECUTE, "Diagnostic Options", &TQV650RecorderDialog::on_diag_options);
    bind_menu(wxID_EXIT, "Exit", &TQV650RecorderDialog::on_close_button);

    auto* help_menu = new wxMenu();
    help_menu->Append(wxID_HELP_CONTENTS, ui("Open &Manual"));
    if (osapi_platform::platform().system_name() == "Linux") {
        help_menu->Append(wxID_HELP_PROCEDURES, ui("Install App in Start Menu"));
        bind_menu(wxID_HELP_PROCEDURES, "Install App in Start Menu", &TQV650RecorderDialog::on_startmenu);
    }
    help_menu->Append(wxID_HELP_CONTEXT, ui("&Licenses"));
    help_menu->Append(wxID_PREFERENCES, ui("&TQV650 Recorder Homepage"));
    help_menu->Append(wxID_ABOUT, ui("&About TQV650 Recorder"));
    menubar->Append(help_menu, ui("&Help"));
    bind_menu(wxID_HELP_CONTENTS, "Open Manual", &TQV650RecorderDialog::on_manual);
    bind_menu(wxID_HELP_CONTEXT, "Licenses", &TQV650RecorderDialog::on_licenses);
    bind_menu(wxID_ABOUT, "About", &TQV650RecorderDialog::on_about);
    bind_menu(wxID_PREFERENCES, "Homepage", &TQV650RecorderDialog::on_hp);

    SetMenuBar(menubar);
}

dialog_support::ScrolledLayout TQV650RecorderDialog::build_layout() {
    // The settings boxes scroll where the window is smaller than they need (a
    // small screen), so that no control is squeezed below its size; the
    // recording buttons, the status and the Close button stay in view below
    // them.
    const dialog_support::ScrolledLayout layout = dialog_support::scrolled_layout(this);
    wxWindow* panel = layout.content;
    wxBoxSizer* main = layout.boxes;

    // "Destination Folder"
    auto* destination_box =
        new wxStaticBoxSizer(new wxStaticBox(panel, wxID_ANY, ui("Destination Folder")), wxVERTICAL);
    auto* output_path_row = new wxBoxSizer(wxHORIZONTAL);
    output_path_row->Add(new wxStaticText(panel, wxID_ANY, ui("Recording destination path")), 0,
                         wxALL | wxALIGN_CENTER_VERTICAL, 5);
    destination_path_ctrl = new wxTextCtrl(panel, wxID_ANY);
    destination_path_ctrl->SetToolTip(ui("Path to folder which will receive the I/Q recordings"));
    output_path_row->Add(destination_path_ctrl, 1, wxALL | wxEXPAND, 5);
    btn_browse_dir = new wxButton(panel, wxID_ANY, ui("Browse..."));
    output_path_row->Add(btn_browse_dir, 0, wxALL | wxEXPAND, 5);
    destination_box->Add(output_path_row, 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
    chk_subfolder = new wxCheckBox(panel, wxID_ANY, ui("Create new sub-folder for each recording session"));
    destination_box->Add(chk_subfolder, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);
    main->Add(destination_box, 0, wxALL | wxEXPAND, 10);

    // "SDR Configuration"
    auto* sdr_config_box = new wxStaticBoxSizer(new wxStaticBox(panel, wxID_ANY, ui("SDR Configuration")), wxVERTICAL);
    current_config = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    current_config->SetToolTip(ui("The current SDR configuration"));
    sdr_config_box->Add(current_config, 0, wxLEFT | wxRIGHT | wxTOP | wxEXPAND, 10);
    config_settings = new wxButton(panel, wxID_ANY, ui("Change SDR Configuration"));
    sdr_config_box->Add(config_settings, 0, wxALL | wxEXPAND, 10);
    main->Add(sdr_config_box, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);

    // "Scheduler": each text field is created before the label left of it,
    // so that the focus runs through the fields only.
    auto* scheduler_box = new wxStaticBoxSizer(new wxStaticBox(panel, wxID_ANY, ui("Scheduler")), wxVERTICAL);
    auto label = [panel](const char* text) { return new wxStaticText(panel, wxID_ANY, ui(text)); };
    auto field = [panel](const char* tooltip) {
        auto* ctrl = new wxTextCtrl(panel, wxID_ANY);
        ctrl->SetToolTip(ui(tooltip));
        return ctrl;
    };
    auto add_labelled = [](wxBoxSizer* row, wxStaticText* text, wxTextCtrl* ctrl) {
        row->Add(text, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        row->Add(ctrl, 1, wxALL | wxEXPAND, 5);
    };

    auto* time_row = new wxBoxSizer(wxHORIZONTAL);
    start_ctrl = field("UTC time: HH:MM or HH:MM:SS");
    add_labelled(time_row, label("Start Time 1 (UTC)"), start_ctrl);
    stop_ctrl = field("UTC time: HH:MM or HH:MM:SS");
    add_labelled(time_row, label("Stop Time 1 (UTC)"), stop_ctrl);

    auto* time2_row = new wxBoxSizer(wxHORIZONTAL);
    start2_ctrl = field("UTC time: HH:MM or HH:MM:SS, leave empty if unused");
    add_labelled(time2_row, label("Start Time 2 (UTC)"), start2_ctrl);
    stop2_ctrl = field("UTC time: HH:MM or HH:MM:SS, leave empty if unused");
    add_labelled(time2_row, label("Stop Time 2 (UTC)"), stop2_ctrl);

    auto* toh_row = new wxBoxSizer(wxHORIZONTAL);
    chk_top_of_hour = new wxCheckBox(panel, wxID_ANY, ui("Top-Of-Hour Recording"));
    chk_top_of_hour->SetToolTip(ui("Within the scheduled time, only record around each full hour"));
    toh_before_ctrl = field("Start recording this many seconds before the full hour");
    auto* toh_before_label = label("Seconds before");
    toh_after_ctrl = field("Stop recording this many seconds after the full hour");
    auto* toh_after_label = label("Seconds after");
#ifdef __WXMAC__
    for (wxTextCtrl* ctrl :
         {destination_path_ctrl, start_ctrl, stop_ctrl, start2_ctrl, stop2_ctrl, toh_before_ctrl, toh_after_ctrl}) {
        ctrl->OSXDisableAllSmartSubstitutions();
    }
#endif
    toh_row->Add(chk_top_of_hour, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    add_labelled(toh_row, toh_before_label, toh_before_ctrl);
    add_labelled(toh_row, toh_after_label, toh_after_ctrl);

    auto* scheduler_buttons = new wxBoxSizer(wxHORIZONTAL);
    btn_sched_en = new wxButton(panel, wxID_ANY, ui("Enable Scheduler"));
    btn_sched_dis = new wxButton(panel, wxID_ANY, ui("Disable Scheduler"));
    chk_schedule_repeat = new wxCheckBox(panel, wxID_ANY, ui("Repeat schedule every day"));
    for (wxWindow* item : {static_cast<wxWindow*>(btn_sched_en), static_cast<wxWindow*>(btn_sched_dis),
                           static_cast<wxWindow*>(chk_schedule_repeat)}) {
        scheduler_buttons->Add(item, 1, wxALL | wxEXPAND, 5);
    }

    for (wxBoxSizer* row : {time_row, time2_row, toh_row, scheduler_buttons}) {
        scheduler_box->Add(row, 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
    }
    main->Add(scheduler_box, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);

    // "Manual Recording" and "Status" (the log and the live status line) lie
    // below the scrolled area: on a small screen the buttons that start and
    // stop a recording and what it reports stay in view. The boxes above keep
    // their whole height where the window has room for it; the log takes the
    // rest.
    layout.main->GetItem(layout.content)->SetProportion(0);
    auto* manual_box =
        new wxStaticBoxSizer(new wxStaticBox(layout.panel, wxID_ANY, ui("Manual Recording")), wxVERTICAL);
    auto* manual_buttons = new wxBoxSizer(wxHORIZONTAL);
    btn_record_en = new wxButton(layout.panel, wxID_ANY, ui("Start Recording"));
    manual_buttons->Add(btn_record_en, 1, wxALL | wxEXPAND, 5);
    btn_record_dis = new wxButton(layout.panel, wxID_ANY, ui("Stop Recording"));
    manual_buttons->Add(btn_record_dis, 1, wxALL | wxEXPAND, 5);
    manual_box->Add(manual_buttons, 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
    layout.main->Add(manual_box, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);

    auto* status_box = new wxStaticBoxSizer(new wxStaticBox(layout.panel, wxID_ANY, ui("Status")), wxVERTICAL);
    status = new wxTextCtrl(layout.panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    status->SetMinSize(wxSize(-1, LOG_MIN_HEIGHT));
    status_box->Add(status, 1, wxALL | wxEXPAND, 10);
    status2 = new wxTextCtrl(layout.panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_READONLY | wxTE_RICH2);
    status_box->Add(status2, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);
    layout.main->Add(status_box, 1, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);
    layout.panel->Bind(wxEVT_SIZE, [this, layout](wxSizeEvent& event) {
        event.Skip();  // the panel's layout follows
        run_guarded("Layout", [&] { share_height(layout, event.GetSize().y); });
    });

    auto* close_button = new wxButton(layout.panel, wxID_ANY, ui("Close"));
    close_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_guarded("Close", [this] { on_close_button(); }); });
    layout.main->Add(close_button, 0, wxALL | wxALIGN_RIGHT, 10);
    return layout;
}

void TQV650RecorderDialog::bind_events() {
    auto bind_button = [this](wxButton* button, const char* where, void (TQV650RecorderDialog::*method)()) {
        button->Bind(wxEVT_BUTTON, [this, where, method](wxCommandEvent&) {
            run_guarded(where, [this, method] { (this->*method)(); });
        });
    };
    bind_button(btn_sched_en, "Enable Scheduler", &TQV650RecorderDialog::schedule_enable);
    bind_button(btn_sched_dis, "Disable Scheduler", &TQV650RecorderDialog::schedule_disable);
    bind_button(btn_record_en, "Start Recording", &TQV650RecorderDialog::recording_start_button);
    bind_button(btn_record_dis, "Stop Recording", &TQV650RecorderDialog::recording_stop);
    // The "Close" button is bound where it is built (it is not a member).
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        bool handled = false;
        run_guarded("Close", [this, &event, &handled] {
            on_close_window(event);
            handled = true;
        });
        // A close handler that failed leaves the window open, as a No would.
        if (!handled && event.CanVeto()) event.Veto();
    });
    bind_button(config_settings, "Change SDR Configuration", &TQV650RecorderDialog::on_config_settings);
    bind_button(btn_browse_dir, "Browse", &TQV650RecorderDialog::on_browse_dir);
    chk_top_of_hour->Bind(wxEVT_CHECKBOX,
                          [this](wxCommandEvent&) { run_guarded("Top-Of-Hour", [this] { update_buttons(); }); });
}

void TQV650RecorderDialog::load_settings() {
    start_ctrl->SetValue(ui(preferences::get_pref_string("timer", "start")));
    stop_ctrl->SetValue(ui(preferences::get_pref_string("timer", "stop")));
    start2_ctrl->SetValue(ui(preferences::get_pref_string("timer", "start2")));
    stop2_ctrl->SetValue(ui(preferences::get_pref_string("timer", "stop2")));
    chk_schedule_repeat->SetValue(preferences::get_pref_bool("timer", "repeat"));
    chk_top_of_hour->SetValue(preferences::get_pref_bool("timer", "top_of_hour"));
    toh_before_ctrl->SetValue(ui(preferences::get_pref_string("timer", "top_of_hour_seconds_before")));
    toh_after_ctrl->SetValue(ui(preferences::get_pref_string("timer", "top_of_hour_seconds_after")));
    // A text control ends its text at a null character: such a folder would be
    // shown, used and stored back cut short. The setting returns to its default.
    std::string destination = preferences::get_pref_string("path", "output_path");
    if (destination.find('\0') != std::string::npos) {
        destination = preferences::Defaults()["path"]["output_path"].get<std::string>();
        preferences::set_pref("path", "output_path", destination);
        log("The stored destination folder holds a null character; using \"" + destination + "\" instead.", "warning");
    }
    destination_path_ctrl->SetValue(ui(destination));
    chk_subfolder->SetValue(preferences::get_pref_bool("path", "create_sub_folder"));
}

namespace {

// The toolkit's own assert handler, which opens a box: the handler of the
// program. The tests put one of their own in its place.
const wxAssertHandler_t toolkit_assert_handler = wxTheAssertHandler;

// A level outside the three fails an assertion where someone hears of it:
// in a debug build (the toolkit's box) and in the tests (their handler fails
// the test). In a release build of the program that box would only puzzle
// the user: the line is written as info and nothing else happens.
void check_log_level(const std::string& level) {
    if (main_window_text::level_colour(level)) return;
#ifdef NDEBUG
    if (wxTheAssertHandler == toolkit_assert_handler) return;
#endif
    wxFAIL_MSG(ui("log level \"" + level + "\" is none of \"info\", \"warning\", \"error\""));
}

}  // namespace

void TQV650RecorderDialog::log(const std::string& message, const std::string& level) {
    check_log_level(level);
    if (!status) {
        // Before the layout exists (a controller that reports while it is built).
        const std::string line = main_window_text::log_line(utc_now(), message);
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    // A level outside the three is written as info (check_log_level): the
    // message is kept.
    const main_window_text::Rgb rgb = main_window_text::level_colour(level).value_or(main_window_text::Rgb{});
    const wxColour colour(rgb.red, rgb.green, rgb.blue);
    const auto now = std::chrono::steady_clock::now();
    if (now - log_interval_start_ >= main_window_text::LOG_SHOW_INTERVAL) {
        log_interval_start_ = now;
        log_lines_in_interval_ = 0;
    }
    if (held_log_lines_.empty() && log_lines_in_interval_ < main_window_text::LOG_BURST_LINES) {
        ++log_lines_in_interval_;
        status->SetDefaultStyle(wxTextAttr(colour));
        status->AppendText(ui(main_window_text::log_line(utc_now(), message)));
        dialog_support::keep_last_lines(status, main_window_text::LOG_MAX_LINES);
        return;
    }
    held_log_lines_.push_back({colour, main_window_text::log_line(utc_now(), message)});
    if (static_cast<long>(held_log_lines_.size()) > main_window_text::LOG_MAX_LINES) held_log_lines_.pop_front();
    if (!log_show_timer_.IsRunning() && !closing_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(log_interval_start_ +
                                                                       main_window_text::LOG_SHOW_INTERVAL - now);
        log_show_timer_.StartOnce(static_cast<int>(std::max<std::int64_t>(1, left.count())));
    }
}

void TQV650RecorderDialog::show_held_log_lines() {
    if (held_log_lines_.empty()) return;
    // One append per run of lines in the same colour.
    for (auto run = held_log_lines_.begin(); run != held_log_lines_.end();) {
        std::string text;
        auto end = run;
        for (; end != held_log_lines_.end() && end->colour == run->colour; ++end) text += end->text;
        status->SetDefaultStyle(wxTextAttr(run->colour));
        status->AppendText(ui(text));
        run = end;
    }
    held_log_lines_.clear();
    log_interval_start_ = std::chrono::steady_clock::now();
    log_lines_in_interval_ = 0;
    dialog_support::keep_last_lines(status, main_window_text::LOG_MAX_LINES);
}

void TQV650RecorderDialog::update_buttons(bool disable_all) {
    const auto states = main_window_text::control_states(disable_all, sequence->recording, scheduler.schedule_enabled,
                                                         chk_top_of_hour->GetValue());
    btn_record_en->Enable(states.record_en);
    btn_record_dis->Enable(states.record_dis);
    btn_sched_en->Enable(states.sched_en);
    btn_sched_dis->Enable(states.sched_dis);
    for (wxWindow* control : {static_cast<wxWindow*>(destination_path_ctrl), static_cast<wxWindow*>(config_settings),
                              static_cast<wxWindow*>(start_ctrl), static_cast<wxWindow*>(stop_ctrl),
                              static_cast<wxWindow*>(start2_ctrl), static_cast<wxWindow*>(stop2_ctrl),
                              static_cast<wxWindow*>(chk_schedule_repeat), static_cast<wxWindow*>(chk_top_of_hour)}) {
        control->Enable(states.fields);
    }
    toh_before_ctrl->Enable(states.toh_fields);
    toh_after_ctrl->Enable(states.toh_fields);
    btn_browse_dir->Enable(states.fields);
}

void TQV650RecorderDialog::update_hibernation_setting() {
    const bool busy = sequence->recording || scheduler.schedule_enabled;
    // Each service on its own: a failure of one still lets the other act.
    try {
        if (busy) {
            osapi_hibernation_inhibit::enable();
        } else {
            osapi_hibernation_inhibit::disable();
        }
    } catch (...) {
        log("Sleep inhibition could not be changed: " + crash_report::current_exception_message(), "warning");
    }
    try {
        osapi_process::set_priority(busy ? osapi_process::PRIO_HIGH : osapi_process::PRIO_NORMAL);
    } catch (...) {
        log("Process priority could not be set: " + crash_report::current_exception_message(), "warning");
    }
}

void TQV650RecorderDialog::update_current_configuration() {
    current_config->SetValue(ui(main_window_text::configuration_summary(
        preferences::get_pref("input", "signal_source"), preferences::get_pref("adc", "data_width"),
        preferences::get_pref("adc", "center_freq_mhz"), preferences::get_pref("adc", "bandwidth_mhz"),
        preferences::get_pref("path", "file_format"))));
}

void TQV650RecorderDialog::gui_callback(const std::string& event, const std::string& message,
                                        const std::string& level) {
    if (event == "log") log(message, level);
}

std::chrono::system_clock::time_point TQV650RecorderDialog::utc_now() const { return utc_clock_(); }

void TQV650RecorderDialog::defer(std::chrono::milliseconds delay, std::function<void()> func, const char* where) {
    deferral_->call_later(delay, [this, func = std::move(func), where] { run_guarded(where, func); });
}

void TQV650RecorderDialog::run_guarded(const char* where, const std::function<void()>& func) noexcept {
    try {
        func();
    } catch (...) {
        // Standard error gets the exception's kind as well, for whoever
        // looks into it; the log only what the exception says.
        std::string report;
        std::string text;
        try {
            report = std::string(where) + " failed: " + crash_report::describe_current_exception();
            text = std::string(where) + " failed: " + crash_report::current_exception_message();
        } catch (...) {
            return;
        }
        std::fwrite((report + "\n").data(), 1, report.size() + 1, stderr);
        std::fflush(stderr);
        try {
            log(text, "error");
        } catch (...) {
        }
    }
}
