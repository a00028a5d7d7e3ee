// True colour, upright photos and full screen as a user meets them: the
// real orvik-view on an X server of the test's own, pictures sent with the
// real orvik-send, the window's pels read back from the X server (24 bits a
// pel, so a true-colour picture shows exactly). In true colour the window
// shows djpeg's pels without quantisation; a photo with an EXIF orientation
// shows the decoded pels turned upright, in true colour and dithered in
// the palette. Under openbox, F11 and f switch the window to full screen:
// it covers the screen and shows the picture at the largest scale that
// keeps its shape, centred on black, the zoom in the title; a new picture
// stays there, without taking the keyboard; Escape leaves it (the viewer
// runs on), and the window is back at the corner, sized to the picture.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using Record = std::vector<std::uint8_t>;

const Record TrueColourRecord{0x04, 0x01, 0x30, 0x01};

using ColourEnd = EndToEnd;

TEST_F(ColourEnd, TrueColourShowsDjpegsPelsWithoutQuantisation)
{
    StoreSettings(TrueColourRecord);
    // 203 wide: true colour shows the picture's own width, no padding.
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 203, 150);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("sunset.jpg", jpeg)}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "SUNSET.JPG 203x150x16777216 (100%)")) << lastTitle;
    EXPECT_EQ(x->Geometry(viewer->window).width, 203);
    EXPECT_TRUE(WaitForColours(*viewer, RunDjpegColours(jpeg))) << lastMismatch << " pels differ";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), TrueColourRecord);
}

// Alt+T stores true colour at once and takes effect with the next picture:
// the one shown keeps its palette.
TEST_F(ColourEnd, AltTTakesEffectWithTheNextPicture)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 120, 90);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("first.jpg", jpeg)}), 0);
    ASSERT_TRUE(WaitForTitle(*viewer, "FIRST.JPG 120x90x256 (100%)")) << lastTitle;
    ASSERT_TRUE(WaitForPicture(*viewer, RunDjpeg(jpeg, false))) << lastMismatch << " pels differ";
    x->PressKeys(viewer->window, {"Alt_L", "t"});
    ASSERT_TRUE(PollUntil([&] { return StoredSettings() == TrueColourRecord; }));
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(jpeg, false))) << "the shown picture changed";

    EXPECT_EQ(Send({WriteFile("second.jpg", jpeg)}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "SECOND.JPG 120x90x16777216 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForColours(*viewer, RunDjpegColours(jpeg))) << lastMismatch << " pels differ";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

class TurnedEnd : public EndToEnd, public ::testing::WithParamInterface<int> {};

// A 120 x 70 photo with each orientation: the window is sized to the
// upright picture and shows the decoded pels turned as the tag says.
TEST_P(TurnedEnd, ShowsTheDecodedPelsUpright)
{
    int orientation = GetParam();
    StoreSettings(TrueColourRecord);
    Bytes plain = MakeJpeg(JpegKind::Colour, 120, 70);
    ReferenceColours reference = TurnedColours(RunDjpegColours(plain), orientation);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("turn.jpg", WithExifOrientation(plain, orientation))}), 0);
    std::string size = std::to_string(reference.width) + "x" + std::to_string(reference.height);
    EXPECT_TRUE(WaitForTitle(*viewer, "TURN.JPG " + size + "x16777216 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForColours(*viewer, reference)) << lastMismatch << " pels differ";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

INSTANTIATE_TEST_SUITE_P(Orientations, TurnedEnd, ::testing::Range(1, 9));

// In the colour palette the dithered picture is turned: djpeg's dither in
// the file's row order, turned, its width then rounded up (70 to 72).
TEST_F(ColourEnd, PaletteShowsTheDitherTurned)
{
    Bytes plain = MakeJpeg(JpegKind::Colour, 120, 70);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("turn.jpg", WithExifOrientation(plain, 6))}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "TURN.JPG 72x120x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, TurnedBitmap(RunDjpeg(plain, false), 6))) << lastMismatch << " pels differ";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

constexpr int ScreenWidth = 1024;
constexpr int ScreenHeight = 768;

const Record ColourPaletteRecord{0x02, 0x01, 0x30, 0x01};
const Record GreyPaletteRecord{0x03, 0x01, 0x30, 0x01};

// A palette picture's colours, rows top first.
ReferenceColours ColoursOf(const ReferenceBitmap& bitmap)
{
    ReferenceColours colours{bitmap.rowStride, bitmap.height, {}};
    colours.rgb.reserve(3 * static_cast<std::size_t>(bitmap.rowStride) * static_cast<std::size_t>(bitmap.height));
    for (int y = 0; y < bitmap.height; ++y)
        for (int column = 0; column < bitmap.rowStride; ++column) {
            std::size_t row = static_cast<std::size_t>(bitmap.height - 1 - y);
            std::uint8_t index = bitmap.pixels[row * static_cast<std::size_t>(bitmap.rowStride) +
                                               static_cast<std::size_t>(column)];
            const std::uint8_t* entry = &bitmap.palette[std::size_t{index} * 4];
            colours.rgb.insert(colours.rgb.end(), {entry[2], entry[1], entry[0]});
        }
    return colours;
}

// Where a fitted picture lies on the screen, rows from the top.
struct Fitted {
    int left;
    int top;
    int width;
    int height;
};

// Checks of full screen, with or without a window manager.
template <typename Fixture>
class FullScreenChecks : public Fixture {
protected:
    using Fixture::x;
    using Fixture::lastMismatch;

    // Waits until the window covers the screen and shows reference fitted
    // at place on black, pel for pel as the view maps it (each screen pel
    // the picture pel nearest its centre).
    bool WaitForFittedPicture(const ViewerRun& viewer, const ReferenceColours& reference, Fitted place)
    {
        return PollUntil([&] {
            lastGeometry = x->Geometry(viewer.window);
            if (lastGeometry.width != ScreenWidth || lastGeometry.height != ScreenHeight)
                return false;
            std::vector<std::uint32_t> pixels =
                x->Pixels(viewer.window, WindowArea{0, 0, ScreenWidth, ScreenHeight});
            if (pixels.size() != static_cast<std::size_t>(ScreenWidth) * ScreenHeight)
                return false;
            lastMismatch = 0;
            for (int y = 0; y < ScreenHeight; ++y)
                for (int column = 0; column < ScreenWidth; ++column) {
                    std::uint32_t expected = 0;
                    if (column >= place.left && column < place.left + place.width && y >= place.top &&
                        y < place.top + place.height) {
                        long u = (2L * (column - place.left) + 1) * reference.width / (2L * place.width);
                        long v = (2L * (y - place.top) + 1) * reference.height / (2L * place.height);
                        const std::uint8_t* rgb =
                            &reference.rgb[3 * static_cast<std::size_t>(v * reference.width + u)];
                        expected = std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
                    }
                    if (pixels[static_cast<std::size_t>(y) * ScreenWidth + static_cast<std::size_t>(column)] !=
                        expected)
                        ++lastMismatch;
                }
            return lastMismatch == 0;
        });
    }

    // Waits until the frame is at its place in the top-left corner (left
    // edge 5 pels in, top edge 4 pels down; without a window manager the
    // window itself is the frame) with a client of clientWidth x
    // clientHeight below the menu bar. The menu bar's height is learnt at
    // the first wait and must be the same at every later one.
    bool WaitForWindowAtTheCorner(const ViewerRun& viewer, int clientWidth, int clientHeight)
    {
        return PollUntil([&] {
            lastGeometry = x->Geometry(viewer.window);
            lastFrame = this->windowManaged ? x->FrameArea(viewer.window) : lastGeometry;
            if (lastFrame.x != 5 || lastFrame.y != 4 || lastGeometry.width != clientWidth ||
                lastGeometry.height <= clientHeight)
                return false;
            if (menuBarHeight < 0)
                menuBarHeight = lastGeometry.height - clientHeight;
            return lastGeometry.height == clientHeight + menuBarHeight;
        });
    }

    WindowArea lastGeometry;
    WindowArea lastFrame;
    int menuBarHeight = -1;
};

using FullScreenEnd = FullScreenChecks<EndToEndUnderWindowManager>;
using BareFullScreenEnd = FullScreenChecks<EndToEnd>;

std::string Describe(const WindowArea& area)
{
    return std::to_string(area.width) + "x" + std::to_string(area.height) + "+" + std::to_string(area.x) + "+" +
           std::to_string(area.y);
}

// One picture into full screen by a key and out again by Escape.
struct FullScreenUse {
    const char* name;
    Record settings;
    int width;
    int height;
    std::vector<std::string> keys;  // pressed together
    std::string windowedTitle;
    int clientWidth;  // windowed, as the halving rule places it
    int clientHeight;
    std::string fullScreenTitle;
    Fitted place;
};

void PrintTo(const FullScreenUse& c, std::ostream* out) { *out << c.name; }

class FullScreenByKey : public FullScreenEnd, public ::testing::WithParamInterface<FullScreenUse> {};

TEST_P(FullScreenByKey, FitsThePictureOnBlackUntilEscape)
{
    const FullScreenUse& use = GetParam();
    StoreSettings(use.settings);
    Bytes jpeg = MakeJpeg(JpegKind::Colour, use.width, use.height);
    bool trueColour = use.settings[0] == TrueColourRecord[0];
    ReferenceColours reference =
        trueColour ? RunDjpegColours(jpeg) : ColoursOf(RunDjpeg(jpeg, use.settings == GreyPaletteRecord));
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("full.jpg", jpeg)}), 0);
    ASSERT_TRUE(WaitForTitle(*viewer, use.windowedTitle)) << lastTitle;
    ASSERT_TRUE(WaitForWindowAtTheCorner(*viewer, use.clientWidth, use.clientHeight))
        << Describe(lastFrame) << ", " << Describe(lastGeometry);

    x->PressKeys(viewer->window, use.keys);
    EXPECT_TRUE(WaitForTitle(*viewer, use.fullScreenTitle)) << lastTitle;
    EXPECT_TRUE(WaitForFittedPicture(*viewer, reference, use.place))
        << Describe(lastGeometry) << ", " << lastMismatch << " pels differ";

    // Escape leaves full screen and closes nothing.
    x->PressKeys(viewer->window, {"Escape"});
    EXPECT_TRUE(WaitForWindowAtTheCorner(*viewer, use.clientWidth, use.clientHeight))
        << Describe(lastFrame) << ", " << Describe(lastGeometry);
    EXPECT_TRUE(WaitForTitle(*viewer, use.windowedTitle)) << lastTitle;
    EXPECT_TRUE(viewer->process.Running()) << viewer->process.ErrorText();

    // Outside full screen Escape closes the viewer, as before.
    x->PressKeys(viewer->window, {"Escape"});
    ExpectCleanEnd(*viewer);
}

// On 1024 x 768: 300 x 200 fills the width, 1024 x 683 (3.41 times, zoom
// 100 x 1707 / 500), 42 rows from the top; 1600 x 1000 is halved to
// 800 x 500 in its window, and in full screen is 1024 x 640 (64 %); 200 x 300
// fills the height, 512 x 768, 256 columns from the left.
INSTANTIATE_TEST_SUITE_P(
    Keys, FullScreenByKey,
    ::testing::Values(
        FullScreenUse{"TrueColourByF11", TrueColourRecord, 300, 200, {"F11"},
                      "FULL.JPG 300x200x16777216 (100%)", 300, 200,
                      "FULL.JPG 300x200x16777216 (341%)", {0, 42, 1024, 683}},
        FullScreenUse{"LargerThanTheScreenByF", ColourPaletteRecord, 1600, 1000, {"f"},
                      "FULL.JPG 1600x1000x256 (50%)", 800, 500,
                      "FULL.JPG 1600x1000x256 (64%)", {0, 64, 1024, 640}},
        FullScreenUse{"GreyByShiftF", GreyPaletteRecord, 200, 300, {"Shift_L", "f"},
                      "FULL.JPG 200x300x256 (100%)", 200, 300,
                      "FULL.JPG 200x300x256 (256%)", {256, 0, 512, 768}}),
    [](const ::testing::TestParamInfo<FullScreenUse>& info) { return std::string(info.param.name); });

// A new picture sent in full screen stays there, fitted, and leaves the
// keyboard where the user put it; leaving full screen then puts the window
// where the placement rules put the new picture. f and F11 both switch
// back and forth.
TEST_F(FullScreenEnd, ANewPictureStaysInFullScreen)
{
    StoreSettings(TrueColourRecord);
    Bytes wide = MakeJpeg(JpegKind::Colour, 300, 200);
    Bytes tall = MakeJpeg(JpegKind::Colour, 200, 300);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("wide.jpg", wide)}), 0);
    ASSERT_TRUE(WaitForTitle(*viewer, "WIDE.JPG 300x200x16777216 (100%)")) << lastTitle;
    ASSERT_TRUE(WaitForWindowAtTheCorner(*viewer, 300, 200)) << Describe(lastFrame);
    x->PressKeys(viewer->window, {"F11"});
    ASSERT_TRUE(WaitForFittedPicture(*viewer, RunDjpegColours(wide), {0, 42, 1024, 683}))
        << Describe(lastGeometry) << ", " << lastMismatch << " pels differ";

    XWindowId terminal = x->CreateKeyWindow("terminal");
    ASSERT_TRUE(PollUntil([&] { return x->ManagedState(terminal) == XClient::ManagedNormal; }));
    x->Activate(terminal);
    ASSERT_TRUE(PollUntil([&] { return x->FocusedWindow() == terminal; }));
    EXPECT_EQ(Send({WriteFile("tall.jpg", tall)}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "TALL.JPG 200x300x16777216 (256%)")) << lastTitle;
    EXPECT_TRUE(WaitForFittedPicture(*viewer, RunDjpegColours(tall), {256, 0, 512, 768}))
        << Describe(lastGeometry) << ", " << lastMismatch << " pels differ";
    EXPECT_EQ(x->FocusedWindow(), terminal) << "the picture took the keyboard";

    x->PressKeys(viewer->window, {"Escape"});
    EXPECT_TRUE(WaitForWindowAtTheCorner(*viewer, 200, 300)) << Describe(lastFrame) << ", " << Describe(lastGeometry);
    EXPECT_TRUE(WaitForTitle(*viewer, "TALL.JPG 200x300x16777216 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForColours(*viewer, RunDjpegColours(tall))) << lastMismatch << " pels differ";
    EXPECT_TRUE(viewer->process.Running()) << viewer->process.ErrorText();

    x->PressKeys(viewer->window, {"f"});
    EXPECT_TRUE(WaitForFittedPicture(*viewer, RunDjpegColours(tall), {256, 0, 512, 768}))
        << Describe(lastGeometry) << ", " << lastMismatch << " pels differ";
    EXPECT_TRUE(WaitForTitle(*viewer, "TALL.JPG 200x300x16777216 (256%)")) << lastTitle;
    x->PressKeys(viewer->window, {"F11"});
    EXPECT_TRUE(WaitForWindowAtTheCorner(*viewer, 200, 300)) << Describe(lastFrame) << ", " << Describe(lastGeometry);
    EXPECT_TRUE(WaitForTitle(*viewer, "TALL.JPG 200x300x16777216 (100%)")) << lastTitle;

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// On an X server without a window manager nobody acts on the full-screen
// request: the window covers the screen itself, and Escape puts it back.
TEST_F(BareFullScreenEnd, CoversTheScreenItselfWithoutAWindowManager)
{
    StoreSettings(TrueColourRecord);
    Bytes wide = MakeJpeg(JpegKind::Colour, 300, 200);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("wide.jpg", wide)}), 0);
    ASSERT_TRUE(WaitForTitle(*viewer, "WIDE.JPG 300x200x16777216 (100%)")) << lastTitle;
    ASSERT_TRUE(WaitForWindowAtTheCorner(*viewer, 300, 200)) << Describe(lastFrame);

    x->PressKeys(viewer->window, {"f"});
    EXPECT_TRUE(WaitForFittedPicture(*viewer, RunDjpegColours(wide), {0, 42, 1024, 683}))
        << Describe(lastGeometry) << ", " << lastMismatch << " pels differ";
    EXPECT_TRUE(WaitForTitle(*viewer, "WIDE.JPG 300x200x16777216 (341%)")) << lastTitle;

    x->PressKeys(viewer->window, {"Escape"});
    EXPECT_TRUE(WaitForWindowAtTheCorner(*viewer, 300, 200)) << Describe(lastFrame) << ", " << Describe(lastGeometry);
    EXPECT_TRUE(WaitForTitle(*viewer, "WIDE.JPG 300x200x16777216 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForColours(*viewer, RunDjpegColours(wide))) << lastMismatch << " pels differ";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

}  // namespace
