// The viewer as a user meets it: the real orvik-view on an X server of the
// test's own, pictures sent with the real orvik-send, and what the screen,
// the exit code and the stored settings show afterwards.
#include <signal.h>

#include <fstream>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "tests/e2e/e2e_support.h"

namespace {

using Record = std::vector<std::uint8_t>;

const Record DefaultRecord{0x02, 0x01, 0x30, 0x01};

using ViewerEnd = EndToEnd;

// Started with no sender, the viewer waits minimised; closing it ends the
// process with 0 and stores the default settings.
TEST_F(ViewerEnd, WaitsMinimisedAndStoresDefaultsWhenClosed)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_TRUE(WaitForTitle(*viewer, "Waiting for JPEG")) << lastTitle;
    EXPECT_TRUE(x->IsMinimised(viewer->window));
    EXPECT_TRUE(StoredSettings().empty());

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), DefaultRecord);
}

// A picture sent while the viewer waits: its name, size and zoom in the
// title, and at 100 % exactly djpeg's colours in the client area.
TEST_F(ViewerEnd, ShowsPictureAsDjpegDecodesIt)
{
    // 203 wide: the title and the bitmap use the width rounded up to 204.
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 203, 150);
    std::string path = WriteFile("sunset.jpg", jpeg);
    ReferenceBitmap reference = RunDjpeg(jpeg, false);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    EXPECT_EQ(Send({path}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "SUNSET.JPG 204x150x256 (100%)")) << lastTitle;
    EXPECT_EQ(x->Geometry(viewer->window).width, 204);
    EXPECT_TRUE(WaitForPicture(*viewer, reference)) << lastMismatch << " pels differ";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// A picture as large as the screen is halved once and shown at 50 %.
TEST_F(ViewerEnd, HalvesScreenSizedPicture)
{
    std::string path = WriteFile("Big.Jpg", MakeJpeg(JpegKind::Colour, 1024, 768));
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    EXPECT_EQ(Send({path}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "BIG.JPG 1024x768x256 (50%)")) << lastTitle;
    EXPECT_EQ(x->Geometry(viewer->window).width, 512);

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// A second viewer cannot own the queue: it ends at once with 0 and one
// line naming the first viewer's process, storing the defaults, and the
// first goes on showing what it is sent.
TEST_F(ViewerEnd, SecondViewerEndsAndFirstKeepsWorking)
{
    auto first = StartViewer();
    ASSERT_NE(first->window, 0u);
    ASSERT_TRUE(WaitForTitle(*first, "Waiting for JPEG")) << lastTitle;

    auto second = StartViewer(false);
    ExpectCleanEnd(*second);
    EXPECT_EQ(second->process.ErrorText(),
              "orvik-view: another viewer is already running (process " +
                  std::to_string(first->process.Pid()) + ")\n");
    EXPECT_EQ(StoredSettings(), DefaultRecord);
    EXPECT_TRUE(first->process.Running());

    EXPECT_EQ(Send({WriteFile("after.jpg", MakeJpeg(JpegKind::Colour, 64, 48))}), 0);
    EXPECT_TRUE(WaitForTitle(*first, "AFTER.JPG 64x48x256 (100%)")) << lastTitle;

    x->RequestClose(first->window);
    ExpectCleanEnd(*first);
}

// The process that the sender names as its window ending closes the
// viewer once a picture has started, with 0 and the settings stored.
TEST_F(ViewerEnd, ClosesWhenSenderWindowProcessEnds)
{
    ChildProcess terminal;
    ASSERT_TRUE(terminal.Start("/bin/sleep", {"600"}, ChildEnvironment()));
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    std::string path = WriteFile("shell.jpg", MakeJpeg(JpegKind::Colour, 80, 60));
    EXPECT_EQ(Send({"--window-pid", std::to_string(terminal.Pid()), path}), 0);
    ASSERT_TRUE(WaitForTitle(*viewer, "SHELL.JPG 80x60x256 (100%)")) << lastTitle;
    EXPECT_TRUE(viewer->process.Running());

    terminal.Signal(SIGKILL);
    EXPECT_EQ(terminal.Wait(), 1000 + SIGKILL);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), DefaultRecord);
}

// How long the test watches a viewer that must stay open: several of its
// window checks (four a second).
constexpr auto WatchLook = std::chrono::seconds(1);

// Sends a picture as any sender may, over a connection of the test's own,
// without a window element: the viewer goes on watching the window it has.
void SendWithoutWindow(const std::string& name, const Bytes& jpeg)
{
    PID owner = 0;
    HQUEUE queue = NULLHANDLE;
    std::string queueName = TransferQueueName();
    ASSERT_EQ(DosOpenQueue(&owner, &queue, queueName.c_str()), NO_ERROR);
    EXPECT_EQ(DosWriteQueue(queue, ReqFileStart, static_cast<ULONG>(name.size() + 1),
                            name.c_str(), 0),
              NO_ERROR);
    EXPECT_EQ(DosWriteQueue(queue, ReqData, static_cast<ULONG>(jpeg.size()), jpeg.data(), 0),
              NO_ERROR);
    EXPECT_EQ(DosWriteQueue(queue, ReqEnd7, 0, nullptr, 0), NO_ERROR);
    DosCloseQueue(queue);
}

// orvik-send run from sh -c by a shell that leads its session (as the shell
// of a terminal does) names that shell, not the short-lived sh: the viewer
// stays open after the sh has ended, and closes once the session leader
// ends.
TEST_F(ViewerEnd, FollowsTheSessionLeaderOfASendFromShC)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    std::string path = WriteFile("script.jpg", MakeJpeg(JpegKind::Colour, 80, 60));
    std::string status = testDir + "/sent";
    // The leader runs the send through sh -c, notes its exit code once that
    // sh has ended and been reaped, and lives on as sleep (the same process).
    const std::string script =
        "status=$1; shift; sh -c '\"$0\" \"$@\"; exit $?' \"$@\"; "
        "echo $? >\"$status.part\" && mv \"$status.part\" \"$status\"; exec sleep 600";
    ChildProcess leader;
    ASSERT_TRUE(leader.Start("/bin/sh", {"-c", script, "leader", status, SenderBinary(), "-q", path},
                             ChildEnvironment(), true));
    ASSERT_TRUE(WaitForTitle(*viewer, "SCRIPT.JPG 80x60x256 (100%)")) << lastTitle;
    std::string sent;
    ASSERT_TRUE(PollUntil([&] {
        std::ifstream in(status);
        return static_cast<bool>(std::getline(in, sent));
    })) << leader.ErrorText();
    EXPECT_EQ(sent, "0") << leader.ErrorText();

    // The sh that ran the send is gone. The viewer checks its window four
    // times a second; the test looks on for several of those checks (how
    // long only bounds the look: an open viewer passes however long it is),
    // then the viewer still shows what it is sent.
    std::this_thread::sleep_for(WatchLook);
    ASSERT_TRUE(viewer->process.Running());
    Bytes second = MakeJpeg(JpegKind::Colour, 64, 48);
    SendWithoutWindow("second.jpg", second);
    EXPECT_TRUE(WaitForTitle(*viewer, "SECOND.JPG 64x48x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(second, false))) << lastMismatch << " pels differ";
    EXPECT_TRUE(viewer->process.Running());

    leader.Signal(SIGKILL);
    EXPECT_EQ(leader.Wait(), 1000 + SIGKILL);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), DefaultRecord);
}

// Stored grey palette: pictures are decoded to grey, as djpeg -grayscale
// decodes them.
TEST_F(ViewerEnd, StoredGreyPaletteShowsGreyPictures)
{
    StoreSettings({0x03, 0x01, 0x30, 0x01});
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 120, 90);
    ReferenceBitmap reference = RunDjpeg(jpeg, true);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    EXPECT_EQ(Send({WriteFile("grey.jpg", jpeg)}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "GREY.JPG 120x90x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, reference)) << lastMismatch << " pels differ";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), Record({0x03, 0x01, 0x30, 0x01}));
}

// Alt+M chooses the grey palette: the choice is stored at exit, and the
// next viewer shows grey pictures.
TEST_F(ViewerEnd, AltMChoosesGreyForLaterPictures)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 120, 90);
    ReferenceBitmap colour = RunDjpeg(jpeg, false);
    std::string path = WriteFile("keys.jpg", jpeg);
    const std::string title = "KEYS.JPG 120x90x256 (100%)";
    {
        auto viewer = StartViewer();
        ASSERT_NE(viewer->window, 0u);
        EXPECT_EQ(Send({path}), 0);
        ASSERT_TRUE(WaitForTitle(*viewer, title)) << lastTitle;
        ASSERT_TRUE(WaitForPicture(*viewer, colour)) << lastMismatch << " pels differ";

        x->PressKeys(viewer->window, {"Alt_L", "m"});
        x->RequestClose(viewer->window);
        ExpectCleanEnd(*viewer);
        EXPECT_EQ(StoredSettings(), Record({0x03, 0x01, 0x30, 0x01}));
    }
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({path}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, title)) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(jpeg, true))) << lastMismatch << " pels differ";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), Record({0x03, 0x01, 0x30, 0x01}));
}

// Files that are not ".jpg" (JPEG data under other names among them)
// leave the picture and the title as they are; the next ".jpg" is shown.
// orvik-send ends once the viewer has read them all, with a line for each
// skip and exit code 6.
TEST_F(ViewerEnd, OtherFilesBetweenPicturesChangeNothing)
{
    Bytes first = MakeJpeg(JpegKind::Colour, 100, 80);
    ReferenceBitmap firstReference = RunDjpeg(first, false);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("first.jpg", first)}), 0);
    const std::string firstTitle = "FIRST.JPG 100x80x256 (100%)";
    ASSERT_TRUE(WaitForTitle(*viewer, firstTitle)) << lastTitle;
    ASSERT_TRUE(WaitForPicture(*viewer, firstReference)) << lastMismatch << " pels differ";

    Bytes other = MakeJpeg(JpegKind::Colour, 64, 64);
    other.resize(other.size() + 1024 * 1024, 0);
    std::vector<std::string> skipped;
    for (const char* name : {"other.png", "other.gif", "README", "other.jpg.txt"})
        skipped.push_back(WriteFile(name, other));
    std::string errors;
    EXPECT_EQ(Send(skipped, 6, &errors), 6);
    for (const std::string& path : skipped)
        EXPECT_NE(errors.find("orvik-send: " + path + ": skipped by the viewer: not a JPEG name"),
                  std::string::npos)
            << errors;
    EXPECT_EQ(x->Title(viewer->window), firstTitle);
    WindowArea area = ClientArea(*viewer, firstReference.rowStride, firstReference.height);
    EXPECT_EQ(CountMismatches(x->Pixels(viewer->window, area), firstReference), 0);

    Bytes next = MakeJpeg(JpegKind::Colour444, 48, 40);
    EXPECT_EQ(Send({WriteFile("next.JPG", next)}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "NEXT.JPG 48x40x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(next, false))) << lastMismatch << " pels differ";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// Closing the viewer, or SIGTERM, while a picture arrives slowly: the
// viewer ends promptly with 0 and its settings stored, and the sender
// learns that the viewer went away.
enum class StopBy { CloseRequest, TermSignal };

const char* StopName(StopBy stop) { return stop == StopBy::CloseRequest ? "Closed" : "Terminated"; }

void PrintTo(StopBy stop, std::ostream* out) { *out << StopName(stop); }

class ViewerStopDuringDownload : public EndToEnd, public ::testing::WithParamInterface<StopBy> {};

TEST_P(ViewerStopDuringDownload, EndsWithoutWaitingForTheData)
{
    StoreSettings({0x02, 0x01, 0x2D, 0x01});
    std::string path = WriteFile("slow.jpg", MakeJpeg(JpegKind::Colour, 320, 240, 95));
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    auto sender = StartSender({"-q", "--rate", "4K", "--block", "256", path});
    ASSERT_TRUE(WaitForTitle(*viewer, "SLOW.JPG 320x240x256 (100%)")) << lastTitle;
    ASSERT_TRUE(sender->Running()) << "the picture arrived too fast to be cut off";

    if (GetParam() == StopBy::CloseRequest)
        x->RequestClose(viewer->window);
    else
        viewer->process.Signal(SIGTERM);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), Record({0x02, 0x01, 0x2D, 0x01}));
    EXPECT_EQ(sender->Wait(), 4) << sender->ErrorText();
}

INSTANTIATE_TEST_SUITE_P(Stops, ViewerStopDuringDownload,
                         ::testing::Values(StopBy::CloseRequest, StopBy::TermSignal),
                         [](const ::testing::TestParamInfo<StopBy>& info) {
                             return std::string(StopName(info.param));
                         });

// SIGTERM, SIGINT and SIGHUP end the viewer the way closing its window does.
class ViewerSignal : public EndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(ViewerSignal, EndsLikeClosing)
{
    StoreSettings({0x03, 0x01, 0x34, 0x01});
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    ASSERT_TRUE(WaitForTitle(*viewer, "Waiting for JPEG")) << lastTitle;

    viewer->process.Signal(GetParam());
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), Record({0x03, 0x01, 0x34, 0x01}));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ViewerSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM  ? "Term"
                                                : info.param == SIGINT ? "Int"
                                                                       : "Hup");
                         });

}  // namespace
