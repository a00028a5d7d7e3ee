// One decoding run: libjpeg over the transfer that WaitForFile has just
// announced, input through QueueByteSource, output into the bitmap sink.
// A fatal decoder error ends only the run, through a non-local jump back
// into it (runJumpBuffer, runHooks in ViewerState).
//
// A single-scan file is decoded in one output pass while it arrives. A file
// with several scans (progressive, or sequential with a scan per component)
// is decoded in libjpeg's buffered-image mode: the picture begins once the
// header has been read, each scan is added to the coefficient buffer as its
// data arrives, and whenever the data that has arrived is used up the
// newest completed scan is shown in an interim pass (with libjpeg's block
// smoothing, which softens the blocks of a coarse scan); the final pass,
// after the end of the file, uses the settings of a single-pass decode and
// so gives the same picture.
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// Scans a run accepts before it gives up on a file (progressive files can
// hold any number of them, each a pass over the whole picture).
constexpr int DecodeScanLimit = 100;

// The largest coefficient buffer a multi-scan file may need when JPEGMEM
// sets no limit of its own; checked before the decoder allocates it.
constexpr std::uint64_t MaxCoefficientBufferSize = std::uint64_t{1} << 30;

// Whether multi-scan files are shown scan by scan while they arrive. When
// false they are decoded as single-scan ones are, in one pass after their
// last scan. On in the viewer; a reference for tests and benchmarks. Worker
// only.
inline bool scanPassesEnabled = true;

// What the last run leaves for the worker's reporting: its success flag,
// the error record's warning counter when it ended, the code and text of
// its fatal error (0 and empty after a success) and the output passes it
// began (1 for a picture decoded in one pass). Worker only.
struct DecodeRunReport {
    int succeeded;
    long warningCount;
    int errorCode;
    int passCount;
    char errorText[JMSG_LENGTH_MAX];
};
inline DecodeRunReport runReport;

// Decodes the announced transfer. 1 when the picture was decoded through
// its end, 0 when the run ended through DecodeErrorExit.
int DecodeRun();

// Ends the run through the error exit when a multi-scan file's coefficient
// buffer would be over the limit (JPEGMEM's, else MaxCoefficientBufferSize);
// returns otherwise. Called after jpeg_read_header.
void CheckCoefficientLimit(j_decompress_ptr decoder);

// The operations the run hands to the decoder.
void DecodeErrorExit(j_common_ptr decoder);
void DecodeMessage(j_common_ptr decoder);
void SelectDecodeOptions(j_decompress_ptr decoder);
