// orvik-bench-follow: what following a file that is being written costs.
// The bench owns a transfer queue in a runtime folder of its own, reads it
// as the viewer's transfer stream does (DosReadQueue), writes the followed
// file itself and runs the real orvik-send.
//
//   latency  orvik-send --follow of a file the bench holds open; while the
//            sender is idle the bench writes one byte and times the moment
//            its data element is read from the queue; against one display
//            frame (1/60 s): median, 99th percentile and the worst, and
//            their ratios to the frame.
//   cpu      the sender's processor time (user + system, from wait4) for
//            a file written at 20 KiB/s (1 KiB every 50 ms) and followed,
//            against orvik-send --rate 20K of the same finished file; the
//            ratio follower / rate.
//
// Usage: orvik-bench-follow [ROUNDS [KIBIBYTES [SENDER]]]   (default 200
// bytes timed, a 160 KiB file, this build's orvik-send)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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

constexpr double FrameSeconds = 1.0 / 60;
// Between two timed bytes the sender goes idle again.
constexpr auto IdleGap = std::chrono::milliseconds(20);
// The slow writer: this many bytes this often, 20 KiB/s.
constexpr std::size_t WriterChunk = 1024;
constexpr auto WriterPeriod = std::chrono::milliseconds(50);

std::string senderPath = ORVIK_SENDER;

// orvik-send with args, its standard input /dev/null.
pid_t StartSender(std::vector<std::string> args)
{
    args.insert(args.begin(), senderPath);
    SpawnFds fds;
    fds.stdinFd = SpawnDevNull;
    return Spawn(args, fds);
}

// Processor seconds the child used; it is reaped.
double ReapCpu(pid_t pid)
{
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The next element: its code and block size; false when the read failed.
bool NextElement(HQUEUE queue, ULONG* code, ULONG* size, ULONG* connection, ULONG* file)
{
    REQUESTDATA request{};
    ULONG length = 0;
    void* block = nullptr;
    BYTE priority = 0;
    if (DosReadQueue(queue, &request, &length, &block, QUE_FIRST_ELEMENT, DCWW_WAIT, &priority,
                     0) != NO_ERROR)
        return false;
    *code = request.ulData;
    *size = block != nullptr ? length : 0;
    *connection = request.connection;
    *file = request.fileNumber;
    if (block != nullptr)
        DosFreeMem(block);
    return true;
}

// Reads one file to its end element, answering it as shown whole.
void ReadFileThrough(HQUEUE queue)
{
    ULONG code = 0, size = 0, connection = 0, file = 0;
    while (NextElement(queue, &code, &size, &connection, &file)) {
        if (code == ReqEnd6 || code == ReqEnd7) {
            std::vector<std::uint8_t> verdict = VerdictBlock({VerdictWhole, 0, ""});
            DosReplyQueue(queue, connection, ReplyVerdict, file, verdict.data(),
                          static_cast<ULONG>(verdict.size()));
            return;
        }
    }
}

void WriteAll(int fd, const char* bytes, std::size_t count)
{
    while (count > 0) {
        ssize_t wrote = write(fd, bytes, count);
        if (wrote <= 0)
            return;
        bytes += wrote;
        count -= static_cast<std::size_t>(wrote);
    }
}

double Percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    std::size_t kibibytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 160;
    if (argc > 3)
        senderPath = argv[3];
    if (rounds <= 0 || kibibytes == 0) {
        std::fprintf(stderr, "usage: orvik-bench-follow [ROUNDS [KIBIBYTES [SENDER]]]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::path top = std::filesystem::temp_directory_path() /
                                ("orvik-bench-follow-" + std::to_string(getpid()));
    std::filesystem::create_directories(top / "run");
    std::filesystem::permissions(top / "run", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (top / "run").c_str(), 1);
    HQUEUE queue = 0;
    if (DosCreateQueue(&queue, QUE_FIFO, TransferQueueName().c_str()) != NO_ERROR) {
        std::fprintf(stderr, "orvik-bench-follow: cannot create the transfer queue\n");
        return 1;
    }

    // Latency: one byte at a time into a followed file.
    std::filesystem::path followed = top / "latency.jpg";
    int fd = open(followed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t sender = StartSender({"-q", "--no-wait", "--follow", followed.string()});
    if (fd < 0 || sender < 0) {
        std::fprintf(stderr, "orvik-bench-follow: cannot start the follower\n");
        return 1;
    }
    ULONG code = 0, size = 0, connection = 0, file = 0;
    WriteAll(fd, "\xFF", 1);
    do {
        if (!NextElement(queue, &code, &size, &connection, &file))
            return 1;
    } while (code != ReqData);
    std::vector<double> latencies;
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(IdleGap);
        Clock::time_point written = Clock::now();
        WriteAll(fd, "\x5A", 1);
        do {
            if (!NextElement(queue, &code, &size, &connection, &file))
                return 1;
        } while (code != ReqData);
        latencies.push_back(std::chrono::duration<double>(Clock::now() - written).count());
    }
    kill(sender, SIGTERM);
    close(fd);
    ReapCpu(sender);
    ReadFileThrough(queue);
    double median = Percentile(latencies, 0.5);
    double high = Percentile(latencies, 0.99);
    double worst = *std::max_element(latencies.begin(), latencies.end());
    std::printf("orvik-bench-follow: latency of a written byte to the queue's reader, %d bytes, "
                "the sender idle between them; one frame = %.1f ms\n",
                rounds, FrameSeconds * 1e3);
    std::printf("%10s %10s %10s\n", "", "ms", "/ frame");
    std::printf("%10s %10.3f %10.3f\n", "median", median * 1e3, median / FrameSeconds);
    std::printf("%10s %10.3f %10.3f\n", "p99", high * 1e3, high / FrameSeconds);
    std::printf("%10s %10.3f %10.3f\n", "worst", worst * 1e3, worst / FrameSeconds);

    // CPU: a follower of a 20 KiB/s writer against --rate 20K.
    std::size_t bytes = kibibytes * 1024;
    std::vector<char> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>((i * 131 + 7) | 1);
    std::filesystem::path slow = top / "slow.jpg";
    fd = open(slow.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    WriteAll(fd, data.data(), WriterChunk);
    sender = StartSender({"-q", "--follow", slow.string()});
    std::thread writer([&] {
        Clock::time_point next = Clock::now();
        for (std::size_t at = WriterChunk; at < bytes; at += WriterChunk) {
            next += WriterPeriod;
            std::this_thread::sleep_until(next);
            WriteAll(fd, data.data() + at, std::min(WriterChunk, bytes - at));
        }
        close(fd);
    });
    ReadFileThrough(queue);
    writer.join();
    double followCpu = ReapCpu(sender);

    sender = StartSender({"-q", "--rate", "20K", slow.string()});
    ReadFileThrough(queue);
    double rateCpu = ReapCpu(sender);
    std::printf("orvik-bench-follow: sender's CPU for %zu KiB at 20 KiB/s\n", kibibytes);
    std::printf("%24s %10s\n", "", "cpu ms");
    std::printf("%24s %10.1f\n", "--follow of the writer", followCpu * 1e3);
    std::printf("%24s %10.1f\n", "--rate 20K", rateCpu * 1e3);
    std::printf("%24s %10.3f\n", "ratio follow / rate", rateCpu > 0 ? followCpu / rateCpu : 0.0);

    DosCloseQueue(queue);
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
    return 0;
}
