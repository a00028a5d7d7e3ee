// The libFuzzer side of one fuzz target: libFuzzer calls this for every
// input; ORVIK_FUZZ_ENTRY names the target's entry point (fuzz_entries.h).
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return ORVIK_FUZZ_ENTRY(data, size);
}
