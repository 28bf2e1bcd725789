// A desktop panel as a window manager sees one: a dock window along the top
// or the bottom edge of the screen that reserves its height
// (_NET_WM_STRUT_PARTIAL). The manager takes that height from the work area
// and keeps other windows out of it. Include last: Xlib's macros (None,
// Status, ...) clash with other headers.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace x11test {

class DockPanel {
public:
    enum class Edge { top, bottom };

    // Maps the panel; it stays until the object goes. ok() is false when the
    // X server cannot be reached.
    DockPanel(Edge edge, int height) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        const int width = DisplayWidth(display_, screen);
        const int y = edge == Edge::top ? 0 : DisplayHeight(display_, screen) - height;
        const Window window = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, y, width, height, 0,
                                                  BlackPixel(display_, screen), BlackPixel(display_, screen));
        const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
        // left, right, top, bottom, then the start and end of each: the
        // panel's edge across the whole width.
        long strut[12] = {};
        strut[edge == Edge::top ? 2 : 3] = height;
        strut[edge == Edge::top ? 9 : 11] = width - 1;
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
        XMapWindow(display_, window);
        XFlush(display_);
    }
    // The panel goes with the connection that made it.
    ~DockPanel() {
        if (display_) XCloseDisplay(display_);
    }
    DockPanel(const DockPanel&) = delete;
    DockPanel& operator=(const DockPanel&) = delete;

    bool ok() const { return display_ != nullptr; }

private:
    Display* display_;
};

}  // namespace x11test
