// orvik-view's own sender: the files named on its command line, checked and
// handed to a viewer's transfer queue through the sender core, as
// orvik-send hands them over: either to a viewer that already runs, or,
// from a thread of this process, to the viewer this process has become.
// Only regular files with a JPEG name go, and http:// or https:// URLs,
// downloaded as they are sent; each other one is left out with one line on
// stderr saying why. Assumes the sender core and the platform's queue
// service.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/pm.h"

// Bytes per data element. Local files arrive at once, so the viewer's
// refresh pace (every 1, 4 or 8 elements) repaints after every 4 to 32 KiB
// it has decoded and a large picture still builds up visibly.
constexpr ULONG FileBlockBytes = 4096;

// The files that can be shown, in the order given, URLs among them as
// they are (whatever they bring is judged once it comes). Each other one leaves
// one line: a file that cannot be opened (with the system's reason), a
// directory or another file that is not a regular one, a name that is not
// a JPEG name (*.jpg, *.jpeg, *.jpe, *.jfif in any case).
std::vector<std::string> FilesToShow(const std::vector<std::string>& files);

// How a send of files ended.
struct FilesSent {
    bool viewerMissing = false;   // no viewer took the connection (nothing was said)
    bool fileUnreadable = false;  // a file could not be opened or read (a line said so)
    bool viewerGone = false;      // the viewer went away before a file was read (a line said so)
    bool notShownWhole = false;   // the viewer refused, skipped, dropped or cut a file (a line each)
};

// Sends the files to the viewer that owns the transfer queue, through one
// session of the sender core, waiting a moment for a viewer that is
// starting. With a window, the viewer is told to follow it; without one,
// it goes on following what it followed before. With verdicts, the send
// ends once the viewer has shown (or refused) every file, and each file it
// did not show whole is told in a line; without them, once it has read
// every file. Stops early, between two blocks, once stop is true. A file
// that can no longer be opened leaves a line and is passed over; one whose
// reading fails part-way leaves a line and is ended where it failed; a URL
// that cannot be fetched leaves a line, and one whose download breaks off
// is ended there with a line (both count as a file that could not be read).
FilesSent SendFilesToViewer(const std::vector<std::string>& files, std::optional<PID> window,
                            bool verdicts, const std::atomic<bool>& stop);

// One line on stderr: "orvik-view: " and the message.
void ViewerComplaint(const std::string& message);
