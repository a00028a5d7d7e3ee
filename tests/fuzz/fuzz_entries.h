// The entry points of the fuzz targets. Each takes one input as libFuzzer
// hands it over and returns 0, or -1 for an input that is not worth keeping
// in a corpus (libFuzzer's convention). The libFuzzer programs call them
// from LLVMFuzzerTestOneInput (fuzz_main.cpp); the replay test of the
// ordinary builds calls them with the files of the corpora and of the
// regression folders. Each entry sets up what it needs on its first call
// and keeps it for the life of the process.
//
// A broken invariant ends the process through FuzzCheck: one line naming
// the invariant, then abort, which libFuzzer reports with the input and a
// test reports as a crash.
#pragma once

#include <cstddef>
#include <cstdint>

// The profile reader over arbitrary contents of profile.ini.
int FuzzProfileInput(const std::uint8_t* data, std::size_t size);

// The decode worker's path without windows: the input as the elements of
// one file transfer through the queue, the transfer stream, the byte
// source, the decoding run and the bitmap sink (the layout of the input is
// in worker_target.cpp).
int FuzzWorkerInput(const std::uint8_t* data, std::size_t size);

// The EXIF orientation parser over the data of one APP1 segment.
int FuzzExifInput(const std::uint8_t* data, std::size_t size);

// The queue owner's reading of one connection: the input as the whole byte
// stream of one sender that hangs up at its end.
int FuzzQueueInput(const std::uint8_t* data, std::size_t size);

// Prints "fuzz invariant broken: WHAT" and aborts unless condition holds.
void FuzzCheck(bool condition, const char* what);
