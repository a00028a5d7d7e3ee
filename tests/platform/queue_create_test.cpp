// Creating a queue that cannot be ours: the result code, and the path and
// reason that QueryLastFailure gives for the message, case by case; a taken
// name names its holder; a success leaves the record empty.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "tests/platform/queue_support.h"

namespace {

// Spoils the runtime directory in one particular way, asks DosCreateQueue for a queue there, and
// compares its return code with the record QueryLastFailure hands back. The parameterized test
// takes its obstacle from a table row, whose prepare function both builds it and returns the path
// to be blamed. RuntimeDir has to come first, as it sets the XDG_RUNTIME_DIR that decides where
// the queue folder lies. Two plain tests cover a name already held by the same process and a file
// found at the socket path.
const char QueueName[] = "\\QUEUES\\TEST\\CREATE";

struct RefusalCase {
    const char* name;
    // Prepares the runtime directory; returns the path the failure concerns.
    std::function<std::string(const RuntimeDir&)> prepare;
    APIRET result;
    std::string reason;  // "{length}" stands for the length of the path
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing row would be shown as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

std::string QueueFolder(const RuntimeDir& runtime, mode_t mode = 0700)
{
    std::string folder = runtime.queueDir();
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The umask can strip bits from mkdir's mode but not from chmod's, so a wide mode such as 0750
    // arrives exactly as asked.
    EXPECT_EQ(chmod(folder.c_str(), mode), 0);
    return folder;
}

std::string LockPath(const RuntimeDir& runtime) { return QueueLockPath(runtime.queueDir(), QueueName); }
std::string SocketPath(const RuntimeDir& runtime)
{
    return QueueSocketPath(runtime.queueDir(), QueueName);
}

class CreateRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CreateRefusal, NamesThePathAndTheReason)
{
    const RefusalCase& c = GetParam();
    RuntimeDir runtime;
    std::string subject = c.prepare(runtime);
    HQUEUE queue = 0;
    EXPECT_EQ(DosCreateQueue(&queue, QUE_FIFO, QueueName), c.result);
    EXPECT_EQ(queue, 0u);
    FAILUREINFO failure = QueryLastFailure();
    EXPECT_EQ(std::string(failure.subject), subject);
    std::string reason = c.reason;
    // The eight characters of the placeholder give way to the byte count of the path, which
    // depends on where the row put its directory.
    if (auto at = reason.find("{length}"); at != std::string::npos)
        reason.replace(at, 8, std::to_string(subject.size()));
    EXPECT_EQ(std::string(failure.reason), reason);
    EXPECT_EQ(failure.holder, 0u);
}

// Rows that spoil the lock or occupy the socket path first make a private 0700 folder, so the
// folder check cannot be what refuses them. Row names become test name suffixes and must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateRefusal,
    ::testing::Values(
        RefusalCase{"FolderOpenToOthers",
                    [](const RuntimeDir& r) { return QueueFolder(r, 0750); }, ERROR_ACCESS_DENIED,
                    "open to other users (mode must be 0700)"},
        RefusalCase{"FolderASymlink",
                    [](const RuntimeDir& r) {
                        std::string target = r.path + "/elsewhere";
                        EXPECT_EQ(mkdir(target.c_str(), 0700), 0);
                        EXPECT_EQ(symlink(target.c_str(), r.queueDir().c_str()), 0);
                        return r.queueDir();
                    },
                    ERROR_ACCESS_DENIED, "is a symbolic link (it must be a real directory)"},
        RefusalCase{"FolderAFile",
                    [](const RuntimeDir& r) {
                        std::fclose(std::fopen(r.queueDir().c_str(), "w"));
                        return r.queueDir();
                    },
                    ERROR_ACCESS_DENIED, "not a directory"},
        RefusalCase{"LockASymlink",
                    [](const RuntimeDir& r) {
                        QueueFolder(r);
                        std::string target = r.path + "/target";
                        // The link leads to an ordinary file, which could pass as a lock file if
                        // the link were followed.
                        std::fclose(std::fopen(target.c_str(), "w"));
                        EXPECT_EQ(symlink(target.c_str(), LockPath(r).c_str()), 0);
                        return LockPath(r);
                    },
                    ERROR_ACCESS_DENIED, "is a symbolic link"},
        RefusalCase{"LockADirectory",
                    [](const RuntimeDir& r) {
                        QueueFolder(r);
                        EXPECT_EQ(mkdir(LockPath(r).c_str(), 0700), 0);
                        return LockPath(r);
                    },
                    ERROR_ACCESS_DENIED, "is a directory"},
        RefusalCase{"LockAFifo",
                    [](const RuntimeDir& r) {
                        QueueFolder(r);
                        // A plain open of a FIFO without a peer can block, so a hang in this row
                        // is a failure as well.
                        EXPECT_EQ(mkfifo(LockPath(r).c_str(), 0600), 0);
                        return LockPath(r);
                    },
                    ERROR_ACCESS_DENIED, "is not a regular file"},
        RefusalCase{"SocketPathADirectory",
                    [](const RuntimeDir& r) {
                        QueueFolder(r);
                        EXPECT_EQ(mkdir(SocketPath(r).c_str(), 0700), 0);
                        return SocketPath(r);
                    },
                    ERROR_ACCESS_DENIED, "is a directory, not a socket"},
        RefusalCase{"SocketPathAFile",
                    [](const RuntimeDir& r) {
                        QueueFolder(r);
                        std::fclose(std::fopen(SocketPath(r).c_str(), "w"));
                        return SocketPath(r);
                    },
                    ERROR_ACCESS_DENIED, "is not a socket"},
        RefusalCase{"SocketPathASymlink",
                    [](const RuntimeDir& r) {
                        QueueFolder(r);
                        // The link is meant to dangle: a check that followed it would find nothing
                        // and take the path as free.
                        EXPECT_EQ(symlink("/nowhere", SocketPath(r).c_str()), 0);
                        return SocketPath(r);
                    },
                    ERROR_ACCESS_DENIED, "is a symbolic link, not a socket"},
        RefusalCase{"SocketPathTooLong",
                    [](const RuntimeDir& r) {
                        // mkdtemp's path has 22 bytes; the slash and 100 letters bring it to 123
                        // and /orvik to 129, so the limit of 107 is passed before the queue's own
                        // file name is added.
                        std::string deep = r.path + "/" + std::string(100, 'd');
                        EXPECT_EQ(mkdir(deep.c_str(), 0700), 0);
                        setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
                        return QueueSocketPath(deep + "/orvik", QueueName);
                    },
                    ERROR_INVALID_PARAMETER,
                    "is too long for a socket address ({length} bytes, at most 107)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(CreateQueue, TakenNameNamesItsHolderAndSuccessLeavesNoRecord)
{
    RuntimeDir runtime;
    HQUEUE first = 0;
    ASSERT_EQ(DosCreateQueue(&first, QUE_FIFO, QueueName), NO_ERROR);
    EXPECT_STREQ(QueryLastFailure().reason, "");
    EXPECT_STREQ(QueryLastFailure().subject, "");

    HQUEUE second = 0;
    // Both creates come from one process, so the lock must also conflict between two handles of
    // the same process. A POSIX record lock would not, as it belongs to the process as a whole.
    EXPECT_EQ(DosCreateQueue(&second, QUE_FIFO, QueueName), ERROR_QUE_DUPLICATE);
    FAILUREINFO failure = QueryLastFailure();
    EXPECT_EQ(failure.holder, static_cast<PID>(getpid()));
    EXPECT_EQ(std::string(failure.subject), LockPath(runtime));
    EXPECT_EQ(std::string(failure.reason),
              "in use by another owner (process " + std::to_string(getpid()) + ")");

    ASSERT_EQ(DosCloseQueue(first), NO_ERROR);
    // The refused create has just filled the record, so the checks below show that a success
    // empties it, not merely that it was never set.
    ASSERT_EQ(DosCreateQueue(&second, QUE_FIFO, QueueName), NO_ERROR);
    EXPECT_STREQ(QueryLastFailure().reason, "");
    EXPECT_EQ(QueryLastFailure().holder, 0u);
    DosCloseQueue(second);
}

// Anything but a socket at the socket path is left as it was.
TEST(CreateQueue, RefusedSocketPathKeepsWhatIsThere)
{
    RuntimeDir runtime;
    QueueFolder(runtime);
    std::string socketPath = SocketPath(runtime);
    {
        std::FILE* file = std::fopen(socketPath.c_str(), "w");
        std::fputs("keep", file);
        std::fclose(file);
    }
    HQUEUE queue = 0;
    EXPECT_EQ(DosCreateQueue(&queue, QUE_FIFO, QueueName), ERROR_ACCESS_DENIED);
    struct stat info {};
    // lstat does not follow links, so a link put in place of the file would show. The size of 4 is
    // the length of "keep" and proves that the file was not truncated.
    ASSERT_EQ(lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 4);
}

}  // namespace
