// orvik-send: streams files, or standard input, into the transfer queue of a
// running viewer, element by element as the terminal program does: first the
// sender's window (code 8), then per file its path (code 1), its data in
// blocks (code 3) and its end (code 7; code 6 when reading failed part-way or
// the user interrupted). Optionally throttled to a fixed byte rate, like a
// slow line. Assumes the sender side of the queue service in the platform
// layer; the element codes, the queue's name and its socket path come from
// the protocol header.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"

namespace {

// Exit codes; the help text lists them.
constexpr int ExitSent = 0;
constexpr int ExitUnreadableFile = 1;
constexpr int ExitUsage = 2;
constexpr int ExitNoViewer = 3;
constexpr int ExitViewerGone = 4;
constexpr int ExitInternal = 5;
constexpr int ExitInterrupted = 128;  // plus the signal number

// The largest block the queue takes in one element.
constexpr std::uint64_t MaxBlockBytes = QueueBlockCap;

struct SendOptions {
    std::vector<std::string> files;
    std::string stdinName;
    std::uint64_t blockBytes = 1024;
    std::uint64_t bytesPerSecond = 0;  // 0: as fast as the queue takes them
    std::uint32_t windowPid = 0;
    bool quiet = false;
};

// How one file's sending ended.
enum class FileOutcome { Sent, Unreadable, FailedPartWay, Interrupted, ViewerGone };

std::atomic<int> interruptSignal{0};
int wakePipe[2] = {-1, -1};

// Signal handler for SIGINT and SIGTERM: the kernel calls it on Ctrl-C or a
// termination request. It records the signal and wakes any wait through the
// pipe; the send loop then ends the current file. It is installed once
// (SA_RESETHAND), so a second Ctrl-C ends the program at once.
void OnInterrupt(int signal)
{
    int savedErrno = errno;
    interruptSignal = signal;
    char wake = 1;
    [[maybe_unused]] ssize_t ignored = write(wakePipe[1], &wake, 1);
    errno = savedErrno;
}

bool InstallInterruptHandlers()
{
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A viewer that goes away shows as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

bool Interrupted() { return interruptSignal != 0; }

double MonotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Waits until the monotonic clock reaches deadline or an interrupt comes.
void SleepUntil(double deadline)
{
    while (!Interrupted()) {
        double left = deadline - MonotonicSeconds();
        if (left <= 0)
            return;
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left);
        timeout.tv_nsec = static_cast<long>((left - static_cast<double>(timeout.tv_sec)) * 1e9);
        pollfd wake{wakePipe[0], POLLIN, 0};
        ppoll(&wake, 1, &timeout, nullptr);
    }
}

// Waits until fd has data (or its end) or an interrupt comes. Regular files
// never wait.
void WaitReadable(int fd)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    while (!Interrupted()) {
        int ready = ppoll(fds, 2, nullptr, nullptr);
        if (ready > 0 && fds[0].revents != 0)
            return;
        if (ready < 0 && errno != EINTR)
            return;
    }
}

// Parses a count of bytes with an optional K (1024) or M (1024 * 1024)
// suffix; nothing when the text is no such count or is 0.
std::optional<std::uint64_t> ParseByteCount(const std::string& text)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    size_t end = 0;
    std::uint64_t value = 0;
    try {
        value = std::stoull(text, &end, 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string suffix = text.substr(end);
    std::uint64_t scale = 1;
    if (suffix == "K" || suffix == "k")
        scale = 1024;
    else if (suffix == "M" || suffix == "m")
        scale = 1024 * 1024;
    else if (!suffix.empty())
        return std::nullopt;
    if (value == 0 || value > UINT64_MAX / scale)
        return std::nullopt;
    return value * scale;
}

std::string QueueName() { return TransferQueueName(); }

void Complain(const std::string& message)
{
    std::fprintf(stderr, "orvik-send: %s\n", message.c_str());
}

// The progress line on stderr, rewritten in place; only on a terminal.
struct Progress {
    bool shown = false;
    std::string name;
    std::uint64_t total = 0;  // 0: unknown
    std::uint64_t sent = 0;
    double started = 0;
    double lastDrawn = 0;
};

std::string HumanBytes(double bytes)
{
    char text[32];
    if (bytes >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    else if (bytes >= 1024.0)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

void DrawProgress(Progress& progress, bool final)
{
    if (!progress.shown)
        return;
    double now = MonotonicSeconds();
    if (!final && now - progress.lastDrawn < 0.1)
        return;
    progress.lastDrawn = now;
    double elapsed = std::max(now - progress.started, 1e-3);
    double rate = static_cast<double>(progress.sent) / elapsed;
    std::string line = progress.name + ": " + std::to_string(progress.sent);
    if (progress.total > 0)
        line += "/" + std::to_string(progress.total);
    line += " bytes, " + HumanBytes(rate) + "/s";
    if (progress.total > 0 && rate > 0 && progress.sent < progress.total) {
        auto left = static_cast<unsigned long>(
            static_cast<double>(progress.total - progress.sent) / rate + 0.5);
        char text[48];
        std::snprintf(text, sizeof text, ", %lu:%02lu left", left / 60, left % 60);
        line += text;
    }
    std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), final ? "\n" : "");
    std::fflush(stderr);
}

// The throttle: a line of bytesPerSecond that carries one block at a time.
// A block is handed over when the line would have carried all of it; a
// stall (a slow queue, a slow input) moves the line's time on rather than
// being made up by a burst afterwards.
struct Line {
    std::uint64_t bytesPerSecond = 0;
    double freeAt = 0;
};

void CarryBlock(Line& line, std::size_t bytes)
{
    if (line.bytesPerSecond == 0)
        return;
    double start = std::max(line.freeAt, MonotonicSeconds());
    line.freeAt = start + static_cast<double>(bytes) / static_cast<double>(line.bytesPerSecond);
    SleepUntil(line.freeAt);
}

bool SendElement(HQUEUE queue, ULONG code, const void* data, std::size_t length)
{
    return DosWriteQueue(queue, code, static_cast<ULONG>(length), data, 0) == NO_ERROR;
}

// What one fill of a block found.
struct BlockRead {
    std::size_t count;  // bytes stored
    int error;          // errno of a failed read, else 0
    bool atEnd;         // the data ended
};

// Fills block from fd as far as the data goes. A read error or an interrupt
// stops the fill; the bytes read before it are kept.
BlockRead ReadFullBlock(int fd, bool mayWait, std::vector<std::uint8_t>& block)
{
    std::size_t filled = 0;
    while (filled < block.size()) {
        if (mayWait)
            WaitReadable(fd);
        if (Interrupted())
            return {filled, 0, false};
        ssize_t got = read(fd, block.data() + filled, block.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {filled, errno, false};
        if (got == 0)
            return {filled, 0, true};
        filled += static_cast<std::size_t>(got);
    }
    return {filled, 0, false};
}

// Sends one opened file: its announcement, its blocks and its end.
FileOutcome SendFile(HQUEUE queue, const SendOptions& options, Line& line, int fd,
                     const std::string& name)
{
    struct stat info {};
    fstat(fd, &info);
    bool regular = S_ISREG(info.st_mode);

    Progress progress;
    progress.shown = !options.quiet && isatty(2);
    progress.name = name;
    progress.total = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    progress.started = MonotonicSeconds();

    if (!SendElement(queue, ReqFileStart, name.c_str(), name.size() + 1))
        return FileOutcome::ViewerGone;
    std::vector<std::uint8_t> block(options.blockBytes);
    int readError = 0;
    FileOutcome outcome = FileOutcome::Sent;
    for (;;) {
        BlockRead got = ReadFullBlock(fd, !regular, block);
        if (got.count > 0) {
            CarryBlock(line, got.count);
            if (!SendElement(queue, ReqData, block.data(), got.count))
                return FileOutcome::ViewerGone;
            progress.sent += got.count;
            DrawProgress(progress, false);
        }
        if (got.error != 0) {
            outcome = FileOutcome::FailedPartWay;
            readError = got.error;
            break;
        }
        if (Interrupted()) {
            outcome = FileOutcome::Interrupted;
            break;
        }
        if (got.atEnd)
            break;
    }
    // A file cut short ends with code 6, a whole one with code 7.
    ULONG endCode = outcome == FileOutcome::Sent ? ReqEnd7 : ReqEnd6;
    if (!SendElement(queue, endCode, nullptr, 0))
        return FileOutcome::ViewerGone;
    DrawProgress(progress, true);
    if (outcome == FileOutcome::FailedPartWay)
        Complain("cannot read " + name + " after " + std::to_string(progress.sent) +
                 " bytes: " + std::strerror(readError) + " (its end was sent early)");
    return outcome;
}

// Opens a file for sending; -1 with the reason told when it cannot be read.
int OpenForSending(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Complain("cannot read " + path + ": " + std::strerror(errno));
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        Complain("cannot read " + path + ": " + std::strerror(EISDIR));
        close(fd);
        return -1;
    }
    return fd;
}

// The help text's usage lines, in place of the generated one.
struct SendHelpFormatter : CLI::Formatter {
    std::string make_usage(const CLI::App*, std::string) const override
    {
        return "\nUsage: orvik-send [options] FILE...\n"
               "       orvik-send [options] -n NAME -\n";
    }
};

std::string HelpFooter()
{
    return "Files are sent in the order given; FILE - sends standard input under the name\n"
           "given with -n. The window value announced is a process id: the viewer closes\n"
           "itself once that process has ended.\n"
           "\n"
           "Exit codes:\n"
           "  0    every file was sent\n"
           "  1    a file could not be read (or reading failed part-way; that file was\n"
           "       ended early, the others were sent)\n"
           "  2    bad usage\n"
           "  3    no viewer is running (the queue could not be opened)\n"
           "  4    the viewer went away during the send\n"
           "  5    internal error (the program could not set itself up)\n"
           "  130  interrupted by Ctrl-C (143: terminated); the file being sent was ended";
}

// Parses the command line into options; an exit code when the program ends
// here (help, version, bad usage).
std::optional<int> ParseCommandLine(int argc, char** argv, SendOptions& options)
{
    CLI::App app{"Sends JPEG files (or standard input) to a running Orvik viewer, which shows\n"
                 "each picture while it arrives.",
                 "orvik-send"};
    app.footer(HelpFooter());
    app.formatter(std::make_shared<SendHelpFormatter>());
    app.set_version_flag("--version", std::string("orvik-send ") + ORVIK_VERSION);
    std::string block = "1024";
    std::string rate;
    std::optional<std::uint32_t> windowPid;
    app.add_option("FILE", options.files, "files to send; - for standard input")
        ->required()
        ->type_name("");
    app.add_option("-n,--name", options.stdinName,
                   "name (path) announced for standard input, e.g. picture.jpg")
        ->type_name("NAME");
    app.add_option("--block", block, "bytes per data element; K and M suffixes (default 1024)")
        ->type_name("BYTES");
    app.add_option("--rate", rate,
                   "throttle to BYTES_PER_SECOND like a slow line; K = 1024, M = 1024*1024")
        ->type_name("BYTES_PER_SECOND");
    app.add_option("--window-pid", windowPid,
                   "process whose end closes the viewer (default: the parent process)")
        ->type_name("PID");
    app.add_flag("-q,--quiet", options.quiet, "no progress line");
    app.add_flag_callback(
        "--queue-path",
        [] {
            std::printf("%s\n", QueueSocketPathForName(TransferQueueName().c_str()).c_str());
            throw CLI::Success();
        },
        "print the path of the viewer's queue socket and exit");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0)
            return app.exit(error);  // --help, --version: to stdout
        Complain(std::string(error.what()) + " (try --help)");
        return ExitUsage;
    }

    auto usage = [](const std::string& message) {
        Complain(message + " (try --help)");
        return ExitUsage;
    };
    std::optional<std::uint64_t> blockBytes = ParseByteCount(block);
    if (!blockBytes || *blockBytes > MaxBlockBytes)
        return usage("--block: not a byte count from 1 to 64M: " + block);
    options.blockBytes = *blockBytes;
    if (!rate.empty()) {
        std::optional<std::uint64_t> bytesPerSecond = ParseByteCount(rate);
        if (!bytesPerSecond)
            return usage("--rate: not a positive byte rate: " + rate);
        options.bytesPerSecond = *bytesPerSecond;
    }
    if (windowPid) {
        if (*windowPid == 0 || *windowPid > 0x7FFFFFFFu)
            return usage("--window-pid: not a process id: " + std::to_string(*windowPid));
        options.windowPid = *windowPid;
    } else {
        options.windowPid = static_cast<std::uint32_t>(getppid());
    }
    long stdinCount = std::count(options.files.begin(), options.files.end(), "-");
    if (stdinCount > 1)
        return usage("standard input (-) can be sent only once");
    if (stdinCount == 1 && options.stdinName.empty())
        return usage("standard input (-) needs a name: -n NAME");
    if (stdinCount == 0 && !options.stdinName.empty())
        return usage("-n NAME names standard input, but - is not among the files");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    SendOptions options;
    if (std::optional<int> code = ParseCommandLine(argc, argv, options))
        return *code;
    if (!InstallInterruptHandlers()) {
        Complain(std::string("internal error: cannot set up signal handling: ") +
                 std::strerror(errno));
        return ExitInternal;
    }

    std::string queueName = QueueName();
    PID owner = 0;
    HQUEUE queue = 0;
    if (DosOpenQueue(&owner, &queue, queueName.c_str()) != NO_ERROR) {
        Complain("no viewer is running: cannot open the queue " + queueName + " at " +
                 QueueSocketPathForName(queueName.c_str()));
        return ExitNoViewer;
    }

    std::uint8_t window[4];
    for (int i = 0; i < 4; ++i)
        window[i] = static_cast<std::uint8_t>(options.windowPid >> (8 * i));
    int exitCode = ExitSent;
    if (!SendElement(queue, ReqSenderWindow, window, sizeof window))
        exitCode = ExitViewerGone;

    Line line;
    line.bytesPerSecond = options.bytesPerSecond;
    for (const std::string& file : options.files) {
        if (exitCode == ExitViewerGone || Interrupted())
            break;
        bool fromStdin = file == "-";
        int fd = fromStdin ? 0 : OpenForSending(file);
        if (fd < 0) {
            exitCode = ExitUnreadableFile;
            continue;
        }
        FileOutcome outcome =
            SendFile(queue, options, line, fd, fromStdin ? options.stdinName : file);
        if (!fromStdin)
            close(fd);
        if (outcome == FileOutcome::FailedPartWay)
            exitCode = ExitUnreadableFile;
        if (outcome == FileOutcome::ViewerGone)
            exitCode = ExitViewerGone;
    }
    if (exitCode == ExitViewerGone)
        Complain("the viewer went away (the queue " + queueName + " was closed)");
    DosCloseQueue(queue);
    if (Interrupted())
        return ExitInterrupted + interruptSignal;
    return exitCode;
}
