// The queue service over its real socket: elements and blocks arrive as
// sent, several senders each keep their order, ownership follows the lock
// file, closing wakes a waiting read, bad senders lose only their own
// connection, and only the same user may connect.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/pmque.h"
#include "platform/transfer_protocol.h"
#include "tests/platform/queue_support.h"

namespace {

// Runs owner and senders against each other over the real socket, mostly as threads of one
// process, with a forked child where an owner has to die. Read wraps DosReadQueue and returns
// everything the call wrote, and BlockBytes copies a block for comparison without freeing it.
// Blocks carry a sequence number or a byte pattern, so loss, reordering and mixing show up in the
// content. A block handed out by a read belongs to the test until DosFreeMem, and large writes
// need a reader at work at the same time.
const char QueueName[] = "\\QUEUES\\TEST\\ONE";

struct Received {
    APIRET result;
    REQUESTDATA request;
    ULONG dataLength;
    void* data;
    BYTE priority;
};

int untouched;  // where a failed read must leave the block pointer

// Each output starts with a marker value, so a test can tell a field the call left alone from one
// it set to zero or null.
Received Read(HQUEUE queue, BOOL wait = DCWW_WAIT)
{
    Received r{};
    r.request = {0xDEADu, 0xDEADu, 0xDEADu, 0xDEADu};
    r.dataLength = 0xDEADu;
    r.data = &untouched;
    r.priority = 0xEE;
    r.result = DosReadQueue(queue, &r.request, &r.dataLength, &r.data, QUE_FIRST_ELEMENT, wait,
                            &r.priority, NULLHANDLE);
    return r;
}

// Takes the size from the block, not from dataLength, so the two can be compared. The caller still
// has to free the block.
Bytes BlockBytes(const Received& r)
{
    ULONG size = 0;
    EXPECT_EQ(DosQueryMem(r.data, &size, nullptr), NO_ERROR);
    const auto* p = static_cast<const std::uint8_t*>(r.data);
    return Bytes(p, p + size);
}

struct QueueTest : ::testing::Test {
    RuntimeDir runtime;
};

TEST_F(QueueTest, ElementsArriveAsWritten)
{
    HQUEUE owner = 0;
    ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
    ASSERT_NE(owner, 0u);
    PID ownerPid = 0;
    HQUEUE sender = 0;
    ASSERT_EQ(DosOpenQueue(&ownerPid, &sender, QueueName), NO_ERROR);
    EXPECT_EQ(ownerPid, static_cast<PID>(getpid()));

    const char path[] = "C:\\IN\\A.JPG";
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats; byte 37, for
    // example, is 259 cut down to 3. A shifted or missing stretch would therefore nearly always
    // show.
    Bytes big(300000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    // The big block outgrows the socket's buffer: it is written while the
    // owner reads.
    std::thread writer([&] {
        // sizeof counts the terminator, so 12 bytes travel and the string comparison on the other
        // side finds its end.
        EXPECT_EQ(DosWriteQueue(sender, 1, sizeof(path), path, 3), NO_ERROR);
        EXPECT_EQ(DosWriteQueue(sender, 3, static_cast<ULONG>(big.size()), big.data(), 0),
                  NO_ERROR);
        // A null pointer sends no block at all, while the empty string in the next write sends a
        // block of no bytes. The reader has to see the difference.
        EXPECT_EQ(DosWriteQueue(sender, 7, 0, nullptr, 0), NO_ERROR);
        EXPECT_EQ(DosWriteQueue(sender, 3, 0, "", 0), NO_ERROR);
    });

    Received r = Read(owner);
    ASSERT_EQ(r.result, NO_ERROR);
    EXPECT_EQ(r.request.ulData, 1u);
    EXPECT_EQ(r.request.pid, static_cast<PID>(getpid()));
    EXPECT_EQ(r.dataLength, sizeof(path));
    EXPECT_EQ(r.priority, 3);
    EXPECT_STREQ(static_cast<const char*>(r.data), path);
    EXPECT_EQ(BlockBytes(r).size(), sizeof(path));
    EXPECT_EQ(DosFreeMem(r.data), NO_ERROR);

    r = Read(owner);
    ASSERT_EQ(r.result, NO_ERROR);
    EXPECT_EQ(r.request.ulData, 3u);
    EXPECT_EQ(r.dataLength, big.size());
    EXPECT_EQ(BlockBytes(r), big);
    DosFreeMem(r.data);

    r = Read(owner);
    ASSERT_EQ(r.result, NO_ERROR);
    EXPECT_EQ(r.request.ulData, 7u);
    // Read put a marker address here, so null means that the call itself cleared the pointer.
    EXPECT_EQ(r.data, nullptr);

    r = Read(owner);
    ASSERT_EQ(r.result, NO_ERROR);
    EXPECT_EQ(r.request.ulData, 3u);
    EXPECT_EQ(r.dataLength, 0u);
    ASSERT_NE(r.data, nullptr);  // an empty block is still a block
    EXPECT_TRUE(BlockBytes(r).empty());
    DosFreeMem(r.data);
    // Joined only after the last element is read: while the socket's buffer is full the writer
    // cannot finish, and an earlier join would wait for ever.
    writer.join();

    EXPECT_EQ(Read(owner, DCWW_NOWAIT).result, ERROR_QUE_EMPTY);
    EXPECT_EQ(DosCloseQueue(sender), NO_ERROR);
    EXPECT_EQ(DosCloseQueue(owner), NO_ERROR);
    EXPECT_EQ(DosCloseQueue(owner), ERROR_QUE_INVALID_HANDLE);
}

TEST_F(QueueTest, ArgumentsTheServiceDoesNotTake)
{
    HQUEUE owner = 0;
    EXPECT_EQ(DosCreateQueue(&owner, QUE_FIFO, ""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateQueue(&owner, 1, QueueName), ERROR_INVALID_PARAMETER);
    // 200 letters alone exceed the 107 bytes that a socket address can hold.
    EXPECT_EQ(DosCreateQueue(&owner, QUE_FIFO, std::string(200, 'x').c_str()),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(owner, 0u);
    ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
    PID pid = 0;
    HQUEUE sender = 0;
    ASSERT_EQ(DosOpenQueue(&pid, &sender, QueueName), NO_ERROR);
    // The literal has just two bytes behind it, so the length must be refused before the block is
    // touched.
    EXPECT_EQ(DosWriteQueue(sender, 3, QueueBlockCap + 1, "x", 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosWriteQueue(sender, 3, 0, nullptr, 16), ERROR_INVALID_PARAMETER);
    // A handle works in one direction: the owner's cannot write and the sender's cannot read.
    EXPECT_EQ(DosWriteQueue(owner, 3, 0, nullptr, 0), ERROR_QUE_INVALID_HANDLE);
    REQUESTDATA request{};
    ULONG length = 0;
    void* data = nullptr;
    EXPECT_EQ(DosReadQueue(sender, &request, &length, &data, 0, DCWW_WAIT, nullptr, 0),
              ERROR_QUE_INVALID_HANDLE);
    // The queue is empty and the call asks to wait, so a bad argument that went unnoticed would
    // show up as a hang.
    EXPECT_EQ(DosReadQueue(owner, &request, &length, &data, 1, DCWW_WAIT, nullptr, 0),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosFreeMem(nullptr), ERROR_INVALID_ADDRESS);
    DosCloseQueue(sender);
    DosCloseQueue(owner);
}

TEST_F(QueueTest, SeveralSendersEachKeepTheirOrder)
{
    constexpr int Senders = 4;
    constexpr std::uint32_t PerSender = 300;
    HQUEUE owner = 0;
    ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
    std::vector<std::thread> threads;
    for (int s = 0; s < Senders; ++s) {
        threads.emplace_back([s] {
            PID pid = 0;
            HQUEUE sender = 0;
            ASSERT_EQ(DosOpenQueue(&pid, &sender, QueueName), NO_ERROR);
            for (std::uint32_t i = 0; i < PerSender; ++i) {
                // Sizes run from 100 to 149 and start over every 50 elements, so a receiver that
                // lost its place between elements would not go unnoticed.
                Bytes block(100 + i % 50, static_cast<std::uint8_t>(i));
                // The first four bytes hold the sequence number in native byte order, which is
                // enough as both ends are in this process.
                std::memcpy(block.data(), &i, sizeof(i));
                ASSERT_EQ(DosWriteQueue(sender, 100 + s, static_cast<ULONG>(block.size()),
                                        block.data(), 0),
                          NO_ERROR);
            }
            DosCloseQueue(sender);
        });
    }
    std::map<ULONG, std::uint32_t> nextOf;
    for (std::uint32_t n = 0; n < Senders * PerSender; ++n) {
        Received r = Read(owner);
        ASSERT_EQ(r.result, NO_ERROR);
        Bytes block = BlockBytes(r);
        std::uint32_t sequence = 0;
        std::memcpy(&sequence, block.data(), sizeof(sequence));
        // A code not seen before starts at 0 in the map, so each sender must count up from 0
        // without a gap. Nothing is asked about the order between senders.
        EXPECT_EQ(sequence, nextOf[r.request.ulData]++) << "sender " << r.request.ulData;
        EXPECT_EQ(block.size(), 100 + sequence % 50);
        DosFreeMem(r.data);
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(nextOf.size(), static_cast<std::size_t>(Senders));
    DosCloseQueue(owner);
}

TEST_F(QueueTest, ThreadsSharingOneSenderHandleNeverInterleaveElements)
{
    constexpr std::uint32_t PerThread = 200;
    HQUEUE owner = 0;
    ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
    PID pid = 0;
    HQUEUE sender = 0;
    ASSERT_EQ(DosOpenQueue(&pid, &sender, QueueName), NO_ERROR);
    std::vector<std::thread> threads;
    for (ULONG code : {1u, 2u}) {
        threads.emplace_back([code, sender] {
            for (std::uint32_t i = 0; i < PerThread; ++i) {
                // The block is filled with its sender's code, then the number overwrites the first
                // four bytes. The last byte still holds the code, and comparing it with the
                // header's code below reveals a block pieced together from both threads.
                Bytes block(5000, static_cast<std::uint8_t>(code));
                std::memcpy(block.data(), &i, sizeof(i));
                EXPECT_EQ(DosWriteQueue(sender, code, 5000, block.data(), 0), NO_ERROR);
            }
        });
    }
    std::map<ULONG, std::uint32_t> nextOf;
    for (std::uint32_t n = 0; n < 2 * PerThread; ++n) {
        Received r = Read(owner);
        ASSERT_EQ(r.result, NO_ERROR);
        Bytes block = BlockBytes(r);
        ASSERT_EQ(block.size(), 5000u);
        std::uint32_t sequence = 0;
        std::memcpy(&sequence, block.data(), sizeof(sequence));
        EXPECT_EQ(sequence, nextOf[r.request.ulData]++);
        EXPECT_EQ(block.back(), r.request.ulData);
        DosFreeMem(r.data);
    }
    for (std::thread& t : threads)
        t.join();
    DosCloseQueue(sender);
    DosCloseQueue(owner);
}

TEST_F(QueueTest, SecondOwnerFailsWhileTheFirstWorks)
{
    HQUEUE first = 0;
    ASSERT_EQ(DosCreateQueue(&first, QUE_FIFO, QueueName), NO_ERROR);
    HQUEUE second = 0;
    EXPECT_EQ(DosCreateQueue(&second, QUE_FIFO, QueueName), ERROR_QUE_DUPLICATE);
    EXPECT_EQ(second, 0u);

    PID pid = 0;
    HQUEUE sender = 0;
    // Opening after the refused create shows that the attempt did not remove or replace the first
    // owner's socket.
    ASSERT_EQ(DosOpenQueue(&pid, &sender, QueueName), NO_ERROR);
    ASSERT_EQ(DosWriteQueue(sender, 42, 0, nullptr, 0), NO_ERROR);
    Received r = Read(first);
    ASSERT_EQ(r.result, NO_ERROR);
    EXPECT_EQ(r.request.ulData, 42u);
    DosCloseQueue(sender);

    ASSERT_EQ(DosCloseQueue(first), NO_ERROR);
    ASSERT_EQ(DosCreateQueue(&second, QUE_FIFO, QueueName), NO_ERROR);
    DosCloseQueue(second);
}

TEST_F(QueueTest, StaleSocketOfAKilledOwnerIsReplaced)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HQUEUE queue = 0;
        // The child reports whether it owns the queue and then stays alive holding it, so that
        // only SIGKILL ends it and none of its cleanup runs.
        char made = DosCreateQueue(&queue, QUE_FIFO, QueueName) == NO_ERROR ? 'y' : 'n';
        (void)!write(ready[1], &made, 1);
        for (;;)
            pause();
    }
    ChildGuard guard{child};
    // Without this the read below would not see the end of the pipe if the child died before
    // writing.
    close(ready[1]);
    char made = 0;
    ASSERT_EQ(read(ready[0], &made, 1), 1);
    close(ready[0]);
    ASSERT_EQ(made, 'y');

    HQUEUE queue = 0;
    EXPECT_EQ(DosCreateQueue(&queue, QUE_FIFO, QueueName), ERROR_QUE_DUPLICATE);
    kill(child, SIGKILL);
    // kill returns before the process is gone. Once it has been reaped its descriptors are closed
    // and the lock with them, so the create further down cannot meet a lock still held.
    guard.Wait();

    std::string socketPath = QueueSocketPathForName(QueueName);
    struct stat info {};
    ASSERT_EQ(stat(socketPath.c_str(), &info), 0) << "the dead owner's socket stays behind";
    PID pid = 0;
    HQUEUE sender = 0;
    // The socket file is there but nobody listens on it, which must count as no such queue.
    EXPECT_EQ(DosOpenQueue(&pid, &sender, QueueName), ERROR_QUE_NAME_NOT_EXIST);

    ASSERT_EQ(DosCreateQueue(&queue, QUE_FIFO, QueueName), NO_ERROR);
    ASSERT_EQ(DosOpenQueue(&pid, &sender, QueueName), NO_ERROR);
    ASSERT_EQ(DosWriteQueue(sender, 8, 4, "\1\0\0\0", 0), NO_ERROR);
    Received r = Read(queue);
    ASSERT_EQ(r.result, NO_ERROR);
    EXPECT_EQ(r.request.ulData, 8u);
    DosFreeMem(r.data);
    DosCloseQueue(sender);
    DosCloseQueue(queue);
    EXPECT_NE(stat(socketPath.c_str(), &info), 0) << "a closed queue leaves no socket";
}

TEST_F(QueueTest, CloseWakesAWaitingReadWhichFails)
{
    HQUEUE owner = 0;
    ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
    std::atomic<pid_t> readerTid{0};
    Received r{};
    std::thread reader([&] {
        // Publishes the kernel's thread id, under which /proc lists the thread; zero means that
        // the reader has not started yet.
        readerTid = static_cast<pid_t>(syscall(SYS_gettid));
        r = Read(owner);
    });
    // Give the reader every chance to be inside its wait before the close;
    // the outcome must be the same either way.
    for (int i = 0; i < 100000 && (readerTid == 0 || !ThreadWaitsInPoll(readerTid)); ++i)
        std::this_thread::yield();
    EXPECT_EQ(DosCloseQueue(owner), NO_ERROR);
    // The join also makes it valid to look at r, which the reader thread writes.
    reader.join();
    EXPECT_EQ(r.result, ERROR_QUE_INVALID_HANDLE);
    // The failed read must leave each of these outputs as Read prepared it, including the block
    // pointer, or a caller might free something it never received.
    EXPECT_EQ(r.request.ulData, 0xDEADu);
    EXPECT_EQ(r.dataLength, 0xDEADu);
    EXPECT_EQ(r.data, &untouched);
    EXPECT_EQ(Read(owner).result, ERROR_QUE_INVALID_HANDLE);
}

TEST_F(QueueTest, WritingToAClosedQueueReportsABrokenPipe)
{
    HQUEUE owner = 0;
    ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
    PID pid = 0;
    HQUEUE sender = 0;
    ASSERT_EQ(DosOpenQueue(&pid, &sender, QueueName), NO_ERROR);
    ASSERT_EQ(DosWriteQueue(sender, 3, 3, "abc", 0), NO_ERROR);
    // Two elements go in and one is read, so the owner is closed with an element still pending.
    ASSERT_EQ(DosWriteQueue(sender, 3, 3, "def", 0), NO_ERROR);
    Received r = Read(owner);
    ASSERT_EQ(r.result, NO_ERROR);
    DosFreeMem(r.data);
    // The unread element's block goes with the queue (the leak checker of
    // the sanitizer builds watches that).
    DosCloseQueue(owner);
    APIRET result = NO_ERROR;
    // The very first write after the close need not be the one that fails. The loop stops at the
    // first error, and that error must be the broken pipe.
    for (int i = 0; i < 3 && result == NO_ERROR; ++i)
        result = DosWriteQueue(sender, 7, 0, nullptr, 0);
    EXPECT_EQ(result, ERROR_BROKEN_PIPE);
    EXPECT_EQ(DosOpenQueue(&pid, &sender, QueueName), ERROR_QUE_NAME_NOT_EXIST);
    DosCloseQueue(sender);
}

}  // namespace
