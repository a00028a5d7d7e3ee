// Test support: the X side of the end-to-end tests over Xlib and XTest.
// Errors for windows that vanished while being looked at are expected
// (the viewer may end at any moment) and ignored: a vanished window reads
// as no title, no state and no pixels.
#include "tests/e2e/x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstring>

namespace {

// Called by Xlib for every protocol error on any connection of the test,
// instead of its default handler, which would end the test process.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// One window property as read. A type of None means it could not be read or the window does not
// carry it, which is how the callers tell an absent property from an empty one.
struct PropertyData {
    Atom type = None;
    int format = 0;
    // Raw items in Xlib's layout in memory, not on the wire: with format 32 each item takes
    // sizeof(long), so four items fill 32 bytes where long has 8.
    std::vector<unsigned char> bytes;
    unsigned long items = 0;
};

// Accepts a property of whatever type and leaves it on the window, so it can be polled again. The
// bytes are copied out, and the result stays valid after Xlib's buffer is freed.
PropertyData ReadProperty(Display* display, Window window, const char* name)
{
    PropertyData data;
    Atom property = XInternAtom(display, name, False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* value = nullptr;
    // The length counts 32-bit units: 1 << 16 of them are 262144 bytes, and a longer value is cut
    // there.
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, AnyPropertyType, &type,
                           &format, &items, &after, &value) != Success)
        return data;
    data.type = type;
    data.format = format;
    data.items = items;
    if (value != nullptr) {
        // Xlib hands 32-bit items over as longs.
        std::size_t itemSize = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        data.bytes.assign(value, value + items * itemSize);
        XFree(value);
    }
    return data;
}

// Empty for a missing property or one not of format 32, so callers need just check the size before
// they index. The copy goes through memcpy because the bytes are stored as unsigned char.
std::vector<long> LongItems(const PropertyData& data)
{
    std::vector<long> items(data.format == 32 ? data.items : 0);
    if (!items.empty())
        std::memcpy(items.data(), data.bytes.data(), items.size() * sizeof(long));
    return items;
}

}  // namespace

// The error handler is process-wide and is set before there is a connection to report errors. If
// the display does not open, display_ is null, and the methods below then return an empty result
// or do nothing.
XClient::XClient(const std::string& display)
{
    XSetErrorHandler(IgnoreXError);
    display_ = XOpenDisplay(display.c_str());
}

XClient::~XClient()
{
    if (display_ != nullptr)
        XCloseDisplay(display_);
}

namespace {

// Searches window and the windows below it, depth levels deep, for the one
// of process pid with WM_STATE.
XWindowId FindWithState(Display* display, Window window, pid_t pid, int depth)
{
    // The window itself is tested before its children. A window manager puts WM_STATE on the
    // client windows it manages, so asking for it as well as the pid passes over other windows of
    // the same process.
    std::vector<long> pids = LongItems(ReadProperty(display, window, "_NET_WM_PID"));
    if (pids.size() == 1 && pids[0] == pid && ReadProperty(display, window, "WM_STATE").type != None)
        return window;
    if (depth == 0)
        return 0;
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Fails when the window went away since its parent listed it; the search then goes on with the
    // next sibling.
    if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count))
        return 0;
    XWindowId found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i)
        found = FindWithState(display, children[i], pid, depth - 1);
    if (children != nullptr)
        XFree(children);
    return found;
}

// The viewable child of the root that process pid announces in
// _NET_WM_PID; with popupsOnly, only one with override_redirect.
XWindowId ChildOfProcess(Display* display, pid_t pid, bool popupsOnly)
{
    // Looks at direct children of the root and no deeper. A client window that a window manager
    // has put inside a frame is therefore not found here; FindWithState searches below the frames.
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parent, &children, &count))
        return 0;
    XWindowId found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes{};
        // A window can vanish between the listing and this call, so a failure skips it. Menus set
        // override_redirect to keep the window manager from handling them, which is what tells a
        // popup from a main window.
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable || (popupsOnly && !attributes.override_redirect))
            continue;
        std::vector<long> pids = LongItems(ReadProperty(display, children[i], "_NET_WM_PID"));
        if (pids.size() == 1 && pids[0] == pid)
            found = children[i];
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

}  // namespace

XWindowId XClient::FindTopLevel(pid_t pid)
{
    return display_ != nullptr ? ChildOfProcess(display_, pid, false) : 0;
}

// Matches the whole title exactly, among viewable children of the root. It gives 0 until such a
// window is mapped, so a test can poll it while another program starts.
XWindowId XClient::FindTopLevelNamed(const std::string& title)
{
    if (display_ == nullptr)
        return 0;
    Window root = DefaultRootWindow(display_);
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XWindowId found = 0;
    if (!XQueryTree(display_, root, &rootReturn, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, children[i], &attributes) &&
            attributes.map_state == IsViewable && Title(children[i]) == title)
            found = children[i];
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

// The bytes come back as stored, with no conversion between encodings. The fallback depends on the
// property's type, not its length: a _NET_WM_NAME that is present but empty gives an empty title.
std::string XClient::Title(XWindowId window)
{
    if (display_ == nullptr)
        return {};
    PropertyData name = ReadProperty(display_, window, "_NET_WM_NAME");
    if (name.type == None)
        name = ReadProperty(display_, window, "WM_NAME");
    return std::string(name.bytes.begin(), name.bytes.end());
}

// One sign out of three is enough: the window manager's _NET_WM_STATE, its WM_STATE, or the
// client's own hint of how it wants to start. The hint gives an answer where no window manager
// sets the other two.
bool XClient::IsMinimised(XWindowId window)
{
    if (display_ == nullptr)
        return false;
    Atom hidden = XInternAtom(display_, "_NET_WM_STATE_HIDDEN", False);
    for (long atom : LongItems(ReadProperty(display_, window, "_NET_WM_STATE")))
        if (static_cast<Atom>(atom) == hidden)
            return true;
    std::vector<long> wmState = LongItems(ReadProperty(display_, window, "WM_STATE"));
    if (!wmState.empty() && wmState[0] == IconicState)
        return true;
    bool iconic = false;
    if (XWMHints* hints = XGetWMHints(display_, window)) {
        iconic = (hints->flags & StateHint) && hints->initial_state == IconicState;
        XFree(hints);
    }
    return iconic;
}

// x and y are relative to the parent, which is the frame under a reparenting window manager;
// FrameArea gives positions on the screen. The size is the client's without its frame.
WindowArea XClient::Geometry(XWindowId window)
{
    WindowArea geometry;
    XWindowAttributes attributes{};
    if (display_ == nullptr || !XGetWindowAttributes(display_, window, &attributes))
        return geometry;
    geometry.x = attributes.x;
    geometry.y = attributes.y;
    geometry.width = attributes.width;
    geometry.height = attributes.height;
    return geometry;
}

// The area is in the window's own coordinates. Pixels come row by row, top first, as 0x00RRGGBB
// with the top byte zero. An area reaching outside the window makes XGetImage fail, and the result
// is empty.
std::vector<std::uint32_t> XClient::Pixels(XWindowId window, const WindowArea& area)
{
    std::vector<std::uint32_t> pixels;
    if (display_ == nullptr || area.width <= 0 || area.height <= 0)
        return pixels;
    XImage* image = XGetImage(display_, window, area.x, area.y,
                              static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return pixels;
    // Moves one colour channel down to bit 0 and scales it to 0..255. With a green mask of 0x07E0
    // the shift is 5 and the mask becomes 0x3F, so a value of 32 gives 32 * 255 / 63 = 129. An
    // empty mask gives 0: the loop stops at once and the division is by 1.
    auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++shift;
        }
        unsigned long value = (pixel >> shift) & mask;
        return static_cast<std::uint32_t>(mask == 0xFF ? value : value * 255 / (mask ? mask : 1));
    };
    pixels.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            pixels.push_back(channel(pixel, image->red_mask) << 16 |
                             channel(pixel, image->green_mask) << 8 |
                             channel(pixel, image->blue_mask));
        }
    XDestroyImage(image);
    return pixels;
}

// Takes the focus for window directly, without asking a window manager, then presses the keys
// together. With an empty list it just raises and focuses the window.
void XClient::PressKeys(XWindowId window, const std::vector<std::string>& keys)
{
    if (display_ == nullptr)
        return;
    XRaiseWindow(display_, window);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    std::vector<KeyCode> codes;
    // A keysym is reduced to its physical key and no Shift is added, so "Q" presses the same key
    // as "q". A modifier has to be listed by name, before the key it modifies.
    for (const std::string& key : keys)
        codes.push_back(XKeysymToKeycode(display_, XStringToKeysym(key.c_str())));
    for (KeyCode code : codes)
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
    // Released in reverse order, so {"Alt_L", "m"} goes Alt down, m down, m up, Alt up and the
    // modifier is held for the whole stroke.
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(display_, *code, False, CurrentTime);
    // Waits until the server has handled the requests. False keeps the events already queued;
    // discarding them would lose key presses that KeysPressedIn has yet to read.
    XSync(display_, False);
}

// Asks the program to close its window, as a title bar's close button does, and leaves it to the
// program to act. DestroyWindow removes the window without asking.
void XClient::RequestClose(XWindowId window)
{
    if (display_ == nullptr)
        return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
}

bool XClient::WindowManagerRunning()
{
    if (display_ == nullptr)
        return false;
    return !LongItems(ReadProperty(display_, DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK"))
                .empty();
}

XWindowId XClient::FindManaged(pid_t pid)
{
    if (display_ == nullptr)
        return 0;
    // A reparenting window manager puts the window a level or two down.
    return FindWithState(display_, DefaultRootWindow(display_), pid, 4);
}

// The first item of WM_STATE. 0 is also the value of the withdrawn state, so a window without the
// property and a withdrawn one read alike.
int XClient::ManagedState(XWindowId window)
{
    if (display_ == nullptr)
        return 0;
    std::vector<long> state = LongItems(ReadProperty(display_, window, "WM_STATE"));
    return state.empty() ? 0 : static_cast<int>(state[0]);
}

// Finds the client's origin on the screen and grows it by the frame's borders. A client of 320x200
// at (6, 24) with extents 1, 1, 20, 5 gives a frame of 322x225 at (5, 4). Until the window manager
// has set the extents, the default area is returned.
WindowArea XClient::FrameArea(XWindowId window)
{
    WindowArea frame;
    if (display_ == nullptr)
        return frame;
    std::vector<long> extents = LongItems(ReadProperty(display_, window, "_NET_FRAME_EXTENTS"));
    XWindowAttributes attributes{};
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    if (extents.size() != 4 || !XGetWindowAttributes(display_, window, &attributes) ||
        !XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &rootX,
                               &rootY, &child))
        return frame;
    // _NET_FRAME_EXTENTS: left, right, top, bottom.
    frame.x = rootX - static_cast<int>(extents[0]);
    frame.y = rootY - static_cast<int>(extents[2]);
    frame.width = attributes.width + static_cast<int>(extents[0] + extents[1]);
    frame.height = attributes.height + static_cast<int>(extents[2] + extents[3]);
    return frame;
}

// Sent to the root with the substructure masks, because that is where a window manager listens for
// such requests. It acts on them in its own time, so callers poll for the effect.
void XClient::Activate(XWindowId window)
{
    if (display_ == nullptr)
        return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager or task bar, on the user's behalf
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
}

void XClient::DestroyWindow(XWindowId window)
{
    if (display_ == nullptr)
        return;
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

// Unlike PressKeys, this leaves focus and stacking alone: the keys go to whichever window has the
// keyboard, which lets a test find out who that is.
void XClient::TypeKeys(const std::vector<std::string>& keys)
{
    if (display_ == nullptr)
        return;
    std::vector<KeyCode> codes;
    for (const std::string& key : keys)
        codes.push_back(XKeysymToKeycode(display_, XStringToKeysym(key.c_str())));
    for (KeyCode code : codes)
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(display_, *code, False, CurrentTime);
    XSync(display_, False);
}

// x and y count from the window's top-left corner, while the pointer moves in screen coordinates:
// (20, 10) in a window at (6, 24) is (26, 34). The click lands on whatever lies on top at that
// point, as the window is not raised first.
void XClient::Click(XWindowId window, int x, int y)
{
    if (display_ == nullptr)
        return;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &rootX, &rootY,
                               &child))
        return;
    XTestFakeMotionEvent(display_, DefaultScreen(display_), rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
}

XWindowId XClient::FocusedWindow()
{
    if (display_ == nullptr)
        return 0;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // PointerRoot is a mode and not a window id; no focus at all is already 0.
    return focus == PointerRoot ? 0 : focus;
}

XWindowId XClient::FindPopup(pid_t pid)
{
    return display_ != nullptr ? ChildOfProcess(display_, pid, true) : 0;
}

// The window belongs to this connection, so its key events arrive here, for KeysPressedIn to
// collect. Under a window manager the position is a request, and the window may end up elsewhere.
XWindowId XClient::CreateKeyWindow(const std::string& title)
{
    if (display_ == nullptr)
        return 0;
    Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 400, 300, 300, 200,
                                        0, BlackPixel(display_, DefaultScreen(display_)),
                                        WhitePixel(display_, DefaultScreen(display_)));
    XStoreName(display_, window, title.c_str());
    // It asks for the keyboard (ICCCM input hint), as a terminal does.
    if (XWMHints* hints = XAllocWMHints()) {
        hints->flags = InputHint;
        hints->input = True;
        XSetWMHints(display_, window, hints);
        XFree(hints);
    }
    // Chosen before the window is mapped, so that no key typed into it goes unreported.
    XSelectInput(display_, window, KeyPressMask);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
}

// Returns all keys collected for the window over the calls so far, not just the new ones: "a" and
// then Escape read "a Escape". Names are those of the unshifted key, and modifiers appear as keys
// of their own.
std::string XClient::KeysPressedIn(XWindowId window)
{
    std::string* keys = nullptr;
    for (auto& [id, pressed] : keysPressed_)
        if (id == window)
            keys = &pressed;
    if (keys == nullptr)
        keys = &keysPressed_.emplace_back(window, std::string()).second;
    if (display_ == nullptr)
        return *keys;
    XEvent event{};
    // Does not block: it takes the key presses that have arrived and stops when there are none, so
    // a test can poll it. Events of other windows stay in the queue.
    while (XCheckWindowEvent(display_, window, KeyPressMask, &event)) {
        const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
        *keys += (keys->empty() ? "" : " ") + std::string(name != nullptr ? name : "?");
    }
    return *keys;
}

// The ICCCM request to iconify, sent to the root for the window manager to carry out. It may not
// have happened on return; ManagedState shows when it has.
void XClient::Minimise(XWindowId window)
{
    if (display_ == nullptr)
        return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_CHANGE_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = IconicState;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
}

namespace {

// The child of the root that holds window: its frame under a reparenting
// window manager, the window itself otherwise; 0 for a gone window.
Window TopOf(Display* display, Window window)
{
    Window root = DefaultRootWindow(display);
    // Climbs one parent at a time until the parent is the root. Given the root itself, the parent
    // is None, the next query fails and the result is 0.
    for (;;) {
        Window rootReturn = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count))
            return 0;
        if (children != nullptr)
            XFree(children);
        if (parent == root)
            return window;
        window = parent;
    }
}

}  // namespace

// Compares the windows' frames, since stacking order is defined among siblings and the clients may
// sit inside different frames. A window is not above itself.
bool XClient::StackedAbove(XWindowId window, XWindowId other)
{
    if (display_ == nullptr)
        return false;
    Window top = TopOf(display_, window);
    Window otherTop = TopOf(display_, other);
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (top == 0 || otherTop == 0 ||
        !XQueryTree(display_, DefaultRootWindow(display_), &rootReturn, &parent, &children, &count))
        return false;
    // The root's children come bottom first.
    int at = -1;
    // -1 stands for not found, as when a frame went away after TopOf looked. With the other's
    // frame at index 0 and the window's at 1, the window is in front.
    int otherAt = -1;
    for (unsigned int i = 0; i < count; ++i) {
        if (children[i] == top)
            at = static_cast<int>(i);
        if (children[i] == otherTop)
            otherAt = static_cast<int>(i);
    }
    if (children != nullptr)
        XFree(children);
    return at >= 0 && otherAt >= 0 && at > otherAt;
}
