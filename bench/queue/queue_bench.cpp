// orvik-bench-queue: how fast a file's data goes from a sender process through
// the transfer queue into ReadBlock, as a ratio against a plain copy of the
// same bytes through a Unix stream socket between two processes, measured
// in the same run. The consumer takes 4096 bytes at a time in both cases,
// as the decoder's byte source does; the plain copy reads its socket
// QueueReadBytes at a time, as the queue owner does. Senders are this
// program run again with a --send-* argument.
//
// Usage: orvik-bench-queue [MEGABYTES [BLOCK]]   (default 128 MiB per run, four
// block sizes from 1 KiB to 1 MiB)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "transfer/transfer_stream.h"
#include "viewer/viewer_state.h"

extern char** environ;

namespace {

constexpr std::uint32_t ReadSize = 4096;
constexpr int Rounds = 7;

std::vector<std::uint8_t> Pattern(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

int SendPlain(int fd, std::size_t blockSize, std::size_t total)
{
    std::vector<std::uint8_t> block = Pattern(blockSize);
    for (std::size_t sent = 0; sent < total;) {
        std::size_t part = std::min(blockSize, total - sent);
        std::size_t done = 0;
        while (done < part) {
            ssize_t n = write(fd, block.data() + done, part - done);
            if (n <= 0)
                return 1;
            done += static_cast<std::size_t>(n);
        }
        sent += part;
    }
    close(fd);
    return 0;
}

int SendQueue(std::size_t blockSize, std::size_t total)
{
    std::string name = TransferQueueName();
    PID owner = 0;
    HQUEUE queue = 0;
    if (DosOpenQueue(&owner, &queue, name.c_str()) != NO_ERROR)
        return 1;
    std::uint8_t window[4] = {1, 0, 0, 0};
    const char path[] = "bench.jpg";
    DosWriteQueue(queue, ReqSenderWindow, 4, window, 0);
    DosWriteQueue(queue, ReqFileStart, sizeof(path), path, 0);
    std::vector<std::uint8_t> block = Pattern(blockSize);
    for (std::size_t sent = 0; sent < total;) {
        auto part = static_cast<ULONG>(std::min(blockSize, total - sent));
        if (DosWriteQueue(queue, ReqData, part, block.data(), 0) != NO_ERROR)
            return 1;
        sent += part;
    }
    DosWriteQueue(queue, ReqEnd7, 0, nullptr, 0);
    DosCloseQueue(queue);
    return 0;
}

pid_t Spawn(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    return child;
}

// Wall time and the processor time of both sides, sender and receiver.
struct Cost {
    double wall;
    double cpu;
};

double Seconds(const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double OwnCpu()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// Waits for the sender and returns its processor time.
double Reap(pid_t child)
{
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "sender failed\n");
        std::exit(1);
    }
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

void Check(std::size_t got, std::size_t total, const std::uint8_t* first, std::size_t blockSize)
{
    std::vector<std::uint8_t> expected = Pattern(std::min<std::size_t>(blockSize, ReadSize));
    if (got != total || std::memcmp(first, expected.data(), expected.size()) != 0) {
        std::fprintf(stderr, "wrong data: %zu of %zu bytes\n", got, total);
        std::exit(1);
    }
}

Cost PlainCopy(std::size_t blockSize, std::size_t total)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    auto start = std::chrono::steady_clock::now();
    double ownStart = OwnCpu();
    pid_t child = Spawn({"orvik-bench-queue", "--send-plain", std::to_string(pair[1]),
                         std::to_string(blockSize), std::to_string(total)});
    close(pair[1]);
    std::vector<std::uint8_t> socketBuffer(QueueReadBytes);
    std::vector<std::uint8_t> buffer(ReadSize);
    std::vector<std::uint8_t> first(ReadSize);
    std::size_t got = 0;
    for (;;) {
        ssize_t n = read(pair[0], socketBuffer.data(), socketBuffer.size());
        if (n <= 0)
            break;
        // Handed on in pieces of ReadSize, as ReadBlock hands them on.
        for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += ReadSize) {
            std::size_t piece = std::min<std::size_t>(ReadSize, static_cast<std::size_t>(n) - at);
            std::memcpy(buffer.data(), socketBuffer.data() + at, piece);
            if (got < ReadSize)
                std::memcpy(first.data() + got, buffer.data(), std::min(piece, ReadSize - got));
            got += piece;
        }
    }
    close(pair[0]);
    double senderCpu = Reap(child);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = OwnCpu() - ownStart + senderCpu;
    Check(got, total, first.data(), blockSize);
    return {wall, cpu};
}

Cost QueueCopy(std::size_t blockSize, std::size_t total)
{
    auto start = std::chrono::steady_clock::now();
    double ownStart = OwnCpu();
    pid_t child = Spawn({"orvik-bench-queue", "--send-queue", std::to_string(blockSize),
                         std::to_string(total)});
    if (!WaitForFile(viewerState.queueHandle, ReqFileStart)) {
        std::fprintf(stderr, "queue closed\n");
        std::exit(1);
    }
    std::vector<std::uint8_t> buffer(ReadSize);
    std::vector<std::uint8_t> first(ReadSize);
    std::size_t got = 0;
    for (;;) {
        std::uint32_t n = ReadBlock(buffer.data(), ReadSize);
        if (n == 0)
            break;
        if (got == 0)
            first = buffer;
        got += n;
    }
    double senderCpu = Reap(child);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = OwnCpu() - ownStart + senderCpu;
    Check(got, total, first.data(), blockSize);
    return {wall, cpu};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--send-plain") == 0)
        return SendPlain(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10),
                         std::strtoull(argv[4], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[1], "--send-queue") == 0)
        return SendQueue(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));

    std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
    std::size_t total = megabytes << 20;
    char pattern[] = "/tmp/orvik-bench-queue-XXXXXX";
    std::string runtime = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    CreateTransferQueue();
    if (viewerState.queueHandle == 0) {
        std::fprintf(stderr, "cannot create the transfer queue\n");
        return 1;
    }

    std::printf("orvik-bench-queue: %zu MiB per run, best of %d rounds, consumer takes %u bytes at a "
                "time, sockets read %u at a time\n",
                megabytes, Rounds, ReadSize, static_cast<unsigned>(QueueReadBytes));
    // rate: bytes over the best wall time; ratio: best queue rate over best
    // plain rate; median: the median of the rounds' own ratios (each round
    // runs both back to back); cpu: plain over queue processor time of both
    // processes together, which a busy machine disturbs least.
    std::printf("%10s %12s %12s %7s %7s %7s\n", "block", "plain MB/s", "queue MB/s", "ratio",
                "median", "cpu");
    std::vector<std::size_t> blockSizes = {1024, 4096, 65536, 1048576};
    if (argc > 2)
        blockSizes = {std::strtoull(argv[2], nullptr, 10)};
    for (std::size_t blockSize : blockSizes) {
        double plain = 1e30;
        double queue = 1e30;
        double plainCpu = 1e30;
        double queueCpu = 1e30;
        std::vector<double> ratios;
        for (int round = 0; round < Rounds; ++round) {
            Cost plainRound = PlainCopy(blockSize, total);
            Cost queueRound = QueueCopy(blockSize, total);
            plain = std::min(plain, plainRound.wall);
            queue = std::min(queue, queueRound.wall);
            plainCpu = std::min(plainCpu, plainRound.cpu);
            queueCpu = std::min(queueCpu, queueRound.cpu);
            ratios.push_back(plainRound.wall / queueRound.wall);
        }
        std::sort(ratios.begin(), ratios.end());
        double mb = static_cast<double>(total) / 1e6;
        std::printf("%10zu %12.0f %12.0f %7.2f %7.2f %7.2f\n", blockSize, mb / plain, mb / queue,
                    plain / queue, ratios[ratios.size() / 2], plainCpu / queueCpu);
    }
    CloseTransferQueue();
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return 0;
}
