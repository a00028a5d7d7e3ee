// Test support for senders of files that are still being written: the
// writers that download programs are (a slow writer that closes at the end,
// a browser's .part renamed at the end, rsync's hidden temporary name, a
// file written ahead with zeros, a file truncated while it is followed, a
// writer that stalls), each writing a given JPEG file, and what a sender
// should make of each; and a look at a sender from outside through /proc
// (how far it has read a file, whether it has an inotify watch). The
// writers wait only for states, through the hooks the test gives them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/jpeg_fixtures.h"

enum class Writer {
    SlowCloses,     // the final name, growing, closed at the end (curl -O, wget, rz)
    PartRenamed,    // NAME.part, renamed to NAME while still open, then closed (a browser)
    RsyncRenamed,   // .NAME.XXXXXX, closed, then renamed to NAME (rsync)
    Preallocated,   // the whole size in zeros first, then filled in place, then closed
    Truncated,      // half written, then truncated to nothing while followed
    Stalls,         // half written, then nothing more while it stays open
};

// Every writer, for tables.
const std::vector<Writer>& AllWriters();
const char* WriterName(Writer writer);

// The name the writer writes under, for a file whose final name is name.
std::string WrittenName(Writer writer, const std::string& name);

// What a sender following the writer's file makes of it.
struct WriterOutcome {
    bool whole;            // sent whole (else: cut, after cutBytes)
    std::size_t cutBytes;  // for a cut file, the bytes sent before the cut
    std::string says;      // its line after "orvik-send: PATH: ", or empty for none
    int exitCode;          // of the sender, once it ended (a watch: once interrupted)
    std::vector<std::string> senderArgs;  // besides the mode's own
};
WriterOutcome OutcomeOf(Writer writer, const Bytes& jpeg);

// The states a writer waits for, given by the test.
struct WriterWaits {
    // The sender has read (and so sent) the first bytes of the file at path.
    std::function<void(const std::string& path, std::uint64_t bytes)> senderRead;
    // The sender said text on its standard error.
    std::function<void(const std::string& text)> senderSaid;
    // The sender has ended the file (a cut one is held open until then).
    std::function<void()> fileEnded;
};

// Writes jpeg as the writer does into folder, under the final name name.
// Returns false (with a failure recorded by GoogleTest) when a step failed.
bool RunWriter(Writer writer, const std::string& folder, const std::string& name,
               const Bytes& jpeg, const WriterWaits& waits);

// Where the cut writers stop: a little over half of the file, at a byte
// that is not zero (a follower holds zeros back while its writer is there).
std::size_t CutPoint(const Bytes& jpeg);

// How far process pid has read the file at path through a descriptor of
// its own; nothing while it has none open on it.
std::optional<std::uint64_t> ReadOffsetOf(pid_t pid, const std::string& path);

// True once process pid has an inotify watch set up.
bool HasInotifyWatch(pid_t pid);
