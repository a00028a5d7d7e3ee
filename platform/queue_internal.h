// What the owner side and the sender side of the queue service share inside
// the platform layer: handle numbers, block allocation and closing a
// sender's handle. Not for the rest of the program.
#pragma once

#include "platform/pmque.h"

// A fresh queue handle, never 0, never reused within the process.
HQUEUE NewQueueHandle();

// A block of size bytes (0 allowed) that DosFreeMem releases and DosQueryMem
// measures; null when memory runs out.
BYTE* AllocateQueueBlock(ULONG size);

// Ends a sender's connection. ERROR_QUE_INVALID_HANDLE when the handle is not
// a sender's.
APIRET CloseSenderQueue(HQUEUE queue);
