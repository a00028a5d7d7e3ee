// Element blocks of the queue service. Each block is a heap allocation with
// a 16-byte prefix in front of the bytes the reader sees, holding the
// block's size, which DosQueryMem reports, and a marker that DosFreeMem and
// DosQueryMem check as a cheap guard. The bytes of live blocks are counted,
// for the seam that tests read. Assumes that callers pass either null or a
// live pointer that DosReadQueue yielded.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/pmseam.h"
#include "platform/queue_internal.h"

namespace {

constexpr ULONG BlockMarker = 0x4B425130;
constexpr ULONG FreedMarker = 0x44455246;

struct BlockPrefix {
    ULONG marker;
    ULONG size;
    ULONG spare[2];
};
static_assert(sizeof(BlockPrefix) == 16);

std::atomic<HQUEUE> nextQueueHandle{1};
std::atomic<std::size_t> liveBlockBytes{0};
std::atomic<std::size_t> peakBlockBytes{0};

void CountAllocated(std::size_t size)
{
    std::size_t live = liveBlockBytes.fetch_add(size) + size;
    std::size_t peak = peakBlockBytes.load();
    while (live > peak && !peakBlockBytes.compare_exchange_weak(peak, live)) {
    }
}

BlockPrefix* PrefixOf(const void* block)
{
    return reinterpret_cast<BlockPrefix*>(
        const_cast<BYTE*>(static_cast<const BYTE*>(block)) - sizeof(BlockPrefix));
}

}  // namespace

HQUEUE NewQueueHandle()
{
    HQUEUE handle = nextQueueHandle.fetch_add(1);
    if (handle == NULLHANDLE)
        handle = nextQueueHandle.fetch_add(1);
    return handle;
}

BYTE* AllocateQueueBlock(ULONG size)
{
    void* memory = std::malloc(sizeof(BlockPrefix) + size);
    if (memory == nullptr)
        return nullptr;
    auto* prefix = static_cast<BlockPrefix*>(memory);
    prefix->marker = BlockMarker;
    prefix->size = size;
    prefix->spare[0] = 0;
    prefix->spare[1] = 0;
    CountAllocated(size);
    return static_cast<BYTE*>(memory) + sizeof(BlockPrefix);
}

APIRET DosFreeMem(void* block)
{
    if (block == nullptr)
        return ERROR_INVALID_ADDRESS;
    BlockPrefix* prefix = PrefixOf(block);
    if (prefix->marker != BlockMarker)
        return ERROR_INVALID_ADDRESS;
    prefix->marker = FreedMarker;
    liveBlockBytes.fetch_sub(prefix->size);
    std::free(prefix);
    return NO_ERROR;
}

APIRET DosQueryMem(const void* block, ULONG* size, ULONG* flags)
{
    if (block == nullptr || size == nullptr)
        return ERROR_INVALID_ADDRESS;
    const BlockPrefix* prefix = PrefixOf(block);
    if (prefix->marker != BlockMarker)
        return ERROR_INVALID_ADDRESS;
    *size = prefix->size;
    if (flags != nullptr)
        *flags = PAG_READ | PAG_WRITE | PAG_COMMIT;
    return NO_ERROR;
}

QueueBlockUsage QueryQueueBlockUsage() { return {liveBlockBytes.load(), peakBlockBytes.load()}; }

void ResetQueueBlockPeak() { peakBlockBytes.store(liveBlockBytes.load()); }
