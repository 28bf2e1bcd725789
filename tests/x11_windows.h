// Top-level windows of other processes, seen and closed through the X server
// as a window manager sees and closes them. Include last: Xlib's macros
// (None, Status, ...) clash with other headers.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace x11test {

// The top-level X window with this title, if one is mapped. Under a window
// manager the program's window is a child of the manager's frame: the
// search goes down the tree.
inline std::optional<Window> find_window(Display* display, const std::string& title, Window under = 0) {
    if (under == 0) under = DefaultRootWindow(display);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display, under, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            XWindowAttributes attributes;
            if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable) {
                found = children[i];
            }
            XFree(name);
        }
        if (!found) found = find_window(display, title, children[i]);
    }
    if (children) XFree(children);
    return found;
}

// The process that made a window (_NET_WM_PID, which the toolkit sets on
// every top-level window), or 0 when the window does not say.
inline long pid_of(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return pid;
}

// A window's rectangle on the screen with all that frames it: that of its
// outermost ancestor below the root window (the window manager's frame, or
// the window itself without a manager).
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};
inline std::optional<Rect> frame_of(Display* display, Window window) {
    for (;;) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
        if (children) XFree(children);
        if (parent == root) break;
        window = parent;
    }
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    return Rect{attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                attributes.height + 2 * attributes.border_width};
}

// What a window manager sends when the title bar's close box is clicked.
inline void request_close(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Whether the keyboard focus is in `window` or one of its children (GTK
// gives the focus to a child window of its own).
inline bool has_focus(Display* display, Window window) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const Window root = DefaultRootWindow(display);
    while (focus != 0 && focus != PointerRoot && focus != root) {
        if (focus == window) return true;
        Window parent = 0, root_return = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focus, &root_return, &parent, &children, &count)) return false;
        if (children) XFree(children);
        focus = parent;
    }
    return false;
}

// Returns once the window manager has handled everything that reached it
// before this call (a window it was mapping, the focus it gave), or false
// after the time-out: a request that the manager answers in turn
// (_NET_REQUEST_FRAME_EXTENTS for a window of our own, answered with its
// _NET_FRAME_EXTENTS).
inline bool window_manager_caught_up(Display* display, int timeout_ms = 30000) {
    const Window root = DefaultRootWindow(display);
    const Window probe = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(display, probe, PropertyChangeMask);
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = probe;
    event.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    event.xclient.format = 32;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    bool answered = false;
    for (int waited = 0; !answered && waited < timeout_ms; waited += 10) {
        while (XCheckTypedWindowEvent(display, probe, PropertyNotify, &event)) {
            if (event.xproperty.atom == extents) answered = true;
        }
        if (!answered) usleep(10000);
    }
    XDestroyWindow(display, probe);
    XFlush(display);
    return answered;
}

}  // namespace x11test
