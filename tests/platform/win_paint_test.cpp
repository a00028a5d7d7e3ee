// Painting a known 8-bit picture and reading the client back: orientation,
// exact palette colours, nearest-neighbour stretching, black without a
// picture, repaint requests from another thread, the update rectangle that
// a request gives the paint, and requests gathered into one paint.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include "platform/win_state.h"
#include "tests/platform/win_support.h"
#include "tests/support/paint_updates.h"

namespace {

QImage ReadBack(HWND client)
{
    return WindowWidget(client)->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// What the screen shows of the client: the last paints as they were
// flushed, not a fresh paint.
QImage Shown(HWND client)
{
    QWidget* widget = WindowWidget(client);
    QWidget* top = widget->window();
    QPoint at = widget->mapTo(top, QPoint(0, 0));
    return QGuiApplication::primaryScreen()
        ->grabWindow(top->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// A window of the test class shown with its client at 40 x 30, every
// paint it had so far done and forgotten.
class UpdateTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        KeepUpdates();
    }
    void TearDown() override
    {
        StopKeepingUpdates();
        WindowTest::TearDown();
    }
    void ShowSettled(int width, int height)
    {
        CreateFrame(false);
        ShowWithClientSize(width, height);
        PumpUntilPaints(1);
        ForgetUpdates();
    }
    // Runs the window thread's events until count paints have been told
    // their update rectangle since the last ForgetUpdates.
    void PumpUntilPaints(size_t count)
    {
        while (Updates().size() < count)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
};

struct UpdateCase {
    const char* name;
    bool whole;
    RECTL asked;
    RECTL update;  // window coordinates, client 40 x 30
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class UpdateRectangle : public UpdateTest, public ::testing::WithParamInterface<UpdateCase> {};

// The picture that every case paints: 4 x 2 pels, distinct indexes.
const std::vector<std::vector<BYTE>> pictureRows = {{1, 2, 3, 4}, {5, 6, 7, 8}};

struct StretchCase {
    const char* name;
    int width, height;
    // Expected palette index per client pel, top row first.
    std::vector<std::vector<int>> expected;
};

class PaintTest : public WindowTest, public ::testing::WithParamInterface<StretchCase> {};

}  // namespace

TEST_P(PaintTest, PictureFillsTheClientTopRowAtTheTop)
{
    const StretchCase& c = GetParam();
    std::vector<BYTE> picture = MakePicture(4, 2, pictureRows);
    testLog.picture = picture.data();
    CreateFrame(false);
    ShowWithClientSize(c.width, c.height);
    RECTL whole;
    ASSERT_TRUE(WinQueryWindowRect(client, &whole));
    ASSERT_EQ(whole.xRight, c.width);
    ASSERT_EQ(whole.yTop, c.height);
    QImage image = ReadBack(client);
    ASSERT_EQ(image.size(), QSize(c.width, c.height));
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            EXPECT_EQ(image.pixel(x, y), PaletteColor(c.expected[y][x])) << "pel " << x << "," << y;
}

// Each client pel shows the picture pel under its centre.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PaintTest,
    ::testing::Values(StretchCase{"Same", 4, 2, {{1, 2, 3, 4}, {5, 6, 7, 8}}},
                      StretchCase{"Larger",
                                  8,
                                  4,
                                  {{1, 1, 2, 2, 3, 3, 4, 4},
                                   {1, 1, 2, 2, 3, 3, 4, 4},
                                   {5, 5, 6, 6, 7, 7, 8, 8},
                                   {5, 5, 6, 6, 7, 7, 8, 8}}},
                      StretchCase{"Smaller", 2, 1, {{6, 8}}},
                      StretchCase{"Taller", 4, 6,
                                  {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4},
                                   {5, 6, 7, 8}, {5, 6, 7, 8}, {5, 6, 7, 8}}},
                      StretchCase{"Wider", 12, 1, {{5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8}}}),
    [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

TEST_F(WindowTest, PaddedColumnsShowPaletteEntryZero)
{
    // 3 pels wide: the bitmap is 4 wide, its last column entry 0.
    std::vector<BYTE> picture = MakePicture(3, 1, {{9, 10, 11}});
    testLog.picture = picture.data();
    CreateFrame(false);
    ShowWithClientSize(4, 1);
    QImage image = ReadBack(client);
    EXPECT_EQ(image.pixel(0, 0), PaletteColor(9));
    EXPECT_EQ(image.pixel(2, 0), PaletteColor(11));
    EXPECT_EQ(image.pixel(3, 0), PaletteColor(0));
}

TEST_F(WindowTest, NoPictureFillsBlack)
{
    CreateFrame(true);
    ShowWithClientSize(40, 30);
    QImage image = ReadBack(client);
    ASSERT_EQ(image.size(), QSize(40, 30));
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ASSERT_EQ(image.pixel(x, y), 0xFF000000u) << x << "," << y;
    EXPECT_TRUE(RecordedOf(WM_ERASEBACKGROUND).size() >= 1);
}

TEST_F(WindowTest, InvalidateFromAnotherThreadPaintsLaterOnTheWindowThread)
{
    CreateFrame(false);
    ShowWithClientSize(40, 30);
    while (testLog.paints == 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    int before = testLog.paints;
    std::thread worker([this] {
        HAB workerAnchor = WinInitialize(0);
        WinCreateMsgQueue(workerAnchor, 0);
        EXPECT_TRUE(WinInvalidateRect(client, nullptr, FALSE));
    });
    worker.join();
    while (testLog.paints == before)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    auto paints = RecordedOf(WM_PAINT);
    EXPECT_EQ(paints.back().thread, std::this_thread::get_id());
}

TEST_P(UpdateRectangle, PaintIsToldWhatWasInvalidated)
{
    const UpdateCase& c = GetParam();
    ShowSettled(40, 30);
    ASSERT_TRUE(WinInvalidateRect(client, c.whole ? nullptr : &c.asked, FALSE));
    PumpUntilPaints(1);
    ASSERT_EQ(Updates().size(), 1u);
    EXPECT_TRUE(SameRect(Updates()[0], c.update));
}

INSTANTIATE_TEST_SUITE_P(
    Rectangles, UpdateRectangle,
    ::testing::Values(UpdateCase{"Whole", true, {}, {0, 0, 40, 30}},
                      UpdateCase{"TopRows", false, {0, 26, 40, 30}, {0, 26, 40, 30}},
                      UpdateCase{"BottomRows", false, {0, 0, 40, 3}, {0, 0, 40, 3}},
                      UpdateCase{"MiddleBand", false, {0, 10, 40, 17}, {0, 10, 40, 17}},
                      UpdateCase{"Part", false, {5, 6, 12, 9}, {5, 6, 12, 9}},
                      UpdateCase{"BeyondTheClient", false, {-5, 20, 60, 45}, {0, 20, 40, 30}}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, EmptyRectangleAsksForNoPaint)
{
    ShowSettled(40, 30);
    RECTL empty{0, 10, 40, 10};
    EXPECT_TRUE(WinInvalidateRect(client, &empty, FALSE));
    // A whole request behind it gives the next paint; it is the only one.
    EXPECT_TRUE(WinInvalidateRect(client, nullptr, FALSE));
    PumpUntilPaints(1);
    ASSERT_TRUE(DispatchUntilSentinel());
    ASSERT_EQ(Updates().size(), 1u);
    EXPECT_TRUE(SameRect(Updates()[0], RECTL{0, 0, 40, 30}));
}

TEST_F(UpdateTest, RequestsFromAnotherThreadGatherIntoOnePaint)
{
    ShowSettled(40, 30);
    // Bands of two rows each down the client, all asked for before the
    // window thread runs again.
    std::thread worker([this] {
        HAB workerAnchor = WinInitialize(0);
        WinCreateMsgQueue(workerAnchor, 0);
        for (LONG top = 30; top > 8; top -= 2) {
            RECTL band{0, top - 2, 40, top};
            EXPECT_TRUE(WinInvalidateRect(client, &band, FALSE));
        }
    });
    worker.join();
    PumpUntilPaints(1);
    for (int round = 0; round < 3; ++round)
        ASSERT_TRUE(DispatchUntilSentinel());
    ASSERT_EQ(Updates().size(), 1u);
    EXPECT_TRUE(SameRect(Updates()[0], RECTL{0, 8, 40, 30}));
}

TEST_F(UpdateTest, PaintDrawsOnlyTheUpdateRectangle)
{
    // The client shows one picture; then the procedure's picture changes
    // and only the top half is asked for: the bottom half keeps the first.
    std::vector<BYTE> first = MakePicture(4, 2, {{1, 2, 3, 4}, {5, 6, 7, 8}});
    std::vector<BYTE> second = MakePicture(4, 2, {{11, 12, 13, 14}, {15, 16, 17, 18}});
    testLog.picture = first.data();
    ShowSettled(8, 4);
    testLog.picture = second.data();
    RECTL top{0, 2, 8, 4};
    ASSERT_TRUE(WinInvalidateRect(client, &top, FALSE));
    PumpUntilPaints(1);
    QCoreApplication::processEvents();
    QImage image = Shown(client);
    ASSERT_EQ(image.size(), QSize(8, 4));
    const int expected[4][8] = {{11, 11, 12, 12, 13, 13, 14, 14},
                                {11, 11, 12, 12, 13, 13, 14, 14},
                                {5, 5, 6, 6, 7, 7, 8, 8},
                                {5, 5, 6, 6, 7, 7, 8, 8}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(image.pixel(x, y), PaletteColor(expected[y][x])) << "pel " << x << "," << y;
    testLog.picture = nullptr;
}

TEST_F(UpdateTest, ResizeIsAWholePaint)
{
    ShowSettled(40, 30);
    ShowWithClientSize(60, 20);
    PumpUntilPaints(1);
    EXPECT_TRUE(SameRect(Updates().back(), RECTL{0, 0, 60, 20}));
}
