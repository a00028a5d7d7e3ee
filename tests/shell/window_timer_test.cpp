// The viewer window's watch over the sender's window: nothing while no
// picture is present; with a picture, a gone or never announced sender
// closes the viewer at the next tick, a live one keeps it open, also after
// the picture is complete (there through the real decode worker and queue).
// A viewer that follows no window (orvik-view --stay) closes for none.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "decode/decode_worker.h"
#include "tests/shell/viewer_window_support.h"
#include "tests/support/jpeg_fixtures.h"
#include "tests/support/transfer_feeder.h"
#include "viewer/viewer_state.h"

namespace {

constexpr ULONG ViewerTimer = 1;
constexpr ULONG TickMilliseconds = 250;

// A process id that has ended and been reaped.
HWND EndedProcess()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return static_cast<HWND>(child);
}

class SenderWatch : public ViewerWindowTest {
protected:
    // Runs the viewer's timer until WM_QUIT ends the loop (true) or
    // ticks ticks have passed (false).
    bool RunTicks(int ticks)
    {
        WinStartTimer(viewerState.windowAnchor, client, ViewerTimer, TickMilliseconds);
        bool open = DispatchUntil([&] { return static_cast<int>(Dispatched(WM_TIMER, client).size()) >= ticks; });
        WinStopTimer(viewerState.windowAnchor, client, ViewerTimer);
        return !open;
    }
};

struct SenderCase {
    const char* name;
    std::function<HWND(HWND frame)> sender;
    bool closes;
};

void PrintTo(const SenderCase& c, std::ostream* out) { *out << c.name; }

class SenderTable : public SenderWatch, public ::testing::WithParamInterface<SenderCase> {};

}  // namespace

TEST_F(SenderWatch, NoPictureNoWatch)
{
    CreateViewer();
    viewerState.senderWindow = EndedProcess();
    EXPECT_FALSE(RunTicks(3));
    EXPECT_TRUE(Dispatched(WM_CLOSE, client).empty());
    viewerState.senderWindow = 0;
    EXPECT_FALSE(RunTicks(5));
    EXPECT_TRUE(Dispatched(WM_CLOSE, client).empty());
}

TEST_F(SenderWatch, NoWatchBetweenAcceptanceAndOutput)
{
    CreateViewer();
    InstallPicture(8, 8);
    viewerState.senderWindow = static_cast<HWND>(getpid());
    EXPECT_FALSE(RunTicks(1));
    ClearPicture();
    viewerState.senderWindow = EndedProcess();
    EXPECT_FALSE(RunTicks(3));
    EXPECT_TRUE(Dispatched(WM_CLOSE, client).empty());
    // The next picture's output starts: the first tick closes.
    InstallPicture(8, 8);
    int ticksBefore = static_cast<int>(Dispatched(WM_TIMER, client).size());
    EXPECT_TRUE(RunTicks(ticksBefore + 3));
    EXPECT_EQ(static_cast<int>(Dispatched(WM_TIMER, client).size()), ticksBefore + 1);
}

TEST_P(SenderTable, WithPictureTheTickChecksTheSender)
{
    CreateViewer();
    InstallPicture(8, 8);
    viewerState.senderWindow = GetParam().sender(frame);
    bool closed = RunTicks(3);
    EXPECT_EQ(closed, GetParam().closes);
    if (GetParam().closes) {
        // Closed at the first tick: WM_CLOSE, then the loop ended on WM_QUIT.
        EXPECT_EQ(Dispatched(WM_TIMER, client).size(), 1u);
        ASSERT_EQ(Dispatched(WM_CLOSE, client).size(), 1u);
        EXPECT_EQ(dispatched.back().message, WM_CLOSE);
        EXPECT_TRUE(WinIsWindow(viewerState.windowAnchor, frame));
    } else {
        EXPECT_TRUE(Dispatched(WM_CLOSE, client).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SenderTable,
    ::testing::Values(
        SenderCase{"NeverAnnounced", [](HWND) { return HWND{0}; }, true},
        SenderCase{"EndedProcess", [](HWND) { return EndedProcess(); }, true},
        SenderCase{"OwnProcess", [](HWND) { return static_cast<HWND>(getpid()); }, false},
        SenderCase{"ParentProcess", [](HWND) { return static_cast<HWND>(getppid()); }, false},
        SenderCase{"LiveWindow", [](HWND frame) { return frame; }, false},
        SenderCase{"DestroyedWindow",
                   [](HWND) {
                       HWND client = 0;
                       ULONG flags = FCF_TITLEBAR;
                       HWND other = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "SpyWin", "", 0, 0,
                                                       1, &client);
                       WinDestroyWindow(other);
                       return other;
                   },
                   true}),
    [](const ::testing::TestParamInfo<SenderCase>& info) { return std::string(info.param.name); });

// Every sender of the table's, gone or never announced among them: no
// tick closes a viewer that follows no window.
TEST_P(SenderTable, FollowingNoWindowTheTickClosesNothing)
{
    CreateViewer();
    InstallPicture(8, 8);
    viewerState.followNoWindow = true;
    viewerState.senderWindow = GetParam().sender(frame);
    EXPECT_FALSE(RunTicks(3));
    EXPECT_TRUE(Dispatched(WM_CLOSE, client).empty());
}

TEST_F(SenderWatch, AnyTimerIdWatches)
{
    CreateViewer();
    InstallPicture(8, 8);
    viewerState.senderWindow = 0;
    EXPECT_EQ(WinSendMsg(client, WM_TIMER, 42, 0), 0u);
    EXPECT_TRUE(DispatchUntilQuit());
    EXPECT_EQ(Dispatched(WM_CLOSE, client).size(), 1u);
}

TEST_F(SenderWatch, LiveSenderKeepsWatchingAfterThePictureIsComplete)
{
    TransferFeeder feeder;
    CreateViewer();
    std::thread worker(DecodeWorker);

    // The worker records a sender only while it waits for a file, so the
    // second sender element arrives once the run has ended.
    HWND live = static_cast<HWND>(getpid());
    HWND before = static_cast<HWND>(getppid());
    std::vector<FeedElement> elements{SenderWindowElement(before)};
    for (FeedElement& element : TransferElements("live.jpg", MakeJpeg(JpegKind::Colour, 64, 48), 700))
        elements.push_back(std::move(element));
    elements.push_back(SenderWindowElement(live));
    feeder.Send(std::move(elements));
    WinStartTimer(viewerState.windowAnchor, client, ViewerTimer, TickMilliseconds);
    ASSERT_TRUE(DispatchUntil([&] { return viewerState.senderWindow.load() == live; }));
    EXPECT_EQ(viewerState.imagePresent.load(), 1);
    EXPECT_EQ(Title(), "LIVE.JPG 64x48x256 (100%)");
    {
        // The decoded picture as painted: each pel its index's palette colour.
        QImage shown = ReadBack();
        ASSERT_EQ(shown.size(), QSize(64, 48));
        const BYTE* buffer = viewerState.imageBuffer.load();
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                const BYTE* entry = buffer + 64 + 4 * buffer[1088 + 64 * (47 - y) + x];
                ASSERT_EQ(shown.pixel(x, y), qRgb(entry[2], entry[1], entry[0])) << x << "," << y;
            }
    }

    size_t ticks = Dispatched(WM_TIMER, client).size();
    EXPECT_TRUE(DispatchUntil([&] { return Dispatched(WM_TIMER, client).size() >= ticks + 3; }));
    EXPECT_TRUE(Dispatched(WM_CLOSE, client).empty());

    // The sender goes away: the next tick closes.
    HWND gone = EndedProcess();
    feeder.Send({SenderWindowElement(gone)});
    EXPECT_FALSE(DispatchUntil([] { return false; }));
    EXPECT_EQ(viewerState.senderWindow.load(), gone);
    EXPECT_EQ(Dispatched(WM_CLOSE, client).size(), 1u);
    EXPECT_EQ(dispatched.back().message, WM_CLOSE);

    // The loop has ended: the worker's window calls return at once now.
    feeder.Drain();
    feeder.CloseQueue();
    worker.join();
    WinStopTimer(viewerState.windowAnchor, client, ViewerTimer);
}
