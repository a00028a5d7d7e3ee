// Placement on a screen no larger than the 40-pel margin: halving can never
// make the client fit, so it stops once both sides are 1 pel instead of
// going on for ever.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>

#include "viewer/placement.h"
#include "viewer/viewer_state.h"

namespace {

// Places a 640x480 picture on a screen 32 pels wide and checks the client's final size and the
// frame's title. PlaceViewerWindow sizes the frame, WM_SIZE reaches SmallScreenProcedure, and
// ShowZoomTitle there shows the zoom behind the base title kept in viewerState. The message loop
// has to run between placing and checking, since the zoom appears only once WM_SIZE has been
// dispatched.
constexpr ULONG SmallScreenSentinel = 0x7F11;

MRESULT SmallScreenProcedure(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    if (message == WM_SIZE) {
        ShowZoomTitle(mp2);
        return 0;
    }
    return WinDefWindowProc(window, message, mp1, mp2);
}

TEST(PlacementSmallScreen, HalvingStopsAtOnePel)
{
    HAB anchor = WinInitialize(0);
    HMQ queue = WinCreateMsgQueue(anchor, 0);
    ASSERT_TRUE(WinRegisterClass(anchor, "SmallScreen", SmallScreenProcedure, CS_SIZEREDRAW, 0));
    ULONG flags = FCF_TITLEBAR | FCF_SIZEBORDER;
    HWND client = 0;
    HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "SmallScreen", "", 0, 0, 256, &client);
    ASSERT_NE(frame, 0u);
    ASSERT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 32);
    // The WM_SIZE handling works from these fields, so they are filled before the window is
    // placed.
    viewerState.frameWindow = frame;
    viewerState.imageWidth = 640;
    viewerState.imageHeight = 480;
    viewerState.imagePresent = 1;
    std::snprintf(viewerState.titleText, TitleTextSize, "SMALL.JPG 640x480x256");

    PlaceViewerWindow(frame, 640, 480, 1, viewerState.titleText,
                      SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE);

    // Posted after the placement, so the loop handles whatever that queued before it stops.
    WinPostMsg(client, SmallScreenSentinel, 0, 0);
    QMSG message{};
    while (WinGetMsg(anchor, &message, 0, 0, 0)) {
        WinDispatchMsg(anchor, &message);
        if (message.msg == SmallScreenSentinel)
            break;
    }
    QString title;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(widget) != nullptr)
            title = widget->windowTitle();
    // The zoom compares sums of sides: (1 + 1) * 100 / (640 + 480) truncates to 0.
    EXPECT_EQ(title.toStdString(), "SMALL.JPG 640x480x256 (0%)");
    RECTL clientRect{};
    WinQueryWindowRect(client, &clientRect);
    // Eight halvings bring 480 to 1, where it stays while a ninth brings 640 to 1.
    EXPECT_EQ(clientRect.xRight - clientRect.xLeft, 1);
    EXPECT_EQ(clientRect.yTop - clientRect.yBottom, 1);

    WinDestroyWindow(frame);
    WinDestroyMsgQueue(queue);
    WinTerminate(anchor);
}

}  // namespace
