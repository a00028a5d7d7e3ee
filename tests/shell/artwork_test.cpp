// The viewer's icon and About picture: the layout of the data as the
// platform reads it (sizes, hot spots, masks, bitmap file header), that the
// pictures show something (the program's name is written in the banner), and
// that a frame created with them gets the icon in both sizes and the About
// picture in its menu (Qt's offscreen platform).
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QWidgetAction>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/pm.h"
#include "platform/win_state.h"
#include "shell/artwork.h"
#include "shell/artwork_draw.h"

namespace {

// ---- Icon layout ------------------------------------------------------------

struct IconLayout {
    int stride4;  // bytes per row of the colour image
    int stride1;  // bytes per row of a mask
};

IconLayout LayoutOf(const ICONIMAGERES& image)
{
    return {((image.cx * 4 + 31) / 32) * 4, ((image.cx + 31) / 32) * 4};
}

// Pel (x, y) counted from the top left, in storage that runs bottom-up.
bool AndBit(const ICONIMAGERES& image, int x, int y)
{
    int row = image.cy - 1 - y;
    return (image.andMask[row * LayoutOf(image).stride1 + x / 8] >> (7 - x % 8)) & 1;
}
bool XorBit(const ICONIMAGERES& image, int x, int y)
{
    int row = image.cy - 1 - y;
    return (image.xorMask[row * LayoutOf(image).stride1 + x / 8] >> (7 - x % 8)) & 1;
}
int ColorIndex(const ICONIMAGERES& image, int x, int y)
{
    int row = image.cy - 1 - y;
    BYTE pair = image.colorBits[row * LayoutOf(image).stride4 + x / 2];
    return x % 2 == 0 ? pair >> 4 : pair & 0x0F;
}

const ICONIMAGERES* IconOfSize(int size)
{
    for (ULONG i = 0; i < ViewerIcon.count; ++i)
        if (ViewerIcon.images[i].cx == size)
            return &ViewerIcon.images[i];
    return nullptr;
}

class IconSizeTest : public ::testing::TestWithParam<int> {};

TEST(ViewerIcon, HasTheTwoSizesWithTheHotSpotInTheMiddle)
{
    ASSERT_EQ(ViewerIcon.count, 2u);
    EXPECT_EQ(ViewerIcon.images[0].cx, 32);
    EXPECT_EQ(ViewerIcon.images[1].cx, 40);
    for (ULONG i = 0; i < ViewerIcon.count; ++i) {
        const ICONIMAGERES& image = ViewerIcon.images[i];
        EXPECT_EQ(image.cy, image.cx);
        EXPECT_EQ(image.xHotspot, image.cx / 2);
        EXPECT_EQ(image.yHotspot, image.cy / 2);
        EXPECT_NE(image.colors, nullptr);
        EXPECT_NE(image.colorBits, nullptr);
        EXPECT_NE(image.andMask, nullptr);
        EXPECT_NE(image.xorMask, nullptr);
    }
}

// A transparent pel carries colour 0 and no inversion; a drawn one no
// inversion either (the XOR mask is not reproduced, so it must be empty).
TEST_P(IconSizeTest, MasksAndColoursAgreeAndShowAPicture)
{
    const ICONIMAGERES* image = IconOfSize(GetParam());
    ASSERT_NE(image, nullptr);
    int transparent = 0;
    std::set<int> used;
    for (int y = 0; y < image->cy; ++y) {
        for (int x = 0; x < image->cx; ++x) {
            EXPECT_FALSE(XorBit(*image, x, y)) << x << "," << y;
            if (AndBit(*image, x, y)) {
                ++transparent;
                EXPECT_EQ(ColorIndex(*image, x, y), 0) << x << "," << y;
            } else {
                used.insert(ColorIndex(*image, x, y));
            }
        }
    }
    EXPECT_GE(used.size(), 10u);  // a picture, not a flat shape
    // The corners are clear, the middle and most of the square are drawn.
    EXPECT_TRUE(AndBit(*image, 0, 0));
    EXPECT_TRUE(AndBit(*image, image->cx - 1, image->cy - 1));
    EXPECT_FALSE(AndBit(*image, image->cx / 2, image->cy / 2));
    EXPECT_GT(transparent, 0);
    EXPECT_LT(transparent, image->cx * image->cy / 3);
}

INSTANTIATE_TEST_SUITE_P(BothSizes, IconSizeTest, ::testing::Values(32, 40));

// ---- The drawing at the theme's large sizes ---------------------------------

// Drawn at run time (the build's icon export draws the same at compile
// time), through a pointer so that the compiler does not evaluate it.
template <int Size>
std::unique_ptr<IconPicture<Size>> DrawAtRunTime()
{
    IconPicture<Size> (*volatile draw)() = &DrawViewerIcon<Size>;
    return std::make_unique<IconPicture<Size>>(draw());
}

struct LargeIcon {
    int size;
    std::vector<BYTE> pel;  // colour indices, top row first; IconClear outside the shape
};

LargeIcon DrawLarge(int size)
{
    LargeIcon icon{size, {}};
    auto copy = [&](const auto& picture) {
        for (std::size_t i = 0; i < picture->pel.size(); ++i)
            icon.pel.push_back(picture->opaque[i] ? picture->pel[i] : BYTE{IconClear});
    };
    if (size == 128)
        copy(DrawAtRunTime<128>());
    else
        copy(DrawAtRunTime<256>());
    return icon;
}

BYTE PelAt(const LargeIcon& icon, int x, int y)
{
    return icon.pel[static_cast<std::size_t>(y * icon.size + x)];
}

class LargeIconTest : public ::testing::TestWithParam<int> {};

// A picture blown up from a smaller one by a whole factor has no pel that
// differs from both its neighbours in a row; the drawing has many (the
// dithered sky, the grain), and the 16 colours of the resources only.
TEST_P(LargeIconTest, IsDrawnAtItsSizeNotBlownUp)
{
    LargeIcon icon = DrawLarge(GetParam());
    ASSERT_EQ(icon.pel.size(), static_cast<std::size_t>(icon.size * icon.size));
    int lone = 0;
    for (int y = 0; y < icon.size; ++y)
        for (int x = 1; x + 1 < icon.size; ++x) {
            EXPECT_LT(PelAt(icon, x, y), 16) << x << "," << y;
            if (PelAt(icon, x, y) != PelAt(icon, x - 1, y) && PelAt(icon, x, y) != PelAt(icon, x + 1, y))
                ++lone;
        }
    EXPECT_GT(lone, icon.size * 4);
    EXPECT_EQ(PelAt(icon, 0, 0), IconClear);
    EXPECT_NE(PelAt(icon, icon.size / 2, icon.size / 2), IconClear);
}

// The details: grain in the wood of the top rail, away from its bevels; a
// dithered step between the sky's colours (rows holding both); conifers,
// a row crossing several of them in the meadow.
TEST_P(LargeIconTest, ShowsGrainSoftSkyAndConifers)
{
    LargeIcon icon = DrawLarge(GetParam());
    int size = icon.size;
    int grain = 0, softRows = 0, conifers = 0;
    for (int y = 0; y < size; ++y) {
        bool high = false, middle = false;
        for (int x = 0; x < size; ++x) {
            high = high || PelAt(icon, x, y) == IconSkyHigh;
            middle = middle || PelAt(icon, x, y) == IconSkyMiddle;
        }
        softRows += high && middle;
    }
    // The top rail's wood: below the frame's top edge, across the middle.
    int railTop = size * 3 / 32;
    int wood = size / 14;
    for (int y = railTop + 1 + wood / 4; y < railTop + 1 + wood * 3 / 4; ++y)
        for (int x = size / 4; x < size * 3 / 4; ++x)
            grain += PelAt(icon, x, y) == IconFrameShade;
    for (int y = 0; y < size; ++y) {
        int runs = 0;
        for (int x = 1; x < size; ++x)
            runs += PelAt(icon, x, y) == IconForest && PelAt(icon, x - 1, y) == IconMeadow;
        conifers = std::max(conifers, runs);
    }
    EXPECT_GT(grain, size / 4) << "grain";
    EXPECT_GE(softRows, size / 20) << "rows with both sky colours";
    // The forest's edge alone rises out of the meadow at most twice a row.
    EXPECT_GE(conifers, 5) << "conifers side by side in the meadow";
}

INSTANTIATE_TEST_SUITE_P(ThemeSizes, LargeIconTest, ::testing::Values(128, 256));

// Below the size of the details the drawing is the outline alone: its sky
// has three plain bands, no row mixes two of its colours.
TEST(ViewerIconDrawing, SmallSizesKeepThePlainBands)
{
    auto picture = DrawAtRunTime<64>();
    for (int y = 0; y < 64; ++y) {
        bool high = false, middle = false;
        for (int x = 0; x < 64; ++x) {
            BYTE pel = picture->pel[static_cast<std::size_t>(y * 64 + x)];
            high = high || pel == IconSkyHigh;
            middle = middle || pel == IconSkyMiddle;
        }
        EXPECT_FALSE(high && middle) << "row " << y;
    }
}

// ---- About bitmap file ------------------------------------------------------

std::uint32_t FileValue(std::size_t at, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | AboutBitmap.data[at + static_cast<std::size_t>(i)];
    return value;
}

struct HeaderField {
    const char* name;
    std::size_t offset;
    int bytes;
    std::uint32_t value;
};

const HeaderField bitmapHeader[] = {
    {"signature", 0, 2, 'B' | ('M' << 8)},
    {"file size", 2, 4, 6078},
    {"reserved", 6, 4, 0},
    {"pel offset", 10, 4, 14 + 40 + 256 * 4},
    {"header size", 14, 4, 40},
    {"width", 18, 4, 100},
    {"height (positive: bottom-up)", 22, 4, 50},
    {"planes", 26, 2, 1},
    {"bits per pel", 28, 2, 8},
    {"compression", 30, 4, 0},
    {"image size", 34, 4, 5000},
    {"colours used", 46, 4, 256},
};

TEST(AboutBitmap, IsA6078ByteFileWithTheHeaderFieldsOfA100By50By8Bitmap)
{
    ASSERT_EQ(AboutBitmap.size, 6078u);
    ASSERT_NE(AboutBitmap.data, nullptr);
    for (const HeaderField& field : bitmapHeader)
        EXPECT_EQ(FileValue(field.offset, field.bytes), field.value) << field.name;
}

QImage AboutImage()
{
    QImage image;
    image.loadFromData(AboutBitmap.data, static_cast<int>(AboutBitmap.size), "BMP");
    return image.convertToFormat(QImage::Format_RGB32);
}

// Every pel as a bitmap reader shows it is the palette colour of the byte
// stored for it, row 0 of the file being the bottom row.
TEST(AboutBitmap, ReadsBackAsItsPaletteColoursBottomRowFirst)
{
    QImage image = AboutImage();
    ASSERT_EQ(image.size(), QSize(100, 50));
    const BYTE* palette = AboutBitmap.data + 54;
    const BYTE* pels = AboutBitmap.data + 1078;
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 100; ++x) {
            const BYTE* entry = palette + 4 * pels[(49 - y) * 100 + x];
            ASSERT_EQ(image.pixel(x, y), qRgb(entry[2], entry[1], entry[0])) << x << "," << y;
        }
    }
}

// The name is the white writing across the top: many white pels in the
// upper rows, spread over most of the width, centred.
TEST(AboutBitmap, CarriesTheNameInWhiteAcrossTheTop)
{
    QImage image = AboutImage();
    ASSERT_EQ(image.size(), QSize(100, 50));
    int white = 0, left = 100, right = -1;
    std::set<QRgb> colours;
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 100; ++x) {
            colours.insert(image.pixel(x, y));
            if (y >= 20 || image.pixel(x, y) != qRgb(255, 255, 255))
                continue;
            ++white;
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    EXPECT_GT(white, 200);
    EXPECT_GE(right - left, 60);
    EXPECT_LE(std::abs(left - (99 - right)), 2);
    EXPECT_GE(colours.size(), 20u);  // a picture, not a flat field
}

// ---- Through the platform ---------------------------------------------------

constexpr USHORT ArtworkFrameId = 256;
constexpr USHORT ArtworkBitmapId = 1;
const MENUITEMRES aboutItems[] = {{MIS_BITMAP, 0, 262, "#1", nullptr, 0}};
const MENUITEMRES barItems[] = {{MIS_TEXT | MIS_SUBMENU, 0, 261, "~About", aboutItems, 1}};
const MENURES artworkMenu = {850, barItems, 1};
const RESOURCE artworkEntries[] = {
    {RT_MENU, ArtworkFrameId, &artworkMenu},
    {RT_POINTER, ArtworkFrameId, &ViewerIcon},
    {RT_BITMAP, ArtworkBitmapId, &AboutBitmap},
};

MRESULT ArtworkProcedure(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(window, message, mp1, mp2);
}

class ArtworkFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        anchor = WinInitialize(0);
        queue = WinCreateMsgQueue(anchor, 0);
        ASSERT_TRUE(WinRegisterClass(anchor, "ArtworkWin", ArtworkProcedure, 0, 0));
        ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_ICON;
        frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "ArtworkWin", "", 0, 0, ArtworkFrameId,
                                   &client);
        ASSERT_NE(frame, 0u);
    }
    void TearDown() override
    {
        if (frame != 0)
            WinDestroyWindow(frame);
        WinDestroyMsgQueue(queue);
        WinTerminate(anchor);
    }
    HAB anchor = 0;
    HMQ queue = 0;
    HWND frame = 0;
    HWND client = 0;
};

bool IsBlueSky(QRgb pel)
{
    return qAlpha(pel) == 255 && qBlue(pel) > qRed(pel) + 40 && qBlue(pel) > 120;
}
bool IsDark(QRgb pel)
{
    return qAlpha(pel) == 255 && qRed(pel) < 90 && qGreen(pel) < 90 && qBlue(pel) < 90;
}

TEST_F(ArtworkFrameTest, FrameIconHasBothSizesUprightWithClearCorners)
{
    QIcon icon = WindowWidget(frame)->windowIcon();
    for (int size : {32, 40}) {
        ASSERT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
        QImage image = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size;
        EXPECT_EQ(qAlpha(image.pixel(size - 1, size - 1)), 0) << size;
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << size;
        // Sky at the top of the picture, the part not yet arrived at its foot.
        EXPECT_TRUE(IsBlueSky(image.pixel(size / 4, size / 4))) << size;
        EXPECT_TRUE(IsDark(image.pixel(size / 2, size * 3 / 4))) << size;
    }
}

TEST_F(ArtworkFrameTest, AboutItemShowsTheBannerAtItsOwnSize)
{
    auto* main = qobject_cast<QMainWindow*>(WindowWidget(frame));
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->menuBar()->actions().size(), 1);
    QMenu* about = main->menuBar()->actions()[0]->menu();
    ASSERT_NE(about, nullptr);
    ASSERT_EQ(about->actions().size(), 1);
    auto* item = qobject_cast<QWidgetAction*>(about->actions()[0]);
    ASSERT_NE(item, nullptr);
    auto* label = qobject_cast<QLabel*>(item->defaultWidget());
    ASSERT_NE(label, nullptr);
    QImage shown = label->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shown, AboutImage());
}

}  // namespace

const RESOURCETABLE ProgramResources = {artworkEntries, 3};
