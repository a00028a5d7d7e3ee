// Multi-scan files shown scan by scan while they arrive: the passes and what
// each shows, with the data held back at chosen points (the queue stays
// open, the worker waits in it), no passes for scans that data already
// waiting supersedes, and pictures equal to the single-pass decode's.
//
// The run's repaint requests are seen through the platform's watcher of
// WinInvalidateRect; with the refresh pace out of reach, the only requests
// during a run are the one that clears the window when the picture begins
// (before any rows), those that end its interim passes, and the worker's
// one after the run, whatever its end.
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "decode/decode_run.h"
#include "decode/decode_worker.h"
#include "platform/pmseam.h"
#include "tests/decode/decode_support.h"
#include "tests/decode/window_harness.h"
#include "platform/transfer_protocol.h"
#include "transfer/queue_byte_source.h"
#include "viewer/viewer_state.h"

namespace {

// Repaint requests for a picture with rows in it (the passes' and the
// worker's after the run), and what every request found: whether a picture
// was present, and how many of its rows had been written.
std::atomic<int> repaintRequests{0};
struct RequestSeen {
    int present;
    std::size_t rows;
};
std::mutex requestsLock;
std::vector<RequestSeen> requestsSeen;

// The platform's watcher of repaint requests, on the thread that asks:
// the worker or the dither thread, neither holding pictureLock.
void CountRepaintRequest(HWND window, const RECTL*, BOOL)
{
    if (window != viewerState.clientWindow) {
        return;
    }
    RequestSeen seen{};
    {
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        seen.present = viewerState.imagePresent.load();
        if (seen.present == 1) {
            seen.rows = static_cast<std::size_t>(viewerState.rowCursor);
        }
    }
    if (seen.rows > 0) {
        ++repaintRequests;
    }
    std::lock_guard<std::mutex> hold(requestsLock);
    requestsSeen.push_back(seen);
}

std::vector<RequestSeen> TakeRequestsSeen()
{
    std::lock_guard<std::mutex> hold(requestsLock);
    std::vector<RequestSeen> seen;
    seen.swap(requestsSeen);
    return seen;
}

}  // namespace

namespace {

// Where each scan of a file ends: the offset of the marker that follows its
// coded data. Until that marker's two bytes have arrived a decoder cannot
// tell that the scan is complete.
std::vector<std::size_t> ScanEnds(const Bytes& jpeg)
{
    std::vector<std::size_t> ends;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        int marker = jpeg[at + 1];
        if (marker == 0xD9) {
            break;
        }
        std::size_t length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
        at += 2 + length;
        if (marker == 0xDA) {
            // Coded data: 0xFF is followed by 0 (stuffing) or a restart
            // marker until the next marker.
            while (at + 1 < jpeg.size() &&
                   !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] < 0xD0 || jpeg[at + 1] > 0xD7))) {
                ++at;
            }
            ends.push_back(at);
        }
    }
    return ends;
}

// Where the coded data of scan number (1 on) begins: just after its SOS
// header.
std::size_t ScanDataStart(const Bytes& jpeg, int number)
{
    std::size_t at = 2;
    int scans = 0;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF || jpeg[at + 1] == 0 || (jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7)) {
            ++at;
            continue;
        }
        int marker = jpeg[at + 1];
        std::size_t length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
        at += 2 + length;
        if (marker == 0xDA && ++scans == number) {
            return at;
        }
    }
    throw std::runtime_error("no such scan");
}

Bytes Prefix(const Bytes& jpeg, std::size_t length)
{
    return Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(length));
}

Bytes Slice(const Bytes& jpeg, std::size_t from, std::size_t to)
{
    return Bytes(jpeg.begin() + static_cast<long>(from), jpeg.begin() + static_cast<long>(to));
}

void FailDecode(j_common_ptr info)
{
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    throw std::runtime_error(text);
}

// A memory source that suspends where the bytes end, as the viewer's
// decoder waits where the data that has arrived ends.
struct SuspendingSource {
    jpeg_source_mgr manager;
};

void NoSourceWork(j_decompress_ptr) {}
boolean SuspendAtTheEnd(j_decompress_ptr) { return FALSE; }
void SkipWithinTheBytes(j_decompress_ptr decoder, long count)
{
    std::size_t skip = std::min(static_cast<std::size_t>(std::max(count, 0L)), decoder->src->bytes_in_buffer);
    decoder->src->next_input_byte += skip;
    decoder->src->bytes_in_buffer -= skip;
}

// libjpeg in memory in buffered-image mode, with the run's options, over
// the bytes that the viewer has received when it makes a pass: it reads
// them all, then makes the pass over scan with block smoothing on or off,
// laid out as imageBuffer lays out palette and rows.
ReferenceBitmap ReferencePass(const Bytes& received, bool grey, int scan, bool smoothing)
{
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    errors.error_exit = FailDecode;
    errors.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&decoder);
    SuspendingSource source{{received.data(), received.size(), NoSourceWork, SuspendAtTheEnd,
                             SkipWithinTheBytes, jpeg_resync_to_restart, NoSourceWork}};
    decoder.src = &source.manager;
    if (jpeg_read_header(&decoder, TRUE) != JPEG_HEADER_OK) {
        throw std::runtime_error("no header in the bytes");
    }
    decoder.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    decoder.quantize_colors = TRUE;
    decoder.desired_number_of_colors = 256;
    decoder.two_pass_quantize = FALSE;
    decoder.dither_mode = JDITHER_FS;
    decoder.do_block_smoothing = FALSE;
    decoder.buffered_image = TRUE;
    jpeg_start_decompress(&decoder);
    int status;
    do {
        status = jpeg_consume_input(&decoder);
    } while (status != JPEG_SUSPENDED && status != JPEG_REACHED_EOI);
    decoder.do_block_smoothing = smoothing ? TRUE : FALSE;
    jpeg_start_output(&decoder, scan);

    ReferenceBitmap reference;
    reference.width = static_cast<int>(decoder.output_width);
    reference.height = static_cast<int>(decoder.output_height);
    reference.rowStride = (reference.width + 3) & ~3;
    reference.palette.assign(1024, 0);
    for (int i = 0; i < decoder.actual_number_of_colors; ++i) {
        for (int c = 0; c < 3; ++c) {
            reference.palette[static_cast<std::size_t>(i) * 4 + static_cast<std::size_t>(c)] =
                decoder.colormap[grey ? 0 : 2 - c][i];
        }
    }
    std::size_t stride = static_cast<std::size_t>(reference.rowStride);
    reference.pixels.assign(stride * static_cast<std::size_t>(reference.height), 0);
    while (decoder.output_scanline < decoder.output_height) {
        std::size_t row = static_cast<std::size_t>(reference.height) - 1 - decoder.output_scanline;
        JSAMPROW target = &reference.pixels[row * stride];
        if (jpeg_read_scanlines(&decoder, &target, 1) != 1) {
            throw std::runtime_error("the scan is not complete in the bytes");
        }
    }
    jpeg_destroy_decompress(&decoder);
    return reference;
}

// The picture that the last run left, as a reference to compare another
// run's with.
ReferenceBitmap CurrentPicture()
{
    std::lock_guard<std::mutex> hold(viewerState.pictureLock);
    ReferenceBitmap picture;
    picture.rowStride = static_cast<int>(viewerState.imageWidth.load());
    picture.height = viewerState.imageHeight;
    picture.width = picture.rowStride;
    if (viewerState.imageBuffer.load() == nullptr) {
        return picture;
    }
    const std::uint8_t* palette = viewerState.paletteArea;
    picture.palette.assign(palette, palette + 1024);
    const std::uint8_t* pixels = viewerState.pixelArea;
    picture.pixels.assign(pixels, pixels + static_cast<std::size_t>(picture.rowStride) * picture.height);
    return picture;
}

// Every row of the buffer written since it was laid out: a fresh buffer is
// all zeros, and no row of the fixtures' pictures is (their colours are
// gradients with noise, never black across a whole row).
bool EveryRowWritten()
{
    std::lock_guard<std::mutex> hold(viewerState.pictureLock);
    if (viewerState.imagePresent.load() != 1 || viewerState.rowCursor != static_cast<std::int32_t>(viewerState.decodedHeight)) {
        return false;
    }
    std::size_t stride = viewerState.rowBytes;
    const std::uint8_t* pixels = viewerState.pixelArea;
    for (std::size_t row = 0; row < viewerState.imageHeight; ++row) {
        const std::uint8_t* start = pixels + row * stride;
        bool written = false;
        for (std::size_t x = 0; x < stride && !written; ++x) {
            written = start[x] != 0;
        }
        if (!written) {
            return false;
        }
    }
    return true;
}

std::vector<FeedElement> DataElements(const Bytes& data, std::size_t chunkSize)
{
    std::vector<FeedElement> elements;
    for (std::size_t at = 0; at < data.size(); at += chunkSize) {
        std::size_t length = std::min(chunkSize, data.size() - at);
        elements.push_back({ReqData, Slice(data, at, at + length), true});
    }
    return elements;
}

class ScanPasses : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewerState.settings.paletteSetting = CmdPmPalette;
        // Out of reach for blockCounter: no repaint requests by the pace.
        viewerState.settings.refreshSetting = 32767;
        scanPassesEnabled = true;
        repaintRequests = 0;
        WatchInvalidateRect(CountRepaintRequest);
    }
    void TearDown() override
    {
        WatchInvalidateRect(nullptr);
        scanPassesEnabled = true;
        ReleaseLastPicture();
    }

    // Waits until the worker has ended count interim passes.
    void WaitForPasses(int count)
    {
        windows.PumpUntil([count] { return repaintRequests.load() >= count; });
    }

    TestWindows windows;
    TransferFeeder feeder;
};

// The worker, with the transfer held back at chosen points.
class ScanPassesThroughWorker : public ScanPasses {
protected:
    void TearDown() override
    {
        StopWorker(windows, feeder, worker);
        ScanPasses::TearDown();
    }

    WorkerThread worker{windows};
};

TEST_F(ScanPassesThroughWorker, FirstScanAloneShowsTheWholePicture)
{
    Bytes jpeg = MakeJpeg(JpegKind::Progressive, 640, 480);
    std::vector<std::size_t> ends = ScanEnds(jpeg);
    ASSERT_GE(ends.size(), 2u);
    // The header is read from the first refill of 4096 bytes, as for any
    // file; the first scan ends beyond it.
    std::size_t firstScan = ends[0] + 2;
    ASSERT_GT(firstScan, static_cast<std::size_t>(QueueRefillSize));

    feeder.Send(TransferElements("C:\\IN\\FIRST.JPG", Prefix(jpeg, firstScan), 512, false));
    WaitForPasses(1);
    EXPECT_TRUE(EveryRowWritten());
    EXPECT_EQ(std::string(viewerState.titleText), "FIRST.JPG 640x480x256");
    ExpectPictureMatches(ReferencePass(Prefix(jpeg, firstScan), false, 1, false),
                         "the first scan, coarse");

    feeder.Send(DataElements(Slice(jpeg, firstScan, jpeg.size()), 512));
    feeder.Send({EndElement()});
    SettleWorker(windows, feeder);
    EXPECT_EQ(runReport.succeeded, 1) << runReport.errorText;
    EXPECT_EQ(runReport.warningCount, 0);
    ExpectPictureMatches(RunDjpeg(jpeg, false), "the whole file");
}

TEST_F(ScanPassesThroughWorker, EachPassShowsTheNewestCompletedScan)
{
    for (bool grey : {false, true}) {
        SCOPED_TRACE(grey ? "Mono Palette" : "PM Palette");
        viewerState.settings.paletteSetting = grey ? CmdMonoPalette : CmdPmPalette;
        repaintRequests = 0;
        Bytes jpeg = MakeJpeg(JpegKind::Progressive, 640, 480);
        std::vector<std::size_t> ends = ScanEnds(jpeg);
        ASSERT_GE(ends.size(), 5u);

        // Scan 1 and the marker behind it: between scans, shown as it is.
        std::size_t first = ends[0] + 2;
        feeder.Send(TransferElements("steps.jpg", Prefix(jpeg, first), 1000, false));
        WaitForPasses(1);
        ExpectPictureMatches(ReferencePass(Prefix(jpeg, first), grey, 1, false), "scan 1");

        // Scans 2 and 3 and the header of scan 4 in one element: no pass
        // for scan 2; scan 3 with block smoothing, the input being on scan 4.
        std::size_t fourth = ScanDataStart(jpeg, 4);
        feeder.Send({{ReqData, Slice(jpeg, first, fourth), true}});
        WaitForPasses(2);
        ExpectPictureMatches(ReferencePass(Prefix(jpeg, fourth), grey, 3, true),
                             "scan 3 after scan 1");

        feeder.Send(DataElements(Slice(jpeg, fourth, jpeg.size()), 1000));
        feeder.Send({EndElement()});
        SettleWorker(windows, feeder);
        EXPECT_EQ(runReport.succeeded, 1) << runReport.errorText;
        EXPECT_GE(runReport.passCount, 3);
        ExpectPictureMatches(RunDjpeg(jpeg, grey), "the whole file");
    }
}

TEST_F(ScanPassesThroughWorker, SequentialScansPerComponent)
{
    // One scan per component: the picture shows the luminance first.
    Bytes jpeg = MakeJpeg(JpegKind::NonInterleaved, 640, 480);
    std::vector<std::size_t> ends = ScanEnds(jpeg);
    ASSERT_EQ(ends.size(), 3u);
    feeder.Send(TransferElements("three.jpg", Prefix(jpeg, ends[0] + 2), 1000, false));
    WaitForPasses(1);
    EXPECT_TRUE(EveryRowWritten());
    ExpectPictureMatches(ReferencePass(Prefix(jpeg, ends[0] + 2), false, 1, false), "scan 1");
    feeder.Send(DataElements(Slice(jpeg, ends[0] + 2, jpeg.size()), 1000));
    feeder.Send({EndElement()});
    SettleWorker(windows, feeder);
    ExpectPictureMatches(RunDjpeg(jpeg, false), "the whole file");
}

TEST_F(ScanPasses, WholeFileAlreadyWaitingMakesOnePass)
{
    const JpegFixture fixtures[] = {
        {"progressive", JpegKind::Progressive, 320, 240},
        {"progressive 4:4:4", JpegKind::Progressive444, 200, 130},
        {"arithmetic progressive", JpegKind::ArithmeticProgressive, 200, 130},
        {"one scan per component", JpegKind::NonInterleaved, 200, 130},
    };
    for (const JpegFixture& fixture : fixtures) {
        Bytes jpeg = MakeJpeg(fixture.kind, fixture.width, fixture.height);
        for (std::size_t chunk : {4096u, 0u}) {
            SCOPED_TRACE(std::string(fixture.name) + ", elements of " + std::to_string(chunk));
            repaintRequests = 0;
            feeder.Send(TransferElements("waiting.jpg", jpeg, chunk));
            feeder.Drain();
            ASSERT_EQ(DecodeOnThisThread(feeder, {}), 1) << runReport.errorText;
            EXPECT_EQ(runReport.passCount, 1);
            EXPECT_EQ(repaintRequests.load(), 0);
            // The window was cleared as the picture began, before any rows.
            std::vector<RequestSeen> seen = TakeRequestsSeen();
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.front().present, 1);
            EXPECT_EQ(seen.front().rows, 0u);
            ExpectPictureMatches(RunDjpeg(jpeg, false), "the one pass");
        }
    }
}

// A cut multi-scan file gives the picture that decoding it in one pass
// gives: the same success, warnings, palette and indexes.
TEST_F(ScanPasses, CutFilesEqualTheSinglePassDecode)
{
    for (JpegKind kind : {JpegKind::Progressive, JpegKind::ArithmeticProgressive}) {
        Bytes jpeg = MakeJpeg(kind, 200, 130);
        std::vector<std::size_t> cuts;
        for (std::size_t end : ScanEnds(jpeg)) {
            for (long offset : {-40L, -1L, 0L, 1L, 2L, 30L}) {
                cuts.push_back(static_cast<std::size_t>(static_cast<long>(end) + offset));
            }
        }
        for (std::size_t cut = 100; cut < jpeg.size(); cut += jpeg.size() / 9) {
            cuts.push_back(cut);
        }
        for (std::size_t cut : cuts) {
            Bytes part = Prefix(jpeg, std::min(cut, jpeg.size() - 1));
            for (std::size_t chunk : {7u, 511u}) {
                SCOPED_TRACE("cut at " + std::to_string(part.size()) + " of " +
                             std::to_string(jpeg.size()) + ", elements of " + std::to_string(chunk));
                testing::internal::CaptureStderr();
                scanPassesEnabled = false;
                int single = DecodeOnThisThread(feeder, TransferElements("cut.jpg", part, chunk));
                long singleWarnings = runReport.warningCount;
                ReferenceBitmap singlePicture = CurrentPicture();
                scanPassesEnabled = true;
                int byScans = DecodeOnThisThread(feeder, TransferElements("cut.jpg", part, chunk));
                testing::internal::GetCapturedStderr();
                EXPECT_EQ(byScans, single);
                EXPECT_EQ(runReport.warningCount, singleWarnings);
                if (single == 1 && byScans == 1) {
                    ExpectPictureMatches(singlePicture, "the single-pass picture");
                }
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

// The window always shows the picture its title names. A new picture's
// first request clears what was there (the buffer is black until its rows
// come), also for a picture of the size of the one before, so that a
// progressive file never shows the previous picture under its own title;
// and after every run, whatever its end, the worker asks for a repaint of
// what the run left: the rows drawn, or no picture after a refusal at the
// header.
TEST_F(ScanPassesThroughWorker, EveryPictureStartAndEveryRunEndIsRepainted)
{
    Bytes first = MakeJpeg(JpegKind::Colour, 640, 480);
    feeder.Send(TransferElements("first.jpg", first, 1000));
    SettleWorker(windows, feeder);
    std::vector<RequestSeen> seen = TakeRequestsSeen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().present, 1);
    EXPECT_EQ(seen.front().rows, 0u) << "the clearing request comes before any rows";
    EXPECT_EQ(seen.back().rows, 480u) << "the last request shows every row";

    // A progressive picture of the same size, its header in (the first
    // refill's 4096 bytes) but not its first scan.
    Bytes next = MakeJpeg(JpegKind::Progressive, 640, 480);
    std::vector<std::size_t> ends = ScanEnds(next);
    ASSERT_FALSE(ends.empty());
    ASSERT_GT(ends[0] - 10, static_cast<std::size_t>(QueueRefillSize));
    feeder.Send(TransferElements("next.jpg", Prefix(next, ends[0] - 10), 512, false));
    windows.PumpUntil([] {
        std::lock_guard<std::mutex> hold(requestsLock);
        return !requestsSeen.empty();
    });
    seen = TakeRequestsSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].present, 1);
    EXPECT_EQ(seen[0].rows, 0u);
    EXPECT_EQ(std::string(viewerState.titleText), "NEXT.JPG 640x480x256");
    feeder.Send(DataElements(Slice(next, ends[0] - 10, next.size()), 512));
    feeder.Send({EndElement()});
    SettleWorker(windows, feeder);
    TakeRequestsSeen();

    struct FailedRun {
        const char* name;
        Bytes data;
        std::vector<RequestSeen> requests;
    };
    const FailedRun failures[] = {
        {"refused at the header", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, {{0, 0}}},
        {"refused at its 101st scan", MakeManyScanJpeg(48, 32, DecodeScanLimit + 1),
         {{1, 0}, {1, 0}}},
    };
    testing::internal::CaptureStderr();
    for (const FailedRun& failure : failures) {
        SCOPED_TRACE(failure.name);
        feeder.Send(TransferElements("bad.jpg", failure.data, 0));
        SettleWorker(windows, feeder);
        EXPECT_EQ(runReport.succeeded, 0);
        seen = TakeRequestsSeen();
        ASSERT_EQ(seen.size(), failure.requests.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].present, failure.requests[i].present) << i;
            EXPECT_EQ(seen[i].rows, failure.requests[i].rows) << i;
        }
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
