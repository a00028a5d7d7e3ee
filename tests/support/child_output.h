// Test support: what a program that a test ran as a child left behind, and
// reading one of its output pipes to the end.
#pragma once

#include <string>

// A child's exit code (1000 + the signal when a signal ended it, -1 when it
// did not start) and its stdout and stderr.
struct Finished {
    int exitCode;
    std::string out;
    std::string err;
};

// Reads fd until end of file (or an error other than EINTR) and returns all
// it read; the caller closes fd.
std::string Drain(int fd);
