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

namespace velmora::testing {

class X11Windows {
public:
    // Opens the display named by DISPLAY; `open()` is false when there is none.
    X11Windows() : display_(XOpenDisplay(nullptr), &XCloseDisplay) {}

    bool open() const { return display_ != nullptr; }

    // Top-level windows of `pid` that are mapped and viewable now.
    int viewable(pid_t pid) const {
        if (!display_) return 0;
        Display* display = display_.get();
        const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
        if (pid_atom == None) return 0;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
        int found = 0;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            if (owner(children[i], pid_atom) == pid) ++found;
        }
        if (children) XFree(children);
        return found;
    }

    // From now on, top-level windows being mapped are reported to this connection; call it before
    // the program starts, then `wait_mapped`.
    void follow_maps() {
        if (!display_) return;
        XSelectInput(display_.get(), DefaultRootWindow(display_.get()), SubstructureNotifyMask);
        XFlush(display_.get());
    }

    // Waits for a top-level window of `pid` to be mapped; false when none was within `limit`.
    bool wait_mapped(pid_t pid, std::chrono::milliseconds limit) const {
        if (!display_) return false;
        Display* display = display_.get();
        const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == MapNotify && owner(event.xmap.window, pid_atom) == pid) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left.count()));
        }
    }

private:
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
