// Several senders at once, as the decode worker meets them: real orvik-send
// processes, hand-made connections that break off and senders written from
// the protocol document alone (no replies asked for), into the real socket
// queue, read with WaitForFile and ReadBlock and answered with a verdict as
// the worker answers. Every file must arrive whole under its own name, one
// after another; a sender that dies, misbehaves or stalls inside its file
// cuts only that file; and senders waiting for their turn cost no block
// memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/pmseam.h"
#include "tests/platform/queue_support.h"
#include "tests/support/jpeg_fixtures.h"
#include "transfer/transfer_stream.h"
#include "viewer/viewer_state.h"

extern char** environ;

namespace {

const std::string SendTool = ORVIK_BINARY_DIR "/orvik-send";

// Who a sender of the table is.
enum class Kind {
    Send,       // orvik-send with its files; exits 0 once all are shown
    Plain,      // a sender of the protocol document: writes its file and closes
    Killed,     // orvik-send reading its file from a pipe, killed mid-file
    Garbage,    // a connection that writes a broken header mid-file
    Stalled,    // a connection that stops mid-file and stays connected
    BigBlock,   // a connection that announces a 64 MiB block, sends 4 KiB of it and hangs up
};

// When it starts.
enum class Start {
    AtOnce,         // before the reader begins
    MidFile,        // once the first byte of the first file has reached the reader
    AfterPrevious,  // mid-file too, but only after the sender before it has exited
};

struct SenderPlan {
    Kind kind;
    Start start;
    int count = 1;            // senders of this plan
    int files = 1;            // files each (Send)
    std::size_t size = 5000;  // bytes per file; 0: a JPEG picture of 3 to 30 KB
    std::vector<std::string> options = {};
};

struct TurnCase {
    const char* name;
    std::vector<SenderPlan> senders;
    // The reader "decodes" after the first byte: it reads on only when every
    // sender started mid-file has exited.
    bool readerPauses = false;
    std::chrono::milliseconds stallLimit = QueueStallLimit;
    // Peaks of block bytes allowed while the first file is read after the
    // mid-file senders started, and over the whole case (0: not checked).
    std::size_t firstFileBlockBytes = 0;
    std::size_t caseBlockBytes = 0;
};

// The bytes a broken-off sender sends of its file before it breaks off.
const std::size_t BrokenOffBytes = 3000;

std::vector<TurnCase> TurnCases()
{
    const std::vector<std::string> rate8K = {"--rate", "8K"};
    return {
        {"a sender killed mid-file, then another's file whole",
         {{Kind::Killed, Start::AtOnce}, {Kind::Send, Start::MidFile}}},
        {"two --rate 8K senders, the second started mid-file",
         {{Kind::Send, Start::AtOnce, 1, 1, 6000, rate8K},
          {Kind::Send, Start::MidFile, 1, 1, 6000, rate8K}}},
        {"a connection dropped for garbage mid-file",
         {{Kind::Garbage, Start::AtOnce}, {Kind::Send, Start::MidFile}}},
        {"a stalled sender gives way after the limit",
         {{Kind::Stalled, Start::AtOnce}, {Kind::Send, Start::MidFile}},
         false, std::chrono::milliseconds(100)},
        {"A; B; C, B and C written whole and closed while A decodes",
         {{Kind::Send, Start::AtOnce, 1, 1, 1 << 20},
          {Kind::Plain, Start::MidFile, 1, 1, 20000},
          {Kind::Plain, Start::AfterPrevious, 1, 2, 20000}},
         true},
        {"100 concurrent orvik-send with two pictures each",
         {{Kind::Send, Start::AtOnce, 100, 2, 0}}},
        {"20 connections announcing 64 MiB blocks while a file is open",
         {{Kind::Send, Start::AtOnce, 1, 1, 300000},
          {Kind::BigBlock, Start::MidFile, 20},
          {Kind::Send, Start::MidFile}},
         false, QueueStallLimit, 64 * 1024, QueueBlockCap + 64 * 1024},
    };
}

Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<std::uint8_t>(seed >> 16);
    }
    return out;
}

Bytes WireBlockElement(ULONG code, const Bytes& block)
{
    return WireElement(code, static_cast<ULONG>(block.size()), &block);
}

Bytes PathBlock(const std::string& path)
{
    Bytes block(path.begin(), path.end());
    block.push_back(0);
    return block;
}

// What one file of the case must look like when it arrives.
struct Expected {
    Bytes data;
    bool cut;  // a prefix of data, ended early
};

// One running sender of the case.
struct Running {
    Kind kind = Kind::Send;
    pid_t pid = -1;
    int stdinPipe = -1;  // Killed: the write end of its input
    std::unique_ptr<RawSender> raw;
    bool reaped = false;
};

class SenderTurnsTest : public ::testing::Test {
protected:
    RuntimeDir runtime;
    std::string files;
    std::vector<Running> running;
    std::map<std::string, Expected> expected;
    std::string firstName;  // the first file of the first sender
    int serial = 0;

    void SetUp() override
    {
        files = runtime.path + "/files";
        std::filesystem::create_directory(files);
        viewerState.queueHandle = 0;
        viewerState.blockData = nullptr;
        viewerState.lastByte = 0;
        CreateTransferQueue();
        ASSERT_NE(viewerState.queueHandle, 0u);
    }
    void TearDown() override
    {
        KillAll();
        if (viewerState.blockData != nullptr)
            DosFreeMem(viewerState.blockData);
        viewerState.blockData = nullptr;
        CloseTransferQueue();
        viewerState.queueHandle = 0;
    }

    void KillAll()
    {
        for (Running& r : running) {
            if (r.pid > 0 && !r.reaped) {
                kill(r.pid, SIGKILL);
                waitpid(r.pid, nullptr, 0);
                r.reaped = true;
            }
            if (r.stdinPipe >= 0)
                close(r.stdinPipe);
            r.stdinPipe = -1;
            r.raw.reset();
        }
        running.clear();
    }

    pid_t Spawn(const std::vector<std::string>& args, int stdinFd)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> argvStrings = {SendTool, "-q"};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argvStrings)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int failed = posix_spawn(&pid, SendTool.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(failed, 0) << SendTool;
        return failed == 0 ? pid : -1;
    }

    std::string NextName(const char* stem)
    {
        std::string name = std::string(stem) + std::to_string(++serial) + ".jpg";
        if (firstName.empty())
            firstName = name;
        return name;
    }

    void StartOne(const SenderPlan& plan)
    {
        Running r;
        r.kind = plan.kind;
        switch (plan.kind) {
        case Kind::Send: {
            std::vector<std::string> args = plan.options;
            for (int f = 0; f < plan.files; ++f) {
                std::string name = NextName("p");
                Bytes data = plan.size > 0 ? Pattern(plan.size, static_cast<unsigned>(serial))
                                           : MakeJpeg(JpegKind::Colour, 128 + serial % 97 * 4,
                                                      96 + serial / 97 * 64);
                std::string path = files + "/" + name;
                std::ofstream(path, std::ios::binary)
                    .write(reinterpret_cast<const char*>(data.data()),
                           static_cast<std::streamsize>(data.size()));
                expected[name] = {data, false};
                args.push_back(path);
            }
            r.pid = Spawn(args, -1);
            break;
        }
        case Kind::Killed: {
            std::string name = NextName("killed");
            Bytes data = Pattern(BrokenOffBytes, static_cast<unsigned>(serial));
            int input[2];
            ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
            r.pid = Spawn({"-n", name, "-"}, input[0]);
            close(input[0]);
            r.stdinPipe = input[1];
            ASSERT_EQ(write(r.stdinPipe, data.data(), data.size()),
                      static_cast<ssize_t>(data.size()));
            expected[name] = {data, true};
            break;
        }
        case Kind::Plain: {
            // Greeting, window, then per file its path, 1 KiB blocks and its
            // end; then the connection closes, its bytes still unread.
            Bytes window = {1, 0, 0, 0};
            Bytes bytes = WireGreeting() + WireBlockElement(ReqSenderWindow, window);
            for (int f = 0; f < plan.files; ++f) {
                std::string name = NextName("plain");
                Bytes data = Pattern(plan.size, static_cast<unsigned>(serial));
                bytes = bytes + WireBlockElement(ReqFileStart, PathBlock(name));
                for (std::size_t at = 0; at < data.size(); at += 1024)
                    bytes = bytes + WireBlockElement(ReqData,
                                                     Bytes(data.begin() + static_cast<long>(at),
                                                           data.begin() + static_cast<long>(std::min(at + 1024, data.size()))));
                bytes = bytes + WireHeader(ReqEnd7, 0, 0, 0);
                expected[name] = {data, false};
            }
            RawSender plain(TransferQueueName().c_str());
            ASSERT_TRUE(plain.Send(bytes));
            break;
        }
        case Kind::Garbage:
        case Kind::Stalled: {
            std::string name = NextName(plan.kind == Kind::Garbage ? "garbage" : "stalled");
            Bytes data = Pattern(BrokenOffBytes, static_cast<unsigned>(serial));
            Bytes window = {1, 0, 0, 0};
            Bytes bytes = WireGreeting() + WireBlockElement(ReqSenderWindow, window) +
                          WireBlockElement(ReqFileStart, PathBlock(name)) +
                          WireBlockElement(ReqData, data);
            if (plan.kind == Kind::Garbage)
                bytes = bytes + WireHeader(ReqData, 5, 5, 0x81) + Bytes(5, 7);
            r.raw = std::make_unique<RawSender>(TransferQueueName().c_str());
            ASSERT_TRUE(r.raw->Send(bytes));
            expected[name] = {data, true};
            break;
        }
        case Kind::BigBlock: {
            RawSender raw(TransferQueueName().c_str());
            ASSERT_TRUE(raw.Send(WireGreeting() + WireHeader(ReqData, QueueBlockCap, QueueBlockCap, 1) +
                                 Pattern(4096, 5)));
            break;
        }
        }
        running.push_back(std::move(r));
    }

    void Reap(Running& r)
    {
        int status = 0;
        ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
        r.reaped = true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "orvik-send status " << status;
    }

    // Starts the plans that start at once, or those that start mid-file;
    // with waitForExit, waits until every orvik-send started mid-file has
    // exited.
    void StartPlans(const TurnCase& c, bool midFile, bool waitForExit)
    {
        std::size_t startedBefore = running.size();
        for (const SenderPlan& plan : c.senders) {
            if ((plan.start == Start::AtOnce) == midFile)
                continue;
            for (int i = 0; i < plan.count; ++i) {
                if (plan.start == Start::AfterPrevious && !running.empty() &&
                    running.back().kind == Kind::Send && !running.back().reaped)
                    Reap(running.back());
                StartOne(plan);
            }
        }
        for (std::size_t i = startedBefore; waitForExit && i < running.size(); ++i)
            if (running[i].kind == Kind::Send && !running[i].reaped)
                Reap(running[i]);
    }
};

// Reads the rest of the announced file in ReadBlock calls of the byte
// source's size.
Bytes ReadRest(Bytes data)
{
    std::uint8_t buffer[4096];
    for (std::uint32_t got; (got = ReadBlock(buffer, sizeof(buffer))) > 0;)
        data.insert(data.end(), buffer, buffer + got);
    return data;
}

TEST_F(SenderTurnsTest, EveryFileArrivesWholeUnderItsOwnName)
{
    for (const TurnCase& c : TurnCases()) {
        SCOPED_TRACE(c.name);
        expected.clear();
        std::chrono::milliseconds previousLimit = SetQueueStallLimit(c.stallLimit);
        ResetQueueBlockPeak();
        StartPlans(c, false, false);
        bool midFileSenders = false;
        for (const SenderPlan& plan : c.senders)
            midFileSenders = midFileSenders || plan.start != Start::AtOnce;

        std::map<std::string, Bytes> arrived;
        std::vector<std::string> order;
        std::size_t files = expected.size();  // grows with the mid-file senders
        for (std::size_t n = 0; n < files; ++n) {
            ASSERT_TRUE(WaitForFile(viewerState.queueHandle, ReqFileStart));
            std::string name = std::string(viewerState.fileBaseName) + viewerState.fileExtension;
            std::uint8_t first = 0;
            Bytes data;
            if (ReadBlock(&first, 1) == 1)
                data.push_back(first);
            if (n == 0 && midFileSenders) {
                StartPlans(c, true, c.readerPauses);
                Running& firstSender = running.front();
                if (firstSender.kind == Kind::Killed) {
                    kill(firstSender.pid, SIGKILL);
                    waitpid(firstSender.pid, nullptr, 0);
                    firstSender.reaped = true;
                }
                files = expected.size();
                ResetQueueBlockPeak();
            }
            data = ReadRest(data);
            // As the worker does once a picture's run has ended.
            ReplyFileVerdict({VerdictWhole, 0, ""});
            // A lowered stall limit is for the first sender only.
            if (n == 0)
                SetQueueStallLimit(previousLimit);
            if (n == 0 && c.firstFileBlockBytes > 0) {
                EXPECT_LE(QueryQueueBlockUsage().peakBytes, c.firstFileBlockBytes)
                    << "block memory while the first file was read";
            }
            EXPECT_EQ(arrived.count(name), 0u) << name << " twice";
            arrived[name] = data;
            order.push_back(name);
        }
        if (c.caseBlockBytes > 0) {
            EXPECT_LE(QueryQueueBlockUsage().peakBytes, c.caseBlockBytes);
        }
        if (midFileSenders) {
            EXPECT_EQ(order.front(), firstName) << "the file open when the others started";
        }
        for (const auto& [name, want] : expected) {
            auto found = arrived.find(name);
            ASSERT_NE(found, arrived.end()) << name << " never arrived";
            const Bytes& got = found->second;
            if (want.cut) {
                EXPECT_LE(got.size(), want.data.size()) << name;
                EXPECT_TRUE(std::equal(got.begin(), got.end(), want.data.begin())) << name;
            } else {
                EXPECT_EQ(got.size(), want.data.size()) << name;
                EXPECT_TRUE(got == want.data) << name << " is not the file sent under that name";
            }
        }
        EXPECT_EQ(arrived.size(), expected.size());
        for (Running& r : running)
            if (r.kind == Kind::Send && !r.reaped)
                Reap(r);
        KillAll();
        firstName.clear();
        SetQueueStallLimit(previousLimit);
        // What one case left in the queue must not reach the next.
        Bytes nothing;
        EXPECT_EQ(ReadRest(nothing).size(), 0u);
    }
}

}  // namespace
