// QueueByteSource: the data source through which libjpeg reads a transfer.
// It refills the decoder's input buffer 4096 bytes at a time from the
// transfer stream (ReadBlock). A run that shows a picture before all of it
// has arrived (a multi-scan file) switches it to take only what has
// arrived: either waiting in a refill only when nothing has, or suspending
// the decoder where the data it holds ends, so that the run gets control
// back and adds the input itself (LoadArrivedInput). When the data has
// ended a refill raises libjpeg's premature-end warning and supplies an
// end-of-image marker, so the decoder finishes the picture with what it
// has. When the transfer queue was closed (shutdown), a refill that finds
// no data ends the run through the error exit instead. What it saw of the
// file's start and end stays in sourceReport for the worker's report after
// the run.
//
// Assumes the worker has returned from WaitForFile with an accepted file,
// and that the decoder's error record was set up before the first refill.
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

constexpr int QueuePutBackRoom = 4;
constexpr int QueueRefillSize = 4096;
// The most a suspended decoder may need to hold at once: it reads a marker
// segment (at most 65537 bytes) or the coded data of one MCU whole.
constexpr std::uint32_t QueueLoadLimit = 128 * 1024;

// How the decoder gets its input.
enum class RefillMode {
    // A refill waits until QueueRefillSize bytes have arrived or the data
    // has ended: the decoder goes on in steps of 4096 bytes. The mode of
    // every run's start.
    WholeRefill,
    // A refill takes the data that has already arrived, up to
    // QueueRefillSize bytes, and waits for the next element only when
    // there is none. For a decoder that cannot suspend (arithmetic coding).
    ArrivedData,
    // A refill suspends the decoder (libjpeg backs up to where the unit it
    // was reading began); the run then adds what has arrived with
    // LoadArrivedInput and calls the decoder again. A skip that goes past
    // the buffer is finished by the next load. Once the data has ended the
    // source goes back to WholeRefill, whose refills supply the end marker.
    Suspending,
};

// The source manager as the decoder holds it; its buffer lives in the
// decoder's permanent pool and goes with the decoder's memory.
struct QueueByteSource {
    jpeg_source_mgr manager;
    JOCTET* bufferStart;     // QueuePutBackRoom + capacity bytes
    JOCTET* dataArea;        // bufferStart + QueuePutBackRoom
    std::uint32_t capacity;  // QueueRefillSize, more once a suspended decoder needed it
    RefillMode refillMode;
    unsigned long skipLeft;  // bytes a skip still passes over (Suspending)
};

// What the source saw of the current file, kept apart from the source (which
// goes with the decoder's memory) for the worker's report after the run:
// the file's first bytes as they arrived (leadCount of them, at most 2), and
// whether a refill found the data ended, so that the decoder was handed the
// supplied end marker in place of bytes the file does not have. The first
// bytes always come through a whole refill (a run takes arrived data only
// once it has read the header). Reset when the source is installed; worker
// only.
struct QueueSourceReport {
    JOCTET leadBytes[2];
    int leadCount;
    bool endSupplied;
};
inline QueueSourceReport sourceReport;

// Installs the source in a decoder that was created with
// jpeg_create_decompress; bytes available start at 0, refills are whole,
// sourceReport is cleared.
void UseQueueByteSource(j_decompress_ptr decoder);

// Sets how the following refills get their data.
void SetRefillMode(j_decompress_ptr decoder, RefillMode mode);

// After the decoder has suspended (RefillMode::Suspending): keeps the bytes
// it has not consumed, from the point it backed up to, at the start of the
// buffer, and adds what has arrived behind them (finishing a skip first).
// With wait, it waits for the next element when nothing has arrived.
// Returns true when the decoder can go on: new data, or the end of the
// data (the source then refills as at the end of any run). False only
// without wait, when nothing has arrived. Ends the run through the error
// exit when the decoder needs more than QueueLoadLimit bytes at once.
bool LoadArrivedInput(j_decompress_ptr decoder, bool wait);

boolean FillInput(j_decompress_ptr decoder);
void SkipInput(j_decompress_ptr decoder, long count);
