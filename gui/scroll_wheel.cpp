#include "scroll_wheel.h"

#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/slider.h>
#include <wx/spinbutt.h>
#include <wx/spinctrl.h>
#include <wx/weakref.h>
#include <wx/window.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>

#include <memory>
#endif

namespace scroll_wheel {

#ifdef __WXGTK__
namespace {

// GTK's own controls take the wheel in their widgets' "scroll-event"
// handlers, before any handler of the toolkit's sees it, and one that takes
// it stops it there: the window never scrolls on. So each widget of the
// window's value controls gets a handler of that signal that runs before
// the control's own and hands the turn to the window instead. Clicks and
// the focus are followed in GTK too: the toolkit does not know that a
// choice has the focus.

bool takes_wheel(const wxWindow* window) {
    return dynamic_cast<const wxChoice*>(window) || dynamic_cast<const wxComboBox*>(window) ||
           dynamic_cast<const wxSpinCtrl*>(window) || dynamic_cast<const wxSpinCtrlDouble*>(window) ||
           dynamic_cast<const wxSpinButton*>(window) || dynamic_cast<const wxSlider*>(window);
}

// The window below `parent` whose widget is `widget`.
wxWindow* window_of(const wxWindow* parent, const GtkWidget* widget) {
    for (wxWindow* child : parent->GetChildren()) {
        if (child->GetHandle() == widget) return child;
        if (wxWindow* found = window_of(child, widget)) return found;
    }
    return nullptr;
}

// The value control below `scrolled` that holds `widget` (a control is
// built of several widgets), or null when the innermost window holding it
// is none, or it is not below `scrolled`.
wxWindow* value_control_at(const wxScrolledWindow* scrolled, GtkWidget* widget) {
    const GtkWidget* top = scrolled->GetHandle();
    for (GtkWidget* w = widget; w && w != top; w = gtk_widget_get_parent(w)) {
        if (wxWindow* window = window_of(scrolled, w)) return takes_wheel(window) ? window : nullptr;
    }
    return nullptr;
}

struct Guard {
    wxWeakRef<wxScrolledWindow> scrolled;
    // The value control that the user clicked into last, while the focus
    // stays in it. (A choice's list takes the keyboard while it is open, but
    // the choice keeps the window's focus.)
    wxWeakRef<wxWindow> clicked;
    bool focus_watched = false;
};
using GuardRef = std::shared_ptr<Guard>;

gboolean on_scroll_event(GtkWidget* widget, GdkEvent* event, gpointer data) {
    const Guard& guard = **static_cast<GuardRef*>(data);
    wxScrolledWindow* scrolled = guard.scrolled.get();
    if (!scrolled) return FALSE;
    wxWindow* control = value_control_at(scrolled, widget);
    if (!control || control == guard.clicked.get()) return FALSE;
    // The turn goes to the window's content, as a turn over its background:
    // it scrolls as far as it does there. (The scrolled widget around the
    // content would scroll it by a distance of its own, several times
    // farther.)
    gtk_widget_event(scrolled->m_wxwindow, event);
    return TRUE;
}

// A click into a control: one of its widgets sees the button press, or, as
// a choice's button keeps the press to itself, the choice opens its list.

gboolean on_button_press_event(GtkWidget* widget, GdkEvent*, gpointer data) {
    Guard& guard = **static_cast<GuardRef*>(data);
    if (wxScrolledWindow* scrolled = guard.scrolled.get()) guard.clicked = value_control_at(scrolled, widget);
    return FALSE;
}

void on_popup_shown(GObject* combo, GParamSpec*, gpointer data) {
    Guard& guard = **static_cast<GuardRef*>(data);
    gboolean shown = FALSE;
    g_object_get(combo, "popup-shown", &shown, nullptr);
    wxScrolledWindow* scrolled = guard.scrolled.get();
    if (shown && scrolled) guard.clicked = value_control_at(scrolled, GTK_WIDGET(combo));
}

// The focus of the window moves to `focus` (null: to none of its widgets):
// a click into a control counts until the focus leaves it.
void on_set_focus(GtkWindow*, GtkWidget* focus, gpointer data) {
    Guard& guard = **static_cast<GuardRef*>(data);
    wxScrolledWindow* scrolled = guard.scrolled.get();
    wxWindow* control = scrolled && focus ? value_control_at(scrolled, focus) : nullptr;
    if (control != guard.clicked.get()) guard.clicked = nullptr;
}

void forget(gpointer data, GClosure*) { delete static_cast<GuardRef*>(data); }

template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const GuardRef& guard) {
    g_signal_connect_data(instance, signal, G_CALLBACK(handler), new GuardRef(guard), forget, GConnectFlags(0));
}

const char* const WATCHED = "tqv-scroll-wheel";

// Connects the wheel and click handlers to `widget` and the widgets it is built of,
// once.
void watch_widgets(GtkWidget* widget, const GuardRef& guard) {
    if (!g_object_get_data(G_OBJECT(widget), WATCHED)) {
        g_object_set_data(G_OBJECT(widget), WATCHED, GINT_TO_POINTER(1));
        connect(widget, "scroll-event", on_scroll_event, guard);
        connect(widget, "button-press-event", on_button_press_event, guard);
        if (GTK_IS_COMBO_BOX(widget)) connect(widget, "notify::popup-shown", on_popup_shown, guard);
    }
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) { watch_widgets(child, *static_cast<const GuardRef*>(data)); },
            const_cast<GuardRef*>(&guard));
    }
}

void watch_value_controls(const wxWindow* parent, const GuardRef& guard) {
    for (wxWindow* child : parent->GetChildren()) {
        if (takes_wheel(child)) {
            watch_widgets(child->GetHandle(), guard);
        } else {
            watch_value_controls(child, guard);
        }
    }
}

// The window is shown: its controls are there, and it is inside its
// top-level window.
void on_map(GtkWidget* widget, gpointer data) {
    const GuardRef& guard = *static_cast<GuardRef*>(data);
    if (wxScrolledWindow* scrolled = guard->scrolled.get()) watch_value_controls(scrolled, guard);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    if (!guard->focus_watched && GTK_IS_WINDOW(top)) {
        guard->focus_watched = true;
        connect(top, "set-focus", on_set_focus, guard);
    }
}

GtkWidget* vertical_bar(wxScrolledWindow* window) {
    GtkWidget* widget = window->GetHandle();
    return GTK_IS_SCROLLED_WINDOW(widget) ? gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(widget)) : nullptr;
}

}  // namespace

void scroll_past_value_controls(wxScrolledWindow* window) {
    auto guard = std::make_shared<Guard>();
    guard->scrolled = window;
    // The controls are watched once the window is shown (and again whenever it
    // is shown, for controls added since).
    connect(window->GetHandle(), "map", on_map, guard);
}

void show_scroll_bars(wxScrolledWindow* window) {
    if (GTK_IS_SCROLLED_WINDOW(window->GetHandle())) {
        gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(window->GetHandle()), FALSE);
    }
}

int scroll_bar_width(wxScrolledWindow* window) {
    int width = 0;
    if (GtkWidget* bar = vertical_bar(window)) gtk_widget_get_preferred_width(bar, &width, nullptr);
    return width;
}

int least_scrolling_height(wxScrolledWindow* window) {
    int height = 0;
    if (GtkWidget* bar = vertical_bar(window)) gtk_widget_get_preferred_height(bar, &height, nullptr);
    return height;
}

#else

// Elsewhere the controls keep the toolkit's own handling of the wheel, and
// the scroll bars their own look.
void scroll_past_value_controls(wxScrolledWindow*) {}
void show_scroll_bars(wxScrolledWindow*) {}
int scroll_bar_width(wxScrolledWindow* window) { return wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, window); }
int least_scrolling_height(wxScrolledWindow*) { return 0; }

#endif

}  // namespace scroll_wheel
