// Sender side of the queue service: DosOpenQueue connects to an owner's
// socket, DosWriteQueue sends one element, and closing a sender's handle
// ends the connection. Each handle's writes are serialised, so elements
// written from several threads through one handle never interleave.
// Assumes the wire layout of queue_wire.h and the path rule of transfer_protocol.h.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/queue_internal.h"
#include "platform/queue_wire.h"
#include "platform/transfer_protocol.h"

namespace {

// One open sender handle. The table and a running write each hold it through a shared_ptr, so the
// mutex outlives the table entry when a close overtakes a write.
struct SenderQueue {
    std::mutex writeLock;
    int socketFd = -1;  // under writeLock; -1 once closed
};

// Guards only the map and is dropped before any writeLock is taken, so a send that blocks on one
// handle holds up no lookup, open or close of another.
std::mutex senderTableLock;
std::map<HQUEUE, std::shared_ptr<SenderQueue>> senderTable;

std::shared_ptr<SenderQueue> FindSender(HQUEUE queue)
{
    std::lock_guard<std::mutex> guard(senderTableLock);
    auto found = senderTable.find(queue);
    return found == senderTable.end() ? nullptr : found->second;
}

// Sends every byte of the vector, resuming after partial writes.
bool SendAll(int fd, struct iovec* parts, int count)
{
    while (count > 0) {
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would by default end the process.
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        // Steps over the parts that went out whole, then trims the one cut short. With parts of 16
        // and 100 bytes and 50 sent, the first is dropped, left becomes 34, and the second resumes
        // at offset 34 with 66 bytes to go.
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<BYTE*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

// Connects to the owner's socket and checks who is at the other end. The outputs are written only
// on success, and the caller then owns the descriptor; each failure path closes it here.
APIRET ConnectQueueSocket(const char* name, int* socketFd, PID* owner)
{
    if (owner == nullptr || socketFd == nullptr || name == nullptr || name[0] == '\0')
        return ERROR_INVALID_PARAMETER;
    std::string directory;
    std::string problem;
    if (!QueueDirectory(false, &directory, &problem)) {
        struct stat info {};
        // QueueDirectory fills in the path even when it fails, so it can be examined here. A
        // directory that does not exist means no queue of that name; one that exists but was
        // refused is an access error.
        return lstat(directory.c_str(), &info) != 0 && errno == ENOENT ? ERROR_QUE_NAME_NOT_EXIST
                                                                      : ERROR_ACCESS_DENIED;
    }
    std::string path = QueueSocketPath(directory, name);
    struct sockaddr_un address {};
    // The path must fit with its terminating NUL, hence >=. A longer one is refused, not
    // truncated, since a truncated path would name another socket.
    if (path.size() >= sizeof(address.sun_path))
        return ERROR_INVALID_PARAMETER;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ERROR_QUE_NO_MEMORY;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved first because close may change errno.
        int cause = errno;
        close(fd);
        return cause == EACCES || cause == EPERM ? ERROR_ACCESS_DENIED : ERROR_QUE_NAME_NOT_EXIST;
    }
    struct ucred peer {};
    socklen_t peerSize = sizeof(peer);
    // The kernel supplies these credentials, so the peer cannot invent them. The same answer gives
    // the owner's process id that is passed back.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
        peer.uid != geteuid()) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    *socketFd = fd;
    *owner = static_cast<PID>(peer.pid);
    return NO_ERROR;
}

// Tells whether the lock file names a living process, which QueueTakesSenders takes as a sign that
// the socket may still appear.
bool QueueOwnerStarting(const char* name)
{
    std::string directory;
    std::string problem;
    if (name == nullptr || !QueueDirectory(false, &directory, &problem))
        return false;
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting if the path
    // is a FIFO.
    int lock = open(QueueLockPath(directory, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (lock < 0)
        return false;
    // One byte is held back from the read, so the text stays NUL-terminated for strtol.
    char text[16] = {};
    ssize_t got = pread(lock, text, sizeof text - 1, 0);
    close(lock);
    if (got <= 0)
        return false;
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    // The newline must follow the digits directly, so "4711\n" passes while a half-written "47"
    // does not. Zero and negative values are excluded because kill would take them as process
    // groups, and the upper bound keeps the cast to pid_t exact.
    return end != text && *end == '\n' && pid > 0 && pid <= 0x7FFFFFFFL &&
           ProcessLives(static_cast<pid_t>(pid));
}

// Probes by connecting and closing at once, without a greeting. The deadline is checked after an
// attempt, so even a wait of zero tries once.
bool QueueTakesSenders(const char* name, std::chrono::milliseconds wait)
{
    auto giveUp = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int fd = -1;
        PID owner = 0;
        APIRET connected = ConnectQueueSocket(name, &fd, &owner);
        if (connected == NO_ERROR) {
            close(fd);
            return true;
        }
        // Only a missing name is worth another try, and only while a live process holds the lock
        // file; other errors end the wait at once.
        if (connected != ERROR_QUE_NAME_NOT_EXIST || std::chrono::steady_clock::now() > giveUp ||
            !QueueOwnerStarting(name))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

APIRET DosOpenQueue(PID* owner, HQUEUE* queue, const char* name)
{
    if (owner == nullptr || queue == nullptr || name == nullptr || name[0] == '\0')
        return ERROR_INVALID_PARAMETER;
    int fd = -1;
    PID ownerPid = 0;
    APIRET connected = ConnectQueueSocket(name, &fd, &ownerPid);
    if (connected != NO_ERROR)
        return connected;
    BYTE greeting[QueueGreetingSize];
    EncodeQueueGreeting(greeting);
    struct iovec part = {greeting, sizeof(greeting)};
    // The greeting goes out before the handle enters the table, so no element can precede it on
    // the connection.
    if (!SendAll(fd, &part, 1)) {
        close(fd);
        return ERROR_BROKEN_PIPE;
    }

    auto sender = std::make_shared<SenderQueue>();
    sender->socketFd = fd;
    HQUEUE handle = NewQueueHandle();
    {
        std::lock_guard<std::mutex> guard(senderTableLock);
        senderTable[handle] = sender;
    }
    *owner = ownerPid;
    *queue = handle;
    return NO_ERROR;
}

APIRET DosWriteQueue(HQUEUE queue, ULONG request, ULONG dataLength, const void* data,
                     ULONG priority)
{
    std::shared_ptr<SenderQueue> sender = FindSender(queue);
    if (sender == nullptr)
        return ERROR_QUE_INVALID_HANDLE;
    // The length is limited only when there is a block to send. Without data, dataLength is just a
    // number carried in the header.
    if (priority > QueueMaxPriority || (data != nullptr && dataLength > QueueBlockCap))
        return ERROR_INVALID_PARAMETER;

    QueueHeader header{};
    header.requestCode = request;
    header.dataLength = dataLength;
    // With null data and dataLength 500, the header carries 500 but a blockSize of 0 and no block
    // flag. Non-null data of length 0 sets the flag with an empty block, which QueueHeaderValid
    // accepts.
    header.blockSize = data != nullptr ? dataLength : 0;
    header.flags = data != nullptr ? QueueFlagBlock : 0;
    header.priority = static_cast<BYTE>(priority);
    BYTE encoded[QueueHeaderSize];
    EncodeQueueHeader(header, encoded);
    struct iovec parts[2] = {{encoded, sizeof(encoded)},
                             {const_cast<void*>(data), header.blockSize}};

    // Held over the whole send, so header and block stay together. The descriptor is tested under
    // the lock because a close may have come between the lookup and this point.
    std::lock_guard<std::mutex> guard(sender->writeLock);
    if (sender->socketFd < 0)
        return ERROR_QUE_INVALID_HANDLE;
    return SendAll(sender->socketFd, parts, header.blockSize > 0 ? 2 : 1) ? NO_ERROR
                                                                          : ERROR_BROKEN_PIPE;
}

APIRET CloseSenderQueue(HQUEUE queue)
{
    std::shared_ptr<SenderQueue> sender;
    {
        std::lock_guard<std::mutex> guard(senderTableLock);
        auto found = senderTable.find(queue);
        if (found == senderTable.end())
            return ERROR_QUE_INVALID_HANDLE;
        sender = found->second;
        // Erasing under the table lock lets only one of two concurrent closes find the handle; the
        // other gets the invalid handle error.
        senderTable.erase(found);
    }
    // Waits for a write in progress to finish. A writer that looked the handle up earlier then
    // sees -1, not a descriptor number the system may have given to something else.
    std::lock_guard<std::mutex> guard(sender->writeLock);
    close(sender->socketFd);
    sender->socketFd = -1;
    return NO_ERROR;
}
