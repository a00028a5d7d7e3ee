// Painting a known 8-bit picture and reading the client back: orientation,
// exact palette colours, nearest-neighbour stretching, black without a
// picture, and repaint requests from another thread.
#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "platform/win_state.h"
#include "tests/platform/win_support.h"

namespace {

QImage ReadBack(HWND client)
{
    return WindowWidget(client)->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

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
