// What a queue owner does with senders it cannot trust: broken wire bytes,
// oversized claims, connections cut mid-element, other users, and names
// that try to leave the queue directory. In every case only the offending
// connection suffers, and nothing leaks.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/pmque.h"
#include "platform/transfer_protocol.h"
#include "tests/platform/queue_support.h"

namespace {

// Plays both ends of a queue inside the test: an owner made with DosCreateQueue, a well-behaved
// sender using the Dos calls, and a RawSender that writes hand-made bytes to the same socket.
// Received elements are copied out by ReadOne, and QueueIsEmpty then shows that nothing more was
// delivered. Later tests change user in a forked child or spoil the queue folder before the
// create. The reads also give the owner its chance to deal with pending connections, so they come
// before a check for a dropped one.
const char QueueName[] = "\\QUEUES\\TEST\\INPUT";

struct Element {
    ULONG code;
    Bytes block;
    bool hasBlock;
};

// Waits for an element, copies its block and frees the original. With nothing on its way it
// blocks, so call it only when an element is due.
Element ReadOne(HQUEUE queue)
{
    REQUESTDATA request{};
    ULONG length = 0;
    void* data = nullptr;
    EXPECT_EQ(DosReadQueue(queue, &request, &length, &data, QUE_FIRST_ELEMENT, DCWW_WAIT, nullptr,
                           NULLHANDLE),
              NO_ERROR);
    Element element{request.ulData, {}, data != nullptr};
    if (data != nullptr) {
        ULONG size = 0;
        // The size is asked of the block itself, because the data length is a separate field on
        // the wire and need not match it.
        DosQueryMem(data, &size, nullptr);
        const auto* p = static_cast<const std::uint8_t*>(data);
        element.block.assign(p, p + size);
        DosFreeMem(data);
    }
    return element;
}

// This is a real read, not a peek: an element that is found is taken off the queue and lost, and
// the answer is then false.
bool QueueIsEmpty(HQUEUE queue)
{
    REQUESTDATA request{};
    ULONG length = 0;
    void* data = nullptr;
    APIRET result = DosReadQueue(queue, &request, &length, &data, QUE_FIRST_ELEMENT, DCWW_NOWAIT,
                                 nullptr, NULLHANDLE);
    if (data != nullptr)
        DosFreeMem(data);
    return result == ERROR_QUE_EMPTY;
}

struct BadInput {
    const char* name;
    Bytes tail;       // what the bad sender writes after a good element
    bool hangUp;      // the bad sender then closes its end
};

const Bytes Five = {1, 2, 3, 4, 5};

// hangUp is false where the header alone is enough to condemn the sender. It is true where the
// bytes are a valid beginning and only the close makes them wrong, such as 6 bytes of a 16-byte
// header or 5 bytes of a 5000-byte block.
std::vector<BadInput> BadInputs()
{
    return {
        {"garbage header flags", WireHeader(3, 5, 5, 0x81) + Five, false},
        {"reserved bytes set", WireHeader(3, 5, 5, 1, 0, 7) + Five, false},
        {"priority out of range", WireHeader(3, 5, 5, 1, 16) + Five, false},
        {"size without a block", WireHeader(3, 5, 5, 0), false},
        {"block over the cap", WireHeader(3, 5, QueueBlockCap + 1, 1), false},
        {"huge claim", WireHeader(3, 0xFFFFFFFFu, 0xFFFFFFFFu, 1), false},
        {"cut inside a header", Bytes{3, 0, 0, 0, 5, 0}, true},
        {"cut inside a block", WireHeader(3, 5000, 5000, 1) + Five, true},
        {"cut inside a large block", WireHeader(3, 1u << 20, 1u << 20, 1) + Bytes(70000, 9), true},
    };
}

struct QueueInputTest : ::testing::Test {
    RuntimeDir runtime;
};

TEST_F(QueueInputTest, BadSenderLosesOnlyItsOwnConnection)
{
    for (const BadInput& bad : BadInputs()) {
        SCOPED_TRACE(bad.name);
        // The count includes the directory stream used for counting and the dot entries, but so
        // does the one at the end of the round, so they cancel out.
        int descriptorsBefore = OpenDescriptorCount();
        HQUEUE owner = 0;
        ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
        PID pid = 0;
        HQUEUE good = 0;
        ASSERT_EQ(DosOpenQueue(&pid, &good, QueueName), NO_ERROR);
        ASSERT_EQ(DosWriteQueue(good, 10, 3, "one", 0), NO_ERROR);

        RawSender raw(QueueName);
        ASSERT_GE(raw.fd, 0);
        Bytes completed = {'d', 'o', 'n', 'e'};
        // A complete element goes ahead of the bad bytes in the same stream and must still be
        // delivered. This thread also does the reading, so all of it has to fit the socket's
        // buffer or Send would block.
        ASSERT_TRUE(raw.Send(WireGreeting() + WireElement(20, 4, &completed) + bad.tail));
        if (bad.hangUp)
            raw.Close();
        ASSERT_EQ(DosWriteQueue(good, 11, 3, "two", 0), NO_ERROR);

        std::vector<Element> got;
        // Exactly three complete elements are due: 10 and 11 from the good sender and 20 from the
        // bad one. How the two connections mix is not fixed, so 20 is set aside below and only the
        // order of 10 and 11 is checked.
        for (int i = 0; i < 3; ++i)
            got.push_back(ReadOne(owner));
        EXPECT_TRUE(QueueIsEmpty(owner)) << "no partial element may be delivered";
        // After a hang-up the descriptor is -1 and there is nothing left to ask.
        if (!bad.hangUp) {
            EXPECT_TRUE(raw.DroppedByOwner());
        }

        std::vector<ULONG> goodCodes;
        for (const Element& e : got) {
            if (e.code == 20) {
                EXPECT_EQ(e.block, completed);
            } else {
                goodCodes.push_back(e.code);
            }
        }
        EXPECT_EQ(goodCodes, (std::vector<ULONG>{10, 11}));
        ASSERT_EQ(got.size(), 3u);

        // The good sender goes on after the bad one is gone.
        ASSERT_EQ(DosWriteQueue(good, 12, 0, nullptr, 0), NO_ERROR);
        EXPECT_EQ(ReadOne(owner).code, 12u);
        DosCloseQueue(good);
        // Closes the descriptor before the count below, as the destructor would run only at the
        // end of the round. In the hang-up rounds this does nothing.
        raw.Close();
        DosCloseQueue(owner);
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    }
}

TEST_F(QueueInputTest, GreetingMustComeFirst)
{
    const Bytes wrongMagic = {'O', 'R', 'V', 'X', 1, 0, 0, 0};
    const Bytes wrongVersion = {'O', 'R', 'V', 'Q', 2, 0, 0, 0};
    // With no greeting, the first eight bytes of this header stand where the magic and version
    // belong.
    const Bytes none = WireHeader(7, 0, 0, 0);
    for (const Bytes* greeting : {&wrongMagic, &wrongVersion, &none}) {
        HQUEUE owner = 0;
        ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
        RawSender raw(QueueName);
        // The element after the greeting is well formed, so only the greeting can be the reason
        // for it not to arrive.
        ASSERT_TRUE(raw.Send(*greeting + WireHeader(7, 0, 0, 0)));
        // This must precede the next check, which does not wait: the read is what lets the owner
        // notice the bad greeting.
        EXPECT_TRUE(QueueIsEmpty(owner));
        EXPECT_TRUE(raw.DroppedByOwner());
        DosCloseQueue(owner);
    }
}

TEST_F(QueueInputTest, ElementsOfAClosedSenderStayReadable)
{
    HQUEUE owner = 0;
    ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
    PID pid = 0;
    HQUEUE sender = 0;
    ASSERT_EQ(DosOpenQueue(&pid, &sender, QueueName), NO_ERROR);
    ASSERT_EQ(DosWriteQueue(sender, 1, 6, "a.jpg", 0), NO_ERROR);
    ASSERT_EQ(DosWriteQueue(sender, 7, 0, nullptr, 0), NO_ERROR);
    // Nothing has been read yet, so the owner meets both the data and the end of the stream and
    // must not let the end discard the data.
    DosCloseQueue(sender);
    Element first = ReadOne(owner);
    EXPECT_EQ(first.code, 1u);
    EXPECT_EQ(first.block, (Bytes{'a', '.', 'j', 'p', 'g', 0}));
    EXPECT_EQ(ReadOne(owner).code, 7u);
    DosCloseQueue(owner);
}

// Runs body in a child process that has become user and group 65534;
// returns the child's exit status.
template <typename Body>
int AsOtherUser(Body body)
{
    pid_t child = fork();
    if (child == 0) {
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // Status 100 keeps a failed switch apart from the body's own 0 or 1.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        // _exit skips the destructors and exit handlers copied from the parent, among them the one
        // that would delete the runtime directory.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(QueueInputTest, AnotherUserIsKeptOutByTheDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    HQUEUE owner = 0;
    ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
    // Lets the stranger pass through the parent directory, so that EACCES can only come from the
    // queue folder, which keeps its own mode.
    chmod(runtime.path.c_str(), 0711);
    int status = AsOtherUser([] {
        RawSender raw(QueueName);
        return raw.fd < 0 && errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    PID pid = 0;
    HQUEUE sender = 0;
    status = AsOtherUser([&] { return DosOpenQueue(&pid, &sender, QueueName) == NO_ERROR ? 1 : 0; });
    EXPECT_EQ(status, 0);
    DosCloseQueue(owner);
}

TEST_F(QueueInputTest, AnotherUserIsRefusedOnAcceptWhenTheDirectoryIsOpen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    HQUEUE owner = 0;
    ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), NO_ERROR);
    PID pid = 0;
    HQUEUE good = 0;
    ASSERT_EQ(DosOpenQueue(&pid, &good, QueueName), NO_ERROR);
    // Open the way to the socket on purpose, so that only the credential
    // check stands between the stranger and the queue.
    chmod(runtime.path.c_str(), 0711);
    chmod(runtime.queueDir().c_str(), 0711);
    // On Linux, connecting to a socket file needs write permission on it.
    chmod(QueueSocketPathForName(QueueName).c_str(), 0666);
    int connected[2];
    ASSERT_EQ(pipe(connected), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        RawSender raw(QueueName);
        bool sent = raw.fd >= 0 && raw.Send(WireGreeting() + WireHeader(99, 0, 0, 0));
        (void)!write(connected[1], sent ? "y" : "n", 1);
        char byte;
        // The owner must close the connection without taking anything.
        _exit(sent && read(raw.fd, &byte, 1) <= 0 ? 0 : 1);
    }
    ChildGuard guard{child};
    // With the parent's write end closed, the read below returns 0 if the child dies early instead
    // of waiting for ever.
    close(connected[1]);
    char sent = 0;
    ASSERT_EQ(read(connected[0], &sent, 1), 1);
    close(connected[0]);
    EXPECT_EQ(sent, 'y');

    // The waiting read needs something it may return. Code 5 must come out, while the stranger's
    // 99, already sent by now, must not.
    ASSERT_EQ(DosWriteQueue(good, 5, 0, nullptr, 0), NO_ERROR);
    EXPECT_EQ(ReadOne(owner).code, 5u);
    EXPECT_TRUE(QueueIsEmpty(owner));
    // Comes after the reads because the child ends only when its connection has been closed.
    int status = guard.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DosCloseQueue(good);
    DosCloseQueue(owner);
}

TEST(QueueNameStem, EscapesEverythingThatCouldLeaveTheDirectory)
{
    struct Case {
        const char* name;
        const char* stem;
    };
    // Escaping works byte by byte, so the two-byte UTF-8 letter becomes %C3%A4, and the percent
    // sign itself turns into %25. Dots pass unchanged; the next test checks what becomes of ".."
    // as a file name.
    const Case cases[] = {
        {"\\QUEUES\\ORVIK\\TRANSFER.QIV\\JPG", "%5CQUEUES%5CORVIK%5CTRANSFER.QIV%5CJPG"},
        {"../../etc/passwd", "..%2F..%2Fetc%2Fpasswd"},
        {"..", ".."},
        {"a b%c", "a%20b%25c"},
        {"\xC3\xA4-_~", "%C3%A4-_~"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QueueNameStem(c.name), c.stem) << c.name;
}

TEST_F(QueueInputTest, QueueFilesStayInsideTheDirectory)
{
    const char* names[] = {"../../escape", "..", "/abs/path", "x/../../y"};
    for (const char* name : names) {
        HQUEUE owner = 0;
        ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, name), NO_ERROR) << name;
        std::filesystem::path socketPath = QueueSocketPathForName(name);
        EXPECT_EQ(socketPath.parent_path(), runtime.queueDir()) << name;
        EXPECT_TRUE(std::filesystem::is_socket(socketPath)) << name;
        DosCloseQueue(owner);
    }
    // Unescaped, "x/../../y" would land beside the queue folder as y, and this listing would show
    // it.
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path))
        EXPECT_EQ(entry.path().filename(), "orvik");
}

TEST_F(QueueInputTest, DirectoryMustBePrivate)
{
    struct Case {
        const char* name;
        void (*prepare)(const std::string& dir, const std::string& parent);
    };
    const Case cases[] = {
        {"open to others", [](const std::string& dir, const std::string&) {
             mkdir(dir.c_str(), 0700);
             chmod(dir.c_str(), 0755);
         }},
        {"owned by another user", [](const std::string& dir, const std::string&) {
             mkdir(dir.c_str(), 0700);
             if (chown(dir.c_str(), 65534, 65534) != 0)
                 chmod(dir.c_str(), 0777);  // not root: fail on the mode instead
         }},
        {"a symbolic link", [](const std::string& dir, const std::string& parent) {
             std::string target = parent + "/elsewhere";
             mkdir(target.c_str(), 0700);
             (void)!symlink(target.c_str(), dir.c_str());
         }},
        {"a file", [](const std::string& dir, const std::string&) {
             std::FILE* f = std::fopen(dir.c_str(), "w");
             std::fclose(f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own runtime directory, which takes over XDG_RUNTIME_DIR from the
        // fixture's, so no case sees what another prepared.
        RuntimeDir own;
        c.prepare(own.queueDir(), own.path);
        HQUEUE owner = 0;
        EXPECT_EQ(DosCreateQueue(&owner, QUE_FIFO, QueueName), ERROR_ACCESS_DENIED);
        EXPECT_EQ(owner, 0u);
        PID pid = 0;
        HQUEUE sender = 0;
        EXPECT_NE(DosOpenQueue(&pid, &sender, QueueName), NO_ERROR);
    }
}

TEST(QueueDirectoryFallback, WithoutRuntimeDirAPrivateDirectoryUnderTmp)
{
    unsetenv("XDG_RUNTIME_DIR");
    // The folder under /tmp is shared by everything this user runs, so the process id keeps
    // parallel runs from taking each other's name.
    std::string name = "\\QUEUES\\TEST\\FALLBACK\\" + std::to_string(getpid());
    HQUEUE owner = 0;
    ASSERT_EQ(DosCreateQueue(&owner, QUE_FIFO, name.c_str()), NO_ERROR);
    std::string dir = "/tmp/orvik-" + std::to_string(geteuid());
    std::filesystem::path socketPath = QueueSocketPathForName(name.c_str());
    EXPECT_EQ(socketPath.parent_path(), dir);
    struct stat info {};
    ASSERT_EQ(lstat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    PID pid = 0;
    HQUEUE sender = 0;
    ASSERT_EQ(DosOpenQueue(&pid, &sender, name.c_str()), NO_ERROR);
    DosCloseQueue(sender);
    DosCloseQueue(owner);
    // No RuntimeDir cleans up here, so the lock file is removed by hand once the queue is closed.
    std::filesystem::path lockPath = socketPath;
    lockPath.replace_extension(".lock");
    std::filesystem::remove(lockPath);
}

}  // namespace
