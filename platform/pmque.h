// Queue service: a named first-in first-out queue between processes of the
// same user. The owner creates, reads and closes it; senders open it by name
// and write elements. Each element carries a request code, a data length and
// optionally a block, whose ownership passes to the reader (DosFreeMem).
// The wire format and the socket path rule are in docs/transfer-protocol.md.
#pragma once

#include "platform/pmdef.h"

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

// What a read yields besides the block: the sender's process id and the
// request code (the element's data word).
struct REQUESTDATA {
    PID pid;
    ULONG ulData;
};

// Owner side.
APIRET DosCreateQueue(HQUEUE* queue, ULONG flags, const char* name);
APIRET DosReadQueue(HQUEUE queue, REQUESTDATA* request, ULONG* dataLength, void** data,
                    ULONG element, BOOL wait, BYTE* priority, HEV semaphore);
APIRET DosFreeMem(void* block);
APIRET DosCloseQueue(HQUEUE queue);

// Sender side. DosOpenQueue connects to the queue of a running owner;
// DosWriteQueue sends one element, with no block when data is null;
// DosCloseQueue on a sender's handle ends its connection.
APIRET DosOpenQueue(PID* owner, HQUEUE* queue, const char* name);
APIRET DosWriteQueue(HQUEUE queue, ULONG request, ULONG dataLength, const void* data,
                     ULONG priority);
