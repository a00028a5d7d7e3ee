// QueueByteSource: the data source through which libjpeg reads a transfer.
// It refills the decoder's input buffer 4096 bytes at a time from the
// transfer stream (ReadBlock), or, once the run asks for it, with whatever
// has arrived (up to 4096 bytes, waiting only when nothing has). It never
// suspends: when the data has ended
// it raises libjpeg's premature-end warning and supplies an end-of-image
// marker, so the decoder finishes the picture with what it has. When the
// transfer queue was closed (shutdown), a refill that finds no data ends
// the run through the error exit instead.
//
// Assumes the worker has returned from WaitForFile with an accepted file,
// and that the decoder's error record was set up before the first refill.
#pragma once

#include <cstdio>

#include <jpeglib.h>

constexpr int QueuePutBackRoom = 4;
constexpr int QueueRefillSize = 4096;

// How a refill waits for the transfer.
enum class RefillMode {
    // Until QueueRefillSize bytes have arrived or the data has ended: the
    // decoder goes on in steps of 4096 bytes. The mode of every run's start.
    WholeRefill,
    // Until anything has arrived: a refill takes the data that is already
    // there, up to QueueRefillSize bytes, and waits for the next element
    // only when there is none. For a decoder that shows what has arrived
    // before the rest follows (a multi-scan file's scans).
    ArrivedData,
};

// The source manager as the decoder holds it; its buffer lives in the
// decoder's permanent pool and goes with the decoder's memory.
struct QueueByteSource {
    jpeg_source_mgr manager;
    JOCTET* bufferStart;  // QueuePutBackRoom + QueueRefillSize bytes
    JOCTET* dataArea;     // bufferStart + QueuePutBackRoom
    RefillMode refillMode;
};

// Installs the source in a decoder that was created with
// jpeg_create_decompress; bytes available start at 0, refills are whole.
void UseQueueByteSource(j_decompress_ptr decoder);

// Sets how the following refills wait.
void SetRefillMode(j_decompress_ptr decoder, RefillMode mode);

boolean FillInput(j_decompress_ptr decoder);
void SkipInput(j_decompress_ptr decoder, long count);
