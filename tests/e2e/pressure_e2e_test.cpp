// The real viewer under pressure: few descriptors and many senders at
// once, its soft descriptor limit, and a sender that starts the moment the
// window is up.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_support.h"

namespace {

class UnderPressure : public EndToEnd {
protected:
    // The viewer started by a shell that first sets its descriptor limits.
    std::unique_ptr<ViewerRun> StartLimitedViewer(const std::string& ulimit)
    {
        auto viewer = std::make_unique<ViewerRun>();
        EXPECT_TRUE(viewer->process.Start("/bin/sh",
                                          {"-c", ulimit + " && exec \"$0\"", ViewerBinary()},
                                          ChildEnvironment()));
        EXPECT_TRUE(PollUntil([&] {
            viewer->window = x->FindTopLevel(viewer->process.Pid());
            return viewer->window != 0 || !viewer->process.Running();
        }));
        EXPECT_NE(viewer->window, 0u) << viewer->process.ErrorText();
        EXPECT_TRUE(PollUntil([&] { return QueueAccepts() || !viewer->process.Running(); }));
        return viewer;
    }
};

// With 64 descriptors in all and 100 senders at once, the queue never
// takes the descriptors that the window system needs: every picture is
// shown whole (each sender's exit 0 says so), and SIGTERM ends the viewer
// with 0, after the pictures and again in the middle of a crowd.
TEST_F(UnderPressure, FewDescriptorsAndManySendersShowEveryPicture)
{
    std::vector<std::string> files;
    for (int i = 0; i < 100; ++i)
        files.push_back(WriteFile("p" + std::to_string(i) + ".jpg",
                                  MakeJpeg(JpegKind::Colour, 96 + 4 * (i % 8), 64)));
    for (bool waitForAll : {true, false}) {
        SCOPED_TRACE(waitForAll ? "every picture shown first" : "SIGTERM amid the senders");
        auto viewer = StartLimitedViewer("ulimit -n 64");
        std::vector<std::unique_ptr<ChildProcess>> senders;
        for (std::size_t i = 0; i < (waitForAll ? files.size() : 30); ++i)
            senders.push_back(StartSender({"-q", files[i]}));
        if (waitForAll) {
            for (auto& sender : senders)
                EXPECT_EQ(sender->Wait(), 0) << sender->ErrorText();
        }
        viewer->process.Signal(SIGTERM);
        EXPECT_EQ(viewer->process.Wait(), 0) << viewer->process.ErrorText();
        // Every sender ends: shown, told that the viewer went away before
        // its file was read, or (started too late) that none runs.
        for (auto& sender : senders) {
            std::optional<int> code = sender->Wait();
            EXPECT_TRUE(code == 0 || code == 4 || code == 3) << sender->ErrorText();
        }
    }
}

// A soft limit below the hard one is raised to it at start.
TEST_F(UnderPressure, SoftDescriptorLimitIsRaisedToTheHardOne)
{
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 64)
        GTEST_SKIP() << "the hard limit is " << limit.rlim_max;
    auto viewer = StartLimitedViewer("ulimit -S -n 64");
    std::ifstream limits("/proc/" + std::to_string(viewer->process.Pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    EXPECT_NE(soft, "64") << line;
    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// The window comes up before the queue takes senders; a script that waits
// for the window and sends at once is served, as orvik-send waits for a
// viewer that is starting.
TEST_F(UnderPressure, SenderRightAfterTheWindowAppearsIsServed)
{
    std::string picture = WriteFile("early.jpg", MakeJpeg(JpegKind::Colour, 64, 48));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ViewerRun viewer;
        ASSERT_TRUE(viewer.process.Start(ViewerBinary(), {}, ChildEnvironment()));
        ASSERT_TRUE(PollUntil([&] {
            viewer.window = x->FindTopLevel(viewer.process.Pid());
            return viewer.window != 0 || !viewer.process.Running();
        }));
        EXPECT_EQ(Send({picture}), 0);
        EXPECT_TRUE(WaitForTitle(viewer, "EARLY.JPG 64x48x256 (100%)")) << lastTitle;
        x->RequestClose(viewer.window);
        ExpectCleanEnd(viewer);
    }
}

// With XDG_RUNTIME_DIR unset, the queue's own rule decides where the queue
// lives (/tmp/orvik-UID) and the window system uses that directory too:
// nothing is said, the window system's warning included, and a sender
// without the variable finds the viewer. The directory is the user's one
// for every test run, so the builds' runs of this test take turns.
TEST_F(UnderPressure, WithoutARuntimeDirectoryTheQueueRuleDecidesSilently)
{
    int turn = open("/tmp/orvik-e2e-no-runtime-dir.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(turn, 0);
    ASSERT_EQ(flock(turn, LOCK_EX), 0);
    std::vector<std::string> environment = ChildEnvironment({"XDG_RUNTIME_DIR"});
    std::string picture = WriteFile("plain.jpg", MakeJpeg(JpegKind::Colour, 64, 48));
    ViewerRun viewer;
    ASSERT_TRUE(viewer.process.Start(ViewerBinary(), {}, environment));
    ASSERT_TRUE(PollUntil([&] {
        viewer.window = x->FindTopLevel(viewer.process.Pid());
        return viewer.window != 0 || !viewer.process.Running();
    }));
    ASSERT_NE(viewer.window, 0u) << viewer.process.ErrorText();
    ChildProcess sender;
    ASSERT_TRUE(sender.Start(SenderBinary(), {"-q", picture}, environment));
    EXPECT_EQ(sender.Wait(), 0) << sender.ErrorText();
    EXPECT_TRUE(WaitForTitle(viewer, "PLAIN.JPG 64x48x256 (100%)")) << lastTitle;
    x->RequestClose(viewer.window);
    ExpectCleanEnd(viewer);
    EXPECT_EQ(viewer.process.ErrorText(), "");
    close(turn);
}

}  // namespace
