// FuzzCheck: how a fuzz target reports a broken invariant. Shared by the
// libFuzzer programs and the replay test.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_entries.h"

void FuzzCheck(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}
