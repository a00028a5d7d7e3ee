// Owner side of the queue service: DosCreateQueue takes the name's lock file
// and listens on its socket, DosReadQueue serves the connected senders on
// the calling thread, DosCloseQueue ends everything and wakes a waiting
// read. There is no thread of our own. A creation that fails records its
// path and reason for QueryLastFailure.
//
// Senders take turns, and only the connection whose turn it is (the holder)
// is read. Every other connection is accepted (same user only) and left
// alone: its bytes wait in its socket and its sender is held back by the
// socket's flow control. A turn delivers one file, from the holder's code 1
// to its end element (code 6 or 7), with the elements outside a file that
// come before it; without a file it ends as soon as the holder has no byte
// waiting, or after QueueTurnElementLimit elements. The turn then passes to
// the next connection, in accept order, that has bytes waiting. A holder
// that hangs up, breaks the wire rules or stalls is dropped; when its file
// was open, an end element with code 6 is delivered in place of its end.
//
// The holder's bytes are peeked up to ScratchSize at a time and taken off
// its socket only as far as the elements of its turn go, so nothing past a
// turn is consumed; a large block is read straight into its own memory.
// One element is cut per read, so besides the blocks that readers hold the
// owner holds one block at most: that of the element in progress.
//
// A sender that asks for replies (ReqReplies) is told, on its own
// connection, when each of its files begins and when its end has been read,
// why the owner ended a file early, and whatever the reader replies
// (DosReplyQueue: the viewer's verdicts). Replies are written without
// waiting and dropped when the sender's socket is full.
// Assumes the wire layout of queue_wire.h and the request codes and path
// rule of transfer_protocol.h.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/failure_internal.h"
#include "platform/pmseam.h"
#include "platform/queue_internal.h"
#include "platform/queue_wire.h"
#include "platform/transfer_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes peeked from the holder's socket at a time.
constexpr std::size_t ScratchSize = QueueReadBytes;
// A block with at least this many bytes still to come is read straight into
// its own memory, not through the scratch buffer.
constexpr std::size_t DirectReadSize = std::size_t{32} * 1024;
// How long accepting rests after the process ran out of descriptors, and
// after the descriptor reserve stopped it (a connection that ends makes
// it try again at once).
constexpr auto AcceptRetryDelay = std::chrono::seconds(1);
constexpr auto ReserveRetryDelay = std::chrono::milliseconds(100);

using std::chrono::duration_cast;
using std::chrono::milliseconds;
constexpr milliseconds::rep QueueStallLimitMs = duration_cast<milliseconds>(QueueStallLimit).count();
constexpr milliseconds::rep QueueShareWindowMs = duration_cast<milliseconds>(QueueShareWindow).count();
constexpr milliseconds::rep QueueIdleGraceMs = duration_cast<milliseconds>(QueueIdleGrace).count();

// The bounds of pmque.h, or what a test set instead.
std::atomic<milliseconds::rep> stallLimitMs{QueueStallLimitMs};
std::atomic<milliseconds::rep> shareWindowMs{QueueShareWindowMs};
std::atomic<milliseconds::rep> idleGraceMs{QueueIdleGraceMs};

struct Connection {
    int fd = -1;
    PID pid = 0;
    std::uint64_t serial = 0;  // accept order, from 1
    Clock::time_point acceptedAt{};
    Clock::time_point elementBegan{};  // the first byte of the element in progress
    bool greeted = false;
    bool fileOpen = false;  // its code 1 was delivered, its end element not yet
    ULONG fileCount = 0;    // files it announced (code 1 outside a file)
    bool repliesWanted = false;  // it asked for replies (ReqReplies)
    bool repliesBroken = false;  // a reply went out in part: no more go
    BYTE head[QueueHeaderSize] = {};
    std::size_t headFilled = 0;
    QueueHeader header{};
    BYTE* block = nullptr;  // block of the element in progress, owned until it completes
    std::size_t blockFilled = 0;
};

struct Element {
    ULONG requestCode;
    ULONG dataLength;
    BYTE* block;
    PID pid;
    BYTE priority;
    ULONG connection;
    ULONG fileNumber;
};

struct OwnerQueue {
    int lockFd = -1;
    int listenFd = -1;
    int wakeFd = -1;
    // The set WaitForHolder waits on (-1: none, poll instead): wakeFd
    // always, the listening socket while accepting, and the holder whose
    // serial waitHolder names. It stays registered between waits, so that
    // a wait per element costs no registering of each descriptor anew.
    int waitSetFd = -1;
    std::uint64_t waitHolder = 0;
    bool waitListening = false;
    std::string socketPath;
    std::atomic<bool> closed{false};
    // Held by the reading thread while it serves the connections and by
    // DosCloseQueue while it takes the queue down.
    std::mutex readLock;
    std::vector<std::unique_ptr<Connection>> connections;  // in accept order
    std::uint64_t acceptedCount = 0;
    Clock::time_point acceptResumes{};  // no accepting before this
    // The turn: its holder (null between turns), the serial of the last
    // holder, the elements outside a file delivered in this turn, and when
    // the holder's last bytes came (or its turn began).
    Connection* holder = nullptr;
    std::uint64_t lastHolder = 0;
    ULONG turnElements = 0;
    Clock::time_point lastHeard{};
    // The holder's open file: since when the owner has found it short of
    // data (it had nothing ready, or only data elements without bytes),
    // and the data bytes it delivered since; no time while it is not.
    Clock::time_point shortSince{};
    std::size_t shortBytes = 0;
    // The holder's bytes not yet cut are scratch[scratchUsed, scratchFilled).
    // When scratchPeeked, all of scratch[0, scratchFilled) are still in the
    // socket, and the first scratchUsed of them are taken off it before
    // anything else is read.
    std::vector<BYTE> scratch;
    std::size_t scratchUsed = 0;
    std::size_t scratchFilled = 0;
    bool scratchPeeked = false;
    // The last element's block was small, so the next header is peeked with
    // what follows it rather than read alone.
    bool peekHeaders = true;
    // The holder's last read found its socket empty, and nothing has woken
    // a wait since: a waiting read then goes straight to its wait, where
    // poll tells at once whether bytes have come meanwhile.
    bool holderDrained = false;
};

std::mutex ownerTableLock;
std::map<HQUEUE, std::shared_ptr<OwnerQueue>> ownerTable;

std::shared_ptr<OwnerQueue> FindOwner(HQUEUE queue)
{
    std::lock_guard<std::mutex> guard(ownerTableLock);
    auto found = ownerTable.find(queue);
    return found == ownerTable.end() ? nullptr : found->second;
}

std::chrono::milliseconds StallLimit() { return std::chrono::milliseconds(stallLimitMs.load()); }
std::chrono::milliseconds ShareWindow() { return std::chrono::milliseconds(shareWindowMs.load()); }
std::chrono::milliseconds IdleGrace() { return std::chrono::milliseconds(idleGraceMs.load()); }

// Milliseconds for poll until deadline, rounded up so that poll never wakes
// before it.
int PollTimeout(Clock::time_point deadline, Clock::time_point now)
{
    if (deadline <= now)
        return 0;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

// Closes a connection and releases its element in progress; the connection
// leaves the list at the next sweep.
void CloseConnection(Connection& connection)
{
    if (connection.block != nullptr)
        DosFreeMem(connection.block);
    connection.block = nullptr;
    connection.blockFilled = 0;
    connection.headFilled = 0;
    if (connection.fd >= 0)
        close(connection.fd);
    connection.fd = -1;
}

void SweepClosedConnections(OwnerQueue& owner)
{
    std::size_t before = owner.connections.size();
    std::erase_if(owner.connections,
                  [](const std::unique_ptr<Connection>& connection) { return connection->fd < 0; });
    // Descriptors came free: a reserve that stopped accepting may allow it.
    if (owner.connections.size() < before)
        owner.acceptResumes = Clock::time_point{};
}

// Writes one reply element to a sender that asked for replies, whole or not
// at all: a full socket drops it. A reply that went out in part ends the
// replies to that sender, so that it never reads a broken one as whole.
bool WriteReply(Connection& connection, ULONG code, ULONG dataWord, const BYTE* block,
                std::size_t size)
{
    if (!connection.repliesWanted || connection.repliesBroken || connection.fd < 0)
        return false;
    QueueHeader header{};
    header.requestCode = code;
    header.dataLength = dataWord;
    header.blockSize = block != nullptr ? static_cast<ULONG>(size) : 0;
    header.flags = block != nullptr ? QueueFlagBlock : 0;
    BYTE encoded[QueueHeaderSize];
    EncodeQueueHeader(header, encoded);
    struct iovec parts[2] = {{encoded, sizeof encoded},
                             {const_cast<BYTE*>(block), header.blockSize}};
    struct msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = header.blockSize > 0 ? 2 : 1;
    std::size_t whole = sizeof encoded + header.blockSize;
    ssize_t sent = 0;
    do {
        sent = sendmsg(connection.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent > 0 && static_cast<std::size_t>(sent) < whole)
        connection.repliesBroken = true;
    return sent > 0 && static_cast<std::size_t>(sent) == whole;
}

// Tells a sender whose open file the owner ends why it did.
void ReplyFileDropped(Connection& connection, const std::string& reason)
{
    FileVerdict verdict{VerdictDropped, 0, reason};
    std::vector<std::uint8_t> block = VerdictBlock(verdict);
    WriteReply(connection, ReplyVerdict, connection.fileCount, block.data(), block.size());
}

// A bound in words: "60 s", or "150 ms" for what a test set.
std::string BoundText(std::chrono::milliseconds bound)
{
    if (bound.count() % 1000 == 0)
        return std::to_string(bound.count() / 1000) + " s";
    return std::to_string(bound.count()) + " ms";
}

// The reasons a sender hears when its file is dropped for stalling, and
// for holding up the others.
std::string StallReason() { return "no data for " + BoundText(StallLimit()); }
std::string ShareReason()
{
    return "fewer than " + std::to_string(QueueShareBytes) + " bytes in " +
           BoundText(ShareWindow()) + " while other senders waited";
}

// True while some bytes of the connection's next element (or greeting) have
// been taken but the element is not complete.
bool ElementBegun(const Connection& connection)
{
    return connection.headFilled > 0 || connection.block != nullptr;
}

bool Accepting(const OwnerQueue& owner, Clock::time_point now)
{
    return owner.connections.size() < QueueConnectionLimit && now >= owner.acceptResumes;
}

// Descriptors the process may still open, as its limit and /proc tell; a
// large number when they cannot tell.
long FreeDescriptors()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return LONG_MAX;
    DIR* open = opendir("/proc/self/fd");
    if (open == nullptr)
        return LONG_MAX;
    long used = -1;  // the directory's own descriptor
    while (readdir(open) != nullptr)
        ++used;
    closedir(open);
    used -= 2;  // "." and ".."
    return static_cast<long>(limit.rlim_cur) - used;
}

// The descriptors accepting leaves free: QueueDescriptorReserve, or a
// quarter of a low limit.
long DescriptorReserve()
{
    struct rlimit limit {};
    long reserve = QueueDescriptorReserve;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        reserve = std::min(reserve, std::max(2L, static_cast<long>(limit.rlim_cur) / 4));
    return reserve;
}

// Accepts waiting connections up to the limit, while the descriptor
// reserve stays free; those of other users are closed at once. Returns how
// many were taken in. Out of descriptors, accepting rests for a while; the
// others wait in the listen backlog.
int AcceptSenders(OwnerQueue& owner)
{
    int taken = 0;
    while (owner.connections.size() < QueueConnectionLimit) {
        if (FreeDescriptors() <= DescriptorReserve()) {
            owner.acceptResumes = Clock::now() + ReserveRetryDelay;
            return taken;
        }
        int fd = accept4(owner.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                owner.acceptResumes = Clock::now() + AcceptRetryDelay;
            return taken;
        }
        struct ucred peer {};
        socklen_t peerSize = sizeof(peer);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
            peer.uid != geteuid()) {
            close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->pid = static_cast<PID>(peer.pid);
        connection->serial = ++owner.acceptedCount;
        connection->acceptedAt = Clock::now();
        owner.connections.push_back(std::move(connection));
        ++taken;
    }
    return taken;
}

// Takes the bytes cut from a peeked scratch off the socket and empties the
// scratch; what was peeked but not cut stays in the socket. False when the
// socket failed.
bool SettleScratch(OwnerQueue& owner, Connection& connection)
{
    bool settled = true;
    std::size_t left = owner.scratchPeeked ? owner.scratchUsed : 0;
    while (left > 0) {
        ssize_t got = recv(connection.fd, owner.scratch.data(), left, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            settled = false;
            break;
        }
        left -= static_cast<std::size_t>(got);
    }
    owner.scratchUsed = 0;
    owner.scratchFilled = 0;
    owner.scratchPeeked = false;
    return settled;
}

// Ends the holder's turn; the next read chooses the next holder.
void EndTurn(OwnerQueue& owner)
{
    Connection& holder = *owner.holder;
    owner.lastHolder = holder.serial;
    owner.holder = nullptr;
    owner.turnElements = 0;
    if (!SettleScratch(owner, holder))
        CloseConnection(holder);
}

// Drops the holder, which hung up, broke the rules or stalled, and ends its
// turn. True when its file was open: *out is then the end element with code
// 6 that stands in for the end it never sent, and the sender, if it asked
// for replies and still reads, is told the reason.
bool DropHolder(OwnerQueue& owner, Element* out, const std::string& reason)
{
    Connection& holder = *owner.holder;
    bool fileCut = holder.fileOpen;
    if (fileCut) {
        *out = {ReqEnd6, 0, nullptr, holder.pid, 0, static_cast<ULONG>(holder.serial),
                holder.fileCount};
        ReplyFileDropped(holder, reason);
    }
    owner.lastHolder = holder.serial;
    owner.holder = nullptr;
    owner.turnElements = 0;
    owner.scratchUsed = 0;
    owner.scratchFilled = 0;
    owner.scratchPeeked = false;
    CloseConnection(holder);
    return fileCut;
}

// At the connection limit, with a sender waiting to connect: closes the
// oldest connection that has nothing waiting (ready holds the poll result of
// each, after the wake and listen entries) and has been connected for the
// idle grace. True when one was closed.
bool MakeRoom(OwnerQueue& owner, const std::vector<struct pollfd>& ready, Clock::time_point now)
{
    for (std::size_t i = 0; i < owner.connections.size(); ++i) {
        Connection& connection = *owner.connections[i];
        if (ready[i + 2].revents != 0 || &connection == owner.holder ||
            now - connection.acceptedAt < IdleGrace())
            continue;
        CloseConnection(connection);
        return true;
    }
    return false;
}

// Gives the turn to the first connection after the last holder, in accept
// order and round the list, that has bytes waiting (or has hung up). With
// wait, waits until there is one. False when there is none (without wait) or
// the queue was closed, and once the deadline has passed. A sender waiting
// to connect at the connection limit makes room first.
bool ChooseHolder(OwnerQueue& owner, bool wait, Clock::time_point deadline)
{
    for (;;) {
        SweepClosedConnections(owner);
        Clock::time_point now = Clock::now();
        bool accepting = Accepting(owner, now);
        bool full = owner.connections.size() >= QueueConnectionLimit;
        bool listening = accepting || (full && now >= owner.acceptResumes);
        std::vector<struct pollfd> ready;
        ready.push_back({owner.wakeFd, POLLIN, 0});
        ready.push_back({listening ? owner.listenFd : -1, POLLIN, 0});
        for (const auto& connection : owner.connections)
            ready.push_back({connection->fd, POLLIN, 0});
        int timeout = 0;
        if (wait) {
            if (now >= deadline)
                return false;
            Clock::time_point until = listening ? deadline : std::min(deadline, owner.acceptResumes);
            timeout = until == Clock::time_point::max() ? -1 : PollTimeout(until, now);
        }
        int count = poll(ready.data(), ready.size(), timeout);
        if (owner.closed.load())
            return false;
        if (count <= 0) {
            if (wait || (count < 0 && errno == EINTR))
                continue;
            return false;
        }
        Connection* first = nullptr;
        Connection* after = nullptr;
        for (std::size_t i = 0; i < owner.connections.size() && after == nullptr; ++i) {
            if (ready[i + 2].revents == 0)
                continue;
            Connection* connection = owner.connections[i].get();
            if (connection->serial > owner.lastHolder)
                after = connection;
            else if (first == nullptr)
                first = connection;
        }
        // A full table that no connection can leave yet is looked at again
        // a little later.
        if (ready[1].revents != 0 && full) {
            if (MakeRoom(owner, ready, Clock::now()))
                SweepClosedConnections(owner);
            else
                owner.acceptResumes = Clock::now() + ReserveRetryDelay;
        }
        bool accepted = ready[1].revents != 0 && AcceptSenders(owner) > 0;
        Connection* next = after != nullptr ? after : first;
        if (next != nullptr) {
            owner.holder = next;
            owner.holderDrained = false;
            owner.turnElements = 0;
            owner.lastHeard = Clock::now();
            return true;
        }
        // Newcomers were not polled yet; their bytes may be there already.
        if (!accepted && !wait)
            return false;
    }
}

// When the holder's bounds run out: its stall limit; outside a file, the
// time its element in progress has; inside one, the end of the share window.
Clock::time_point HolderDeadline(const OwnerQueue& owner)
{
    const Connection& holder = *owner.holder;
    Clock::time_point deadline = owner.lastHeard + StallLimit();
    if (!holder.fileOpen && ElementBegun(holder))
        deadline = std::min(deadline, holder.elementBegan + StallLimit());
    if (holder.fileOpen && owner.shortSince != Clock::time_point{})
        deadline = std::min(deadline, owner.shortSince + ShareWindow());
    return deadline;
}

// What the wait set's entries stand for.
enum WaitEntry : std::uint32_t { WaitForWake, WaitForHolderBytes, WaitForSenders };

// Brings the wait set to the holder and to whether the owner accepts.
// False when it cannot (the wait then polls).
bool SyncWaitSet(OwnerQueue& owner, bool accepting)
{
    if (owner.waitSetFd < 0)
        return false;
    Connection& holder = *owner.holder;
    if (owner.waitHolder != holder.serial) {
        // The former holder's descriptor went from the set when it was
        // closed (its number may be another's by now), or goes now.
        for (const auto& connection : owner.connections)
            if (connection->serial == owner.waitHolder && connection->fd >= 0)
                epoll_ctl(owner.waitSetFd, EPOLL_CTL_DEL, connection->fd, nullptr);
        owner.waitHolder = 0;
        struct epoll_event entry {};
        entry.events = EPOLLIN;
        entry.data.u32 = WaitForHolderBytes;
        if (epoll_ctl(owner.waitSetFd, EPOLL_CTL_ADD, holder.fd, &entry) != 0)
            return false;
        owner.waitHolder = holder.serial;
    }
    if (owner.waitListening != accepting) {
        struct epoll_event entry {};
        entry.events = EPOLLIN;
        entry.data.u32 = WaitForSenders;
        if (epoll_ctl(owner.waitSetFd, accepting ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, owner.listenFd,
                      &entry) != 0)
            return false;
        owner.waitListening = accepting;
    }
    return true;
}

// Waits until the holder has bytes or hangs up, a sender connects, the queue
// is closed, one of the holder's bounds comes, or the reader's deadline.
void WaitForHolder(OwnerQueue& owner, Clock::time_point readDeadline)
{
    Clock::time_point now = Clock::now();
    Clock::time_point deadline = std::min(HolderDeadline(owner), readDeadline);
    bool accepting = Accepting(owner, now);
    if (!accepting && owner.connections.size() < QueueConnectionLimit)
        deadline = std::min(deadline, owner.acceptResumes);
    bool sendersWait = false;
    if (SyncWaitSet(owner, accepting)) {
        struct epoll_event events[3];
        int count = epoll_wait(owner.waitSetFd, events, 3, PollTimeout(deadline, now));
        for (int i = 0; i < count; ++i)
            sendersWait = sendersWait || events[i].data.u32 == WaitForSenders;
    } else {
        struct pollfd ready[3] = {{owner.wakeFd, POLLIN, 0},
                                  {owner.holder->fd, POLLIN, 0},
                                  {accepting ? owner.listenFd : -1, POLLIN, 0}};
        int count = poll(ready, 3, PollTimeout(deadline, now));
        sendersWait = count > 0 && ready[2].revents != 0;
    }
    owner.holderDrained = false;
    if (sendersWait && !owner.closed.load())
        AcceptSenders(owner);
}

enum class Feed { More, Complete, Broken };

// Takes a complete header.
Feed StartElement(Connection& connection)
{
    connection.header = DecodeQueueHeader(connection.head);
    connection.headFilled = 0;
    if (!QueueHeaderValid(connection.header))
        return Feed::Broken;
    if ((connection.header.flags & QueueFlagBlock) == 0)
        return Feed::Complete;
    connection.block = AllocateQueueBlock(connection.header.blockSize);
    if (connection.block == nullptr)
        return Feed::Broken;
    connection.blockFilled = 0;
    return connection.header.blockSize == 0 ? Feed::Complete : Feed::More;
}

// Feeds received bytes into the connection's greeting, header and block, up
// to the end of the element in progress; *taken says how many it used.
Feed FeedBytes(Connection& connection, const BYTE* bytes, std::size_t count, std::size_t* taken)
{
    *taken = 0;
    while (*taken < count) {
        const BYTE* at = bytes + *taken;
        std::size_t left = count - *taken;
        if (connection.block != nullptr) {
            std::size_t take = std::min<std::size_t>(
                connection.header.blockSize - connection.blockFilled, left);
            std::memcpy(connection.block + connection.blockFilled, at, take);
            connection.blockFilled += take;
            *taken += take;
            if (connection.blockFilled == connection.header.blockSize)
                return Feed::Complete;
            continue;
        }
        std::size_t size = connection.greeted ? QueueHeaderSize : QueueGreetingSize;
        std::size_t take = std::min(size - connection.headFilled, left);
        std::memcpy(connection.head + connection.headFilled, at, take);
        connection.headFilled += take;
        *taken += take;
        if (connection.headFilled < size)
            continue;
        if (!connection.greeted) {
            if (!QueueGreetingValid(connection.head))
                return Feed::Broken;
            connection.greeted = true;
            connection.headFilled = 0;
            continue;
        }
        Feed feed = StartElement(connection);
        if (feed != Feed::More)
            return feed;
    }
    return Feed::More;
}

// Hands over the connection's completed element.
Element FinishElement(OwnerQueue& owner, Connection& connection)
{
    Element element{connection.header.requestCode, connection.header.dataLength, connection.block,
                    connection.pid, connection.header.priority,
                    static_cast<ULONG>(connection.serial), connection.fileCount};
    owner.peekHeaders = connection.block == nullptr || connection.header.blockSize < DirectReadSize;
    connection.block = nullptr;
    connection.blockFilled = 0;
    connection.headFilled = 0;
    return element;
}

enum class Fill { Got, NotReady, Ended };

// Takes more of the holder's bytes without waiting: straight into a large
// block, the next header alone after a large block, and otherwise a peek of
// whatever is there.
Fill FillFromSocket(OwnerQueue& owner, Connection& connection)
{
    if (!SettleScratch(owner, connection))
        return Fill::Ended;
    for (;;) {
        std::size_t blockLeft = connection.block != nullptr
                                    ? connection.header.blockSize - connection.blockFilled
                                    : 0;
        ssize_t got = 0;
        if (blockLeft >= DirectReadSize) {
            got = recv(connection.fd, connection.block + connection.blockFilled, blockLeft,
                       MSG_DONTWAIT);
            if (got > 0)
                connection.blockFilled += static_cast<std::size_t>(got);
        } else if (connection.block == nullptr && connection.greeted && !owner.peekHeaders) {
            got = recv(connection.fd, owner.scratch.data(), QueueHeaderSize - connection.headFilled,
                       MSG_DONTWAIT);
            if (got > 0)
                owner.scratchFilled = static_cast<std::size_t>(got);
        } else {
            got = recv(connection.fd, owner.scratch.data(), owner.scratch.size(),
                       MSG_PEEK | MSG_DONTWAIT);
            if (got > 0) {
                owner.scratchFilled = static_cast<std::size_t>(got);
                owner.scratchPeeked = true;
            }
        }
        if (got > 0) {
            owner.lastHeard = Clock::now();
            owner.holderDrained = false;
            return Fill::Got;
        }
        if (got == 0)
            return Fill::Ended;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Fill::Ended;
        owner.holderDrained = true;
        return Fill::NotReady;
    }
}

enum class Cut { Element, NotReady, Ended, Broken };

// Completes the holder's next element from the bytes that have arrived,
// without waiting. Ended: the holder hung up; Broken: it broke the rules.
// A read that will wait does not ask a socket found empty again before
// its wait.
Cut CutElement(OwnerQueue& owner, Connection& connection, bool wait, Element* out)
{
    for (;;) {
        if (connection.block != nullptr && connection.blockFilled == connection.header.blockSize) {
            *out = FinishElement(owner, connection);
            return Cut::Element;
        }
        if (owner.scratchUsed < owner.scratchFilled) {
            std::size_t taken = 0;
            bool begunBefore = ElementBegun(connection);
            Feed feed = FeedBytes(connection, owner.scratch.data() + owner.scratchUsed,
                                  owner.scratchFilled - owner.scratchUsed, &taken);
            owner.scratchUsed += taken;
            if (!begunBefore && feed == Feed::More)
                connection.elementBegan = Clock::now();
            if (feed == Feed::Broken)
                return Cut::Broken;
            if (feed == Feed::Complete) {
                *out = FinishElement(owner, connection);
                return Cut::Element;
            }
            continue;
        }
        if (wait && owner.holderDrained && !owner.scratchPeeked)
            return Cut::NotReady;
        Fill fill = FillFromSocket(owner, connection);
        if (fill == Fill::NotReady)
            return Cut::NotReady;
        if (fill == Fill::Ended)
            return Cut::Ended;
    }
}

// Counts data bytes of the holder's open file against a stretch of it
// being short of data; an element without bytes begins such a stretch, as
// finding nothing ready does, and enough bytes end it.
void NoteFileData(OwnerQueue& owner, std::size_t bytes)
{
    if (bytes == 0 && owner.shortSince == Clock::time_point{}) {
        owner.shortSince = Clock::now();
        owner.shortBytes = 0;
    }
    owner.shortBytes += bytes;
    if (owner.shortBytes >= QueueShareBytes)
        owner.shortSince = Clock::time_point{};
}

// True for a request for replies that names a version the owner writes.
bool AsksForReplies(const Element& element)
{
    if (element.requestCode != ReqReplies || element.block == nullptr)
        return false;
    ULONG size = 0;
    return DosQueryMem(element.block, &size, nullptr) == NO_ERROR &&
           size >= SenderWindowBlockSize && GetLittle32(element.block) >= ReplyVersion;
}

// After an element of the holder was cut: opens or closes the holder's file
// (numbering its files, and telling a sender that asked for replies when
// each begins and when its end has been read), notes a request for replies,
// and ends the turn where the turn ends.
void FollowTurn(OwnerQueue& owner, Connection& holder, Element& element)
{
    if (holder.fileOpen) {
        if (element.requestCode == ReqData && element.block != nullptr) {
            ULONG size = 0;
            if (DosQueryMem(element.block, &size, nullptr) != NO_ERROR)
                size = 0;
            NoteFileData(owner, std::min(size, element.dataLength));
        }
        if (element.requestCode == ReqEnd6 || element.requestCode == ReqEnd7) {
            holder.fileOpen = false;
            WriteReply(holder, ReplyFileRead, holder.fileCount, nullptr, 0);
            EndTurn(owner);
        }
    } else if (element.requestCode == ReqFileStart) {
        holder.fileOpen = true;
        holder.fileCount += 1;
        owner.shortSince = Clock::time_point{};
        element.fileNumber = holder.fileCount;
        WriteReply(holder, ReplyFileBegun, holder.fileCount, nullptr, 0);
    } else {
        if (AsksForReplies(element))
            holder.repliesWanted = true;
        if (++owner.turnElements >= QueueTurnElementLimit)
            EndTurn(owner);
    }
}

// True when another sender waits for a turn: a connection with bytes
// waiting, or one waiting to connect.
bool OthersWait(const OwnerQueue& owner)
{
    std::vector<struct pollfd> ready;
    ready.push_back({owner.listenFd, POLLIN, 0});
    for (const auto& connection : owner.connections)
        ready.push_back({connection.get() == owner.holder ? -1 : connection->fd, POLLIN, 0});
    if (poll(ready.data(), ready.size(), 0) <= 0)
        return false;
    if (ready[0].revents != 0)
        return true;
    for (std::size_t i = 1; i < ready.size(); ++i) {
        int waiting = 0;
        if (ready[i].revents != 0 && ioctl(ready[i].fd, FIONREAD, &waiting) == 0 && waiting > 0)
            return true;
    }
    return false;
}

// Whether the holder's open file holds up waiting senders: it has been
// short of data for a whole share window (fewer than QueueShareBytes in
// it) while another sender waits. A window that passes with nobody
// waiting starts the next.
bool HoldsOthersUp(OwnerQueue& owner)
{
    if (!owner.holder->fileOpen || owner.shortSince == Clock::time_point{})
        return false;
    Clock::time_point now = Clock::now();
    if (now - owner.shortSince < ShareWindow())
        return false;
    if (OthersWait(owner))
        return true;
    owner.shortSince = now;
    owner.shortBytes = 0;
    return false;
}

enum class Next { Element, Empty, Closed };

// The next element in turn order. Without wait, Empty when it cannot be
// completed from the bytes that have arrived; with wait, Empty once the
// deadline has passed without it.
Next NextElement(OwnerQueue& owner, bool wait, Clock::time_point deadline, Element* out)
{
    for (;;) {
        if (owner.closed.load())
            return Next::Closed;
        if (owner.holder == nullptr && !ChooseHolder(owner, wait, deadline))
            return owner.closed.load() ? Next::Closed : Next::Empty;
        Connection& holder = *owner.holder;
        if (HoldsOthersUp(owner)) {
            if (DropHolder(owner, out, ShareReason()))
                return Next::Element;
            continue;
        }
        Cut cut = CutElement(owner, holder, wait, out);
        if (cut == Cut::Element) {
            FollowTurn(owner, holder, *out);
            return Next::Element;
        }
        if (cut == Cut::Ended || cut == Cut::Broken) {
            if (DropHolder(owner, out,
                           cut == Cut::Ended ? "the connection ended inside the file"
                                             : "the sender broke the wire format inside the file"))
                return Next::Element;
            continue;
        }
        // Nothing more has arrived: a holder without an open file or a begun
        // element is not waited for.
        if (!holder.fileOpen && !ElementBegun(holder)) {
            EndTurn(owner);
            continue;
        }
        if (holder.fileOpen)
            NoteFileData(owner, 0);
        Clock::time_point now = Clock::now();
        bool elementLate = !holder.fileOpen && now - holder.elementBegan >= StallLimit();
        if (now - owner.lastHeard >= StallLimit() || elementLate) {
            if (DropHolder(owner, out, StallReason()))
                return Next::Element;
            continue;
        }
        if (!wait || now >= deadline)
            return Next::Empty;
        WaitForHolder(owner, deadline);
    }
}

void TakeDown(OwnerQueue& owner)
{
    // The socket goes while the lock is still held, so that it is never a
    // newer owner's socket that is removed; and before any connection
    // ends, so that a sender that sees its connection end finds no owner
    // that takes new ones.
    if (!owner.socketPath.empty())
        unlink(owner.socketPath.c_str());
    if (owner.listenFd >= 0)
        close(owner.listenFd);
    owner.listenFd = -1;
    for (const auto& connection : owner.connections)
        CloseConnection(*connection);
    owner.connections.clear();
    owner.holder = nullptr;
    for (int* fd : {&owner.waitSetFd, &owner.wakeFd, &owner.lockFd}) {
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
        return Refuse(ERROR_ACCESS_DENIED, lockPath, SystemErrorText(cause));
    }
    struct stat info {};
    if (fstat(owner.lockFd, &info) != 0)
        return Refuse(ERROR_ACCESS_DENIED, lockPath, SystemErrorText(errno));
    if (!S_ISREG(info.st_mode))
        return Refuse(ERROR_ACCESS_DENIED, lockPath, "is not a regular file");
    if (info.st_uid != geteuid())
        return Refuse(ERROR_ACCESS_DENIED, lockPath, "is owned by another user");
    if (flock(owner.lockFd, LOCK_EX | LOCK_NB) != 0) {
        int cause = errno;
        if (cause != EWOULDBLOCK)
            return Refuse(ERROR_ACCESS_DENIED, lockPath, SystemErrorText(cause));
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
        return Refuse(ERROR_ACCESS_DENIED, socketPath, SystemErrorText(errno));
    }
    if (!S_ISSOCK(info.st_mode)) {
        std::string kind = KindInTheWay(info);
        return Refuse(ERROR_ACCESS_DENIED, socketPath,
                      kind.empty() ? "is not a socket" : kind + ", not a socket");
    }
    if (unlink(socketPath.c_str()) != 0 && errno != ENOENT)
        return Refuse(ERROR_ACCESS_DENIED, socketPath, SystemErrorText(errno));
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
        return Refuse(ERROR_QUE_NO_MEMORY, socketPath, SystemErrorText(errno));
    if (bind(owner.listenFd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0)
        return Refuse(ERROR_ACCESS_DENIED, socketPath, SystemErrorText(errno));
    owner.socketPath = socketPath;
    if (chmod(socketPath.c_str(), 0600) != 0 || listen(owner.listenFd, SOMAXCONN) != 0)
        return Refuse(ERROR_ACCESS_DENIED, socketPath, SystemErrorText(errno));
    owner.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (owner.wakeFd < 0)
        return Refuse(ERROR_QUE_NO_MEMORY, socketPath, SystemErrorText(errno));
    // Without a wait set the waits poll.
    owner.waitSetFd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event wake {};
    wake.events = EPOLLIN;
    wake.data.u32 = WaitForWake;
    if (owner.waitSetFd >= 0 && epoll_ctl(owner.waitSetFd, EPOLL_CTL_ADD, owner.wakeFd, &wake) != 0) {
        close(owner.waitSetFd);
        owner.waitSetFd = -1;
    }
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

namespace {

APIRET ReadOwnerQueue(HQUEUE queue, REQUESTDATA* request, ULONG* dataLength, void** data,
                      bool wait, Clock::time_point deadline, BYTE* priority)
{
    std::shared_ptr<OwnerQueue> owner = FindOwner(queue);
    if (owner == nullptr)
        return ERROR_QUE_INVALID_HANDLE;

    std::lock_guard<std::mutex> guard(owner->readLock);
    Element next{};
    switch (NextElement(*owner, wait, deadline, &next)) {
    case Next::Closed:
        return ERROR_QUE_INVALID_HANDLE;
    case Next::Empty:
        return ERROR_QUE_EMPTY;
    case Next::Element:
        break;
    }
    request->pid = next.pid;
    request->ulData = next.requestCode;
    request->connection = next.connection;
    request->fileNumber = next.fileNumber;
    *dataLength = next.dataLength;
    *data = next.block;
    if (priority != nullptr)
        *priority = next.priority;
    return NO_ERROR;
}

}  // namespace

APIRET DosReadQueue(HQUEUE queue, REQUESTDATA* request, ULONG* dataLength, void** data,
                    ULONG element, BOOL wait, BYTE* priority, HEV semaphore)
{
    if (request == nullptr || dataLength == nullptr || data == nullptr ||
        element != QUE_FIRST_ELEMENT || semaphore != NULLHANDLE ||
        (wait != DCWW_WAIT && wait != DCWW_NOWAIT))
        return ERROR_INVALID_PARAMETER;
    return ReadOwnerQueue(queue, request, dataLength, data, wait == DCWW_WAIT,
                          Clock::time_point::max(), priority);
}

APIRET ReadQueueWithin(HQUEUE queue, REQUESTDATA* request, ULONG* dataLength, void** data,
                       BYTE* priority, std::chrono::milliseconds limit)
{
    if (request == nullptr || dataLength == nullptr || data == nullptr)
        return ERROR_INVALID_PARAMETER;
    return ReadOwnerQueue(queue, request, dataLength, data, true, Clock::now() + limit, priority);
}

APIRET DosReplyQueue(HQUEUE queue, ULONG connection, ULONG code, ULONG dataWord, const void* data,
                     ULONG length)
{
    if (data != nullptr && length > QueueBlockCap)
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<OwnerQueue> owner = FindOwner(queue);
    if (owner == nullptr)
        return ERROR_QUE_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(owner->readLock);
    if (owner->closed.load())
        return ERROR_QUE_INVALID_HANDLE;
    for (const auto& candidate : owner->connections) {
        if (static_cast<ULONG>(candidate->serial) != connection || candidate->fd < 0)
            continue;
        if (!candidate->repliesWanted || candidate->repliesBroken)
            return ERROR_QUE_EMPTY;
        return WriteReply(*candidate, code, dataWord, static_cast<const BYTE*>(data), length)
                   ? NO_ERROR
                   : ERROR_QUE_EMPTY;
    }
    return ERROR_QUE_EMPTY;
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

std::chrono::milliseconds SetQueueStallLimit(std::chrono::milliseconds limit)
{
    return std::chrono::milliseconds(stallLimitMs.exchange(limit.count()));
}

std::chrono::milliseconds SetQueueShareWindow(std::chrono::milliseconds window)
{
    return std::chrono::milliseconds(shareWindowMs.exchange(window.count()));
}

std::chrono::milliseconds SetQueueIdleGrace(std::chrono::milliseconds grace)
{
    return std::chrono::milliseconds(idleGraceMs.exchange(grace.count()));
}
