// End-to-end benchmark of the real programs. It starts its own Xvfb
// (1920x1080x24) and orvik-view on it, with a runtime and a config folder
// of its own, and sends generated pictures of 1, 4 and 15 megapixels with
// orvik-send. It watches the screen from outside through XCB: every picture
// ends in a band of a colour that the rest of the picture cannot dither to
// (magenta or yellow, alternating from one send to the next), so the
// picture is complete on the screen when the count of that colour's pels
// stops growing. The viewer has no hook for this.
//
// Figures per picture, best of the rounds:
//   1K, 64K  from starting orvik-send to the first screen poll that shows
//            the finished picture, with orvik-send's default 1 KiB data
//            elements and with 64 KiB ones, at full speed;
//   djpeg fs djpeg with the viewer's output options (-colors 256 -onepass
//            -dither fs), as a process, output to /dev/null, interleaved
//            with the sends;
//   djpeg    a plain djpeg decode of the same file, the floor;
//   tail     from orvik-send's exit (its last byte is written) to the
//            finished picture on the screen;
//   cpu      the viewer's processor time (all its threads) for one picture
//            sent with 1 KiB elements at full speed, and the same picture
//            throttled with --rate 20K, from the start of the send until
//            the viewer is idle again; their ratio.
// For the 15-megapixel picture also the tail at a line rate the decoder
// keeps up with, where only the last refill's rows and the final repaint
// are left. The screen is polled over the window's area as fast as XCB
// returns it; the poll interval is printed as the resolution of the screen
// figures.
//
// Usage: orvik-bench-e2e [--rounds N] [--throttled LIST] [--viewer PATH] [--send PATH]
//   --rounds     rounds per figure (default 5)
//   --throttled  the pictures sent at --rate 20K, a comma list of 1, 4, 15
//                or "none" (default 1,4; the 15-megapixel picture takes
//                minutes at that rate)
//   --viewer, --send  other builds of the programs, to compare builds on
//                the same machine with the same benchmark
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_jpeg.h"
#include "bench/support/bench_process.h"
#include "platform/transfer_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

std::string viewerProgram = ORVIK_BINARY_DIR "/orvik-view";
std::string sendProgram = ORVIK_BINARY_DIR "/orvik-send";

constexpr int ScreenWidth = 1920;
constexpr int ScreenHeight = 1080;
// What the viewer leaves between its window and the screen's sides.
constexpr int ScreenMargin = 40;
// Room around the client for the frame and the menu bar when the screen is
// read over the window's area only.
constexpr int FrameSlackWidth = 64;
constexpr int FrameSlackHeight = 128;
const char* const ThrottledRate = "20K";

constexpr std::uint32_t Markers[2] = {0xFF00FF, 0xFFFF00};  // magenta, yellow
constexpr int MarkerRows = 64;

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// The long-lived processes the benchmark started, ended when it fails.
std::vector<pid_t> started;

[[noreturn]] void Fail(const std::string& message)
{
    std::fprintf(stderr, "orvik-bench-e2e: %s\n", message.c_str());
    for (auto it = started.rbegin(); it != started.rend(); ++it)
        kill(*it, SIGTERM);
    std::exit(1);
}

// A photograph-like picture whose red stays low (so no pel dithers to a
// marker colour), ending in MarkerRows rows of the marker colour.
Bytes MakePicture(int width, int height, std::uint32_t marker)
{
    std::uint32_t seed = 99;
    return CompressPicture(width, height, [&](int y, int* values) {
        for (int x = 0; x < width; ++x, values += 3) {
            if (y >= height - MarkerRows) {
                values[0] = static_cast<int>(marker >> 16 & 0xFF);
                values[1] = static_cast<int>(marker >> 8 & 0xFF);
                values[2] = static_cast<int>(marker & 0xFF);
            } else {
                seed = seed * 1103515245u + 12345u;
                int noise = static_cast<int>((seed >> 16) % 13) - 6;
                int dx = x - width / 2, dy = y - height / 2;
                int circle = dx * dx + dy * dy < (height / 3) * (height / 3) ? 70 : 0;
                values[0] = 20 + x * 70 / width + noise;
                values[1] = y * 200 / height + circle / 2 + noise;
                values[2] = (x / 37 + y / 41) % 2 * 90 + 60 + noise;
            }
        }
    });
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        Fail("cannot write " + path);
}

// Starts a program the benchmark cannot do without, or fails.
pid_t SpawnOrFail(const std::vector<std::string>& args, const SpawnFds& fds = {})
{
    pid_t pid = Spawn(args, fds);
    if (pid < 0)
        Fail("cannot start " + args[0]);
    return pid;
}

// The screen, read through XCB; width and height bound the area read.
struct Screen {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    int width = 0, height = 0;
};

// The part of the screen at the top left that the viewer's window takes for
// a picture: the client halved like the viewer does until it fits, plus the
// frame.
Screen WindowArea(const Screen& screen, int width, int height)
{
    while (width + ScreenMargin > screen.width || height + ScreenMargin > screen.height) {
        width /= 2;
        height /= 2;
    }
    Screen area = screen;
    area.width = std::min(screen.width, width + FrameSlackWidth);
    area.height = std::min(screen.height, height + FrameSlackHeight);
    return area;
}

Screen OpenScreen(const std::string& display)
{
    Screen screen;
    int number = 0;
    screen.connection = xcb_connect(display.c_str(), &number);
    if (xcb_connection_has_error(screen.connection))
        Fail("cannot open display " + display);
    xcb_screen_t* first = xcb_setup_roots_iterator(xcb_get_setup(screen.connection)).data;
    screen.root = first->root;
    screen.width = first->width_in_pixels;
    screen.height = first->height_in_pixels;
    return screen;
}

// Pels of the screen that show colour (0xRRGGBB).
long CountColour(const Screen& screen, std::uint32_t colour)
{
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        screen.connection,
        xcb_get_image(screen.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root, 0, 0,
                      static_cast<std::uint16_t>(screen.width), static_cast<std::uint16_t>(screen.height), ~0u),
        nullptr);
    if (image == nullptr)
        Fail("cannot read the screen");
    const auto* pels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
    long pelCount = xcb_get_image_data_length(image) / 4;
    long count = 0;
    for (long i = 0; i < pelCount; ++i)
        count += (pels[i] & 0xFFFFFF) == colour;
    std::free(image);
    return count;
}

// Processor time the process has used so far, in clock ticks.
long ProcessTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t at = text.rfind(')');
    if (at == std::string::npos)
        return -1;
    // Fields after the command: state is field 3; utime and stime are 14 and 15.
    std::vector<std::string> fields;
    std::size_t start = at + 2;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() < 13)
        return -1;
    return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

// Processor time of all the process's threads so far, in seconds: the sum
// of the threads' run times in /proc (nanoseconds), or the process's clock
// ticks where those are missing.
double ProcessCpu(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    double total = 0;
    bool found = false;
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
    return static_cast<double>(ProcessTicks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct SendResult {
    double e2e;       // start of orvik-send to the finished picture on the screen
    double tail;      // orvik-send's exit to the finished picture on the screen
    double pollGap;   // mean time between screen polls
    double cpu;       // the viewer's processor time from the start until it was idle again
};

// Sends file with orvik-send (extra options first) and watches the screen
// until the marker colour's count has settled with the viewer idle.
SendResult SendAndWatch(const Screen& screen, pid_t viewer, const std::string& file, std::uint32_t marker,
                        const std::vector<std::string>& options, double timeLimit = 120)
{
    std::vector<std::string> args = {sendProgram, "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);

    struct Sample {
        Clock::time_point at;
        long count;
    };
    std::vector<Sample> samples;
    samples.reserve(4096);
    std::atomic<bool> senderDone{false};
    Clock::time_point senderEnd;
    int senderExit = 0;
    double cpuStart = ProcessCpu(viewer);
    Clock::time_point start = Clock::now();
    pid_t sender = SpawnOrFail(args);
    std::thread reaper([&] {
        senderExit = WaitExit(sender);
        senderEnd = Clock::now();
        senderDone = true;
    });

    long lastTicks = -1;
    Clock::time_point lastChange = start, lastTicksChange = start;
    for (;;) {
        long count = CountColour(screen, marker);
        Clock::time_point now = Clock::now();
        if (samples.empty() || samples.back().count != count)
            lastChange = now;
        samples.push_back({now, count});
        long ticks = ProcessTicks(viewer);
        if (ticks != lastTicks) {
            lastTicks = ticks;
            lastTicksChange = now;
        }
        bool settled = senderDone && count > 0 && Seconds(lastChange, now) > 0.4 &&
                       Seconds(lastTicksChange, now) > 0.3;
        if (settled)
            break;
        if (Seconds(start, now) > timeLimit)
            Fail("the picture did not finish on the screen within " + std::to_string(timeLimit) + " s");
    }
    double cpuEnd = ProcessCpu(viewer);
    reaper.join();
    if (senderExit != 0)
        Fail("orvik-send exited with " + std::to_string(senderExit));
    long final = samples.back().count;
    Clock::time_point finished = samples.back().at;
    for (const Sample& sample : samples) {
        if (sample.count == final) {
            finished = sample.at;
            break;
        }
    }
    SendResult result;
    result.e2e = Seconds(start, finished);
    result.tail = Seconds(senderEnd, finished);
    result.pollGap = Seconds(samples.front().at, samples.back().at) / static_cast<double>(samples.size() - 1);
    result.cpu = cpuEnd - cpuStart;
    return result;
}

// djpeg on file as a process, its output to /dev/null: with the viewer's
// output options (256 colours, one pass, Floyd-Steinberg) or a plain decode.
double RunDjpeg(const std::string& file, bool quantise)
{
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> args = {"djpeg"};
    if (quantise)
        args.insert(args.end(), {"-colors", "256", "-onepass", "-dither", "fs", "-rgb", "-bmp"});
    args.push_back(file);
    Clock::time_point start = Clock::now();
    SpawnFds fds;
    fds.stdoutFd = devNull;
    pid_t pid = SpawnOrFail(args, fds);
    int exit = WaitExit(pid);
    double seconds = Seconds(start, Clock::now());
    close(devNull);
    if (exit != 0)
        Fail("djpeg failed");
    return seconds;
}

// Waits until the viewer owns the queue: its process id in the lock file
// and the socket beside it.
void WaitForQueue(const std::string& runtime, pid_t viewer)
{
    std::string name = TransferQueueName();
    std::string lockPath = QueueLockPath(runtime + "/orvik", name.c_str());
    std::string socketPath = QueueSocketPath(runtime + "/orvik", name.c_str());
    for (int i = 0; i < 300; ++i) {
        std::ifstream lock(lockPath);
        std::string owner;
        lock >> owner;
        struct stat info {};
        if (owner == std::to_string(viewer) && stat(socketPath.c_str(), &info) == 0)
            return;
        int status = 0;
        if (waitpid(viewer, &status, WNOHANG) == viewer)
            Fail("orvik-view ended at start-up");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Fail("orvik-view did not create its queue");
}

struct Options {
    int rounds = 5;
    bool throttled[3] = {true, true, false};
};

[[noreturn]] void Usage()
{
    std::fprintf(stderr,
                 "usage: orvik-bench-e2e [--rounds N] [--throttled LIST] [--viewer PATH] [--send PATH]\n"
                 "  LIST: comma list of 1, 4, 15 (megapixels), or none\n");
    std::exit(2);
}

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            Usage();
        std::string value = argv[++i];
        if (option == "--rounds") {
            options.rounds = std::max(1, std::atoi(value.c_str()));
        } else if (option == "--throttled") {
            for (bool& wanted : options.throttled)
                wanted = false;
            if (value == "none")
                continue;
            std::size_t at = 0;
            while (at <= value.size()) {
                std::size_t comma = std::min(value.find(',', at), value.size());
                std::string item = value.substr(at, comma - at);
                if (item == "1")
                    options.throttled[0] = true;
                else if (item == "4")
                    options.throttled[1] = true;
                else if (item == "15")
                    options.throttled[2] = true;
                else
                    Usage();
                at = comma + 1;
            }
        } else if (option == "--viewer") {
            viewerProgram = value;
        } else if (option == "--send") {
            sendProgram = value;
        } else {
            Usage();
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = ParseOptions(argc, argv);
    int rounds = options.rounds;
    std::string dir = MakeRunFolder("orvik-bench-e2e");
    if (dir.empty())
        Fail("no temporary folder");
    std::string runtime = dir + "/runtime";

    std::string screenSize = std::to_string(ScreenWidth) + "x" + std::to_string(ScreenHeight) + "x24";
    Xvfb xvfb = StartXvfb(screenSize, dir + "/xvfb.log");
    if (xvfb.pid > 0)
        started.push_back(xvfb.pid);
    if (xvfb.display.empty())
        Fail(xvfb.failure);
    setenv("DISPLAY", xvfb.display.c_str(), 1);
    Screen screen = OpenScreen(xvfb.display);

    // Every send names this process as the sender's window; ending it
    // closes the viewer at its next tick, the way a user's terminal does.
    pid_t watched = SpawnOrFail({"sleep", "100000"});
    started.push_back(watched);
    std::string watchedPid = std::to_string(watched);
    pid_t viewer = SpawnOrFail({viewerProgram});
    started.push_back(viewer);
    WaitForQueue(runtime, viewer);

    struct Size {
        const char* name;
        int width, height;
    };
    const Size sizes[] = {{"1 MP", 1152, 864}, {"4 MP", 2304, 1728}, {"15 MP", 5120, 2880}};
    int sends = 0;
    double pollGap = 0;
    int gaps = 0;
    std::vector<std::string> files[3];
    Screen areas[3];
    for (int s = 0; s < 3; ++s) {
        areas[s] = WindowArea(screen, sizes[s].width, sizes[s].height);
        for (int m = 0; m < 2; ++m) {
            std::string file = dir + "/picture" + std::to_string(s) + (m == 0 ? "a" : "b") + ".jpg";
            WriteFile(file, MakePicture(sizes[s].width, sizes[s].height, Markers[m]));
            files[s].push_back(file);
        }
    }
    auto send = [&](int s, const std::vector<std::string>& extra, double timeLimit = 120) {
        int m = sends++ % 2;
        std::vector<std::string> sendOptions = {"--window-pid", watchedPid};
        sendOptions.insert(sendOptions.end(), extra.begin(), extra.end());
        SendResult sent = SendAndWatch(areas[s], viewer, files[s][m], Markers[m], sendOptions, timeLimit);
        pollGap += sent.pollGap;
        ++gaps;
        return sent;
    };

    std::printf("orvik-bench-e2e: screen %dx%d, best of %d rounds; times in ms from the start of orvik-send\n"
                "to the final picture on the screen (1K, 64K: data elements of 1 KiB and 64 KiB)\n",
                screen.width, screen.height, rounds);
    std::printf("  %-6s %-9s %6s %8s %8s %7s %8s %7s %6s %7s %7s %7s %7s\n", "size", "pels", "file", "1K", "64K",
                "1K/64K", "djpeg fs", "djpeg", "1K/fs", "64K/fs", "1K/dj", "tail1K", "tail64K");
    double fullCpu[3] = {0, 0, 0};
    for (int s = 0; s < 3; ++s) {
        double best[2] = {1e9, 1e9}, tails[2] = {1e9, 1e9}, quantised = 1e9, plain = 1e9;
        fullCpu[s] = 1e9;
        RunDjpeg(files[s][0], true);  // warms the page cache
        for (int round = 0; round < rounds; ++round) {
            for (int b = 0; b < 2; ++b) {
                SendResult sent = send(s, {"--block", b == 0 ? "1K" : "64K"});
                best[b] = std::min(best[b], sent.e2e);
                tails[b] = std::min(tails[b], sent.tail);
                if (b == 0)
                    fullCpu[s] = std::min(fullCpu[s], sent.cpu);
            }
            quantised = std::min(quantised, RunDjpeg(files[s][round % 2], true));
            plain = std::min(plain, RunDjpeg(files[s][round % 2], false));
        }
        char pels[16];
        std::snprintf(pels, sizeof pels, "%dx%d", sizes[s].width, sizes[s].height);
        std::printf("  %-6s %-9s %5juK %8.1f %8.1f %7.3f %8.1f %7.1f %6.3f %7.3f %7.3f %7.1f %7.1f\n",
                    sizes[s].name, pels,
                    static_cast<std::uintmax_t>(std::filesystem::file_size(files[s][0]) / 1024), best[0] * 1e3,
                    best[1] * 1e3, best[0] / best[1], quantised * 1e3, plain * 1e3, best[0] / quantised,
                    best[1] / quantised, best[0] / plain, tails[0] * 1e3, tails[1] * 1e3);
        std::fflush(stdout);
    }
    std::printf("goals: 1K/64K <= 1.1; for 4 and 15 MP 1K/fs <= 0.6 and 1K/dj <= 2.5\n");

    std::printf("viewer processor time for one picture, 1 KiB elements: full speed (best of %d) against\n"
                "--rate %s (one send); goal: ratio <= 1.3\n",
                rounds, ThrottledRate);
    std::printf("  %-6s %10s %10s %7s %10s\n", "size", "full ms", "20K ms", "ratio", "send s");
    for (int s = 0; s < 3; ++s) {
        if (!options.throttled[s])
            continue;
        auto file = std::filesystem::file_size(files[s][0]);
        // The throttled send lasts file size / rate; twice that and a minute
        // is its time limit.
        double expected = static_cast<double>(file) / (20 * 1024.0);
        SendResult slow = send(s, {"--rate", ThrottledRate}, 2 * expected + 60);
        std::printf("  %-6s %10.1f %10.1f %7.2f %10.1f\n", sizes[s].name, fullCpu[s] * 1e3, slow.cpu * 1e3,
                    slow.cpu / fullCpu[s], slow.e2e);
        std::fflush(stdout);
    }

    // The 15-megapixel picture over a line the decoder keeps up with: what
    // is left after the last byte is the last refill's rows and a repaint.
    double lineTail = 1e9;
    const char* lineRate = "2M";
    for (int round = 0; round < std::max(1, rounds / 2); ++round)
        lineTail = std::min(lineTail, send(2, {"--rate", lineRate}).tail);
    std::printf("15 MP at --rate %s: last byte sent to final picture %.1f ms\n", lineRate, lineTail * 1e3);
    std::printf("screen polled every %.1f ms on average (resolution of the screen figures)\n",
                pollGap / gaps * 1e3);

    kill(watched, SIGTERM);
    WaitExit(watched);
    int viewerExit = -1;
    for (int i = 0; i < 100 && viewerExit < 0; ++i) {
        int status = 0;
        if (waitpid(viewer, &status, WNOHANG) == viewer)
            viewerExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (viewerExit < 0) {
        std::fprintf(stderr, "orvik-bench-e2e: the viewer did not close after its sender's process ended\n");
        kill(viewer, SIGKILL);
        WaitExit(viewer);
    }
    xcb_disconnect(screen.connection);
    kill(xvfb.pid, SIGTERM);
    WaitExit(xvfb.pid);
    std::filesystem::remove_all(dir);
    if (viewerExit != 0)
        Fail("orvik-view exited with " + std::to_string(viewerExit));
    return 0;
}
