// orvik-view: the viewer's entry point and the body of its window thread.
// Brings the window system up, loads the settings, creates the viewer window
// and the transfer queue and, only when the queue is ours, starts the sender
// watch timer, the decode worker and the message loop; then takes it all
// down again and saves the settings last. Arguments are ignored.
//
// Exit codes: 0 after the loop, and when another viewer owns the queue; 1
// when no display answers or the queue cannot be created for any other
// reason. Each refusal leaves one line on stderr: the display tried, the
// other viewer's process id, or the path and the reason. (When the display
// goes away during the loop, the window system ends the process with 1.)
//
// Shutdown stops the worker before the window goes: closing the queue makes
// the worker's waiting read fail (a run in progress ends at its next
// refill) and DecodeWorker returns; the window thread waits for that, within
// WorkerStopBound. The platform answers the worker's window calls with FALSE
// at once from the moment the loop took WM_QUIT, so the worker never waits
// on this thread meanwhile. SIGTERM, SIGINT and SIGHUP (the terminal it was
// started from going away) are blocked in every thread from the first line
// on; a small watcher thread takes them with sigwait() and posts WM_CLOSE to
// the client, the same path as closing the window.
//
// Assumes ViewerWindowProc (the class "JpgWin") and ProgramResources (frame
// resources 256) are linked in.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "decode/decode_worker.h"
#include "platform/pm.h"
#include "shell/viewer_window.h"
#include "transfer/transfer_stream.h"
#include "viewer/placement.h"
#include "viewer/settings.h"
#include "viewer/viewer_state.h"

namespace {

constexpr ULONG SenderWatchTimer = 1;
constexpr ULONG SenderWatchMilliseconds = 250;
constexpr ULONG FrameFlags = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_SIZEBORDER |
                             FCF_MINBUTTON | FCF_MAXBUTTON | FCF_TASKLIST | FCF_ICON |
                             FCF_ACCELTABLE;

// The old platform gave the worker 64 KiB. On Linux libjpeg needs little
// stack (its buffers come from its own heap pools; libjpeg-turbo's SIMD
// paths keep small work areas on the stack), and the sanitizer builds
// enlarge every frame with red zones. Pictures decode with as little as
// 16 KiB in every build of ours; 1 MiB leaves a wide margin for other
// libjpeg builds and costs nothing until used (reserved address space).
constexpr std::size_t WorkerStackSize = 1024u * 1024u;

// How long shutdown waits for the worker after closing the queue. It ends
// within a refill; a worker that is still running after this is wedged.
constexpr auto WorkerStopBound = std::chrono::seconds(2);

struct WorkerThread {
    pthread_t thread;
    bool started;
    std::mutex lock;
    std::condition_variable endedSignal;
    bool ended;
};

WorkerThread workerThread;

struct SignalWatch {
    pthread_t thread;
    bool started;
    std::atomic<bool> ending;
};

SignalWatch signalWatch;

sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// Blocks the stop signals in the calling thread, and so in every thread
// started after it (the window system's own threads included).
void BlockStopSignals()
{
    sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Thread body of the signal watcher, started by start-up once the client
// window exists. Takes each stop signal and posts WM_CLOSE to the
// client, until StopSignalWatch wakes it with ending set. Returns null.
void* WatchStopSignals(void*)
{
    sigset_t signals = StopSignals();
    for (;;) {
        int taken = 0;
        if (sigwait(&signals, &taken) != 0)
            continue;
        if (signalWatch.ending)
            return nullptr;
        WinPostMsg(viewerState.clientWindow, WM_CLOSE, 0, 0);
    }
}

// Without a watcher the signals are unblocked again on this thread, so
// that they still end the process (at once, without the settings).
void StartSignalWatch()
{
    signalWatch.started =
        pthread_create(&signalWatch.thread, nullptr, WatchStopSignals, nullptr) == 0;
    if (!signalWatch.started) {
        sigset_t signals = StopSignals();
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

void StopSignalWatch()
{
    if (!signalWatch.started)
        return;
    signalWatch.ending = true;
    pthread_kill(signalWatch.thread, SIGTERM);
    pthread_join(signalWatch.thread, nullptr);
    signalWatch.started = false;
}

// Thread body of the decode worker, started by start-up. Runs DecodeWorker
// until the transfer queue is closed, then tells the window thread that it
// has ended. Returns null.
void* RunDecodeWorker(void*)
{
    DecodeWorker();
    {
        std::lock_guard<std::mutex> hold(workerThread.lock);
        workerThread.ended = true;
    }
    workerThread.endedSignal.notify_all();
    return nullptr;
}

void StartDecodeWorker()
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, WorkerStackSize);
    workerThread.started =
        pthread_create(&workerThread.thread, &attributes, RunDecodeWorker, nullptr) == 0;
    pthread_attr_destroy(&attributes);
}

// Waits, after the queue has been closed, for the worker to end. True when
// it ended (or never started); false when the bound passed first, and the
// worker may still write into the picture buffer.
bool StopDecodeWorker()
{
    if (!workerThread.started)
        return true;
    bool ended = false;
    {
        std::unique_lock<std::mutex> hold(workerThread.lock);
        ended = workerThread.endedSignal.wait_for(hold, WorkerStopBound,
                                                  [] { return workerThread.ended; });
    }
    if (ended)
        pthread_join(workerThread.thread, nullptr);
    else
        pthread_detach(workerThread.thread);
    return ended;
}

constexpr const char ProgramName[] = "orvik-view";
constexpr int ExitRefused = 1;

void ReportNoDisplay()
{
    FAILUREINFO failure = QueryLastFailure();
    if (failure.subject[0] == '\0')
        std::fprintf(stderr, "%s: cannot open a display: %s\n", ProgramName, failure.reason);
    else
        std::fprintf(stderr, "%s: cannot open display \"%s\": %s\n", ProgramName,
                     failure.subject, failure.reason);
}

// One line for a queue that is not ours; the exit code that goes with it.
int ReportQueueRefused(APIRET result)
{
    FAILUREINFO failure = QueryLastFailure();
    if (result == ERROR_QUE_DUPLICATE) {
        if (failure.holder != 0)
            std::fprintf(stderr, "%s: another viewer is already running (process %u)\n",
                         ProgramName, static_cast<unsigned>(failure.holder));
        else
            std::fprintf(stderr, "%s: another viewer is already running\n", ProgramName);
        return 0;
    }
    std::fprintf(stderr, "%s: cannot create the transfer queue: %s: %s\n", ProgramName,
                 failure.subject, failure.reason);
    return ExitRefused;
}

}  // namespace

int main(int, char**)
{
    BlockStopSignals();

    viewerState.windowAnchor = WinInitialize(0);
    if (viewerState.windowAnchor == NULLHANDLE) {
        ReportNoDisplay();
        return ExitRefused;
    }
    HMQ messageQueue = WinCreateMsgQueue(viewerState.windowAnchor, 0);
    LoadSettings();
    WinRegisterClass(viewerState.windowAnchor, "JpgWin", ViewerWindowProc, CS_SIZEREDRAW, 0);
    ULONG frameFlags = FrameFlags;
    HWND client = NULLHANDLE;
    viewerState.frameWindow = WinCreateStdWindow(HWND_DESKTOP, 0, &frameFlags, "JpgWin", "", 0,
                                                 NULLHANDLE, ResFrame, &client);
    viewerState.clientWindow = client;
    PlaceViewerWindow(viewerState.frameWindow, 320, 200, 0, "Waiting for JPEG",
                      SWP_MINIMIZE | SWP_SHOW | SWP_MOVE | SWP_SIZE);
    viewerState.imageBuffer = nullptr;
    viewerState.pixelArea = nullptr;
    APIRET created = CreateTransferQueue();
    int exitCode = created == NO_ERROR ? 0 : ReportQueueRefused(created);

    bool workerStopped = true;
    if (viewerState.queueHandle != NULLHANDLE) {
        WinStartTimer(viewerState.windowAnchor, viewerState.clientWindow, SenderWatchTimer,
                      SenderWatchMilliseconds);
        StartDecodeWorker();
        StartSignalWatch();
        QMSG message{};
        while (WinGetMsg(viewerState.windowAnchor, &message, NULLHANDLE, 0, 0))
            WinDispatchMsg(viewerState.windowAnchor, &message);
        WinStopTimer(viewerState.windowAnchor, viewerState.clientWindow, SenderWatchTimer);
        CloseTransferQueue();
        workerStopped = StopDecodeWorker();
        StopSignalWatch();
    }

    if (!workerStopped) {
        // The worker is wedged and may still write into the picture buffer,
        // which destroying the window would release: keep every window and
        // the buffer as they are, save the settings and end the process,
        // without running the exit handlers beside a live thread.
        std::fprintf(stderr, "orvik-view: the decode worker did not stop; ending without it\n");
        SaveSettings();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    WinDestroyWindow(viewerState.frameWindow);
    WinDestroyMsgQueue(messageQueue);
    WinTerminate(viewerState.windowAnchor);
    SaveSettings();
    return exitCode;
}
