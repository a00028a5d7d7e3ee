// Cold-start benchmark: `orvik-view FILE` with no viewer running, against
// `feh FILE` with no feh running, on the same Xvfb of the benchmark's own
// (1920x1080x24), for photo-like pictures (bench_photo.h) of 1, 4 and 15
// megapixels, the two programs in turn in every round. Each is watched from
// outside through its window on the screen (bench_screen.h), then ended.
//
// Figures per picture, min and median of the rounds, in ms from the start
// of the process:
//   window  the first look that finds its window mapped on the screen;
//   final   the first look that shows its final picture;
// and the ratio of the viewer's final to feh's.
//
// Usage: orvik-bench-cold [--rounds N] [--palette colour|grey|true] [--viewer PATH]
//   --rounds   rounds per figure (default 5)
//   --palette  the viewer's palette (default colour); true is the true-colour
//              setting, skipped with a message by a viewer whose title does
//              not show 16777216 colours
//   --viewer   another build of the viewer
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_photo.h"
#include "bench/support/bench_process.h"
#include "bench/support/bench_screen.h"
#include "bench/support/bench_viewer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string viewerProgram = ORVIK_BINARY_DIR "/orvik-view";

const char* const ScreenSize = "1920x1080x24";
constexpr double StartTimeLimit = 60;


[[noreturn]] void Fail(const std::string& message) { FailBenchmark("orvik-bench-cold", message); }

struct ColdRun {
    double window;  // the window first seen
    double final;   // the final picture first seen
    std::string title;
};

// Starts args cold, watches its window until it settles, reads its title
// and ends it.
ColdRun RunCold(ScreenWatch& screen, const std::vector<std::string>& args, const std::string& windowClass)
{
    SpawnFds fds;
    fds.stdoutFd = SpawnDevNull;
    fds.stderrFd = SpawnDevNull;
    Clock::time_point start = Clock::now();
    pid_t pid = Spawn(args, fds);
    if (pid < 0)
        Fail("cannot start " + args[0]);
    WatchRecord record = WatchUntilSettled(screen, pid, windowClass, [] { return true; }, StartTimeLimit);
    ColdRun run{};
    run.title = WindowTitle(screen, FindProgramWindow(screen, pid, windowClass));
    kill(pid, SIGTERM);
    int exit = WaitExit(pid);
    if (!record.settled || record.finalIndex() < 0)
        Fail(args[0] + "'s window did not settle");
    if (exit != 0 && exit != 128 + SIGTERM)
        Fail(args[0] + " ended with " + std::to_string(exit));
    auto firstSeen = std::find_if(record.looks.begin(), record.looks.end(), [](const ScreenLook& look) {
        return look.seen;
    });
    run.window = SecondsBetween(start, firstSeen->at);
    run.final = SecondsBetween(start, record.looks[static_cast<std::size_t>(record.finalIndex())].at);
    return run;
}

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: orvik-bench-cold [--rounds N] [--palette colour|grey|true] [--viewer PATH]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    const Palette* palette = PaletteNamed("colour");
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            Usage();
        std::string value = argv[++i];
        if (option == "--rounds")
            rounds = std::max(1, std::atoi(value.c_str()));
        else if (option == "--palette" && PaletteNamed(value) != nullptr)
            palette = PaletteNamed(value);
        else if (option == "--viewer")
            viewerProgram = value;
        else
            Usage();
    }
    ScreenWatch screen;
    WatchedScreen stage = SetUpWatchedScreen("orvik-bench-cold", *palette, ScreenSize, screen);
    const std::string& dir = stage.dir;

    const PhotoSize sizes[] = {Photo1Mp, Photo4Mp, Photo15Mp};
    std::printf("orvik-bench-cold: screen %s, palette %s, %d rounds, figures min/median in ms from the start\n"
                "of the process; %s\n",
                ScreenSize, palette->name, rounds, MachineLoad().c_str());
    std::vector<std::string> files;
    for (const PhotoSize& size : sizes) {
        std::vector<std::uint8_t> jpeg = MakePhoto(size.width, size.height, 1);
        std::string file = dir + "/photo-" + std::to_string(size.width) + ".jpg";
        if (!WriteBytes(file, jpeg))
            Fail("cannot write " + file);
        files.push_back(file);
        std::printf("  %-6s %5dx%-5d %9zu bytes, %.2f bits per pel\n", size.name, size.width, size.height,
                    jpeg.size(), BitsPerPel(jpeg.size(), size.width, size.height));
    }

    // The palette: the first picture's title shows its colours.
    ColdRun check = RunCold(screen, {viewerProgram, files[0]}, "");
    std::string colours = std::string(palette->titleColours) + " ";
    if (check.title.find(colours) == std::string::npos) {
        std::printf("palette %s skipped: the viewer's title \"%s\" does not show %s colours\n", palette->name,
                    check.title.c_str(), palette->titleColours + 1);
        CloseScreenWatch(screen);
        kill(stage.xvfb, SIGTERM);
        WaitExit(stage.xvfb);
        std::filesystem::remove_all(dir);
        return 0;
    }
    RunCold(screen, {"feh", files[0]}, "feh");

    std::printf("  %-6s %15s %15s %15s %15s %11s\n", "size", "viewer window", "viewer final", "feh window",
                "feh final", "viewer/feh");
    for (std::size_t s = 0; s < std::size(sizes); ++s) {
        Runs viewerWindow, viewerFinal, fehWindow, fehFinal;
        for (int round = 0; round < rounds; ++round) {
            ColdRun viewer = RunCold(screen, {viewerProgram, files[s]}, "");
            viewerWindow.add(viewer.window);
            viewerFinal.add(viewer.final);
            ColdRun feh = RunCold(screen, {"feh", files[s]}, "feh");
            fehWindow.add(feh.window);
            fehFinal.add(feh.final);
        }
        std::printf("  %-6s %15s %15s %15s %15s %11s\n", sizes[s].name, MinMedian(viewerWindow, 1e3, 15).c_str(),
                    MinMedian(viewerFinal, 1e3, 15).c_str(), MinMedian(fehWindow, 1e3, 15).c_str(),
                    MinMedian(fehFinal, 1e3, 15).c_str(), RatioMinMedian(viewerFinal, fehFinal, 11).c_str());
        std::fflush(stdout);
    }
    std::printf("goals: viewer/feh <= 1.0 at 4 and 15 MP, <= 1.5 at 1 MP\n%s\n", LookIntervals().c_str());

    CloseScreenWatch(screen);
    kill(stage.xvfb, SIGTERM);
    WaitExit(stage.xvfb);
    std::filesystem::remove_all(dir);
    return 0;
}
