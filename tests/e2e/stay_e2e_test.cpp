// orvik-view --stay, as a user runs it on an X server of the test's own:
// the viewer follows no window, so it stays open after the process that a
// sender announced has ended, and ends only when it is closed. The choice
// holds for that run only: the next viewer follows its senders again.
#include <string>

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

}  // namespace
