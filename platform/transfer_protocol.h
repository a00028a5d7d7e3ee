// The transfer protocol as every side of it sees it: the request codes of
// the elements, the viewer's queue name, and the rule that maps a queue
// name to the files of its queue (the user's private queue directory, the
// socket and the lock file). The viewer's queue, its transfer stream,
// orvik-send, the tests, the benchmarks and the demo take these from here
// and nowhere else. docs/transfer-protocol.md documents them for senders
// written without our code, so they change only with that document.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/pmdef.h"

// Request codes of the transfer elements.
constexpr ULONG ReqFileStart = 1;
constexpr ULONG ReqData = 3;
constexpr ULONG ReqEnd6 = 6;
constexpr ULONG ReqEnd7 = 7;
constexpr ULONG ReqSenderWindow = 8;

// The block of a sender window element (code 8): the window's value in
// four bytes, lowest first. A shorter block names no window.
constexpr std::size_t SenderWindowBlockSize = 4;
std::array<std::uint8_t, SenderWindowBlockSize> SenderWindowBlock(std::uint32_t window);
// The window that a block of at least SenderWindowBlockSize bytes names.
std::uint32_t SenderWindowOfBlock(const std::uint8_t* block);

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

// The process a sender names as its window (code 8) when it is told no
// other: its session leader, which is the shell of the terminal it runs in
// (so that scripts and sh -c keep the viewer open as long as that
// terminal). When there is none to watch, its parent: getsid fails or
// names a leader outside this process's pid namespace (0), the sender leads
// its own session (setsid, or a terminal that runs it directly), or the
// leader has already ended (a zombie has ended).
PID DefaultSenderWindow();
