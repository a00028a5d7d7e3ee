// orvik-bench-rate: how closely orvik-send --rate holds its rate. The bench
// owns a transfer queue in a runtime folder of its own, runs the real
// orvik-send into it, and times the elements as they arrive: from the file's
// announcement to its end element, against size / rate (the ideal line).
// Process start-up is outside the span. A second case stalls the sender's
// input half-way: the half after the stall must again take half the ideal
// time (a burst that made up for the stall would take less).
//
// Usage: orvik-bench-rate [MEBIBYTES [RATE [SENDER]]]   (default a 4 MiB
// file at 2M, blocks of 256 bytes to 1 MiB, this build's orvik-send)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_process.h"
#include "platform/pm.h"
#include "platform/transfer_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto StallTime = std::chrono::milliseconds(500);

std::string senderPath = ORVIK_SENDER;

// orvik-send with args, its standard input stdinFd (-1: this program's).
pid_t StartSender(std::vector<std::string> args, int stdinFd)
{
    args.insert(args.begin(), senderPath);
    SpawnFds fds;
    fds.stdinFd = stdinFd >= 0 ? stdinFd : SpawnInherit;
    return Spawn(args, fds);
}

struct Arrivals {
    Clock::time_point announced;
    Clock::time_point afterStall;  // first data element at or after stallAt bytes
    Clock::time_point ended;
    std::uint64_t bytes = 0;
};

// Reads one file's elements; afterStall marks the first data element that
// brings the count past stallAt.
bool ReadFile(HQUEUE queue, std::uint64_t stallAt, Arrivals& arrivals)
{
    for (;;) {
        REQUESTDATA request{};
        ULONG length = 0;
        void* block = nullptr;
        BYTE priority = 0;
        if (DosReadQueue(queue, &request, &length, &block, QUE_FIRST_ELEMENT, DCWW_WAIT,
                         &priority, 0) != NO_ERROR)
            return false;
        Clock::time_point now = Clock::now();
        ULONG size = 0;
        ULONG flags = 0;
        if (block != nullptr) {
            DosQueryMem(block, &size, &flags);
            DosFreeMem(block);
        }
        if (request.ulData == ReqFileStart)
            arrivals.announced = now;
        if (request.ulData == ReqData) {
            if (arrivals.bytes <= stallAt && arrivals.bytes + size > stallAt)
                arrivals.afterStall = now;
            arrivals.bytes += size;
        }
        if (request.ulData == ReqEnd6 || request.ulData == ReqEnd7) {
            arrivals.ended = now;
            return true;
        }
    }
}

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

int main(int argc, char** argv)
{
    std::uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
    std::string rateText = argc > 2 ? argv[2] : "2M";
    std::uint64_t rate = std::strtoull(rateText.c_str(), nullptr, 10);
    if (rateText.back() == 'K')
        rate *= 1024;
    if (rateText.back() == 'M')
        rate *= 1024 * 1024;
    if (argc > 3)
        senderPath = argv[3];
    std::uint64_t size = mebibytes * 1024 * 1024;
    if (size == 0 || rate == 0) {
        std::fprintf(stderr, "usage: orvik-bench-rate [MEBIBYTES [RATE [SENDER]]]\n");
        return 2;
    }

    std::filesystem::path top = std::filesystem::temp_directory_path() /
                                ("orvik-bench-rate-" + std::to_string(getpid()));
    std::filesystem::create_directories(top / "run");
    std::filesystem::permissions(top / "run", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (top / "run").c_str(), 1);
    std::filesystem::path file = top / "data.bin";
    {
        std::vector<char> bytes(size);
        for (std::uint64_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 131 + 7);
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<long>(size));
    }
    HQUEUE queue = 0;
    std::string name = TransferQueueName();
    if (DosCreateQueue(&queue, QUE_FIFO, name.c_str()) != NO_ERROR) {
        std::fprintf(stderr, "cannot create the transfer queue\n");
        return 1;
    }
    double ideal = static_cast<double>(size) / static_cast<double>(rate);
    std::printf("orvik-bench-rate: %llu MiB at --rate %s, ideal %.3f s; span from the file's "
                "announcement to its end\n",
                static_cast<unsigned long long>(mebibytes), rateText.c_str(), ideal);
    std::printf("%10s %10s %8s\n", "block", "span s", "ratio");
    int failures = 0;
    for (const char* block : {"256", "1K", "4K", "64K", "1M"}) {
        pid_t sender = StartSender({"-q", "--window-pid", "1", "--rate", rateText, "--block", block,
                                    file.string()},
                                   -1);
        Arrivals arrivals;
        bool read = sender > 0 && ReadFile(queue, size, arrivals);
        int status = 0;
        if (sender > 0)
            waitpid(sender, &status, 0);
        if (!read || arrivals.bytes != size || status != 0) {
            std::printf("%10s failed\n", block);
            ++failures;
            continue;
        }
        double span = Seconds(arrivals.ended - arrivals.announced);
        std::printf("%10s %10.3f %8.4f\n", block, span, span / ideal);
    }

    // The stall: half the file, a pause of the input, the other half at once.
    int input[2];
    if (pipe(input) != 0)
        return 1;
    fcntl(input[1], F_SETFD, FD_CLOEXEC);
    pid_t sender = StartSender({"-q", "--window-pid", "1", "--rate", rateText, "--block", "4K",
                                "-n", "stalled.bin", "-"},
                               input[0]);
    close(input[0]);
    std::uint64_t half = size / 2;
    std::thread feeder([&] {
        std::vector<char> bytes(size, 'x');
        [[maybe_unused]] ssize_t first = write(input[1], bytes.data(), half);
        // The write returns once the sender has taken all but a pipe's worth.
        std::this_thread::sleep_for(StallTime);
        for (std::uint64_t done = half; done < size;) {
            ssize_t got = write(input[1], bytes.data() + done, size - done);
            if (got <= 0)
                break;
            done += static_cast<std::uint64_t>(got);
        }
        close(input[1]);
    });
    Arrivals arrivals;
    bool read = ReadFile(queue, half, arrivals);
    feeder.join();
    int status = 0;
    waitpid(sender, &status, 0);
    if (!read || arrivals.bytes != size || status != 0) {
        std::printf("stall case failed\n");
        ++failures;
    } else {
        double after = Seconds(arrivals.ended - arrivals.afterStall);
        std::printf("after a %.1f s stall of the input (4K blocks): the second half took %.3f s, "
                    "ratio %.4f to its ideal %.3f s\n",
                    Seconds(StallTime), after, after / (ideal / 2), ideal / 2);
    }
    DosCloseQueue(queue);
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
    return failures == 0 ? 0 : 1;
}
