// orvik-view's own sender: the files named on its command line, checked and
// handed to a viewer's transfer queue the way orvik-send hands them over
// (the window to watch, then per file its path as given, its data in
// blocks and its end), either to a viewer that already runs or, from a
// thread of this process, to the viewer this process has become. Only
// regular files whose name ends in ".jpg" go; each other one is left out
// with one line on stderr saying why. Assumes the sender side of the queue
// service in the platform layer.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/pm.h"

// Bytes per data element. Local files arrive at once, so the viewer's
// refresh pace (every 1, 4 or 8 elements) repaints after every 4 to 32 KiB
// it has decoded and a large picture still builds up visibly.
constexpr ULONG FileBlockBytes = 4096;

// The files that can be shown, in the order given. Each other one leaves
// one line: a file that cannot be opened (with the system's reason), a
// directory or another file that is not a regular one, a name that does not
// end in ".jpg" (in any case).
std::vector<std::string> FilesToShow(const std::vector<std::string>& files);

// How a send of files ended.
struct FilesSent {
    bool fileUnreadable = false;  // a file could not be opened or read (a line said so)
    bool viewerGone = false;      // a write failed: the viewer went away or closed its queue
};

// Writes window as the sender's window, then each file, through queue (a
// sender's handle of DosOpenQueue). Stops early, between two elements, when
// stop becomes true or a write fails. A file that can no longer be opened
// leaves a line and is passed over; one whose reading fails part-way leaves
// a line and is ended where it failed.
FilesSent SendFiles(HQUEUE queue, PID window, const std::vector<std::string>& files,
                    const std::atomic<bool>& stop);

// How long a viewer that has just taken the queue's name may take to
// listen on its socket, for a process whose own creation of the queue found
// the name taken.
constexpr auto OtherViewerListenBound = std::chrono::seconds(2);
constexpr auto OtherViewerListenStep = std::chrono::milliseconds(10);

// Hands the files to the viewer that owns the transfer queue now, naming
// the default sender window (DefaultSenderWindow), as orvik-send does.
// With waitForListener, a queue that takes no connection yet is tried again
// until OtherViewerListenBound has passed. False when no viewer took the
// connection (nothing is said then: the caller becomes the viewer, and
// start-up tells what stands in its way); true once they went, with
// *exitCode 0, or 1 when a file could not be read or the viewer went away
// during the send (a line says so).
bool HandFilesToRunningViewer(const std::vector<std::string>& files, bool waitForListener,
                              int* exitCode);

// One line on stderr: "orvik-view: " and the message.
void ViewerComplaint(const std::string& message);
