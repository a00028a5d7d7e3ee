// Window text, frame rectangles and placement, in the window system's
// coordinates: origin at the bottom left of the primary screen, y up.
// Placing, showing, restoring and raising a frame never give it the
// keyboard focus: on X11 a frame is mapped with the user time 0 (a window
// that comes up without the user's doing), and one restored from an icon
// is withdrawn and managed anew rather than mapped as the icon.
//
// Assumes: a frame rectangle is the frame with the window manager's
// decoration (Qt's frame geometry), a client rectangle is the client
// widget; between them lie the menu bar and the decoration, whose margins
// are known once the window manager has reported them (0 before): on X11
// from the frame's _NET_FRAME_EXTENTS, elsewhere from Qt. Called from
// another thread, each operation runs on the window thread and returns when
// done; during shutdown it returns FALSE at once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QWindow>

#include "platform/win_state.h"

namespace {

// Qt's connection to the X server; null on other window systems.
xcb_connection_t* X11Connection()
{
    auto* x11 = qApp != nullptr ? qApp->nativeInterface<QNativeInterface::QX11Application>()
                                : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

template <typename Reply>
using XReply = std::unique_ptr<Reply, decltype(&std::free)>;

// Window thread: the atom of name, asked of the server; XCB_ATOM_NONE when
// it does not answer.
xcb_atom_t InternAtom(xcb_connection_t* connection, std::string_view name)
{
    XReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()),
                                              name.data()),
                              nullptr),
        &std::free);
    return reply != nullptr ? static_cast<xcb_atom_t>(reply->atom)
                            : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Window thread: the atom, asked of the server once per connection.
xcb_atom_t FrameExtentsAtom(xcb_connection_t* connection)
{
    static xcb_connection_t* askedOn = nullptr;
    static xcb_atom_t atom = XCB_ATOM_NONE;
    if (connection != askedOn) {
        askedOn = connection;
        atom = InternAtom(connection, "_NET_FRAME_EXTENTS");
    }
    return atom;
}

// The 32-bit items of a property of window, up to count of them; empty when
// it is missing (or the window is gone: that error is ours, not Qt's).
std::vector<std::uint32_t> ReadCardinals(xcb_connection_t* connection, xcb_window_t window,
                                         xcb_atom_t property, xcb_atom_t type, std::uint32_t count)
{
    auto cookie = xcb_get_property(connection, 0, window, property, type, 0, count);
    xcb_generic_error_t* error = nullptr;
    XReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, &error),
                                           &std::free);
    std::free(error);
    if (reply == nullptr || reply->format != 32)
        return {};
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    return std::vector<std::uint32_t>(items, items + length);
}

// The decoration that the window manager has put around the frame, as it
// announces it in _NET_FRAME_EXTENTS (left, right, top, bottom); false when
// it has not (yet).
bool AnnouncedExtents(QWidget* frame, QMargins* margins)
{
    xcb_connection_t* connection = X11Connection();
    auto native = static_cast<xcb_window_t>(frame->internalWinId());
    if (connection == nullptr || native == 0)
        return false;
    xcb_atom_t atom = FrameExtentsAtom(connection);
    if (atom == XCB_ATOM_NONE)
        return false;
    std::vector<std::uint32_t> value = ReadCardinals(connection, native, atom, XCB_ATOM_CARDINAL, 4);
    if (value.size() != 4)
        return false;
    qreal ratio = frame->devicePixelRatioF();
    auto logical = [ratio](std::uint32_t pels) { return qRound(pels / ratio); };
    *margins = QMargins(logical(value[0]), logical(value[2]), logical(value[1]), logical(value[3]));
    return true;
}

// ICCCM's initial states in WM_HINTS, and the states in WM_STATE.
constexpr std::uint32_t NormalState = 1;
constexpr std::uint32_t IconicState = 3;

// The state in which the window manager has the frame's native window
// (WM_STATE: NormalState, IconicState), or 0 while it does not manage it.
std::uint32_t ManagedState(QWidget* widget)
{
    xcb_connection_t* connection = X11Connection();
    auto native = static_cast<xcb_window_t>(widget->internalWinId());
    if (connection == nullptr || native == 0)
        return 0;
    xcb_atom_t wmState = InternAtom(connection, "WM_STATE");
    std::vector<std::uint32_t> state = ReadCardinals(connection, native, wmState, wmState, 1);
    return state.size() == 1 ? state[0] : 0;
}

// Qt learns the decoration by looking at the window's parents, which it
// may have done before the window manager framed the window; the window
// manager's own announcement is read first. While a frame withdrawn from
// its icon is managed anew, the old frame's announcement or none is there
// until the window manager has framed it again in the normal state, with
// the same decoration: the last announcement holds meanwhile.
QMargins DecorationMargins(WindowRecord* frame)
{
    QMargins margins;
    if (frame->fullScreen)
        return frame->windowedMargins;
    if (frame->leavingFullScreen) {
        if (!AnnouncedExtents(frame->widget, &margins) || margins.isNull())
            return frame->windowedMargins;
        frame->leavingFullScreen = false;
    }
    if (frame->remanaging) {
        if (ManagedState(frame->widget) != NormalState ||
            !AnnouncedExtents(frame->widget, &margins))
            return frame->announcedMargins;
        frame->remanaging = false;
    }
    if (AnnouncedExtents(frame->widget, &margins)) {
        frame->marginsAnnounced = true;
        frame->announcedMargins = margins;
        return margins;
    }
    // While the window manager reparents the window, Qt may work out
    // margins from a frame that is not laid out yet; those below 0 are
    // taken for none known.
    QWindow* window = frame->widget->windowHandle();
    margins = window != nullptr ? window->frameMargins() : QMargins();
    if (margins.left() < 0 || margins.top() < 0 || margins.right() < 0 || margins.bottom() < 0)
        return QMargins();
    return margins;
}

// The menu bar's height in the frame's window; a full-screen frame's menu
// bar is hidden, but counts, as it shows once the frame leaves full screen.
int MenuBarHeight(const WindowRecord* frame, int width)
{
    auto* main = qobject_cast<QMainWindow*>(frame->widget);
    QWidget* bar = main != nullptr ? main->menuWidget() : nullptr;
    if (bar == nullptr || (bar->isHidden() && !frame->fullScreen))
        return 0;
    int height = bar->heightForWidth(width);
    return height >= 0 ? height : bar->sizeHint().height();
}

// Qt's top edge of a rectangle whose bottom edge lies y pels above the
// primary screen's bottom edge.
int QtTop(LONG y, LONG height)
{
    QRect screen = PrimaryScreenGeometry();
    return screen.top() + screen.height() - (y + height);
}

// The frame's widget is placed by its own rectangle, inside the decoration,
// which Qt hands to the X server as it stands (static gravity): the window
// manager puts its decoration around it. Until the window manager has
// framed the window the decoration counts as none; FinishPendingPlacement
// puts the corner right once the decoration is known.
void PlaceFrame(WindowRecord* frame, const QRect& frameRect)
{
    QWidget* widget = frame->widget;
    QMargins margins = DecorationMargins(frame);
    widget->setGeometry(frameRect.left() + margins.left(), frameRect.top() + margins.top(),
                        std::max(0, frameRect.width() - margins.left() - margins.right()),
                        std::max(0, frameRect.height() - margins.top() - margins.bottom()));
    frame->cornerPending = true;
    frame->pendingCorner = frameRect.topLeft();
    frame->pendingMargins = margins;
}

// Qt's X11 backend restores a minimised window whenever it changes the
// window's geometry. A minimised frame is therefore moved on the X server
// directly: the window manager moves its icon's frame (ICCCM) and keeps it
// an icon. False without an X11 connection (nothing moved).
bool MoveIconOnX(QWidget* widget, const QPoint& topLeft)
{
    xcb_connection_t* connection = X11Connection();
    if (connection == nullptr)
        return false;
    qreal ratio = widget->devicePixelRatioF();
    const std::uint32_t values[] = {
        static_cast<std::uint32_t>(qRound(topLeft.x() * ratio)),
        static_cast<std::uint32_t>(qRound(topLeft.y() * ratio)),
    };
    auto native = static_cast<xcb_window_t>(widget->internalWinId());
    if (native == 0)
        return false;
    xcb_configure_window(connection, native, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(connection);
    return true;
}

// What readies a frame's native window for its next map, when the window
// manager takes it as a new window: the initial state in WM_HINTS, and the
// user time 0, by which a window that comes up without the user's doing
// asks not to be given the focus (EWMH), for the window that carries the
// user time.
struct MapReadiness {
    std::vector<std::uint32_t> hints;
    xcb_atom_t userTime;
    xcb_window_t userTimeCarrier;
};

// Asks the server (a few round trips) for what the readiness changes.
MapReadiness AskMapReadiness(xcb_connection_t* connection, xcb_window_t native,
                             std::uint32_t initialState)
{
    constexpr std::uint32_t StateHint = 2;
    constexpr std::uint32_t HintItems = 9;  // flags, input, initial state, ... window group
    MapReadiness readiness;
    readiness.hints = ReadCardinals(connection, native, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, HintItems);
    readiness.hints.resize(HintItems, 0);
    readiness.hints[0] |= StateHint;
    readiness.hints[2] = initialState;
    readiness.userTime = InternAtom(connection, "_NET_WM_USER_TIME");
    xcb_atom_t userTimeWindow = InternAtom(connection, "_NET_WM_USER_TIME_WINDOW");
    std::vector<std::uint32_t> timeWindow =
        userTimeWindow != XCB_ATOM_NONE
            ? ReadCardinals(connection, native, userTimeWindow, XCB_ATOM_WINDOW, 1)
            : std::vector<std::uint32_t>{};
    readiness.userTimeCarrier = timeWindow.size() == 1 && timeWindow[0] != 0 ? timeWindow[0] : native;
    return readiness;
}

// Writes the readiness, without waiting for the server.
void WriteMapReadiness(xcb_connection_t* connection, xcb_window_t native,
                       const MapReadiness& readiness)
{
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, native, XCB_ATOM_WM_HINTS,
                        XCB_ATOM_WM_HINTS, 32, static_cast<std::uint32_t>(readiness.hints.size()),
                        readiness.hints.data());
    if (readiness.userTime != XCB_ATOM_NONE) {
        const std::uint32_t never = 0;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, readiness.userTimeCarrier,
                            readiness.userTime, XCB_ATOM_CARDINAL, 32, 1, &never);
    }
}

// Readies the frame's native window for its next map in initialState.
// False without an X11 connection.
bool ReadyMapOnX(QWidget* widget, std::uint32_t initialState)
{
    xcb_connection_t* connection = X11Connection();
    auto native = static_cast<xcb_window_t>(widget->internalWinId());
    if (connection == nullptr || native == 0)
        return false;
    WriteMapReadiness(connection, native, AskMapReadiness(connection, native, initialState));
    xcb_flush(connection);
    return true;
}

// Window managers take the mapping of an icon for the user's switch to it
// and give it the keyboard. A frame that the window manager holds as an
// icon is therefore withdrawn before it is restored (unmapped, with the
// synthetic UnmapNotify that ICCCM asks for) and readied as a normal window
// that the user did not ask for; Qt maps it again as its minimised state is
// cleared, right behind, and the window manager manages it anew without
// giving it the focus. Qt's widget stays shown throughout, so that Qt's own
// record of the active window stays true. Without a window manager a
// minimised frame is no icon and stays mapped. False when nothing was
// withdrawn.
bool WithdrawIconOnX(WindowRecord* frame)
{
    QWidget* widget = frame->widget;
    xcb_connection_t* connection = X11Connection();
    auto native = static_cast<xcb_window_t>(widget->internalWinId());
    if (connection == nullptr || native == 0 || ManagedState(widget) != IconicState)
        return false;
    XReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, native), nullptr), &std::free);
    if (tree == nullptr)
        return false;
    MapReadiness readiness = AskMapReadiness(connection, native, NormalState);
    frame->remanaging = frame->marginsAnnounced;
    // From here on nothing waits for the server, so that the map follows
    // the unmap closely.
    xcb_unmap_window(connection, native);
    xcb_unmap_notify_event_t unmapped{};
    unmapped.response_type = XCB_UNMAP_NOTIFY;
    unmapped.event = tree->root;
    unmapped.window = native;
    char event[32] = {};  // every event sent is 32 bytes long
    static_assert(sizeof unmapped <= sizeof event);
    std::memcpy(event, &unmapped, sizeof unmapped);
    xcb_send_event(connection, 0, tree->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, event);
    WriteMapReadiness(connection, native, readiness);
    return true;
}

// A frame minimised while hidden may be mapped by Qt in the normal state,
// marked only as hidden in _NET_WM_STATE, which window managers drop on
// map. Where the X11 connection is not ours to use, asking for the
// minimised state again once it is shown sets the iconic start hint and
// sends the window manager its change request, so the frame starts as an
// icon. (On X11 the start hint is set before the map instead: clearing the
// state maps the window again, which a window manager takes for a restore
// by the user.)
void StartMinimised(QWidget* widget)
{
    QWindow* window = widget->windowHandle();
    if (window == nullptr)
        return;
    window->setWindowStates(Qt::WindowNoState);
    window->setWindowStates(Qt::WindowMinimized);
}

// The frame's menu bar shown or hidden.
void ShowMenuBar(QWidget* widget, bool shown)
{
    auto* main = qobject_cast<QMainWindow*>(widget);
    if (QWidget* bar = main != nullptr ? main->menuWidget() : nullptr)
        bar->setVisible(shown);
}

// Into full screen: the decoration of the window is kept for the
// placements made meanwhile, the menu bar hidden. Qt asks the window
// manager (EWMH's _NET_WM_STATE_FULLSCREEN on X11), which neither raises
// nor focuses a window for it. On an X server without a window manager
// nobody acts on that request: the frame then covers the screen itself.
void EnterFullScreen(WindowRecord* frame)
{
    QWidget* widget = frame->widget;
    if (frame->fullScreen)
        return;
    frame->windowedMargins = DecorationMargins(frame);
    frame->fullScreen = true;
    frame->leavingFullScreen = false;
    ShowMenuBar(widget, false);
    QRect windowed = widget->geometry();
    widget->setWindowState(widget->windowState() | Qt::WindowFullScreen);
    if (X11Connection() != nullptr && ManagedState(widget) == 0) {
        frame->coveringScreen = true;
        frame->windowedGeometry = windowed;
        widget->setGeometry(PrimaryScreenGeometry());
    }
}

// Back to the window: the window manager restores the place the frame had,
// unless a placement made meanwhile gives it another.
void LeaveFullScreen(WindowRecord* frame)
{
    QWidget* widget = frame->widget;
    if (!frame->fullScreen)
        return;
    frame->fullScreen = false;
    frame->leavingFullScreen = true;
    ShowMenuBar(widget, true);
    widget->setWindowState(widget->windowState() & ~Qt::WindowFullScreen);
    if (frame->coveringScreen) {
        frame->coveringScreen = false;
        widget->setGeometry(frame->windowedGeometry);
    }
    if (frame->restorePending && !(widget->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))) {
        frame->restorePending = false;
        PlaceFrame(frame, frame->restoreGeometry);
    }
}

BOOL SetFramePos(WindowRecord* frame, LONG x, LONG y, LONG cx, LONG cy, ULONG flags)
{
    QWidget* widget = frame->widget;
    if (widget == nullptr)
        return FALSE;
    const Qt::WindowStates restoredStates = Qt::WindowMinimized | Qt::WindowMaximized;
    const Qt::WindowStates placedStates = restoredStates | Qt::WindowFullScreen;

    if (flags & SWP_WINDOWED)
        LeaveFullScreen(frame);
    if (flags & SWP_RESTORE) {
        if (widget->isMinimized() && widget->isVisible())
            WithdrawIconOnX(frame);
        widget->setWindowState(widget->windowState() & ~restoredStates);
        if (frame->restorePending && !frame->fullScreen) {
            frame->restorePending = false;
            PlaceFrame(frame, frame->restoreGeometry);
        }
    }
    if (flags & (SWP_MOVE | SWP_SIZE)) {
        // A frame keeps its bottom-left corner unless it is moved.
        QRect current = frame->restorePending ? frame->restoreGeometry : widget->frameGeometry();
        QRect screen = PrimaryScreenGeometry();
        LONG width = (flags & SWP_SIZE) ? cx : current.width();
        LONG height = (flags & SWP_SIZE) ? cy : current.height();
        LONG left = (flags & SWP_MOVE) ? x : current.left() - screen.left();
        LONG bottom = (flags & SWP_MOVE)
                          ? y
                          : screen.top() + screen.height() - (current.top() + current.height());
        QRect wanted(screen.left() + left, QtTop(bottom, height), width, height);
        // A minimised, maximised or full-screen frame keeps its place; the
        // new one is where it is restored to.
        if (widget->windowState() & placedStates) {
            frame->restorePending = true;
            frame->restoreGeometry = wanted;
        } else {
            PlaceFrame(frame, wanted);
        }
    }
    // Qt maps a frame that is shown minimised twice (setting its geometry
    // on the way restores it), and a window manager takes the second map
    // for the user's switch to it. On X11 such a frame is shown in the
    // normal state instead, mapped as an icon by its start hint, and
    // minimised once shown. On Wayland only the user can restore a
    // minimised window, so a frame minimised there would never show a
    // picture by itself: it stays as it is.
    bool showAsIcon = (flags & SWP_MINIMIZE) && (flags & SWP_SHOW) && !(flags & SWP_HIDE) &&
                      !widget->isVisible() && !widget->isMinimized() &&
                      ReadyMapOnX(widget, IconicState);
    if ((flags & SWP_MINIMIZE) && !showAsIcon && !RunningOnWayland())
        widget->setWindowState((widget->windowState() & ~Qt::WindowMaximized) | Qt::WindowMinimized);
    else if ((flags & SWP_MAXIMIZE) && !(flags & SWP_MINIMIZE))
        widget->setWindowState((widget->windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
    if (flags & SWP_HIDE) {
        widget->hide();
    } else if (showAsIcon) {
        widget->show();
        widget->setWindowState(widget->windowState() | Qt::WindowMinimized);
    } else if (flags & SWP_SHOW) {
        bool wasHidden = !widget->isVisible();
        bool readied =
            wasHidden && ReadyMapOnX(widget, widget->isMinimized() ? IconicState : NormalState);
        widget->show();
        if (wasHidden && !readied && widget->isMinimized())
            StartMinimised(widget);
    }
    if ((flags & SWP_FULLSCREEN) && !(flags & SWP_WINDOWED))
        EnterFullScreen(frame);
    if ((flags & (SWP_ACTIVATE | SWP_ZORDER)) && widget->isVisible())
        widget->raise();
    return TRUE;
}

// Window thread: Qt's native event filter for X events. Called by Qt for
// every event from the X server before Qt handles it; a change of a
// frame's _NET_FRAME_EXTENTS (the window manager has framed it, or framed
// it anew) completes a pending placement. Returns false: Qt handles every
// event as usual.
class FrameExtentsWatch : public QAbstractNativeEventFilter {
public:
    explicit FrameExtentsWatch(xcb_atom_t atom) : extentsAtom(atom) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY)
            return false;
        auto* change = static_cast<xcb_property_notify_event_t*>(message);
        if (change->atom != extentsAtom)
            return false;
        for (HWND handle : LiveWindowsOfKind(WindowKind::Frame)) {
            WindowRecord* frame = FindWindow(handle);
            QWidget* widget = frame != nullptr ? frame->widget.data() : nullptr;
            if (widget != nullptr && static_cast<xcb_window_t>(widget->internalWinId()) == change->window)
                FinishPendingPlacement(frame);
        }
        return false;
    }

private:
    xcb_atom_t extentsAtom;
};

FrameExtentsWatch* frameExtentsWatch = nullptr;

}  // namespace

void InstallFrameExtentsWatch()
{
    xcb_connection_t* connection = X11Connection();
    if (frameExtentsWatch != nullptr || connection == nullptr)
        return;
    frameExtentsWatch = new FrameExtentsWatch(FrameExtentsAtom(connection));
    qApp->installNativeEventFilter(frameExtentsWatch);
}

void RemoveFrameExtentsWatch()
{
    if (frameExtentsWatch == nullptr)
        return;
    qApp->removeNativeEventFilter(frameExtentsWatch);
    delete frameExtentsWatch;
    frameExtentsWatch = nullptr;
}

void FinishPendingPlacement(WindowRecord* frame)
{
    QWidget* widget = frame->widget;
    if (!frame->cornerPending || widget == nullptr || widget->isMaximized() || frame->fullScreen)
        return;
    QMargins margins = DecorationMargins(frame);
    if (margins.isNull())
        return;  // not framed yet, or no window manager at all
    if (margins == frame->pendingMargins) {
        frame->cornerPending = false;
        return;
    }
    QPoint inner = frame->pendingCorner + QPoint(margins.left(), margins.top());
    if (widget->isMinimized()) {
        // Moved as an icon it stays one; without X it waits for its restore.
        if (!MoveIconOnX(widget, inner))
            return;
    } else {
        widget->setGeometry(QRect(inner, widget->size()));
    }
    frame->pendingMargins = margins;
}

BOOL WinSetWindowText(HWND window, const char* text)
{
    BOOL result = FALSE;
    RunOnWindowThread([&] {
        WindowRecord* record = FindWindow(window);
        if (record == nullptr || record->widget == nullptr || record->kind == WindowKind::Menu)
            return;
        record->widget->setWindowTitle(QString::fromUtf8(text != nullptr ? text : ""));
        result = TRUE;
    });
    return result;
}

BOOL WinCalcFrameRect(HWND frame, RECTL* rectangle, BOOL client)
{
    if (rectangle == nullptr)
        return FALSE;
    BOOL result = FALSE;
    RECTL computed = *rectangle;
    RunOnWindowThread([&] {
        WindowRecord* record = FindWindow(frame);
        if (record == nullptr || record->kind != WindowKind::Frame || record->widget == nullptr)
            return;
        QMargins margins = DecorationMargins(record);
        if (!client) {
            int menu = MenuBarHeight(record, computed.xRight - computed.xLeft);
            computed.xLeft -= margins.left();
            computed.xRight += margins.right();
            computed.yBottom -= margins.bottom();
            computed.yTop += margins.top() + menu;
        } else {
            computed.xLeft += margins.left();
            computed.xRight -= margins.right();
            computed.yBottom += margins.bottom();
            computed.yTop -= margins.top();
            computed.yTop -= MenuBarHeight(record, computed.xRight - computed.xLeft);
        }
        result = TRUE;
    });
    if (result)
        *rectangle = computed;
    return result;
}

BOOL WinSetWindowPos(HWND window, HWND, LONG x, LONG y, LONG cx, LONG cy, ULONG flags)
{
    BOOL result = FALSE;
    RunOnWindowThread([&] {
        WindowRecord* record = FindWindow(window);
        if (record != nullptr && record->kind == WindowKind::Frame)
            result = SetFramePos(record, x, y, cx, cy, flags);
    });
    return result;
}

BOOL WinQueryWindowRect(HWND window, RECTL* rectangle)
{
    if (rectangle == nullptr)
        return FALSE;
    BOOL result = FALSE;
    QSize size;
    RunOnWindowThread([&] {
        WindowRecord* record = FindWindow(window);
        if (record == nullptr || record->widget == nullptr)
            return;
        size = record->kind == WindowKind::Frame ? record->widget->frameGeometry().size()
                                                 : record->widget->size();
        result = TRUE;
    });
    if (result)
        *rectangle = RECTL{0, 0, size.width(), size.height()};
    return result;
}
