// Downloads shown while they happen, end to end through the real viewer:
// each download writer against orvik-send --follow and --watch (the
// picture builds up while it is written; a whole file is shown pel for pel
// as djpeg shows it, a cut one as a one-shot decode of the bytes that came),
// a URL from a throttled web server of the test's own (plain and TLS) that
// builds up before the download ends, orvik-view URL handed to the viewer,
// and a terminal's file transfer: sz and rz of lrzsz talking through a pipe
// pair at a slow rate into a watched folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "tests/e2e/e2e_support.h"
#include "tests/platform/queue_support.h"
#include "tests/support/download_writers.h"
#include "tests/support/http_server.h"

extern char** environ;

namespace {

enum class Mode { Follow, Watch };

struct WriterRun {
    Writer writer;
    Mode mode;
};

std::string RunName(const ::testing::TestParamInfo<WriterRun>& info)
{
    return std::string(WriterName(info.param.writer)) +
           (info.param.mode == Mode::Follow ? "Followed" : "Watched");
}

// How GoogleTest shows a run in the test's name.
void PrintTo(const WriterRun& run, std::ostream* out)
{
    *out << WriterName(run.writer) << (run.mode == Mode::Follow ? " --follow" : " --watch");
}

class DownloadWriters : public EndToEnd, public ::testing::WithParamInterface<WriterRun> {};

const char* const PictureTitle = "PIC.JPG 320x240x256 (100%)";

// The writer writes the picture while orvik-send follows or watches it; the
// window shows it while it is written (its title is there once the first
// part is read) and at the end shows what the writer's outcome says.
TEST_P(DownloadWriters, PictureBuildsUpAndEndsAsTheWriterLeftIt)
{
    const WriterRun run = GetParam();
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 320, 240);
    WriterOutcome outcome = OutcomeOf(run.writer, jpeg);
    std::string folder = testDir + "/downloads";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string written = folder + "/" + WrittenName(run.writer, "pic.jpg");
    std::string announced = folder + "/pic.jpg";

    std::unique_ptr<ChildProcess> sender;
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), outcome.senderArgs.begin(), outcome.senderArgs.end());
    int early = -1;
    if (run.mode == Mode::Follow) {
        // The file is there, its writer has it open, before the sender starts.
        early = open(written.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(early, 0);
        args.insert(args.end(), {"--follow", written});
        sender = StartSender(args);
    } else {
        args.insert(args.end(), {"--watch", folder});
        sender = StartSender(args);
        ASSERT_TRUE(PollUntil([&] { return HasInotifyWatch(sender->Pid()) || !sender->Running(); }));
    }
    WriterWaits waits;
    waits.senderRead = [&](const std::string& path, std::uint64_t bytes) {
        EXPECT_TRUE(PollUntil([&] {
            std::optional<std::uint64_t> at = ReadOffsetOf(sender->Pid(), path);
            return (at && *at >= bytes) || !sender->Running();
        })) << path;
        // The picture has begun on the screen while its file is written.
        EXPECT_TRUE(WaitForTitle(*viewer, PictureTitle)) << lastTitle;
    };
    waits.senderSaid = [&](const std::string& text) {
        EXPECT_TRUE(PollUntil([&] { return sender->ErrorText().find(text) != std::string::npos; }))
            << text;
    };
    waits.fileEnded = [&] {
        EXPECT_TRUE(PollUntil([&] { return sender->ErrorText().find(outcome.says) != std::string::npos; }));
    };
    ASSERT_TRUE(RunWriter(run.writer, folder, "pic.jpg", jpeg, waits));
    if (early >= 0)
        close(early);

    ReferenceBitmap reference =
        outcome.whole ? RunDjpeg(jpeg, false)
                      : RunLibjpegQuantiser(Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(outcome.cutBytes)), false);
    EXPECT_TRUE(WaitForTitle(*viewer, PictureTitle)) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, reference)) << lastMismatch;
    // A watch ends when interrupted, with the status of what it sent.
    if (run.mode == Mode::Watch)
        sender->Signal(SIGINT);
    EXPECT_EQ(sender->Wait(), outcome.exitCode) << sender->ErrorText();
    EXPECT_EQ(sender->ErrorText(),
              outcome.says.empty() ? "" : "orvik-send: " + announced + ": " + outcome.says + "\n");
    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

std::vector<WriterRun> EveryWriterRun()
{
    std::vector<WriterRun> runs;
    for (Mode mode : {Mode::Follow, Mode::Watch})
        for (Writer writer : AllWriters())
            runs.push_back({writer, mode});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Downloads, DownloadWriters, ::testing::ValuesIn(EveryWriterRun()), RunName);

using Downloads = EndToEnd;

// A throttled server holds the second half of the picture until the
// window shows it building up; then the download ends and the picture is
// shown whole. Plain and TLS (the test's own certificate trusted through
// CURL_CA_BUNDLE).
TEST_F(Downloads, UrlPictureBuildsUpBeforeTheDownloadEnds)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        auto viewer = StartViewer();
        ASSERT_NE(viewer->window, 0u);
        Bytes jpeg = MakeJpeg(JpegKind::Colour, 320, 240);
        HttpRoute route{"/photos/pic.jpg", 200, "OK", {"Content-Type: image/jpeg"}, jpeg};
        route.gateAt = CutPoint(jpeg);
        HttpServer server({route}, tls, 64 * 1024);
        ASSERT_TRUE(server.Running());
        std::vector<std::string> changes = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                            "ALL_PROXY"};
        changes.push_back(tls ? "CURL_CA_BUNDLE=" + server.CertificateFile() : "CURL_CA_BUNDLE");
        auto sender = std::make_unique<ChildProcess>();
        ASSERT_TRUE(sender->Start(SenderBinary(), {"-q", server.Url("/photos/pic.jpg")},
                                  ChildEnvironment(changes)));
        ASSERT_TRUE(PollUntil([&] { return server.AtGate(); }));
        EXPECT_TRUE(WaitForTitle(*viewer, PictureTitle)) << lastTitle;
        EXPECT_TRUE(sender->Running());
        server.OpenGate();
        EXPECT_EQ(sender->Wait(), 0) << sender->ErrorText();
        EXPECT_EQ(sender->ErrorText(), "");
        EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(jpeg, false))) << lastMismatch;
        x->RequestClose(viewer->window);
        ExpectCleanEnd(*viewer);
    }
}

// orvik-view URL hands the download to the viewer that runs, as orvik-view
// FILE does; a download that breaks off is told and ends with 1.
TEST_F(Downloads, ViewerTakesUrlsThroughItsHandOver)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    // A hand-over names no window: the viewer follows the test, as a
    // terminal's sender would have it follow its shell.
    auto block = SenderWindowBlock(static_cast<std::uint32_t>(getpid()));
    const Bytes window(block.begin(), block.end());
    RawSender follows(TransferQueueName().c_str());
    ASSERT_TRUE(follows.Send(WireGreeting() + WireElement(ReqSenderWindow, 4, &window)));
    Bytes jpeg = MakeJpeg(JpegKind::Colour444, 200, 150);
    HttpRoute whole{"/kite.jpg", 200, "OK", {}, jpeg};
    HttpRoute broken{"/broken.jpg", 200, "OK", {}, jpeg};
    broken.dropAfter = CutPoint(jpeg);
    HttpServer server({whole, broken}, false);
    ASSERT_TRUE(server.Running());
    std::vector<std::string> noProxy = {"http_proxy", "all_proxy", "ALL_PROXY"};
    ChildProcess handOver;
    ASSERT_TRUE(handOver.Start(ViewerBinary(), {server.Url("/kite.jpg")}, ChildEnvironment(noProxy)));
    EXPECT_EQ(handOver.Wait(), 0) << handOver.ErrorText();
    EXPECT_EQ(handOver.ErrorText(), "");
    EXPECT_TRUE(WaitForTitle(*viewer, "KITE.JPG 200x150x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(jpeg, false))) << lastMismatch;

    ChildProcess cut;
    std::string url = server.Url("/broken.jpg");
    ASSERT_TRUE(cut.Start(ViewerBinary(), {url}, ChildEnvironment(noProxy)));
    EXPECT_EQ(cut.Wait(), 1) << cut.ErrorText() << viewer->process.ErrorText();
    EXPECT_EQ(cut.ErrorText().rfind("orvik-view: " + url + ": the download broke off after " +
                                        std::to_string(CutPoint(jpeg)) + " bytes: ", 0),
              0u)
        << cut.ErrorText();
    Bytes start(jpeg.begin(), jpeg.begin() + static_cast<long>(CutPoint(jpeg)));
    EXPECT_TRUE(WaitForTitle(*viewer, "BROKEN.JPG 200x150x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunLibjpegQuantiser(start, false))) << lastMismatch;
    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// Starts program with args, its standard input and output the descriptors
// given, its standard error discarded, in folder cwd when not empty.
pid_t SpawnWithPipes(const std::vector<std::string>& args, int input, int output, const std::string& cwd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> strings = args;
    std::vector<char*> argv;
    for (std::string& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitForExit(pid_t pid)
{
    int status = 0;
    if (!PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// The terminal's own case: rz receives into a folder that orvik-send
// watches, from sz through a pipe pair, the direction of the data carried
// at a slow rate by the test. The relay holds back the rest of the transfer
// once most of the picture has passed, until the window shows the picture
// building up; then the transfer ends and the picture is shown whole.
TEST_F(Downloads, TerminalTransferBuildsUpInAWatchedFolder)
{
    std::string sz = FindOnPath("sz");
    std::string rz = FindOnPath("rz");
    ASSERT_FALSE(sz.empty() || rz.empty()) << "lrzsz is not installed (scripts/setup installs it)";
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    // Larger than rz's first blocks, so that some of it is on disk before
    // the transfer ends.
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 640, 480, 95);
    ASSERT_GT(jpeg.size(), 96u * 1024) << "the picture fits rz's first blocks";
    std::string outbox = testDir + "/outbox";
    std::string inbox = testDir + "/inbox";
    ASSERT_EQ(mkdir(outbox.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(inbox.c_str(), 0700), 0);
    std::string source = outbox + "/pic.jpg";
    {
        std::ofstream file(source, std::ios::binary);
        file.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    auto watcher = StartSender({"-q", "--watch", inbox});
    ASSERT_TRUE(PollUntil([&] { return HasInotifyWatch(watcher->Pid()) || !watcher->Running(); }));

    int toRelay[2];
    int toReceiver[2];
    int toSender[2];
    ASSERT_EQ(pipe2(toRelay, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toReceiver, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toSender, O_CLOEXEC), 0);
    pid_t receiver = SpawnWithPipes({rz, "-q"}, toReceiver[0], toSender[1], inbox);
    pid_t sending = SpawnWithPipes({sz, "-q", source}, toSender[0], toRelay[1], "");
    close(toReceiver[0]);
    close(toSender[1]);
    close(toSender[0]);
    close(toRelay[1]);
    ASSERT_GT(receiver, 0);
    ASSERT_GT(sending, 0);

    // The relay: 1 KiB every 10 ms, held once rz has written the first part
    // of the picture (it writes in blocks of 32 KiB) until the gate opens.
    std::string received = inbox + "/pic.jpg";
    std::atomic<bool> gateOpen{false};
    std::atomic<bool> atGate{false};
    std::thread relay([&] {
        char chunk[1024];
        for (;;) {
            struct stat info {};
            if (!gateOpen && stat(received.c_str(), &info) == 0 && info.st_size > 0) {
                atGate = true;
                PollUntil([&] { return gateOpen.load(); });
            }
            ssize_t got = read(toRelay[0], chunk, sizeof chunk);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                ssize_t wrote = write(toReceiver[1], chunk + at, static_cast<std::size_t>(got - at));
                if (wrote <= 0)
                    break;
                at += wrote;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(toReceiver[1]);
    });
    EXPECT_TRUE(PollUntil([&] { return atGate.load(); }));
    EXPECT_TRUE(WaitForTitle(*viewer, "PIC.JPG 640x480x256 (100%)")) << lastTitle;
    gateOpen = true;
    EXPECT_EQ(WaitForExit(sending), 0);
    EXPECT_EQ(WaitForExit(receiver), 0);
    relay.join();
    close(toRelay[0]);
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(jpeg, false))) << lastMismatch;
    watcher->Signal(SIGINT);
    EXPECT_EQ(watcher->Wait(), 0) << watcher->ErrorText();
    EXPECT_EQ(watcher->ErrorText(), "");
    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

}  // namespace
