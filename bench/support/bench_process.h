// Benchmark support: starting the programs a benchmark measures (and the
// Xvfb it runs them on) as child processes, waiting for their exit, and the
// folder of one run that keeps them apart from the user's own. Assumes the
// caller's own descriptors are close-on-exec unless named in SpawnFds, and
// that the caller reaps every child it starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Values of a SpawnFds field besides a descriptor of the caller's.
constexpr int SpawnInherit = -1;  // the child shares the caller's descriptor
constexpr int SpawnDevNull = -2;  // the child gets /dev/null there

// Where a child's standard descriptors come from, and one descriptor of
// the caller's that the child keeps under the same number (the write end
// of Xvfb's -displayfd pipe, say).
struct SpawnFds {
    int stdinFd = SpawnInherit;
    int stdoutFd = SpawnInherit;
    int stderrFd = SpawnInherit;
    int keepFd = -1;
};

// Starts args[0], looked up in PATH, with args as its arguments and the
// caller's environment; returns its pid, or -1 when it could not start.
pid_t Spawn(const std::vector<std::string>& args, const SpawnFds& fds = {});

// Waits for the child's end: its exit code, or 128 + the signal that ended it.
int WaitExit(pid_t pid);

// An Xvfb that StartXvfb started, or why it did not start.
struct Xvfb {
    pid_t pid = -1;        // -1 when it could not be started at all
    std::string display;   // ":N", or "" when it did not start
    std::string failure;   // when display is "": what went wrong, in a phrase
};

// Starts Xvfb with one screen (e.g. "1920x1080x24") on a display number it
// picks itself, its messages in the file log, and waits until it takes
// clients there.
Xvfb StartXvfb(const std::string& screen, const std::string& log);

// Makes a fresh folder /tmp/PREFIX-XXXXXX for one run and points the
// programs the run starts at folders of their own in it: the queue below
// runtime/ (private to the user, as the viewer wants it), the profile in
// config/, and Qt at X11. Returns the folder, or "" when none could be made.
std::string MakeRunFolder(const std::string& prefix);

// Seconds from one moment to a later one.
double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// The long-lived children a benchmark started (its Xvfb, a viewer), in the
// order started; FailBenchmark ends them, the newest first, with SIGTERM.
extern std::vector<pid_t> benchChildren;

// Says "PROGRAM: message" on stderr, ends benchChildren and exits with 1.
[[noreturn]] void FailBenchmark(const char* program, const std::string& message);
