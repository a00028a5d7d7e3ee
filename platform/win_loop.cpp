// Anchor blocks, message queues, the message loop, posted messages, timers
// and the hand-over of calls from other threads to the window thread.
//
// Assumes: the first thread that calls WinInitialize is the window thread;
// it creates the QApplication and owns every window. Messages and calls
// that cross threads travel in winState's own queues under winState.lock;
// an eventfd written by the sender only wakes the window thread's event
// loop (Qt carries no data between threads here). Shutdown begins when the
// window thread's WinGetMsg takes WM_QUIT, or at its WinDestroyMsgQueue or
// WinTerminate if that comes first; from then on calls from other threads
// return at once, and those waiting are released without having run.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/failure_internal.h"
#include "platform/win_state.h"

// Out of memory this early leaves nothing to end but the process.
WinState& winState = *new WinState{};  // NOLINT(cert-err58-cpp)

namespace {

const auto loopStart = std::chrono::steady_clock::now();

bool OnWindowThreadLocked()
{
    return winState.windowThreadSet && winState.windowThread == std::this_thread::get_id();
}

// Under winState.lock: makes the window thread's event loop return.
void WakeWindowThreadLocked()
{
    if (winState.wakeDescriptor < 0)
        return;
    std::uint64_t one = 1;
    ssize_t written = write(winState.wakeDescriptor, &one, sizeof one);
    (void)written;  // a full counter is still a pending wake-up
}

// Called by the wake notifier on the window thread, in whatever event loop
// runs (WinGetMsg's or a modal one): clears the eventfd and runs the calls
// that wait.
void HandleWake()
{
    std::uint64_t count = 0;
    ssize_t got = read(winState.wakeDescriptor, &count, sizeof count);
    (void)got;
    RunPendingCalls();
}

MessageQueue* QueueOfThreadLocked(std::thread::id thread)
{
    for (auto& [handle, queue] : winState.queues)
        if (queue->owner == thread)
            return queue.get();
    return nullptr;
}

void StartApplication()
{
    if (QApplication::instance() == nullptr)
        winState.application = StartQtApplication();
    QApplication::setQuitOnLastWindowClosed(false);
    int descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { HandleWake(); });
    {
        std::lock_guard guard(winState.lock);
        winState.wakeDescriptor = descriptor;
        winState.wakeNotifier = notifier;
    }
    RefreshScreenSize();
    auto watchScreen = [](QScreen* screen) {
        if (screen != nullptr)
            QObject::connect(screen, &QScreen::geometryChanged, [] { RefreshScreenSize(); });
    };
    watchScreen(QGuiApplication::primaryScreen());
    QObject::connect(qApp, &QGuiApplication::primaryScreenChanged, [watchScreen](QScreen* screen) {
        watchScreen(screen);
        RefreshScreenSize();
    });
    InstallWindowEventFilter();
    WatchForeignDestroy();
}

void StopApplication()
{
    for (HWND window : LiveWindowsOfKind(WindowKind::Frame))
        WinDestroyWindow(window);
    for (HWND window : LiveWindowsOfKind(WindowKind::Client))
        WinDestroyWindow(window);
    std::map<std::pair<HWND, ULONG>, QTimer*> timers;
    QSocketNotifier* notifier = nullptr;
    int descriptor = -1;
    {
        std::lock_guard guard(winState.lock);
        timers.swap(winState.timers);
        notifier = winState.wakeNotifier;
        descriptor = winState.wakeDescriptor;
        winState.wakeNotifier = nullptr;
        winState.wakeDescriptor = -1;
    }
    for (auto& [key, timer] : timers)
        delete timer;
    delete notifier;
    if (descriptor >= 0)
        close(descriptor);
    RemoveWindowEventFilter();
    StopForeignDestroyWatch();
    delete winState.application;
    winState.application = nullptr;
}

void PostTimerMessage(HWND window, ULONG id)
{
    std::lock_guard guard(winState.lock);
    MessageQueue* queue = QueueOfThreadLocked(winState.windowThread);
    if (queue == nullptr || winState.windows.count(window) == 0)
        return;
    // Like the ticks of a real timer, a tick not yet taken is not repeated.
    for (const QMSG& waiting : queue->messages)
        if (waiting.hwnd == window && waiting.msg == WM_TIMER && waiting.mp1 == id)
            return;
    queue->messages.push_back(QMSG{window, WM_TIMER, id, 0, 0, POINTL{0, 0}});
}

}  // namespace

bool OnWindowThread()
{
    std::lock_guard guard(winState.lock);
    return OnWindowThreadLocked();
}

bool RunOnWindowThread(const std::function<void()>& work)
{
    std::unique_lock guard(winState.lock);
    if (OnWindowThreadLocked()) {
        guard.unlock();
        work();
        return true;
    }
    if (!winState.windowThreadSet || winState.shuttingDown || winState.wakeDescriptor < 0)
        return false;
    auto call = std::make_shared<WindowCall>(WindowCall{work, false, false, false});
    winState.calls.push_back(call);
    WakeWindowThreadLocked();
    // A call that has started is always finished by the window thread.
    winState.callsDone.wait(guard, [&] {
        return call->done || (winState.shuttingDown && !call->running);
    });
    return call->done;
}

void RunOnWindowThreadLater(std::function<void()> work)
{
    std::unique_lock guard(winState.lock);
    if (OnWindowThreadLocked()) {
        guard.unlock();
        work();
        return;
    }
    if (!winState.windowThreadSet || winState.shuttingDown || winState.wakeDescriptor < 0)
        return;
    winState.calls.push_back(
        std::make_shared<WindowCall>(WindowCall{std::move(work), true, false, false}));
    WakeWindowThreadLocked();
}

void RunPendingCalls()
{
    for (;;) {
        std::shared_ptr<WindowCall> call;
        {
            std::lock_guard guard(winState.lock);
            if (winState.calls.empty())
                return;
            call = winState.calls.front();
            winState.calls.pop_front();
            call->running = true;
        }
        call->work();
        {
            std::lock_guard guard(winState.lock);
            call->done = true;
        }
        winState.callsDone.notify_all();
    }
}

void BeginShutdown()
{
    {
        std::lock_guard guard(winState.lock);
        winState.shuttingDown = true;
        winState.calls.clear();
    }
    winState.callsDone.notify_all();
}

int PendingWindowCalls()
{
    std::lock_guard guard(winState.lock);
    return static_cast<int>(winState.calls.size());
}

BOOL PostToWindowQueue(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    std::lock_guard guard(winState.lock);
    if (!winState.windowThreadSet || winState.windows.count(window) == 0)
        return FALSE;
    MessageQueue* queue = QueueOfThreadLocked(winState.windowThread);
    if (queue == nullptr)
        return FALSE;
    queue->messages.push_back(QMSG{window, message, mp1, mp2, 0, POINTL{0, 0}});
    if (!OnWindowThreadLocked())
        WakeWindowThreadLocked();
    return TRUE;
}

HAB WinInitialize(ULONG)
{
    ClearLastFailure();
    std::unique_lock guard(winState.lock);
    auto self = std::this_thread::get_id();
    if (auto found = winState.anchors.find(self); found != winState.anchors.end())
        return found->second;
    // Another thread than the one named to be the window thread only gets
    // its anchor, also before that thread has brought the window system up.
    bool otherThread = winState.windowThreadSet ||
                       (winState.windowThreadNamed && winState.windowThreadToBe != self);
    if (!otherThread) {
        // The first thread brings the window system up, which needs a display.
        guard.unlock();
        if (!WindowSystemReachable())
            return NULLHANDLE;
        guard.lock();
    }
    HAB anchor = ++winState.nextAnchor;
    winState.anchors[self] = anchor;
    if (otherThread)
        return anchor;
    winState.windowThreadSet = true;
    winState.windowThreadNamed = false;
    winState.windowThread = self;
    winState.shuttingDown = false;
    guard.unlock();
    StartApplication();
    return anchor;
}

void NameWindowThread()
{
    std::lock_guard guard(winState.lock);
    if (winState.windowThreadSet)
        return;
    winState.windowThreadNamed = true;
    winState.windowThreadToBe = std::this_thread::get_id();
}

HMQ WinCreateMsgQueue(HAB anchor, LONG)
{
    std::lock_guard guard(winState.lock);
    auto self = std::this_thread::get_id();
    auto found = winState.anchors.find(self);
    if (found == winState.anchors.end() || found->second != anchor)
        return NULLHANDLE;
    if (MessageQueue* queue = QueueOfThreadLocked(self))
        return queue->handle;
    auto queue = std::make_unique<MessageQueue>();
    queue->handle = ++winState.nextQueue;
    queue->owner = self;
    HMQ handle = queue->handle;
    winState.queues[handle] = std::move(queue);
    return handle;
}

BOOL WinGetMsg(HAB, QMSG* message, HWND, ULONG, ULONG)
{
    if (message == nullptr)
        return FALSE;
    *message = QMSG{};
    // Every window belongs to the window thread, so no other thread's queue
    // ever receives a message: there is nothing for it to wait for.
    if (!OnWindowThread())
        return FALSE;
    for (;;) {
        RunPendingCalls();
        {
            std::unique_lock guard(winState.lock);
            MessageQueue* queue = QueueOfThreadLocked(std::this_thread::get_id());
            if (queue == nullptr)
                return FALSE;
            if (!queue->messages.empty()) {
                *message = queue->messages.front();
                queue->messages.pop_front();
                message->time = static_cast<ULONG>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - loopStart)
                        .count());
                if (message->msg != WM_QUIT)
                    return TRUE;
                guard.unlock();
                BeginShutdown();
                return FALSE;
            }
        }
        WaitForWindowEvents();
    }
}

MRESULT WinDispatchMsg(HAB, const QMSG* message)
{
    if (message == nullptr || !OnWindowThread())
        return 0;
    return SendToWindow(message->hwnd, message->msg, message->mp1, message->mp2);
}

BOOL WinDestroyMsgQueue(HMQ handle)
{
    bool windowThread = false;
    {
        std::lock_guard guard(winState.lock);
        auto found = winState.queues.find(handle);
        if (found == winState.queues.end() || found->second->owner != std::this_thread::get_id())
            return FALSE;
        windowThread = winState.windowThreadSet && found->second->owner == winState.windowThread;
    }
    if (windowThread)
        BeginShutdown();
    std::lock_guard guard(winState.lock);
    winState.queues.erase(handle);
    return TRUE;
}

BOOL WinTerminate(HAB anchor)
{
    bool windowThread = false;
    {
        std::lock_guard guard(winState.lock);
        auto self = std::this_thread::get_id();
        auto found = winState.anchors.find(self);
        if (found == winState.anchors.end() || found->second != anchor)
            return FALSE;
        windowThread = OnWindowThreadLocked();
    }
    if (windowThread) {
        BeginShutdown();
        StopApplication();
    }
    std::lock_guard guard(winState.lock);
    auto self = std::this_thread::get_id();
    winState.anchors.erase(self);
    for (auto queue = winState.queues.begin(); queue != winState.queues.end();)
        queue = queue->second->owner == self ? winState.queues.erase(queue) : std::next(queue);
    if (windowThread) {
        winState.windowThreadSet = false;
        winState.windowThread = std::thread::id{};
        winState.classes.clear();
    }
    return TRUE;
}

BOOL WinPostMsg(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    return PostToWindowQueue(window, message, mp1, mp2);
}

ULONG WinStartTimer(HAB, HWND window, ULONG id, ULONG milliseconds)
{
    if (!OnWindowThread() || FindWindow(window) == nullptr)
        return 0;
    QTimer* timer = nullptr;
    {
        std::lock_guard guard(winState.lock);
        auto& slot = winState.timers[{window, id}];
        if (slot == nullptr)
            slot = new QTimer;
        timer = slot;
    }
    timer->disconnect();
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, [window, id] { PostTimerMessage(window, id); });
    timer->start(static_cast<int>(milliseconds));
    return id;
}

BOOL WinStopTimer(HAB, HWND window, ULONG id)
{
    if (!OnWindowThread())
        return FALSE;
    QTimer* timer = nullptr;
    {
        std::lock_guard guard(winState.lock);
        auto found = winState.timers.find({window, id});
        if (found == winState.timers.end())
            return FALSE;
        timer = found->second;
        winState.timers.erase(found);
    }
    delete timer;
    return TRUE;
}

void StopTimersOf(HWND window)
{
    std::vector<QTimer*> stopped;
    {
        std::lock_guard guard(winState.lock);
        for (auto timer = winState.timers.begin(); timer != winState.timers.end();) {
            if (timer->first.first == window) {
                stopped.push_back(timer->second);
                timer = winState.timers.erase(timer);
            } else {
                ++timer;
            }
        }
    }
    for (QTimer* timer : stopped)
        delete timer;
}

QRect PrimaryScreenGeometry()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->geometry() : QRect();
}

void RefreshScreenSize()
{
    QRect geometry = PrimaryScreenGeometry();
    std::lock_guard guard(winState.lock);
    winState.screenWidth = geometry.width();
    winState.screenHeight = geometry.height();
}

LONG WinQuerySysValue(HWND, LONG index)
{
    if (OnWindowThread())
        RefreshScreenSize();
    std::lock_guard guard(winState.lock);
    switch (index) {
    case SV_CXSCREEN:
        return winState.screenWidth;
    case SV_CYSCREEN:
        return winState.screenHeight;
    default:
        return 0;
    }
}
