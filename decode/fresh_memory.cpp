// Fresh memory made ready before the decoder's rows go into it; see
// fresh_memory.h. Linux only: madvise with MADV_HUGEPAGE and
// MADV_POPULATE_WRITE (5.14), each failure falling back quietly.
#include "decode/fresh_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

// Blocks below this are left to the allocator, whose small blocks come
// from pages that are in use already.
constexpr std::size_t PrefaultMinimumBytes = std::size_t{256} << 10;

std::size_t PageBytes()
{
    static const std::size_t bytes = [] {
        long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
    }();
    return bytes;
}

}  // namespace

void MakePagesPresent(void* area, std::size_t size)
{
    if (area == nullptr || size < PrefaultMinimumBytes)
        return;
    std::size_t page = PageBytes();
    auto* bytes = static_cast<std::uint8_t*>(area);
    auto start = reinterpret_cast<std::uintptr_t>(area);
    std::size_t lead = (page - start % page) % page;
    if (lead >= size)
        return;
    std::size_t length = (size - lead) / page * page;
    if (length == 0)
        return;
    std::uint8_t* pages = bytes + lead;
    (void)madvise(pages, length, MADV_HUGEPAGE);
    if (madvise(pages, length, MADV_POPULATE_WRITE) == 0)
        return;
    // An older kernel: one write a page, of the byte already there.
    for (std::size_t at = 0; at < length; at += page) {
        volatile std::uint8_t* byte = pages + at;
        *byte = *byte;
    }
}
