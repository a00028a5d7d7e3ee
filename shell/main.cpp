// orvik-view: the viewer's entry point and the body of its window thread.
// Creates the transfer queue, brings the window system up, loads the
// settings, creates the viewer window and, only when the queue is ours,
// starts the decode worker, the sender watch timer and the message loop;
// then takes it all down again and saves the settings last.
//
// With FILE arguments it shows those files. When a viewer already takes
// senders they go to it, as orvik-send would send them, and the process
// ends without touching the display. Otherwise this process becomes the
// viewer: once its queue is created, before the window system starts, a
// file sender thread sends the files into it, naming this process as the
// window to watch, so the viewer stays until it is closed; the worker
// decodes them from the moment the windows exist, while the window system
// finishes starting (the picture's placement waits for the loop). When another viewer took the queue in the meantime
// (its creation reports a duplicate), the files go to that one instead.
// Without arguments none of this happens. With --stay the viewer that
// this process becomes watches no sender's window; files handed to
// another viewer leave that one as it is.
//
// Exit codes: 0 after the loop, when another viewer owns the queue, and
// when the files went to it; 1 when no display answers, the queue cannot be
// created for any other reason, or a file could not be read or shown; 2
// for bad usage. Each refusal leaves one line on stderr: the display tried,
// the other viewer's process id, the path and the reason, or the file.
// (When the display goes away during the loop, the window system ends the
// process with 1.)
//
// Shutdown stops the worker before the window goes: closing the queue makes
// the worker's waiting read fail (a run in progress ends at its next
// refill or group of rows) and DecodeWorker returns; the window thread
// waits for that, within ThreadStopBound. The file sender stops between
// two elements once asked, and a write of it that waits fails when the
// queue closes. The platform answers the worker's window calls with FALSE
// at once from the moment the loop took WM_QUIT, so the worker never waits
// on this thread meanwhile.
// SIGTERM, SIGINT and SIGHUP (the terminal it was started from going away)
// are blocked in every thread once this process is to be the viewer; a
// small watcher thread takes them with sigwait() and posts WM_CLOSE to the
// client, the same path as closing the window. A process that only hands
// its files to a running viewer keeps their default actions.
//
// Assumes ViewerWindowProc (the class "JpgWin") and ProgramResources (frame
// resources 256) are linked in.
#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decode/decode_worker.h"
#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "shell/command_line.h"
#include "shell/file_sender.h"
#include "sender/send_core.h"
#include "shell/viewer_window.h"
#include "transfer/transfer_stream.h"
#include "viewer/placement.h"
#include "viewer/settings.h"
#include "viewer/shown_name.h"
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
constexpr std::size_t WorkerStackSize = std::size_t{1024} * 1024;
// The file sender needs little: its block lives on the heap.
constexpr std::size_t FileSenderStackSize = std::size_t{256} * 1024;

// How long shutdown waits for the worker and the file sender after closing
// the queue. Each ends within a refill or a write; one that is still
// running after this is wedged.
constexpr auto ThreadStopBound = std::chrono::seconds(2);

// A thread whose end the window thread waits for at shutdown.
struct StoppableThread {
    pthread_t thread;
    bool started;
    std::mutex lock;
    std::condition_variable endedSignal;
    bool ended;
    void (*body)();
};

StoppableThread workerThread;
StoppableThread fileSenderThread;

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
    // Wakes the watcher, ends nothing: SIGTERM is blocked in every thread,
    // so it waits for the watcher's sigwait(), which takes it and sees ending.
    pthread_kill(signalWatch.thread, SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread,cert-pos44-c)
    pthread_join(signalWatch.thread, nullptr);
    signalWatch.started = false;
}

// Thread body of the decode worker and of the file sender, started by
// start-up with the StoppableThread as argument. Runs its body (for the
// worker DecodeWorker, which returns once the transfer queue is closed),
// then tells the window thread that it has ended. Returns null.
void* RunStoppableThread(void* argument)
{
    auto* stoppable = static_cast<StoppableThread*>(argument);
    stoppable->body();
    {
        std::lock_guard<std::mutex> hold(stoppable->lock);
        stoppable->ended = true;
    }
    stoppable->endedSignal.notify_all();
    return nullptr;
}

void StartStoppableThread(StoppableThread& stoppable, void (*body)(), std::size_t stackSize)
{
    stoppable.body = body;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize);
    stoppable.started =
        pthread_create(&stoppable.thread, &attributes, RunStoppableThread, &stoppable) == 0;
    pthread_attr_destroy(&attributes);
}

// Waits, after the queue has been closed, for the thread to end. True when
// it ended (or never started); false when the bound passed first, and the
// thread may still be running.
bool WaitForStoppableThread(StoppableThread& stoppable)
{
    if (!stoppable.started)
        return true;
    bool ended = false;
    {
        std::unique_lock<std::mutex> hold(stoppable.lock);
        ended = stoppable.endedSignal.wait_for(hold, ThreadStopBound,
                                               [&stoppable] { return stoppable.ended; });
    }
    if (ended)
        pthread_join(stoppable.thread, nullptr);
    else
        pthread_detach(stoppable.thread);
    return ended;
}

// The files this viewer shows itself, and what their send came to. Written
// by the window thread before the file sender starts; read by it, and its
// results then by the window thread after it ended.
struct OwnFiles {
    std::vector<std::string> files;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};  // a file could not be read, or the send broke off
};

OwnFiles ownFiles;

// Thread body of the file sender, started by start-up once the queue is
// ours (the worker starts reading it a little later). Connects to the queue like any sender,
// names this process as the window (it lives as long as the viewer, so
// only closing the viewer ends it) and sends the files, until they are
// all sent, stop is set or the queue is closed.
void SendOwnFiles()
{
    // This viewer tells its own lines about the pictures: no verdicts.
    FilesSent sent = SendFilesToViewer(ownFiles.files, static_cast<PID>(getpid()), false,
                                       ownFiles.stop);
    if (sent.viewerMissing) {
        // A viewer that could not start stopped it: that viewer says why.
        if (!ownFiles.stop)
            ViewerComplaint("cannot send the files to this viewer's own queue");
        ownFiles.failed = true;
        return;
    }
    if (sent.fileUnreadable || (sent.viewerGone && !ownFiles.stop))
        ownFiles.failed = true;
}

// Hands the files to the viewer that runs, naming no window, so that the
// window it follows stays as it was. False when no viewer took them; else
// *exitCode is 0, or 1 when a file could not be read, the viewer went away
// before reading one, or did not show one whole (a line each said so).
bool HandFilesToRunningViewer(const std::vector<std::string>& files, int* exitCode)
{
    std::atomic<bool> never{false};
    FilesSent sent = SendFilesToViewer(files, std::nullopt, true, never);
    if (sent.viewerMissing)
        return false;
    *exitCode = sent.fileUnreadable || sent.viewerGone || sent.notShownWhole ? 1 : 0;
    return true;
}

constexpr const char ProgramName[] = "orvik-view";
constexpr int ExitRefused = 1;

// Raises the soft limit of open descriptors to the hard one: every sender
// costs the queue one, and the window system needs its own (the queue
// keeps a reserve free for them).
void RaiseDescriptorLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void ReportNoDisplay()
{
    FAILUREINFO failure = QueryLastFailure();
    if (failure.subject[0] == '\0')
        (void)std::fprintf(stderr, "%s: cannot open a display: %s\n", ProgramName,
                           failure.reason);
    else
        (void)std::fprintf(stderr, "%s: cannot open display \"%s\": %s\n", ProgramName,
                           failure.subject, failure.reason);
}

// The name the system gives a process, escaped for a line; empty when it
// cannot be read.
std::string ProcessName(PID pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return EscapedName(name.c_str());
}

// Why the queue could not be created, kept from before the window system
// started (which records failures of its own).
struct QueueRefusal {
    std::string subject;
    std::string reason;
    PID holder = 0;
};

QueueRefusal TakeQueueRefusal()
{
    FAILUREINFO failure = QueryLastFailure();
    return QueueRefusal{failure.subject, failure.reason, failure.holder};
}

// One line for a queue that is not ours; the exit code that goes with it.
// A lock held by another viewer (its socket takes senders) is no fault; a
// lock held by a process that takes no senders keeps every sender out, and
// says which process holds it.
int ReportQueueRefused(APIRET result, bool otherTakesSenders, const QueueRefusal& failure)
{
    if (result == ERROR_QUE_DUPLICATE && otherTakesSenders) {
        if (failure.holder != 0)
            (void)std::fprintf(stderr, "%s: another viewer is already running (process %u)\n",
                               ProgramName, static_cast<unsigned>(failure.holder));
        else
            (void)std::fprintf(stderr, "%s: another viewer is already running\n", ProgramName);
        return 0;
    }
    if (result == ERROR_QUE_DUPLICATE) {
        std::string holder = "another process";
        if (failure.holder != 0) {
            std::string name = ProcessName(failure.holder);
            holder = "process " + std::to_string(failure.holder) +
                     (name.empty() ? std::string() : " (" + name + ")");
        }
        (void)std::fprintf(stderr,
                           "%s: cannot create the transfer queue: %s: held by %s, which takes no "
                           "senders\n",
                           ProgramName, failure.subject.c_str(), holder.c_str());
        return ExitRefused;
    }
    (void)std::fprintf(stderr, "%s: cannot create the transfer queue: %s: %s\n", ProgramName,
                       failure.subject.c_str(), failure.reason.c_str());
    return ExitRefused;
}

}  // namespace

// The window system wants a runtime directory of the user's own and, with
// XDG_RUNTIME_DIR unset or not absolute, warns and makes one of its own in
// /tmp. The queue's rule decides instead: the queue lives in /tmp/orvik-UID
// then, and that private directory is the window system's too. Nothing is
// said unless the directory cannot be had (creating the queue then says
// why).
void GiveRuntimeDirectory()
{
    std::string directory = FixQueueDirectory();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return;
    std::string problem;
    if (QueueDirectory(true, &directory, &problem))
        (void)setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

int main(int argc, char** argv)
{
    RaiseDescriptorLimit();
    GiveRuntimeDirectory();
    PrepareWindowSystemStart();
    ViewerOptions options;
    if (std::optional<int> code = ParseViewerCommandLine(argc, argv, options))
        return *code;
    bool filesGiven = !options.files.empty();
    ownFiles.files = FilesToShow(options.files);
    bool filesLeftOut = ownFiles.files.size() < options.files.size();
    if (filesGiven && ownFiles.files.empty())
        return ExitRefused;
    if (filesGiven) {
        int handedOver = 0;
        if (HandFilesToRunningViewer(ownFiles.files, &handedOver))
            return filesLeftOut ? ExitRefused : handedOver;
    }

    viewerState.followNoWindow = options.stay;
    BlockStopSignals();

    // The queue comes before the window system, and with it the worker and
    // this viewer's own file sender, so that its files are read and decoded
    // while Qt starts. Until the loop runs, the placements of a picture that
    // begins are kept for this thread; the worker's repaint requests go
    // nowhere until the windows exist (the placement paints it all).
    APIRET created = CreateTransferQueue();
    QueueRefusal refusal = TakeQueueRefusal();
    if (created == NO_ERROR) {
        LoadSettings();
        HoldWindowPlacements();
        StartStoppableThread(workerThread, DecodeWorker, WorkerStackSize);
        if (filesGiven)
            StartStoppableThread(fileSenderThread, SendOwnFiles, FileSenderStackSize);
    }

    viewerState.windowAnchor = WinInitialize(0);
    if (viewerState.windowAnchor == NULLHANDLE) {
        if (created == NO_ERROR) {
            ownFiles.stop = true;
            CloseTransferQueue();
            if (!WaitForStoppableThread(workerThread) || !WaitForStoppableThread(fileSenderThread))
                std::_Exit(ExitRefused);
        }
        ReportNoDisplay();
        return ExitRefused;
    }
    HMQ messageQueue = WinCreateMsgQueue(viewerState.windowAnchor, 0);
    if (created != NO_ERROR)
        LoadSettings();
    WinRegisterClass(viewerState.windowAnchor, "JpgWin", ViewerWindowProc, CS_SIZEREDRAW, 0);
    ULONG frameFlags = FrameFlags;
    HWND client = NULLHANDLE;
    viewerState.frameWindow = WinCreateStdWindow(HWND_DESKTOP, 0, &frameFlags, "JpgWin", "", 0,
                                                 NULLHANDLE, ResFrame, &client);
    viewerState.clientWindow = client;
    // The queue took senders before the window shows, so that a script that
    // waits for the window and sends at once finds it (and a viewer that
    // cannot have the queue shows no window at all).
    if (created == NO_ERROR)
        PlaceViewerWindow(viewerState.frameWindow, 320, 200, 0, "Waiting for JPEG",
                          SWP_MINIMIZE | SWP_SHOW | SWP_MOVE | SWP_SIZE);
    // The lock's holder is another viewer when its socket takes senders
    // (one that is starting is waited for).
    bool otherTakesSenders =
        created == ERROR_QUE_DUPLICATE &&
        QueueTakesSenders(TransferQueueName().c_str(), std::chrono::milliseconds(ViewerStartWaitMs));
    // Another viewer that took the queue since the files were offered to
    // none takes them once this one is down again.
    bool handToOther = filesGiven && otherTakesSenders;
    int exitCode =
        created == NO_ERROR || handToOther ? 0 : ReportQueueRefused(created, otherTakesSenders, refusal);

    bool workerStopped = true;
    bool senderStopped = true;
    if (viewerState.queueHandle != NULLHANDLE) {
        WinStartTimer(viewerState.windowAnchor, viewerState.clientWindow, SenderWatchTimer,
                      SenderWatchMilliseconds);
        StartSignalWatch();
        ReleaseWindowPlacements();
        QMSG message{};
        while (WinGetMsg(viewerState.windowAnchor, &message, NULLHANDLE, 0, 0))
            WinDispatchMsg(viewerState.windowAnchor, &message);
        WinStopTimer(viewerState.windowAnchor, viewerState.clientWindow, SenderWatchTimer);
        ownFiles.stop = true;
        CloseTransferQueue();
        workerStopped = WaitForStoppableThread(workerThread);
        senderStopped = WaitForStoppableThread(fileSenderThread);
        StopSignalWatch();
    }

    if (!workerStopped || !senderStopped) {
        // The worker is wedged and may still write into the picture buffer,
        // which destroying the window would release (or the file sender is,
        // in the queue service): keep every window and the buffer as they
        // are, save the settings and end the process, without running the
        // exit handlers beside a live thread.
        (void)std::fprintf(stderr, "orvik-view: the %s did not stop; ending without it\n",
                           workerStopped ? "file sender" : "decode worker");
        SaveSettings();
        (void)std::fflush(nullptr);
        std::_Exit(0);
    }
    WinDestroyWindow(viewerState.frameWindow);
    WinDestroyMsgQueue(messageQueue);
    WinTerminate(viewerState.windowAnchor);
    SaveSettings();
    if (handToOther) {
        sigset_t signals = StopSignals();
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        int handedOver = 0;
        if (!HandFilesToRunningViewer(ownFiles.files, &handedOver)) {
            ViewerComplaint("the viewer that holds the transfer queue went away before it took "
                            "the files");
            handedOver = ExitRefused;
        }
        exitCode = handedOver;
    }
    if (exitCode == 0 && (filesLeftOut || ownFiles.failed))
        exitCode = ExitRefused;
    return exitCode;
}
