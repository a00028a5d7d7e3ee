// orvik-view's command line as users type it: the real program run as a
// child in a folder of the test's own, with no display, so that it never
// becomes a viewer here. Help, version and usage errors; files that cannot
// be shown; and the files handed to a running viewer, whose queue the test
// owns and reads element by element. Each test has its own runtime
// directory, so its own queue socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "tests/support/child_output.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string ViewTool = ORVIK_BINARY_DIR "/orvik-view";

// The environment of the test without a display: a program that tried to
// become the viewer would say that no display answers.
std::vector<std::string> NoDisplayEnvironment()
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind("DISPLAY=", 0) != 0 && text.rfind("WAYLAND_DISPLAY=", 0) != 0)
            environment.push_back(text);
    }
    return environment;
}

// Runs orvik-view with args in folder to its end, stdout and stderr apart.
Finished RunView(const std::vector<std::string>& args, const fs::path& folder)
{
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return {-1, "", "pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> argvStrings{ViewTool};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = NoDisplayEnvironment();
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, ViewTool.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    std::string err;
    std::thread errReader([&] { err = Drain(errPipe[0]); });
    std::string out = Drain(outPipe[0]);
    errReader.join();
    close(outPipe[0]);
    close(errPipe[0]);
    if (failed != 0)
        return {-1, out, "cannot start " + ViewTool};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), out, err};
}

struct Element {
    ULONG code;
    std::vector<std::uint8_t> data;
    ULONG connection;
    ULONG fileNumber;
};

class ViewCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "orvik-view-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top = pattern;
        fs::create_directory(top / "run");
        fs::permissions(top / "run", fs::perms::owner_all);
        fs::create_directory(top / "pics");
        setenv("XDG_RUNTIME_DIR", (top / "run").c_str(), 1);
    }
    void TearDown() override
    {
        if (queue != 0)
            DosCloseQueue(queue);
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }

    Finished Run(const std::vector<std::string>& args) { return RunView(args, top); }

    // The test plays the running viewer: it owns the queue.
    void OwnQueue()
    {
        ASSERT_EQ(DosCreateQueue(&queue, QUE_FIFO, TransferQueueName().c_str()), NO_ERROR);
    }

    // Reads elements until files end elements (code 6 or 7) have come,
    // answering each file as a viewer that showed it whole. A request for
    // replies is noted and left out.
    std::vector<Element> ReadTransfers(int files)
    {
        std::vector<Element> elements;
        while (files > 0) {
            REQUESTDATA request{};
            ULONG length = 0;
            void* block = nullptr;
            BYTE priority = 0;
            APIRET rc = DosReadQueue(queue, &request, &length, &block, QUE_FIRST_ELEMENT,
                                     DCWW_WAIT, &priority, 0);
            EXPECT_EQ(rc, NO_ERROR);
            if (rc != NO_ERROR)
                break;
            Element element{request.ulData, {}, request.connection, request.fileNumber};
            if (block != nullptr) {
                auto* bytes = static_cast<std::uint8_t*>(block);
                element.data.assign(bytes, bytes + length);
                DosFreeMem(block);
            }
            if (element.code == ReqReplies) {
                repliesAsked = true;
                continue;
            }
            if (element.code == ReqSenderWindowIfNone && element.data.size() >= 4) {
                windowIfNone = SenderWindowOfBlock(element.data.data());
                continue;
            }
            if (element.code == ReqEnd6 || element.code == ReqEnd7) {
                --files;
                std::vector<std::uint8_t> verdict = VerdictBlock({VerdictWhole, 0, ""});
                DosReplyQueue(queue, element.connection, ReplyVerdict, element.fileNumber,
                              verdict.data(), static_cast<ULONG>(verdict.size()));
            }
            elements.push_back(element);
        }
        return elements;
    }

    // Runs orvik-view with args while the test reads files transfers as
    // the running viewer; what it read into *elements.
    Finished RunWhileReading(const std::vector<std::string>& args, int files,
                             std::vector<Element>* elements)
    {
        Finished run;
        std::thread view([&] { run = Run(args); });
        *elements = ReadTransfers(files);
        view.join();
        return run;
    }

    // A file of size bytes of a repeatable pattern; its contents.
    std::vector<std::uint8_t> MakeFile(const std::string& name, std::size_t size)
    {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + size);
        std::ofstream out(top / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        return bytes;
    }

    fs::path top;
    HQUEUE queue = 0;
    bool repliesAsked = false;
    std::uint32_t windowIfNone = 0;
};

int CountLines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::uint8_t> PathBlock(const std::string& path)
{
    std::vector<std::uint8_t> block(path.begin(), path.end());
    block.push_back(0);
    return block;
}

// One file's elements from at on: its path as given, data blocks that add
// up to its contents, the end of a whole file (code 7).
void ExpectFile(const std::vector<Element>& elements, std::size_t& at, const std::string& path,
                const std::vector<std::uint8_t>& contents)
{
    ASSERT_LT(at, elements.size()) << path;
    EXPECT_EQ(elements[at].code, ReqFileStart) << path;
    EXPECT_EQ(elements[at].data, PathBlock(path));
    std::vector<std::uint8_t> data;
    for (++at; at < elements.size() && elements[at].code == ReqData; ++at)
        data.insert(data.end(), elements[at].data.begin(), elements[at].data.end());
    EXPECT_EQ(data, contents) << path;
    ASSERT_LT(at, elements.size()) << path;
    EXPECT_EQ(elements[at].code, ReqEnd7) << path;
    ++at;
}

TEST_F(ViewCommand, HelpAndVersionGoToStdoutAndFitNarrowTerminals)
{
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        Finished help = Run({flag});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.err, "");
        for (const char* text : {"Usage: orvik-view [--stay] [FILE|URL...]", "\n  --stay  ",
                                 "-h, --help", "-V, --version",
                                 "\n  --  ", "Escape, q, Ctrl+Q or Ctrl+W", "Exit status:",
                                 "\n  0  ", "\n  1  ", "\n  2  bad usage\n"})
            EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
        // Whole lines that fit a terminal of 50 columns (so also one of 80).
        ASSERT_FALSE(help.out.empty());
        EXPECT_EQ(help.out.back(), '\n');
        for (std::size_t start = 0, end; (end = help.out.find('\n', start)) != std::string::npos;
             start = end + 1)
            EXPECT_LE(end - start, 50u) << help.out.substr(start, end - start);
    }
    for (const char* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        Finished version = Run({flag});
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.out, std::string("orvik-view ") + ORVIK_VERSION + "\n");
    }
}

TEST_F(ViewCommand, UnknownOptionIsOneLineAndExitCode2)
{
    MakeFile("-x.jpg", 10);
    struct UsageCase {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<UsageCase> cases = {
        {{"--bogus"}, "orvik-view: unknown option: --bogus (try --help)\n"},
        {{"a.jpg", "-q"}, "orvik-view: unknown option: -q (try --help)\n"},
        {{"--window-pid", "5", "a.jpg"}, "orvik-view: unknown option: --window-pid (try --help)\n"},
        {{"-\x1b[2J"}, "orvik-view: unknown option: -\\x1b[2J (try --help)\n"},
        // Most likely a file: the line says how to name it.
        {{"-x.jpg"},
         "orvik-view: unknown option: -x.jpg (for the file of that name: orvik-view -- -x.jpg)\n"},
    };
    for (const UsageCase& item : cases) {
        SCOPED_TRACE(item.args.front());
        Finished run = Run(item.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, item.line);
    }
}

// Files that cannot be shown: one line each, exit code 1, and with no file
// left no viewer is started (no display would answer here).
TEST_F(ViewCommand, FilesThatCannotBeShownAreNamedOneLineEach)
{
    MakeFile("notes.txt", 10);
    MakeFile("photo.png", 10);
    ASSERT_EQ(mkfifo((top / "pipe.jpg").c_str(), 0600), 0);
    fs::create_directory(top / "folder.jpg");
    Finished run = Run({"missing.jpg", "folder.jpg", "pipe.jpg", "notes.txt", "photo.png"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "orvik-view: cannot read missing.jpg: No such file or directory\n"
                       "orvik-view: cannot read folder.jpg: Is a directory\n"
                       "orvik-view: cannot read pipe.jpg: not a regular file\n"
                       "orvik-view: skipping notes.txt: only JPEG files (*.jpg, *.jpeg, *.jpe, "
                       "*.jfif) are shown\n"
                       "orvik-view: skipping photo.png: only JPEG files (*.jpg, *.jpeg, *.jpe, "
                       "*.jfif) are shown\n");
}

// With a viewer running, the files go to it as orvik-send sends them, but
// naming no window, so that the viewer goes on following what it followed
// (closing the terminal that handed them over closes nothing): each path
// as given (relative ones too, and one named like an option after --), its
// data and its end; once the viewer has shown them the command ends with 0
// and says nothing.
TEST_F(ViewCommand, FilesGoToTheRunningViewer)
{
    OwnQueue();
    auto one = MakeFile("one.jpg", 10000);
    auto two = MakeFile("pics/Two.JPG", 5);
    auto dash = MakeFile("-dash.jpg", 0);
    std::vector<Element> elements;
    Finished run = RunWhileReading({"one.jpg", "pics/Two.JPG", "--", "-dash.jpg"}, 3, &elements);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(repliesAsked);
    // The viewer (here the test, which owns the queue) is named as the
    // window only for a viewer that follows none yet.
    EXPECT_EQ(windowIfNone, static_cast<std::uint32_t>(getpid()));
    std::size_t at = 0;
    ExpectFile(elements, at, "one.jpg", one);
    ExpectFile(elements, at, "pics/Two.JPG", two);
    ExpectFile(elements, at, "-dash.jpg", dash);
    EXPECT_EQ(at, elements.size());
}

// A file left out does not keep the others from the viewer; the exit code
// says that one was left out.
TEST_F(ViewCommand, FileLeftOutGivesExitCode1AndTheOthersGo)
{
    OwnQueue();
    auto one = MakeFile("one.jpg", 100);
    std::vector<Element> elements;
    Finished run = RunWhileReading({"gone.jpg", "one.jpg"}, 1, &elements);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "orvik-view: cannot read gone.jpg: No such file or directory\n");
    EXPECT_EQ(CountLines(run.err), 1);
    std::size_t at = 0;
    ExpectFile(elements, at, "one.jpg", one);
    EXPECT_EQ(at, elements.size());
}

// --stay is an option of the viewer this command may become, not a file:
// with a viewer running, the files go to it as without it.
TEST_F(ViewCommand, StayIsAnOptionAndTheFilesStillGo)
{
    OwnQueue();
    auto one = MakeFile("one.jpg", 300);
    std::vector<Element> elements;
    Finished run = RunWhileReading({"--stay", "one.jpg"}, 1, &elements);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    std::size_t at = 0;
    ExpectFile(elements, at, "one.jpg", one);
    EXPECT_EQ(at, elements.size());
}

}  // namespace
