// The decode worker: the viewer's second thread. It waits for each file
// announcement, keeps the files of JPEG names, clears the previous picture and
// runs one decoding run per file while its data arrives.
#pragma once

#include "platform/transfer_protocol.h"

// The thread body. Starts the dither threads, and returns once the transfer
// queue has been closed and they have been joined.
void DecodeWorker();

// Clears the picture state before a new file's run: imagePresent, then
// blockCounter, then the buffer (released under pictureLock) and its
// pointers.
void ClearPicture();

// What the last run comes to for its sender: shown whole; shown cut short
// or damaged, with its warning count ("N errors in JPEG-File"); or refused,
// with the reason, which for data that ended before the decoder had what it
// needed says what the file holds ("empty file", its only byte). Kind 0
// when closing the viewer ended the run: nothing is wrong with the file.
FileVerdict RunVerdict();

// Writes the run's report line to stderr, none after a clean run or one
// that closing the viewer ended: the verdict's text, prefixed with the
// program's and the file's name (escaped as EscapedName escapes it); and
// replies to the file's sender with the verdict.
void ReportRun(const char* fileName);
