// Clicks through the X server's XTEST extension. The request is written out here because the build
// root has the protocol header but not libXtst.
#include "x11_windows.hpp"

// After every standard header: Xlibint.h defines min and max as macros.
#include <X11/Xlibint.h>
#include <X11/extensions/xtestproto.h>

namespace velmora::testing {

namespace {

// One XTestFakeInput request, as libXtst's XTestFakeMotionEvent and XTestFakeButtonEvent send it.
void fake_input(Display* dpy, int opcode, int type, unsigned detail, int x, int y) {
    LockDisplay(dpy);
    xXTestFakeInputReq* req = nullptr;
    GetReq(XTestFakeInput, req);
    req->reqType = static_cast<CARD8>(opcode);
    req->xtReqType = X_XTestFakeInput;
    req->type = static_cast<BYTE>(type);
    req->detail = static_cast<BYTE>(detail);
    req->time = CurrentTime;
    req->root = type == MotionNotify ? DefaultRootWindow(dpy) : None;
    req->rootX = static_cast<INT16>(x);
    req->rootY = static_cast<INT16>(y);
    req->deviceid = 0;
    UnlockDisplay(dpy);
    SyncHandle();
}

}  // namespace

bool fake_click(Display* display, int x, int y, unsigned button) {
    int opcode = 0, first_event = 0, first_error = 0;
    if (!XQueryExtension(display, "XTEST", &opcode, &first_event, &first_error)) return false;
    fake_input(display, opcode, MotionNotify, 0, x, y);
    fake_input(display, opcode, ButtonPress, button, 0, 0);
    fake_input(display, opcode, ButtonRelease, button, 0, 0);
    XSync(display, False);
    return true;
}

}  // namespace velmora::testing
