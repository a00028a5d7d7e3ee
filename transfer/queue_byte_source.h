// QueueByteSource: the data source through which libjpeg reads a transfer.
// It refills the decoder's input buffer 4096 bytes at a time from the
// transfer stream (ReadBlock) and never suspends: when the data has ended
// it raises libjpeg's premature-end warning and supplies an end-of-image
// marker, so the decoder finishes the picture with what it has. When the
// transfer queue was closed (shutdown), a refill that finds no data ends
// the run through the error exit instead. What it saw of the file's start
// and end stays in sourceReport for the worker's report after the run.
//
// Assumes the worker has returned from WaitForFile with an accepted file,
// and that the decoder's error record was set up before the first refill.
#pragma once

#include <cstdio>

#include <jpeglib.h>

constexpr int QueuePutBackRoom = 4;
constexpr int QueueRefillSize = 4096;

// The source manager as the decoder holds it; its buffer lives in the
// decoder's permanent pool and goes with the decoder's memory.
struct QueueByteSource {
    jpeg_source_mgr manager;
    JOCTET* bufferStart;  // QueuePutBackRoom + QueueRefillSize bytes
    JOCTET* dataArea;     // bufferStart + QueuePutBackRoom
};

// What the source saw of the current file, kept apart from the source (which
// goes with the decoder's memory) for the worker's report after the run:
// the file's first bytes as they arrived (leadCount of them, at most 2), and
// whether a refill found the data ended, so that the decoder was handed the
// supplied end marker in place of bytes the file does not have. Reset when
// the source is installed; worker only.
struct QueueSourceReport {
    JOCTET leadBytes[2];
    int leadCount;
    bool endSupplied;
};
inline QueueSourceReport sourceReport;

// Installs the source in a decoder that was created with
// jpeg_create_decompress; bytes available start at 0, sourceReport is
// cleared.
void UseQueueByteSource(j_decompress_ptr decoder);

boolean FillInput(j_decompress_ptr decoder);
void SkipInput(j_decompress_ptr decoder, long count);
