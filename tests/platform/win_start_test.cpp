// Tests of the window thread that start-up names before it starts other
// threads (PrepareWindowSystemStart): a worker that starts first and calls
// WinInitialize gets its anchor at once and leaves the window system down;
// the named thread's own WinInitialize brings it up and owns the windows.
// On Qt's offscreen platform; one process, so the suite is a binary of its
// own.
#include <gtest/gtest.h>

#include <QApplication>

#include <thread>

#include "platform/pm.h"

namespace {

MRESULT PlainProcedure(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(window, message, mp1, mp2);
}

TEST(NamedWindowThread, WorkerBeforeItGetsAnAnchorAndTheNamedThreadOwnsTheWindows)
{
    PrepareWindowSystemStart();

    HAB workerAnchor = NULLHANDLE;
    bool windowSystemUp = true;
    HWND workerFrame = NULLHANDLE;
    std::thread worker([&] {
        workerAnchor = WinInitialize(0);
        windowSystemUp = QApplication::instance() != nullptr;
    });
    worker.join();
    EXPECT_NE(workerAnchor, NULLHANDLE);
    EXPECT_FALSE(windowSystemUp);

    HAB anchor = WinInitialize(0);
    ASSERT_NE(anchor, NULLHANDLE);
    EXPECT_NE(anchor, workerAnchor);
    EXPECT_NE(QApplication::instance(), nullptr);
    HMQ queue = WinCreateMsgQueue(anchor, 0);
    ASSERT_TRUE(WinRegisterClass(anchor, "StartTest", PlainProcedure, 0, 0));
    ULONG flags = FCF_TITLEBAR;
    HWND client = NULLHANDLE;
    HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "StartTest", "", 0, 0, 256, &client);
    EXPECT_NE(frame, NULLHANDLE);

    // Windows belong to the named thread: another thread makes none.
    std::thread other([&] {
        HAB otherAnchor = WinInitialize(0);
        ULONG otherFlags = FCF_TITLEBAR;
        HWND otherClient = NULLHANDLE;
        workerFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &otherFlags, "StartTest", "", 0, 0, 256,
                                         &otherClient);
        WinTerminate(otherAnchor);
    });
    other.join();
    EXPECT_EQ(workerFrame, NULLHANDLE);

    WinDestroyWindow(frame);
    WinDestroyMsgQueue(queue);
    WinTerminate(anchor);
}

}  // namespace
