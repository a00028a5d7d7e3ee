// Screen size, frame rectangles and placement in bottom-left coordinates,
// minimising and restoring, and calls from another thread before and after
// shutdown began. The screen is 1024 x 768 (see win.cmake).
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QWidget>
#include <QWindow>

#include "platform/win_state.h"
#include "tests/platform/win_support.h"

namespace {

// The frame rectangle for a client of width x height, as placement uses it.
RECTL FrameFor(HWND frame, int width, int height)
{
    // Bottom-left coordinates: yBottom is 20 and yTop lies above it at 20 + height. The offset of
    // 20 drops out where callers take only differences, but FrameRectangleAddsMenuBarAndDecoration
    // checks the edges against it.
    RECTL rectangle{20, 20, 20 + width, 20 + height};
    // FALSE turns a client rectangle into the frame around it, in place; TRUE does the reverse.
    WinCalcFrameRect(frame, &rectangle, FALSE);
    return rectangle;
}

void Settle()
{
    // Handling one event can post others, so several passes run. Without a wait flag processEvents
    // returns when nothing is pending, so this cannot hang.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

}  // namespace

TEST_F(WindowTest, ScreenSizeIsThePrimaryScreens)
{
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 1024);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), 768);
    LONG width = 0, height = 0;
    // The worker asks without calling WinInitialize or creating a queue first. The join below
    // orders its writes before the reads, so plain LONGs are enough.
    std::thread worker([&] {
        width = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
        height = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    });
    worker.join();
    EXPECT_EQ(width, 1024);
    EXPECT_EQ(height, 768);
}

TEST_F(WindowTest, FrameRectangleAddsMenuBarAndDecoration)
{
    CreateFrame(true);
    QWidget* widget = WindowWidget(frame);
    // The margins come from the native window, so the frame must already have one here, before it
    // is ever shown.
    QMargins margins = widget->windowHandle()->frameMargins();
    // A menu bar may wrap into more rows when narrow, so its height is asked for at the client
    // width used below.
    int menu = qobject_cast<QMainWindow*>(widget)->menuBar()->heightForWidth(640);
    ASSERT_GT(menu, 0);
    RECTL rectangle = FrameFor(frame, 640, 480);
    EXPECT_EQ(rectangle.xLeft, 20 - margins.left());
    EXPECT_EQ(rectangle.yBottom, 20 - margins.bottom());
    EXPECT_EQ(rectangle.xRight, 660 + margins.right());
    // The client top is 20 + 480 = 500. The menu bar and title lie above the client, so they add
    // to yTop and leave yBottom with the bottom margin alone.
    EXPECT_EQ(rectangle.yTop, 500 + menu + margins.top());
    RECTL back = rectangle;
    ASSERT_TRUE(WinCalcFrameRect(frame, &back, TRUE));
    EXPECT_EQ(back.xLeft, 20);
    EXPECT_EQ(back.yBottom, 20);
    EXPECT_EQ(back.xRight, 660);
    EXPECT_EQ(back.yTop, 500);
}

TEST_F(WindowTest, SetWindowPosPlacesTheFrameInBottomLeftCoordinates)
{
    CreateFrame(true);
    RECTL rectangle = FrameFor(frame, 640, 480);
    LONG width = rectangle.xRight - rectangle.xLeft;
    LONG height = rectangle.yTop - rectangle.yBottom;
    // y names the bottom edge. A frame 500 high would get 768 - 500 - 4 = 264, which puts its top
    // at 764, 4 pels below the top of the screen. Qt counts from the top, hence the y of 4
    // expected below.
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 5, 768 - height - 4, width, height,
                                SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE));
    Settle();
    QWidget* widget = WindowWidget(frame);
    EXPECT_TRUE(widget->isVisible());
    EXPECT_EQ(widget->frameGeometry(), QRect(5, 4, width, height));
    RECTL clientRect;
    ASSERT_TRUE(WinQueryWindowRect(client, &clientRect));
    EXPECT_EQ(clientRect.xRight, 640);
    EXPECT_EQ(clientRect.yTop, 480);
    auto sizes = RecordedOf(WM_SIZE);
    ASSERT_FALSE(sizes.empty());
    // Earlier steps may have sent sizes of their own, so only the last WM_SIZE is compared; mp2
    // packs width and height.
    EXPECT_EQ(sizes.back().mp2, MPFROM2SHORT(640, 480));
}

TEST_F(WindowTest, SizingAloneKeepsTheBottomLeftCorner)
{
    CreateFrame(false);
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 50, 100, 300, 200, SWP_SHOW | SWP_MOVE | SWP_SIZE));
    Settle();
    // Without SWP_MOVE the zeros are not a position. The bottom edge stays at 100 while the height
    // grows from 200 to 250, so the top in Qt's coordinates goes from 468 to 418.
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 400, 250, SWP_SIZE));
    Settle();
    EXPECT_EQ(WindowWidget(frame)->frameGeometry(), QRect(50, 768 - 100 - 250, 400, 250));
}

TEST_F(WindowTest, MinimisedPlacementIsWhereTheFrameIsRestored)
{
    CreateFrame(true);
    RECTL rectangle = FrameFor(frame, 320, 200);
    LONG width = rectangle.xRight - rectangle.xLeft;
    LONG height = rectangle.yTop - rectangle.yBottom;
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 5, 768 - height - 4, width, height,
                                SWP_MINIMIZE | SWP_SHOW | SWP_MOVE | SWP_SIZE));
    Settle();
    QWidget* widget = WindowWidget(frame);
    EXPECT_TRUE(widget->isVisible());
    EXPECT_TRUE(widget->isMinimized());

    // Placed again while minimised: the new place holds after restoring.
    RECTL larger = FrameFor(frame, 400, 300);
    LONG largerWidth = larger.xRight - larger.xLeft;
    LONG largerHeight = larger.yTop - larger.yBottom;
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 30, 100, largerWidth, largerHeight,
                                SWP_MOVE | SWP_SIZE));
    EXPECT_TRUE(widget->isMinimized());
    // Neither SWP_MOVE nor SWP_SIZE is given, so the zeros count for nothing and the geometry
    // checked below must come from the placement made while minimised.
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_RESTORE | SWP_ACTIVATE | SWP_SHOW));
    Settle();
    EXPECT_FALSE(widget->isMinimized());
    EXPECT_TRUE(widget->isVisible());
    EXPECT_EQ(widget->frameGeometry(), QRect(30, 768 - 100 - largerHeight, largerWidth, largerHeight));
}

TEST_F(WindowTest, CallsFromAnotherThreadReturnAfterTheyTookEffect)
{
    CreateFrame(true);
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_SHOW));
    QWidget* widget = WindowWidget(frame);
    std::thread worker([&] {
        HAB workerAnchor = WinInitialize(0);
        WinCreateMsgQueue(workerAnchor, 0);
        // The window thread is in its loop and does not touch the title:
        // what is read here is what the call left.
        EXPECT_TRUE(WinSetWindowText(frame, "first"));
        EXPECT_EQ(widget->windowTitle(), "first");
        EXPECT_TRUE(WinSetWindowText(frame, "HOLIDAY.JPG 640x480x256"));
        EXPECT_EQ(widget->windowTitle(), "HOLIDAY.JPG 640x480x256");

        RECTL rectangle{20, 20, 20 + 200, 20 + 100};
        EXPECT_TRUE(WinCalcFrameRect(frame, &rectangle, FALSE));
        // The counter is atomic, so the worker may read it while the window thread counts.
        int sizesBefore = testLog.sizes;
        EXPECT_TRUE(WinSetWindowPos(frame, HWND_TOP, 5, 300, rectangle.xRight - rectangle.xLeft,
                                    rectangle.yTop - rectangle.yBottom,
                                    SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE));
        EXPECT_GT(testLog.sizes, sizesBefore);  // the client's WM_SIZE ran before the return
        // Posted last: it ends the loop below, which has to keep running until the worker's calls
        // are done.
        WinPostMsg(client, WM_QUIT, 0, 0);
    });
    QMSG message;
    // This loop carries out the worker's calls. Joining before it would block both threads, each
    // waiting for the other.
    while (WinGetMsg(anchor, &message, 0, 0, 0))
        WinDispatchMsg(anchor, &message);
    worker.join();
    EXPECT_EQ(widget->windowTitle(), "HOLIDAY.JPG 640x480x256");
    RECTL clientRect;
    ASSERT_TRUE(WinQueryWindowRect(client, &clientRect));
    EXPECT_EQ(clientRect.xRight, 200);
    EXPECT_EQ(clientRect.yTop, 100);
}

TEST_F(WindowTest, CallsFromAnotherThreadReturnAtOnceAfterShutdownBegan)
{
    CreateFrame(true);
    WinSetWindowText(frame, "Waiting for JPEG");
    WinPostMsg(client, WM_QUIT, 0, 0);
    QMSG message;
    while (WinGetMsg(anchor, &message, 0, 0, 0))
        WinDispatchMsg(anchor, &message);
    // The loop has ended; nobody will run calls any more.
    std::thread worker([&] {
        HAB workerAnchor = WinInitialize(0);
        WinCreateMsgQueue(workerAnchor, 0);
        // With no loop left to serve it, a call that waited would hang the join below; it has to
        // return FALSE instead.
        EXPECT_FALSE(WinSetWindowText(frame, "late"));
        RECTL rectangle{20, 20, 220, 120};
        EXPECT_FALSE(WinCalcFrameRect(frame, &rectangle, FALSE));
        EXPECT_FALSE(WinSetWindowPos(frame, HWND_TOP, 5, 5, 100, 100, SWP_MOVE | SWP_SIZE | SWP_SHOW));
        WinInvalidateRect(client, nullptr, FALSE);
        WinPostMsg(client, WM_COMMAND, MPFROM2SHORT(1, 0), 0);
    });
    worker.join();
    EXPECT_EQ(WindowWidget(frame)->windowTitle(), "Waiting for JPEG");
    // The frame was never shown, so a late SWP_SHOW that took effect would be seen here.
    EXPECT_FALSE(WindowWidget(frame)->isVisible());
}

TEST_F(WindowTest, CallWaitingWhenShutdownBeginsReturnsWithoutEffect)
{
    CreateFrame(true);
    WinSetWindowText(frame, "Waiting for JPEG");
    // Starts as TRUE so that FALSE at the end can only have come from the call.
    BOOL result = TRUE;
    std::thread worker([&] {
        HAB workerAnchor = WinInitialize(0);
        WinCreateMsgQueue(workerAnchor, 0);
        result = WinSetWindowText(frame, "never");
    });
    // Waits until the worker's call is queued. It yields instead of processing events, which could
    // carry the call out.
    while (PendingWindowCalls() == 0)
        std::this_thread::yield();
    // The window thread ends its queue without running another loop.
    WinDestroyMsgQueue(queue);
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(WindowWidget(frame)->windowTitle(), "Waiting for JPEG");
    // TearDown destroys whatever queue holds, so the handle already destroyed is cleared.
    queue = 0;
}
