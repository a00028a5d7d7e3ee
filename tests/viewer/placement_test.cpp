// Tests of window placement and title on a primary screen of 1024 x 768
// pels (Qt's offscreen platform with a configured screen). The test thread
// is the window thread; a picture's start runs through the bitmap sink on a
// worker thread of its own, as in the viewer. The client's procedure does
// the viewer's size handling (ShowZoomTitle) and records every new size and
// the frame's title after it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QWidget>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "decode/bitmap_sink.h"
#include "viewer/placement.h"
#include "viewer/viewer_state.h"

namespace {

constexpr ULONG PlacementSentinel = 0x7F10;  // posted to mark a point in the queue

struct SizeSeen {
    USHORT width;
    USHORT height;
    std::string title;
};
std::vector<SizeSeen> sizesSeen;

QWidget* FrameWidget()
{
    QWidget* found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(widget) != nullptr)
            found = widget;
    return found;
}

std::string FrameTitle()
{
    QWidget* frame = FrameWidget();
    return frame != nullptr ? frame->windowTitle().toStdString() : std::string("(no frame)");
}

// The test client's procedure. Called by the platform on the window thread;
// on WM_SIZE it runs the viewer's size handling and records the new size
// with the title that follows; everything else goes to the default.
MRESULT PlacementTestProcedure(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    switch (message) {
    case WM_SIZE:
        ShowZoomTitle(mp2);
        sizesSeen.push_back({SHORT1FROMMP(mp2), SHORT2FROMMP(mp2), FrameTitle()});
        return 0;
    case WM_ERASEBACKGROUND:
        return FALSE;
    case PlacementSentinel:
        return 0;
    }
    return WinDefWindowProc(window, message, mp1, mp2);
}

void ClearPicture()
{
    std::free(viewerState.imageBuffer.load());
    viewerState.imageBuffer = nullptr;
    viewerState.paletteArea = nullptr;
    viewerState.pixelArea = nullptr;
    viewerState.rowCursor = 0;
    viewerState.imagePresent = 0;
}

// The worker's side of a picture's start: its own PM set-up, then the
// sink's BeginPicture for a decoder that has read the given size, then a
// sentinel behind everything that the start posted.
void StartPictureOnWorker(const char* baseName, JDIMENSION width, JDIMENSION height)
{
    HAB anchor = WinInitialize(0);
    WinCreateMsgQueue(anchor, 0);
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errorManager{};
    decoder.err = jpeg_std_error(&errorManager);
    jpeg_create_decompress(&decoder);
    decoder.output_width = width;
    decoder.output_height = height;
    decoder.data_precision = 8;
    decoder.out_color_space = JCS_RGB;
    std::snprintf(viewerState.fileBaseName, FileBaseNameSize, "%s", baseName);
    BeginPicture(&decoder);
    jpeg_destroy_decompress(&decoder);
    WinPostMsg(viewerState.clientWindow, PlacementSentinel, 0, 0);
}

class PlacementTest : public ::testing::Test {
protected:
    HAB anchor = 0;
    HMQ queue = 0;
    HWND frame = 0;
    HWND client = 0;

    void SetUp() override
    {
        anchor = WinInitialize(0);
        queue = WinCreateMsgQueue(anchor, 0);
        ASSERT_TRUE(WinRegisterClass(anchor, "PlacementTest", PlacementTestProcedure,
                                     CS_SIZEREDRAW, 0));
        ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON |
                      FCF_MAXBUTTON | FCF_TASKLIST;
        frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "PlacementTest", "", 0, 0, 256,
                                   &client);
        ASSERT_NE(frame, 0u);
        ASSERT_NE(client, 0u);
        viewerState.frameWindow = frame;
        viewerState.clientWindow = client;
        // As start-up places it.
        PlaceViewerWindow(frame, 320, 200, 0, "Waiting for JPEG",
                          SWP_MINIMIZE | SWP_SHOW | SWP_MOVE | SWP_SIZE);
        DispatchUntilSentinel(false);
        sizesSeen.clear();
    }

    void TearDown() override
    {
        WinDestroyWindow(frame);
        WinDestroyMsgQueue(queue);
        WinTerminate(anchor);
        ClearPicture();
        viewerState.frameWindow = 0;
        viewerState.clientWindow = 0;
    }

    // Dispatches messages until the sentinel comes back; posts it first
    // unless someone else will.
    void DispatchUntilSentinel(bool postedByWorker)
    {
        if (!postedByWorker)
            WinPostMsg(client, PlacementSentinel, 0, 0);
        QMSG message{};
        while (WinGetMsg(anchor, &message, 0, 0, 0)) {
            WinDispatchMsg(anchor, &message);
            if (message.msg == PlacementSentinel)
                return;
        }
        ADD_FAILURE() << "the loop ended before the sentinel came back";
    }

    // A picture's start as the viewer makes it: the worker clears the old
    // picture, the sink begins the new one while this thread runs the loop.
    void ShowPicture(const char* baseName, JDIMENSION width, JDIMENSION height)
    {
        ClearPicture();
        std::thread worker(StartPictureOnWorker, baseName, width, height);
        DispatchUntilSentinel(true);
        worker.join();
    }

    // The frame's rectangle in the window system's coordinates.
    RECTL FrameRect()
    {
        QWidget* widget = FrameWidget();
        EXPECT_NE(widget, nullptr);
        if (widget == nullptr)
            return {};
        QRect screen = QGuiApplication::primaryScreen()->geometry();
        QRect box = widget->frameGeometry();
        LONG left = box.left() - screen.left();
        LONG bottom = screen.top() + screen.height() - (box.top() + box.height());
        return {left, bottom, left + box.width(), bottom + box.height()};
    }
};

TEST_F(PlacementTest, ScreenIs1024x768)
{
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 1024);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), 768);
}

struct PlacementCase {
    const char* name;
    const char* baseName;
    JDIMENSION width;
    JDIMENSION height;
    LONG fittedWidth;
    LONG fittedHeight;
    bool reportZeroSize;  // the client then reports a size of 0 x 0
    const char* title;
};

void PrintTo(const PlacementCase& c, std::ostream* out)
{
    *out << c.name;
}

class PlacementTable : public PlacementTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementTable, FitsPlacesAndTitles)
{
    const PlacementCase& c = GetParam();
    ShowPicture(c.baseName, c.width, c.height);

    ASSERT_FALSE(sizesSeen.empty());
    EXPECT_EQ(sizesSeen.back().width, c.fittedWidth);
    EXPECT_EQ(sizesSeen.back().height, c.fittedHeight);
    RECTL clientRect{};
    WinQueryWindowRect(client, &clientRect);
    EXPECT_EQ(clientRect.xRight - clientRect.xLeft, c.fittedWidth);
    EXPECT_EQ(clientRect.yTop - clientRect.yBottom, c.fittedHeight);

    // Frame at x 5, its top edge 4 pels under the screen's top edge.
    RECTL expected{20, 20, c.fittedWidth + 20, c.fittedHeight + 20};
    WinCalcFrameRect(frame, &expected, FALSE);
    RECTL placed = FrameRect();
    EXPECT_EQ(placed.xLeft, 5);
    EXPECT_EQ(placed.yTop, 768 - 4);
    EXPECT_EQ(placed.xRight - placed.xLeft, expected.xRight - expected.xLeft);
    EXPECT_EQ(placed.yTop - placed.yBottom, expected.yTop - expected.yBottom);

    if (c.reportZeroSize) {
        WinPostMsg(frame, WM_SIZE, MPFROM2SHORT(c.fittedWidth, c.fittedHeight),
                   MPFROM2SHORT(0, 0));
        DispatchUntilSentinel(false);
    }
    EXPECT_EQ(sizesSeen.back().title, c.title);
    EXPECT_EQ(FrameTitle(), c.title);
}

INSTANTIATE_TEST_SUITE_P(
    Screen1024x768, PlacementTable,
    ::testing::Values(
        PlacementCase{"Fits640x480", "picture", 640, 480, 640, 480, false,
                      "PICTURE.JPG 640x480x256 (100%)"},
        PlacementCase{"Screen1024x768", "screen", 1024, 768, 512, 384, false,
                      "SCREEN.JPG 1024x768x256 (50%)"},
        PlacementCase{"Margin984x728", "margin", 984, 728, 984, 728, false,
                      "MARGIN.JPG 984x728x256 (100%)"},
        PlacementCase{"Wide2000x100", "wide", 2000, 100, 500, 25, false,
                      "WIDE.JPG 2000x100x256 (25%)"},
        PlacementCase{"Odd1204x903", "odd", 1204, 903, 602, 451, false,
                      "ODD.JPG 1204x903x256 (49%)"},
        PlacementCase{"Holiday637x480", "holiday", 637, 480, 640, 480, false,
                      "HOLIDAY.JPG 640x480x256 (100%)"},
        PlacementCase{"ZeroClient", "picture", 640, 480, 640, 480, true,
                      "PICTURE.JPG 640x480x256 (0%)"},
        // Halving stops at 1 pel on a side: a thin picture is still shown.
        PlacementCase{"Thin65500x1", "thin", 65500, 1, 511, 1, false,
                      "THIN.JPG 65500x1x256 (0%)"},
        PlacementCase{"Tall8x65500", "tall", 8, 65500, 1, 511, false,
                      "TALL.JPG 8x65500x256 (0%)"},
        PlacementCase{"Thin3000x3", "line", 3000, 3, 750, 1, false,
                      "LINE.JPG 3000x3x256 (25%)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlacementTest, SameSizeAgainStillGetsTheZoom)
{
    ShowPicture("first", 640, 480);
    ShowPicture("second", 640, 480);
    EXPECT_EQ(FrameTitle(), "SECOND.JPG 640x480x256 (100%)");
}

TEST_F(PlacementTest, NoPictureLeavesTheTitle)
{
    EXPECT_EQ(FrameTitle(), "Waiting for JPEG");
    WinPostMsg(frame, WM_SIZE, MPFROM2SHORT(320, 200), MPFROM2SHORT(640, 480));
    DispatchUntilSentinel(false);
    ASSERT_FALSE(sizesSeen.empty());
    EXPECT_EQ(sizesSeen.back().width, 640);
    EXPECT_EQ(FrameTitle(), "Waiting for JPEG");
}

TEST_F(PlacementTest, ModeZeroPostsNoSizeNotification)
{
    viewerState.imageWidth = 640;
    viewerState.imageHeight = 480;
    viewerState.imagePresent = 1;
    std::strcpy(viewerState.titleText, "BASE.JPG 640x480x256");
    PlaceViewerWindow(frame, 640, 480, 0, viewerState.titleText,
                      SWP_RESTORE | SWP_ACTIVATE | SWP_SHOW);
    sizesSeen.clear();
    DispatchUntilSentinel(false);
    EXPECT_TRUE(sizesSeen.empty());
    EXPECT_EQ(FrameTitle(), "BASE.JPG 640x480x256");
}

struct ZoomCase {
    const char* name;
    std::uint16_t rowStride;
    std::uint16_t imageHeight;
    USHORT width;
    USHORT height;
    const char* suffix;
};

void PrintTo(const ZoomCase& c, std::ostream* out)
{
    *out << c.name;
}

class ZoomTable : public PlacementTest, public ::testing::WithParamInterface<ZoomCase> {};

TEST_P(ZoomTable, SuffixFollowsTheSumOfTheSides)
{
    const ZoomCase& c = GetParam();
    viewerState.imageWidth = c.rowStride;
    viewerState.imageHeight = c.imageHeight;
    std::strcpy(viewerState.titleText, "Z.JPG 1x1x256");
    viewerState.imagePresent = 1;
    ShowZoomTitle(MPFROM2SHORT(c.width, c.height));
    EXPECT_EQ(FrameTitle(), std::string("Z.JPG 1x1x256") + c.suffix);
    // The base title stays as it was for the next notification.
    EXPECT_STREQ(viewerState.titleText, "Z.JPG 1x1x256");
}

INSTANTIATE_TEST_SUITE_P(
    Zooms, ZoomTable,
    ::testing::Values(ZoomCase{"Unscaled", 640, 480, 640, 480, " (100%)"},
                      ZoomCase{"Halved", 1204, 903, 602, 451, " (49%)"},
                      ZoomCase{"ZeroClient", 640, 480, 0, 0, " (0%)"},
                      ZoomCase{"AspectChanged", 640, 480, 1280, 240, " (135%)"},
                      ZoomCase{"LargestClient", 4, 1, 65535, 65535, " (2621400%)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BaseTitleCase {
    const char* name;
    std::string baseName;
    const char* extension;
    unsigned width;
    unsigned height;
    unsigned colors;
    std::string title;
};

void PrintTo(const BaseTitleCase& c, std::ostream* out)
{
    *out << c.name;
}

class BaseTitleTable : public ::testing::TestWithParam<BaseTitleCase> {};

TEST_P(BaseTitleTable, Format)
{
    const BaseTitleCase& c = GetParam();
    char titleText[TitleTextSize];
    std::memset(titleText, 'x', sizeof titleText);
    ComposeBaseTitle(titleText, c.baseName.c_str(), c.extension, c.width, c.height, c.colors);
    EXPECT_EQ(std::string(titleText), c.title);
}

const std::string longestName(63, 'N');

INSTANTIATE_TEST_SUITE_P(
    Titles, BaseTitleTable,
    ::testing::Values(
        BaseTitleCase{"Holiday", "HOLIDAY", ".jpg", 640, 480, 256, "HOLIDAY.JPG 640x480x256"},
        BaseTitleCase{"Sunset", "SUNSET", ".JPG", 644, 480, 256, "SUNSET.JPG 644x480x256"},
        BaseTitleCase{"EmptyName", "", ".Jpg", 4, 1, 256, ".JPG 4x1x256"},
        BaseTitleCase{"Longest", longestName, ".jpg", 65532, 65535, 256,
                      longestName + ".JPG 65532x65535x256"},
        // Control characters and bytes outside UTF-8 show as U+FFFD.
        BaseTitleCase{"ControlsAndInvalidBytes", "\x1B]0;X\x07\xFF", ".jpg", 8, 8, 256,
                      "\xEF\xBF\xBD]0;X\xEF\xBF\xBD\xEF\xBF\xBD.JPG 8x8x256"},
        // 63 bytes outside UTF-8 show as the 21 replacements that fit 63 bytes.
        BaseTitleCase{"ReplacementsFit63Bytes", std::string(63, '\xFF'), ".jpg", 4, 4, 256,
                      [] {
                          std::string name;
                          for (int i = 0; i < 21; ++i)
                              name += "\xEF\xBF\xBD";
                          return name + ".JPG 4x4x256";
                      }()},
        // Other JPEG names show their own extension in capitals.
        BaseTitleCase{"Jpeg", "KITE", ".jpeg", 400, 250, 256, "KITE.JPEG 400x250x256"},
        BaseTitleCase{"Jpe", "KITE", ".Jpe", 400, 250, 256, "KITE.JPE 400x250x256"},
        BaseTitleCase{"Jfif", "KITE", ".JFIF", 400, 250, 256, "KITE.JFIF 400x250x256"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BaseTitle, LongestIs83Characters)
{
    char titleText[TitleTextSize];
    ComposeBaseTitle(titleText, longestName.c_str(), ".jpg", 65532, 65535, 256);
    EXPECT_EQ(std::strlen(titleText), 83u);
    ComposeBaseTitle(titleText, longestName.c_str(), ".jfif", 65532, 65535, 256);
    EXPECT_EQ(std::strlen(titleText), 84u);
}

}  // namespace
