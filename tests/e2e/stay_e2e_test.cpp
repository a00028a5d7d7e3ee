// Which window the viewer follows, as users run the programs on an X
// server of the test's own. orvik-view --stay follows no window, so it
// stays open after the process that a sender announced has ended, and ends
// only when it is closed; the choice holds for that run only. A hand-over
// of orvik-view FILE and a sender with --no-window name no window, so the
// viewer goes on following what it followed.
#include <signal.h>

#include <string>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace {

// How long the test watches a viewer that must stay open: several of its
// window checks (four a second). Only the look is bounded: a viewer that
// stays open passes however long it is.
constexpr auto WatchLook = std::chrono::seconds(1);

class StayingViewer : public EndToEnd {
protected:
    // Runs orvik-send for the file as a sender that announces its own
    // process (the shell execs it, so $$ is orvik-send's own id), to its
    // end: the process it announced has then ended.
    int SendAnnouncingItself(const std::string& path)
    {
        ChildProcess sender;
        EXPECT_TRUE(sender.Start("/bin/sh",
                                 {"-c", "exec \"$0\" -q --window-pid $$ \"$1\"", SenderBinary(), path},
                                 ChildEnvironment()));
        std::optional<int> code = sender.Wait();
        EXPECT_TRUE(code.has_value()) << "orvik-send did not end";
        EXPECT_EQ(code, 0) << sender.ErrorText();
        return code.value_or(-1);
    }
};

TEST_F(StayingViewer, StaysAfterTheAnnouncedProcessHasEnded)
{
    auto viewer = StartViewer(true, {"--stay"});
    ASSERT_NE(viewer->window, 0u);
    SendAnnouncingItself(WriteFile("first.jpg", MakeJpeg(JpegKind::Colour, 80, 60)));
    ASSERT_TRUE(WaitForTitle(*viewer, "FIRST.JPG 80x60x256 (100%)")) << lastTitle;

    // The announced process is gone; the viewer checks for it four times a
    // second and stays past several of those checks.
    std::this_thread::sleep_for(WatchLook);
    ASSERT_TRUE(viewer->process.Running()) << viewer->process.ErrorText();
    Bytes second = MakeJpeg(JpegKind::Colour, 64, 48);
    SendAnnouncingItself(WriteFile("second.jpg", second));
    EXPECT_TRUE(WaitForTitle(*viewer, "SECOND.JPG 64x48x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(second, false))) << lastMismatch << " pels differ";
    std::this_thread::sleep_for(WatchLook);
    EXPECT_TRUE(viewer->process.Running()) << viewer->process.ErrorText();

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);

    // The next viewer, started without --stay, follows its sender again:
    // once the announced process has ended, it closes itself.
    auto next = StartViewer();
    ASSERT_NE(next->window, 0u);
    SendAnnouncingItself(WriteFile("third.jpg", MakeJpeg(JpegKind::Colour, 40, 30)));
    ExpectCleanEnd(*next);
}

// Terminal A runs orvik-view a.jpg, which becomes the viewer; terminal B
// runs orvik-view b.jpg, which hands its file over. Closing terminal B (its
// session's leader ends) leaves A's viewer open, showing B's picture.
TEST_F(StayingViewer, HandOverLeavesTheViewerItsWindow)
{
    WriteFile("a.jpg", MakeJpeg(JpegKind::Colour, 80, 60));
    Bytes b = MakeJpeg(JpegKind::Colour, 64, 48);
    WriteFile("b.jpg", b);
    ViewerRun viewer;
    ASSERT_TRUE(viewer.process.Start("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" a.jpg", testDir,
                                                ViewerBinary()},
                                     ChildEnvironment()));
    ASSERT_TRUE(PollUntil([&] {
        viewer.window = x->FindTopLevel(viewer.process.Pid());
        return viewer.window != 0 || !viewer.process.Running();
    }));
    ASSERT_TRUE(WaitForTitle(viewer, "A.JPG 80x60x256 (100%)")) << lastTitle;

    ChildProcess terminal;
    ASSERT_TRUE(terminal.Start("/bin/sh", {"-c", "cd \"$0\" && \"$1\" b.jpg", testDir, ViewerBinary()},
                               ChildEnvironment(), true));
    EXPECT_EQ(terminal.Wait(), 0) << terminal.ErrorText();
    EXPECT_TRUE(WaitForTitle(viewer, "B.JPG 64x48x256 (100%)")) << lastTitle;
    std::this_thread::sleep_for(WatchLook);
    EXPECT_TRUE(viewer.process.Running()) << viewer.process.ErrorText();
    EXPECT_TRUE(WaitForPicture(viewer, RunDjpeg(b, false))) << lastMismatch << " pels differ";
    x->RequestClose(viewer.window);
    ExpectCleanEnd(viewer);
}

// A sender with --no-window names no window: the viewer goes on following
// the process an earlier sender named, also after the --no-window sender
// has ended, and closes once that process ends.
TEST_F(StayingViewer, NoWindowSenderLeavesTheFollowedProcess)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    ChildProcess followed;
    ASSERT_TRUE(followed.Start("/bin/sleep", {"600"}, ChildEnvironment()));
    EXPECT_EQ(Send({"--window-pid", std::to_string(followed.Pid()),
                    WriteFile("first.jpg", MakeJpeg(JpegKind::Colour, 80, 60))}),
              0);
    EXPECT_EQ(Send({"--no-window", WriteFile("remote.jpg", MakeJpeg(JpegKind::Colour, 64, 48))}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "REMOTE.JPG 64x48x256 (100%)")) << lastTitle;
    std::this_thread::sleep_for(WatchLook);
    EXPECT_TRUE(viewer->process.Running()) << viewer->process.ErrorText();
    followed.Signal(SIGKILL);
    followed.Wait();
    ExpectCleanEnd(*viewer);
}

}  // namespace
