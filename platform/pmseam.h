// Seams of the platform layer for tests: ways to watch what the program
// hands to the window system and the queue service, and to shorten the
// queue's stall limit, without changing what the program does otherwise.
// The program itself never uses them.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/pmque.h"
#include "platform/pmwin.h"

// Sees every call of WinDefWindowProc, with its arguments, before the
// default handling runs, on the thread that made the call (the window
// thread). It must not call back into the window system.
using DefWindowProcWatcher = void (*)(HWND window, ULONG message, MPARAM mp1, MPARAM mp2);

// Sets the watcher (null: none, as at start) and returns the previous one.
DefWindowProcWatcher WatchDefWindowProc(DefWindowProcWatcher watcher);

// Sees the update rectangle of every WinBeginPaint, in window coordinates,
// as the paint is told it, on the window thread. It must not call back into
// the window system.
using BeginPaintWatcher = void (*)(HWND window, const RECTL& update);

// Sets the watcher (null: none, as at start) and returns the previous one.
BeginPaintWatcher WatchBeginPaint(BeginPaintWatcher watcher);

// Sees every call of WinInvalidateRect, with its arguments, before the
// request is made, on the thread that made the call (the decode worker, for
// the repaint requests of a run). It must not call back into the window
// system.
using InvalidateRectWatcher = void (*)(HWND window, const RECTL* rectangle, BOOL children);

// Sets the watcher (null: none, as at start) and returns the previous one.
InvalidateRectWatcher WatchInvalidateRect(InvalidateRectWatcher watcher);

// Sets how long the queue owner waits for a sender that stalls inside its
// file or element (QueueStallLimit at start) and returns the previous limit.
// Takes effect from the next wait on.
std::chrono::milliseconds SetQueueStallLimit(std::chrono::milliseconds limit);
// The same for the window over which an open file must deliver
// QueueShareBytes while other senders wait (QueueShareWindow at start), and
// for the grace of a connection before it counts as idle (QueueIdleGrace).
std::chrono::milliseconds SetQueueShareWindow(std::chrono::milliseconds window);
std::chrono::milliseconds SetQueueIdleGrace(std::chrono::milliseconds grace);

// Bytes of queue blocks that are allocated and not yet released (the
// owner's element in progress and every block that readers hold), and the
// most there were at once since the last ResetQueueBlockPeak (or start).
struct QueueBlockUsage {
    std::size_t liveBytes;
    std::size_t peakBytes;
};
QueueBlockUsage QueryQueueBlockUsage();
// Starts a new peak from the bytes live now.
void ResetQueueBlockPeak();
