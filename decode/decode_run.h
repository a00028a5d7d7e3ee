// One decoding run: libjpeg over the transfer that WaitForFile has just
// announced, input through QueueByteSource, output into the bitmap sink.
// A fatal decoder error ends only the run, through a non-local jump back
// into it (runJumpBuffer, runHooks in ViewerState).
#pragma once

#include <cstdio>

#include <jpeglib.h>

// Scans a run accepts before it gives up on a file (progressive files can
// hold any number of them, each a pass over the whole picture).
constexpr int DecodeScanLimit = 100;

// What the last run leaves for the worker's reporting: its success flag,
// the error record's warning counter when it ended, and the code and text
// of its fatal error (0 and empty after a success). Worker only.
struct DecodeRunReport {
    int succeeded;
    long warningCount;
    int errorCode;
    char errorText[JMSG_LENGTH_MAX];
};
inline DecodeRunReport runReport;

// Decodes the announced transfer. 1 when the picture was decoded through
// its end, 0 when the run ended through DecodeErrorExit.
int DecodeRun();

// The operations the run hands to the decoder.
void DecodeErrorExit(j_common_ptr decoder);
void DecodeMessage(j_common_ptr decoder);
void SelectDecodeOptions(j_decompress_ptr decoder);
