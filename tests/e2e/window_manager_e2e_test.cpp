// The viewer under a window manager, as on a desktop: the real orvik-view
// on an X server of the test's own with openbox framing its window. The
// whole frame, title bar included, lies on the screen, with its top-left
// corner 5 pels from the left and 4 below the top: the waiting window once
// restored from its minimised start, and every picture window. And the
// close keys end the viewer there as closing its window does.
#include <ostream>
#include <string>

#include "tests/e2e/e2e_support.h"

namespace {

constexpr int ScreenWidth = 1024;
constexpr int ScreenHeight = 768;
constexpr int CornerLeft = 5;
constexpr int CornerTop = 4;

using Record = std::vector<std::uint8_t>;

// WIDTHxHEIGHT+X+Y, as X geometries are written.
std::string Describe(const WindowArea& area)
{
    return std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
           std::to_string(area.x) + "+" + std::to_string(area.y);
}

bool OnScreen(const WindowArea& frame)
{
    return frame.width > 0 && frame.height > 0 && frame.x >= 0 && frame.y >= 0 &&
           frame.x + frame.width <= ScreenWidth && frame.y + frame.height <= ScreenHeight;
}

class UnderWindowManager : public EndToEndUnderWindowManager {
protected:
    // Waits until the window is shown (not minimised) with its frame's
    // corner where the viewer puts it and its client clientWidth wide.
    bool WaitForFrameAtTheCorner(const ViewerRun& viewer, int clientWidth)
    {
        return PollUntil([&] {
            lastFrame = x->FrameArea(viewer.window);
            lastWidth = x->Geometry(viewer.window).width;
            return x->ManagedState(viewer.window) == XClient::ManagedNormal &&
                   lastFrame.x == CornerLeft && lastFrame.y == CornerTop && lastWidth == clientWidth;
        });
    }

    WindowArea lastFrame;
    int lastWidth = 0;
};

// Restoring the minimised "Waiting for JPEG" window, as a task bar does,
// shows the whole frame at the top left of the screen.
TEST_F(UnderWindowManager, RestoredWaitingWindowHasItsWholeFrameOnScreen)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    ASSERT_TRUE(WaitForTitle(*viewer, "Waiting for JPEG")) << lastTitle;
    ASSERT_TRUE(PollUntil([&] { return x->ManagedState(viewer->window) == XClient::ManagedIconic; }))
        << "the waiting window did not start minimised";

    x->Activate(viewer->window);
    EXPECT_TRUE(WaitForFrameAtTheCorner(*viewer, 320))
        << "frame " << Describe(lastFrame) << ", client " << lastWidth << " wide";
    EXPECT_TRUE(OnScreen(lastFrame)) << Describe(lastFrame);
    EXPECT_GT(lastFrame.height, x->Geometry(viewer->window).height) << "the title bar is counted";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

struct PictureCase {
    const char* name;
    int width, height;
    int shownWidth;  // the client's width: rowStride, halved to fit
    const char* title;
};

void PrintTo(const PictureCase& c, std::ostream* out) { *out << c.name; }

class PictureUnderWindowManager : public UnderWindowManager,
                                  public ::testing::WithParamInterface<PictureCase> {};

// A picture arriving while the viewer waits minimised restores it with the
// whole frame on the screen, small or halved to fit.
TEST_P(PictureUnderWindowManager, HasItsWholeFrameOnScreen)
{
    const PictureCase& c = GetParam();
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    EXPECT_EQ(Send({WriteFile("picture.jpg", MakeJpeg(JpegKind::Colour, c.width, c.height))}), 0);
    ASSERT_TRUE(WaitForTitle(*viewer, c.title)) << lastTitle;
    EXPECT_TRUE(WaitForFrameAtTheCorner(*viewer, c.shownWidth))
        << "frame " << Describe(lastFrame) << ", client " << lastWidth << " wide";
    EXPECT_TRUE(OnScreen(lastFrame)) << Describe(lastFrame);

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PictureUnderWindowManager,
    ::testing::Values(PictureCase{"Small", 203, 150, 204, "PICTURE.JPG 204x150x256 (100%)"},
                      PictureCase{"ScreenSized", 1024, 768, 512, "PICTURE.JPG 1024x768x256 (50%)"},
                      PictureCase{"Large", 1600, 1200, 800, "PICTURE.JPG 1600x1200x256 (50%)"}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// The close keys, pressed in the viewer's window, end it with exit code 0
// and the settings saved, as closing the window does: Alt+M, pressed
// before, is in the stored record.
struct CloseKeys {
    const char* name;
    std::vector<std::string> keys;  // X keysym names, pressed together
};

void PrintTo(const CloseKeys& c, std::ostream* out) { *out << c.name; }

class CloseKeyUnderWindowManager : public UnderWindowManager,
                                   public ::testing::WithParamInterface<CloseKeys> {};

TEST_P(CloseKeyUnderWindowManager, EndsTheViewerWithTheSettingsSaved)
{
    StoreSettings({0x02, 0x01, 0x2D, 0x01});
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("keys.jpg", MakeJpeg(JpegKind::Colour, 120, 90))}), 0);
    ASSERT_TRUE(WaitForTitle(*viewer, "KEYS.JPG 120x90x256 (100%)")) << lastTitle;
    ASSERT_TRUE(WaitForFrameAtTheCorner(*viewer, 120)) << "frame " << Describe(lastFrame);

    x->PressKeys(viewer->window, {"Alt_L", "m"});
    x->PressKeys(viewer->window, GetParam().keys);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), Record({0x03, 0x01, 0x2D, 0x01}));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CloseKeyUnderWindowManager,
    ::testing::Values(CloseKeys{"Escape", {"Escape"}}, CloseKeys{"Q", {"q"}},
                      CloseKeys{"CtrlQ", {"Control_L", "q"}},
                      CloseKeys{"CtrlW", {"Control_L", "w"}}),
    [](const ::testing::TestParamInfo<CloseKeys>& info) { return std::string(info.param.name); });

}  // namespace
