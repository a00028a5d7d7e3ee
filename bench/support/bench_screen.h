// Benchmark support: watching a program's window on the screen from outside,
// through XCB, as a person would see it. A look at a window reads a set of
// its rows from the screen (SampledRows rows spread over its height, and
// its last BottomRows rows) and reduces them to hashes, so that a look
// takes about a millisecond and can be repeated every few milliseconds
// while the program works. Two looks with the same hash show the same
// picture; the last look of a settled screen is the final picture, and the
// first look of the trailing run of equal looks is when it appeared.
//
// One ScreenWatch per thread; nothing here keeps state between calls but
// the connection.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr int SampledRows = 32;
constexpr int BottomRows = 4;

struct ScreenWatch {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    int width = 0;
    int height = 0;
};

// Connects to display; false when it does not answer.
bool OpenScreenWatch(ScreenWatch& watch, const std::string& display);
void CloseScreenWatch(ScreenWatch& watch);

struct Palette;
// A run's stage for the end-to-end benchmarks: a fresh run folder
// (MakeRunFolder with the program's name), the viewer's profile with
// palette, an Xvfb of screen made DISPLAY (kept in benchChildren) and the
// watch opened on it. Returns the run folder and the Xvfb's pid; fails the
// benchmark when any of them cannot be had.
struct WatchedScreen {
    std::string dir;
    pid_t xvfb;
};
WatchedScreen SetUpWatchedScreen(const char* program, const Palette& palette, const std::string& screen,
                               ScreenWatch& watch);

// The largest mapped top-level window of process pid (_NET_WM_PID), or,
// when no window names a process, whose WM_CLASS is windowClass; 0 when
// there is none.
xcb_window_t FindProgramWindow(ScreenWatch& watch, pid_t pid, const std::string& windowClass);

// _NET_WM_NAME, else WM_NAME; "" for a gone window.
std::string WindowTitle(ScreenWatch& watch, xcb_window_t window);

// What one look at a window saw.
struct ScreenLook {
    std::chrono::steady_clock::time_point at;
    bool seen = false;          // the window was there and could be read
    std::uint64_t whole = 0;    // hash of the sampled rows and the window's size
    std::uint64_t bottom = 0;   // hash of the last BottomRows rows
    bool bottomDark = true;     // every pel of the last rows is black
    int width = 0;              // the window's size on the screen
    int height = 0;
};

// Looks at window (0: sees nothing).
ScreenLook LookAtWindow(ScreenWatch& watch, xcb_window_t window);

// How long a screen stays the same, with the program idle, before it counts
// as settled.
constexpr auto SettleQuiet = std::chrono::milliseconds(400);
constexpr auto SettleIdle = std::chrono::milliseconds(300);
// Rest between two looks, so that the watching leaves the X server free for
// the program's paints.
constexpr auto LookPause = std::chrono::microseconds(500);

// What watching a program until its screen settled saw.
struct WatchRecord {
    std::vector<ScreenLook> looks;
    bool settled = false;
    // The looks' spacing: mean and largest gap.
    double meanGap() const;
    double largestGap() const;
    // The first look of the trailing run of looks equal to the last one:
    // when the final picture appeared. -1 when nothing was seen.
    long finalIndex() const;
};

// With ORVIK_BENCH_TRACE=1 in the environment, every change of the look is
// printed on stderr, with the time since the process's first trace, so
// that a figure can be followed look by look (TraceLine for the caller's
// own moments on the same time line).
//
// Looks at the window of process pid (found again whenever it is not there)
// until done() is true and, since then and since its last change, the
// screen has not changed for SettleQuiet and the process has used no clock
// tick of processor time for SettleIdle, or until timeLimit
// seconds have passed (settled is then false). windowClass as for
// FindProgramWindow.
WatchRecord WatchUntilSettled(ScreenWatch& watch, pid_t pid, const std::string& windowClass,
                              const std::function<bool()>& done, double timeLimit);

// Whether ORVIK_BENCH_TRACE=1 asks for the trace.
bool Tracing();
// One line of the trace at moment at, when tracing.
void TraceLine(std::chrono::steady_clock::time_point at, const std::string& text);

// The look intervals of every watch so far, as a line for the end of a
// table: the mean interval and the longest gap, the resolution of the
// screen figures.
std::string LookIntervals();
