// Benchmark support: what the end-to-end benchmarks share besides the screen
// watch. The figures of several runs (min and median), the processor time,
// page faults and peak memory of a process as /proc tells them, perf where
// it works, the palette the viewer is to use (written into its profile
// before it starts) and the viewer's queue coming up.
//
// Assumes the run folder of MakeRunFolder (bench_process.h): the profile
// and the queue are the benchmark's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The figures of one measure over several runs.
struct Runs {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    double min() const;
    double median() const;
    bool empty() const { return values.empty(); }
};

// "min/median" of a figure in milliseconds (scale 1e3) or as it is, in a
// field of width characters; "-" when there are no runs.
std::string MinMedian(const Runs& runs, double scale, int width, int decimals = 1);
// The ratios of two figures' mins and of their medians, "min/median".
std::string RatioMinMedian(const Runs& over, const Runs& under, int width);

// Processor time of all the process's threads so far, in seconds (their
// run times in /proc, or its clock ticks where those are missing).
double ProcessCpu(pid_t pid);
// The process's user and system time so far, in clock ticks; -1 when gone.
long ProcessTicks(pid_t pid);
// Minor page faults of the process so far (all its threads); -1 when gone.
long MinorFaults(pid_t pid);
// VmHWM, the peak resident memory, in KiB; -1 when gone.
long PeakResidentKib(pid_t pid);
// Starts the peak anew at the present resident memory (clear_refs 5);
// false when the kernel does not allow it.
bool ResetPeakResident(pid_t pid);

// perf stat counting the page faults of a running process, from the moment
// it is attached until Finish.
struct PerfFaults {
    pid_t perf = -1;
    std::string output;
};
// Whether perf stat -e page-faults works on this machine (asked once).
bool PerfWorks();
// Attaches perf to pid, its figures into a file in folder; perf = -1 when
// it could not start.
PerfFaults StartPerfFaults(pid_t pid, const std::string& folder);
// Ends perf and returns the faults it counted; -1 when it counted none.
long FinishPerfFaults(PerfFaults& perf);

// The palettes a benchmark runs the viewer with, as the profile stores
// them, and the colours the viewer's title shows for a picture of each.
struct Palette {
    const char* name;          // "colour", "grey", "true"
    std::uint16_t setting;     // the palette setting in the profile record
    const char* titleColours;  // the end of the title: "x256", "x16777216"
};
// The palette named on a command line; nullptr for an unknown name.
const Palette* PaletteNamed(const std::string& name);
// Writes the viewer's settings record (palette, refresh after every 4
// blocks) into the profile of the run folder; false when it cannot.
bool WriteViewerSettings(const Palette& palette);

// Waits (up to 6 s) until viewer owns the transfer queue below runtime:
// its process id in the lock file and the socket beside it. False when it
// ended or did not get there.
bool WaitForViewerQueue(const std::string& runtime, pid_t viewer);

// The first line of what the command prints, "" when it does not run.
std::string CommandLine(const std::string& command);
// The load averages and the processors, for the head of a table.
std::string MachineLoad();
