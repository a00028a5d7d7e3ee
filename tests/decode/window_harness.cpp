// Test support: windows on the test thread and the decode worker beside it.
#include "tests/decode/window_harness.h"

#include "decode/decode_worker.h"
#include "viewer/viewer_state.h"

// Makes the test thread a window thread and lets a decode worker run beside it. The constructor
// creates the queue and windows and publishes their handles in viewerState, PumpUntil dispatches
// messages, and WorkerThread keeps pumping until its thread has ended. TestWindows must therefore
// outlive WorkerThread.
std::atomic<int> TestWindows::paints{0};

namespace {

constexpr ULONG PumpTimer = 7;

// Called by the platform on the test thread for each message of the test's
// windows. Counts paints; everything else goes to the default handling.
MRESULT TestWindowProcedure(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    if (message == WM_PAINT) {
        ++TestWindows::paints;
        // Beginning and ending the paint marks the window as up to date; otherwise WM_PAINT would
        // keep coming.
        HPS space = WinBeginPaint(window, 0, nullptr);
        WinEndPaint(space);
        return 0;
    }
    return WinDefWindowProc(window, message, mp1, mp2);
}

}  // namespace

TestWindows::TestWindows()
{
    viewerState.windowAnchor = WinInitialize(0);
    messageQueue_ = WinCreateMsgQueue(viewerState.windowAnchor, 0);
    WinRegisterClass(viewerState.windowAnchor, "JpgWin", TestWindowProcedure, CS_SIZEREDRAW, 0);
    ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON;
    HWND client = 0;
    viewerState.frameWindow =
        WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "JpgWin", "", 0, 0, 256, &client);
    viewerState.clientWindow = client;
}

TestWindows::~TestWindows()
{
    WinDestroyWindow(viewerState.frameWindow);
    viewerState.frameWindow = 0;
    viewerState.clientWindow = 0;
    WinDestroyMsgQueue(messageQueue_);
    WinTerminate(viewerState.windowAnchor);
}

void TestWindows::PumpUntil(const std::function<bool()>& done)
{
    // WinGetMsg blocks while the queue is empty, so a timer message every 5 ms makes sure done is
    // tested again.
    WinStartTimer(viewerState.windowAnchor, viewerState.clientWindow, PumpTimer, 5);
    QMSG message{};
    while (!done() && WinGetMsg(viewerState.windowAnchor, &message, 0, 0, 0)) {
        WinDispatchMsg(viewerState.windowAnchor, &message);
    }
    WinStopTimer(viewerState.windowAnchor, viewerState.clientWindow, PumpTimer);
}

WorkerThread::WorkerThread(TestWindows& windows) : windows_(windows)
{
    thread_ = std::thread([this] {
        DecodeWorker();
        ended_ = true;
    });
}

WorkerThread::~WorkerThread() { Join(); }

void WorkerThread::Join()
{
    if (thread_.joinable()) {
        // Pumps before joining, because a worker waiting for this thread to answer a message could
        // never end.
        windows_.PumpUntil([this] { return ended_.load(); });
        thread_.join();
    }
}
