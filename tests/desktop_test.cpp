// The program's windows on a desktop: under a window manager (openbox,
// started by the harness) on a screen of the size CTest gives (a laptop, an
// office screen, a netbook), each with a panel at the bottom. Every window
// opens inside the work area with nothing squeezed, the buttons of the
// settings dialogs stay whole and work, and from start to close the windows
// write no toolkit warning to standard error, so the output window stays
// hidden. The mouse wheel scrolls a dialog past its controls without
// changing them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/display.h>
#include <wx/menu.h>
#include <wx/scrolwin.h>
#include <wx/panel.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "advanced_config_dialog.h"
#include "diagnostic_options_dialog.h"
#include "gui_harness.h"
#include "main_window.h"
#include "output_window.h"
#include "path_select_dialog.h"
#include "preferences.h"
#include "recorder_config_dialog.h"
#include "sim_module_env.h"
#include "task_runner_dialog.h"
#include "tqv650_sim.h"
#include "x11_wheel.h"    // last: Xlib's macros
#include "x11_panel.h"    // (the same)
#include "x11_windows.h"  // (the same)

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

wxRect work_area() { return wxDisplay(0u).GetClientArea(); }

std::string text(const wxRect& r) {
    std::ostringstream out;
    out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
    return out.str();
}

wxButton* find_button(wxWindow* root, const std::string& label) {
    for (wxWindow* child : root->GetChildren()) {
        if (auto* button = dynamic_cast<wxButton*>(child); button && button->GetLabel().utf8_string() == label)
            return button;
        if (wxButton* found = find_button(child, label)) return found;
    }
    return nullptr;
}

// A control's rectangle in the client area of its top-level window, from
// the toolkit's own layout (not from the screen, where the window manager
// may be moving the window).
wxRect rect_in_window(wxWindow* control) {
    wxRect rect = control->GetRect();
    for (wxWindow* parent = control->GetParent(); parent && !parent->IsTopLevel(); parent = parent->GetParent()) {
        rect.Offset(parent->GetPosition());
    }
    return rect;
}

// The window's rectangle on the screen with its frame, as the X server has
// it now (the toolkit learns of a move by the window manager only later);
// empty while no window of its title is mapped.
wxRect outer_on_screen(wxTopLevelWindow* window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return wxRect();
    const auto client = x11test::find_window(display, window->GetTitle().utf8_string());
    const auto frame = client ? x11test::frame_of(display, *client) : std::nullopt;
    XCloseDisplay(display);
    return frame ? wxRect(frame->x, frame->y, frame->width, frame->height) : wxRect();
}

// Shown, framed by the window manager (its title bar counts in the window's
// size: the menu bar's height and more), at the size the toolkit gave it
// and inside the work area. The manager maps, frames and places a window
// asynchronously.
bool settled_inside(wxTopLevelWindow* window) {
    if (!window->IsShownOnScreen()) return false;
    const auto* frame = dynamic_cast<wxFrame*>(window);
    const int menu = frame && frame->GetMenuBar() ? frame->GetMenuBar()->GetSize().y : 0;
    if (guitest::window_manager_running() && window->GetSize().y - window->GetClientSize().y <= menu) return false;
    // The toolkit's size is the one on the screen: no resize is on its way.
    const wxRect outer = outer_on_screen(window);
    return outer.GetSize() == window->GetSize() && work_area().Contains(outer);
}

// A button whole, at its own height, and inside its window's client area
// (the window lies inside the work area).
void expect_whole(wxButton* button, wxTopLevelWindow* window) {
    ASSERT_TRUE(button);
    SCOPED_TRACE(button->GetLabel().utf8_string());
    EXPECT_TRUE(button->IsShownOnScreen());
    EXPECT_EQ(button->GetSize().y, button->GetBestSize().y);
    const wxRect client(wxPoint(0, 0), window->GetClientSize());
    EXPECT_TRUE(client.Contains(rect_in_window(button))) << text(rect_in_window(button)) << " outside " << text(client);
}

// A control whole and in view: inside each window that holds it (a scrolled
// area's visible part included) up to the top-level window's client area,
// and at least as high as it needs (`best_height`; a multi-line log asks
// for the height of all its lines, and may show fewer).
void expect_in_view(wxWindow* control, bool best_height = true) {
    ASSERT_TRUE(control);
    EXPECT_TRUE(control->IsShownOnScreen());
    if (best_height) {
        EXPECT_GE(control->GetSize().y, control->GetBestSize().y);
    }
    wxRect rect = control->GetRect();
    for (wxWindow* parent = control->GetParent(); parent; parent = parent->GetParent()) {
        const wxRect visible(wxPoint(0, 0), parent->GetClientSize());
        EXPECT_TRUE(visible.Contains(rect))
            << text(rect) << " outside " << text(visible) << " of " << parent->GetClassInfo()->GetClassName();
        if (parent->IsTopLevel()) break;
        rect.Offset(parent->GetPosition());
    }
}

// The recording buttons and the status box in view: the log with at least
// three lines and at least `log_height` pixels, and the live status line
// whole; the Close button whole below them. Where the settings scroll, the
// log has given up its height first: it shows no more than three lines.
// Adds lines to the log while it has fewer than three.
void expect_status_in_view(TQV650RecorderDialog* window, int log_height = 120) {
    // (The control counts the empty line after the last line break.)
    for (int n = window->status->GetNumberOfLines(); n < 4; ++n) window->log("one more line", "info");
    EXPECT_TRUE(guitest::run_until([&] { return window->status->GetNumberOfLines() >= 4; }, 30s));
    expect_in_view(window->btn_record_en);
    expect_in_view(window->btn_record_dis);
    expect_in_view(window->status, false);
    expect_in_view(window->status2);
    expect_in_view(find_button(window, "Close"));
    EXPECT_GE(window->status->GetSize().y, log_height);
    // The distance between two lines, where the log has them.
    const wxPoint first = window->status->PositionToCoords(window->status->XYToPosition(0, 0));
    const wxPoint second = window->status->PositionToCoords(window->status->XYToPosition(0, 1));
    ASSERT_NE(first, wxDefaultPosition);
    ASSERT_NE(second, wxDefaultPosition);
    const int line = second.y - first.y;
    EXPECT_GT(line, 0);
    EXPECT_GE(window->status->GetClientSize().y, 3 * line) << "line height " << line;
    wxScrolledWindow* settings = guitest::find_first<wxScrolledWindow>(window);
    ASSERT_TRUE(settings);
    if (settings->IsShown() && settings->GetVirtualSize().y > settings->GetClientSize().y) {
        EXPECT_LT(window->status->GetClientSize().y, 4 * line) << "the settings scroll beside a log of more lines";
    }
}

// The log's full height where the window had room to give it: a window
// opened lower than the work area.
int log_height_where_room(wxTopLevelWindow* window) { return window->GetSize().y < work_area().height ? 120 : 0; }

// A window's boxes show whole, or the window has the work area's full height
// and they scroll.
void expect_shown_or_scrolling(wxTopLevelWindow* window) {
    wxScrolledWindow* boxes = guitest::find_first<wxScrolledWindow>(window);
    ASSERT_TRUE(boxes);
    if (boxes->GetVirtualSize().y > boxes->GetClientSize().y) {
        EXPECT_EQ(window->GetSize().y, work_area().height) << "the boxes scroll in a window smaller than the work area";
    }
    EXPECT_LE(boxes->GetVirtualSize().x, boxes->GetClientSize().x) << "the boxes scroll sideways";
}

// A click through the X server at the middle of the window.
void click(wxWindow* window) {
    wxUIActionSimulator sim;
    sim.MouseMove(window->GetScreenPosition() + wxPoint(window->GetSize().x / 2, window->GetSize().y / 2));
    sim.MouseClick();
}

// Turns the wheel where a control takes it: near its right end (a combo
// box's button, not its text).
void turn_wheel_over(wxWindow* control, int notches) {
    const wxRect rect = control->GetScreenRect();
    ASSERT_TRUE(x11test::turn_wheel(rect.GetRight() - 10, rect.y + rect.height / 2, notches));
}

// Whether the control has the focus of its active window, as GTK has it (the
// toolkit does not know it of a choice).
bool holds_focus(wxWindow* control) {
    GtkWidget* widget = control->GetHandle();
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    if (!GTK_IS_WINDOW(top) || !gtk_window_is_active(GTK_WINDOW(top))) return false;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
    return focus && (focus == widget || gtk_widget_is_ancestor(focus, widget));
}

// Whether a choice's list is open.
bool list_open(wxWindow* control) {
    gboolean shown = FALSE;
    if (GTK_IS_COMBO_BOX(control->GetHandle())) g_object_get(control->GetHandle(), "popup-shown", &shown, nullptr);
    return shown;
}

std::string shot_name(const std::string& window) { return window + "_" + guitest::screen_size(); }

// The SDR dialog shown without its modal loop (the test drives it
// meanwhile), settled inside the work area, with its scrolled boxes;
// destroyed with the object.
struct ShownSdrDialog {
    explicit ShownSdrDialog(wxWindow* parent) : dialog(new RecorderConfigDialog(parent)) {
        dialog->Show();
        settled = guitest::run_until([this] { return settled_inside(dialog); }, 30s);
        boxes = guitest::find_first<wxScrolledWindow>(dialog);
    }
    ~ShownSdrDialog() { dialog->Destroy(); }
    ShownSdrDialog(const ShownSdrDialog&) = delete;
    ShownSdrDialog& operator=(const ShownSdrDialog&) = delete;

    RecorderConfigDialog* dialog;
    bool settled = false;
    wxScrolledWindow* boxes = nullptr;
};

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(simenv::plugin_path_set);
        preferences::reset_for_tests();
        tqvsim::reset();
        out = fs::path(guitest::temp_home()) / "desktop";
        fs::remove_all(out);
        fs::create_directories(out);
        preferences::set_pref("path", "output_path", out.string());
    }

    void TearDown() override {
        if (window) {
            window->Destroy();
            window = nullptr;
        }
        EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
        EXPECT_EQ(tqvsim::open_handles(), 0);
        preferences::reset_for_tests();
        fs::remove_all(out);
    }

    void open() {
        window = new TQV650RecorderDialog(nullptr);
        window->Show();
        ASSERT_TRUE(guitest::run_until([this] { return settled_inside(window); }, 30s))
            << text(outer_on_screen(window)) << " in " << text(work_area());
    }

    // Opens each of the program's dialogs the way the user does, calls
    // `check` on each while it is shown (before it is closed) and closes it
    // again: SDR configuration ("Change SDR Configuration"), Advanced
    // Configuration, from there the path dialog (a test of a list that names
    // "%f%") and the task runner (a test of a list without), and Diagnostic
    // Options.
    void open_every_dialog(const std::function<void(wxDialog&, const std::string&)>& check) {
        auto check_and = [check](const std::string& name, std::function<void(wxDialog&)> end) {
            return [check, name, end](wxDialog& dialog) {
                if (!settled_inside(&dialog)) return false;
                check(dialog, name);
                end(dialog);
                return true;
            };
        };
        auto cancel = [](wxDialog& dialog) { dialog.EndModal(wxID_CANCEL); };

        guitest::when_modal<RecorderConfigDialog>(check_and("sdr_config_dialog", cancel));
        window->on_config_settings();

        guitest::when_modal<DiagOptionDialog>(check_and("diagnostic_options_dialog", cancel));
        window->on_diag_options();

        bool path_asked = false, tasks_run = false;
        guitest::when_modal<AdvancedConfigDialog>(check_and("advanced_config_dialog", [&](wxDialog& dialog) {
            auto& advanced = static_cast<AdvancedConfigDialog&>(dialog);
            guitest::when_modal<PathSelectDialog>(check_and("path_select_dialog", [&](wxDialog& path) {
                path_asked = true;
                path.EndModal(wxID_CANCEL);
            }));
            advanced.pre_tasks->ChangeValue("true %f%");
            guitest::click(advanced.btn_run_tasks_pre);
            guitest::when_modal<TaskRunnerDialog>([&, check](TaskRunnerDialog& runner) {
                if (!settled_inside(&runner) || runner.btn_cancel->GetLabel() != "Close") return false;
                check(runner, "task_runner_dialog");
                tasks_run = true;
                guitest::click(runner.btn_cancel);
                return true;
            });
            advanced.post_tasks->ChangeValue("true");
            guitest::click(advanced.btn_run_tasks_post);
            advanced.EndModal(wxID_CANCEL);
        }));
        window->on_advanced_config();
        EXPECT_TRUE(path_asked);
        EXPECT_TRUE(tasks_run);
    }

    fs::path out;
    TQV650RecorderDialog* window = nullptr;
};

// What the harness was asked for: the screen's size, and under the window
// manager a panel (where one is asked for) that takes the bottom of the
// screen from the work area.
TEST(DesktopScreen, HasTheAskedSizeAndAPanel) {
    const wxRect screen = wxDisplay(0u).GetGeometry();
    EXPECT_EQ(std::to_string(screen.width) + "x" + std::to_string(screen.height), guitest::screen_size());
    if (guitest::window_manager_running()) {
        EXPECT_EQ(work_area(), wxRect(0, 0, screen.width, screen.height - guitest::panel_height()))
            << text(work_area());
    }
}

TEST_F(Desktop, MainWindowLiesInsideTheWorkAreaWithTheLogWhole) {
    struct Case {
        const char* name;
        nlohmann::ordered_json size, pos;
    } cases[] = {
        {"default", nullptr, nullptr},
        {"larger_than_the_screen", {5000, 4000}, nullptr},
        {"placed_at_the_bottom_right", {700, 760}, {work_area().GetRight() - 50, work_area().GetBottom() - 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preferences::set_pref("gui", "size", c.size);
        preferences::set_pref("gui", "pos", c.pos);
        open();
        if (c.name == std::string("default")) guitest::screenshot_if_asked(shot_name("main_window"));
        expect_status_in_view(window, log_height_where_room(window));
        expect_shown_or_scrolling(window);
        expect_whole(find_button(window, "Close"), window);
        window->Destroy();
        window = nullptr;
        ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    }
}

TEST_F(Desktop, StatusAndCloseStayInViewIdleAndWhileRecording) {
    open();
    expect_status_in_view(window, log_height_where_room(window));
    guitest::screenshot_if_asked(shot_name("main_window_idle"));

    simenv::add_receiver();
    ASSERT_TRUE(guitest::click(window->btn_record_en));
    ASSERT_TRUE(guitest::run_until([this] { return window->sequence->recording; }, 60s));
    ASSERT_TRUE(guitest::run_until([this] { return !window->status2->GetValue().empty(); }, 60s));
    expect_status_in_view(window, log_height_where_room(window));
    guitest::screenshot_if_asked(shot_name("main_window_recording_status"));
    ASSERT_TRUE(guitest::click(window->btn_record_dis));
    EXPECT_FALSE(window->sequence->recording);
}

// A window made smaller than its content by the user: the log gives up its
// height down to three lines, then the settings scroll, and the status stays
// in view below them.
TEST_F(Desktop, StatusStaysInViewInAWindowSmallerThanItsContent) {
    open();
    struct Case {
        int height;  // of the client area
        int log_height;
    } cases[] = {{480, 0}, {340, 0}, {300, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        // Asked again while the window stands at another size with nothing on
        // its way: the window manager may answer an earlier configuration
        // after this request.
        ASSERT_TRUE(guitest::run_until(
            [&] {
                if (window->GetClientSize().y == c.height) return true;
                if (settled_inside(window)) window->SetClientSize(window->GetClientSize().x, c.height);
                return false;
            },
            30s))
            << window->GetClientSize().y;
        EXPECT_TRUE(guitest::run_until([&] { return settled_inside(window); }, 30s));
        expect_status_in_view(window, c.log_height);
        guitest::screenshot_if_asked(shot_name("main_window_" + std::to_string(c.height)));
    }
}

// The output window (`output`, on the screen) covers no more of the main
// window (`main`) than it would anywhere else in the work area.
void expect_covers_least(const wxRect& output, const wxRect& main) {
    const wxRect area = work_area();
    auto covered = [&main](const wxRect& rect) {
        const wxRect both = rect.Intersect(main);
        return both.IsEmpty() ? 0L : long(both.width) * both.height;
    };
    long least = covered(output);
    for (int y = area.y; y + output.height <= area.GetBottom() + 1; ++y) {
        for (int x = area.x; x + output.width <= area.GetRight() + 1; ++x) {
            least = std::min(least, covered(wxRect(x, y, output.width, output.height)));
        }
    }
    EXPECT_EQ(covered(output), least) << "output " << text(output) << ", main window " << text(main);
}

// The output window opens where it covers the main window least: beside it
// where the screen has room, else over as little of it as any place would;
// wherever the main window is.
TEST_F(Desktop, OutputWindowCoversTheMainWindowLeast) {
    const wxRect area = work_area();
    struct Case {
        const char* name;
        nlohmann::ordered_json pos;
    } cases[] = {
        {"placed_by_the_window_system", nullptr},
        {"at_the_top_left", {area.x + 1, area.y + 1}},
        {"at_the_right", {area.GetRight() - 700, area.y + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preferences::set_pref("gui", "pos", c.pos);
        output_window::OutputRedirect redirect([this] { return static_cast<wxWindow*>(window); });
        open();
        const std::string line = "a line for the output window\n";
        ASSERT_EQ(::write(STDERR_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ASSERT_TRUE(guitest::run_until([&] { return redirect.window() && settled_inside(redirect.window()); }, 30s));
        guitest::screenshot_if_asked(shot_name(std::string("output_window_") + c.name));
        expect_covers_least(outer_on_screen(redirect.window()), outer_on_screen(window));
        window->Destroy();
        window = nullptr;
        ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    }
}

TEST_F(Desktop, EveryDialogLiesInsideTheWorkAreaWithItsButtonsWhole) {
    open();
    std::vector<std::string> seen;
    open_every_dialog([&](wxDialog& dialog, const std::string& name) {
        SCOPED_TRACE(name);
        seen.push_back(name);
        guitest::screenshot_if_asked(shot_name(name));
        EXPECT_TRUE(work_area().Contains(outer_on_screen(&dialog))) << text(outer_on_screen(&dialog));
        for (int id : {wxID_OK, wxID_CANCEL}) {
            if (auto* button = dynamic_cast<wxButton*>(dialog.FindWindow(id))) expect_whole(button, &dialog);
        }
        if (guitest::find_first<wxScrolledWindow>(&dialog)) expect_shown_or_scrolling(&dialog);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"sdr_config_dialog", "diagnostic_options_dialog",
                                              "advanced_config_dialog", "path_select_dialog", "task_runner_dialog"}));
}

TEST_F(Desktop, SaveSettingsIsWholeAndAClickOnItSaves) {
    open();
    auto clicked = std::make_shared<bool>(false);
    auto last_seen = std::make_shared<wxRect>();
    guitest::when_modal<RecorderConfigDialog>([clicked, last_seen](RecorderConfigDialog& dialog) {
        if (!settled_inside(&dialog)) return false;
        auto* save = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_OK));
        // Clicked where it is once it stays there (the window manager may still
        // be moving the dialog).
        const wxRect now = save->GetScreenRect();
        if (now != *last_seen) {
            *last_seen = now;
            return false;
        }
        expect_whole(save, &dialog);
        dialog.choice_source->SetStringSelection("VHF");
        click(save);
        *clicked = true;
        return true;
    });
    // The click ends the dialog; a dialog still open long after it is ended
    // here, as a failure.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    guitest::every(100ms, [clicked, deadline] {
        wxDialog* still = guitest::modal_dialog();
        if (*clicked && !still) return true;
        if (std::chrono::steady_clock::now() < deadline) return false;
        ADD_FAILURE() << "the click on \"Save Settings\" did not end the dialog";
        if (still) still->EndModal(wxID_ABORT);
        return true;
    });
    window->on_config_settings();
    EXPECT_TRUE(*clicked);
    EXPECT_EQ(preferences::get_pref_string("input", "signal_source"), "VHF");
    EXPECT_NE(window->current_config->GetValue().utf8_string().find("VHF"), std::string::npos);
}

// Wheel turns through the X server over each kind of value control of the
// SDR dialog, where it scrolls (on the smaller screens).
TEST_F(Desktop, WheelOverTheSdrDialogsControlsScrollsItAndLeavesThemUnlessClickedInto) {
    open();
    const ShownSdrDialog shown(window);
    RecorderConfigDialog* d = shown.dialog;
    wxScrolledWindow* boxes = shown.boxes;
    ASSERT_TRUE(shown.settled && boxes);
    if (boxes->GetVirtualSize().y <= boxes->GetClientSize().y) GTEST_SKIP() << "the dialog shows whole: no scrolling";
    int unit = 0;
    boxes->GetScrollPixelsPerUnit(nullptr, &unit);
    ASSERT_GT(unit, 0);
    const int last_view = (boxes->GetVirtualSize().y - boxes->GetClientSize().y) / unit;
    auto view = [boxes] { return boxes->GetViewStart().y; };
    // Scrolls the boxes so that the control stands in the middle of the view,
    // as far as they go, and waits until it is drawn there.
    auto into_view = [&](wxWindow* control) {
        const int top = boxes->CalcUnscrolledPosition(control->GetPosition()).y;
        const int middle = top + control->GetSize().y / 2 - boxes->GetClientSize().y / 2;
        boxes->Scroll(-1, std::max(0, middle) / unit);
        return guitest::run_until([&] { return boxes->GetScreenRect().Contains(control->GetScreenRect()); });
    };
    auto selection = [](wxChoice* c) { return [c] { return std::to_string(c->GetSelection()); }; };
    auto slider = [](wxSlider* s) { return [s] { return std::to_string(s->GetValue()); }; };
    auto combo = [](wxComboBox* c) { return [c] { return c->GetValue().utf8_string(); }; };
    struct Case {
        const char* name;
        wxWindow* control;
        std::function<std::string()> value;
        bool focused = false;  // given the focus as a window gives it, not by a click
    };
    const std::vector<Case> cases = {
        // The field the dialog gives the focus when it opens.
        {"centre frequency", d->cb_center_freq, combo(d->cb_center_freq)},
        {"bandwidth", d->cb_bandwidth, combo(d->cb_bandwidth)},
        {"signal source", d->choice_source, selection(d->choice_source), true},
        {"attenuation HF1", d->slider_hf1, slider(d->slider_hf1)},
        {"hold time", d->slider_autoatt_time, slider(d->slider_autoatt_time), true},
        {"antenna VHF", d->choice_ant_vhf, selection(d->choice_ant_vhf)},
        {"file split", d->choice_file_split, selection(d->choice_file_split)},
    };
    // The view moves, the value stays.
    auto scrolls_past = [&](const Case& c) {
        ASSERT_TRUE(into_view(c.control));
        const std::string before = c.value();
        const int from = view();
        const int notches = from < last_view ? 2 : -2;
        turn_wheel_over(c.control, notches);
        EXPECT_TRUE(guitest::run_until([&] { return notches > 0 ? view() > from : view() < from; }))
            << "the view stayed at " << from;
        EXPECT_EQ(c.value(), before);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.focused) {
            c.control->SetFocus();
            ASSERT_TRUE(guitest::run_until([&] { return holds_focus(c.control); }));
        }
        scrolls_past(c);
    }
    guitest::screenshot_if_asked(shot_name("sdr_config_dialog_wheel"));

    // A control the user clicked into takes the wheel itself. (Each starts
    // in the middle of its range, where a turn either way changes it. The
    // source has the focus from the program before the click, the slider
    // gets it by the click. A combo box changes nothing on a turn, clicked
    // into or not.)
    d->choice_source->SetSelection(1);
    d->slider_hf1->SetValue(10);
    for (const Case& c : {cases[2], cases[3]}) {
        SCOPED_TRACE(std::string(c.name) + " clicked into");
        ASSERT_TRUE(into_view(c.control));
        if (c.focused) {
            c.control->SetFocus();
            ASSERT_TRUE(guitest::run_until([&] { return holds_focus(c.control); }));
        }
        click(c.control);
        // A click on a choice opens its list; closed again, it leaves the
        // focus in the choice.
        if (dynamic_cast<wxChoice*>(c.control)) {
            ASSERT_TRUE(guitest::run_until([&] { return list_open(c.control); }));
            wxUIActionSimulator().Char(WXK_ESCAPE);
        }
        ASSERT_TRUE(guitest::run_until([&] { return holds_focus(c.control) && !list_open(c.control); }));
        const std::string before = c.value();
        turn_wheel_over(c.control, 1);
        EXPECT_TRUE(guitest::run_until([&] { return c.value() != before; })) << "still " << before;
    }
    // Once the focus has gone to another control, the click counts no longer.
    SCOPED_TRACE("attenuation HF1 after the focus left it");
    d->cb_center_freq->SetFocus();
    ASSERT_TRUE(guitest::run_until([&] { return holds_focus(d->cb_center_freq); }));
    scrolls_past(cases[3]);
}

// --- The main window on a laptop's screen; the wheel's distance ---

// Every control of the main window: the windows below it that are no
// container (panel, scrolled area) of others.
void collect_controls(wxWindow* root, std::vector<wxWindow*>& controls) {
    for (wxWindow* child : root->GetChildren()) {
        if (dynamic_cast<wxPanel*>(child) || dynamic_cast<wxScrolledWindow*>(child)) {
            collect_controls(child, controls);
        } else {
            controls.push_back(child);
        }
    }
}

// A GTK widget's rectangle on the screen, as the X server has it now.
wxRect screen_rect(GtkWidget* widget) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0, origin_x = 0, origin_y = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
    return wxRect(origin_x + x, origin_y + y, allocation.width, allocation.height);
}

// A window's client area asked to a height, asked again while the window
// stands at another size with nothing on its way (the window manager may
// answer an earlier configuration after this request); true once it has it.
bool resize_client_height(wxTopLevelWindow* window, int height) {
    return guitest::run_until(
        [&] {
            if (window->GetClientSize().y == height) return settled_inside(window);
            if (settled_inside(window)) window->SetClientSize(window->GetClientSize().x, height);
            return false;
        },
        30s);
}

// At 1366 x 768, the most common laptop screen, the main window shows every
// control whole and nothing scrolls, idle and while recording, with no
// panel and with a 30-pixel panel at the top or at the bottom: the log gives
// up height before the settings scroll. (The test makes its panels where
// the window manager keeps no room for one of its own; elsewhere it takes
// that one.)
TEST_F(Desktop, MainWindowShowsEveryControlWholeOnALaptopScreen) {
    if (guitest::screen_size() != "1366x768" || !guitest::window_manager_running())
        GTEST_SKIP() << "for a 1366x768 screen under the window manager";
    const wxRect screen = wxDisplay(0u).GetGeometry();
    struct Case {
        const char* name;
        std::optional<x11test::DockPanel::Edge> edge;
        wxRect area;
    };
    std::vector<Case> cases = {{"window_manager_panel", std::nullopt, work_area()}};
    if (guitest::panel_height() == 0) {
        cases = {
            {"no_panel", std::nullopt, screen},
            {"top_panel", x11test::DockPanel::Edge::top, wxRect(0, 30, screen.width, screen.height - 30)},
            {"bottom_panel", x11test::DockPanel::Edge::bottom, wxRect(0, 0, screen.width, screen.height - 30)},
        };
    }
    simenv::add_receiver();
    // The pointer off the window, where it shows no tooltip over it.
    wxUIActionSimulator().MouseMove(screen.GetRight(), screen.height / 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<x11test::DockPanel> panel;
        if (c.edge) {
            panel.emplace(*c.edge, 30);
            ASSERT_TRUE(panel->ok());
            ASSERT_TRUE(guitest::run_until([&] { return panel->in_place(); }, 30s)) << panel->where();
        }
        ASSERT_TRUE(guitest::run_until([&] { return work_area() == c.area; }, 30s)) << text(work_area());
        open();
        wxScrolledWindow* settings = guitest::find_first<wxScrolledWindow>(window);
        ASSERT_TRUE(settings);
        auto expect_all_whole = [&] {
            // The window manager may place a new dock elsewhere after it
            // first stood at its edge; a panel holds its place.
            if (panel) ASSERT_TRUE(guitest::run_until([&] { return panel->in_place(); }, 30s)) << panel->where();
            EXPECT_TRUE(settings->IsShown());
            EXPECT_LE(settings->GetVirtualSize().y, settings->GetClientSize().y) << "the settings scroll";
            EXPECT_LE(settings->GetVirtualSize().x, settings->GetClientSize().x) << "the settings scroll sideways";
            std::vector<wxWindow*> controls;
            collect_controls(window, controls);
            EXPECT_GE(controls.size(), 30u);
            for (wxWindow* control : controls) {
                SCOPED_TRACE(control->GetLabel().utf8_string() + " (" + control->GetClassInfo()->GetClassName() + ")");
                expect_in_view(control, control != window->status);
            }
            for (wxButton* button : {window->btn_sched_en, window->btn_sched_dis}) {
                expect_whole(button, window);
                EXPECT_TRUE(work_area().Contains(button->GetScreenRect())) << text(button->GetScreenRect());
            }
            expect_status_in_view(window, 0);
        };
        {
            SCOPED_TRACE("idle");
            expect_all_whole();
            guitest::screenshot_if_asked(shot_name(std::string("main_window_laptop_") + c.name));
        }
        {
            SCOPED_TRACE("recording");
            ASSERT_TRUE(guitest::click(window->btn_record_en));
            ASSERT_TRUE(guitest::run_until([this] { return window->sequence->recording; }, 60s));
            ASSERT_TRUE(guitest::run_until([this] { return !window->status2->GetValue().empty(); }, 60s));
            expect_all_whole();
            guitest::screenshot_if_asked(shot_name(std::string("main_window_laptop_recording_") + c.name));
            ASSERT_TRUE(guitest::click(window->btn_record_dis));
            EXPECT_FALSE(window->sequence->recording);
        }
        window->Destroy();
        window = nullptr;
        ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    }
}

// Settings that must scroll (the netbook's screen; elsewhere a window made
// smaller) show their scroll bar at all times, not only while the pointer
// moves over them: a bar of its own beside the settings, not one drawn over
// them on demand. The log gave up its height first.
TEST_F(Desktop, MainWindowSettingsThatScrollShowTheirScrollBar) {
    open();
    wxScrolledWindow* settings = guitest::find_first<wxScrolledWindow>(window);
    ASSERT_TRUE(settings);
    if (guitest::screen_size() != "1024x600") {
        ASSERT_TRUE(resize_client_height(window, 480));
    }
    ASSERT_GT(settings->GetVirtualSize().y, settings->GetClientSize().y) << "the settings do not scroll";
    // The pointer far from the window.
    wxUIActionSimulator().MouseMove(wxDisplay(0u).GetGeometry().GetRight(), 0);
    guitest::screenshot_if_asked(shot_name("main_window_scrolling_settings"));
    auto* scrolled = GTK_SCROLLED_WINDOW(settings->GetHandle());
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(scrolled));
    EXPECT_FALSE(gtk_scrolled_window_get_overlay_scrolling(scrolled));
    GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(scrolled);
    ASSERT_TRUE(bar);
    EXPECT_TRUE(guitest::run_until([bar] { return gtk_widget_get_mapped(bar) && gtk_widget_get_child_visible(bar); }));
    const wxRect bar_rect = screen_rect(bar);
    const wxRect content = screen_rect(settings->m_wxwindow);
    EXPECT_GT(bar_rect.width, 0);
    EXPECT_TRUE(settings->GetScreenRect().Contains(bar_rect)) << text(bar_rect);
    EXPECT_FALSE(bar_rect.Intersects(content)) << "bar " << text(bar_rect) << " over the settings " << text(content);
    EXPECT_LE(settings->GetVirtualSize().x, settings->GetClientSize().x) << "the settings scroll sideways";
    // Three lines of log and no more.
    expect_status_in_view(window, 0);
    EXPECT_LT(window->status->GetSize().y, 120);
}

// One notch of the wheel scrolls the SDR dialog as far wherever the pointer
// is: over a value control (passed on to the dialog) as over a label, a
// check box, a text field or the scroll bar.
TEST_F(Desktop, OneWheelNotchScrollsTheSdrDialogAsFarWhereverThePointerIs) {
    open();
    const ShownSdrDialog sdr(window);
    ASSERT_TRUE(sdr.settled && sdr.boxes);
    RecorderConfigDialog* d = sdr.dialog;
    wxScrolledWindow* boxes = sdr.boxes;
    // Smaller than its content on every screen.
    if (boxes->GetVirtualSize().y <= boxes->GetClientSize().y) {
        ASSERT_TRUE(resize_client_height(d, 400));
    }
    ASSERT_GT(boxes->GetVirtualSize().y, boxes->GetClientSize().y);
    int unit = 0;
    boxes->GetScrollPixelsPerUnit(nullptr, &unit);
    ASSERT_GT(unit, 0);
    const int last_view = (boxes->GetVirtualSize().y - boxes->GetClientSize().y) / unit;
    wxStaticText* label = nullptr;
    for (wxWindow* child : boxes->GetChildren()) {
        if (child->GetLabel() == "Center frequency (MHz)") label = dynamic_cast<wxStaticText*>(child);
    }
    ASSERT_TRUE(label);
    GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(boxes->GetHandle()));
    ASSERT_TRUE(bar);
    struct Case {
        const char* name;
        wxWindow* control;  // null: the scroll bar
    } cases[] = {
        {"label", label},
        {"check box", d->chk_gps},
        {"text field", d->txt_autoatt_time},
        {"choice", d->choice_source},
        {"combo box", d->cb_bandwidth},
        {"slider", d->slider_hf1},
        {"scroll bar", nullptr},
    };
    auto rect_of = [bar](wxWindow* control) { return control ? control->GetScreenRect() : screen_rect(bar); };
    std::optional<int> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The control in the middle of the view as far as the boxes go (the
        // bar: the view in the middle); the turn goes the way with more room.
        const int top = c.control ? boxes->CalcUnscrolledPosition(c.control->GetPosition()).y : 0;
        const int middle =
            c.control ? top + c.control->GetSize().y / 2 - boxes->GetClientSize().y / 2 : last_view * unit / 2;
        boxes->Scroll(-1, std::max(0, middle) / unit);
        ASSERT_TRUE(guitest::run_until([&] { return boxes->GetScreenRect().Contains(rect_of(c.control)); }));
        const int from = boxes->GetViewStart().y;
        const int notch = from <= last_view / 2 ? 1 : -1;
        const wxRect over = rect_of(c.control);
        ASSERT_TRUE(
            x11test::turn_wheel(over.GetRight() - std::min(over.width / 2, 10), over.y + over.height / 2, notch));
        ASSERT_TRUE(guitest::run_until([&] { return boxes->GetViewStart().y != from; })) << "the view stayed";
        const int distance = std::abs(boxes->GetViewStart().y - from) * unit;
        if (!first) first = distance;
        EXPECT_EQ(distance, *first) << "pixels for one notch over the " << c.name << ", over the " << cases[0].name;
    }
}

// Standard error of the process goes to a file while it exists.
class StderrToFile {
public:
    explicit StderrToFile(const fs::path& path) : path_(path) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    std::string text() const {
        std::fflush(stderr);
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    fs::path path_;
    int saved_ = -1;
};

// GLib's critical messages are written and the process goes on while one
// exists (the harness makes them fatal), so that a test can read them.
class CriticalsNotFatal {
public:
    CriticalsNotFatal() : saved_(g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK))) {}
    ~CriticalsNotFatal() { g_log_set_always_fatal(saved_); }

private:
    GLogLevelFlags saved_;
};

// After each of the program's dialogs (once a dialog has been hidden, the
// toolkit no longer knows the frame that the window manager gives a new
// window), the output window still opens where it covers the main window
// least, and no toolkit warning comes with it.
TEST_F(Desktop, OutputWindowOpensOutOfTheWayAndQuietlyAfterADialog) {
    CriticalsNotFatal criticals;
    preferences::set_pref("tasks_pre", "task_list", nlohmann::ordered_json::array({"true"}));
    auto cancel_when_shown = [](wxDialog& dialog) {
        if (!settled_inside(&dialog)) return false;
        dialog.EndModal(wxID_CANCEL);
        return true;
    };
    struct Case {
        std::string name;  // the dialog's
        std::function<void()> open_and_close;
    };
    const std::vector<Case> cases = {
        // As before a recording; it closes itself once the tasks have run.
        {"task_runner_dialog", [this] { window->run_tasks("tasks_pre", {"manual"}); }},
        {"sdr_config_dialog",
         [&] {
             guitest::when_modal<RecorderConfigDialog>(cancel_when_shown);
             window->on_config_settings();
         }},
        {"advanced_config_dialog",
         [&] {
             guitest::when_modal<AdvancedConfigDialog>(cancel_when_shown);
             window->on_advanced_config();
         }},
        {"path_select_dialog",
         [&] {
             guitest::when_modal<AdvancedConfigDialog>([&](AdvancedConfigDialog& advanced) {
                 if (!settled_inside(&advanced)) return false;
                 guitest::when_modal<PathSelectDialog>(cancel_when_shown);
                 advanced.pre_tasks->ChangeValue("true %f%");
                 guitest::click(advanced.btn_run_tasks_pre);
                 advanced.EndModal(wxID_CANCEL);
                 return true;
             });
             window->on_advanced_config();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StderrToFile err(out / (c.name + "_stderr.txt"));
        {
            output_window::OutputRedirect redirect([this] { return static_cast<wxWindow*>(window); });
            open();
            c.open_and_close();
            // The dialog gone from the screen, as far as the window manager
            // is concerned.
            if (guitest::window_manager_running()) {
                Display* display = XOpenDisplay(nullptr);
                ASSERT_TRUE(display);
                EXPECT_TRUE(x11test::window_manager_caught_up(display));
                XCloseDisplay(display);
            }

            const std::string line = "a line for the output window\n";
            ASSERT_EQ(::write(STDERR_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            ASSERT_TRUE(
                guitest::run_until([&] { return redirect.window() && settled_inside(redirect.window()); }, 30s));
            guitest::screenshot_if_asked(shot_name("output_window_after_" + c.name));
            expect_covers_least(outer_on_screen(redirect.window()), outer_on_screen(window));
            window->Destroy();
            window = nullptr;
            ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
        }
        const std::string written = err.text();
        EXPECT_EQ(written.find("Gtk-CRITICAL"), std::string::npos) << written;
        EXPECT_EQ(written.find("Gtk-WARNING"), std::string::npos) << written;
    }
}

// The output window opens without taking the keyboard focus from the main
// window: as the main window opens (at start, a preferences file that was
// not taken whole), and while the user works in it (an error during a
// recording).
TEST_F(Desktop, OutputWindowLeavesTheFocusWithTheMainWindow) {
    if (!guitest::window_manager_running()) GTEST_SKIP() << "no window manager gives the focus";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const std::unique_ptr<Display, int (*)(Display*)> close_display(display, XCloseDisplay);
    auto main_has_focus = [&] {
        const auto main = x11test::find_window(display, window->GetTitle().utf8_string());
        return main && x11test::has_focus(display, *main);
    };
    for (const bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "at start" : "later");
        output_window::OutputRedirect redirect([this] { return static_cast<wxWindow*>(window); });
        const std::string line = "a line for the output window\n";
        auto write_line = [&] {
            ASSERT_EQ(::write(STDERR_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        };
        if (at_start) write_line();
        open();
        if (!at_start) {
            ASSERT_TRUE(guitest::run_until(main_has_focus, 30s));
            write_line();
        }
        ASSERT_TRUE(guitest::run_until([&] { return redirect.window() && settled_inside(redirect.window()); }, 30s));
        ASSERT_TRUE(x11test::window_manager_caught_up(display));
        EXPECT_TRUE(main_has_focus());
        EXPECT_TRUE(guitest::run_until([&] { return window->IsActive() && !redirect.window()->IsActive(); }));
        window->Destroy();
        window = nullptr;
        ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    }
}

TEST_F(Desktop, NoToolkitWarningFromStartToCloseAndTheOutputWindowStaysHidden) {
    StderrToFile err(out / "stderr.txt");
    {
        // As the program runs: its standard streams into the output window,
        // which opens beside the main window when something is written.
        output_window::OutputRedirect redirect([this] { return static_cast<wxWindow*>(window); });
        open();
        open_every_dialog([](wxDialog&, const std::string&) {});

        simenv::add_receiver();
        ASSERT_TRUE(guitest::click(window->btn_record_en));
        ASSERT_TRUE(guitest::run_until([this] { return window->sequence->recording; }, 60s));
        ASSERT_TRUE(guitest::run_until([this] { return window->tqv650control->bytes_received() > 1000000; }, 60s));
        guitest::screenshot_if_asked(shot_name("main_window_recording"));
        ASSERT_TRUE(guitest::click(window->btn_record_dis));
        EXPECT_FALSE(window->sequence->recording);

        EXPECT_EQ(redirect.window(), nullptr) << err.text();
        EXPECT_TRUE(window->on_request_close());
        window = nullptr;
        ASSERT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    }
    const std::string written = err.text();
    EXPECT_EQ(written.find("Gtk-CRITICAL"), std::string::npos) << written;
    EXPECT_EQ(written.find("Gtk-WARNING"), std::string::npos) << written;
}

}  // namespace
