// The sender core: everything a sender of files to the viewer does, for
// every way of sending (orvik-send's files and standard input, orvik-view's
// hand-over of the files named on its command line, and its own files).
// It connects to the viewer's queue (waiting a moment for a viewer that is
// starting), names the window to follow, asks for replies, streams each
// file's data from a source in blocks at a chosen rate, keeps a progress
// line on a terminal alive, and confirms each file: read by the viewer
// (its end element taken) and, when asked, the viewer's verdict on it.
//
// One session is one connection, used by one thread. The core speaks the
// wire format of docs/transfer-protocol.md itself, over the socket that the
// platform's queue service connects, so that it can wait for the socket,
// its source, its rate and its progress line at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"

// How long a sender waits for a viewer whose lock is taken but which does
// not listen yet (it is starting), before it says that none runs.
constexpr std::int64_t ViewerStartWaitMs = 3000;
// How long a sender waits, once the viewer has taken every byte it sent,
// for the confirmations and verdicts still owed: a viewer that never says
// anything (an older one, or the far end of a forwarded socket that never
// closes) then counts as having read what it took.
constexpr std::int64_t ReplyWaitLimitMs = 30000;
// The progress line is redrawn this often while the sender waits.
constexpr std::int64_t ProgressTickMs = 250;
// Unthrottled, the data elements of a file gather in the output up to this
// many bytes and go to the socket in one write: one write, and one wake-up
// of the viewer, for many elements, each of them still an element of its
// own.
constexpr std::size_t SendBatchBytes = std::size_t{64} << 10;
// The rate on the progress line is that of this last stretch of time.
constexpr std::int64_t RateWindowMs = 2000;

// What a session is told to do.
struct SenderOptions {
    const char* program = "orvik-send";  // the name that starts its lines
    // A name as its lines show it; PrintableText when null.
    std::string (*shownName)(const std::string& name) = nullptr;
    std::uint64_t blockBytes = 1024;      // 1 to QueueBlockCap
    std::uint64_t bytesPerSecond = 0;     // 0: as fast as the viewer takes them
    std::optional<std::uint32_t> window;  // the window to follow; none: no element
    // The viewer follows its own process when it follows no window yet.
    bool viewerIfNoWindow = false;
    bool waitForVerdicts = true;          // else done once each file has been read
    bool progress = false;                // a progress line on stderr (a terminal)
    int wakeFd = -1;                      // readable: stop (the user interrupted)
    const std::atomic<bool>* stop = nullptr;  // true: stop
};

// Where a file's data comes from: a plain record with callbacks, as
// libjpeg's source manager is. Every way of sending fills one in (a file or
// a pipe, a file still being written, a download) and hands it to
// SendSessionFile, which alone calls its callbacks, on the session's
// thread.
struct SendSource {
    // Called by SendSessionFile once before it announces the file, and
    // again each time the source's waitFd is readable or its waitDeadline
    // has passed, until it returns other than 0: 1 when the file is to be
    // announced (data has come, or its end), 0 when nothing is known yet
    // (the core then waits as it does for read), -1 when there is nothing
    // to send at all: the file is not announced, and the source has told
    // why in a line when that is worth telling. Null: ready at once.
    int (*ready)(SendSource* source) = nullptr;
    // Called by SendSessionFile whenever it wants bytes: stores up to count
    // bytes at buffer and returns how many (above 0), 0 at the end of the
    // data, -1 after a read error (*error set to the errno), or -2 when
    // nothing more has come yet; the core then waits until waitFd is
    // readable (or until waitDeadline, monotonic nanoseconds, when it is
    // not 0) and asks again. A source may set endsCut before it returns 0:
    // its data ended as a file cut short (sent with end code 6), and
    // cutReason says why for its line (none when it is empty: the source
    // told it itself).
    std::int64_t (*read)(SendSource* source, std::uint8_t* buffer, std::size_t count, int* error) =
        nullptr;
    int waitFd = -1;
    std::int64_t waitDeadline = 0;
    std::optional<std::uint64_t> total;  // the data's size, when known when it is announced
    // A source that sends what it has when nothing more comes (a file
    // still being written, a download) sets sendPartial; others have their
    // blocks filled.
    bool sendPartial = false;
    bool endsCut = false;
    std::string cutReason;
    // What the progress line says while the core waits for this source
    // ("waiting for its writer"); nothing when null.
    const char* waitingFor = nullptr;
    // The file as its lines name it (a URL), when not by its announced name.
    std::string shownAs;
    // The name to announce, for a source that learns it only once it is
    // ready (a download); SendSessionFile's name when empty.
    std::string name;
    void* context = nullptr;
    int fd = -1;  // for FileSource
};

// A source over an open descriptor: a regular file is read as it is, a
// pipe or a terminal once it has data.
SendSource FileSource(int fd);

// What became of one file.
enum class FileFate {
    Pending,      // not known yet
    Sent,         // the viewer read it (and gave no verdict, or none was asked for)
    Whole,        // shown whole
    Cut,          // shown cut short or damaged
    Refused,      // not shown: the viewer could not or would not decode it
    Skipped,      // not decoded: no JPEG name
    Dropped,      // the viewer ended it early
    Unread,       // the viewer went away before it was read
    Interrupted,  // the sender stopped while sending it
};

// One file of a session.
struct SentFile {
    std::string name;      // as announced
    std::string shownAs;   // as its lines name it, when not by its name
    ULONG number = 0;      // 1 for the session's first file, and so on
    bool endWritten = false;
    bool readFailed = false;  // its source failed part-way (a line said so)
    bool begun = false;       // the viewer said its turn came
    bool read = false;        // the viewer said its end was read
    FileFate fate = FileFate::Pending;
    bool told = false;        // a fate that is not good has been told in a line
    FileVerdict verdict{};
};

// The state of one session, touched only by the core's routines.
struct SenderSession {
    SenderOptions options;
    int socket = -1;
    bool closed = false;     // the viewer ended the connection, or it failed
    bool stopped = false;    // the wake descriptor told the sender to stop
    bool writeShut = false;  // everything is sent: the write side is shut
    std::vector<std::uint8_t> output;  // bytes to write, from outputAt
    std::size_t outputAt = 0;
    const std::uint8_t* outputBlock = nullptr;  // then these, from outputBlockAt
    std::size_t outputBlockSize = 0;
    std::size_t outputBlockAt = 0;
    std::vector<std::uint8_t> input;   // reply bytes not yet taken apart
    bool notesSeen = false;            // the viewer replies on this connection
    std::vector<SentFile> files;
    int tick = -1;        // timerfd: progress and delivery checks
    // The line of the rate: blocks handed over against absolute deadlines.
    bool lineRunning = false;
    std::int64_t lineStarted = 0;
    std::uint64_t lineCarried = 0;
    // Delivery: bytes not yet taken by the viewer, when that last changed,
    // and since when everything sent has been taken (0: not so).
    int unread = 0;
    std::int64_t lastTaken = 0;
    std::int64_t allTakenSince = 0;
    std::int64_t lastReply = 0;  // when the last reply came
    // The progress line of the file being sent (or waited for).
    bool lineOpen = false;
    std::int64_t fileStarted = 0;
    std::uint64_t fileSent = 0;
    std::optional<std::uint64_t> fileTotal;
    std::int64_t lastDrawn = 0;
    std::vector<std::pair<std::int64_t, std::uint64_t>> rateSamples;
    const SendSource* waitingSource = nullptr;  // the source the core waits for, if any
    std::int64_t lastFed = 0;                   // when the source last gave bytes
    bool utf8 = false;
};

// What a session came to, once finished.
struct SenderResult {
    bool viewerGone = false;      // a file was not read: the viewer went away
    bool fileUnreadable = false;  // a source failed part-way
    bool notShownWhole = false;   // the viewer refused, skipped, cut or dropped a file
    bool interrupted = false;     // stopped by the user (or the stop flag)
};

// Connects to the viewer's queue and writes the greeting, the window
// element (when options.window has one) and the request for replies. A
// viewer that holds the queue's lock but does not listen yet is waited for
// up to ViewerStartWaitMs. NO_ERROR, or DosOpenQueue's failure; nothing is
// said then.
APIRET OpenSenderSession(SenderSession* session, const SenderOptions& options);

// Sends one file: once the source is ready (its ready callback), its
// announcement (name, as given), its data from source
// in blocks of options.blockBytes at options.bytesPerSecond, and its end
// (code 7, or 6 when the source failed part-way, ended as cut, or the
// sender was stopped); then waits until the viewer has taken it (its end
// was read), so that its progress line ends with what became of it. Its
// verdict may come later. A source that is never ready leaves no file.
// False when the session cannot go on: the viewer went away, or the sender
// was stopped.
bool SendSessionFile(SenderSession* session, const std::string& name, SendSource* source);

// What a wait between files came to.
enum class SessionWake {
    Ready,     // fd is readable
    Deadline,  // the deadline has come
    Stopped,   // the sender was stopped
    Closed,    // the viewer ended the connection
};

// Waits between files, while the viewer's replies come in and their fates
// are told, until fd (when not -1) is readable or deadline (monotonic
// nanoseconds, when not 0) has come. Ends the previous file's progress
// line first.
SessionWake AwaitSessionEvent(SenderSession* session, int fd, std::int64_t deadline);

// The clock of every deadline of the core and its sources: monotonic
// nanoseconds.
std::int64_t SenderClock();

// Waits until every file's fate is known (or the sender is stopped), tells
// each fate that is not good in one line, closes the connection and
// returns the summary.
SenderResult FinishSenderSession(SenderSession* session);

// One line on stderr, "PROGRAM: message", on a line of its own even while
// a progress line is open: that line is erased for it and drawn again below.
void SenderComplain(const char* program, const std::string& message);
