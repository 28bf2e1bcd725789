// The mouse wheel turned through the X server, as a mouse turns it. Include
// last: Xlib's macros (None, Status, ...) clash with other headers.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace x11test {

// Moves the pointer to (x, y) on the screen and turns the wheel there
// `notches` times down, or up when negative (buttons 5 and 4). False when
// the X server cannot be reached.
inline bool turn_wheel(int x, int y, int notches) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    const unsigned button = notches > 0 ? 5 : 4;
    for (int i = 0; i < std::abs(notches); ++i) {
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
    XCloseDisplay(display);
    return true;
}

}  // namespace x11test
