// Fuzz target: the queue owner's reading of one connection. Each input is
// the whole byte stream of one sender: the target connects to the owner's
// socket as any sender would, writes the input (greeting included, as it
// stands) and hangs up, while it reads the queue with DCWW_NOWAIT until the
// owner has dropped the connection and nothing is left to read.
//
// What the owner delivers must be what the documented wire rules make of
// the bytes (docs/transfer-protocol.md), worked out here on their own:
// every element the connection completed before it broke a rule or ended,
// in order, with its code, data length, priority, block and the sender's
// process id; nothing of a cut element; and when the connection's file was
// open at that point (a code 1 delivered, no code 6 or 7 since), an end
// element with code 6 and no block in place of the end it never sent. No
// delivered block is over the cap or differs from its size on the wire.
// Afterwards the process holds the descriptors it held before the
// connection, and no queue block is left allocated.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/pmque.h"
#include "platform/pmseam.h"
#include "platform/transfer_protocol.h"
#include "tests/fuzz/fuzz_entries.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t GreetingSize = 8;
constexpr std::size_t HeaderSize = 16;
constexpr BYTE HighestPriority = 15;
// Rounds of empty reads after the hang-up before the owner counts as never
// dropping the connection: far more than the owner needs to see the end of
// a stream whose bytes have all arrived.
constexpr int MostEmptyRounds = 100000;

struct QueueElement {
    ULONG requestCode = 0;
    ULONG dataLength = 0;
    BYTE priority = 0;
    bool hasBlock = false;
    Bytes block;
    PID pid = 0;
    bool operator==(const QueueElement&) const = default;
};

ULONG Little32(const std::uint8_t* at)
{
    return static_cast<ULONG>(at[0]) | (static_cast<ULONG>(at[1]) << 8) |
           (static_cast<ULONG>(at[2]) << 16) | (static_cast<ULONG>(at[3]) << 24);
}

// The elements the owner delivers for the bytes, by the documented rules.
std::vector<QueueElement> ExpectedElements(const std::uint8_t* data, std::size_t size, PID pid)
{
    std::vector<QueueElement> elements;
    static const std::uint8_t greeting[GreetingSize] = {'O', 'R', 'V', 'Q', 1, 0, 0, 0};
    if (size < GreetingSize || std::memcmp(data, greeting, GreetingSize) != 0)
        return elements;
    bool fileOpen = false;
    std::size_t at = GreetingSize;
    for (;;) {
        if (size - at < HeaderSize)
            break;
        const std::uint8_t* header = data + at;
        ULONG blockSize = Little32(header + 8);
        BYTE flags = header[12];
        BYTE priority = header[13];
        bool hasBlock = (flags & 1) != 0;
        if ((flags & ~1u) != 0 || header[14] != 0 || header[15] != 0 ||
            priority > HighestPriority || (!hasBlock && blockSize != 0) ||
            blockSize > QueueBlockCap)
            break;
        if (hasBlock && size - at - HeaderSize < blockSize)
            break;
        QueueElement element;
        element.requestCode = Little32(header);
        element.dataLength = Little32(header + 4);
        element.priority = priority;
        element.hasBlock = hasBlock;
        element.pid = pid;
        if (hasBlock)
            element.block.assign(header + HeaderSize, header + HeaderSize + blockSize);
        at += HeaderSize + (hasBlock ? blockSize : 0);
        if (!fileOpen && element.requestCode == ReqFileStart)
            fileOpen = true;
        else if (fileOpen && (element.requestCode == ReqEnd6 || element.requestCode == ReqEnd7))
            fileOpen = false;
        elements.push_back(std::move(element));
    }
    if (fileOpen) {
        QueueElement end;
        end.requestCode = ReqEnd6;
        end.pid = pid;
        elements.push_back(end);
    }
    return elements;
}

int CountDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The queue of the process, in a runtime folder of its own.
struct OwnedQueue {
    OwnedQueue()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvik-fuzz-queue-XXXXXX").string();
        FuzzCheck(mkdtemp(pattern.data()) != nullptr, "a runtime folder can be made");
        runtimeDir = pattern;
        setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        std::string name = TransferQueueName();
        FuzzCheck(DosCreateQueue(&queue, QUE_FIFO, name.c_str()) == NO_ERROR,
                  "the queue is created");
        std::string directory;
        std::string problem;
        FuzzCheck(QueueDirectory(false, &directory, &problem), "the queue folder is there");
        socketPath = QueueSocketPath(directory, name.c_str());
    }
    ~OwnedQueue()
    {
        DosCloseQueue(queue);
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir, ignored);
    }
    OwnedQueue(const OwnedQueue&) = delete;
    OwnedQueue& operator=(const OwnedQueue&) = delete;

    std::string runtimeDir;
    std::string socketPath;
    HQUEUE queue = 0;
};

int ConnectTo(const std::string& socketPath)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    FuzzCheck(fd >= 0, "a socket can be made");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    FuzzCheck(socketPath.size() < sizeof address.sun_path, "the socket path fits");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    FuzzCheck(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
              "the owner takes connections");
    return fd;
}

// One DCWW_NOWAIT read: true with the element, false when nothing is ready.
bool ReadOne(HQUEUE queue, QueueElement* element)
{
    REQUESTDATA request{};
    ULONG dataLength = 0;
    void* block = nullptr;
    BYTE priority = 0xEE;
    APIRET result = DosReadQueue(queue, &request, &dataLength, &block, QUE_FIRST_ELEMENT,
                                 DCWW_NOWAIT, &priority, NULLHANDLE);
    if (result == ERROR_QUE_EMPTY)
        return false;
    FuzzCheck(result == NO_ERROR, "a read yields an element or nothing");
    element->requestCode = request.ulData;
    element->dataLength = dataLength;
    element->priority = priority;
    element->pid = request.pid;
    element->hasBlock = block != nullptr;
    element->block.clear();
    if (block != nullptr) {
        ULONG size = 0;
        FuzzCheck(DosQueryMem(block, &size, nullptr) == NO_ERROR, "a delivered block is measured");
        FuzzCheck(size <= QueueBlockCap, "no delivered block is over the cap");
        const auto* bytes = static_cast<const std::uint8_t*>(block);
        element->block.assign(bytes, bytes + size);
        FuzzCheck(DosFreeMem(block) == NO_ERROR, "a delivered block is released");
    }
    return true;
}

}  // namespace

int FuzzQueueInput(const std::uint8_t* data, std::size_t size)
{
    static OwnedQueue owned;
    int descriptorsBefore = CountDescriptors();
    int fd = ConnectTo(owned.socketPath);
    std::size_t written = 0;
    bool hungUp = false;
    std::vector<QueueElement> delivered;
    int emptyRounds = 0;
    for (;;) {
        if (!hungUp && written < size) {
            ssize_t count = send(fd, data + written, size - written, MSG_NOSIGNAL);
            if (count > 0)
                written += static_cast<std::size_t>(count);
            else if (count < 0 && errno != EAGAIN && errno != EINTR)
                written = size;  // the owner dropped the connection already
        }
        if (!hungUp && written == size) {
            close(fd);
            hungUp = true;
        }
        QueueElement element;
        if (ReadOne(owned.queue, &element)) {
            delivered.push_back(std::move(element));
            emptyRounds = 0;
            continue;
        }
        if (hungUp && CountDescriptors() == descriptorsBefore)
            break;
        FuzzCheck(++emptyRounds < MostEmptyRounds,
                  "the owner drops a connection that hung up and releases its descriptor");
    }
    // Whatever the drop left to deliver, then nothing.
    QueueElement element;
    while (ReadOne(owned.queue, &element))
        delivered.push_back(std::move(element));

    std::vector<QueueElement> expected = ExpectedElements(data, size, static_cast<PID>(getpid()));
    FuzzCheck(delivered.size() == expected.size(),
              "the owner delivers every complete element and no cut one");
    for (std::size_t i = 0; i < expected.size(); ++i)
        FuzzCheck(delivered[i] == expected[i],
                  "each element is delivered as it was written, and an open file ends with code 6");
    FuzzCheck(QueryQueueBlockUsage().liveBytes == 0, "no queue block is left allocated");
    return 0;
}
