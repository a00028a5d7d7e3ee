// What a sender is told by a real viewer: a file that the viewer never read
// is never reported as sent; every file that was not shown whole is named
// with the viewer's verdict and the exit status says so; and a sender
// written from the protocol document alone, which asks for no replies,
// has its pictures shown and is sent nothing back.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <fstream>

#include "tests/e2e/e2e_support.h"
#include "tests/platform/queue_support.h"

namespace {

using SenderTold = EndToEnd;

// True once the process's (only) thread sits in poll: the sender has
// connected and waits.
bool WaitsInPoll(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    file >> number;
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

// The viewer is busy with another sender's file (a connection that opened
// one and sends no more) when a small file is sent, all of which fits the
// socket's buffer. The viewer ends before that file's turn: its sender says
// which file was not read and exits 4, never 0.
TEST_F(SenderTold, FileTheViewerNeverReadEndsWithCode4)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    Bytes big = MakeJpeg(JpegKind::Colour, 320, 240);
    RawSender holder(TransferQueueName().c_str());
    const Bytes path = {'h', '.', 'j', 'p', 'g', 0};
    // More than the decoder's first refill, less than the picture.
    ASSERT_GT(big.size(), 8000u);
    const Bytes start(big.begin(), big.begin() + 6000);
    ASSERT_TRUE(holder.Send(WireGreeting() + WireElement(ReqFileStart, 0, &path) +
                            WireElement(ReqData, 6000, &start)));
    ASSERT_TRUE(WaitForTitle(*viewer, "H.JPG 320x240x256 (100%)")) << lastTitle;

    std::string small = WriteFile("small.jpg", MakeJpeg(JpegKind::Colour, 64, 48));
    auto sender = StartSender({"-q", small});
    ASSERT_TRUE(PollUntil([&] { return WaitsInPoll(sender->Pid()) || !sender->Running(); }));
    viewer->process.Signal(SIGTERM);
    EXPECT_EQ(viewer->process.Wait(), 0);
    EXPECT_EQ(sender->Wait(), 4) << sender->ErrorText();
    EXPECT_EQ(sender->ErrorText(), "orvik-send: the viewer went away before " + small + " was read\n");
}

struct VerdictCase {
    const char* name;
    Bytes data;
    int exitCode;
    std::string says;   // after "orvik-send: PATH: ", empty for no line
    std::string title;  // the window's once it was sent, empty: not checked
};

// Each file alone: the line orvik-send prints for it, and its exit status.
TEST_F(SenderTold, EveryFileNotShownWholeIsNamedWithTheViewersVerdict)
{
    Bytes good = MakeJpeg(JpegKind::Colour, 64, 48);
    const std::vector<VerdictCase> cases = {
        {"good.jpg", good, 0, "", "GOOD.JPG 64x48x256 (100%)"},
        {"cut.jpg", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), 6,
         "shown cut short: 2 errors in JPEG-File", ""},
        {"notes.jpg", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, 6,
         "refused by the viewer: Not a JPEG file: starts with 0x68 0x65", ""},
        {"picture.png", good, 6,
         "skipped by the viewer: not a JPEG name (*.jpg, *.jpeg, *.jpe or *.jfif)", ""},
        {"kite.jpeg", good, 0, "", "KITE.JPEG 64x48x256 (100%)"},
        {"bomb.jpg", WithFrameSize(good, 40000, 30000), 6,
         "refused by the viewer: Picture of 40000x30000 pels needs 1145 MiB, more than the limit "
         "of 1024 MiB",
         ""},
    };
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = WriteFile(c.name, c.data);
        std::string errors;
        EXPECT_EQ(Send({file}, c.exitCode, &errors), c.exitCode);
        EXPECT_EQ(errors, c.says.empty() ? "" : "orvik-send: " + file + ": " + c.says + "\n");
        if (!c.title.empty()) {
            EXPECT_TRUE(WaitForTitle(*viewer, c.title)) << lastTitle;
        }
    }
    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// A sender written from the document alone: greeting, window, and three
// files in blocks of 1000 bytes, all on one connection, asking for no
// replies. Every picture is shown, and nothing ever comes back on its
// connection but its end.
TEST_F(SenderTold, SenderOfTheDocumentHasEveryPictureShownAndHearsNothing)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    std::vector<Bytes> pictures = {MakeJpeg(JpegKind::Colour, 64, 48),
                                   MakeJpeg(JpegKind::Progressive, 80, 60),
                                   MakeJpeg(JpegKind::Colour444, 48, 40)};
    const char* names[] = {"one.jpg", "two.jpg", "three.jpg"};
    const Bytes window = {1, 0, 0, 0};
    Bytes wire = WireGreeting() + WireElement(ReqSenderWindow, 4, &window);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        Bytes path(names[i], names[i] + std::strlen(names[i]) + 1);
        wire = wire + WireElement(ReqFileStart, 0, &path);
        for (std::size_t at = 0; at < pictures[i].size(); at += 1000) {
            Bytes block(pictures[i].begin() + static_cast<long>(at),
                        pictures[i].begin() + static_cast<long>(std::min(at + 1000, pictures[i].size())));
            wire = wire + WireElement(ReqData, static_cast<std::uint32_t>(block.size()), &block);
        }
        wire = wire + WireHeader(ReqEnd7, 0, 0, 0);
    }
    RawSender sender(TransferQueueName().c_str());
    ASSERT_TRUE(sender.Send(wire));
    EXPECT_TRUE(WaitForTitle(*viewer, "THREE.JPG 48x40x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(pictures[2], false))) << lastMismatch;
    EXPECT_EQ(viewer->process.ErrorText(), "");
    // Its end of the connection once the viewer has read it all: nothing
    // else was ever written to it.
    shutdown(sender.fd, SHUT_WR);
    Bytes heard;
    ASSERT_TRUE(PollUntil([&] {
        std::uint8_t chunk[256];
        ssize_t got = recv(sender.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0)
            heard.insert(heard.end(), chunk, chunk + got);
        return got == 0;
    }));
    EXPECT_TRUE(heard.empty()) << heard.size() << " bytes came back";
    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

}  // namespace
