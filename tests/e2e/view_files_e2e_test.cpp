// orvik-view FILE... as a user runs it from a shell, on an X server of the
// test's own: with no viewer running it becomes the viewer, shows the files
// and stays until it is closed; with one running it hands the files to it
// and ends; and when another viewer takes the queue at the same moment,
// the queue's creation tells, and the files go to that one.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "tests/e2e/e2e_support.h"

namespace {

// How long the test watches a viewer that must stay open: several of its
// window checks (four a second). Only the look is bounded: a viewer that
// stays open passes however long it is.
constexpr auto WatchLook = std::chrono::seconds(1);

class ViewFiles : public EndToEnd {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(mkdir((testDir + "/pics").c_str(), 0700), 0);
    }

    // Starts orvik-view with args in the test's folder, as from a shell
    // there (relative paths as the user types them).
    std::unique_ptr<ChildProcess> StartViewFiles(const std::vector<std::string>& args)
    {
        auto process = std::make_unique<ChildProcess>();
        std::vector<std::string> shellArgs{"-c", "cd \"$0\" && exec \"$@\"", testDir, ViewerBinary()};
        shellArgs.insert(shellArgs.end(), args.begin(), args.end());
        EXPECT_TRUE(process->Start("/bin/sh", shellArgs, ChildEnvironment()));
        return process;
    }

    // The same to its end; its exit code.
    int RunViewFiles(const std::vector<std::string>& args, std::string* errors)
    {
        auto process = StartViewFiles(args);
        std::optional<int> code = process->Wait();
        EXPECT_TRUE(code.has_value()) << "orvik-view FILE did not end";
        *errors = process->ErrorText();
        return code.value_or(-1);
    }

    // A viewer started by orvik-view FILE: its process and, once mapped,
    // its window.
    std::unique_ptr<ViewerRun> StartViewerWithFiles(const std::vector<std::string>& args)
    {
        auto viewer = std::make_unique<ViewerRun>();
        std::vector<std::string> shellArgs{"-c", "cd \"$0\" && exec \"$@\"", testDir, ViewerBinary()};
        shellArgs.insert(shellArgs.end(), args.begin(), args.end());
        EXPECT_TRUE(viewer->process.Start("/bin/sh", shellArgs, ChildEnvironment()));
        PollUntil([&] {
            viewer->window = x->FindTopLevel(viewer->process.Pid());
            return viewer->window != 0 || !viewer->process.Running();
        });
        EXPECT_NE(viewer->window, 0u) << "no viewer window; stderr: " << viewer->process.ErrorText();
        return viewer;
    }
};

// No viewer runs: orvik-view FILE... becomes the viewer and shows each file
// in turn, named by its base name; it names itself as the window to watch,
// so it stays open until it is closed, also while a second orvik-view FILE
// hands it more and ends with 0.
TEST_F(ViewFiles, WithoutAViewerItBecomesTheViewerAndStaysUntilClosed)
{
    WriteFile("pics/one.jpg", MakeJpeg(JpegKind::Colour, 64, 48));
    Bytes two = MakeJpeg(JpegKind::Colour, 120, 90);
    WriteFile("pics/Two.jpg", two);
    auto viewer = StartViewerWithFiles({"pics/one.jpg", "pics/Two.jpg"});
    ASSERT_NE(viewer->window, 0u);
    EXPECT_TRUE(WaitForTitle(*viewer, "TWO.JPG 120x90x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(two, false))) << lastMismatch << " pels differ";
    // Its own window is itself: it stays on past several window checks.
    std::this_thread::sleep_for(WatchLook);
    EXPECT_TRUE(viewer->process.Running()) << viewer->process.ErrorText();

    Bytes three = MakeJpeg(JpegKind::Grey, 72, 40);
    WriteFile("three.jpg", three);
    std::string errors;
    EXPECT_EQ(RunViewFiles({"three.jpg"}, &errors), 0) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(WaitForTitle(*viewer, "THREE.JPG 72x40x256 (100%)")) << lastTitle;
    EXPECT_TRUE(viewer->process.Running());

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(viewer->process.ErrorText(), "");
}

// A viewer runs: orvik-view FILE... hands the files to it and ends with 0;
// the viewer shows the last one and goes on running.
TEST_F(ViewFiles, WithAViewerRunningTheFilesGoToItAndTheCommandEnds)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    WriteFile("pics/first.jpg", MakeJpeg(JpegKind::Colour, 64, 48));
    Bytes last = MakeJpeg(JpegKind::Progressive, 100, 80);
    WriteFile("last.JPG", last);
    std::string errors;
    EXPECT_EQ(RunViewFiles({"pics/first.jpg", "last.JPG"}, &errors), 0) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(WaitForTitle(*viewer, "LAST.JPG 100x80x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(last, false))) << lastMismatch << " pels differ";
    EXPECT_TRUE(viewer->process.Running());

    // A file that cannot be read leaves one line and exit code 1; the
    // others still go.
    WriteFile("after.jpg", MakeJpeg(JpegKind::Colour, 48, 32));
    EXPECT_EQ(RunViewFiles({"missing.jpg", "after.jpg"}, &errors), 1);
    EXPECT_EQ(errors, "orvik-view: cannot read missing.jpg: No such file or directory\n");
    EXPECT_TRUE(WaitForTitle(*viewer, "AFTER.JPG 48x32x256 (100%)")) << lastTitle;

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// Two started at the same moment with no viewer running: one becomes the
// viewer, the other finds the queue taken (when it was first to look, at
// its creation) and hands its file over, ending with 0.
TEST_F(ViewFiles, TwoStartedTogetherGiveOneViewer)
{
    WriteFile("a.jpg", MakeJpeg(JpegKind::Colour, 64, 48));
    WriteFile("b.jpg", MakeJpeg(JpegKind::Colour, 80, 60));
    auto a = StartViewFiles({"a.jpg"});
    auto b = StartViewFiles({"b.jpg"});
    ASSERT_TRUE(PollUntil([&] { return !a->Running() || !b->Running(); }));
    ChildProcess& ended = a->Running() ? *b : *a;
    ChildProcess& stays = a->Running() ? *a : *b;
    std::optional<int> code = ended.Wait();
    EXPECT_EQ(code, 0) << ended.ErrorText();
    EXPECT_EQ(ended.ErrorText(), "");

    ViewerRun viewer;
    ASSERT_TRUE(PollUntil([&] {
        viewer.window = x->FindTopLevel(stays.Pid());
        return viewer.window != 0 || !stays.Running();
    }));
    ASSERT_NE(viewer.window, 0u) << stays.ErrorText();
    EXPECT_TRUE(PollUntil([&] {
        lastTitle = x->Title(viewer.window);
        return lastTitle == "A.JPG 64x48x256 (100%)" || lastTitle == "B.JPG 80x60x256 (100%)";
    })) << lastTitle;
    EXPECT_TRUE(stays.Running());
    x->RequestClose(viewer.window);
    std::optional<int> viewerCode = stays.Wait();
    EXPECT_EQ(viewerCode, 0) << stays.ErrorText();
}

// The queue's name is held by a process that never listens on its socket
// (a program that took the lock file, or a viewer that hangs): a viewer
// with or without files finds no viewer to connect to, its own creation of
// the queue finds the name taken, and after waiting a bounded time for a
// viewer that is starting it says what holds the lock and ends with 1 (not
// "another viewer is already running", which no sender could reach).
TEST_F(ViewFiles, NameHeldWithoutAViewerListeningIsReported)
{
    std::string folder = runtimeDir + "/orvik";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string lockPath = QueueLockPath(folder, TransferQueueName().c_str());
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    std::string pid = std::to_string(getpid()) + "\n";
    ASSERT_EQ(write(lock, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);

    WriteFile("a.jpg", MakeJpeg(JpegKind::Colour, 64, 48));
    const std::string said = "orvik-view: cannot create the transfer queue: " + lockPath +
                             ": held by process " + std::to_string(getpid()) + " (" + name +
                             "), which takes no senders\n";
    for (bool withFile : {true, false}) {
        SCOPED_TRACE(withFile ? "with a file" : "without files");
        std::string errors;
        EXPECT_EQ(RunViewFiles(withFile ? std::vector<std::string>{"a.jpg"}
                                        : std::vector<std::string>{},
                               &errors),
                  1);
        EXPECT_EQ(errors, said);
    }
    close(lock);
}

}  // namespace
