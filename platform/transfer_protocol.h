// The transfer protocol as every side of it sees it: the request codes of
// the elements, the viewer's queue name, and the rule that maps a queue
// name to the files of its queue (the user's private queue directory, the
// socket and the lock file). The viewer's queue, its transfer stream,
// orvik-send, the tests, the benchmarks and the demo take these from here
// and nowhere else. docs/transfer-protocol.md documents them for senders
// written without our code, so they change only with that document.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pmdef.h"

// Request codes of the transfer elements.
constexpr ULONG ReqFileStart = 1;
constexpr ULONG ReqData = 3;
constexpr ULONG ReqEnd6 = 6;
constexpr ULONG ReqEnd7 = 7;
constexpr ULONG ReqSenderWindow = 8;
// A sender asks for replies on its connection: its block holds the reply
// version it reads (4 bytes, lowest first). Readers that know no replies
// discard it like any unknown code.
constexpr ULONG ReqReplies = 16;
// A window for a viewer that follows none: taken as code 8 is, but only
// while no window has been named (the value is still 0). orvik-view's
// hand-over names the viewer's own process with it, so that a viewer that
// follows nothing stays open for the files it is handed, while one that
// follows a window keeps following it.
constexpr ULONG ReqSenderWindowIfNone = 20;

// Replies, which the viewer writes back on the connection of a sender that
// asked for them, framed as elements are. The data word of each is the
// number of the file it is about: 1 for the first file that sender
// announced on the connection, and so on.
constexpr ULONG ReplyVersion = 1;
constexpr ULONG ReplyFileBegun = 17;  // its file start was read: its turn has come
constexpr ULONG ReplyFileRead = 18;   // its end element was read
constexpr ULONG ReplyVerdict = 19;    // what the viewer made of it (block below)

// What a verdict says of a file.
constexpr ULONG VerdictWhole = 1;    // shown whole
constexpr ULONG VerdictCut = 2;      // shown, cut short or damaged: warnings counts the errors
constexpr ULONG VerdictRefused = 3;  // not shown: the text is the reason
constexpr ULONG VerdictSkipped = 4;  // not decoded: its name is no JPEG name
constexpr ULONG VerdictDropped = 5;  // the viewer ended the file early: the text says why

// The block of a verdict: kind, warning count, then the text, UTF-8, with
// its NUL; at most VerdictTextMax bytes of text.
constexpr std::size_t VerdictFixedSize = 8;
constexpr std::size_t VerdictTextMax = 255;
struct FileVerdict {
    ULONG kind;
    ULONG warnings;
    std::string text;
};
std::vector<std::uint8_t> VerdictBlock(const FileVerdict& verdict);
// The verdict a block holds; false for a block too short to be one.
bool VerdictOfBlock(const std::uint8_t* block, std::size_t size, FileVerdict* verdict);

// The block of a sender window element (code 8): the window's value in
// four bytes, lowest first. A shorter block names no window.
constexpr std::size_t SenderWindowBlockSize = 4;
std::array<std::uint8_t, SenderWindowBlockSize> SenderWindowBlock(std::uint32_t window);
// The window that a block of at least SenderWindowBlockSize bytes names.
std::uint32_t SenderWindowOfBlock(const std::uint8_t* block);

// The extensions of the names that the viewer decodes, in any case: the
// usual names of JPEG files.
constexpr const char* JpegExtensions[] = {".jpg", ".jpeg", ".jpe", ".jfif"};
// True when an announced extension (with its dot) is one of them, compared
// as whole strings.
bool IsJpegExtension(const char* extension);

// The viewer's queue name: a prefix and the type tag.
constexpr const char TransferQueuePrefix[] = "\\QUEUES\\ORVIK\\TRANSFER.QIV\\";
constexpr const char TransferQueueTag[] = "JPG";

// The viewer's queue name as it is created and opened: prefix and tag,
// upper-cased.
std::string TransferQueueName();

// The user's queue directory: $XDG_RUNTIME_DIR/orvik when XDG_RUNTIME_DIR is
// set to an absolute path, else /tmp/orvik-UID. With create, a missing
// directory is made with mode 0700. The directory must be a real directory
// (not a symbolic link) owned by the effective user with no group or other
// permission bits; otherwise the result is false and *problem says why.
bool QueueDirectory(bool create, std::string* directory, std::string* problem);

// Fixes the queue directory for the rest of the process as the environment
// names it now, so that a later change of XDG_RUNTIME_DIR (the viewer gives
// its window system one when none is set) moves no queue; returns it. To be
// called before any other thread runs.
std::string FixQueueDirectory();

// The file name stem of a queue name: every byte outside A-Z a-z 0-9 - . _ ~
// becomes %XX (upper-case hex), so the stem never holds a '/' and, with the
// suffix appended, is never "." or "..". Empty for an empty name.
std::string QueueNameStem(const char* name);

// The socket path and the lock file path of a queue name in the directory.
std::string QueueSocketPath(const std::string& directory, const char* name);
std::string QueueLockPath(const std::string& directory, const char* name);

// The socket path a sender tries for the name, for messages; computed
// without looking at the file system.
std::string QueueSocketPathForName(const char* name);

// True while the process exists and has not ended: a zombie has ended, as
// for the viewer's own check of the window it watches.
bool ProcessLives(pid_t pid);

// The process a sender names as its window (code 8) when it is told no
// other: its session leader, which is the shell of the terminal it runs in
// (so that scripts and sh -c keep the viewer open as long as that
// terminal). When there is none to watch, its parent: getsid fails or
// names a leader outside this process's pid namespace (0), the sender leads
// its own session (setsid, or a terminal that runs it directly), or the
// leader has already ended (a zombie has ended).
PID DefaultSenderWindow();
