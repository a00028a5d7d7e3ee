// Bad input: cut and damaged files never crash, hang or leak, and the
// worker goes on with the next file; the limits end their run cleanly,
// before anything is allocated for the picture.
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "decode/decode_run.h"
#include "decode/dither_stage.h"
#include "platform/pmseam.h"
#include "tests/decode/decode_support.h"
#include "tests/decode/window_harness.h"
#include "transfer/decoder_messages.h"
#include "viewer/viewer_state.h"

namespace {

class BadInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewerState.settings.paletteSetting = CmdPmPalette;
        viewerState.settings.refreshSetting = CmdRefreshFast;
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        testing::internal::GetCapturedStderr();
        ReleaseLastPicture();
    }

    // Decodes a good file after the bad ones: the worker's steps still work.
    void ExpectGoodFileDecodes()
    {
        Bytes good = MakeJpeg(JpegKind::Colour, 61, 37);
        ASSERT_EQ(DecodeOnThisThread(feeder, TransferElements("good.jpg", good, 512)), 1);
        ExpectPictureMatches(RunDjpeg(good, false), "good file after the bad ones");
    }

    TestWindows windows;
    TransferFeeder feeder;
};

// Cut and damaged files go to the worker one after another, a good one
// last: the worker comes through all of them and decodes the good one.
class BadInputThroughWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewerState.settings.paletteSetting = CmdPmPalette;
        viewerState.settings.refreshSetting = CmdRefreshFast;
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        StopWorker(windows, feeder, worker);
        testing::internal::GetCapturedStderr();
        ReleaseLastPicture();
    }

    void ExpectGoodFileDecodes()
    {
        Bytes good = MakeJpeg(JpegKind::Colour, 61, 37);
        feeder.Send(TransferElements("good.jpg", good, 512));
        SettleWorker(windows, feeder);
        EXPECT_EQ(runReport.succeeded, 1);
        ExpectPictureMatches(RunDjpeg(good, false), "good file after the bad ones");
    }

    void Append(std::vector<FeedElement> elements)
    {
        for (FeedElement& element : elements) {
            files.push_back(std::move(element));
        }
    }

    TestWindows windows;
    TransferFeeder feeder;
    WorkerThread worker{windows};
    std::vector<FeedElement> files;
};

TEST_F(BadInputThroughWorker, TruncationsAtManyOffsets)
{
    for (JpegKind kind : {JpegKind::Colour, JpegKind::Progressive, JpegKind::Arithmetic}) {
        Bytes jpeg = MakeJpeg(kind, 61, 37);
        for (std::size_t length = 0; length < jpeg.size(); length += 1 + length / 8) {
            Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(length));
            Append(TransferElements("cut.jpg", cut, 300));
        }
    }
    feeder.Send(std::move(files));
    ExpectGoodFileDecodes();
}

// With the dither's ring as small as it goes (two row groups, so that it
// wraps in these pictures and the decoder waits on it), fatal errors and
// cut files leave the worker and its dither as they were.
TEST_F(BadInputThroughWorker, TruncationsAndBitFlipsWithTheSmallestRing)
{
    ditherRingPels = 1;
    std::uint32_t seed = 77;
    for (JpegKind kind : {JpegKind::Colour, JpegKind::Progressive, JpegKind::Restart}) {
        Bytes jpeg = MakeJpeg(kind, 61, 37);
        for (std::size_t length = jpeg.size() / 3; length < jpeg.size(); length += jpeg.size() / 9) {
            Append(TransferElements("cut.jpg", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(length)), 300));
        }
        for (int flip = 0; flip < 20; ++flip) {
            Bytes damaged = jpeg;
            seed = seed * 1103515245u + 12345u;
            damaged[(seed >> 8) % jpeg.size()] ^= static_cast<std::uint8_t>(1u << ((seed >> 4) % 8));
            Append(TransferElements("flip.jpg", damaged, 0));
        }
    }
    feeder.Send(std::move(files));
    ExpectGoodFileDecodes();
    ditherRingPels = DitherRingPels;
}

TEST_F(BadInputThroughWorker, BitFlips)
{
    std::uint32_t seed = 2024;
    for (JpegKind kind : {JpegKind::Colour, JpegKind::Progressive, JpegKind::ArithmeticProgressive,
                          JpegKind::Restart}) {
        Bytes jpeg = MakeJpeg(kind, 61, 37);
        for (int flip = 0; flip < 60; ++flip) {
            Bytes damaged = jpeg;
            // Half of the flips hit the headers, which come first.
            seed = seed * 1103515245u + 12345u;
            std::size_t span = flip % 2 == 0 ? std::min<std::size_t>(700, jpeg.size()) : jpeg.size();
            std::size_t at = (seed >> 8) % span;
            damaged[at] ^= static_cast<std::uint8_t>(1u << ((seed >> 4) % 8));
            Append(TransferElements("flip.jpg", damaged, 0));
        }
    }
    feeder.Send(std::move(files));
    ExpectGoodFileDecodes();
}

// A viewer shutting down does not wait for the rest of a picture whose
// data is all in: the run ends at its next row group, as a run waiting for
// data ends when the queue closes. Here the queue closes at the picture's
// first repaint request for rows (the one before it clears the window as
// the picture begins), with the whole file held by the stream; the ring of
// two row groups keeps the decoder close behind the rows put. For a
// baseline and a progressive file, with the dither on two threads, on one
// and inline.
TransferFeeder* feederToClose = nullptr;
int requestsBeforeClose = 0;

void CloseQueueAtFirstRepaint(HWND, const RECTL*, BOOL)
{
    if (feederToClose != nullptr && ++requestsBeforeClose == 2) {
        feederToClose->CloseQueue();
        feederToClose = nullptr;
    }
}

class ShutdownDuringRun : public ::testing::TestWithParam<std::tuple<JpegKind, int>> {
protected:
    void SetUp() override
    {
        viewerState.settings.paletteSetting = CmdPmPalette;
        viewerState.settings.refreshSetting = CmdRefreshFast;
        ditherRingPels = 1;
        decodeDitherThreads = std::get<1>(GetParam());
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        WatchInvalidateRect(nullptr);
        feederToClose = nullptr;
        testing::internal::GetCapturedStderr();
        ReleaseLastPicture();
        decodeDitherThreads = -1;
        ditherRingPels = DitherRingPels;
    }

    TestWindows windows;
    TransferFeeder feeder;
};

TEST_P(ShutdownDuringRun, EndsARunWhoseDataIsAllIn)
{
    Bytes jpeg = MakeJpeg(std::get<0>(GetParam()), 64, 960);
    feederToClose = &feeder;
    requestsBeforeClose = 0;
    WatchInvalidateRect(CloseQueueAtFirstRepaint);
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("whole.jpg", jpeg, 0)), 0);
    EXPECT_EQ(runReport.errorCode, RunViewerClosing);
    // Nothing is wrong with the file: no report line.
    std::string report = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(report.find("whole.jpg"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(KindsAndThreads, ShutdownDuringRun,
                         ::testing::Combine(::testing::Values(JpegKind::Colour, JpegKind::Progressive),
                                            ::testing::Values(2, 1, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<JpegKind, int>>& info) {
                             return std::string(std::get<0>(info.param) == JpegKind::Colour ? "Baseline"
                                                                                             : "Progressive") +
                                    "DitherThreads" + std::to_string(std::get<1>(info.param));
                         });

TEST_F(BadInput, ScanLimit)
{
    Bytes many = MakeManyScanJpeg(48, 32, DecodeScanLimit + 1);
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("many.jpg", many, 0)), 0);
    EXPECT_STREQ(runReport.errorText, "JPEG file has more than 100 scans");

    Bytes enough = MakeManyScanJpeg(48, 32, DecodeScanLimit);
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("enough.jpg", enough, 0)), 1)
        << runReport.errorText;
    ExpectPictureMatches(RunDjpeg(enough, false), "a file with as many scans as accepted");
}

TEST_F(BadInput, ScanLimitInASinglePassDecode)
{
    // Decoded in one pass, the file is refused before its picture begins.
    scanPassesEnabled = false;
    Bytes many = MakeManyScanJpeg(48, 32, DecodeScanLimit + 1);
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("many.jpg", many, 0)), 0);
    scanPassesEnabled = true;
    EXPECT_STREQ(runReport.errorText, "JPEG file has more than 100 scans");
    EXPECT_EQ(viewerState.imagePresent.load(), 0);
    EXPECT_EQ(viewerState.imageBuffer.load(), nullptr);
}

TEST_F(BadInput, PictureLimitsRefuseBeforeAllocating)
{
    struct Limit {
        const char* name;
        JpegKind kind;
        unsigned width;
        unsigned height;
        const char* message;
    };
    // libjpeg itself refuses frames over 65500 pels a side, which covers
    // the widths whose rowStride would not fit 16 bits.
    const Limit limits[] = {
        {"widest row stride", JpegKind::Colour, 65533, 8,
         "Maximum supported image dimension is 65500 pixels"},
        {"widest frame", JpegKind::Grey, 65535, 8, "Maximum supported image dimension is 65500 pixels"},
        {"over 1 GiB", JpegKind::Colour, 40000, 30000,
         "Picture of 40000x30000 pels needs 1145 MiB, more than the limit of 1024 MiB"},
        {"over 1 GiB, progressive", JpegKind::Progressive, 40000, 30000,
         "Picture of 40000x30000 pels needs 1145 MiB, more than the limit of 1024 MiB"},
    };
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.name);
        Bytes jpeg = WithFrameSize(MakeJpeg(limit.kind, 64, 48), limit.width, limit.height);
        EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("big.jpg", jpeg, 0)), 0);
        EXPECT_STREQ(runReport.errorText, limit.message);
        EXPECT_EQ(viewerState.imagePresent.load(), 0);
        EXPECT_EQ(viewerState.imageBuffer.load(), nullptr);
    }
    ExpectGoodFileDecodes();
}

TEST_F(BadInput, JpegMemBoundsTheDecodersMemory)
{
    // A progressive picture needs its whole coefficient buffer, 90 kB here;
    // the standard memory manager reads the limit at each run, and the run
    // refuses the file before the buffer is allocated.
    Bytes jpeg = MakeJpeg(JpegKind::Progressive, 200, 130);
    setenv("JPEGMEM", "10K", 1);
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("mem.jpg", jpeg, 0)), 0);
    EXPECT_STREQ(runReport.errorText,
                 "Multi-scan picture of 200x130 pels needs 90 kB of coefficients, more than "
                 "JPEGMEM's 10 kB");
    EXPECT_EQ(viewerState.imageBuffer.load(), nullptr);
    // JPEGMEM also lifts the default limit.
    Bytes bomb = WithFrameSize(MakeJpeg(JpegKind::Progressive, 16, 16), 30000, 30000);
    setenv("JPEGMEM", "2000M", 1);
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("bomb.jpg", bomb, 0)), 0);
    EXPECT_STREQ(runReport.errorText,
                 "Multi-scan picture of 30000x30000 pels needs 2700000 kB of coefficients, more "
                 "than JPEGMEM's 2000000 kB");
    unsetenv("JPEGMEM");
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("mem.jpg", jpeg, 0)), 1);
}

// The coefficient buffer that a multi-scan file's header claims is checked
// before anything is allocated for it: a file of a few hundred bytes that
// claims 30000x30000 pels (a picture buffer of 858 MiB, within its limit,
// but 2.5 GiB of coefficients, or 5 GiB without subsampling) is refused at
// once, as is a file with too many scans; each leaves one line, and the
// worker serves the next file.
TEST_F(BadInputThroughWorker, CoefficientBombsAndScanLimitLeaveOneLineEach)
{
    Bytes bomb = WithFrameSize(MakeJpeg(JpegKind::Progressive, 16, 16), 30000, 30000);
    Bytes bomb444 = WithFrameSize(MakeJpeg(JpegKind::Progressive444, 16, 16), 30000, 30000);
    ASSERT_LT(bomb.size(), 1024u);
    Append(TransferElements("bomb.jpg", bomb, 0));
    Append(TransferElements("bomb444.jpg", bomb444, 0));
    Append(TransferElements("many.jpg", MakeManyScanJpeg(48, 32, DecodeScanLimit + 1), 0));
    feeder.Send(std::move(files));
    SettleWorker(windows, feeder);
    EXPECT_EQ(runReport.succeeded, 0);
    std::string captured = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    std::string lines;
    for (std::size_t at = 0; at < captured.size();) {
        std::size_t end = captured.find('\n', at);
        end = end == std::string::npos ? captured.size() : end + 1;
        if (captured.compare(at, 12, "orvik-view: ") == 0) {
            lines += captured.substr(at, end - at);
        }
        at = end;
    }
    EXPECT_EQ(lines,
              "orvik-view: bomb.jpg: Multi-scan picture of 30000x30000 pels needs 2575 MiB of "
              "coefficients, more than the limit of 1024 MiB\n"
              "orvik-view: bomb444.jpg: Multi-scan picture of 30000x30000 pels needs 5150 MiB "
              "of coefficients, more than the limit of 1024 MiB\n"
              "orvik-view: many.jpg: JPEG file has more than 100 scans\n");
    ExpectGoodFileDecodes();
}

}  // namespace
