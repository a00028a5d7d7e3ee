// Inside the window-system part of the platform layer (win_*.cpp, gpi.cpp):
// the one record of anchors, message queues, windows and the calls that
// other threads hand to the window thread. Only platform sources and the
// platform's own tests include this header; Qt types may appear here.
//
// Rules. winState.lock guards every field of winState and the contents of
// every MessageQueue. Widgets, timers and window records are touched on the
// window thread only; other threads look records up under the lock but never
// dereference their widgets. Window procedures are called without the lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "platform/pmwin.h"

class QAction;
class QApplication;
class QMenuBar;
class QSocketNotifier;
class QTimer;

enum class WindowKind { Frame, Client, Menu };

struct MenuItemRecord {
    QPointer<QAction> action;
    int depth;  // 0 on the menu bar, 1 and more in submenus
    bool checked;
};

struct WindowRecord {
    HWND handle;
    WindowKind kind;
    QPointer<QWidget> widget;
    PFNWP procedure;  // clients only
    ULONG classStyle;
    HWND frame;       // the frame a client or menu belongs to; a frame's own handle
    HWND client;      // frames
    HWND menu;        // frames
    std::vector<ACCEL> accelerators;     // frames
    std::map<USHORT, MenuItemRecord> menuItems;  // menus
    bool restorePending;  // frames: a placement made while minimised or maximised
    QRect restoreGeometry;
    // frames: the corner (Qt's coordinates) and decoration of the last
    // placement, until the window manager's decoration is known to agree
    bool cornerPending;
    QPoint pendingCorner;
    QMargins pendingMargins;
    // frames: the decoration the window manager last announced, and whether
    // the frame is being managed anew (withdrawn to be restored), when the
    // announcement is gone for a while and the last one still holds
    bool marginsAnnounced;
    QMargins announcedMargins;
    bool remanaging;
    // frames: shown full screen (menu bar hidden), and the decoration it had
    // in its window, which holds while it is full screen and, after it
    // leaves, until the window manager announces a decoration again
    bool fullScreen;
    bool leavingFullScreen;
    QMargins windowedMargins;
    // frames full screen where no window manager put them there: the frame
    // covers the screen itself and goes back to windowedGeometry
    bool coveringScreen;
    QRect windowedGeometry;
};

struct MessageQueue {
    HMQ handle;
    std::thread::id owner;
    std::deque<QMSG> messages;  // the window thread's only
};

// A piece of work handed to the window thread. The caller waits for done
// unless it is detached; an abandoned call was never run (shutdown).
struct WindowCall {
    std::function<void()> work;
    bool detached;
    bool running;
    bool done;
};

struct WinState {
    std::mutex lock;
    std::condition_variable callsDone;

    QApplication* application;
    std::thread::id windowThread;
    bool windowThreadSet;
    bool shuttingDown;
    int wakeDescriptor;  // eventfd: other threads wake the window thread's event loop
    QSocketNotifier* wakeNotifier;

    std::map<std::thread::id, HAB> anchors;
    std::map<HMQ, std::unique_ptr<MessageQueue>> queues;
    std::map<HWND, std::unique_ptr<WindowRecord>> windows;
    std::map<std::string, std::pair<PFNWP, ULONG>> classes;
    std::map<std::pair<HWND, ULONG>, QTimer*> timers;
    std::deque<std::shared_ptr<WindowCall>> calls;

    LONG screenWidth;
    LONG screenHeight;

    ULONG nextAnchor;
    ULONG nextQueue;
    ULONG nextWindow;
    HWND paintingWindow;  // window thread: the client inside its paint event
    QRect paintingArea;   // window thread: what that paint event covers, Qt's coordinates
};

// Never destroyed: the decode worker may still use it while the process ends.
extern WinState& winState;

// True on the window thread.
bool OnWindowThread();

// Runs work on the window thread and returns when it ran: at once when
// called there, through the call queue otherwise. FALSE without running it
// when the window thread is shutting down or does not exist.
bool RunOnWindowThread(const std::function<void()>& work);
// Hands work to the window thread without waiting; dropped during shutdown.
void RunOnWindowThreadLater(std::function<void()> work);
// Window thread: runs the calls waiting in the call queue, in order.
void RunPendingCalls();
// Marks the start of shutdown and releases every waiting caller.
void BeginShutdown();

// Window thread: stops and forgets the timers of a window.
void StopTimersOf(HWND window);
// Window thread: handles of the live windows of one kind.
std::vector<HWND> LiveWindowsOfKind(WindowKind kind);
// Window thread: the application-wide filter that turns accelerator keys
// into WM_COMMAND and the frame's close button into WM_CLOSE.
void InstallWindowEventFilter();
void RemoveWindowEventFilter();

// The display (win_display.cpp). WindowSystemReachable: true when Qt runs
// already or the platform chosen for it is not X11 alone (Wayland is
// chosen when the session names a Wayland display that answers and Qt's
// Wayland plugin is installed, unless QT_QPA_PLATFORM names one), else
// whether $DISPLAY answers (false with the failure recorded), holding that
// connection open until StartQtApplication has made the QApplication on
// the chosen platform; a platform that cannot start ends the process with
// one line and exit code 1. RunningOnWayland: Qt runs on Wayland, where
// the compositor places the windows and a client cannot restore a
// minimised one. WaitForWindowEvents is WinGetMsg's wait for events; an
// exit() from inside it (Qt's, when the X connection breaks) ends the
// process at once with code 1. The foreign destroy watch closes a frame
// whose native window another X client destroyed.
bool WindowSystemReachable();
QApplication* StartQtApplication();
bool RunningOnWayland();
void WaitForWindowEvents();
void WatchForeignDestroy();
void StopForeignDestroyWatch();

// Posts to the queue of the thread that owns window (the window thread).
BOOL PostToWindowQueue(HWND window, ULONG message, MPARAM mp1, MPARAM mp2);

// Posts WM_COMMAND for a menu item's id to its owner.
BOOL PostMenuCommand(HWND owner, USHORT id);

// Window thread: the record of a live window, or null.
WindowRecord* FindWindow(HWND window);
// Window thread: the record of the window that widget stands for, or null.
WindowRecord* FindWindowOfWidget(const QWidget* widget);
// Window thread: calls the window procedure of a client, or the frame's
// built-in handling. 0 for an unknown window.
MRESULT SendToWindow(HWND window, ULONG message, MPARAM mp1, MPARAM mp2);

// Window thread: called for the events of a frame's native window. A frame
// is placed by its inner rectangle, the frame less the window manager's
// decoration as known at the time. Placed before the window manager had
// framed it (decoration unknown, counted as none) or while its decoration
// was another (maximised), its title bar would not lie where the corner was
// asked for; once the decoration is known and differs, the frame is moved
// so that its top-left corner lies there, keeping the client's size.
void FinishPendingPlacement(WindowRecord* frame);
// Window thread: on X11, watches the frames' _NET_FRAME_EXTENTS, through
// which the window manager tells their decoration, for the same purpose.
void InstallFrameExtentsWatch();
void RemoveFrameExtentsWatch();

// Window thread: the primary screen's geometry in Qt's coordinates, and the
// cached size in pels that other threads read.
QRect PrimaryScreenGeometry();
void RefreshScreenSize();

// Resources (win_resource.cpp), on the window thread.
const void* FindResource(HMODULE module, ULONG type, ULONG id);
QMenuBar* LoadMenuBar(const MENURES* menu, WindowRecord* menuRecord, HWND client);
void LoadAccelerators(const ACCELTABLE* table, WindowRecord* frame);
QIcon LoadIcon(const POINTERRES* pointer);
QPixmap LoadBitmapResource(HMODULE module, ULONG id);
// Accelerators of a frame for a key press; the command id or 0.
USHORT MatchAccelerator(const WindowRecord* frame, int key, Qt::KeyboardModifiers modifiers);
// MM_SETITEMATTR on a menu record.
MRESULT SetMenuItemAttribute(WindowRecord* menu, USHORT id, bool submenus, USHORT mask,
                             USHORT value);

// Paint (gpi.cpp): called by the client widget's paint event with the
// rectangle that the event covers.
void PaintClient(WindowRecord* client, const QRect& area);
// Window thread: destroys the presentation spaces and bitmaps of a window.
void ReleasePaintResources(HWND window);

// For tests: the widget of a window (window thread), the number of calls
// waiting for the window thread, and the window text as Qt holds it.
QWidget* WindowWidget(HWND window);
int PendingWindowCalls();
