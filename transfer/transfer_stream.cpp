// The transfer queue and the byte stream that the decode worker reads from
// it. The stream state (blockData, blockLength, blockPosition, lastByte)
// and the announced file's name live in viewerState and are touched by the
// worker only; senderWindow and blockCounter are atomics shared with the
// window thread. Assumes that every block comes from DosReadQueue, so that
// DosQueryMem knows its true size: nothing is read outside a block, whatever
// data length its sender claimed.
//
// NextByte and ReadBlock wait in the queue read for data; DataWaiting and
// ReadArrivedBlock take only what is already there (DosReadQueue without
// waiting) and fetch through the same steps, so that a file's data elements
// are counted once each whichever way they were fetched.
#include "transfer/transfer_stream.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "viewer/shown_name.h"
#include "viewer/viewer_state.h"

namespace {

// Set by the first failed read of the queue. Atomic only so that readers on
// other threads (tests) stay well defined; the viewer reads on the worker.
std::atomic<bool> queueReadFailed{false};
// Set by CloseTransferQueue on the thread that shuts the viewer down.
std::atomic<bool> queueClosing{false};

void (*dataWaitHook)() = nullptr;

// Data bytes of the announced file fetched so far. Worker only.
std::uint64_t fileDataFetched = 0;
// The last fetch found nothing ready: a fetch that waits next need not
// look again before it tells the wait hook. Worker only.
bool foundNothing = false;

// How a fetch may wait: not at all, without end, or at most a time.
struct FetchWait {
    BOOL wait;
    std::chrono::milliseconds limit;  // negative: no limit
};
constexpr FetchWait FetchNoWait{DCWW_NOWAIT, std::chrono::milliseconds(-1)};
constexpr FetchWait FetchWaiting{DCWW_WAIT, std::chrono::milliseconds(-1)};

void ReleaseBlock(std::uint8_t* block)
{
    if (block != nullptr)
        DosFreeMem(block);
}

void ReleaseHeldBlock()
{
    ReleaseBlock(viewerState.blockData);
    viewerState.blockData = nullptr;
    viewerState.blockLength = 0;
    viewerState.blockPosition = 0;
}

// The path of a file announcement: the string at the block's start, or an
// empty path when there is no block or no NUL inside it.
const char* AnnouncedPath(const TransferElement& element)
{
    if (element.dataBlock == nullptr ||
        std::memchr(element.dataBlock, '\0', element.blockSize) == nullptr)
        return "";
    return reinterpret_cast<const char*>(element.dataBlock);
}

// A sender window element. A shorter or missing block changes nothing.
void NoteSenderWindow(const TransferElement& element)
{
    if (element.dataBlock == nullptr || element.blockSize < SenderWindowBlockSize)
        return;
    viewerState.senderWindow.store(static_cast<HWND>(SenderWindowOfBlock(element.dataBlock)));
}

// Copies count bytes of text into a buffer of size bytes with its NUL;
// false when they do not fit.
bool FitText(const char* text, std::size_t count, char* buffer, int size)
{
    if (size <= 0)
        return false;
    bool fits = count < static_cast<std::size_t>(size);
    if (!fits)
        count = static_cast<std::size_t>(size) - 1;
    std::memcpy(buffer, text, count);
    buffer[count] = '\0';
    return fits;
}

// What one fetch of the next data element found.
enum class Fetch {
    Data,    // blockData, blockLength and blockPosition are set
    Ended,   // the data ends here (end element, data element without a
             // block, closed queue)
    NotYet,  // a fetch that may not wait found no element ready
};

// Fetches the next data element for NextByte and DataWaiting, discarding
// the elements that carry no data of the file. A fetch that may not wait,
// or whose time is up, stops at the first read that finds the queue empty.
Fetch FetchDataBlock(FetchWait how)
{
    for (;;) {
        TransferElement element = how.limit.count() >= 0
                                      ? ReadElementWithin(viewerState.queueHandle, how.limit)
                                      : ReadElement(viewerState.queueHandle, how.wait);
        foundNothing = element.queueEmpty;
        if (element.queueEmpty)
            return Fetch::NotYet;
        if (!element.ok)
            return Fetch::Ended;
        switch (element.requestCode) {
        case ReqData:
            if (element.dataBlock == nullptr)
                return Fetch::Ended;
            if (element.dataLength == 0 || element.blockSize == 0) {
                // Nothing to deliver: passed over within the same fetch.
                ReleaseBlock(element.dataBlock);
                continue;
            }
            viewerState.blockData = element.dataBlock;
            viewerState.blockLength = static_cast<std::int32_t>(
                element.dataLength < element.blockSize ? element.dataLength : element.blockSize);
            viewerState.blockPosition = 0;
            fileDataFetched += static_cast<std::uint64_t>(viewerState.blockLength);
            return Fetch::Data;
        case ReqEnd6:
        case ReqEnd7:
            // A block on an end element is no data of the file.
            ReleaseBlock(element.dataBlock);
            return Fetch::Ended;
        default:
            ReleaseBlock(element.dataBlock);
            continue;
        }
    }
}

bool HeldBytesLeft()
{
    return viewerState.blockData != nullptr &&
           viewerState.blockPosition < viewerState.blockLength;
}

// FetchDataBlock that waits (without end, or at most how.limit), with the
// wait hook told first when the fetch would wait: an element that is ready
// is taken without waiting, exactly as the waiting read would take it.
Fetch FetchDataBlockWaiting(FetchWait how = FetchWaiting)
{
    if (dataWaitHook == nullptr)
        return FetchDataBlock(how);
    if (!foundNothing) {
        Fetch found = FetchDataBlock(FetchNoWait);
        if (found != Fetch::NotYet)
            return found;
    }
    dataWaitHook();
    return FetchDataBlock(how);
}

}  // namespace

APIRET CreateTransferQueue()
{
    std::string name = TransferQueueName();
    HQUEUE queue = NULLHANDLE;
    APIRET result = DosCreateQueue(&queue, QUE_FIFO, name.c_str());
    if (result == NO_ERROR) {
        viewerState.queueHandle = queue;
        queueClosing = false;
    }
    return result;
}

void CloseTransferQueue()
{
    queueClosing = true;
    // queueHandle keeps its value: the worker may be reading it, and its
    // read of the closed queue fails.
    DosCloseQueue(viewerState.queueHandle);
}

namespace {

// What ReadElement and ReadElementWithin make of one read's outcome.
TransferElement ReadOutcome(APIRET result, bool emptyAllowed, const REQUESTDATA& request,
                            ULONG dataLength, void* block, BYTE priority)
{
    TransferElement element{};
    if (result == ERROR_QUE_EMPTY && emptyAllowed) {
        element.queueEmpty = true;
        return element;
    }
    if (result != NO_ERROR) {
        queueReadFailed = true;
        return element;
    }
    element.requestCode = request.ulData;
    element.dataLength = dataLength;
    element.dataBlock = static_cast<std::uint8_t*>(block);
    if (block != nullptr && DosQueryMem(block, &element.blockSize, nullptr) != NO_ERROR)
        element.blockSize = 0;
    element.senderPid = request.pid;
    element.priority = priority;
    element.connection = request.connection;
    element.fileNumber = request.fileNumber;
    element.ok = true;
    return element;
}

}  // namespace

TransferElement ReadElement(HQUEUE queue, BOOL wait)
{
    REQUESTDATA request{};
    ULONG dataLength = 0;
    void* block = nullptr;
    BYTE priority = 0;
    APIRET result = DosReadQueue(queue, &request, &dataLength, &block, QUE_FIRST_ELEMENT, wait,
                                 &priority, NULLHANDLE);
    return ReadOutcome(result, wait == DCWW_NOWAIT, request, dataLength, block, priority);
}

TransferElement ReadElementWithin(HQUEUE queue, std::chrono::milliseconds limit)
{
    REQUESTDATA request{};
    ULONG dataLength = 0;
    void* block = nullptr;
    BYTE priority = 0;
    APIRET result = ReadQueueWithin(queue, &request, &dataLength, &block, &priority, limit);
    return ReadOutcome(result, true, request, dataLength, block, priority);
}

bool TransferQueueClosed() { return queueReadFailed; }

bool TransferQueueClosing() { return queueClosing; }

void SetDataWaitHook(void (*hook)()) { dataWaitHook = hook; }

bool WaitForFile(HQUEUE queue, ULONG wantedCode)
{
    viewerState.blockLength = 0;
    viewerState.blockPosition = 0;
    viewerState.lastByte = 0;
    ReleaseHeldBlock();
    fileDataFetched = 0;
    foundNothing = false;
    for (;;) {
        TransferElement element = ReadElement(queue);
        if (!element.ok)
            return false;
        if (element.requestCode == ReqSenderWindow ||
            (element.requestCode == ReqSenderWindowIfNone && viewerState.senderWindow.load() == 0))
            NoteSenderWindow(element);
        if (element.requestCode != wantedCode) {
            ReleaseBlock(element.dataBlock);
            continue;
        }
        viewerState.blockData = element.dataBlock;
        viewerState.fileConnection = element.connection;
        viewerState.fileNumber = element.fileNumber;
        if (element.requestCode == ReqFileStart)
            SplitPath(AnnouncedPath(element), viewerState.fileBaseName, FileBaseNameSize,
                      viewerState.fileExtension, FileExtensionSize);
        return true;
    }
}

int NextByte()
{
    if (viewerState.lastByte == -1)
        return -1;
    if (!HeldBytesLeft()) {
        viewerState.blockCounter.fetch_add(1);
        ReleaseHeldBlock();
        if (FetchDataBlockWaiting() != Fetch::Data) {
            viewerState.lastByte = -1;
            return -1;
        }
    }
    viewerState.lastByte = viewerState.blockData[viewerState.blockPosition];
    viewerState.blockPosition += 1;
    return viewerState.lastByte;
}

std::uint32_t ReadBlock(std::uint8_t* buffer, std::uint32_t count)
{
    std::uint32_t stored = 0;
    while (stored < count) {
        // Bytes left in the held block go over in one copy; the outcome is
        // that of calling NextByte for each of them.
        if (viewerState.lastByte != -1 && HeldBytesLeft()) {
            std::uint32_t left =
                static_cast<std::uint32_t>(viewerState.blockLength - viewerState.blockPosition);
            std::uint32_t take = left < count - stored ? left : count - stored;
            std::memcpy(buffer + stored, viewerState.blockData + viewerState.blockPosition, take);
            viewerState.blockPosition += static_cast<std::int32_t>(take);
            stored += take;
            viewerState.lastByte = buffer[stored - 1];
            continue;
        }
        int next = NextByte();
        if (next == -1)
            break;
        buffer[stored++] = static_cast<std::uint8_t>(next);
    }
    return stored;
}

namespace {

// DataWaiting and AwaitData: a fetch as NextByte's, that waits as told.
bool FetchIfReady(FetchWait how)
{
    if (viewerState.lastByte == -1 || HeldBytesLeft())
        return true;
    ReleaseHeldBlock();
    Fetch found = how.wait == DCWW_NOWAIT ? FetchDataBlock(how) : FetchDataBlockWaiting(how);
    if (found == Fetch::NotYet)
        return false;
    viewerState.blockCounter.fetch_add(1);
    if (found == Fetch::Ended)
        viewerState.lastByte = -1;
    return true;
}

}  // namespace

bool DataWaiting() { return FetchIfReady(FetchNoWait); }

bool AwaitData(std::chrono::milliseconds limit)
{
    return FetchIfReady({DCWW_WAIT, std::max(limit, std::chrono::milliseconds(0))});
}

std::uint64_t FileDataFetched() { return fileDataFetched; }

bool DataEnded() { return viewerState.lastByte == -1; }

bool StreamFoundNothing() { return foundNothing && viewerState.lastByte != -1 && !HeldBytesLeft(); }

void ReplyFileVerdict(const FileVerdict& verdict)
{
    std::vector<std::uint8_t> block = VerdictBlock(verdict);
    DosReplyQueue(viewerState.queueHandle, viewerState.fileConnection, ReplyVerdict,
                  viewerState.fileNumber, block.data(), static_cast<ULONG>(block.size()));
}

std::uint32_t ReadArrivedBlock(std::uint8_t* buffer, std::uint32_t count)
{
    std::uint32_t stored = 0;
    while (stored < count && viewerState.lastByte != -1 && DataWaiting() && HeldBytesLeft()) {
        // Within the held block ReadBlock never fetches, so never waits.
        std::uint32_t left =
            static_cast<std::uint32_t>(viewerState.blockLength - viewerState.blockPosition);
        stored += ReadBlock(buffer + stored, left < count - stored ? left : count - stored);
    }
    return stored;
}

void SplitPath(const char* path, char* baseName, int baseNameSize, char* extension,
               int extensionSize)
{
    const char* rest = path;
    if (std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':')
        rest += 2;
    for (const char* p = rest; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/')
            rest = p + 1;
    const char* dot = std::strrchr(rest, '.');
    std::size_t baseLength = dot != nullptr ? static_cast<std::size_t>(dot - rest) : std::strlen(rest);
    // A base name that is too long is cut at a character boundary.
    if (baseNameSize > 0 && baseLength >= static_cast<std::size_t>(baseNameSize))
        baseLength = Utf8CutLength(rest, baseLength, static_cast<std::size_t>(baseNameSize) - 1);
    FitText(rest, baseLength, baseName, baseNameSize);
    const char* ext = dot != nullptr ? dot : "";
    if (!FitText(ext, std::strlen(ext), extension, extensionSize) && extensionSize > 1) {
        // A cut extension ends in '~', so it can never pass for another
        // (".jpg" included) that fits whole.
        extension[extensionSize - 2] = '~';
    }
}
