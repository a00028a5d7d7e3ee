// Seams of the platform layer for tests: ways to watch what the program
// hands to the window system without changing what it does. The program
// itself never uses them.
#pragma once

#include "platform/pmwin.h"

// Sees every call of WinDefWindowProc, with its arguments, before the
// default handling runs, on the thread that made the call (the window
// thread). It must not call back into the window system.
using DefWindowProcWatcher = void (*)(HWND window, ULONG message, MPARAM mp1, MPARAM mp2);

// Sets the watcher (null: none, as at start) and returns the previous one.
DefWindowProcWatcher WatchDefWindowProc(DefWindowProcWatcher watcher);

// Sees every call of WinInvalidateRect, with its arguments, before the
// request is made, on the thread that made the call (the decode worker, for
// the repaint requests of a run). It must not call back into the window
// system.
using InvalidateRectWatcher = void (*)(HWND window, const RECTL* rectangle, BOOL children);

// Sets the watcher (null: none, as at start) and returns the previous one.
InvalidateRectWatcher WatchInvalidateRect(InvalidateRectWatcher watcher);
