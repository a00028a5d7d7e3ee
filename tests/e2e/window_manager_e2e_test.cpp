// The viewer under a window manager, as on a desktop: the real orvik-view
// on an X server of the test's own with openbox framing its window. The
// whole frame, title bar included, lies on the screen, with its top-left
// corner 5 pels from the left and 4 below the top: the waiting window once
// restored from its minimised start, and every picture window. A picture
// brings the window to the front but leaves the keyboard with the window
// that has it. And the close keys end the viewer there as closing its
// window does, also after the menu was opened and closed with Escape.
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

// Pictures never take the keyboard. Another program's window has it, as a
// terminal the user types into: the first picture restores the minimised
// waiting window, a later one comes over that other window, and one comes
// after the user minimised the viewer. Each time the viewer's frame lies at
// the corner above the other window, the other window keeps the focus, and
// the keys typed go to it, an Escape among them, while the viewer runs on.
TEST_F(UnderWindowManager, PicturesLeaveTheKeyboardWhereItIs)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    ASSERT_TRUE(PollUntil([&] { return x->ManagedState(viewer->window) == XClient::ManagedIconic; }))
        << "the waiting window did not start minimised";
    XWindowId terminal = x->CreateKeyWindow("terminal");
    ASSERT_TRUE(PollUntil([&] { return x->ManagedState(terminal) == XClient::ManagedNormal; }));
    x->Activate(terminal);
    ASSERT_TRUE(PollUntil([&] { return x->FocusedWindow() == terminal; }));

    struct Step {
        const char* name;
        int width, height;
        const char* title;
        bool minimisedByTheUser;
    };
    const Step steps[] = {
        {"first.jpg", 203, 150, "FIRST.JPG 204x150x256 (100%)", false},
        {"later.jpg", 640, 480, "LATER.JPG 640x480x256 (100%)", false},
        {"again.jpg", 120, 90, "AGAIN.JPG 120x90x256 (100%)", true},
    };
    std::string typed;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.minimisedByTheUser) {
            x->Minimise(viewer->window);
            ASSERT_TRUE(PollUntil([&] { return x->ManagedState(viewer->window) == XClient::ManagedIconic; }));
            ASSERT_EQ(x->FocusedWindow(), terminal);
        }
        EXPECT_EQ(Send({WriteFile(step.name, MakeJpeg(JpegKind::Colour, step.width, step.height))}), 0);
        ASSERT_TRUE(WaitForTitle(*viewer, step.title)) << lastTitle;
        ASSERT_TRUE(WaitForFrameAtTheCorner(*viewer, (step.width + 3) / 4 * 4))
            << "frame " << Describe(lastFrame) << ", client " << lastWidth << " wide";
        EXPECT_TRUE(PollUntil([&] { return x->StackedAbove(viewer->window, terminal); }))
            << "the picture is not in front";
        EXPECT_EQ(x->FocusedWindow(), terminal) << "the picture took the keyboard";

        x->TypeKeys({"a"});
        x->TypeKeys({"Escape"});
        typed += typed.empty() ? "a Escape" : " a Escape";
        EXPECT_TRUE(PollUntil([&] { return x->KeysPressedIn(terminal) == typed; }))
            << "the other window got " << x->KeysPressedIn(terminal);
        EXPECT_TRUE(viewer->process.Running()) << viewer->process.ErrorText();
    }

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// The close keys work after any use of the menu. The user clicks into the
// picture (the viewer has the keyboard from then on) and opens a menu, by
// its Alt key or a click on the menu bar, or puts the menu bar under the
// keyboard with Alt alone; one Escape closes the menu and leaves the menu
// bar, so a close key then ends the viewer. Letters and Return typed after
// that Escape pick no menu item: the stored choices are the ones of before.
struct MenuUse {
    const char* name;
    std::vector<std::string> openKeys;  // pressed together; none: a click on "Color"
    bool dropsMenu;
    std::vector<std::string> typedAfter;  // one after the other, after the Escape
    std::vector<std::string> closeKeys;
};

void PrintTo(const MenuUse& c, std::ostream* out) { *out << c.name; }

class MenuUnderWindowManager : public UnderWindowManager,
                               public ::testing::WithParamInterface<MenuUse> {};

TEST_P(MenuUnderWindowManager, OneEscapeGivesTheCloseKeysBack)
{
    const MenuUse& use = GetParam();
    const Record stored{0x02, 0x01, 0x30, 0x01};
    StoreSettings(stored);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("menu.jpg", MakeJpeg(JpegKind::Colour, 200, 150))}), 0);
    ASSERT_TRUE(WaitForTitle(*viewer, "MENU.JPG 200x150x256 (100%)")) << lastTitle;
    ASSERT_TRUE(WaitForFrameAtTheCorner(*viewer, 200)) << "frame " << Describe(lastFrame);
    pid_t pid = viewer->process.Pid();

    WindowArea window = x->Geometry(viewer->window);
    x->Click(viewer->window, window.width / 2, window.height / 2);
    ASSERT_TRUE(PollUntil([&] { return x->FocusedWindow() == viewer->window; }));
    if (use.openKeys.empty())
        x->Click(viewer->window, 20, 10);  // on "Color", the menu bar's first item
    else
        x->TypeKeys(use.openKeys);
    if (use.dropsMenu) {
        ASSERT_TRUE(PollUntil([&] { return x->FindPopup(pid) != 0; })) << "no menu dropped" << viewer->process.ErrorText();
    }
    x->TypeKeys({"Escape"});
    ASSERT_TRUE(PollUntil([&] { return x->FindPopup(pid) == 0; })) << "the menu stays open";
    for (const std::string& key : use.typedAfter)
        x->TypeKeys({key});
    x->TypeKeys(use.closeKeys);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), stored);
}

INSTANTIATE_TEST_SUITE_P(
    Uses, MenuUnderWindowManager,
    ::testing::Values(
        MenuUse{"AltCThenQ", {"Alt_L", "c"}, true, {}, {"q"}},
        // s would pick Slow in the Refresh menu (f, Fast, is the full-screen key).
        MenuUse{"AltRThenLettersThenEscape", {"Alt_L", "r"}, true, {"r", "Return", "s"}, {"Escape"}},
        MenuUse{"AltAThenCtrlW", {"Alt_L", "a"}, true, {}, {"Control_L", "w"}},
        MenuUse{"ClickOnColorThenCtrlQ", {}, true, {"m", "Return"}, {"Control_L", "q"}},
        MenuUse{"AltAloneThenEscape", {"Alt_L"}, false, {}, {"Escape"}}),
    [](const ::testing::TestParamInfo<MenuUse>& info) { return std::string(info.param.name); });

}  // namespace
