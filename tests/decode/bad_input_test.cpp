// Bad input: cut and damaged files never crash, hang or leak, and the
// worker goes on with the next file; the limits end their run cleanly,
// before anything is allocated for the picture.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/decode_run.h"
#include "tests/decode/decode_support.h"
#include "tests/decode/window_harness.h"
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

// Offsets of the SOF marker's height and width fields in a file.
std::size_t FrameSizeOffset(const Bytes& jpeg)
{
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            return i + 5;
        }
    }
    return 0;
}

Bytes WithFrameSize(Bytes jpeg, unsigned width, unsigned height)
{
    std::size_t at = FrameSizeOffset(jpeg);
    jpeg[at] = static_cast<std::uint8_t>(height >> 8);
    jpeg[at + 1] = static_cast<std::uint8_t>(height);
    jpeg[at + 2] = static_cast<std::uint8_t>(width >> 8);
    jpeg[at + 3] = static_cast<std::uint8_t>(width);
    return jpeg;
}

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

TEST_F(BadInput, ScanLimit)
{
    Bytes many = MakeManyScanJpeg(48, 32, DecodeScanLimit + 1);
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("many.jpg", many, 0)), 0);
    EXPECT_STREQ(runReport.errorText, "JPEG file has more than 100 scans");
    EXPECT_EQ(viewerState.imagePresent.load(), 0);
    EXPECT_EQ(viewerState.imageBuffer.load(), nullptr);

    Bytes enough = MakeManyScanJpeg(48, 32, DecodeScanLimit);
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("enough.jpg", enough, 0)), 1)
        << runReport.errorText;
    ExpectPictureMatches(RunDjpeg(enough, false), "a file with as many scans as accepted");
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
    // A progressive picture needs its whole coefficient buffer, well above
    // 10 kB; the standard memory manager reads the limit at each run.
    Bytes jpeg = MakeJpeg(JpegKind::Progressive, 200, 130);
    setenv("JPEGMEM", "10K", 1);
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("mem.jpg", jpeg, 0)), 0);
    EXPECT_STREQ(runReport.errorText, "Backing store not supported");
    EXPECT_EQ(viewerState.imageBuffer.load(), nullptr);
    unsetenv("JPEGMEM");
    EXPECT_EQ(DecodeOnThisThread(feeder, TransferElements("mem.jpg", jpeg, 0)), 1);
}

}  // namespace
