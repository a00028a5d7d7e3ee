// Test support for orvik-send run as users run it: the program started as a
// child with its output collected, a queue owned by the test whose
// elements are read one by one and answered as a viewer would, checks of a
// file's elements, and pseudo-terminals of fixed widths with checks of the
// progress line drawn on them. Each test has its own runtime directory, so
// its own queue socket.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "platform/pm.h"
#include "platform/pmseam.h"
#include "platform/transfer_protocol.h"
#include "tests/platform/queue_support.h"
#include "tests/support/child_output.h"
#include "sender/send_progress.h"
extern char** environ;


inline const std::string SendTool = ORVIK_BINARY_DIR "/orvik-send";

inline std::string QueueName() { return TransferQueueName(); }

struct Element {
    ULONG code;
    std::vector<std::uint8_t> data;
    bool hasBlock;
    ULONG connection;
    ULONG fileNumber;
};

// How the test starts orvik-send.
enum class Launch {
    Direct,          // a child of the test, in the test's session
    OwnSession,      // a child of the test that leads a session of its own
    ShellInSession,  // sh -c from a shell that leads a new session (the pid
                     // the test gets); the sender's parent is the short sh
    OrphanInSession, // in a new session whose leader (the pid the test gets)
                     // ends before the sender starts: the sender waits for a
                     // line on standard input, then runs in the background
};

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
    void Start(const std::vector<std::string>& args, int stdinFd = -1, int stderrFd = -1,
               Launch launch = Launch::Direct)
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
        std::string program = SendTool;
        std::vector<std::string> argvStrings = {SendTool};
        if (launch == Launch::ShellInSession) {
            program = "/bin/sh";
            argvStrings = {"sh", "-c", "sh -c '\"$0\" \"$@\"; exit $?' \"$@\"; exit $?", "leader",
                           SendTool};
        } else if (launch == Launch::OrphanInSession) {
            program = "/bin/sh";
            argvStrings = {"sh", "-c", "exec 3<&0; ( read go <&3; exec 3<&- \"$0\" \"$@\" ) & exit 0",
                           SendTool};
        }
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argvStrings)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (launch != Launch::Direct)
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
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

inline Finished RunSend(const std::vector<std::string>& args, int stdinFd = -1)
{
    Sender sender;
    sender.Start(args, stdinFd);
    return sender.Wait();
}

inline int CountLines(const std::string& text)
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

    // The next element but a request for replies, which is noted.
    Element ReadOne()
    {
        for (;;) {
            REQUESTDATA request{};
            ULONG length = 0;
            void* block = nullptr;
            BYTE priority = 0;
            APIRET rc = DosReadQueue(queue, &request, &length, &block, QUE_FIRST_ELEMENT,
                                     DCWW_WAIT, &priority, 0);
            EXPECT_EQ(rc, NO_ERROR);
            Element element{request.ulData, {}, block != nullptr, request.connection,
                            request.fileNumber};
            if (block != nullptr) {
                auto* bytes = static_cast<std::uint8_t*>(block);
                element.data.assign(bytes, bytes + length);
                DosFreeMem(block);
            }
            if (rc != NO_ERROR || element.code != ReqReplies)
                return element;
            repliesAsked = true;
        }
    }

    // Reads elements until files end elements (code 6 or 7) have come,
    // answering each file as a viewer does that showed it whole.
    std::vector<Element> ReadTransfers(int files)
    {
        std::vector<Element> elements;
        while (files > 0) {
            elements.push_back(ReadOne());
            const Element& last = elements.back();
            if (last.code == ReqEnd6 || last.code == ReqEnd7) {
                --files;
                ReplyWhole(last);
            }
        }
        return elements;
    }

    void ReplyWhole(const Element& end)
    {
        std::vector<std::uint8_t> verdict = VerdictBlock({VerdictWhole, 0, ""});
        DosReplyQueue(queue, end.connection, ReplyVerdict, end.fileNumber, verdict.data(),
                      static_cast<ULONG>(verdict.size()));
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
    bool repliesAsked = false;
};

inline std::vector<std::uint8_t> PathBlock(const std::string& path)
{
    std::vector<std::uint8_t> block(path.begin(), path.end());
    block.push_back(0);
    return block;
}

inline std::vector<std::uint8_t> WindowBlock(std::uint32_t pid)
{
    return {static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
            static_cast<std::uint8_t>(pid >> 16), static_cast<std::uint8_t>(pid >> 24)};
}

// Checks one file's elements from position at on: the path, data blocks of
// at most blockBytes that add up to expected, then endCode. Moves at past
// them.
inline void ExpectFile(const std::vector<Element>& elements, size_t& at, const std::string& path,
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


// A pseudo-terminal of a given width; what the sender writes to its
// terminal side is collected from the other side until the sender ends,
// and can be looked at while it runs.
struct Terminal {
    int master = -1;
    int side = -1;
    std::mutex lock;
    std::string shown;
    std::thread reader;

    void Open(int columns)
    {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 24;
        ASSERT_EQ(openpty(&master, &side, nullptr, nullptr, &size), 0);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(side, F_SETFD, FD_CLOEXEC);
        reader = std::thread([this] {
            char chunk[4096];
            for (;;) {
                ssize_t got = read(master, chunk, sizeof chunk);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                std::lock_guard<std::mutex> hold(lock);
                shown.append(chunk, static_cast<std::size_t>(got));
            }
        });
    }
    // Once the sender has its copy of the terminal side.
    void Release() { close(side); }
    std::string Shown()
    {
        std::lock_guard<std::mutex> hold(lock);
        return shown;
    }
    // Waits until text has been shown (true), or a generous bound passes.
    bool WaitFor(const std::string& text)
    {
        for (int i = 0; i < 2000; ++i) {
            if (Shown().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string Finish()
    {
        reader.join();
        close(master);
        return shown;
    }
};

// The drawings of the progress line that a terminal received, in order
// (messages left out).
inline std::vector<std::string> Drawings(const std::string& shown)
{
    std::vector<std::string> drawings;
    std::string text = shown;
    for (size_t at; (at = text.find("\033[K")) != std::string::npos;)
        text.erase(at, 3);
    std::string current;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!current.empty() && current.rfind("orvik-send:", 0) != 0)
                drawings.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return drawings;
}

// Checks what a terminal of columns columns received: every message starts
// a line of its own (after a newline, or where an open progress line was
// erased for it); every progress line and every redrawing of it (after \r,
// with erase-to-end taken out) is printable text that leaves the last
// column free. Messages are whole lines that the terminal may wrap.
inline void ExpectFitsTerminal(const std::string& shown, int columns, const std::string& context)
{
    for (size_t at = shown.find("orvik-send:"); at != std::string::npos;
         at = shown.find("orvik-send:", at + 1))
        EXPECT_TRUE(at == 0 || shown[at - 1] == '\n' ||
                    (at >= 4 && shown.compare(at - 4, 4, "\r\033[K") == 0))
            << context << " glued message in\n" << shown;
    std::string text = shown;
    for (size_t at; (at = text.find("\033[K")) != std::string::npos;)
        text.erase(at, 3);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind("orvik-send:", 0) == 0)
            continue;
        for (size_t from = 0; from <= line.size();) {
            size_t cut = line.find('\r', from);
            std::string drawn = line.substr(from, cut == std::string::npos ? cut : cut - from);
            if (drawn.rfind("orvik-send:", 0) == 0)
                break;
            EXPECT_LT(TextColumns(drawn), columns) << context << " too wide: " << drawn;
            EXPECT_EQ(PrintableText(drawn), drawn) << context << " raw control characters";
            if (cut == std::string::npos)
                break;
            from = cut + 1;
        }
    }
}

