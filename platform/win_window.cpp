// Window classes, frame and client windows, their relations and destruction,
// sent messages, keys (accelerators and WM_CHAR), the default window
// procedure and WinIsWindow.
//
// Assumes: every call that creates, changes or destroys a window runs on
// the window thread (WinSendMsg from another thread is carried there). A
// frame is a top-level QMainWindow with the menu bar; its client is the
// central widget, which paints without any background erase and has the
// keyboard focus. The frame's own handling passes WM_SIZE, WM_COMMAND and
// WM_CLOSE on to its client, so a WM_SIZE posted to the frame reaches the
// client with the posted sizes.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QWindow>

#include "platform/pmseam.h"
#include "platform/win_state.h"

namespace {

constexpr USHORT CommandFromMenu = 2;
constexpr USHORT CommandFromAccelerator = 3;
constexpr HWND WindowHandleBit = 0x80000000u;

// Window thread: posts WM_CLOSE for the frame's close button instead of
// closing it; the program decides when the frame goes.
class FrameWidget : public QMainWindow {
public:
    explicit FrameWidget(HWND handle) : frameHandle(handle) {}

protected:
    // Called by Qt when the user closes the frame; the close is refused.
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();
        WindowRecord* frame = FindWindow(frameHandle);
        if (frame != nullptr)
            PostToWindowQueue(frame->client != 0 ? frame->client : frameHandle, WM_CLOSE, 0, 0);
    }

private:
    HWND frameHandle;
};

// The WM_CHAR parameters for a key press, or false for a key that gives
// neither a character nor a virtual key of ours (a lone modifier, say).
bool CharMessage(const QKeyEvent* key, MPARAM* mp1, MPARAM* mp2)
{
    Qt::KeyboardModifiers modifiers = key->modifiers();
    USHORT flags = 0;
    if (modifiers & Qt::ShiftModifier)
        flags |= KC_SHIFT;
    if (modifiers & Qt::ControlModifier)
        flags |= KC_CTRL;
    if (modifiers & Qt::AltModifier)
        flags |= KC_ALT;
    USHORT character = 0;
    USHORT virtualKey = 0;
    if (key->key() == Qt::Key_Escape) {
        flags |= KC_VIRTUALKEY;
        virtualKey = VK_ESC;
    } else if (key->key() == Qt::Key_F11) {
        flags |= KC_VIRTUALKEY;
        virtualKey = VK_F11;
    } else if ((flags & KC_CTRL) && key->key() >= Qt::Key_A && key->key() <= Qt::Key_Z) {
        // Qt gives the control code as the text; the letter is the key's.
        flags |= KC_CHAR;
        character = static_cast<USHORT>(((flags & KC_SHIFT) ? 'A' : 'a') + (key->key() - Qt::Key_A));
    } else if (key->text().size() == 1 && key->text()[0].isPrint()) {
        flags |= KC_CHAR;
        character = key->text()[0].unicode();
    }
    if (!(flags & (KC_CHAR | KC_VIRTUALKEY)))
        return false;
    *mp1 = MPFROM2SHORT(flags, 1);
    *mp2 = MPFROM2SHORT(character, virtualKey);
    return true;
}

// Window thread: turns Qt's paint and resize events into WM_PAINT (after
// WM_ERASEBACKGROUND) and WM_SIZE for the client's procedure, and its key
// presses into posted WM_CHAR.
class ClientWidget : public QWidget {
public:
    explicit ClientWidget(HWND handle) : clientHandle(handle)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
        setAutoFillBackground(false);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    // Called by Qt whenever the client needs painting; the procedure paints
    // what the event covers (the whole client after a resize or an expose).
    void paintEvent(QPaintEvent* event) override
    {
        if (WindowRecord* client = FindWindow(clientHandle))
            PaintClient(client, event->rect());
    }
    // Called by Qt after the client's size changed; WM_SIZE carries the old
    // and the new size.
    void resizeEvent(QResizeEvent* event) override
    {
        QSize old = event->oldSize().isValid() ? event->oldSize() : QSize(0, 0);
        SendToWindow(clientHandle, WM_SIZE,
                     MPFROM2SHORT(static_cast<USHORT>(old.width()), static_cast<USHORT>(old.height())),
                     MPFROM2SHORT(static_cast<USHORT>(event->size().width()),
                                  static_cast<USHORT>(event->size().height())));
    }
    // Called by Qt for a key pressed while the client has the focus and no
    // accelerator or menu mnemonic took it (the event filter sees it first).
    void keyPressEvent(QKeyEvent* event) override
    {
        MPARAM mp1 = 0;
        MPARAM mp2 = 0;
        if (CharMessage(event, &mp1, &mp2))
            PostToWindowQueue(clientHandle, WM_CHAR, mp1, mp2);
        else
            QWidget::keyPressEvent(event);
    }

private:
    HWND clientHandle;
};

// Window thread: the application-wide event filter. Called by Qt for every
// event; it takes key presses that match the accelerator table of the frame
// they belong to (they become WM_COMMAND for the client) and lets every
// other event through. What the window manager tells a frame's native
// window (its state, place, size, exposure) also completes a placement
// made before the window manager had framed it.
class WindowEventFilter : public QObject {
protected:
    bool eventFilter(QObject* target, QEvent* event) override
    {
        if (IsWindowManagerNews(event->type()) && target->isWindowType()) {
            if (WindowRecord* frame = FrameOfObject(target))
                FinishPendingPlacement(frame);
            return false;
        }
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
            return false;
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
            if (auto* menu = qobject_cast<QMenu*>(target); menu != nullptr && CloseMenuOfBar(menu))
                return true;
        WindowRecord* frame = FrameOfObject(target);
        if (frame == nullptr)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        USHORT command = MatchAccelerator(frame, key->key(), key->modifiers());
        if (command == 0)
            return false;
        // Taking the override keeps the key from Qt's shortcuts (menu bar
        // mnemonics among them); the key press that follows gives the command.
        key->accept();
        if (event->type() == QEvent::KeyPress)
            PostToWindowQueue(frame->client != 0 ? frame->client : frame->handle, WM_COMMAND,
                              MPFROM2SHORT(command, 0), MPFROM2SHORT(CommandFromAccelerator, 0));
        return true;
    }

private:
    static bool IsWindowManagerNews(QEvent::Type type)
    {
        return type == QEvent::WindowStateChange || type == QEvent::Move ||
               type == QEvent::Resize || type == QEvent::Expose || type == QEvent::Show;
    }
    // Escape in a menu that drops from a frame's menu bar closes it and
    // leaves the bar's keyboard mode at once, so that the next keys go to
    // the client again (Qt's own handling keeps the bar in that mode, where
    // a letter opens a menu and Return picks its first item). The bar
    // leaves the mode on an Escape of its own; the client takes the keyboard
    // back. False for other menus (a submenu's Escape closes just that
    // submenu).
    static bool CloseMenuOfBar(QMenu* menu)
    {
        auto* bar = qobject_cast<QMenuBar*>(menu->parentWidget());
        WindowRecord* frame = bar != nullptr ? FindWindowOfWidget(bar->window()) : nullptr;
        if (frame == nullptr || frame->kind != WindowKind::Frame)
            return false;
        menu->hide();
        QKeyEvent leave(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(bar, &leave);
        if (WindowRecord* client = FindWindow(frame->client); client != nullptr && client->widget)
            client->widget->setFocus(Qt::PopupFocusReason);
        return true;
    }
    static WindowRecord* FrameOfObject(QObject* target)
    {
        QWidget* top = nullptr;
        if (auto* widget = qobject_cast<QWidget*>(target))
            top = widget->window();
        else if (auto* window = qobject_cast<QWindow*>(target))
            for (QWidget* candidate : QApplication::topLevelWidgets())
                if (candidate->windowHandle() == window)
                    top = candidate;
        WindowRecord* frame = FindWindowOfWidget(top);
        return frame != nullptr && frame->kind == WindowKind::Frame ? frame : nullptr;
    }
};

WindowEventFilter* windowEventFilter = nullptr;

std::atomic<DefWindowProcWatcher> defWindowProcWatcher{nullptr};

HWND AddWindowRecord(WindowKind kind)
{
    auto record = std::make_unique<WindowRecord>();
    std::lock_guard guard(winState.lock);
    HWND handle = WindowHandleBit | (++winState.nextWindow & 0x7FFFFFFFu);
    record->handle = handle;
    record->kind = kind;
    winState.windows[handle] = std::move(record);
    return handle;
}

void RemoveWindowRecord(HWND handle)
{
    std::unique_ptr<WindowRecord> removed;
    std::lock_guard guard(winState.lock);
    auto found = winState.windows.find(handle);
    if (found != winState.windows.end()) {
        removed = std::move(found->second);
        winState.windows.erase(found);
    }
}

Qt::WindowFlags FrameFlags(ULONG createFlags)
{
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (createFlags & FCF_TITLEBAR)
        flags |= Qt::WindowTitleHint;
    if (createFlags & FCF_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (createFlags & FCF_MINBUTTON)
        flags |= Qt::WindowMinimizeButtonHint;
    if (createFlags & FCF_MAXBUTTON)
        flags |= Qt::WindowMaximizeButtonHint;
    return flags;
}

// A process counts as alive until it has ended and been reaped; a zombie
// has ended.
// The process descriptor of the process asked about last, so that a
// process watched four times a second costs one poll, not a read of its
// /proc entry. A descriptor stays bound to its process, whose end makes
// it readable (once the process is a zombie, too).
std::mutex watchedProcessLock;
PID watchedPid = 0;
int watchedPidFd = -1;

// Whether a process descriptor's process has ended.
bool PidFdEnded(int pidFd)
{
    struct pollfd ready = {pidFd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

// A descriptor of pid's process, from the cache or opened anew; -1 when
// none can be had (ESRCH: no such process; other errors: the system has
// none). *ended is set when it tells that the process has ended.
int WatchedProcess(PID pid, bool* ended)
{
    *ended = false;
    if (watchedPidFd >= 0 && watchedPid == pid) {
        if (!PidFdEnded(watchedPidFd))
            return watchedPidFd;
        // The number may belong to a new process by now.
        close(watchedPidFd);
        watchedPidFd = -1;
    }
    if (watchedPidFd >= 0)
        close(watchedPidFd);
    watchedPid = pid;
    watchedPidFd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (watchedPidFd < 0)
        return -1;
    fcntl(watchedPidFd, F_SETFD, FD_CLOEXEC);
    *ended = PidFdEnded(watchedPidFd);
    return watchedPidFd;
}

bool ProcessIsAlive(PID pid)
{
    if (pid == 0 || pid > 0x7FFFFFFFu)
        return false;
    {
        std::lock_guard<std::mutex> hold(watchedProcessLock);
        bool ended = false;
        if (WatchedProcess(pid, &ended) >= 0)
            return !ended;
        if (errno == ESRCH)
            return false;
    }
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line))
        return true;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return true;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

void DestroyClient(WindowRecord* client)
{
    HWND handle = client->handle;
    SendToWindow(handle, WM_DESTROY, 0, 0);
    StopTimersOf(handle);
    ReleasePaintResources(handle);
    if (WindowRecord* frame = FindWindow(client->frame); frame != nullptr && frame != client)
        frame->client = 0;
    QWidget* widget = client->widget;
    RemoveWindowRecord(handle);
    delete widget;
}

}  // namespace

void InstallWindowEventFilter()
{
    if (windowEventFilter == nullptr) {
        windowEventFilter = new WindowEventFilter;
        qApp->installEventFilter(windowEventFilter);
    }
    InstallFrameExtentsWatch();
}

void RemoveWindowEventFilter()
{
    RemoveFrameExtentsWatch();
    delete windowEventFilter;
    windowEventFilter = nullptr;
}

WindowRecord* FindWindow(HWND window)
{
    std::lock_guard guard(winState.lock);
    auto found = winState.windows.find(window);
    return found != winState.windows.end() ? found->second.get() : nullptr;
}

WindowRecord* FindWindowOfWidget(const QWidget* widget)
{
    if (widget == nullptr)
        return nullptr;
    std::lock_guard guard(winState.lock);
    for (auto& [handle, record] : winState.windows)
        if (record->widget == widget)
            return record.get();
    return nullptr;
}

std::vector<HWND> LiveWindowsOfKind(WindowKind kind)
{
    std::vector<HWND> handles;
    std::lock_guard guard(winState.lock);
    for (auto& [handle, record] : winState.windows)
        if (record->kind == kind)
            handles.push_back(handle);
    return handles;
}

QWidget* WindowWidget(HWND window)
{
    WindowRecord* record = FindWindow(window);
    return record != nullptr ? record->widget.data() : nullptr;
}

MRESULT SendToWindow(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    WindowRecord* record = FindWindow(window);
    if (record == nullptr)
        return 0;
    switch (record->kind) {
    case WindowKind::Client:
        return record->procedure != nullptr ? record->procedure(window, message, mp1, mp2)
                                            : WinDefWindowProc(window, message, mp1, mp2);
    case WindowKind::Frame:
        if (message == WM_SIZE || message == WM_COMMAND || message == WM_CLOSE) {
            if (record->client != 0)
                return SendToWindow(record->client, message, mp1, mp2);
            if (message == WM_CLOSE)
                PostToWindowQueue(window, WM_QUIT, 0, 0);
        }
        return 0;
    case WindowKind::Menu:
        if (message == MM_SETITEMATTR)
            return SetMenuItemAttribute(record, SHORT1FROMMP(mp1), SHORT2FROMMP(mp1) != 0,
                                        SHORT1FROMMP(mp2), SHORT2FROMMP(mp2));
        return 0;
    }
    return 0;
}

BOOL WinRegisterClass(HAB, const char* className, PFNWP procedure, ULONG style, ULONG)
{
    if (className == nullptr || *className == '\0' || procedure == nullptr)
        return FALSE;
    std::lock_guard guard(winState.lock);
    winState.classes[className] = {procedure, style};
    return TRUE;
}

HWND WinCreateStdWindow(HWND, ULONG, ULONG* createFlags, const char* className,
                        const char* title, ULONG, HMODULE resources, ULONG id, HWND* client)
{
    if (client != nullptr)
        *client = 0;
    if (!OnWindowThread())
        return 0;
    ULONG flags = createFlags != nullptr ? *createFlags : 0;
    PFNWP procedure = nullptr;
    ULONG classStyle = 0;
    if (className != nullptr && *className != '\0') {
        std::lock_guard guard(winState.lock);
        auto found = winState.classes.find(className);
        if (found == winState.classes.end())
            return 0;
        procedure = found->second.first;
        classStyle = found->second.second;
    }

    HWND frameHandle = AddWindowRecord(WindowKind::Frame);
    WindowRecord* frame = FindWindow(frameHandle);
    auto* frameWidget = new FrameWidget(frameHandle);
    frame->widget = frameWidget;
    frame->frame = frameHandle;
    frameWidget->setWindowFlags(FrameFlags(flags));
    frameWidget->setAttribute(Qt::WA_ShowWithoutActivating);
    frameWidget->setWindowTitle(QString::fromUtf8(title != nullptr ? title : ""));

    // The client's handle exists first, so that menu commands can name it;
    // its window comes after the menu.
    HWND clientHandle = procedure != nullptr ? AddWindowRecord(WindowKind::Client) : 0;
    frame->client = clientHandle;

    if (flags & FCF_MENU) {
        if (auto* menu = static_cast<const MENURES*>(FindResource(resources, RT_MENU, id))) {
            HWND menuHandle = AddWindowRecord(WindowKind::Menu);
            WindowRecord* menuRecord = FindWindow(menuHandle);
            menuRecord->frame = frameHandle;
            QMenuBar* bar = LoadMenuBar(menu, menuRecord, clientHandle != 0 ? clientHandle : frameHandle);
            menuRecord->widget = bar;
            frameWidget->setMenuBar(bar);
            frame->menu = menuHandle;
        }
    }
    if (flags & FCF_ICON) {
        if (auto* icon = static_cast<const POINTERRES*>(FindResource(resources, RT_POINTER, id)))
            frameWidget->setWindowIcon(LoadIcon(icon));
    }
    if (flags & FCF_ACCELTABLE) {
        if (auto* table = static_cast<const ACCELTABLE*>(FindResource(resources, RT_ACCELTABLE, id)))
            LoadAccelerators(table, frame);
    }

    if (clientHandle != 0) {
        WindowRecord* clientRecord = FindWindow(clientHandle);
        auto* clientWidget = new ClientWidget(clientHandle);
        clientRecord->widget = clientWidget;
        clientRecord->procedure = procedure;
        clientRecord->classStyle = classStyle;
        clientRecord->frame = frameHandle;
        // Without CS_SIZEREDRAW a resize repaints only what it uncovers.
        if (!(classStyle & CS_SIZEREDRAW))
            clientWidget->setAttribute(Qt::WA_StaticContents);
        frameWidget->setCentralWidget(clientWidget);
        clientWidget->setFocus();
    }
    // The native window exists from now on, so that the window manager's
    // frame is known as soon as it tells.
    frameWidget->winId();

    if (clientHandle != 0) {
        if (SendToWindow(clientHandle, WM_CREATE, 0, 0) != 0) {
            WinDestroyWindow(frameHandle);
            return 0;
        }
        if (client != nullptr)
            *client = clientHandle;
    }
    return frameHandle;
}

HWND WinQueryWindow(HWND window, LONG relation)
{
    std::lock_guard guard(winState.lock);
    auto found = winState.windows.find(window);
    if (found == winState.windows.end() || relation != QW_PARENT)
        return 0;
    const WindowRecord& record = *found->second;
    return record.kind == WindowKind::Frame ? HWND_DESKTOP : record.frame;
}

HWND WinWindowFromID(HWND parent, ULONG id)
{
    std::lock_guard guard(winState.lock);
    auto found = winState.windows.find(parent);
    if (found == winState.windows.end() || found->second->kind != WindowKind::Frame)
        return 0;
    return id == FID_MENU ? found->second->menu : 0;
}

DefWindowProcWatcher WatchDefWindowProc(DefWindowProcWatcher watcher)
{
    return defWindowProcWatcher.exchange(watcher);
}

MRESULT WinDefWindowProc(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    if (DefWindowProcWatcher watcher = defWindowProcWatcher.load())
        watcher(window, message, mp1, mp2);
    switch (message) {
    case WM_CLOSE:
        PostToWindowQueue(window, WM_QUIT, 0, 0);
        return 0;
    default:
        return 0;  // WM_ERASEBACKGROUND among them: FALSE, the client did not erase
    }
}

BOOL WinDestroyWindow(HWND window)
{
    if (!OnWindowThread())
        return FALSE;
    WindowRecord* record = FindWindow(window);
    if (record == nullptr)
        return FALSE;
    switch (record->kind) {
    case WindowKind::Client:
        DestroyClient(record);
        return TRUE;
    case WindowKind::Menu:
        return FALSE;
    case WindowKind::Frame:
        break;
    }
    if (WindowRecord* client = FindWindow(record->client))
        DestroyClient(client);
    StopTimersOf(window);
    if (record->menu != 0)
        RemoveWindowRecord(record->menu);
    QWidget* widget = record->widget;
    RemoveWindowRecord(window);
    delete widget;
    return TRUE;
}

BOOL WinIsWindow(HAB, HWND window)
{
    if (window == 0)
        return FALSE;
    if (window & WindowHandleBit) {
        std::lock_guard guard(winState.lock);
        return winState.windows.count(window) != 0 ? TRUE : FALSE;
    }
    return ProcessIsAlive(window) ? TRUE : FALSE;
}

MRESULT WinSendMsg(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    MRESULT result = 0;
    RunOnWindowThread([&] { result = SendToWindow(window, message, mp1, mp2); });
    return result;
}

// Menu and accelerator commands are posted like those of a real menu.
BOOL PostMenuCommand(HWND client, USHORT id)
{
    return PostToWindowQueue(client, WM_COMMAND, MPFROM2SHORT(id, 0),
                             MPFROM2SHORT(CommandFromMenu, 0));
}
