// orvik-send as users run it: a child process sending into a queue that the
// test owns (or no queue at all), with the elements checked one by one.
// Each test has its own runtime directory, so its own queue socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"

extern char** environ;

namespace {

const std::string SendTool = ORVIK_BINARY_DIR "/orvik-send";

std::string QueueName() { return TransferQueueName(); }

struct Element {
    ULONG code;
    std::vector<std::uint8_t> data;
    bool hasBlock;
};

struct Finished {
    int exitCode;
    std::string out;
    std::string err;
};

std::string Drain(int fd)
{
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

// orvik-send running as a child, its stdout and stderr collected on threads.
struct Sender {
    pid_t pid = -1;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    std::string out;
    std::string err;
    std::thread outReader;
    std::thread errReader;

    // stdinFd -1: /dev/null; stderrFd -1: collected into err.
    void Start(const std::vector<std::string>& args, int stdinFd = -1, int stderrFd = -1)
    {
        ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
        if (stderrFd >= 0) {
            close(errPipe[1]);
            errPipe[1] = fcntl(stderrFd, F_DUPFD_CLOEXEC, 3);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<std::string> argvStrings = {SendTool};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argvStrings)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int failed = posix_spawn(&pid, SendTool.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(outPipe[1]);
        close(errPipe[1]);
        ASSERT_EQ(failed, 0) << SendTool;
        outReader = std::thread([this] { out = Drain(outPipe[0]); });
        errReader = std::thread([this] { err = Drain(errPipe[0]); });
    }

    Finished Wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        outReader.join();
        errReader.join();
        close(outPipe[0]);
        close(errPipe[0]);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), out, err};
    }
};

Finished RunSend(const std::vector<std::string>& args, int stdinFd = -1)
{
    Sender sender;
    sender.Start(args, stdinFd);
    return sender.Wait();
}

int CountLines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class SendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvik-send-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top = pattern;
        std::filesystem::create_directory(top / "run");
        std::filesystem::permissions(top / "run", std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (top / "run").c_str(), 1);
    }
    void TearDown() override
    {
        if (queue != 0)
            DosCloseQueue(queue);
        std::error_code ignored;
        std::filesystem::remove_all(top, ignored);
    }

    void OwnQueue() { ASSERT_EQ(DosCreateQueue(&queue, QUE_FIFO, QueueName().c_str()), NO_ERROR); }

    Element ReadOne()
    {
        REQUESTDATA request{};
        ULONG length = 0;
        void* block = nullptr;
        BYTE priority = 0;
        APIRET rc = DosReadQueue(queue, &request, &length, &block, QUE_FIRST_ELEMENT, DCWW_WAIT,
                                 &priority, 0);
        EXPECT_EQ(rc, NO_ERROR);
        Element element{request.ulData, {}, block != nullptr};
        if (block != nullptr) {
            auto* bytes = static_cast<std::uint8_t*>(block);
            element.data.assign(bytes, bytes + length);
            DosFreeMem(block);
        }
        return element;
    }

    // Reads elements until files end elements (code 6 or 7) have come.
    std::vector<Element> ReadTransfers(int files)
    {
        std::vector<Element> elements;
        while (files > 0) {
            elements.push_back(ReadOne());
            if (elements.back().code == ReqEnd6 || elements.back().code == ReqEnd7)
                --files;
        }
        return elements;
    }

    std::filesystem::path MakeFile(const std::string& name, std::size_t size, unsigned seed)
    {
        std::filesystem::path path = top / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            seed = seed * 1103515245u + 12345u;
            out.put(static_cast<char>(seed >> 16));
        }
        return path;
    }

    static std::vector<std::uint8_t> Contents(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>());
    }

    std::filesystem::path top;
    HQUEUE queue = 0;
};

std::vector<std::uint8_t> PathBlock(const std::string& path)
{
    std::vector<std::uint8_t> block(path.begin(), path.end());
    block.push_back(0);
    return block;
}

std::vector<std::uint8_t> WindowBlock(std::uint32_t pid)
{
    return {static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
            static_cast<std::uint8_t>(pid >> 16), static_cast<std::uint8_t>(pid >> 24)};
}

// Checks one file's elements from position at on: the path, data blocks of
// at most blockBytes that add up to expected, then endCode. Moves at past
// them.
void ExpectFile(const std::vector<Element>& elements, size_t& at, const std::string& path,
                const std::vector<std::uint8_t>& expected, std::size_t blockBytes, ULONG endCode)
{
    ASSERT_LT(at, elements.size());
    EXPECT_EQ(elements[at].code, ReqFileStart) << path;
    EXPECT_EQ(elements[at].data, PathBlock(path));
    ++at;
    std::vector<std::uint8_t> data;
    while (at < elements.size() && elements[at].code == ReqData) {
        EXPECT_TRUE(elements[at].hasBlock);
        EXPECT_GT(elements[at].data.size(), 0u);
        EXPECT_LE(elements[at].data.size(), blockBytes);
        data.insert(data.end(), elements[at].data.begin(), elements[at].data.end());
        ++at;
    }
    EXPECT_EQ(data, expected) << path;
    ASSERT_LT(at, elements.size()) << path;
    EXPECT_EQ(elements[at].code, endCode) << path;
    EXPECT_FALSE(elements[at].hasBlock) << path;
    ++at;
}

}  // namespace

TEST_F(SendTest, HelpAndVersionGoToStdout)
{
    Finished help = RunSend({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    for (const char* text : {"orvik-send [options] FILE...", "-n NAME -", "--block", "--rate",
                             "--window-pid", "--quiet", "Exit codes", "no viewer is running"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;

    Finished version = RunSend({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out.rfind("orvik-send ", 0), 0u) << version.out;
}

TEST_F(SendTest, QueuePathPrintsTheSocketPathTried)
{
    Finished run = RunSend({"--queue-path"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, QueueSocketPathForName(QueueName().c_str()) + "\n");
    EXPECT_EQ(run.out.rfind((top / "run").string(), 0), 0u) << run.out;
}

// With no descriptors left for its wake-up pipe the sender cannot set up
// its signal handling: that is its own fault, not the viewer's.
TEST_F(SendTest, FailedSetUpIsAnInternalError)
{
#ifdef __SANITIZE_ADDRESS__
    // UBSan's checks beside ASan open pipes of their own to probe memory, so
    // a program without descriptors fails in them before it reaches ours.
    GTEST_SKIP() << "needs descriptors that the sanitizer runtime takes";
#endif
    OwnQueue();
    std::filesystem::path file = MakeFile("a.jpg", 10, 1);
    std::filesystem::path err = top / "err.txt";
    std::string command = "exec 2>'" + err.string() + "' 3>&-; ulimit -n 4; exec '" + SendTool +
                          "' '" + file.string() + "'";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    std::ifstream text(err);
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line.rfind("orvik-send: internal error", 0), 0u) << line;
}

TEST_F(SendTest, BadUsageIsOneLineAndExitCode2)
{
    OwnQueue();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", "a.jpg"},
        {"--block", "0", "a.jpg"},
        {"--block", "12Q", "a.jpg"},
        {"--block", "65M", "a.jpg"},
        {"--rate", "fast", "a.jpg"},
        {"--rate", "0", "a.jpg"},
        {"--window-pid", "0", "a.jpg"},
        {"--window-pid", "-5", "a.jpg"},
        {"-"},
        {"-n", "a.jpg", "-", "-"},
        {"-n", "a.jpg", "b.jpg"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& arg : args)
            shown += arg + " ";
        Finished run = RunSend(args);
        EXPECT_EQ(run.exitCode, 2) << shown << run.err;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(CountLines(run.err), 1) << shown << run.err;
        EXPECT_EQ(run.err.rfind("orvik-send: ", 0), 0u) << shown << run.err;
    }
}

TEST_F(SendTest, NoViewerNamesQueueAndSocket)
{
    std::filesystem::path file = MakeFile("a.jpg", 10, 1);
    Finished run = RunSend({file.string()});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("no viewer"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(QueueName()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(QueueSocketPathForName(QueueName().c_str())), std::string::npos) << run.err;
    EXPECT_NE(run.err.find((top / "run").string()), std::string::npos) << run.err;
}

TEST_F(SendTest, ThrottledSendArrivesCompleteAndInOrder)
{
    OwnQueue();
    std::filesystem::path first = MakeFile("first.jpg", 3000, 1);
    std::filesystem::path empty = MakeFile("empty.jpg", 0, 2);
    std::filesystem::path last = MakeFile("last.jpg", 2048, 3);
    Sender sender;
    sender.Start({"--rate", "256K", "--block", "700", "--window-pid", "4242", first.string(),
                  empty.string(), last.string()});
    std::vector<Element> elements = ReadTransfers(3);
    Finished run = sender.Wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].code, ReqSenderWindow);
    EXPECT_EQ(elements[0].data, WindowBlock(4242));
    size_t at = 1;
    ExpectFile(elements, at, first.string(), Contents(first), 700, ReqEnd7);
    ExpectFile(elements, at, empty.string(), {}, 700, ReqEnd7);
    ExpectFile(elements, at, last.string(), Contents(last), 700, ReqEnd7);
    EXPECT_EQ(at, elements.size());
    // Full blocks but the last of each file.
    EXPECT_EQ(elements[2].data.size(), 700u);
    EXPECT_EQ(elements[6].data.size(), 3000u - 4 * 700u);
}

TEST_F(SendTest, DefaultWindowIsTheParentProcess)
{
    OwnQueue();
    std::filesystem::path file = MakeFile("p.jpg", 5, 4);
    Sender sender;
    sender.Start({file.string()});
    std::vector<Element> elements = ReadTransfers(1);
    EXPECT_EQ(sender.Wait().exitCode, 0);
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_EQ(elements[0].code, ReqSenderWindow);
    EXPECT_EQ(elements[0].data, WindowBlock(static_cast<std::uint32_t>(getpid())));
}

TEST_F(SendTest, UnreadableFilesAreSkippedAndTheOthersGo)
{
    OwnQueue();
    std::filesystem::path first = MakeFile("one.jpg", 1500, 5);
    std::filesystem::path missing = top / "missing.jpg";
    std::filesystem::path directory = top / "folder.jpg";
    std::filesystem::create_directory(directory);
    std::filesystem::path last = MakeFile("two.jpg", 10, 6);
    Sender sender;
    sender.Start({"-q", first.string(), missing.string(), directory.string(), last.string()});
    std::vector<Element> elements = ReadTransfers(2);
    Finished run = sender.Wait();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(CountLines(run.err), 2) << run.err;
    EXPECT_NE(run.err.find("cannot read " + missing.string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("cannot read " + directory.string()), std::string::npos) << run.err;

    size_t at = 1;
    ExpectFile(elements, at, first.string(), Contents(first), 1024, ReqEnd7);
    ExpectFile(elements, at, last.string(), Contents(last), 1024, ReqEnd7);
    EXPECT_EQ(at, elements.size());
}

TEST_F(SendTest, StandardInputIsSentUnderItsName)
{
    OwnQueue();
    std::vector<std::uint8_t> data(2500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    Sender sender;
    sender.Start({"-n", "pictures/piped.jpg", "-"}, input[0]);
    close(input[0]);
    ASSERT_EQ(write(input[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(input[1]);
    std::vector<Element> elements = ReadTransfers(1);
    Finished run = sender.Wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    size_t at = 1;
    ExpectFile(elements, at, "pictures/piped.jpg", data, 1024, ReqEnd7);
    ASSERT_EQ(elements.size(), 6u);
    EXPECT_EQ(elements[2].data.size(), 1024u);
    EXPECT_EQ(elements[3].data.size(), 1024u);
    EXPECT_EQ(elements[4].data.size(), 452u);
}

TEST_F(SendTest, ReadFailurePartWayEndsThatFileWithCode6)
{
    OwnQueue();
    // A stream socket whose peer went away with unread data fails the
    // reader with ECONNRESET once it has read what was sent before.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::vector<std::uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_EQ(write(ends[0], "x", 1), 1);
    ASSERT_EQ(write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(ends[1]);

    std::filesystem::path first = MakeFile("before.jpg", 1100, 7);
    std::filesystem::path last = MakeFile("after.jpg", 900, 8);
    Sender sender;
    sender.Start({first.string(), "-n", "broken.jpg", "-", last.string()}, ends[0]);
    close(ends[0]);
    std::vector<Element> elements = ReadTransfers(3);
    Finished run = sender.Wait();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("broken.jpg"), std::string::npos) << run.err;

    size_t at = 1;
    ExpectFile(elements, at, first.string(), Contents(first), 1024, ReqEnd7);
    ExpectFile(elements, at, "broken.jpg", data, 1024, ReqEnd6);
    ExpectFile(elements, at, last.string(), Contents(last), 1024, ReqEnd7);
    EXPECT_EQ(at, elements.size());
}

TEST_F(SendTest, InterruptEndsTheFileWithCode6)
{
    OwnQueue();
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    Sender sender;
    sender.Start({"--block", "500", "-n", "slow.jpg", "-"}, input[0]);
    close(input[0]);
    std::vector<std::uint8_t> data(1000, 0x5A);
    ASSERT_EQ(write(input[1], data.data(), data.size()), 1000);
    // Once both blocks are in, the sender waits for more input.
    std::vector<Element> elements;
    for (int i = 0; i < 4; ++i)
        elements.push_back(ReadOne());
    kill(sender.pid, SIGINT);
    elements.push_back(ReadOne());
    Finished run = sender.Wait();
    close(input[1]);
    EXPECT_EQ(run.exitCode, 130) << run.err;
    size_t at = 1;
    ExpectFile(elements, at, "slow.jpg", data, 500, ReqEnd6);
    EXPECT_EQ(at, elements.size());
}

TEST_F(SendTest, ProgressLineOnlyOnATerminal)
{
    OwnQueue();
    std::filesystem::path file = MakeFile("shown.jpg", 4000, 9);
    for (bool quiet : {false, true}) {
        int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        ASSERT_EQ(grantpt(terminal), 0);
        ASSERT_EQ(unlockpt(terminal), 0);
        int side = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(side, 0);
        std::string shown;
        std::thread reader([&] { shown = Drain(terminal); });
        Sender sender;
        std::vector<std::string> args = {"--block", "1000", file.string()};
        if (quiet)
            args.insert(args.begin(), "--quiet");
        sender.Start(args, -1, side);
        close(side);
        ReadTransfers(1);
        Finished run = sender.Wait();
        reader.join();
        close(terminal);
        EXPECT_EQ(run.exitCode, 0);
        if (quiet) {
            EXPECT_EQ(shown, "");
        } else {
            EXPECT_NE(shown.find("shown.jpg: 4000/4000 bytes"), std::string::npos) << shown;
            EXPECT_NE(shown.find("/s"), std::string::npos) << shown;
        }
    }
}

TEST_F(SendTest, ViewerGoingAwayEndsTheSendWithCode4)
{
    OwnQueue();
    std::signal(SIGPIPE, SIG_IGN);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    Sender sender;
    sender.Start({"--block", "100", "-n", "gone.jpg", "-"}, input[0]);
    close(input[0]);
    std::vector<std::uint8_t> chunk(100, 0x33);
    ASSERT_EQ(write(input[1], chunk.data(), chunk.size()), 100);
    for (ULONG code : {ReqSenderWindow, ReqFileStart, ReqData})
        EXPECT_EQ(ReadOne().code, code);
    DosCloseQueue(queue);
    queue = 0;
    // Feed the sender until it notices and ends (its input then breaks).
    for (int i = 0; i < 1000; ++i)
        if (write(input[1], chunk.data(), chunk.size()) < 0)
            break;
    close(input[1]);
    Finished run = sender.Wait();
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("the viewer went away"), std::string::npos) << run.err;
}
