// Test support for the decoding tests.
#include "tests/decode/decode_support.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "decode/decode_run.h"
#include "decode/decode_worker.h"
#include "decode/dither_stage.h"
#include "transfer/transfer_stream.h"
#include "viewer/viewer_state.h"

// Compares the picture held in the global viewerState with a reference, and drives decodes either
// on the calling thread or through the worker. Both comparisons check presence, buffer and
// dimensions with ASSERT before reading bytes, then count mismatches so that a wrong picture gives
// one failure instead of thousands. An ASSERT leaves only the comparison function, so the calling
// test runs on. The worker helpers keep pumping this thread's windows while they wait.
void ExpectPictureMatches(const ReferenceBitmap& reference, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(viewerState.imagePresent.load(), 1);
    ASSERT_NE(viewerState.imageBuffer.load(), nullptr);
    // The width is checked against the padded row length, so the loop below compares padding bytes
    // too.
    ASSERT_EQ(viewerState.imageWidth.load(), static_cast<std::uint32_t>(reference.rowStride));
    ASSERT_EQ(viewerState.imageHeight.load(), reference.height);
    // The palette takes bytes 64 to 1087 of the buffer and the indexes start at 1088.
    const std::uint8_t* palette = viewerState.imageBuffer.load() + 64;
    EXPECT_EQ(Bytes(palette, palette + 1024), reference.palette) << "palette";
    const std::uint8_t* pixels = palette + 1024;
    std::size_t size = static_cast<std::size_t>(reference.rowStride) * reference.height;
    std::size_t differing = 0;
    // Starting at size, one past the last index, lets std::min keep the lowest mismatch.
    std::size_t first = size;
    for (std::size_t i = 0; i < size; ++i) {
        if (pixels[i] != reference.pixels[i]) {
            ++differing;
            first = std::min(first, i);
        }
    }
    EXPECT_EQ(differing, 0u) << "first differing index byte at " << first;
}

void ExpectColourPictureMatches(const ReferenceColours& reference, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(viewerState.imagePresent.load(), 1);
    ASSERT_NE(viewerState.imageBuffer.load(), nullptr);
    ASSERT_EQ(viewerState.pictureFormat, PictureFormat::Color32);
    ASSERT_EQ(viewerState.imageWidth.load(), static_cast<std::uint32_t>(reference.width));
    ASSERT_EQ(viewerState.imageHeight.load(), static_cast<std::uint32_t>(reference.height));
    ASSERT_EQ(viewerState.rowBytes, std::size_t{4} * static_cast<std::size_t>(reference.width));
    // Without a palette the pixels follow directly at byte 64.
    ASSERT_EQ(viewerState.paletteArea, nullptr);
    ASSERT_EQ(viewerState.pixelArea.load(), viewerState.imageBuffer.load() + 64);
    const std::uint8_t* pixels = viewerState.pixelArea;
    std::size_t differing = 0;
    std::size_t first = 0;
    auto width = static_cast<std::size_t>(reference.width);
    auto height = static_cast<std::size_t>(reference.height);
    for (std::size_t y = 0; y < height; ++y) {
        // The buffer's rows are bottom-up.
        const std::uint8_t* row = pixels + viewerState.rowBytes * (height - 1 - y);
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t* want = &reference.rgb[3 * (y * width + x)];
            const std::uint8_t* got = row + 4 * x;
            // The reference stores red first and the buffer blue first, so the ends are compared
            // crosswise; the fourth byte is not checked.
            if (got[0] != want[2] || got[1] != want[1] || got[2] != want[0]) {
                if (differing++ == 0) {
                    first = y * width + x;
                }
            }
        }
    }
    // The pel number splits into x,y: with width 100, pel 250 prints as 50,2.
    EXPECT_EQ(differing, 0u) << "first differing pel at " << first % width << "," << first / width;
}

int DecodeOnThisThread(TransferFeeder& feeder, std::vector<FeedElement> elements)
{
    feeder.Send(std::move(elements));
    if (!WaitForFile(viewerState.queueHandle, ReqFileStart)) {
        ADD_FAILURE() << "queue closed";
        return 0;
    }
    // A skipped file returns before ClearPicture, so an earlier picture stays in place.
    if (!IsJpegExtension(viewerState.fileExtension)) {
        return -1;
    }
    ClearPicture();
    // The dither threads, as the worker has them.
    StartDitherThreads(decodeDitherThreads < 0 ? DitherThreadsWanted() : decodeDitherThreads);
    int succeeded = DecodeRun();
    StopDitherThreads();
    ReportRun("test.jpg");
    return succeeded;
}

void ReleaseLastPicture()
{
    ClearPicture();
}

void SettleWorker(TestWindows& windows, TransferFeeder& feeder)
{
    static HWND lastMark = 0x100;
    // A new value for each call, 0x101 first, keeps a mark left by an earlier call from ending the
    // wait early.
    HWND mark = ++lastMark;
    feeder.Send({SenderWindowElement(mark)});
    windows.PumpUntil([mark] { return viewerState.senderWindow.load() == mark; });
}

void StopWorker(TestWindows& windows, TransferFeeder& feeder, WorkerThread& worker)
{
    // A sender may wait for the worker, which may wait for this thread.
    windows.PumpUntil([&feeder] { return feeder.Idle(); });
    feeder.Drain();
    // The close must precede Join, since it is what ends the worker's loop.
    feeder.CloseQueue();
    worker.Join();
}

