// Soak of the real programs: one build/orvik-view on an Xvfb of its own
// (with a runtime and a config folder of its own), and for a bounded time
// many sender slots at once, each running build/orvik-send again and again
// with a mix drawn from a fixed seed:
//   good     one to three whole pictures, some with a file that is no
//            ".jpg" file among them;
//   cut      a picture cut short;
//   flipped  a picture with a few bits flipped past its headers;
//   other    JPEG data under a name that is no ".jpg" name;
//   killed   a picture sent slowly, the sender killed (SIGKILL) mid-file;
//   stalled  (a few in the whole run) a picture read from a pipe that gives
//            half of it and then nothing for longer than the queue's stall
//            limit, so the viewer has to give up on that sender.
// The viewer runs with ORVIK_LOG_FILES=1, so its stderr names the outcome of
// every file it took. At the end:
// - every good picture whose sender exited 0 was shown whole, under its
//   own name, once; every cut picture ended with its errors, never whole;
//   every other file whose sender exited 0 was skipped;
// - every sender ended (the killed and the stalled ones included) and the
//   viewer still shows a picture sent after them;
// - the viewer's descriptors are as many as after the first picture, and
//   its resident memory is back within a few MiB of what it was then (the
//   same picture is shown at both times);
// - the viewer ends with 0 on SIGTERM, with no sanitizer report.
// Prints the figures and exits 0 when all of that holds, 1 otherwise.
//
// Usage: orvik-bench-soak [--seconds N] [--senders N] [--stalls N] [--seed N]
// (defaults 180, 50, 2, 1). Each stall holds every other sender back for
// the queue's stall limit (60 s), one file at a time being the rule.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_jpeg.h"
#include "bench/support/bench_process.h"
#include "platform/pmque.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const std::string ViewerProgram = ORVIK_BINARY_DIR "/orvik-view";
const std::string SendProgram = ORVIK_BINARY_DIR "/orvik-send";

// Bound for every wait of the soak beyond its own duration; a state not
// reached by then is a failure.
constexpr std::chrono::seconds WaitBound{120};
// A stalled sender's pipe stays silent this much longer than the stall
// limit before the soak closes it.
constexpr std::chrono::seconds StallMargin{15};
// Resident memory may differ by this much between the two measurements
// (allocator caches); a leak per file would be far more after thousands.
constexpr long RssToleranceKiB = 8 * 1024;

std::vector<pid_t> started;

[[noreturn]] void Fail(const std::string& message)
{
    std::fprintf(stderr, "orvik-bench-soak: %s\n", message.c_str());
    for (auto it = started.rbegin(); it != started.rend(); ++it)
        kill(*it, SIGKILL);
    std::exit(1);
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        Fail("cannot write " + path);
}

// A picture with gradients, rings and noise; seed varies it.
Bytes MakePicture(int width, int height, int seed)
{
    std::uint32_t noiseSeed = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    return CompressPicture(width, height, [&](int y, int* values) {
        for (int x = 0; x < width; ++x) {
            noiseSeed = noiseSeed * 1103515245u + 12345u;
            int noise = static_cast<int>((noiseSeed >> 16) % 31) - 15;
            int dx = x - width / 2, dy = y - height / 2;
            int ring = ((dx * dx + dy * dy) / (64 + seed)) % 2 * 80;
            values[3 * x] = x * 255 / width + noise;
            values[3 * x + 1] = y * 255 / height + ring / 2 + noise;
            values[3 * x + 2] = ring + (seed * 37) % 100 + noise;
        }
    });
}

// Where the senders' stderr goes (a file in the soak's folder).
int sendersLog = -1;

// Starts a program with its output to /dev/null, its input from stdinFd
// (else /dev/null) and its messages to stderrFd (else the senders' log), or
// fails.
pid_t SpawnOrFail(const std::vector<std::string>& args, int stdinFd, int stderrFd)
{
    SpawnFds fds;
    fds.stdinFd = stdinFd >= 0 ? stdinFd : SpawnDevNull;
    fds.stdoutFd = SpawnDevNull;
    if (stderrFd < 0)
        stderrFd = sendersLog;
    fds.stderrFd = stderrFd >= 0 ? stderrFd : SpawnInherit;
    pid_t pid = Spawn(args, fds);
    if (pid < 0)
        Fail("cannot start " + args[0]);
    return pid;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int CountDescriptors(pid_t pid)
{
    std::error_code error;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM).
long StatusKiB(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// The viewer's log: for each name, what the viewer said about it.
std::map<std::string, std::vector<std::string>> ParseLog(const std::string& text)
{
    std::map<std::string, std::vector<std::string>> outcomes;
    std::istringstream lines(text);
    std::string line;
    const std::string prefix = "orvik-view: ";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::size_t colon = line.find(": ", prefix.size());
        if (colon == std::string::npos)
            continue;
        outcomes[line.substr(prefix.size(), colon - prefix.size())].push_back(line.substr(colon + 2));
    }
    return outcomes;
}

enum class Kind { Good, Cut, Flipped, Other, Killed, Stalled };
const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Good: return "good";
    case Kind::Cut: return "cut";
    case Kind::Flipped: return "flipped";
    case Kind::Other: return "other";
    case Kind::Killed: return "killed";
    case Kind::Stalled: return "stalled";
    }
    return "?";
}

struct SentFile {
    std::string name;  // as announced and logged
    Kind kind;
    bool jpegName;
};

struct Send {
    Kind kind = Kind::Good;
    std::vector<SentFile> files;
    std::vector<std::string> paths;  // links to remove afterwards
    pid_t pid = -1;
    Clock::time_point start;
    Clock::time_point killAt;     // Killed
    Clock::time_point releaseAt;  // Stalled: when the pipe is closed
    int pipeFd = -1;              // Stalled: the soak's end of the pipe
    int exitCode = 0;             // 128 + signal when killed by one
};

struct Options {
    int seconds = 180;
    int senders = 50;
    int stalls = 2;
    unsigned seed = 1;
};

Options ReadOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            Fail("usage: orvik-bench-soak [--seconds N] [--senders N] [--stalls N] [--seed N]");
        long value = std::atol(argv[++i]);
        if (arg == "--seconds")
            options.seconds = static_cast<int>(std::max(10L, value));
        else if (arg == "--senders")
            options.senders = static_cast<int>(std::clamp(value, 1L, 400L));
        else if (arg == "--stalls")
            options.stalls = static_cast<int>(std::max(0L, value));
        else if (arg == "--seed")
            options.seed = static_cast<unsigned>(value);
        else
            Fail("unknown option " + arg);
    }
    return options;
}

class Soak {
public:
    Soak(const Options& options, const std::string& dir)
        : options_(options), dir_(dir), random_(options.seed)
    {
        MakePool();
    }

    // The viewer is started by main; the soak sends through it.
    void Run(pid_t windowPid);
    std::vector<Send>& Done() { return done_; }
    int SendersAtOnce() const { return peakRunning_; }

private:
    void MakePool();
    std::string Link(const std::string& pool, const std::string& name);
    Send Start(int slot);
    void Reap(Send& send, int status);

    const Options& options_;
    std::string dir_;
    std::mt19937 random_;
    std::string windowPid_;
    std::vector<std::string> goodPool_, cutPool_, flippedPool_;
    std::string killPool_;
    Bytes stallPicture_;
    int serial_ = 0;
    int stallsLeft_ = 0;
    std::vector<Clock::time_point> stallTimes_;
    std::vector<Send> done_;
    int peakRunning_ = 0;
};

void Soak::MakePool()
{
    const int sizes[][2] = {{64, 48}, {160, 120}, {320, 240}, {640, 480}};
    int seed = 0;
    for (const auto& size : sizes)
        for (int variant = 0; variant < 3; ++variant) {
            std::string path = dir_ + "/pool-good-" + std::to_string(seed) + ".jpg";
            WriteFile(path, MakePicture(size[0], size[1], seed++));
            goodPool_.push_back(path);
        }
    Bytes base = MakePicture(320, 240, 99);
    for (int percent : {20, 45, 70, 95}) {
        std::string path = dir_ + "/pool-cut-" + std::to_string(percent) + ".jpg";
        WriteFile(path, Bytes(base.begin(), base.begin() + static_cast<long>(base.size() * percent / 100)));
        cutPool_.push_back(path);
    }
    for (int variant = 0; variant < 6; ++variant) {
        Bytes flipped = base;
        std::uniform_int_distribution<std::size_t> at(700, flipped.size() - 3);
        for (int bit = 0; bit <= variant; ++bit)
            flipped[at(random_)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        std::string path = dir_ + "/pool-flipped-" + std::to_string(variant) + ".jpg";
        WriteFile(path, flipped);
        flippedPool_.push_back(path);
    }
    killPool_ = dir_ + "/pool-kill.jpg";
    WriteFile(killPool_, MakePicture(800, 600, 77));
    stallPicture_ = MakePicture(640, 480, 55);
}

std::string Soak::Link(const std::string& pool, const std::string& name)
{
    std::string path = dir_ + "/" + name;
    if (link(pool.c_str(), path.c_str()) != 0)
        Fail("cannot link " + path);
    return path;
}

Send Soak::Start(int slot)
{
    Send send;
    send.start = Clock::now();
    auto name = [&](const char* what, const char* extension) {
        char text[64];
        std::snprintf(text, sizeof text, "s%02d-%05d-%s%s", slot, ++serial_, what, extension);
        return std::string(text);
    };
    auto pick = [&](const std::vector<std::string>& pool) {
        return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random_)];
    };
    // Stalls are spread over the first two thirds of the run.
    bool stallDue = !stallTimes_.empty() && send.start >= stallTimes_.front();
    int roll = std::uniform_int_distribution<int>(0, 99)(random_);
    std::vector<std::string> args{SendProgram, "-q", "--window-pid", windowPid_};
    if (stallDue) {
        stallTimes_.erase(stallTimes_.begin());
        send.kind = Kind::Stalled;
        std::string announced = name("stalled", ".jpg");
        send.files.push_back({announced, Kind::Stalled, true});
        int ends[2];
        if (pipe(ends) != 0)
            Fail("pipe");
        fcntl(ends[1], F_SETFD, FD_CLOEXEC);
        args.insert(args.end(), {"-n", announced, "-"});
        send.pid = SpawnOrFail(args, ends[0], -1);
        close(ends[0]);
        send.pipeFd = ends[1];
        // Half the picture fits the pipe's buffer.
        std::size_t half = std::min<std::size_t>(stallPicture_.size() / 2, 32 * 1024);
        if (write(send.pipeFd, stallPicture_.data(), half) != static_cast<ssize_t>(half))
            Fail("cannot feed a stalled sender");
        send.releaseAt = send.start + QueueStallLimit + StallMargin;
        return send;
    }
    if (roll < 50) {
        send.kind = Kind::Good;
        int count = std::uniform_int_distribution<int>(1, 3)(random_);
        for (int i = 0; i < count; ++i) {
            if (i == 1 && roll % 3 == 0) {
                std::string other = name("other", ".txt");
                send.paths.push_back(Link(pick(goodPool_), other));
                send.files.push_back({other, Kind::Other, false});
            }
            std::string good = name("good", i % 2 ? ".JPG" : ".jpg");
            send.paths.push_back(Link(pick(goodPool_), good));
            send.files.push_back({good, Kind::Good, true});
        }
    } else if (roll < 62) {
        send.kind = Kind::Cut;
        std::string cut = name("cut", ".jpg");
        send.paths.push_back(Link(pick(cutPool_), cut));
        send.files.push_back({cut, Kind::Cut, true});
    } else if (roll < 74) {
        send.kind = Kind::Flipped;
        std::string flipped = name("flipped", ".jpg");
        send.paths.push_back(Link(pick(flippedPool_), flipped));
        send.files.push_back({flipped, Kind::Flipped, true});
    } else if (roll < 86) {
        send.kind = Kind::Other;
        std::string other = name("other", roll % 2 ? ".jpeg" : ".gif");
        send.paths.push_back(Link(pick(goodPool_), other));
        send.files.push_back({other, Kind::Other, false});
    } else {
        send.kind = Kind::Killed;
        std::string killed = name("killed", ".jpg");
        send.paths.push_back(Link(killPool_, killed));
        send.files.push_back({killed, Kind::Killed, true});
        args.insert(args.end(), {"--rate", "64K", "--block", "1K"});
        send.killAt = send.start + std::chrono::milliseconds(
                                       std::uniform_int_distribution<int>(50, 800)(random_));
    }
    args.insert(args.end(), send.paths.begin(), send.paths.end());
    send.pid = SpawnOrFail(args, -1, -1);
    return send;
}

void Soak::Reap(Send& send, int status)
{
    send.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (const std::string& path : send.paths)
        unlink(path.c_str());
    if (send.pipeFd >= 0)
        close(send.pipeFd);
    send.pipeFd = -1;
    send.pid = -1;
}

void Soak::Run(pid_t windowPid)
{
    windowPid_ = std::to_string(windowPid);
    Clock::time_point begin = Clock::now();
    Clock::time_point deadline = begin + std::chrono::seconds(options_.seconds);
    for (int i = 0; i < options_.stalls; ++i)
        stallTimes_.push_back(begin + std::chrono::seconds(options_.seconds) * 2 * (i + 1) /
                                          (3 * (options_.stalls + 1)));
    std::vector<Send> slots(static_cast<std::size_t>(options_.senders));
    Clock::time_point giveUp = deadline + QueueStallLimit + StallMargin + WaitBound;
    for (;;) {
        Clock::time_point now = Clock::now();
        int running = 0;
        for (std::size_t slot = 0; slot < slots.size(); ++slot) {
            Send& send = slots[slot];
            if (send.pid < 0 && now < deadline)
                send = Start(static_cast<int>(slot));
            if (send.pid < 0)
                continue;
            ++running;
            int status = 0;
            pid_t ended = waitpid(send.pid, &status, WNOHANG);
            if (ended == send.pid) {
                Reap(send, status);
                done_.push_back(send);
                send = Send{};
                continue;
            }
            if (send.kind == Kind::Killed && now >= send.killAt)
                kill(send.pid, SIGKILL);
            if (send.kind == Kind::Stalled && send.pipeFd >= 0 && now >= send.releaseAt) {
                close(send.pipeFd);
                send.pipeFd = -1;
            }
        }
        peakRunning_ = std::max(peakRunning_, running);
        if (now >= deadline && running == 0)
            return;
        if (now >= giveUp) {
            int waiting = 0;
            for (Send& send : slots)
                if (send.pid >= 0) {
                    std::fprintf(stderr, "orvik-bench-soak: sender %d (%s, %s) never ended\n", send.pid,
                                 KindName(send.kind), send.files.front().name.c_str());
                    kill(send.pid, SIGKILL);
                    ++waiting;
                }
            Fail(std::to_string(waiting) + " senders still waited after the bound");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Sends the file through orvik-send and waits until the viewer's log says
// it was shown whole.
bool SendAndWaitShown(const std::string& path, const std::string& name, const std::string& log,
                      pid_t windowPid)
{
    pid_t sender = SpawnOrFail({SendProgram, "-q", "--window-pid", std::to_string(windowPid), path}, -1, -1);
    if (WaitExit(sender) != 0)
        return false;
    Clock::time_point until = Clock::now() + WaitBound;
    while (Clock::now() < until) {
        if (ReadText(log).find("orvik-view: " + name + ": shown whole\n") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = ReadOptions(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::string dir = MakeRunFolder("orvik-bench-soak");
    if (dir.empty())
        Fail("no temporary folder");
    setenv("ORVIK_LOG_FILES", "1", 1);
    unsetenv("WAYLAND_DISPLAY");

    sendersLog = open((dir + "/senders.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Xvfb xvfb = StartXvfb("1024x768x24", dir + "/xvfb.log");
    if (xvfb.pid > 0)
        started.push_back(xvfb.pid);
    if (xvfb.display.empty())
        Fail(xvfb.failure);
    setenv("DISPLAY", xvfb.display.c_str(), 1);
    std::string log = dir + "/viewer.log";
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t viewer = SpawnOrFail({ViewerProgram}, -1, logFd);
    close(logFd);
    started.push_back(viewer);
    // Every sender names the soak itself as its window: the viewer stays up
    // as long as the soak runs.
    pid_t self = getpid();

    std::string marker = dir + "/marker.jpg";
    WriteFile(marker, MakePicture(320, 240, 1234));
    Clock::time_point ready = Clock::now() + WaitBound;
    bool first = false;
    while (!first && Clock::now() < ready) {
        first = SendAndWaitShown(marker, "marker.jpg", log, self);
        if (!first)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!first)
        Fail("the viewer did not show the first picture; its log is " + log);
    int fdsBefore = CountDescriptors(viewer);
    long rssBefore = StatusKiB(viewer, "VmRSS");

    std::printf("soak: %d senders for %d s, %d stalls, seed %u\n", options.senders,
                options.seconds, options.stalls, options.seed);
    std::fflush(stdout);
    Soak soak(options, dir);
    Clock::time_point begin = Clock::now();
    soak.Run(self);
    double soakSeconds = Seconds(Clock::now() - begin);

    std::string again = dir + "/marker-again.jpg";
    if (link(marker.c_str(), again.c_str()) != 0)
        Fail("cannot link " + again);
    bool lastShown = SendAndWaitShown(again, "marker-again.jpg", log, self);
    int fdsAfter = CountDescriptors(viewer);
    long rssAfter = StatusKiB(viewer, "VmRSS");
    long rssPeak = StatusKiB(viewer, "VmHWM");

    kill(viewer, SIGTERM);
    int viewerStatus = 0;
    Clock::time_point until = Clock::now() + WaitBound;
    bool viewerEnded = false;
    while (!viewerEnded && Clock::now() < until) {
        viewerEnded = waitpid(viewer, &viewerStatus, WNOHANG) == viewer;
        if (!viewerEnded)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string logText = ReadText(log);
    auto outcomes = ParseLog(logText);

    // The sends by kind and exit code, and what the log says of each file.
    std::map<std::string, int> counts;
    std::map<int, int> exits;
    std::vector<std::string> faults;
    int goodSent = 0, goodWhole = 0, files = 0;
    for (const Send& send : soak.Done()) {
        ++counts[std::string("sends ") + KindName(send.kind)];
        ++exits[send.exitCode];
        if ((send.kind == Kind::Good || send.kind == Kind::Cut || send.kind == Kind::Flipped ||
             send.kind == Kind::Other) &&
            send.exitCode != 0)
            faults.push_back("a " + std::string(KindName(send.kind)) + " sender of " +
                             send.files.front().name + " exited " + std::to_string(send.exitCode));
        for (const SentFile& file : send.files) {
            ++files;
            const std::vector<std::string>& said = outcomes[file.name];
            long whole = std::count(said.begin(), said.end(), "shown whole");
            if (file.kind == Kind::Good && send.exitCode == 0) {
                ++goodSent;
                goodWhole += whole == 1 && said.size() == 1;
                if (whole != 1 || said.size() != 1)
                    faults.push_back("good " + file.name + ": " +
                                     (said.empty() ? std::string("nothing logged") : said.front()) +
                                     (said.size() > 1 ? " (and more)" : ""));
            }
            if (file.kind == Kind::Cut && send.exitCode == 0 && (whole != 0 || said.empty()))
                faults.push_back("cut " + file.name + ": " +
                                 (said.empty() ? std::string("nothing logged") : said.front()));
            if (!file.jpegName && send.exitCode == 0 &&
                (said.size() != 1 || said.front() != "skipped, not a JPEG name (*.jpg, *.jpeg, *.jpe or *.jfif)"))
                faults.push_back("other " + file.name + ": " +
                                 (said.empty() ? std::string("nothing logged") : said.front()));
            if (file.kind == Kind::Stalled && (whole != 0 || said.empty()))
                faults.push_back("stalled " + file.name + ": " +
                                 (said.empty() ? std::string("nothing logged") : said.front()));
        }
    }
    int wholeLines = 0, errorLines = 0, skippedLines = 0;
    for (const auto& [name, said] : outcomes)
        for (const std::string& line : said) {
            wholeLines += line == "shown whole";
            skippedLines += line == "skipped, not a JPEG name (*.jpg, *.jpeg, *.jpe or *.jfif)";
            errorLines += line.find("errors in JPEG-File") != std::string::npos;
        }
    if (!lastShown)
        faults.push_back("the picture sent after the soak was not shown whole");
    if (fdsAfter != fdsBefore)
        faults.push_back("descriptors " + std::to_string(fdsBefore) + " before, " +
                         std::to_string(fdsAfter) + " after");
    if (rssAfter > rssBefore + RssToleranceKiB)
        faults.push_back("resident memory grew from " + std::to_string(rssBefore) + " to " +
                         std::to_string(rssAfter) + " KiB");
    if (!viewerEnded || !WIFEXITED(viewerStatus) || WEXITSTATUS(viewerStatus) != 0)
        faults.push_back("the viewer did not end with 0 on SIGTERM");
    for (const char* report : {"Sanitizer", "runtime error:"})
        if (logText.find(report) != std::string::npos)
            faults.push_back(std::string("the viewer's log holds a report: ") + report);

    std::printf("soak: %.0f s, %zu sends of %d files (%.1f files/s)\n", soakSeconds,
                soak.Done().size(), files, files / soakSeconds);
    std::printf("  at most %d senders at once\n", soak.SendersAtOnce());
    for (const auto& [what, count] : counts)
        std::printf("  %-16s %6d\n", what.c_str(), count);
    std::printf("  sender exit codes:");
    for (const auto& [code, count] : exits)
        std::printf(" %d x%d", code, count);
    std::printf("\n");
    std::printf("  viewer log: %d shown whole, %d with errors, %d skipped\n", wholeLines, errorLines,
                skippedLines);
    std::printf("  good pictures sent and exited 0: %d, shown whole: %d\n", goodSent, goodWhole);
    std::printf("  viewer descriptors: %d after the first picture, %d at the end\n", fdsBefore,
                fdsAfter);
    std::printf("  viewer resident KiB: %ld after the first picture, %ld at the end\n", rssBefore,
                rssAfter);
    std::printf("  viewer resident KiB at most: %ld\n", rssPeak);
    for (std::size_t i = 0; i < faults.size() && i < 20; ++i)
        std::printf("FAULT: %s\n", faults[i].c_str());
    if (faults.size() > 20)
        std::printf("FAULT: ... %zu in all\n", faults.size());
    if (faults.empty())
        std::printf("soak: passed\n");
    else
        std::printf("soak: FAILED; the logs are in %s\n", dir.c_str());

    for (pid_t pid : started)
        if (pid != viewer)
            kill(pid, SIGTERM);
    if (faults.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    return faults.empty() ? 0 : 1;
}
