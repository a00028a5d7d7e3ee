// The viewer's start and end as a user meets them: refusals that say why,
// names from a sender that reach the terminal and the title only in a safe
// form, and choices that survive a viewer that never reaches its exit.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "tests/e2e/e2e_support.h"

namespace {

using Record = std::vector<std::uint8_t>;

const Record DefaultRecord{0x02, 0x01, 0x30, 0x01};
const Record GreyFastRecord{0x03, 0x01, 0x2D, 0x01};
const std::string Replacement = "\xEF\xBF\xBD";

// What a refusal case prepares and expects: setUp makes the runtime folder
// (or the environment) refuse, and returns the one line expected on stderr,
// or "" when the case cannot be made on this machine.
struct RefusalCase {
    const char* name;
    std::function<std::string(const std::string& runtimeDir,
                              std::vector<std::string>& environment)>
        setUp;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

const std::string QueueName = TransferQueueName();

std::string QueueFolder(const std::string& runtimeDir) { return runtimeDir + "/orvik"; }

std::string MakeQueueFolder(const std::string& runtimeDir, mode_t mode = 0700)
{
    std::string folder = QueueFolder(runtimeDir);
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(chmod(folder.c_str(), mode), 0);
    return folder;
}

std::string QueueLine(const std::string& path, const std::string& reason)
{
    return "orvik-view: cannot create the transfer queue: " + path + ": " + reason + "\n";
}

class StartRefusal : public EndToEnd, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal: one line on stderr naming what was tried and why, exit 1.
TEST_P(StartRefusal, OneLineAndExitCode1)
{
    std::vector<std::string> changes;
    std::string expected = GetParam().setUp(runtimeDir, changes);
    if (expected.empty())
        GTEST_SKIP() << "cannot be set up here (needs root)";
    ChildProcess viewer;
    ASSERT_TRUE(viewer.Start(ViewerBinary(), {}, ChildEnvironment(changes)));
    std::optional<int> code = viewer.Wait();
    ASSERT_TRUE(code.has_value()) << "the viewer did not end";
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(viewer.ErrorText(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartRefusal,
    ::testing::Values(
        RefusalCase{"LockFileASymlink",
                    [](const std::string& runtimeDir, std::vector<std::string>&) {
                        std::string folder = MakeQueueFolder(runtimeDir);
                        std::string lock = QueueLockPath(folder, QueueName.c_str());
                        EXPECT_EQ(symlink((runtimeDir + "/elsewhere").c_str(), lock.c_str()), 0);
                        return QueueLine(lock, "is a symbolic link");
                    }},
        RefusalCase{"LockFileNotARegularFile",
                    [](const std::string& runtimeDir, std::vector<std::string>&) {
                        std::string folder = MakeQueueFolder(runtimeDir);
                        std::string lock = QueueLockPath(folder, QueueName.c_str());
                        EXPECT_EQ(mkfifo(lock.c_str(), 0600), 0);
                        return QueueLine(lock, "is not a regular file");
                    }},
        RefusalCase{"SocketPathADirectory",
                    [](const std::string& runtimeDir, std::vector<std::string>&) {
                        std::string folder = MakeQueueFolder(runtimeDir);
                        std::string socket = QueueSocketPath(folder, QueueName.c_str());
                        EXPECT_EQ(mkdir(socket.c_str(), 0700), 0);
                        return QueueLine(socket, "is a directory, not a socket");
                    }},
        RefusalCase{"SocketPathTooLong",
                    [](const std::string& runtimeDir, std::vector<std::string>& environment) {
                        std::string deep = runtimeDir + "/" + std::string(100, 'r');
                        EXPECT_EQ(mkdir(deep.c_str(), 0700), 0);
                        environment.push_back("XDG_RUNTIME_DIR=" + deep);
                        std::string socket = QueueSocketPath(deep + "/orvik", QueueName.c_str());
                        return QueueLine(socket, "is too long for a socket address (" +
                                                     std::to_string(socket.size()) +
                                                     " bytes, at most 107)");
                    }},
        RefusalCase{"FolderOfAnotherUser",
                    [](const std::string& runtimeDir, std::vector<std::string>&) {
                        std::string folder = MakeQueueFolder(runtimeDir);
                        if (chown(folder.c_str(), 65534, 65534) != 0)
                            return std::string();
                        return QueueLine(folder, "owned by another user");
                    }},
        RefusalCase{"FolderOpenToOthers",
                    [](const std::string& runtimeDir, std::vector<std::string>&) {
                        std::string folder = MakeQueueFolder(runtimeDir, 0755);
                        return QueueLine(folder, "open to other users (mode must be 0700)");
                    }},
        RefusalCase{"DisplayUnset",
                    [](const std::string&, std::vector<std::string>& environment) {
                        environment.insert(environment.end(),
                                           {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                            "XDG_SESSION_TYPE"});
                        return std::string("orvik-view: cannot open a display: DISPLAY is not set\n");
                    }},
        RefusalCase{"NoCompositorAndNoDisplay",
                    [](const std::string&, std::vector<std::string>& environment) {
                        environment.insert(environment.end(),
                                           {"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY=nothing-here"});
                        return std::string("orvik-view: cannot open display \"nothing-here\": no "
                                           "Wayland compositor answers there, and DISPLAY is not set\n");
                    }},
        RefusalCase{"NoServerOnDisplay",
                    [](const std::string&, std::vector<std::string>& environment) {
                        // The tests' servers take the lowest free numbers.
                        environment.push_back("DISPLAY=:65000");
                        return std::string("orvik-view: cannot open display \":65000\": no X "
                                           "server answers there, or it refused the connection\n");
                    }}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

using ViewerLife = EndToEnd;

// A sender of our own that announces a name the way any program may: raw
// bytes, escape sequences and bytes outside UTF-8 included.
void SendRaw(const std::string& path, const Bytes& data)
{
    std::string name = TransferQueueName();
    PID owner = 0;
    HQUEUE queue = NULLHANDLE;
    ASSERT_EQ(DosOpenQueue(&owner, &queue, name.c_str()), NO_ERROR);
    std::uint32_t self = static_cast<std::uint32_t>(getpid());
    BYTE window[4] = {static_cast<BYTE>(self), static_cast<BYTE>(self >> 8),
                      static_cast<BYTE>(self >> 16), static_cast<BYTE>(self >> 24)};
    EXPECT_EQ(DosWriteQueue(queue, ReqSenderWindow, sizeof window, window, 0), NO_ERROR);
    EXPECT_EQ(DosWriteQueue(queue, ReqFileStart, static_cast<ULONG>(path.size() + 1), path.c_str(), 0),
              NO_ERROR);
    EXPECT_EQ(DosWriteQueue(queue, ReqData, static_cast<ULONG>(data.size()), data.data(), 0),
              NO_ERROR);
    EXPECT_EQ(DosWriteQueue(queue, ReqEnd7, 0, nullptr, 0), NO_ERROR);
    DosCloseQueue(queue);
}

// A name with a terminal's title sequence, a colour sequence, a C1 control
// and bytes outside UTF-8: stderr shows it escaped, the title without any
// control character (U+FFFD in their place), read back from the X server.
TEST_F(ViewerLife, AnnouncedNameReachesStderrEscapedAndTheTitleWithoutControls)
{
    const std::string base = "\x1B]0;pwned\x07" "caf\xC3\xA9\xFF\x1B[31m\xC2\x9B";
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 64, 48);
    jpeg.resize(jpeg.size() / 2);  // cut short: the run reports its warnings
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    SendRaw("incoming/" + base + ".jpg", jpeg);
    const std::string title = Replacement + "]0;PWNED" + Replacement + "CAF\xC3\xA9" + Replacement +
                              Replacement + "[31M" + Replacement + ".JPG 64x48x256 (100%)";
    EXPECT_TRUE(WaitForTitle(*viewer, title)) << lastTitle;
    for (unsigned char byte : lastTitle)
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "control byte " << int{byte} << " in the title";

    const std::string shown = "orvik-view: \\x1b]0;pwned\\x07caf\xC3\xA9\\xff\\x1b[31m\\xc2\\x9b.jpg: ";
    ASSERT_TRUE(PollUntil([&] {
        return viewer->process.ErrorText().find(shown) != std::string::npos ||
               !viewer->process.Running();
    })) << viewer->process.ErrorText();
    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
    std::string errors = viewer->process.ErrorText();
    EXPECT_NE(errors.find(shown), std::string::npos) << errors;
    EXPECT_NE(errors.find("errors in JPEG-File\n"), std::string::npos) << errors;
    for (unsigned char byte : errors)
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F))
            << "control byte " << int{byte} << " on stderr";
}

// Choices are stored when they are made: a viewer killed right after keeps
// them, and the next viewer decodes in the chosen palette.
TEST_F(ViewerLife, ChoiceIsKeptWhenTheViewerIsKilled)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 120, 90);
    std::string path = WriteFile("kept.jpg", jpeg);
    const std::string title = "KEPT.JPG 120x90x256 (100%)";
    {
        auto viewer = StartViewer();
        ASSERT_NE(viewer->window, 0u);
        EXPECT_EQ(Send({path}), 0);
        ASSERT_TRUE(WaitForTitle(*viewer, title)) << lastTitle;
        x->PressKeys(viewer->window, {"Alt_L", "m"});
        x->PressKeys(viewer->window, {"Alt_L", "f"});
        EXPECT_TRUE(PollUntil([&] { return StoredSettings() == GreyFastRecord; }));

        viewer->process.Signal(SIGKILL);
        EXPECT_EQ(viewer->process.Wait(), 1000 + SIGKILL);
        EXPECT_EQ(StoredSettings(), GreyFastRecord);
    }
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({path}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, title)) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(jpeg, true))) << lastMismatch << " pels differ";
    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), GreyFastRecord);
}

// Another X client destroying the viewer's window ends the viewer as
// closing it does: exit code 0, the settings stored, the queue given up.
TEST_F(ViewerLife, WindowDestroyedFromOutsideEndsLikeClosing)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    ASSERT_TRUE(WaitForTitle(*viewer, "Waiting for JPEG")) << lastTitle;
    EXPECT_TRUE(StoredSettings().empty());

    x->DestroyWindow(viewer->window);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(viewer->process.ErrorText(), "");
    EXPECT_EQ(StoredSettings(), DefaultRecord);
    // The queue is free again for the next viewer.
    auto next = StartViewer();
    ASSERT_NE(next->window, 0u);
    x->RequestClose(next->window);
    ExpectCleanEnd(*next);
}

// The X server going away ends the viewer at once with exit code 1 and
// nothing of this run's choices lost; no exit handler runs beside the
// still running threads (a sanitizer build would report what they leave).
TEST_F(ViewerLife, LostDisplayEndsWithCode1AndKeepsTheChoice)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_EQ(Send({WriteFile("lost.jpg", MakeJpeg(JpegKind::Colour, 80, 60))}), 0);
    ASSERT_TRUE(WaitForTitle(*viewer, "LOST.JPG 80x60x256 (100%)")) << lastTitle;
    x->PressKeys(viewer->window, {"Alt_L", "m"});
    x->PressKeys(viewer->window, {"Alt_L", "f"});
    EXPECT_TRUE(PollUntil([&] { return StoredSettings() == GreyFastRecord; }));

    x.reset();
    server->Stop();
    std::optional<int> code = viewer->process.Wait();
    ASSERT_TRUE(code.has_value()) << "the viewer did not end";
    std::string errors = viewer->process.ErrorText();
    EXPECT_EQ(*code, 1) << errors;
    for (const char* report : {"Sanitizer", "runtime error:", "did not stop"})
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
    EXPECT_EQ(StoredSettings(), GreyFastRecord);
}

}  // namespace
