// End-to-end benchmark of a running viewer on big pictures. It starts its
// own Xvfb (1920x1080x24) and orvik-view on it, with a runtime and a config
// folder of its own (the palette chosen in the viewer's profile), and sends
// photo-like pictures (bench_photo.h) of 1, 4, 15 and 59 megapixels with
// orvik-send, against feh started cold on the same file on the same Xvfb and
// a plain djpeg decode, interleaved in every round. Each program is watched
// from outside through its window on the screen (bench_screen.h): its time
// is from its start to the first look that shows its final picture.
//
// Figures per picture, min and median of the rounds:
//   1K, 64K  a running viewer: orvik-send started to the final picture,
//            with 1 KiB data elements (orvik-send's default) and 64 KiB;
//   feh      feh FILE started, with no feh running, to its final picture;
//   djpeg    djpeg FILE > /dev/null as a process (a plain decode: the
//            floor);
//   tail     orvik-send's exit with --no-wait (the viewer has read the
//            file's end) to the final picture, 1 KiB elements;
//   cpu      the viewer's processor time (all its threads) for the 1 KiB
//            send, from its start until the viewer is idle again;
//   faults   the viewer's page faults over that send per megapixel, from
//            /proc (minflt); and over the first send of the size (a bigger
//            picture than the viewer showed before, so its buffer is on
//            fresh pages), not timed, counted by perf stat -e page-faults
//            where perf works and from /proc; beside them the pages of the
//            picture buffer per megapixel, which a buffer written once on
//            fresh pages faults at the least. (Later pictures of the same
//            size may get the memory of the one before, already faulted
//            in, from the allocator: none at all then.)
//   peak     the viewer's VmHWM during the send (the peak started anew at
//            the send's start), against the picture buffer's size.
// Then the viewer's idle processor time in one-second windows, waiting for
// its first picture and showing its last one, and the screen's look
// interval (the resolution of every screen figure).
//
// Usage: orvik-bench-e2e [--rounds N] [--palette colour|grey|true]
//                        [--sizes LIST] [--idle-seconds N] [--viewer PATH] [--send PATH]
//   --rounds   rounds per figure (default 5)
//   --palette  the viewer's palette (default colour); true is the true-colour
//              setting, skipped with a message by a viewer whose title does
//              not show 16777216 colours
//   --sizes    comma list of 1, 4, 15, 59 (megapixels; default all)
//   --idle-seconds  length of each idle measure (default 5)
//   --viewer, --send  other builds of the programs, to compare builds on
//              the same machine with the same benchmark
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_photo.h"
#include "bench/support/bench_process.h"
#include "bench/support/bench_screen.h"
#include "bench/support/bench_viewer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string viewerProgram = ORVIK_BINARY_DIR "/orvik-view";
std::string sendProgram = ORVIK_BINARY_DIR "/orvik-send";

const char* const ScreenSize = "1920x1080x24";
constexpr double SendTimeLimit = 120;
constexpr double FehTimeLimit = 60;
constexpr auto IdleWindow = std::chrono::seconds(1);
constexpr double PagesPerMegapixel = 1e6 / 4096;


[[noreturn]] void Fail(const std::string& message) { FailBenchmark("orvik-bench-e2e", message); }

pid_t SpawnOrFail(const std::vector<std::string>& args, const SpawnFds& fds = {})
{
    pid_t pid = Spawn(args, fds);
    if (pid < 0)
        Fail("cannot start " + args[0]);
    return pid;
}

struct Sent {
    double total;  // orvik-send started to the final picture
    double tail;   // orvik-send's exit to the final picture
    double cpu;    // the viewer's processor time from the start until idle
    long faults;   // the viewer's minor faults over the same span
    long peakKib;  // the viewer's VmHWM over the same span
    long perf;     // perf's page faults, -1 without perf
};

// Sends file with orvik-send (extra options first) and watches the viewer's
// window until it has settled.
Sent SendAndWatch(ScreenWatch& screen, pid_t viewer, const std::string& watchedPid, const std::string& file,
                  const std::vector<std::string>& options, bool countWithPerf, const std::string& dir)
{
    std::vector<std::string> args = {sendProgram, "--quiet", "--no-wait", "--window-pid", watchedPid};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    ResetPeakResident(viewer);
    PerfFaults perf;
    if (countWithPerf)
        perf = StartPerfFaults(viewer, dir);
    long faultsBefore = MinorFaults(viewer);
    double cpuBefore = ProcessCpu(viewer);
    std::atomic<bool> senderDone{false};
    Clock::time_point senderEnd;
    int senderExit = 0;
    Clock::time_point start = Clock::now();
    pid_t sender = SpawnOrFail(args);
    std::thread reaper([&] {
        senderExit = WaitExit(sender);
        senderEnd = Clock::now();
        senderDone = true;
    });
    WatchRecord record = WatchUntilSettled(screen, viewer, "", [&] { return senderDone.load(); }, SendTimeLimit);
    reaper.join();
    Sent sent;
    sent.cpu = ProcessCpu(viewer) - cpuBefore;
    sent.faults = MinorFaults(viewer) - faultsBefore;
    sent.peakKib = PeakResidentKib(viewer);
    sent.perf = countWithPerf ? FinishPerfFaults(perf) : -1;
    if (senderExit != 0)
        Fail("orvik-send exited with " + std::to_string(senderExit) + " for " + file);
    if (!record.settled)
        Fail("the viewer's window did not settle within " + std::to_string(SendTimeLimit) + " s");
    Clock::time_point finished = record.looks[static_cast<std::size_t>(record.finalIndex())].at;
    sent.total = SecondsBetween(start, finished);
    sent.tail = SecondsBetween(senderEnd, finished);
    return sent;
}

// feh FILE on the same screen, cold: its start to its final picture.
double RunFeh(ScreenWatch& screen, const std::string& file)
{
    SpawnFds fds;
    fds.stdoutFd = SpawnDevNull;
    fds.stderrFd = SpawnDevNull;
    Clock::time_point start = Clock::now();
    pid_t feh = SpawnOrFail({"feh", file}, fds);
    WatchRecord record = WatchUntilSettled(screen, feh, "feh", [] { return true; }, FehTimeLimit);
    kill(feh, SIGTERM);
    WaitExit(feh);
    if (!record.settled || record.finalIndex() < 0)
        Fail("feh's window did not settle");
    return SecondsBetween(start, record.looks[static_cast<std::size_t>(record.finalIndex())].at);
}

// A plain djpeg decode of file as a process, its output to /dev/null.
double RunDjpeg(const std::string& file)
{
    SpawnFds fds;
    fds.stdoutFd = SpawnDevNull;
    Clock::time_point start = Clock::now();
    pid_t pid = SpawnOrFail({"djpeg", file}, fds);
    int exit = WaitExit(pid);
    if (exit != 0)
        Fail("djpeg failed on " + file);
    return SecondsBetween(start, Clock::now());
}

// The viewer's processor time in idle windows of IdleWindow, as a
// percentage of one processor.
Runs IdleCpu(pid_t viewer, int seconds)
{
    Runs percent;
    for (int i = 0; i < seconds; ++i) {
        double before = ProcessCpu(viewer);
        Clock::time_point from = Clock::now();
        std::this_thread::sleep_for(IdleWindow);
        percent.add(100 * (ProcessCpu(viewer) - before) / SecondsBetween(from, Clock::now()));
    }
    return percent;
}

struct Options {
    int rounds = 5;
    const Palette* palette = PaletteNamed("colour");
    std::vector<PhotoSize> sizes = {Photo1Mp, Photo4Mp, Photo15Mp, Photo59Mp};
    int idleSeconds = 5;
};

[[noreturn]] void Usage()
{
    std::fprintf(stderr,
                 "usage: orvik-bench-e2e [--rounds N] [--palette colour|grey|true] [--sizes LIST]\n"
                 "                       [--idle-seconds N] [--viewer PATH] [--send PATH]\n"
                 "  LIST: comma list of 1, 4, 15, 59 (megapixels)\n");
    std::exit(2);
}

std::vector<PhotoSize> ParseSizes(const std::string& list)
{
    std::vector<PhotoSize> sizes;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, comma - at);
        if (item == "1")
            sizes.push_back(Photo1Mp);
        else if (item == "4")
            sizes.push_back(Photo4Mp);
        else if (item == "15")
            sizes.push_back(Photo15Mp);
        else if (item == "59")
            sizes.push_back(Photo59Mp);
        else
            Usage();
        at = comma + 1;
    }
    return sizes;
}

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            Usage();
        std::string value = argv[++i];
        if (option == "--rounds")
            options.rounds = std::max(1, std::atoi(value.c_str()));
        else if (option == "--palette" && PaletteNamed(value) != nullptr)
            options.palette = PaletteNamed(value);
        else if (option == "--sizes")
            options.sizes = ParseSizes(value);
        else if (option == "--idle-seconds")
            options.idleSeconds = std::max(1, std::atoi(value.c_str()));
        else if (option == "--viewer")
            viewerProgram = value;
        else if (option == "--send")
            sendProgram = value;
        else
            Usage();
    }
    return options;
}

struct SizeFigures {
    Runs block1K, block64K, feh, djpeg, tail, cpu, faults, peakMib;
    long firstPerf = -1;
    long firstFaults = -1;
};

void EndViewer(pid_t watched, pid_t viewer)
{
    kill(watched, SIGTERM);
    WaitExit(watched);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(viewer, &status, WNOHANG) == viewer)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "orvik-bench-e2e: the viewer did not close after its sender's process ended\n");
    kill(viewer, SIGKILL);
    WaitExit(viewer);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = ParseOptions(argc, argv);
    ScreenWatch screen;
    WatchedScreen stage = SetUpWatchedScreen("orvik-bench-e2e", *options.palette, ScreenSize, screen);
    const std::string& dir = stage.dir;
    std::string runtime = dir + "/runtime";

    // Every send names this process as the sender's window; ending it
    // closes the viewer at its next tick, the way a user's terminal does.
    pid_t watched = SpawnOrFail({"sleep", "100000"});
    benchChildren.push_back(watched);
    std::string watchedPid = std::to_string(watched);
    pid_t viewer = SpawnOrFail({viewerProgram});
    benchChildren.push_back(viewer);
    if (!WaitForViewerQueue(runtime, viewer))
        Fail("orvik-view did not create its queue");

    std::printf("orvik-bench-e2e: screen %s, palette %s, %d rounds, figures min/median; %s\n", ScreenSize,
                options.palette->name, options.rounds, MachineLoad().c_str());
    std::printf("pictures (photo-like, quality %d, 4:2:0; two of each size, sent in turn):\n", PhotoQuality);
    std::vector<std::vector<std::string>> files;
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        const PhotoSize& size = options.sizes[s];
        files.emplace_back();
        for (std::uint32_t seed = 1; seed <= 2; ++seed) {
            std::vector<std::uint8_t> jpeg = MakePhoto(size.width, size.height, seed);
            std::string file = dir + "/photo" + std::to_string(s) + "-" + std::to_string(seed) + ".jpg";
            if (!WriteBytes(file, jpeg))
                Fail("cannot write " + file);
            files.back().push_back(file);
            std::printf("  %-6s %5dx%-5d seed %u: %9zu bytes, %.2f bits per pel\n", size.name, size.width,
                        size.height, seed, jpeg.size(), BitsPerPel(jpeg.size(), size.width, size.height));
        }
    }
    std::fflush(stdout);

    Runs idleWaiting = IdleCpu(viewer, options.idleSeconds);

    // The palette: the first picture's title shows its colours.
    SendAndWatch(screen, viewer, watchedPid, files[0][1], {}, false, dir);
    std::string title = WindowTitle(screen, FindProgramWindow(screen, viewer, ""));
    std::string colours = options.palette->titleColours;
    bool titled = title.size() >= colours.size() && title.find(colours + " ") != std::string::npos;
    if (!titled) {
        std::printf("palette %s skipped: the viewer's title \"%s\" does not show %s colours\n", options.palette->name,
                    title.c_str(), colours.c_str() + 1);
        EndViewer(watched, viewer);
        kill(stage.xvfb, SIGTERM);
        WaitExit(stage.xvfb);
        std::filesystem::remove_all(dir);
        return 0;
    }

    bool perf = PerfWorks();
    std::vector<SizeFigures> figures(options.sizes.size());
    int sends = 0;
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        SizeFigures& f = figures[s];
        RunDjpeg(files[s][0]);  // the page cache
        RunDjpeg(files[s][1]);
        Sent first = SendAndWatch(screen, viewer, watchedPid, files[s][sends++ % 2], {}, perf, dir);
        f.firstPerf = first.perf;
        f.firstFaults = first.faults;
        for (int round = 0; round < options.rounds; ++round) {
            Sent one = SendAndWatch(screen, viewer, watchedPid, files[s][sends++ % 2], {"--block", "1K"}, false, dir);
            f.block1K.add(one.total);
            f.tail.add(one.tail);
            f.cpu.add(one.cpu);
            f.faults.add(static_cast<double>(one.faults));
            f.peakMib.add(static_cast<double>(one.peakKib) / 1024);
            f.block64K.add(
                SendAndWatch(screen, viewer, watchedPid, files[s][sends++ % 2], {"--block", "64K"}, false, dir).total);
            f.feh.add(RunFeh(screen, files[s][round % 2]));
            f.djpeg.add(RunDjpeg(files[s][round % 2]));
        }
        std::fprintf(stderr, "orvik-bench-e2e: %s done\n", options.sizes[s].name);
    }
    Runs idleShowing = IdleCpu(viewer, options.idleSeconds);

    std::printf("\nfinal picture on the screen, ms from the start (running viewer: of orvik-send)\n");
    std::printf("  %-6s %8s %5s %15s %15s %15s %15s %11s %11s %11s %15s\n", "size", "KiB", "b/pel", "viewer 1K",
                "viewer 64K", "feh cold", "djpeg", "1K/djpeg", "1K/feh", "64K/djpeg", "tail 1K");
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        const PhotoSize& size = options.sizes[s];
        const SizeFigures& f = figures[s];
        auto bytes = std::filesystem::file_size(files[s][0]);
        std::printf("  %-6s %8ju %5.2f %15s %15s %15s %15s %11s %11s %11s %15s\n", size.name,
                    static_cast<std::uintmax_t>(bytes / 1024), BitsPerPel(bytes, size.width, size.height),
                    MinMedian(f.block1K, 1e3, 15).c_str(), MinMedian(f.block64K, 1e3, 15).c_str(),
                    MinMedian(f.feh, 1e3, 15).c_str(), MinMedian(f.djpeg, 1e3, 15).c_str(),
                    RatioMinMedian(f.block1K, f.djpeg, 11).c_str(), RatioMinMedian(f.block1K, f.feh, 11).c_str(),
                    RatioMinMedian(f.block64K, f.djpeg, 11).c_str(), MinMedian(f.tail, 1e3, 15).c_str());
    }
    std::printf("goals: 1K/djpeg <= 1.3 at 15 and 59 MP\n");

    std::printf("\nthe viewer per picture (1 KiB elements): processor time, page faults per megapixel\n"
                "(first: the first picture of the size, perf stat -e page-faults%s and /proc minflt;\n"
                "then the timed sends, /proc) against the picture buffer's pages per megapixel (%.0f a byte a pel),\n"
                "peak resident memory (VmHWM) against the picture buffer\n",
                perf ? "" : " (perf does not work here)", PagesPerMegapixel);
    std::printf("  %-6s %15s %9s %9s %13s %11s %15s %9s\n", "size", "cpu ms", "1st perf", "1st /proc", "minflt/MP",
                "/buf pages", "VmHWM MiB", "buf MiB");
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        const PhotoSize& size = options.sizes[s];
        const SizeFigures& f = figures[s];
        double megapixels = static_cast<double>(size.width) * size.height / 1e6;
        // True colour takes four bytes a pel, the palettes one (rows of a
        // multiple of 4 pels).
        bool trueColour = options.palette->setting == 260;
        double pelBytes = trueColour ? 4 : 1;
        double rowPels = trueColour ? size.width : static_cast<double>((size.width + 3) / 4 * 4);
        double bufferMib = pelBytes * rowPels * size.height / (1024.0 * 1024);
        Runs pages;
        pages.add(PagesPerMegapixel * pelBytes * megapixels);
        std::printf("  %-6s %15s %9.0f %9.0f %13s %11s %15s %9.1f\n", size.name, MinMedian(f.cpu, 1e3, 15).c_str(),
                    static_cast<double>(f.firstPerf) / megapixels, static_cast<double>(f.firstFaults) / megapixels,
                    MinMedian(f.faults, 1 / megapixels, 13, 0).c_str(), RatioMinMedian(f.faults, pages, 11).c_str(),
                    MinMedian(f.peakMib, 1, 15).c_str(), bufferMib);
    }
    std::printf("goal: no faults on the rows' path\n");
    std::printf("\nidle viewer, %% of one processor per second: waiting %s, showing its last picture %s\n",
                MinMedian(idleWaiting, 1, 13, 2).c_str(), MinMedian(idleShowing, 1, 13, 2).c_str());
    std::printf("%s\n", LookIntervals().c_str());

    EndViewer(watched, viewer);
    CloseScreenWatch(screen);
    kill(stage.xvfb, SIGTERM);
    WaitExit(stage.xvfb);
    std::filesystem::remove_all(dir);
    return 0;
}
