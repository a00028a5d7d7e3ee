// The transfer queue and the byte stream read from it on the decode worker.
// The stream state lives in ViewerState (blockData, blockLength,
// blockPosition, lastByte); only the worker touches it.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"

// What one read of the queue yields. ok is 0 when the read failed (the
// queue was closed) or, for a read that may not wait, when no element was
// ready (queueEmpty is true then); in both cases nothing else is
// meaningful. blockSize is the true size of dataBlock (0 without one);
// dataLength is the sender's word, which may differ from it.
struct TransferElement {
    ULONG requestCode;
    ULONG dataLength;
    std::uint8_t* dataBlock;
    ULONG blockSize;
    PID senderPid;
    BYTE priority;
    ULONG connection;  // the sender's connection, for replies
    ULONG fileNumber;  // the last file that connection announced
    bool ok;
    bool queueEmpty;
};

// Creates the viewer's queue and sets queueHandle; on failure queueHandle
// stays 0 and the result is DosCreateQueue's (ERROR_QUE_DUPLICATE while
// another viewer owns it), with the reason in QueryLastFailure.
APIRET CreateTransferQueue();
void CloseTransferQueue();
// Reads the next element; with DCWW_NOWAIT it returns at once, with
// queueEmpty set when none is ready.
TransferElement ReadElement(HQUEUE queue, BOOL wait = DCWW_WAIT);
// ReadElement that waits at most limit; queueEmpty is set when none came.
TransferElement ReadElementWithin(HQUEUE queue, std::chrono::milliseconds limit);
// Returns true when a file with the wanted code was announced, false when
// the queue was closed (the worker then ends its loop).
bool WaitForFile(HQUEUE queue, ULONG wantedCode);
int NextByte();
std::uint32_t ReadBlock(std::uint8_t* buffer, std::uint32_t count);

// Called on the worker when NextByte (and so ReadBlock) is about to wait in
// the queue for the next element of a file's data, because none has
// arrived; not while WaitForFile waits for a file. The decoding run uses it
// to hand what it has decoded to the dither before it sits idle. It must
// return, and must not read the stream. Null (the default) for none. Worker
// only.
void SetDataWaitHook(void (*hook)());

// Whether the stream can go on without waiting in the queue. True while the
// held block has bytes left and once the data has ended; otherwise the next
// element is asked for without waiting, and when one is ready the stream
// fetches it exactly as NextByte would (elements that are no data are
// discarded, the fetch is counted once in blockCounter, an end element ends
// the data) and the answer is true. False when nothing is ready yet: then
// nothing is counted, and the next NextByte fetches and counts as usual.
// Never waits.
bool DataWaiting();

// DataWaiting that waits up to limit for the next element when none is
// ready (telling the wait hook first, as NextByte does). False when none
// came in that time.
bool AwaitData(std::chrono::milliseconds limit);

// Data bytes of the announced file fetched so far (since WaitForFile).
std::uint64_t FileDataFetched();

// True when the last fetch of the stream found nothing ready and nothing
// is held: a caller about to wait need not look first. Never fetches.
bool StreamFoundNothing();

// True once NextByte has found the end of the data (until the next
// WaitForFile).
bool DataEnded();

// Stores up to count bytes of data that have already arrived, never
// waiting: the rest of the held block and of the elements that DataWaiting
// finds ready. Returns the number stored; 0 when nothing has arrived yet and
// when the data has ended.
std::uint32_t ReadArrivedBlock(std::uint8_t* buffer, std::uint32_t count);

// Replies to the sender of the file that the last WaitForFile announced
// with the viewer's verdict on it; nothing when that sender did not ask for
// replies or has gone. Never waits. Worker only.
void ReplyFileVerdict(const FileVerdict& verdict);

// Splits a path into base name and extension the way _splitpath does: a
// leading drive letter with its colon and everything up to the last '\' or
// '/' are dropped; the extension is the rest from its last '.' on. Each part
// is fitted into its buffer with a NUL: a base name that is too long is cut
// at a UTF-8 character boundary;
// an extension that is too long is cut and ends in '~', so that it never
// equals an extension that fits.
void SplitPath(const char* path, char* baseName, int baseNameSize, char* extension,
               int extensionSize);

// True once a read of the queue has failed (the queue was closed): the end
// of data that NextByte reports since then is no end of the file. Worker
// only.
bool TransferQueueClosed();

// True once CloseTransferQueue has been called, from any thread: the viewer
// is shutting down, and a run need not finish a picture whose data is all
// in. Any thread.
bool TransferQueueClosing();
