// Owner side of the queue service: DosCreateQueue takes the name's lock file
// and listens on its socket, DosReadQueue serves the connected senders on
// the calling thread, DosCloseQueue ends everything and wakes a waiting
// read. There is no thread of our own: a read polls the listening socket,
// every sender connection and a wake-up event, accepts newcomers of the same
// user, and cuts each connection's bytes into elements until one is
// complete. A sender that breaks the wire rules loses its connection and
// nothing else. A creation that fails records its path and reason for
// QueryLastFailure. Assumes the wire layout of queue_wire.h and the path
// rule of transfer_protocol.h.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/failure_internal.h"
#include "platform/queue_internal.h"
#include "platform/queue_wire.h"
#include "platform/transfer_protocol.h"

namespace {

// Bytes taken from one connection per read; a block at least this much
// short of complete is read straight into its own memory.
constexpr std::size_t ScratchSize = 64 * 1024;

struct Connection {
    int fd = -1;
    PID pid = 0;
    bool greeted = false;
    BYTE head[QueueHeaderSize] = {};
    std::size_t headFilled = 0;
    QueueHeader header{};
    BYTE* block = nullptr;  // partial block, owned until the element completes
    std::size_t blockFilled = 0;
};

struct Element {
    ULONG requestCode;
    ULONG dataLength;
    BYTE* block;
    PID pid;
    BYTE priority;
};

struct OwnerQueue {
    int lockFd = -1;
    int listenFd = -1;
    int wakeFd = -1;
    std::string socketPath;
    std::atomic<bool> closed{false};
    // Held by the reading thread while it serves the connections and by
    // DosCloseQueue while it takes the queue down.
    std::mutex readLock;
    std::vector<Connection> connections;
    std::deque<Element> elements;
    std::vector<BYTE> scratch;
};

std::mutex ownerTableLock;
std::map<HQUEUE, std::shared_ptr<OwnerQueue>> ownerTable;

std::shared_ptr<OwnerQueue> FindOwner(HQUEUE queue)
{
    std::lock_guard<std::mutex> guard(ownerTableLock);
    auto found = ownerTable.find(queue);
    return found == ownerTable.end() ? nullptr : found->second;
}

void DropConnection(Connection& connection)
{
    if (connection.block != nullptr)
        DosFreeMem(connection.block);
    connection.block = nullptr;
    close(connection.fd);
    connection.fd = -1;
}

void CompleteElement(OwnerQueue& owner, Connection& connection)
{
    owner.elements.push_back({connection.header.requestCode, connection.header.dataLength,
                              connection.block, connection.pid, connection.header.priority});
    connection.block = nullptr;
    connection.blockFilled = 0;
    connection.headFilled = 0;
}

// Takes a complete header: false when the sender broke the rules or memory
// ran out.
bool StartElement(OwnerQueue& owner, Connection& connection)
{
    connection.header = DecodeQueueHeader(connection.head);
    connection.headFilled = 0;
    if (!QueueHeaderValid(connection.header))
        return false;
    if ((connection.header.flags & QueueFlagBlock) == 0) {
        CompleteElement(owner, connection);
        return true;
    }
    connection.block = AllocateQueueBlock(connection.header.blockSize);
    if (connection.block == nullptr)
        return false;
    connection.blockFilled = 0;
    if (connection.header.blockSize == 0)
        CompleteElement(owner, connection);
    return true;
}

// Cuts received bytes into the connection's greeting, headers and blocks.
bool ConsumeBytes(OwnerQueue& owner, Connection& connection, const BYTE* bytes, std::size_t count)
{
    while (count > 0) {
        if (connection.block != nullptr) {
            std::size_t want = connection.header.blockSize - connection.blockFilled;
            std::size_t take = want < count ? want : count;
            std::memcpy(connection.block + connection.blockFilled, bytes, take);
            connection.blockFilled += take;
            bytes += take;
            count -= take;
            if (connection.blockFilled == connection.header.blockSize)
                CompleteElement(owner, connection);
            continue;
        }
        std::size_t size = connection.greeted ? QueueHeaderSize : QueueGreetingSize;
        std::size_t want = size - connection.headFilled;
        std::size_t take = want < count ? want : count;
        std::memcpy(connection.head + connection.headFilled, bytes, take);
        connection.headFilled += take;
        bytes += take;
        count -= take;
        if (connection.headFilled < size)
            continue;
        if (!connection.greeted) {
            if (!QueueGreetingValid(connection.head))
                return false;
            connection.greeted = true;
            connection.headFilled = 0;
        } else if (!StartElement(owner, connection)) {
            return false;
        }
    }
    return true;
}

// One read from a connection that poll found ready: false when the
// connection ends (orderly or not) or broke the rules.
bool ServeConnection(OwnerQueue& owner, Connection& connection)
{
    std::size_t blockLeft =
        connection.block != nullptr ? connection.header.blockSize - connection.blockFilled : 0;
    if (blockLeft >= ScratchSize) {
        ssize_t got = read(connection.fd, connection.block + connection.blockFilled, blockLeft);
        if (got < 0)
            return errno == EAGAIN || errno == EINTR;
        if (got == 0)
            return false;
        connection.blockFilled += static_cast<std::size_t>(got);
        if (connection.blockFilled == connection.header.blockSize)
            CompleteElement(owner, connection);
        return true;
    }
    ssize_t got = read(connection.fd, owner.scratch.data(), owner.scratch.size());
    if (got < 0)
        return errno == EAGAIN || errno == EINTR;
    if (got == 0)
        return false;
    return ConsumeBytes(owner, connection, owner.scratch.data(), static_cast<std::size_t>(got));
}

// Accepts every waiting connection; those of other users are closed at once.
void AcceptSenders(OwnerQueue& owner)
{
    for (;;) {
        int fd = accept4(owner.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        struct ucred peer {};
        socklen_t peerSize = sizeof(peer);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
            peer.uid != geteuid()) {
            close(fd);
            continue;
        }
        Connection connection;
        connection.fd = fd;
        connection.pid = static_cast<PID>(peer.pid);
        owner.connections.push_back(connection);
    }
}

// One round: waits (or not) for activity and serves it. False when nothing
// was ready within a round that did not wait.
bool ServeRound(OwnerQueue& owner, bool wait)
{
    std::vector<struct pollfd> ready;
    ready.push_back({owner.wakeFd, POLLIN, 0});
    ready.push_back({owner.listenFd, POLLIN, 0});
    for (const Connection& connection : owner.connections)
        ready.push_back({connection.fd, POLLIN, 0});
    int count = poll(ready.data(), ready.size(), wait ? -1 : 0);
    if (count < 0)
        return errno == EINTR;
    if (count == 0)
        return false;
    if (owner.closed.load())
        return true;
    std::size_t known = owner.connections.size();
    for (std::size_t i = 0; i < known; ++i) {
        if (ready[i + 2].revents == 0)
            continue;
        if (!ServeConnection(owner, owner.connections[i]))
            DropConnection(owner.connections[i]);
    }
    std::erase_if(owner.connections, [](const Connection& connection) { return connection.fd < 0; });
    if (ready[1].revents != 0)
        AcceptSenders(owner);
    return true;
}

void TakeDown(OwnerQueue& owner)
{
    for (Connection& connection : owner.connections)
        DropConnection(connection);
    owner.connections.clear();
    for (const Element& element : owner.elements)
        if (element.block != nullptr)
            DosFreeMem(element.block);
    owner.elements.clear();
    // The socket goes while the lock is still held, so that it is never a
    // newer owner's socket that is removed.
    if (!owner.socketPath.empty())
        unlink(owner.socketPath.c_str());
    for (int* fd : {&owner.listenFd, &owner.wakeFd, &owner.lockFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// Marks the lock file with the owner's process id, for a second owner's
// message and for people looking.
void NoteOwnerInLockFile(int lockFd)
{
    char text[32];
    int length = std::snprintf(text, sizeof(text), "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(lockFd, 0) == 0 && length > 0)
        (void)!pwrite(lockFd, text, static_cast<std::size_t>(length), 0);
}

// The process id that the owner wrote into the lock file; 0 when there is
// none yet (it writes it right after taking the lock) or it is no number.
PID OwnerInLockFile(int lockFd)
{
    char text[32] = {};
    ssize_t got = pread(lockFd, text, sizeof(text) - 1, 0);
    if (got <= 0)
        return 0;
    unsigned long pid = 0;
    int digits = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p, ++digits)
        pid = pid * 10 + static_cast<unsigned long>(*p - '0');
    if (digits == 0 || digits > 10 || pid == 0 || pid > 0x7FFFFFFFul)
        return 0;
    return static_cast<PID>(pid);
}

// What stands at the socket path instead of a socket, in words; "" for a
// kind without a word of its own.
std::string KindInTheWay(const struct stat& info)
{
    if (S_ISDIR(info.st_mode))
        return "is a directory";
    if (S_ISLNK(info.st_mode))
        return "is a symbolic link";
    return "";
}

// Records why creation failed and gives the result code back.
APIRET Refuse(APIRET result, const std::string& path, const std::string& reason, PID holder = 0)
{
    NoteFailure(path, reason, holder);
    return result;
}

// Opens and locks the name's lock file. A symbolic link, anything but a
// regular file of ours, or a lock held by another process is refused.
APIRET TakeLock(OwnerQueue& owner, const std::string& lockPath)
{
    owner.lockFd = open(lockPath.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (owner.lockFd < 0) {
        int cause = errno;
        if (cause == ELOOP)
            return Refuse(ERROR_ACCESS_DENIED, lockPath, "is a symbolic link");
        if (cause == EISDIR)
            return Refuse(ERROR_ACCESS_DENIED, lockPath, "is a directory");
        return Refuse(ERROR_ACCESS_DENIED, lockPath, std::strerror(cause));
    }
    struct stat info {};
    if (fstat(owner.lockFd, &info) != 0)
        return Refuse(ERROR_ACCESS_DENIED, lockPath, std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return Refuse(ERROR_ACCESS_DENIED, lockPath, "is not a regular file");
    if (info.st_uid != geteuid())
        return Refuse(ERROR_ACCESS_DENIED, lockPath, "is owned by another user");
    if (flock(owner.lockFd, LOCK_EX | LOCK_NB) != 0) {
        int cause = errno;
        if (cause != EWOULDBLOCK)
            return Refuse(ERROR_ACCESS_DENIED, lockPath, std::strerror(cause));
        PID holder = OwnerInLockFile(owner.lockFd);
        std::string reason = "in use by another owner";
        if (holder != 0)
            reason += " (process " + std::to_string(holder) + ")";
        return Refuse(ERROR_QUE_DUPLICATE, lockPath, reason, holder);
    }
    NoteOwnerInLockFile(owner.lockFd);
    return NO_ERROR;
}

// Removes a dead owner's socket (the lock is ours, so whatever socket is
// there is stale). Anything else at the path is left alone and refused.
APIRET ClearSocketPath(const std::string& socketPath)
{
    struct stat info {};
    if (lstat(socketPath.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return NO_ERROR;
        return Refuse(ERROR_ACCESS_DENIED, socketPath, std::strerror(errno));
    }
    if (!S_ISSOCK(info.st_mode)) {
        std::string kind = KindInTheWay(info);
        return Refuse(ERROR_ACCESS_DENIED, socketPath,
                      kind.empty() ? "is not a socket" : kind + ", not a socket");
    }
    if (unlink(socketPath.c_str()) != 0 && errno != ENOENT)
        return Refuse(ERROR_ACCESS_DENIED, socketPath, std::strerror(errno));
    return NO_ERROR;
}

APIRET OpenOwnerQueue(OwnerQueue& owner, const char* name)
{
    std::string directory;
    std::string problem;
    if (!QueueDirectory(true, &directory, &problem)) {
        // The problem reads "DIRECTORY: reason"; the record keeps them apart.
        std::string prefix = directory + ": ";
        if (problem.compare(0, prefix.size(), prefix) == 0)
            problem.erase(0, prefix.size());
        return Refuse(ERROR_ACCESS_DENIED, directory, problem);
    }
    owner.socketPath.clear();
    std::string socketPath = QueueSocketPath(directory, name);
    struct sockaddr_un address {};
    if (socketPath.size() >= sizeof(address.sun_path))
        return Refuse(ERROR_INVALID_PARAMETER, socketPath,
                      "is too long for a socket address (" + std::to_string(socketPath.size()) +
                          " bytes, at most " + std::to_string(sizeof(address.sun_path) - 1) +
                          ")");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    APIRET locked = TakeLock(owner, QueueLockPath(directory, name));
    if (locked != NO_ERROR)
        return locked;
    APIRET cleared = ClearSocketPath(socketPath);
    if (cleared != NO_ERROR)
        return cleared;
    owner.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (owner.listenFd < 0)
        return Refuse(ERROR_QUE_NO_MEMORY, socketPath, std::strerror(errno));
    if (bind(owner.listenFd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0)
        return Refuse(ERROR_ACCESS_DENIED, socketPath, std::strerror(errno));
    owner.socketPath = socketPath;
    if (chmod(socketPath.c_str(), 0600) != 0 || listen(owner.listenFd, SOMAXCONN) != 0)
        return Refuse(ERROR_ACCESS_DENIED, socketPath, std::strerror(errno));
    owner.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (owner.wakeFd < 0)
        return Refuse(ERROR_QUE_NO_MEMORY, socketPath, std::strerror(errno));
    owner.scratch.resize(ScratchSize);
    return NO_ERROR;
}

}  // namespace

APIRET DosCreateQueue(HQUEUE* queue, ULONG flags, const char* name)
{
    ClearLastFailure();
    if (queue == nullptr || name == nullptr || name[0] == '\0' || flags != QUE_FIFO)
        return Refuse(ERROR_INVALID_PARAMETER, "", "invalid arguments");
    auto owner = std::make_shared<OwnerQueue>();
    APIRET result = OpenOwnerQueue(*owner, name);
    if (result != NO_ERROR) {
        // The socket path is set only once our own socket is bound, so this
        // never removes the socket of the owner whose lock made us fail.
        TakeDown(*owner);
        return result;
    }
    HQUEUE handle = NewQueueHandle();
    {
        std::lock_guard<std::mutex> guard(ownerTableLock);
        ownerTable[handle] = owner;
    }
    *queue = handle;
    return NO_ERROR;
}

APIRET DosReadQueue(HQUEUE queue, REQUESTDATA* request, ULONG* dataLength, void** data,
                    ULONG element, BOOL wait, BYTE* priority, HEV semaphore)
{
    if (request == nullptr || dataLength == nullptr || data == nullptr ||
        element != QUE_FIRST_ELEMENT || semaphore != NULLHANDLE ||
        (wait != DCWW_WAIT && wait != DCWW_NOWAIT))
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<OwnerQueue> owner = FindOwner(queue);
    if (owner == nullptr)
        return ERROR_QUE_INVALID_HANDLE;

    std::lock_guard<std::mutex> guard(owner->readLock);
    for (;;) {
        if (owner->closed.load())
            return ERROR_QUE_INVALID_HANDLE;
        if (!owner->elements.empty())
            break;
        if (!ServeRound(*owner, wait == DCWW_WAIT))
            return ERROR_QUE_EMPTY;
    }
    Element next = owner->elements.front();
    owner->elements.pop_front();
    request->pid = next.pid;
    request->ulData = next.requestCode;
    *dataLength = next.dataLength;
    *data = next.block;
    if (priority != nullptr)
        *priority = next.priority;
    return NO_ERROR;
}

APIRET DosCloseQueue(HQUEUE queue)
{
    std::shared_ptr<OwnerQueue> owner;
    {
        std::lock_guard<std::mutex> guard(ownerTableLock);
        auto found = ownerTable.find(queue);
        if (found != ownerTable.end()) {
            owner = found->second;
            ownerTable.erase(found);
        }
    }
    if (owner == nullptr)
        return CloseSenderQueue(queue);
    owner->closed.store(true);
    std::uint64_t one = 1;
    (void)!write(owner->wakeFd, &one, sizeof(one));
    std::lock_guard<std::mutex> guard(owner->readLock);
    TakeDown(*owner);
    return NO_ERROR;
}
