// The queue owner's turns over the real socket: a file comes whole from one
// connection while the others wait, a connection that ends or misbehaves
// inside its file ends that file with code 6, turns go round the senders,
// DCWW_NOWAIT tells whether more of the open file has arrived, and a read
// with a limit (ReadQueueWithin) ends empty once it is up.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/pmque.h"
#include "platform/pmseam.h"
#include "platform/queue_wire.h"
#include "platform/transfer_protocol.h"
#include "tests/platform/queue_support.h"

namespace {

const char QueueName[] = "\\QUEUES\\TEST\\TURNS";

struct Got {
    APIRET result;
    ULONG code;
    PID pid;
    Bytes block;
    bool hasBlock;
};

Got Read(HQUEUE queue, BOOL wait = DCWW_WAIT)
{
    REQUESTDATA request{};
    ULONG length = 0;
    void* data = nullptr;
    Got got{};
    got.result = DosReadQueue(queue, &request, &length, &data, QUE_FIRST_ELEMENT, wait, nullptr,
                              NULLHANDLE);
    if (got.result != NO_ERROR)
        return got;
    got.code = request.ulData;
    got.pid = request.pid;
    got.hasBlock = data != nullptr;
    if (data != nullptr) {
        ULONG size = 0;
        DosQueryMem(data, &size, nullptr);
        const auto* p = static_cast<const std::uint8_t*>(data);
        got.block.assign(p, p + size);
        DosFreeMem(data);
    }
    return got;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes PathBlock(const std::string& path)
{
    Bytes block = Text(path);
    block.push_back(0);
    return block;
}

Bytes Pattern(std::size_t count, int seed)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
    return out;
}

Bytes FileStart(const std::string& path)
{
    Bytes block = PathBlock(path);
    return WireElement(ReqFileStart, static_cast<ULONG>(block.size()), &block);
}

Bytes DataElement(const Bytes& data)
{
    return WireElement(ReqData, static_cast<ULONG>(data.size()), &data);
}

Bytes EndElement(ULONG code = ReqEnd7) { return WireElement(code, 0, nullptr); }

// A whole file on the wire: code 1, the data in elements of chunk bytes,
// code 7.
Bytes WireFile(const std::string& path, const Bytes& data, std::size_t chunk)
{
    Bytes out = FileStart(path);
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        std::size_t end = std::min(data.size(), at + chunk);
        out = out + DataElement(Bytes(data.begin() + static_cast<long>(at),
                                      data.begin() + static_cast<long>(end)));
    }
    return out + EndElement();
}

Bytes WindowElement(std::uint32_t window)
{
    Bytes block;
    AppendLittle32(block, window);
    return WireElement(ReqSenderWindow, 4, &block);
}

// One file as the reader saw it: the path, the data and the code that ended
// it.
struct FileSeen {
    std::string path;
    Bytes data;
    ULONG endCode = 0;
    PID endPid = 0;
};

// Reads one file from its code 1 to its end, expecting nothing else
// between (elements outside a file before its code 1 are skipped).
FileSeen ReadFile(HQUEUE queue)
{
    FileSeen file;
    Got got = Read(queue);
    while (got.result == NO_ERROR && got.code != ReqFileStart)
        got = Read(queue);
    EXPECT_EQ(got.result, NO_ERROR);
    if (got.result != NO_ERROR)
        return file;
    file.path = reinterpret_cast<const char*>(got.block.data());
    for (;;) {
        got = Read(queue);
        EXPECT_EQ(got.result, NO_ERROR);
        if (got.result != NO_ERROR)
            return file;
        if (got.code == ReqData) {
            file.data = file.data + got.block;
            continue;
        }
        EXPECT_TRUE(got.code == ReqEnd6 || got.code == ReqEnd7) << "element " << got.code
                                                                 << " inside " << file.path;
        file.endCode = got.code;
        file.endPid = got.pid;
        return file;
    }
}

struct QueueTurnsTest : ::testing::Test {
    RuntimeDir runtime;
    HQUEUE owner = 0;
    void SetUp() override { ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR); }
    void TearDown() override
    {
        if (owner != 0)
            DosCloseQueue(owner);
    }
};

// How the first sender's file goes on after its first data element was read.
enum class Fault {
    None,            // the rest of its data, then code 7
    Killed,          // its process is killed
    HangUpInBlock,   // it closes inside a data element's block
    HangUpBetween,   // it closes between two data elements
    Garbage,         // a header with unknown flags
    OverCap,         // a block above the cap
    Stall,           // it sends nothing more and stays connected
};

struct MidFileCase {
    const char* name;
    Fault fault;
};

// The first sender: a child process (so that it can be killed) that writes
// its greeting, window and file start and the first data element, then
// each further step when the parent says so through a pipe.
struct ChildSender {
    pid_t pid = -1;
    int go[2] = {-1, -1};
    int ready[2] = {-1, -1};

    void Start(Fault fault, const Bytes& first, const Bytes& second)
    {
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(ready), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            close(ready[0]);
            RawSender raw(QueueName);
            bool sent = raw.fd >= 0 && raw.Send(WireGreeting() + WindowElement(0x1111) +
                                                FileStart("A.JPG") + DataElement(first));
            (void)!write(ready[1], sent ? "y" : "n", 1);
            char step = 0;
            if (read(go[0], &step, 1) != 1)
                _exit(1);
            switch (fault) {
            case Fault::None:
                raw.Send(DataElement(second) + EndElement());
                break;
            case Fault::Killed:
            case Fault::Stall:
                for (;;)
                    pause();
            case Fault::HangUpInBlock:
                raw.Send(WireHeader(ReqData, 5000, 5000, 1) + Bytes(second.begin(), second.begin() + 10));
                break;
            case Fault::HangUpBetween:
                raw.Send(DataElement(second));
                break;
            case Fault::Garbage:
                raw.Send(DataElement(second) + WireHeader(ReqData, 5, 5, 0x81) + Bytes(5, 1));
                // Stays connected: the owner must drop it, not wait.
                for (;;)
                    pause();
            case Fault::OverCap:
                raw.Send(WireHeader(ReqData, 5, QueueBlockCap + 1, 1) + Bytes(5, 1));
                for (;;)
                    pause();
            }
            raw.Close();
            _exit(0);
        }
        // Set aside at once: a number closed twice could by then be one of
        // the owner's connections.
        close(go[0]);
        close(ready[1]);
        go[0] = -1;
        ready[1] = -1;
        char sent = 0;
        ASSERT_EQ(read(ready[0], &sent, 1), 1);
        ASSERT_EQ(sent, 'y');
    }
    void Go() { (void)!write(go[1], "g", 1); }
    ~ChildSender()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {go[0], go[1], ready[0], ready[1]})
            if (fd >= 0)
                close(fd);
    }
};

TEST_F(QueueTurnsTest, AFileComesWholeAndAConnectionEndingInsideItEndsOnlyThatFile)
{
    const MidFileCase cases[] = {
        {"a slow sender finishes its file first", Fault::None},
        {"killed mid-file", Fault::Killed},
        {"hangs up inside a block", Fault::HangUpInBlock},
        {"hangs up between data elements", Fault::HangUpBetween},
        {"garbage header mid-file", Fault::Garbage},
        {"block over the cap mid-file", Fault::OverCap},
        {"stalls mid-file", Fault::Stall},
    };
    const Bytes first = Pattern(700, 1);
    const Bytes second = Pattern(900, 2);
    const Bytes other = Pattern(20000, 3);
    for (const MidFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::chrono::milliseconds previousLimit = SetQueueStallLimit(
            c.fault == Fault::Stall ? std::chrono::milliseconds(50)
                                    : std::chrono::milliseconds(QueueStallLimit));
        ChildSender a;
        a.Start(c.fault, first, second);
        const auto aPid = static_cast<PID>(a.pid);
        Got got = Read(owner);
        EXPECT_EQ(got.code, ReqSenderWindow);
        EXPECT_EQ(got.pid, aPid);
        got = Read(owner);
        ASSERT_EQ(got.code, ReqFileStart);
        EXPECT_EQ(got.block, PathBlock("A.JPG"));

        // Another sender writes its whole file while A's is open; none of
        // it may come before A's file has ended.
        RawSender b(QueueName);
        ASSERT_GE(b.fd, 0);
        ASSERT_TRUE(b.Send(WireGreeting() + WindowElement(0x2222) + WireFile("B.JPG", other, 1000)));
        b.Close();

        got = Read(owner);
        ASSERT_EQ(got.code, ReqData);
        EXPECT_EQ(got.block, first);
        if (c.fault == Fault::Killed) {
            kill(a.pid, SIGKILL);
            waitpid(a.pid, nullptr, 0);
            a.pid = -1;
        } else {
            a.Go();
        }
        Bytes rest;
        for (got = Read(owner); got.result == NO_ERROR && got.code == ReqData; got = Read(owner))
            rest = rest + got.block;
        ASSERT_EQ(got.result, NO_ERROR);
        bool whole = c.fault == Fault::None;
        EXPECT_EQ(got.code, whole ? ReqEnd7 : ReqEnd6);
        EXPECT_FALSE(got.hasBlock);
        EXPECT_EQ(got.pid, aPid);
        bool secondSent = c.fault == Fault::None || c.fault == Fault::HangUpBetween ||
                          c.fault == Fault::Garbage;
        EXPECT_EQ(rest, secondSent ? second : Bytes{});

        // B's elements follow whole: its window first, then its file.
        got = Read(owner);
        EXPECT_EQ(got.code, ReqSenderWindow);
        FileSeen next = ReadFile(owner);
        EXPECT_EQ(next.path, "B.JPG");
        EXPECT_EQ(next.data, other);
        EXPECT_EQ(next.endCode, ReqEnd7);
        EXPECT_EQ(Read(owner, DCWW_NOWAIT).result, ERROR_QUE_EMPTY);
        SetQueueStallLimit(previousLimit);
    }
}

// How a sender tries to hold the queue while another waits.
enum class Hold {
    Trickle,       // opens a file, then one data byte at a time
    Silent,        // opens a file, then nothing (a sender stopped with Ctrl-Z)
    EmptyData,     // opens a file, then data elements without bytes
    SlowGreeting,  // its greeting a byte at a time, slower than the stall limit allows
    Steady,        // opens a file and sends well above the share minimum
};

struct HoldCase {
    const char* name;
    Hold hold;
    bool cut;  // its file ends with code 6 before the waiting file comes
};

// What one sender can cost another that waits: a file that gives too
// little data while another waits is ended as cut, with the reason told to
// a sender that asked for replies; an element outside a file has the
// stall limit from its first byte; a steady sender is never cut. The
// waiting sender's file then comes whole.
TEST_F(QueueTurnsTest, NoSenderHoldsAWaitingOneUpBeyondTheBounds)
{
    const HoldCase cases[] = {
        {"one byte at a time", Hold::Trickle, true},
        {"stopped inside its file", Hold::Silent, true},
        {"empty data elements", Hold::EmptyData, true},
        {"a greeting a byte at a time", Hold::SlowGreeting, true},
        {"a steady sender", Hold::Steady, false},
    };
    const Bytes other = Pattern(5000, 4);
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool steady = c.hold == Hold::Steady;
        std::chrono::milliseconds stall = SetQueueStallLimit(std::chrono::milliseconds(300));
        std::chrono::milliseconds window =
            SetQueueShareWindow(std::chrono::milliseconds(steady ? 2000 : 100));
        RawSender a(QueueName);
        Bytes version;
        AppendLittle32(version, ReplyVersion);
        Bytes start = WireGreeting() + WireElement(ReqReplies, 4, &version) + FileStart("A.JPG");
        if (c.hold != Hold::SlowGreeting) {
            ASSERT_TRUE(a.Send(start));
            EXPECT_EQ(Read(owner).code, ReqReplies);
            EXPECT_EQ(Read(owner).code, ReqFileStart);
        }
        RawSender b(QueueName);
        ASSERT_TRUE(b.Send(WireGreeting() + WireFile("B.JPG", other, 1000)));
        std::atomic<bool> stop{false};
        std::thread holder([&] {
            const Bytes greeting = WireGreeting();
            for (int i = 0; !stop; ++i) {
                switch (c.hold) {
                case Hold::Trickle:
                    a.Send(DataElement(Bytes(1, 7)));
                    break;
                case Hold::Silent:
                    break;
                case Hold::EmptyData:
                    a.Send(DataElement({}));
                    break;
                case Hold::SlowGreeting:
                    if (static_cast<std::size_t>(i) < greeting.size())
                        a.Send(Bytes(1, greeting[static_cast<std::size_t>(i)]));
                    break;
                case Hold::Steady:
                    if (i == 25) {
                        a.Send(EndElement());
                        return;
                    }
                    a.Send(DataElement(Pattern(2048, i)));
                    break;
                }
                int pause = steady ? 20 : c.hold == Hold::SlowGreeting ? 60 : 30;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            }
        });
        if (c.hold != Hold::SlowGreeting) {
            Got got = Read(owner);
            while (got.result == NO_ERROR && got.code == ReqData)
                got = Read(owner);
            ASSERT_EQ(got.result, NO_ERROR);
            EXPECT_EQ(got.code, c.cut ? ReqEnd6 : ReqEnd7);
        }
        FileSeen next = ReadFile(owner);
        stop = true;
        holder.join();
        EXPECT_EQ(next.path, "B.JPG");
        EXPECT_EQ(next.data, other);
        EXPECT_EQ(next.endCode, ReqEnd7);
        if (c.cut && c.hold != Hold::SlowGreeting) {
            // A heard why: its file begun, then the verdict.
            Bytes heard;
            std::uint8_t chunk[512];
            for (ssize_t got; (got = recv(a.fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
                heard.insert(heard.end(), chunk, chunk + got);
            ASSERT_GE(heard.size(), 2 * QueueHeaderSize + VerdictFixedSize);
            EXPECT_EQ(GetLittle32(heard.data()), ReplyFileBegun);
            const std::uint8_t* verdict = heard.data() + QueueHeaderSize;
            EXPECT_EQ(GetLittle32(verdict), ReplyVerdict);
            FileVerdict told{};
            ASSERT_TRUE(VerdictOfBlock(verdict + QueueHeaderSize,
                                       heard.size() - 2 * QueueHeaderSize, &told));
            EXPECT_EQ(told.kind, VerdictDropped);
            EXPECT_EQ(told.text, "fewer than 256 bytes in 100 ms while other senders waited");
        }
        SetQueueStallLimit(stall);
        SetQueueShareWindow(window);
        while (Read(owner, DCWW_NOWAIT).result == NO_ERROR) {
        }
    }
}

// Idle connections at the connection limit make room for a sender that
// waits to connect: its file comes.
TEST_F(QueueTurnsTest, IdleConnectionsCannotKeepASenderOut)
{
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlim_t want = 3 * QueueConnectionLimit;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want)
        GTEST_SKIP() << "needs " << want << " descriptors, the hard limit is " << limit.rlim_max;
    struct rlimit raised = limit;
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, want);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::chrono::milliseconds grace = SetQueueIdleGrace(std::chrono::milliseconds(0));
    {
        std::vector<std::unique_ptr<RawSender>> idle;
        for (ULONG i = 0; i < QueueConnectionLimit + 50; ++i) {
            idle.push_back(std::make_unique<RawSender>(QueueName));
            ASSERT_GE(idle.back()->fd, 0);
        }
        RawSender late(QueueName);
        ASSERT_TRUE(late.Send(WireGreeting() + WireFile("LATE.JPG", Pattern(3000, 5), 1000)));
        FileSeen file = ReadFile(owner);
        EXPECT_EQ(file.path, "LATE.JPG");
        EXPECT_EQ(file.endCode, ReqEnd7);
    }
    SetQueueIdleGrace(grace);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(QueueTurnsTest, TurnsGoRoundTheSendersOneFileEach)
{
    // Every sender has written all its files before the first read.
    struct Plan {
        const char* tag;
        int files;
    };
    const Plan plans[] = {{"A", 3}, {"B", 2}, {"C", 1}};
    std::vector<std::unique_ptr<RawSender>> senders;
    for (const Plan& plan : plans) {
        Bytes bytes = WireGreeting();
        for (int f = 1; f <= plan.files; ++f) {
            std::string path = std::string(plan.tag) + std::to_string(f) + ".JPG";
            bytes = bytes + WindowElement(static_cast<std::uint32_t>(plan.tag[0])) +
                    WireFile(path, Pattern(3000, plan.tag[0] * 10 + f), 512);
        }
        senders.push_back(std::make_unique<RawSender>(QueueName));
        ASSERT_TRUE(senders.back()->Send(bytes));
        senders.back()->Close();
    }
    std::vector<std::string> order;
    for (int i = 0; i < 6; ++i) {
        // Each file comes with the window its sender announced before it.
        Got window = Read(owner);
        ASSERT_EQ(window.code, ReqSenderWindow);
        FileSeen file = ReadFile(owner);
        ASSERT_FALSE(file.path.empty());
        EXPECT_EQ(window.block[0], static_cast<std::uint8_t>(file.path[0])) << file.path;
        EXPECT_EQ(file.data, Pattern(3000, file.path[0] * 10 + (file.path[1] - '0'))) << file.path;
        EXPECT_EQ(file.endCode, ReqEnd7);
        order.push_back(file.path);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A1.JPG", "B1.JPG", "C1.JPG", "A2.JPG", "B2.JPG",
                                               "A3.JPG"}));
    EXPECT_EQ(Read(owner, DCWW_NOWAIT).result, ERROR_QUE_EMPTY);
}

TEST_F(QueueTurnsTest, ElementsOutsideAFileTakeTurnsTooAndKeepTheirOrder)
{
    // Two senders of nothing but stray elements: neither can hold the queue
    // for more than a turn's worth of them.
    constexpr std::uint32_t PerSender = 40;
    RawSender a(QueueName);
    RawSender b(QueueName);
    Bytes aBytes = WireGreeting();
    Bytes bBytes = WireGreeting();
    for (std::uint32_t i = 0; i < PerSender; ++i) {
        Bytes block;
        AppendLittle32(block, i);
        aBytes = aBytes + WireElement(20, 4, &block);
        bBytes = bBytes + WireElement(21, 4, &block);
    }
    ASSERT_TRUE(a.Send(aBytes));
    ASSERT_TRUE(b.Send(bBytes));
    std::vector<ULONG> codes;
    std::map<ULONG, std::uint32_t> nextOf;
    for (std::uint32_t n = 0; n < 2 * PerSender; ++n) {
        Got got = Read(owner);
        ASSERT_EQ(got.result, NO_ERROR);
        std::uint32_t sequence = got.block[0] | (got.block[1] << 8);
        EXPECT_EQ(sequence, nextOf[got.code]++);
        codes.push_back(got.code);
    }
    // The first turn is a's: QueueTurnElementLimit of its elements, then b's.
    for (std::size_t i = 0; i < QueueTurnElementLimit; ++i)
        EXPECT_EQ(codes[i], 20u) << i;
    EXPECT_EQ(codes[QueueTurnElementLimit], 21u);
}

TEST_F(QueueTurnsTest, NoWaitTellsWhetherMoreOfTheOpenFileHasArrived)
{
    RawSender a(QueueName);
    RawSender b(QueueName);
    ASSERT_TRUE(a.Send(WireGreeting() + FileStart("A.JPG") + DataElement(Pattern(10, 1))));
    EXPECT_EQ(Read(owner).code, ReqFileStart);
    // B's whole file is there, but A's file is open.
    ASSERT_TRUE(b.Send(WireGreeting() + WireFile("B.JPG", Pattern(50, 2), 25)));
    Got got = Read(owner, DCWW_NOWAIT);
    ASSERT_EQ(got.result, NO_ERROR);
    EXPECT_EQ(got.block, Pattern(10, 1));
    EXPECT_EQ(Read(owner, DCWW_NOWAIT).result, ERROR_QUE_EMPTY);

    // A sent write is in the owner's socket when it returns: a NOWAIT read
    // then finds the element at once. Half an element is not enough.
    Bytes data = Pattern(3000, 3);
    Bytes element = DataElement(data);
    ASSERT_TRUE(a.Send(Bytes(element.begin(), element.begin() + 1500)));
    EXPECT_EQ(Read(owner, DCWW_NOWAIT).result, ERROR_QUE_EMPTY);
    ASSERT_TRUE(a.Send(Bytes(element.begin() + 1500, element.end())));
    got = Read(owner, DCWW_NOWAIT);
    ASSERT_EQ(got.result, NO_ERROR);
    EXPECT_EQ(got.block, data);
    EXPECT_EQ(Read(owner, DCWW_NOWAIT).result, ERROR_QUE_EMPTY);

    ASSERT_TRUE(a.Send(EndElement()));
    got = Read(owner, DCWW_NOWAIT);
    ASSERT_EQ(got.result, NO_ERROR);
    EXPECT_EQ(got.code, ReqEnd7);
    // Between files: the next connection in turn that has bytes waiting.
    std::vector<ULONG> codes;
    for (got = Read(owner, DCWW_NOWAIT); got.result == NO_ERROR; got = Read(owner, DCWW_NOWAIT))
        codes.push_back(got.code);
    EXPECT_EQ(got.result, ERROR_QUE_EMPTY);
    EXPECT_EQ(codes, (std::vector<ULONG>{ReqFileStart, ReqData, ReqData, ReqEnd7}));
}

// ReadQueueWithin: a waiting read that gives up after its limit, keeping
// the bytes of an element that has only partly arrived.
Got ReadWithin(HQUEUE queue, std::chrono::milliseconds limit)
{
    REQUESTDATA request{};
    ULONG length = 0;
    void* data = nullptr;
    Got got{};
    got.result = ReadQueueWithin(queue, &request, &length, &data, nullptr, limit);
    if (got.result != NO_ERROR)
        return got;
    got.code = request.ulData;
    got.hasBlock = data != nullptr;
    if (data != nullptr) {
        ULONG size = 0;
        DosQueryMem(data, &size, nullptr);
        const auto* p = static_cast<const std::uint8_t*>(data);
        got.block.assign(p, p + size);
        DosFreeMem(data);
    }
    return got;
}

TEST_F(QueueTurnsTest, ReadWithinALimitEndsEmptyAndKeepsWhatHasCome)
{
    REQUESTDATA request{};
    ULONG length = 0;
    void* data = nullptr;
    EXPECT_EQ(ReadQueueWithin(owner, nullptr, &length, &data, nullptr, std::chrono::milliseconds(1)),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ReadQueueWithin(owner, &request, &length, nullptr, nullptr, std::chrono::milliseconds(1)),
              ERROR_INVALID_PARAMETER);
    // Between files and with nobody connected: empty once the limit is up.
    EXPECT_EQ(ReadWithin(owner, std::chrono::milliseconds(1)).result, ERROR_QUE_EMPTY);

    RawSender a(QueueName);
    ASSERT_TRUE(a.Send(WireGreeting() + FileStart("A.JPG")));
    EXPECT_EQ(ReadWithin(owner, std::chrono::seconds(60)).code, ReqFileStart);
    // Inside the file: half an element is not enough, and is kept.
    Bytes data3 = Pattern(3000, 4);
    Bytes element = DataElement(data3);
    ASSERT_TRUE(a.Send(Bytes(element.begin(), element.begin() + 1500)));
    EXPECT_EQ(ReadWithin(owner, std::chrono::milliseconds(1)).result, ERROR_QUE_EMPTY);
    EXPECT_EQ(ReadWithin(owner, std::chrono::milliseconds(0)).result, ERROR_QUE_EMPTY);
    ASSERT_TRUE(a.Send(Bytes(element.begin() + 1500, element.end())));
    Got got = ReadWithin(owner, std::chrono::seconds(60));
    ASSERT_EQ(got.result, NO_ERROR);
    EXPECT_EQ(got.block, data3);
    // A read with a limit waits for what is still to come, like DCWW_WAIT.
    std::thread late([&] { EXPECT_TRUE(a.Send(EndElement())); });
    got = ReadWithin(owner, std::chrono::seconds(60));
    late.join();
    ASSERT_EQ(got.result, NO_ERROR);
    EXPECT_EQ(got.code, ReqEnd7);

    EXPECT_EQ(DosCloseQueue(owner), NO_ERROR);
    EXPECT_EQ(ReadWithin(owner, std::chrono::milliseconds(1)).result, ERROR_QUE_INVALID_HANDLE);
    owner = 0;
}

TEST_F(QueueTurnsTest, CloseWakesAReadWaitingInsideAFile)
{
    RawSender a(QueueName);
    ASSERT_TRUE(a.Send(WireGreeting() + FileStart("A.JPG") + WireHeader(ReqData, 100, 100, 1)));
    EXPECT_EQ(Read(owner).code, ReqFileStart);
    std::atomic<pid_t> readerTid{0};
    Got got{};
    std::thread reader([&] {
        readerTid = static_cast<pid_t>(syscall(SYS_gettid));
        got = Read(owner);
    });
    for (int i = 0; i < 100000 && (readerTid == 0 || !ThreadWaitsInPoll(readerTid)); ++i)
        std::this_thread::yield();
    EXPECT_EQ(DosCloseQueue(owner), NO_ERROR);
    owner = 0;
    reader.join();
    EXPECT_EQ(got.result, ERROR_QUE_INVALID_HANDLE);
}

}  // namespace
