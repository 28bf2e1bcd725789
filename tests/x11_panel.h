// A desktop panel as a window manager sees one: a dock window along the top
// or the bottom edge of the screen that reserves its height
// (_NET_WM_STRUT_PARTIAL). The manager takes that height from the work area
// and keeps other windows out of it. Include last: Xlib's macros (None,
// Status, ...) clash with other headers.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

#include "x11_windows.h"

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
        place_ = Rect{0, edge == Edge::top ? 0 : DisplayHeight(display_, screen) - height, width, height};
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), place_.x, place_.y, width, height, 0,
                                      BlackPixel(display_, screen), BlackPixel(display_, screen));
        const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
        // left, right, top, bottom, then the start and end of each: the
        // panel's edge across the whole width.
        long strut[12] = {};
        strut[edge == Edge::top ? 2 : 3] = height;
        strut[edge == Edge::top ? 9 : 11] = width - 1;
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
        // Its place is its own, not one the window manager chooses.
        XSizeHints hints{};
        hints.flags = USPosition | PPosition | USSize | PSize;
        hints.x = place_.x;
        hints.y = place_.y;
        hints.width = width;
        hints.height = height;
        XSetWMNormalHints(display_, window_, &hints);
        XMapWindow(display_, window_);
        XFlush(display_);
    }
    // The panel goes with the connection that made it.
    ~DockPanel() {
        if (display_) XCloseDisplay(display_);
    }
    DockPanel(const DockPanel&) = delete;
    DockPanel& operator=(const DockPanel&) = delete;

    bool ok() const { return display_ != nullptr; }

    // Whether the panel stands at its edge, where it reserves its height.
    // When not, it asks to be moved there, as a panel holds its place
    // (openbox may place a new dock elsewhere at first).
    bool in_place() {
        const auto now = frame();
        if (now && now->x == place_.x && now->y == place_.y && now->width == place_.width &&
            now->height == place_.height)
            return true;
        if (ok()) {
            XMoveResizeWindow(display_, window_, place_.x, place_.y, place_.width, place_.height);
            XFlush(display_);
        }
        return false;
    }

    // Where the panel stands, as WIDTHxHEIGHT+X+Y ("none" while unmapped).
    std::string where() const {
        const auto now = frame();
        if (!now) return "none";
        return std::to_string(now->width) + "x" + std::to_string(now->height) + "+" + std::to_string(now->x) + "+" +
               std::to_string(now->y);
    }

private:
    std::optional<Rect> frame() const { return ok() ? frame_of(display_, window_) : std::nullopt; }

    Display* display_;
    Window window_ = 0;
    Rect place_;
};

}  // namespace x11test
