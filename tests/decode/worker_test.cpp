// The decode worker over a real queue and real windows: which files it
// decodes, what it clears and keeps, its reports, the palette choice per
// run, and how it stops.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decode/decode_run.h"
#include "decode/decode_worker.h"
#include "decode/dither_stage.h"
#include "tests/decode/decode_support.h"
#include "tests/decode/window_harness.h"
#include "viewer/viewer_state.h"

namespace {

class Worker : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewerState.settings.paletteSetting = CmdPmPalette;
        // Never reached in these small transfers: blockCounter only counts.
        viewerState.settings.refreshSetting = 32767;
        viewerState.senderWindow = 0;
    }
    void TearDown() override
    {
        if (!closed) {
            CloseQueue();
        }
        ReleaseLastPicture();
        ditherRingPels = DitherRingPels;
    }

    void Settle() { SettleWorker(windows, feeder); }

    void CloseQueue()
    {
        StopWorker(windows, feeder, worker);
        closed = true;
    }

    std::string Title() const { return viewerState.titleText; }

    // The report lines among what went to stderr (the window system may
    // write notes of its own there).
    static std::string ReportLines(const std::string& captured)
    {
        std::string lines;
        std::size_t at = 0;
        while (at < captured.size()) {
            std::size_t end = captured.find('\n', at);
            end = end == std::string::npos ? captured.size() : end + 1;
            if (captured.compare(at, 12, "orvik-view: ") == 0) {
                lines += captured.substr(at, end - at);
            }
            at = end;
        }
        return lines;
    }

    // Half a file and no end: the rows decoded before the queue closes,
    // and only they, are in the picture.
    void ExpectErrorHalfwayKeepsTheRowsSoFar()
    {
        Bytes jpeg = MakeJpeg(JpegKind::Colour, 200, 130);
        ReferenceBitmap reference = RunDjpeg(jpeg, false);
        // Half the data and no end: the worker decodes what came and then
        // waits in the queue read for the element after the last one sent.
        std::size_t elements = jpeg.size() / 2 / 1000;
        Bytes half(jpeg.begin(), jpeg.begin() + static_cast<long>(elements * 1000));
        testing::internal::CaptureStderr();
        feeder.Send(TransferElements("half.jpg", half, 1000, false));
        std::int16_t fetches = static_cast<std::int16_t>(elements + 1);
        windows.PumpUntil([fetches] { return viewerState.blockCounter.load() == fetches; });
        // Closing the queue ends the run at its next refill.
        CloseQueue();
        std::string report = ReportLines(testing::internal::GetCapturedStderr());
        EXPECT_EQ(runReport.succeeded, 0);
        EXPECT_EQ(report,
                  "orvik-view: half.jpg: Transfer queue closed before the end of the picture\n");
        ASSERT_EQ(viewerState.imagePresent.load(), 1);
        const std::uint8_t* pixels = viewerState.pixelArea;
        std::size_t rowStride = reference.rowStride;
        // From the top (the end of the buffer) down: rows equal to djpeg's,
        // then rows never written.
        int height = reference.height;
        int written = 0;
        while (written < height) {
            std::size_t at = rowStride * static_cast<std::size_t>(height - 1 - written);
            if (std::memcmp(pixels + at, &reference.pixels[at], rowStride) != 0) {
                break;
            }
            ++written;
        }
        EXPECT_GT(written, 0);
        EXPECT_LT(written, height);
        for (int row = written; row < height; ++row) {
            std::size_t at = rowStride * static_cast<std::size_t>(height - 1 - row);
            for (std::size_t x = 0; x < rowStride; ++x) {
                ASSERT_EQ(pixels[at + x], 0) << "row " << row << " from the top";
            }
        }
    }

    TestWindows windows;
    TransferFeeder feeder;
    WorkerThread worker{windows};
    bool closed = false;
};

TEST_F(Worker, DecodesOnlyJpegNamesIgnoringCase)
{
    struct Step {
        const char* path;
        const char* shownExtension;  // null: skipped
    };
    const Step steps[] = {
        {"C:\\IN\\PHOTO.JPG", ".JPG"}, {"photo.jpeg", ".JPEG"},       {"pics/photo.jpg", ".JPG"},
        {"photo.gif", nullptr},        {"D:\\NEW.DIR\\photo", nullptr}, {"photo.Jpg", ".JPG"},
        {"photo.jpg.txt", nullptr},    {"photo.JPG ", nullptr},          {"photo.JPE", ".JPE"},
        {"photo.jfif", ".JFIF"},       {"photo.jpegx", nullptr},         {"photo.jfi", nullptr},
    };
    int width = 20;
    std::string expectedTitle;
    std::uint8_t* expectedBuffer = nullptr;
    for (const Step& step : steps) {
        width += 4;
        SCOPED_TRACE(step.path);
        feeder.Send(TransferElements(step.path, MakeJpeg(JpegKind::Colour, width, 16), 1000));
        Settle();
        if (step.shownExtension != nullptr) {
            EXPECT_EQ(runReport.succeeded, 1);
            EXPECT_EQ(viewerState.imageWidth.load(), static_cast<std::uint32_t>(width));
            EXPECT_EQ(Title(), std::string("PHOTO") + step.shownExtension + " " +
                                   std::to_string(width) + "x16x256");
            expectedTitle = Title();
            expectedBuffer = viewerState.imageBuffer;
        } else {
            // The previous picture stays, untouched.
            EXPECT_EQ(Title(), expectedTitle);
            EXPECT_EQ(viewerState.imageBuffer.load(), expectedBuffer);
            EXPECT_EQ(viewerState.imagePresent.load(), 1);
        }
    }
}

TEST_F(Worker, NotAJpegFailsAtOnceAndLeavesNoPicture)
{
    feeder.Send(TransferElements("first.jpg", MakeJpeg(JpegKind::Colour, 32, 16), 0));
    Settle();
    ASSERT_EQ(viewerState.imagePresent.load(), 1);
    std::string title = Title();

    testing::internal::CaptureStderr();
    const char text[] = "hello, this is not a picture";
    feeder.Send(TransferElements("notes.jpg", Bytes(text, text + sizeof text), 0));
    Settle();
    std::string report = ReportLines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(runReport.succeeded, 0);
    EXPECT_EQ(viewerState.imagePresent.load(), 0);
    EXPECT_EQ(viewerState.imageBuffer.load(), nullptr);
    EXPECT_EQ(viewerState.pixelArea.load(), nullptr);
    EXPECT_EQ(viewerState.rowCursor, 0);
    EXPECT_EQ(Title(), title) << "the title still names the previous picture";
    EXPECT_EQ(report, "orvik-view: notes.jpg: Not a JPEG file: starts with 0x68 0x65\n");
}

TEST_F(Worker, CutTransferFinishesWithTwoWarnings)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 200, 130);
    Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 6 / 10));
    testing::internal::CaptureStderr();
    int paintsBefore = TestWindows::paints;
    feeder.Send(TransferElements("C:\\IN\\cut.jpg", cut, 1000));
    Settle();
    std::string report = ReportLines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(runReport.succeeded, 1);
    EXPECT_EQ(runReport.warningCount, 2);
    EXPECT_EQ(report, "orvik-view: cut.jpg: 2 errors in JPEG-File\n");
    // The picture is whole: its top rows are those of the complete file.
    ReferenceBitmap reference = RunDjpeg(jpeg, false);
    const std::uint8_t* pixels = viewerState.pixelArea;
    std::size_t rowStride = reference.rowStride;
    const std::uint8_t* topRow = pixels + rowStride * (reference.height - 1);
    EXPECT_EQ(std::memcmp(topRow, &reference.pixels[rowStride * (reference.height - 1)], rowStride), 0);
    // The final repaint request reaches the window.
    windows.PumpUntil([paintsBefore] { return TestWindows::paints > paintsBefore; });
}

TEST_F(Worker, ErrorHalfwayKeepsTheRowsSoFar)
{
    ExpectErrorHalfwayKeepsTheRowsSoFar();
}

// The same with the dither's ring as small as it goes, two row groups: the
// rows handed over when the error exit comes are in the picture too.
TEST_F(Worker, ErrorHalfwayWithTheSmallestRingKeepsTheRowsSoFar)
{
    ditherRingPels = 1;
    ExpectErrorHalfwayKeepsTheRowsSoFar();
}

// The dither threads run while the worker does and are joined when its
// loop ends.
TEST_F(Worker, DitherThreadsEndWithTheWorker)
{
    feeder.Send(TransferElements("one.jpg", MakeJpeg(JpegKind::Colour, 40, 30), 0));
    Settle();
    EXPECT_EQ(DitherThreadCount(), DitherThreadsWanted());
    CloseQueue();
    EXPECT_EQ(DitherThreadCount(), 0);
}

// The ring fits the picture: no taller than the picture's rows in whole
// row groups (two at the least), however narrow it is, where a ring of a
// million pels would give a one-pel-wide picture a million padded rows.
TEST_F(Worker, DitherRingIsNoTallerThanThePicture)
{
    struct RingCase {
        JpegKind kind;
        int width;
        int height;
        std::size_t mostRows;
    };
    const RingCase cases[] = {
        {JpegKind::Colour, 1, 3000, 3008},   // 4:2:0, groups of 16 rows
        {JpegKind::Grey, 3, 1, 16},          // groups of 8 rows, two at the least
        {JpegKind::Progressive, 2, 1000, 1008},
    };
    for (const RingCase& c : cases) {
        Bytes jpeg = MakeJpeg(c.kind, c.width, c.height);
        feeder.Send(TransferElements("narrow.jpg", jpeg, 1000));
        Settle();
        std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
        EXPECT_EQ(runReport.succeeded, 1) << what << ": " << runReport.errorText;
        EXPECT_LE(DitherRingRows(), c.mostRows) << what;
        EXPECT_GT(DitherRingRows(), 0U) << what;
        ExpectPictureMatches(RunDjpeg(jpeg, false), what);
    }
}

// The file with bytes that belong to no marker put in after its SOI: the
// decoder warns of them (corrupt data) and goes on.
Bytes WithStrayBytesAfterStart(Bytes jpeg)
{
    jpeg.insert(jpeg.begin() + 2, {0x00, 0x11, 0x22});
    return jpeg;
}

Bytes Cut(const Bytes& jpeg, std::size_t size)
{
    return Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(size));
}

// What a file leaves on stderr: exactly one line, which says what is true
// of it. A refusal gives only its reason, a damaged or cut file only its
// warning count, and the bytes the decoder was handed at the end of the
// data (its end marker) are never named as the file's.
TEST_F(Worker, OneTrueLinePerRefusedOrDamagedFile)
{
    struct Case {
        const char* name;
        Bytes data;
        const char* line;  // after "orvik-view: NAME: "
    };
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 200, 130);
    Bytes big = WithFrameSize(MakeJpeg(JpegKind::Colour, 64, 48), 40000, 30000);
    const char* tooBig = "Picture of 40000x30000 pels needs 1145 MiB, more than the limit of 1024 MiB";
    const char text[] = "hello, this is not a picture";
    const Case cases[] = {
        {"empty.jpg", {}, "empty file"},
        {"text.jpg", Bytes(text, text + sizeof text - 1), "Not a JPEG file: starts with 0x68 0x65"},
        {"one.jpg", {0x41}, "Not a JPEG file: its only byte is 0x41"},
        {"ff.jpg", {0xFF}, "Not a JPEG file: its only byte is 0xff"},
        {"big.jpg", big, tooBig},
        {"stray-big.jpg", WithStrayBytesAfterStart(big), tooBig},
        {"big-cut.jpg", Cut(big, FrameSizeOffset(big) + 2), "2 errors in JPEG-File"},
        {"cut.jpg", Cut(jpeg, jpeg.size() * 6 / 10), "2 errors in JPEG-File"},
        {"stray.jpg", WithStrayBytesAfterStart(jpeg), "1 errors in JPEG-File"},
        {"start.jpg", Cut(jpeg, 2), "1 errors in JPEG-File"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        testing::internal::CaptureStderr();
        feeder.Send(TransferElements(item.name, item.data, 1000));
        Settle();
        std::string report = ReportLines(testing::internal::GetCapturedStderr());
        EXPECT_EQ(report, std::string("orvik-view: ") + item.name + ": " + item.line + "\n");
    }
}

TEST_F(Worker, SecondFileReleasesTheFirstBufferBeforeItsRun)
{
    feeder.Send(TransferElements("one.jpg", MakeJpeg(JpegKind::Colour, 40, 30), 0));
    Settle();
    ASSERT_NE(viewerState.imageBuffer.load(), nullptr);
    // A second file that fails before its picture starts leaves none.
    testing::internal::CaptureStderr();
    feeder.Send(TransferElements("two.jpg", {}, 0));
    Settle();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(runReport.succeeded, 0);
    EXPECT_EQ(viewerState.imagePresent.load(), 0);
    EXPECT_EQ(viewerState.imageBuffer.load(), nullptr);
    // A third one that succeeds has a buffer of its own (the sanitizer
    // build finds a buffer that was not released).
    feeder.Send(TransferElements("three.jpg", MakeJpeg(JpegKind::Colour, 44, 30), 0));
    Settle();
    EXPECT_EQ(viewerState.imageWidth.load(), 44u);
    EXPECT_EQ(viewerState.imagePresent.load(), 1);
}

TEST_F(Worker, PaletteIsReadOncePerRun)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 200, 130);
    ReferenceBitmap colour = RunDjpeg(jpeg, false);
    ReferenceBitmap grey = RunDjpeg(jpeg, true);
    // The first elements hold the header; the palette changes once the
    // picture has started, before the rest of the data arrives.
    auto elements = TransferElements("change.jpg", jpeg, 1000);
    std::vector<FeedElement> rest(elements.begin() + 6, elements.end());
    elements.resize(6);
    feeder.Send(std::move(elements));
    windows.PumpUntil([] { return viewerState.imagePresent.load() == 1; });
    viewerState.settings.paletteSetting = CmdMonoPalette;
    feeder.Send(std::move(rest));
    Settle();
    ExpectPictureMatches(colour, "run begun under the colour palette");
    // The next run takes the new choice.
    feeder.Send(TransferElements("next.jpg", jpeg, 1000));
    Settle();
    ExpectPictureMatches(grey, "next run under the grey palette");
}

TEST_F(Worker, GreyPictureUnderTheColourPaletteDithersInColour)
{
    Bytes jpeg = MakeJpeg(JpegKind::Grey, 61, 37);
    feeder.Send(TransferElements("grey.jpg", jpeg, 0));
    Settle();
    EXPECT_EQ(runReport.succeeded, 1) << runReport.errorText;
    ExpectPictureMatches(RunDjpeg(jpeg, false), "grey source, colour palette");
}

TEST_F(Worker, RunsOnFreelyOnceTheWindowThreadShutsDown)
{
    feeder.Send(TransferElements("first.jpg", MakeJpeg(JpegKind::Colour, 40, 30), 0));
    Settle();
    // The window thread takes WM_QUIT and then dispatches nothing more.
    WinPostMsg(viewerState.clientWindow, WM_QUIT, 0, 0);
    QMSG message{};
    while (WinGetMsg(viewerState.windowAnchor, &message, 0, 0, 0)) {
        WinDispatchMsg(viewerState.windowAnchor, &message);
    }
    // The next picture's placements, title and repaint requests (one per
    // data element) must not wait for the window thread.
    viewerState.settings.refreshSetting = CmdRefreshFast;
    HWND mark = 0x7777;
    feeder.Send(TransferElements("second.jpg", MakeJpeg(JpegKind::Colour, 200, 130), 1000));
    feeder.Send({SenderWindowElement(mark)});
    while (viewerState.senderWindow.load() != mark) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(runReport.succeeded, 1);
    EXPECT_EQ(viewerState.imageWidth.load(), 200u);
    CloseQueue();
}

}  // namespace
