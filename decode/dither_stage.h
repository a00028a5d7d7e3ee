// The dither beside the decoder: our one-pass Floyd–Steinberg dither
// (decode/dither.h) on threads of its own, fed with the decoder's
// full-colour or grey rows, so that decoding and dithering overlap. The
// dithered rows go into the picture through the bitmap sink (PutPelRows),
// in the decoder's groups, with the repaint pace checked after each.
//
// The decoder hands over its row groups through a ring of about DitherRingPels
// pels that lives outside libjpeg's memory pools (an error exit releases
// those while the dither may still read), one ring per run. The dither
// threads are persistent: the decode worker starts them when it starts and
// stops them when its loop ends; a run started without them (none could be
// started, or a caller that runs DecodeRun on its own) dithers each group
// on the decoder's thread as it is handed over, with the same result.
//
// With two threads, a colour run is a pipeline of two stages over the same
// groups: the first dithers red and green, the second blue (the map is the
// product of per-component scales, so each component's diffusion is its
// own), then puts the rows. Grey runs, and colour runs with one thread,
// have one stage that does all.
//
// Who calls what: StartDitherThreads and StopDitherThreads by the worker
// (or a test or benchmark standing in for it), around its loop. The run's
// calls (OpenDitherRun to CloseDitherRun) on the decoding thread, in that
// order, one run at a time; every call but CloseDitherRun may be left by
// libjpeg's error exit around it, never from inside it. Nothing here has a
// destructor that a non-local jump could skip.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "decode/dither.h"

// Pels the ring holds, about: 3 MB of samples for a colour run, 1 MB for a
// grey one (and as many index bytes). A ring holds at least two of the
// decoder's row groups, whatever the width, and otherwise no more rows
// than the picture has.
constexpr std::size_t DitherRingPels = std::size_t{1} << 20;

// The pels of the ring of the runs opened from now on. Tests make it small,
// so that the ring wraps and both sides wait on it, down to two row groups.
inline std::atomic<std::size_t> ditherRingPels{DitherRingPels};

// The most dither threads, and stages of a run.
constexpr int DitherMaxStages = 2;

// What a group of rows carries besides its samples.
enum DitherGroupMark : unsigned {
    DitherStartsPass = 1,           // first group of an output pass: the dither starts afresh
    DitherBeginsPicturePass = 2,    // ... and the sink's BeginPicturePass comes before it
    DitherEndsInterimPass = 4,      // last group of an interim pass: EndPicturePass after it
};

// How many dither threads the machine is given: two where there are cores
// enough to run them beside the decoder, else one.
int DitherThreadsWanted();

// Starts count persistent dither threads (at most DitherMaxStages), unless
// threads run already. Returns how many run; 0 when none could be started,
// and runs then dither inline.
int StartDitherThreads(int count = DitherThreadsWanted());

// Waits until the threads have dithered what they were handed, then ends
// and joins them. No run may be open.
void StopDitherThreads();

// How many dither threads run (0 to DitherMaxStages).
int DitherThreadCount();

// The rows of the ring of the run opened last (0 before the first), for
// tests.
std::size_t DitherRingRows();

// Sets up the run's dither for the decoder's output size and colour space
// (grey or RGB), after jpeg_start_decompress: the map, the ring, the
// stages. Ends the run through the error exit when its memory cannot be
// had.
void OpenDitherRun(j_decompress_ptr decoder);

// The run's colour map, as libjpeg hands over its own (valid once the run
// is open).
DitherMap* DitherRunMap();

// Room in the ring for rowCount rows (at most one of the decoder's row
// groups), waiting for the dither to free it: the rows to decode into.
JSAMPARRAY ReserveDitherRows(int rowCount);

// Hands over the first rowCount rows of the last reservation, decoded, with
// the group's marks.
void HandOverDitherRows(int rowCount, unsigned marks);

// Wakes the dither for what has been handed over and not yet taken: for a
// decoder about to wait (for data, for room, or for the end).
void FlushDitherRows();

// Ends the run's dither: waits until every row handed over is in the
// picture, then releases the ring. After a success and after an error
// exit alike; a run that was never opened changes nothing.
void CloseDitherRun();
