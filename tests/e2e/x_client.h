// Test support: what the end-to-end tests see of the viewer through the X
// server, the way a user or a window manager would: its top-level window,
// title, state and pixels, key presses through XTest and the close request
// a window manager sends. One connection per object; used on one thread.
//
// With no window manager running, Qt asks for a minimised window by putting
// _NET_WM_STATE_HIDDEN on it (and sending WM_CHANGE_STATE to the root,
// which nobody answers); the window stays mapped, so its pixels can be read.
// Under a window manager the window lies inside the manager's frame, is
// unmapped while minimised, and the frame's size is in _NET_FRAME_EXTENTS.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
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
    // The mapped top-level window titled title (a program that names no
    // process of its own, such as a nested compositor's output); 0 when
    // there is none.
    XWindowId FindTopLevelNamed(const std::string& title);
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
    // The same without focusing any window: the keys go wherever the
    // keyboard is, as when the user types.
    void TypeKeys(const std::vector<std::string>& keys);
    // A click of the first button at x, y inside the window, as the user's.
    void Click(XWindowId window, int x, int y);
    // The window that has the keyboard focus (0 for none).
    XWindowId FocusedWindow();
    // The mapped menu of process pid that drops from its menu bar: a window
    // of its own that no window manager frames (override-redirect); 0 when
    // none is shown.
    XWindowId FindPopup(pid_t pid);

    // A plain window of this client's own, as another program's (a
    // terminal, say): titled title, 300x200 at 400,300, mapped; it takes
    // note of the keys pressed in it.
    XWindowId CreateKeyWindow(const std::string& title);
    // The keys (X keysym names, one blank between them) pressed so far in
    // a window made by CreateKeyWindow.
    std::string KeysPressedIn(XWindowId window);
    // The window manager's close request: a WM_DELETE_WINDOW client message.
    void RequestClose(XWindowId window);
    // Destroys the window from this connection, as another X client may
    // (xdotool windowclose does the same).
    void DestroyWindow(XWindowId window);

    // Under a window manager.
    // True once a window manager runs on the screen (_NET_SUPPORTING_WM_CHECK).
    bool WindowManagerRunning();
    // The window of process pid that the window manager manages (it carries
    // WM_STATE), shown or minimised, searched below the root and inside the
    // window manager's frames; 0 when there is none.
    XWindowId FindManaged(pid_t pid);
    // The state in WM_STATE: ManagedNormal, ManagedIconic, or 0 while the
    // window manager has not managed the window (or it is gone).
    static constexpr int ManagedNormal = 1;
    static constexpr int ManagedIconic = 3;
    int ManagedState(XWindowId window);
    // The window's frame as the window manager draws it, in root
    // coordinates: the window's place widened by its _NET_FRAME_EXTENTS;
    // all 0 when the extents are missing.
    WindowArea FrameArea(XWindowId window);
    // Asks the window manager to activate the window, as a task bar does on
    // a click; a minimised window is restored.
    void Activate(XWindowId window);
    // Asks the window manager to minimise the window, as its title bar's
    // button does (ICCCM WM_CHANGE_STATE).
    void Minimise(XWindowId window);
    // True when the window manager stacks window (its frame) above other.
    bool StackedAbove(XWindowId window, XWindowId other);

private:
    struct _XDisplay* display_ = nullptr;
    std::vector<std::pair<XWindowId, std::string>> keysPressed_;
};
