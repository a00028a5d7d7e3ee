// Test support: what the end-to-end tests see of the viewer through the X
// server, the way a user or a window manager would: its top-level window,
// title, state and pixels, key presses through XTest and the close request
// a window manager sends. One connection per object; used on one thread.
//
// With no window manager running, Qt asks for a minimised window by putting
// _NET_WM_STATE_HIDDEN on it (and sending WM_CHANGE_STATE to the root,
// which nobody answers); the window stays mapped, so its pixels can be read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

using XWindowId = unsigned long;

struct WindowArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool Connected() const { return display_ != nullptr; }

    // The mapped top-level window of process pid that is no helper of Qt's
    // own (those are unmapped); 0 when there is none.
    XWindowId FindTopLevel(pid_t pid);
    // _NET_WM_NAME, or WM_NAME when that is missing; "" for a gone window.
    std::string Title(XWindowId window);
    // Asked to be minimised: _NET_WM_STATE_HIDDEN, WM_STATE iconic, or an
    // iconic initial state in WM_HINTS.
    bool IsMinimised(XWindowId window);
    WindowArea Geometry(XWindowId window);
    // Pixels of a rectangle of the window as 0xRRGGBB, rows top first;
    // empty when the window is gone.
    std::vector<std::uint32_t> Pixels(XWindowId window, const WindowArea& area);
    // Focuses the window and presses the keys (X keysym names) together,
    // in order, then releases them in reverse order.
    void PressKeys(XWindowId window, const std::vector<std::string>& keys);
    // The window manager's close request: a WM_DELETE_WINDOW client message.
    void RequestClose(XWindowId window);
    // Destroys the window from this connection, as another X client may
    // (xdotool windowclose does the same).
    void DestroyWindow(XWindowId window);

private:
    struct _XDisplay* display_ = nullptr;
};
