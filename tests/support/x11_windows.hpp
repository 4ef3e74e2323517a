// What another process shows on the X display: its top-level windows that are mapped and
// viewable, found by the _NET_WM_PID property GDK sets on each of them. Used to see a window of
// the program under test appear or stay hidden without asking the program itself.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::testing {

// The pointer moved to (`x`, `y`) and `button` pressed and released there, through XTEST
// (x11_click.cpp). False when the server has no XTEST.
bool fake_click(Display* display, int x, int y, unsigned button);

class X11Windows {
public:
    // Opens the display named by DISPLAY; `open()` is false when there is none.
    X11Windows() : display_(XOpenDisplay(nullptr), &XCloseDisplay) {
        // Windows of other processes come and go between two requests about them; Xlib's own
        // handler would end this process at the first one that is gone. Such a window simply
        // counts as not shown.
        XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    }

    bool open() const { return display_ != nullptr; }

    // Top-level windows of `pid` that are mapped and viewable now.
    int viewable(pid_t pid) const { return static_cast<int>(viewable_windows(pid).size()); }
    // All top-level windows that are mapped and viewable now, pop-up menus included (GTK gives
    // those no _NET_WM_PID).
    int viewable() const { return static_cast<int>(viewable_windows(std::nullopt).size()); }

    // From now on, top-level windows being mapped are reported to this connection; call it before
    // the program starts, then `wait_mapped`.
    void follow_maps() {
        if (!display_) return;
        XSelectInput(display_.get(), DefaultRootWindow(display_.get()), SubstructureNotifyMask);
        XFlush(display_.get());
    }

    // Waits for a top-level window of `pid` to be mapped; false when none was within `limit`. The
    // window goes to `mapped` when given.
    bool wait_mapped(pid_t pid, std::chrono::milliseconds limit, Window* mapped = nullptr) const {
        if (!display_) return false;
        Display* display = display_.get();
        const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == MapNotify && owner(event.xmap.window, pid_atom) == pid) {
                    if (mapped) *mapped = event.xmap.window;
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left.count()));
        }
    }

    // Moves the pointer to (`x`, `y`) on the screen and presses and releases `button` there, as
    // a person would: through the server's XTEST extension, so the programs receive real device
    // events. False when the server has no XTEST.
    bool click(int x, int y, unsigned button) const { return display_ && fake_click(display_.get(), x, y, button); }

    // Asks every viewable top-level window of `pid` to close, as a window manager's close button
    // does (WM_DELETE_WINDOW); the number of windows asked.
    int request_close(pid_t pid) const {
        if (!display_) return 0;
        Display* display = display_.get();
        const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
        const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
        const auto windows = viewable_windows(pid);
        for (const Window window : windows) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, window, False, NoEventMask, &event);
        }
        XFlush(display);
        return static_cast<int>(windows.size());
    }

private:
    std::vector<Window> viewable_windows(std::optional<pid_t> pid) const {
        std::vector<Window> found;
        if (!display_) return found;
        Display* display = display_.get();
        const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if ((pid && pid_atom == None) ||
            !XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
            return found;
        }
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                (!pid || owner(children[i], pid_atom) == *pid)) {
                found.push_back(children[i]);
            }
        }
        if (children) XFree(children);
        return found;
    }

    pid_t owner(Window window, Atom pid_atom) const {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(display_.get(), window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &left, &data) == Success &&
            data) {
            if (type == XA_CARDINAL && format == 32 && items == 1) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
            XFree(data);
        }
        return pid;
    }

    std::unique_ptr<Display, int (*)(Display*)> display_;
};

}  // namespace velmora::testing
