// Queue service: a named first-in first-out queue between processes of the
// same user. The owner creates, reads and closes it; senders open it by name
// and write elements. Each element carries a request code, a data length and
// optionally a block, whose ownership passes to the reader (DosFreeMem).
// The wire format and the socket path rule are in docs/transfer-protocol.md.
#pragma once

#include <chrono>

#include "platform/pmdef.h"
#include "platform/pmerr.h"

// Element number for DosReadQueue: the first in queue order.
constexpr ULONG QUE_FIRST_ELEMENT = 0;
// Creation flags: first in, first out, no address conversion.
constexpr ULONG QUE_FIFO = 0;
// DosReadQueue waits for an element.
constexpr BOOL DCWW_WAIT = 0;
constexpr BOOL DCWW_NOWAIT = 1;

constexpr APIRET ERROR_QUE_DUPLICATE = 332;
constexpr APIRET ERROR_QUE_NAME_NOT_EXIST = 343;
constexpr APIRET ERROR_QUE_INVALID_HANDLE = 337;
constexpr APIRET ERROR_QUE_EMPTY = 342;
constexpr APIRET ERROR_QUE_NO_MEMORY = 341;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_BROKEN_PIPE = 109;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_ADDRESS = 487;

// Attribute bits that DosQueryMem reports for a queue block.
constexpr ULONG PAG_READ = 0x0001;
constexpr ULONG PAG_WRITE = 0x0002;
constexpr ULONG PAG_COMMIT = 0x0010;

// The largest block one element may carry (64 MiB). A sender that claims
// more loses its connection.
constexpr ULONG QueueBlockCap = 64u * 1024u * 1024u;

// The owner serves its senders in turns (DosReadQueue below). A turn
// delivers at most this many elements that belong to no file.
constexpr ULONG QueueTurnElementLimit = 16;
// The bounds of what one sender can cost the others (each also in
// docs/transfer-protocol.md):
// A sender whose file is open, or whose element has begun to arrive, and
// from which nothing arrives for this long while the owner waits for it is
// dropped as if it had hung up; outside a file, an element (the greeting
// included) must be complete this long after its first byte came.
constexpr std::chrono::seconds QueueStallLimit{60};
// While other senders wait, an open file must deliver at least
// QueueShareBytes bytes of data in every QueueShareWindow, or the owner
// ends it as cut short; data elements without bytes deliver nothing.
constexpr std::chrono::seconds QueueShareWindow{10};
constexpr ULONG QueueShareBytes = 256;
// Connections the owner takes in at once; further senders wait in the
// socket's listen backlog. A sender waiting there makes room: the oldest
// connection that has nothing waiting and has been connected for at least
// QueueIdleGrace is closed, so that idle connections cannot keep senders
// out.
constexpr ULONG QueueConnectionLimit = 512;
constexpr std::chrono::seconds QueueIdleGrace{2};
// The owner accepts a connection only while more than this many of the
// process's descriptors stay free (fewer for a low limit: a quarter of
// it), so that the window system and the rest of the process always have
// the descriptors they need.
constexpr ULONG QueueDescriptorReserve = 16;
// The owner reads a sender's bytes up to this many at a time.
constexpr ULONG QueueReadBytes = 64u * 1024u;

// What a read yields besides the block: the sender's process id and the
// request code (the element's data word); and, for the owner's replies,
// the sender's connection (never 0, never reused within the queue) and the
// number of the last file that connection announced (0 before its first).
struct REQUESTDATA {
    PID pid;
    ULONG ulData;
    ULONG connection;
    ULONG fileNumber;
};

// Owner side. DosCreateQueue fails with ERROR_QUE_DUPLICATE while another
// owner (in any process) holds the name, and leaves *queue untouched on any
// failure. It refuses (ERROR_ACCESS_DENIED, or ERROR_INVALID_PARAMETER for
// a socket path too long for a socket address) a queue directory that is
// not a real directory of the user's own with mode 0700, a lock file that
// is a symbolic link, not a regular file or not the user's, and anything
// but a socket at the socket path (a dead owner's socket is replaced).
// After a failure QueryLastFailure (pmerr.h) names the path and the reason,
// and for ERROR_QUE_DUPLICATE the holder's process id as far as its lock
// file tells. Only element 0 and no semaphore are supported.
//
// DosReadQueue yields one element: *data is null when the element has no
// block, else a block of the reader's own that DosFreeMem releases and whose
// true size DosQueryMem reports (the data length is the sender's word and
// may differ from it). A read on a closed queue, including one that was
// waiting when DosCloseQueue ran, fails with ERROR_QUE_INVALID_HANDLE and
// stores nothing.
//
// Senders are served in turns, so that the files of different senders
// never mix. A file is the elements from a sender's code 1 (ReqFileStart)
// up to and including its next code 6 or 7. While a sender's file is open,
// reads yield only that sender's elements; the other connections are not
// read at all. A turn delivers one file, together with the elements outside
// a file that its sender wrote before the code 1 (its code 8, say); a turn
// that opens no file ends once its sender has no byte waiting, or after
// QueueTurnElementLimit elements. The next turn goes to the next connection
// in the order they connected, round the list, that has bytes waiting. Each
// sender's elements keep their order. A sender that hangs up, breaks the
// wire rules or stalls (nothing for QueueStallLimit while the owner waits
// for it) in the middle of its file is dropped, and the read yields an
// element with code 6 (ReqEnd6), no block and that sender's process id in
// place of the end it never sent; elsewhere it is just dropped.
//
// With DCWW_WAIT the read waits until the next element in turn order is
// complete. With DCWW_NOWAIT it never waits: it yields the next element in
// turn order when it can be completed from bytes that have already arrived,
// and fails with ERROR_QUE_EMPTY at once otherwise. While a file is open,
// that is the next element of the file's sender only, whatever the other
// connections hold; so ERROR_QUE_EMPTY during a file means "no more of this
// file has arrived yet". Between files it is the next element of the first
// connection in turn order that has bytes waiting. The bytes of an element
// that has only partly arrived are kept, and the turn stays with its
// sender until it is complete. A NOWAIT read also takes in new connections
// and drops a sender whose stall limit has passed (yielding its code 6 as
// above).
APIRET DosCreateQueue(HQUEUE* queue, ULONG flags, const char* name);
APIRET DosReadQueue(HQUEUE queue, REQUESTDATA* request, ULONG* dataLength, void** data,
                    ULONG element, BOOL wait, BYTE* priority, HEV semaphore);
APIRET DosFreeMem(void* block);
// DosReadQueue with DCWW_WAIT that waits at most limit: ERROR_QUE_EMPTY
// once that has passed without the next element in turn order being
// complete (its bytes so far are kept, as for a read that does not wait).
APIRET ReadQueueWithin(HQUEUE queue, REQUESTDATA* request, ULONG* dataLength, void** data,
                       BYTE* priority, std::chrono::milliseconds limit);
// Replies to the sender of a connection that asked for replies (an element
// with code ReqReplies): writes one element (code, data word, and a block
// of length bytes at data, or none when data is null) on that connection
// without waiting. A sender that did not ask, has gone, or whose socket has
// no room for the whole reply gets nothing (ERROR_QUE_EMPTY): replies never
// hold the owner up. The owner itself tells such a sender when each of its
// files begins and when its end has been read (ReplyFileBegun,
// ReplyFileRead), and why it dropped a file it ended early (a verdict).
APIRET DosReplyQueue(HQUEUE queue, ULONG connection, ULONG code, ULONG dataWord, const void* data,
                     ULONG length);
// Size in bytes of a block that DosReadQueue yielded, and its attributes.
APIRET DosQueryMem(const void* block, ULONG* size, ULONG* flags);
APIRET DosCloseQueue(HQUEUE queue);

// Sender side. DosOpenQueue connects to the queue of a running owner of the
// same user (ERROR_QUE_NAME_NOT_EXIST when none runs); DosWriteQueue sends
// one element whose block is the dataLength bytes at data, or no block when
// data is null (ERROR_BROKEN_PIPE once the owner has gone or dropped the
// connection); DosCloseQueue on a sender's handle ends its connection.
APIRET DosOpenQueue(PID* owner, HQUEUE* queue, const char* name);
// The connecting step of DosOpenQueue, for a sender that writes the wire
// format itself: a socket connected to the owner and checked to be the
// user's, in blocking mode, nothing written yet. Results as DosOpenQueue's.
APIRET ConnectQueueSocket(const char* name, int* socketFd, PID* owner);
// True while the queue's lock file names a process that lives: an owner
// has taken the name and may not be listening yet (it is starting).
bool QueueOwnerStarting(const char* name);
// True when the queue's socket takes a connection (which is closed at
// once, unused), trying again for up to wait while an owner is starting.
bool QueueTakesSenders(const char* name, std::chrono::milliseconds wait);
APIRET DosWriteQueue(HQUEUE queue, ULONG request, ULONG dataLength, const void* data,
                     ULONG priority);
