// The decode worker: the viewer's second thread. It waits for each file
// announcement, keeps the ".jpg" files, clears the previous picture and
// runs one decoding run per file while its data arrives.
#pragma once

// The thread body. Starts the dither threads, and returns once the transfer
// queue has been closed and they have been joined.
void DecodeWorker();

// True when an announced extension names a JPEG file: ".jpg" in any case,
// compared as whole strings.
bool IsJpegExtension(const char* extension);

// Clears the picture state before a new file's run: imagePresent, then
// blockCounter, then the buffer (released under pictureLock) and its
// pointers.
void ClearPicture();

// Writes the run's report line to stderr, none after a clean run or one
// that closing the viewer ended: the reason of a refusal, or what the file
// holds when its data ended before the decoder had what it needed ("empty
// file", its only byte), or the warning count of a damaged or cut file;
// prefixed with the program's and the file's name (escaped as EscapedName
// escapes it).
void ReportRun(const char* fileName);
