// Test support: a child's output pipe read on the caller's thread.
#include "tests/support/child_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

std::string Drain(int fd)
{
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}
