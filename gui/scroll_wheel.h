// The mouse wheel in a window whose content scrolls: a wheel turn over one
// of its value controls (a choice, combo box, spin control or slider)
// scrolls the window and leaves the control's value alone, so that
// scrolling down through a form changes nothing on the way. Only a control
// the user has clicked into, and that still has the focus, takes the wheel
// itself (the focus a window gives its first control when it opens is not
// a click). A notch scrolls the window as far wherever the pointer is.
// And the window's scroll bars, drawn where the user sees them.
#pragma once

class wxScrolledWindow;

namespace scroll_wheel {

// Applies the rule above to every control that `window` holds, now or
// later, for the window's life.
void scroll_past_value_controls(wxScrolledWindow* window);

// Draws the window's scroll bars beside its content at all times while the
// content scrolls, not over it only while the pointer moves there (GTK's
// overlay scroll bars): a window that shows part of its content says so.
// The bars take their width from the content.
void show_scroll_bars(wxScrolledWindow* window);

// The width that the window's vertical scroll bar takes from its content,
// and the least height at which the bar is drawn whole (a window lower
// than that cannot scroll its content; 0 where the toolkit does not say).
int scroll_bar_width(wxScrolledWindow* window);
int least_scrolling_height(wxScrolledWindow* window);

}  // namespace scroll_wheel
