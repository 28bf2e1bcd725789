// The mouse wheel in a window whose content scrolls: a wheel turn over one
// of its value controls (a choice, combo box, spin control or slider)
// scrolls the window and leaves the control's value alone, so that
// scrolling down through a form changes nothing on the way. Only a control
// the user has clicked into, and that still has the focus, takes the wheel
// itself (the focus a window gives its first control when it opens is not
// a click).
#pragma once

class wxScrolledWindow;

namespace scroll_wheel {

// Applies the rule above to every control that `window` holds, now or
// later, for the window's life.
void scroll_past_value_controls(wxScrolledWindow* window);

}  // namespace scroll_wheel
