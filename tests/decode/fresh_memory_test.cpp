// MakePagesPresent: a fresh block's pages are present and writable once it
// returns (rows written into it fault no more), and what the block held
// is kept. Faults are counted with getrusage; the sanitizers' shadow
// memory faults on its own, so the count is only looked at without them.
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "decode/fresh_memory.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Mapping {
    explicit Mapping(std::size_t bytes)
        : size(bytes),
          area(static_cast<std::uint8_t*>(
              mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
    {
    }
    ~Mapping()
    {
        if (area != static_cast<std::uint8_t*>(MAP_FAILED))
            munmap(area, size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    std::size_t size;
    std::uint8_t* area;
};

constexpr std::size_t BlockBytes = std::size_t{16} << 20;

}  // namespace

TEST(FreshMemory, RowsWrittenAfterwardsTakeNoFaults)
{
    if (Sanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory faults on its own";
    // Offset by a few bytes, as an allocator's block is.
    Mapping mapping(BlockBytes + 4096);
    ASSERT_NE(mapping.area, MAP_FAILED);
    std::uint8_t* block = mapping.area + 48;
    MakePagesPresent(block, BlockBytes);
    long before = MinorFaults();
    std::memset(block, 0x5a, BlockBytes);
    long faults = MinorFaults() - before;
    EXPECT_LT(faults, static_cast<long>(BlockBytes / 4096 / 16)) << faults << " faults";
}

TEST(FreshMemory, KeepsWhatTheBlockHolds)
{
    Mapping mapping(BlockBytes);
    ASSERT_NE(mapping.area, MAP_FAILED);
    for (std::size_t at = 0; at < BlockBytes; at += 4096)
        mapping.area[at + at / 4096 % 4096] = static_cast<std::uint8_t>(at / 4096 + 1);
    MakePagesPresent(mapping.area, BlockBytes);
    for (std::size_t at = 0; at < BlockBytes; at += 4096)
        ASSERT_EQ(mapping.area[at + at / 4096 % 4096], static_cast<std::uint8_t>(at / 4096 + 1)) << at;
    // Small blocks and an empty call are left alone.
    MakePagesPresent(nullptr, BlockBytes);
    MakePagesPresent(mapping.area, 1000);
}
