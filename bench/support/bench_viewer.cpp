// Benchmark support: the figures, process statistics, perf, palette and
// queue helpers of bench_viewer.h. /proc is read anew on every call; perf is
// a child process of the caller's that the caller ends through
// FinishPerfFaults.
#include "bench/support/bench_viewer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "bench/support/bench_process.h"
#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "viewer/settings.h"
#include "viewer/viewer_state.h"

namespace {

// The time perf needs to attach to a process before it counts.
constexpr auto PerfAttachWait = std::chrono::milliseconds(300);
// Together with QueueWaitSteps this sets the limit of WaitForViewerQueue: 600 rests of 10 ms are 6
// s.
constexpr auto QueueWaitStep = std::chrono::milliseconds(10);
constexpr int QueueWaitSteps = 600;

// The palette setting of true colour in the profile record.
constexpr std::uint16_t TrueColourSetting = 260;

// PaletteNamed hands out pointers into this table, so they stay valid as long as the process runs.
const Palette palettes[] = {
    {"colour", CmdPmPalette, "x256"},
    {"grey", CmdMonoPalette, "x256"},
    {"true", TrueColourSetting, "x16777216"},
};

// The fields of /proc/PID/stat after the command's closing parenthesis,
// the first of them (the state) at index 0, the kernel's field 3.
std::vector<std::string> StatFields(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    // The command may itself hold spaces and parentheses, so the last ")" is the one that ends it.
    // "12 (a b) S 1 12" gives "S", "1", "12", which puts the kernel's field n at index n - 3. A
    // process that is gone gives no fields.
    std::size_t at = text.rfind(')');
    if (at == std::string::npos)
        return fields;
    std::size_t start = at + 2;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

}  // namespace

double Runs::min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }

double Runs::median() const
{
    if (values.empty())
        return 0;
    // Sorts a copy, so values keeps the order of the runs. Of 1, 2, 3 and 10 the median is 2.5,
    // the mean of the middle two.
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

std::string MinMedian(const Runs& runs, double scale, int width, int decimals)
{
    char pair[64] = "-";
    // Runs of 0.0123 and 0.015 s with scale 1e3 and one decimal give "12.3/15.0". The pair is
    // built first and padded as a whole, so that the lone "-" lines up in the same column.
    if (!runs.empty())
        std::snprintf(pair, sizeof pair, "%.*f/%.*f", decimals, runs.min() * scale, decimals, runs.median() * scale);
    char text[80];
    std::snprintf(text, sizeof text, "%*s", width, pair);
    return text;
}

std::string RatioMinMedian(const Runs& over, const Runs& under, int width)
{
    // Stays "-" when either side has no runs or a divisor is not above 0. The mins are divided by
    // each other and so are the medians; single runs are not paired.
    char pair[64] = "-";
    if (!over.empty() && !under.empty() && under.min() > 0 && under.median() > 0)
        std::snprintf(pair, sizeof pair, "%.2f/%.2f", over.min() / under.min(), over.median() / under.median());
    char text[80];
    std::snprintf(text, sizeof text, "%*s", width, pair);
    return text;
}

long ProcessTicks(pid_t pid)
{
    std::vector<std::string> fields = StatFields(pid);
    // utime and stime are the kernel's fields 14 and 15.
    if (fields.size() < 13)
        return -1;
    // Index 11 is field 14 and index 12 is field 15, which is why at least 13 fields are needed.
    return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

long MinorFaults(pid_t pid)
{
    std::vector<std::string> fields = StatFields(pid);
    // minflt is the kernel's field 10.
    if (fields.size() < 8)
        return -1;
    return std::atol(fields[7].c_str());
}

double ProcessCpu(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    double total = 0;
    bool found = false;
    // The first number in each thread's schedstat is its time on a processor in nanoseconds, so
    // 1500000000 adds 1.5 s. With the error argument a missing task folder gives an empty loop
    // instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(entry.path() / "schedstat");
        unsigned long long running = 0;
        if (schedstat >> running) {
            total += static_cast<double>(running) / 1e9;
            found = true;
        }
    }
    if (found)
        return total;
    // Reached only when no thread's run time could be read. Clock ticks are much coarser, commonly
    // 10 ms each.
    return static_cast<double>(ProcessTicks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long PeakResidentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

bool ResetPeakResident(pid_t pid)
{
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    // The stream buffers the "5", so a refusal by the kernel shows only once it is flushed;
    // without this the result would be true too early.
    clear.flush();
    return static_cast<bool>(clear);
}

bool PerfWorks()
{
    // Tries a real count on the command "true", since perf can be installed and still be refused
    // the counter. Only exit code 0 counts as working, and the answer is kept for the life of the
    // process.
    static const bool works = [] {
        SpawnFds fds;
        fds.stdoutFd = SpawnDevNull;
        fds.stderrFd = SpawnDevNull;
        pid_t perf = Spawn({"perf", "stat", "-e", "page-faults", "true"}, fds);
        return perf > 0 && WaitExit(perf) == 0;
    }();
    return works;
}

PerfFaults StartPerfFaults(pid_t pid, const std::string& folder)
{
    PerfFaults perf;
    if (!PerfWorks())
        return perf;
    // perf writes its figures to this file because both of its output streams go to /dev/null.
    perf.output = folder + "/perf-faults.csv";
    SpawnFds fds;
    fds.stdoutFd = SpawnDevNull;
    fds.stderrFd = SpawnDevNull;
    perf.perf = Spawn({"perf", "stat", "-x", ",", "-e", "page-faults", "-p", std::to_string(pid), "-o", perf.output},
                      fds);
    if (perf.perf > 0)
        std::this_thread::sleep_for(PerfAttachWait);
    return perf;
}

long FinishPerfFaults(PerfFaults& perf)
{
    if (perf.perf <= 0)
        return -1;
    // perf stat prints its figures when it is interrupted, and the wait makes sure the file is
    // complete before it is read. A stronger signal would end it without figures.
    kill(perf.perf, SIGINT);
    WaitExit(perf.perf);
    // Marks the count as taken, so a second call returns -1 and does not signal a process id that
    // may have been reused.
    perf.perf = -1;
    std::ifstream in(perf.output);
    std::string line;
    // A counted line begins with the number, as in "1234,,page-faults", and atol stops at the
    // comma. The digit test skips comment lines and "<not counted>".
    while (std::getline(in, line))
        if (line.find("page-faults") != std::string::npos && !line.empty() && line[0] >= '0' && line[0] <= '9')
            return std::atol(line.c_str());
    return -1;
}

const Palette* PaletteNamed(const std::string& name)
{
    for (const Palette& palette : palettes)
        if (name == palette.name)
            return &palette;
    // The other spellings map to names that are in the table, so this recursion goes one level
    // deep.
    if (name == "color" || name == "gray")
        return PaletteNamed(name == "color" ? "colour" : "grey");
    return nullptr;
}

bool WriteViewerSettings(const Palette& palette)
{
    BYTE record[SettingsRecordSize];
    // Both settings are stored low byte first: 260 becomes 4 and then 1.
    record[0] = static_cast<BYTE>(palette.setting & 0xFF);
    record[1] = static_cast<BYTE>(palette.setting >> 8);
    record[2] = static_cast<BYTE>(CmdRefreshNormal & 0xFF);
    record[3] = static_cast<BYTE>(CmdRefreshNormal >> 8);
    return PrfWriteProfileData(HINI_USERPROFILE, SettingsApplication, SettingsKey, record, SettingsRecordSize) !=
           FALSE;
}

bool WaitForViewerQueue(const std::string& runtime, pid_t viewer)
{
    std::string name = TransferQueueName();
    std::string lockPath = QueueLockPath(runtime + "/orvik", name.c_str());
    std::string socketPath = QueueSocketPath(runtime + "/orvik", name.c_str());
    for (int i = 0; i < QueueWaitSteps; ++i) {
        // Opened anew in each round, as the viewer may not have written it yet; a missing or empty
        // file leaves owner empty. The socket is asked for as well, so a lock taken before the
        // socket exists is not enough.
        std::ifstream lock(lockPath);
        std::string owner;
        lock >> owner;
        struct stat info {};
        if (owner == std::to_string(viewer) && stat(socketPath.c_str(), &info) == 0)
            return true;
        int status = 0;
        // WNOHANG makes this a mere question. When the viewer has ended, this call also collects
        // its exit status, so a later wait for the same process id finds nothing.
        if (waitpid(viewer, &status, WNOHANG) == viewer)
            return false;
        std::this_thread::sleep_for(QueueWaitStep);
    }
    return false;
}

std::string CommandLine(const std::string& command)
{
    std::string line;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        // At most 255 characters of the first line are kept. When nothing is printed, line stays
        // empty.
        if (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            line = buffer;
        pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::string MachineLoad()
{
    std::ifstream in("/proc/loadavg");
    // The zeros stand in the text when /proc/loadavg cannot be read.
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[96];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f on %ld processors", one, five, fifteen,
                  sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}
