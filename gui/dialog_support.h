// What the program's windows share: text between UTF-8 and the toolkit,
// guarded event handlers, calls handed to the GUI thread while a window is
// still there, the settings dialogs' "Save Settings" / "Cancel" row, and
// windows that fit the screen they open on.
#pragma once

#include <wx/app.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/string.h>
#include <wx/textctrl.h>
#include <wx/settings.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "scroll_wheel.h"

namespace dialog_support {

// UTF-8 text as the toolkit's string: built from UTF-8 explicitly, never
// through the C locale, which would garble texts such as "°C". Text that is
// not UTF-8 gives an empty string.
inline wxString ui(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

// The toolkit's string as UTF-8 text.
inline std::string utf8(const wxString& text) { return text.utf8_string(); }

// Runs the body of an event handler so that nothing it throws leaves the
// handler: a failure is logged through wxLog (an error box in the program)
// and the dialog goes on.
template <class F>
void guarded(const char* what, F&& body) noexcept {
    try {
        try {
            body();
        } catch (const std::exception& e) {
            wxLogError("%s failed: %s", wxString::FromUTF8(what), wxString::FromUTF8(e.what()));
        } catch (...) {
            wxLogError("%s failed.", wxString::FromUTF8(what));
        }
    } catch (...) {
        // Logging itself failed: nothing more can be told.
    }
}

// Runs func later on the GUI thread, as a handler guarded as above, unless
// *alive has turned false by then; nothing is posted when it already has.
// Callable from any thread. `alive` belongs to state shared with the window
// (an aliasing shared_ptr into it), so the call keeps that state while it
// waits.
template <class F>
void post_if_alive(std::shared_ptr<const std::atomic<bool>> alive, const char* what, F&& func) {
    if (!alive->load() || wxTheApp == nullptr) return;
    wxTheApp->CallAfter([alive = std::move(alive), what, func = std::forward<F>(func)]() mutable {
        if (!alive->load()) return;
        guarded(what, func);
    });
}

// Removes the oldest lines of a multi-line text control beyond its newest
// `max_lines`, in one step. (The control counts the empty line after the
// last line break as one.)
inline void keep_last_lines(wxTextCtrl* text, long max_lines) {
    const long lines = text->GetNumberOfLines();
    if (lines <= max_lines + 1) return;
    const long first_kept = text->XYToPosition(0, lines - max_lines - 1);
    if (first_kept > 0) text->Remove(0, first_kept);
}

// Adds the button row ("Save Settings" with wxID_OK, "Cancel" with
// wxID_CANCEL, in the platform's order) at the bottom right of main;
// returns the Save button.
inline wxButton* add_save_cancel_row(wxWindow* panel, wxSizer* main) {
    auto* buttons = new wxStdDialogButtonSizer();
    auto* save = new wxButton(panel, wxID_OK, ui("Save Settings"));
    buttons->AddButton(save);
    buttons->AddButton(new wxButton(panel, wxID_CANCEL, ui("Cancel")));
    buttons->Realize();
    main->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 10);
    return save;
}

// --- Windows that fit the screen ---
//
// A window opens no larger than the work area of its display (the screen
// less the desktop's panels and docks) and inside it. Where that area is
// too small for the window's content, the content scrolls instead of being
// squeezed below the sizes its controls need (GTK draws squeezed buttons as
// slivers and complains on standard error).

// The work area of the display that shows most of `window`, or of the first
// display when none does (a window not yet placed).
inline wxRect work_area(const wxWindow* window) {
    const int index = window ? wxDisplay::GetFromWindow(window) : wxNOT_FOUND;
    return wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
}

// The size of a window that asks for `wanted` and needs `natural` to show
// its content whole: each side the larger of the two, but no larger than
// `area` (all three outer sizes, or all three client sizes).
inline wxSize fitted_size(const wxSize& wanted, const wxSize& natural, const wxSize& area) {
    return wxSize(std::min(std::max(wanted.x, natural.x), area.x), std::min(std::max(wanted.y, natural.y), area.y));
}

// The top left corner that puts `rect` inside `area`, moved no further than
// needed (the top left corner inside when `rect` is the larger).
inline wxPoint moved_inside(const wxRect& rect, const wxRect& area) {
    const int x = std::max(area.x, std::min(rect.x, area.x + area.width - rect.width));
    const int y = std::max(area.y, std::min(rect.y, area.y + area.height - rect.height));
    return wxPoint(x, y);
}

// Sizes `window` so that its client area shows `content` whole where the
// work area allows, and at least as large as `wanted` (an outer size, also
// within the work area); moves it inside the work area when it has a place
// of its own (`placed`), or else leaves the place to the window system.
//
// The client size is set, not the outer size: wxGTK would otherwise hold the
// window back until the window system reports its frame and then show it
// at an interim size, too small for the menu bar (a GTK critical on
// standard error). The frame (title bar, borders) becomes known only once
// the window is mapped; the window is fitted again then, as the frame
// counts against the work area too, and moved inside it if it now reaches
// out of it.
//
// `bar_counted`: `content` holds the width of a vertical scroll bar already.
inline void fit_to_work_area(wxTopLevelWindow* window, const wxSize& wanted, const wxSize& content, bool placed,
                             bool bar_counted = false) {
    auto fit = [window, wanted, content, bar_counted](bool move) {
        const wxRect area = work_area(window);
        const wxSize frame = window->GetSize() - window->GetClientSize();  // frame and menu bar
        const wxSize room = area.GetSize() - frame;
        // Content that scrolls one way needs the room of the scroll bar the
        // other way.
        wxSize needed = content;
        if (needed.y > room.y && !bar_counted) needed.x += wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, window);
        if (needed.x > room.x) needed.y += wxSystemSettings::GetMetric(wxSYS_HSCROLL_Y, window);
        window->SetClientSize(fitted_size(wanted - frame, needed, room));
        if (move && !area.Contains(window->GetRect())) window->Move(moved_inside(window->GetRect(), area));
    };
    fit(placed);
    struct Frame {
        wxSize size;
        bool refitted = false;
    };
    auto frame = std::make_shared<Frame>(Frame{window->GetSize() - window->GetClientSize()});
    window->Bind(wxEVT_SIZE, [window, frame, fit](wxSizeEvent& event) {
        event.Skip();
        if (frame->refitted || window->GetSize() - window->GetClientSize() == frame->size) return;
        frame->refitted = true;
        fit(true);
    });
}

// A window's content that may be taller than the screen: the window's only
// child `panel` holds `content`, a scrolled area for the boxes, and below it
// the button row. The content scrolls only when the window cannot show it
// whole, and then shows its scroll bar beside it; the buttons stay outside
// it, always whole and in view. The mouse wheel scrolls it past its choices,
// combo boxes, spin controls and sliders (scroll_wheel.h).
struct ScrolledLayout {
    wxPanel* panel = nullptr;
    wxScrolledWindow* content = nullptr;  // parent of the boxes and their controls
    wxBoxSizer* boxes = nullptr;          // the content's sizer: the boxes go here
    wxBoxSizer* main = nullptr;           // the panel's sizer: content, then the buttons
};

inline ScrolledLayout scrolled_layout(wxWindow* window) {
    ScrolledLayout layout;
    layout.panel = new wxPanel(window);
    layout.content = new wxScrolledWindow(layout.panel);
    layout.content->SetScrollRate(10, 10);
    scroll_wheel::scroll_past_value_controls(layout.content);
    scroll_wheel::show_scroll_bars(layout.content);
    layout.boxes = new wxBoxSizer(wxVERTICAL);
    layout.main = new wxBoxSizer(wxVERTICAL);
    layout.main->Add(layout.content, 1, wxEXPAND);
    return layout;
}

// Sets the layout's sizers once the boxes and the button row are in, and
// fits the window to the work area (fit_to_work_area): `wanted` where the
// content fits in it, larger where it needs more.
inline void finish_layout(wxTopLevelWindow* window, const ScrolledLayout& layout, const wxSize& wanted,
                          bool placed = false) {
    layout.content->SetSizer(layout.boxes);
    layout.panel->SetSizer(layout.main);
    // What the window needs to show the content without scrolling; then the
    // content may be given less, and scrolls. The width of its scroll bar is
    // kept for it whether it scrolls or not: a window that the user makes
    // lower does not scroll sideways as well.
    layout.content->SetMinSize(layout.boxes->GetMinSize() + wxSize(scroll_wheel::scroll_bar_width(layout.content), 0));
    const wxSize natural = layout.main->GetMinSize();
    layout.content->SetMinSize(wxSize(0, 0));
    fit_to_work_area(window, wanted, natural, placed, true);
}

}  // namespace dialog_support
