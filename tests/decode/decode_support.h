// Test support shared by the decoding tests: the picture the worker left
// compared with djpeg's, a file decoded on the test thread the way the
// worker decodes it, and files whose frame claims another size.
#pragma once

#include <cstddef>
#include <string>

#include "tests/decode/window_harness.h"
#include "tests/support/jpeg_fixtures.h"
#include "tests/support/transfer_feeder.h"

// Expects imageBuffer to hold exactly djpeg's palette and indexes.
void ExpectPictureMatches(const ReferenceBitmap& reference, const std::string& what);

// Expects imageBuffer to hold a true-colour picture of exactly the
// reference's pels: the picture's own width (no padding), 4 bytes a pel,
// blue, green, red.
void ExpectColourPictureMatches(const ReferenceColours& reference, const std::string& what);

// How many dither threads DecodeOnThisThread runs its decode with; -1 for
// as many as the worker starts.
inline int decodeDitherThreads = -1;

// Sends the elements, then does on this thread what the worker does for one
// announcement: wait, test the extension, clear, run (with the dither
// threads beside it), report. Returns the
// run's result, or -1 when the file was skipped.
int DecodeOnThisThread(TransferFeeder& feeder, std::vector<FeedElement> elements);

// Releases whatever picture the last run left.
void ReleaseLastPicture();

// Waits until the worker has read every element sent so far: a sender
// window element sent behind them is seen only by the worker's next wait
// for a file, after the runs before it have ended.
void SettleWorker(TestWindows& windows, TransferFeeder& feeder);

// Closes the queue once every send is written and waits for the worker to
// end its loop.
void StopWorker(TestWindows& windows, TransferFeeder& feeder, WorkerThread& worker);
