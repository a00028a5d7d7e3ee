// orvik-send: streams files, or standard input, into the transfer queue of a
// running viewer, element by element as the terminal program does: first the
// sender's window (code 8), then per file its path (code 1), its data in
// blocks (code 3) and its end (code 7; code 6 when reading failed part-way or
// the user interrupted). Optionally throttled to a fixed byte rate, like a
// slow line paced against absolute deadlines. The window announced by
// default is the session leader (the shell of the terminal the sender runs
// in). A progress line goes to stderr when it is a terminal. Assumes the
// sender side of the queue service in the platform layer; the element codes,
// the queue's name and its socket path come from the protocol header.
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <clocale>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "tools/send_progress.h"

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

// The throttle absorbs a block that is ready this late after its deadline
// (scheduling noise); a longer stall moves the line's schedule on instead.
constexpr std::int64_t StallSlackNanoseconds = 20'000'000;
// The progress line is redrawn at most this often.
constexpr std::int64_t ProgressIntervalNanoseconds = 100'000'000;
// Width assumed for a terminal that does not tell its own.
constexpr int FallbackColumns = 80;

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
int lineTimer = -1;  // timerfd on the monotonic clock, armed with absolute deadlines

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
    (void)std::signal(SIGPIPE, SIG_IGN);
    return true;
}

bool OpenLineTimer()
{
    lineTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    return lineTimer >= 0;
}

bool Interrupted() { return interruptSignal != 0; }

std::int64_t MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Waits until the monotonic clock reaches deadline (nanoseconds) or an
// interrupt comes. The timer is armed with the absolute deadline, so time
// spent before the wait starts is not added to it.
void SleepUntil(std::int64_t deadline)
{
    if (deadline <= MonotonicNanoseconds())
        return;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
    if (timerfd_settime(lineTimer, TFD_TIMER_ABSTIME, &when, nullptr) != 0)
        return;
    pollfd fds[2] = {{lineTimer, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    while (!Interrupted()) {
        int ready = poll(fds, 2, -1);
        if (ready > 0 && fds[0].revents != 0) {
            std::uint64_t expirations = 0;
            [[maybe_unused]] ssize_t ignored = read(lineTimer, &expirations, sizeof expirations);
            return;
        }
        if (ready < 0 && errno != EINTR)
            return;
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
        scale = std::uint64_t{1024} * 1024;
    else if (!suffix.empty())
        return std::nullopt;
    if (value == 0 || value > UINT64_MAX / scale)
        return std::nullopt;
    return value * scale;
}

// A process id given in decimal, 1 to 2^31 - 1; nothing otherwise.
std::optional<std::uint32_t> ParseProcessId(const std::string& text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > 0x7FFFFFFFu)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::string QueueName() { return TransferQueueName(); }

// Text quoted for a message, unambiguous and safe on a terminal: in single
// quotes, or in double quotes with \ " $ ` escaped when it holds a single
// quote; control characters and broken UTF-8 shown as '?'.
std::string Quoted(const std::string& text)
{
    std::string printable = PrintableText(text);
    if (printable.find('\'') == std::string::npos)
        return "'" + printable + "'";
    std::string quoted = "\"";
    for (char c : printable) {
        if (c == '\\' || c == '"' || c == '$' || c == '`')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

// True while a progress line is on the terminal without its newline.
bool progressLineOpen = false;

// One line on stderr, on a line of its own even after a progress line.
void Complain(const std::string& message)
{
    if (progressLineOpen) {
        (void)std::fputc('\n', stderr);
        progressLineOpen = false;
    }
    (void)std::fprintf(stderr, "orvik-send: %s\n", message.c_str());
}

// Columns of the terminal on stderr, asked at every drawing so that a
// resized terminal gets lines of its new width.
int TerminalColumns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return FallbackColumns;
}

bool LocaleIsUtf8()
{
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

// The progress line on stderr, redrawn in place; only on a terminal.
struct Progress {
    bool shown = false;
    bool utf8 = false;
    ProgressFigures figures;
    std::int64_t started = 0;
    std::int64_t lastDrawn = 0;
    bool drawn = false;
};

void DrawProgress(Progress& progress, bool final)
{
    if (!progress.shown)
        return;
    std::int64_t now = MonotonicNanoseconds();
    if (!final && progress.drawn && now - progress.lastDrawn < ProgressIntervalNanoseconds)
        return;
    progress.lastDrawn = now;
    progress.drawn = true;
    progress.figures.elapsed = static_cast<double>(now - progress.started) * 1e-9;
    progress.figures.finished = final;
    std::string line = ProgressLine(progress.figures, TerminalColumns(), progress.utf8);
    (void)std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), final ? "\n" : "");
    (void)std::fflush(stderr);
    progressLineOpen = !final;
}

// The throttle: a line of bytesPerSecond that carries one block at a time.
// A block is handed over when the line would have carried all of it, by a
// schedule of absolute deadlines counted from the line's start, so the
// time each wait overshoots is not added up. A stall (a slow queue, a slow
// input) longer than StallSlackNanoseconds restarts the schedule from now
// rather than being made up by a burst afterwards.
struct Line {
    std::uint64_t bytesPerSecond = 0;
    bool running = false;
    std::int64_t startedAt = 0;  // monotonic nanoseconds
    std::uint64_t carried = 0;   // bytes handed over since startedAt
};

// The longest schedule the line keeps (far beyond any send), so that the
// deadlines stay within the clock's range.
constexpr double LongestLineSeconds = 1e9;

std::int64_t LineDeadline(const Line& line, std::uint64_t bytes)
{
    double seconds = static_cast<double>(bytes) / static_cast<double>(line.bytesPerSecond);
    return line.startedAt + std::llround(std::min(seconds, LongestLineSeconds) * 1e9);
}

void CarryBlock(Line& line, std::size_t bytes)
{
    if (line.bytesPerSecond == 0)
        return;
    std::int64_t now = MonotonicNanoseconds();
    if (!line.running || now > LineDeadline(line, line.carried) + StallSlackNanoseconds) {
        line.running = true;
        line.startedAt = now;
        line.carried = 0;
    }
    line.carried += bytes;
    SleepUntil(LineDeadline(line, line.carried));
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
    progress.shown = !options.quiet && isatty(STDERR_FILENO);
    progress.utf8 = LocaleIsUtf8();
    progress.figures.name = name;
    if (regular)
        progress.figures.total = static_cast<std::uint64_t>(info.st_size);
    progress.started = MonotonicNanoseconds();

    if (!SendElement(queue, ReqFileStart, name.c_str(), name.size() + 1))
        return FileOutcome::ViewerGone;
    DrawProgress(progress, false);
    std::vector<std::uint8_t> block(options.blockBytes);
    int readError = 0;
    FileOutcome outcome = FileOutcome::Sent;
    for (;;) {
        BlockRead got = ReadFullBlock(fd, !regular, block);
        if (got.count > 0) {
            CarryBlock(line, got.count);
            if (!SendElement(queue, ReqData, block.data(), got.count))
                return FileOutcome::ViewerGone;
            progress.figures.sent += got.count;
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
        Complain("cannot read " + PrintableText(name) + " after " + std::to_string(progress.figures.sent) +
                 " bytes: " + SystemErrorText(readError) + " (its end was sent early)");
    return outcome;
}

// Opens a file for sending; -1 with the reason told when it cannot be read.
int OpenForSending(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::string reason = SystemErrorText(errno);
        Complain("cannot read " + PrintableText(path) + ": " + reason);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        Complain("cannot read " + PrintableText(path) + ": " + SystemErrorText(EISDIR));
        close(fd);
        return -1;
    }
    return fd;
}

// The message for a queue that could not be opened: what the user can do.
std::string OpenFailure(APIRET failure, const std::string& socketPath)
{
    if (failure == ERROR_ACCESS_DENIED) {
        std::string directory;
        std::string problem;
        if (!QueueDirectory(false, &directory, &problem))
            return "cannot use the viewer's queue folder " + Quoted(directory) + ": " +
                   problem.substr(std::min(problem.size(), directory.size() + 2));
        return "cannot use the viewer's socket " + Quoted(socketPath) +
               ": it belongs to another user or is not open to you";
    }
    if (failure == ERROR_INVALID_PARAMETER)
        return "cannot reach a viewer: the socket path " + Quoted(socketPath) +
               " is too long (at most 107 bytes); set XDG_RUNTIME_DIR to a shorter folder";
    return "no viewer is running; start orvik-view first (socket tried: " + Quoted(socketPath) +
           ")";
}

std::string HelpText()
{
    return "Usage: orvik-send [options] FILE...\n"
           "       orvik-send [options] -n NAME -\n"
           "\n"
           "Sends JPEG files, or standard input, to the running orvik-view, which shows\n"
           "each picture while it arrives. Start orvik-view first. Files are sent in the\n"
           "order given; - sends standard input under the name given with -n.\n"
           "\n"
           "Options:\n"
           "  -n, --name NAME     name (path) announced for standard input, e.g. photo.jpg\n"
           "      --block BYTES   bytes per data element, 1 to 64M (default 1024)\n"
           "      --rate BYTES_PER_SECOND\n"
           "                      throttle to this many bytes a second, like a slow line\n"
           "      --window-pid PID\n"
           "                      process whose end closes the viewer (default: the\n"
           "                      session leader, the shell of this terminal)\n"
           "  -q, --quiet         no progress line (shown on standard error when it is a\n"
           "                      terminal)\n"
           "      --queue-path    print the path of the viewer's queue socket and exit\n"
           "  -h, --help          print this help and exit\n"
           "  -V, --version       print the version and exit\n"
           "\n"
           "BYTES and BYTES_PER_SECOND take a suffix K (1024) or M (1024*1024).\n"
           "\n"
           "Exit codes:\n"
           "  0    every file was sent\n"
           "  1    a file could not be read (or reading failed part-way: that file was\n"
           "       ended early, the others were sent)\n"
           "  2    bad usage\n"
           "  3    no viewer is running (or its queue cannot be used)\n"
           "  4    the viewer went away during the send\n"
           "  5    internal error (the program could not set itself up)\n"
           "  130  interrupted by Ctrl-C (143: terminated); the file being sent was\n"
           "       ended early\n";
}

// The whole help text in place of the generated one.
struct SendHelpFormatter : CLI::Formatter {
    std::string make_help(const CLI::App*, std::string, CLI::AppFormatMode) const override
    {
        return HelpText();
    }
};

// The option that arg gives (alone or as OPTION=VALUE) when it is one of
// options; empty otherwise.
std::string OptionOf(const std::string& arg, std::initializer_list<const char*> options)
{
    for (const char* option : options) {
        std::string name = option;
        if (arg == name || (name.size() > 2 && arg.rfind(name + "=", 0) == 0))
            return name;
    }
    return "";
}

// A usage error in the program's own words for what the parser refused.
std::string UsageProblem(const CLI::ParseError& error, const CLI::App& app, int argc, char** argv)
{
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        std::vector<std::string> extra = app.remaining();
        std::string first = extra.empty() ? "" : extra.front();
        if (!first.empty() && first[0] == '-')
            return "unknown option: " + PrintableText(first);
        return "unexpected argument: " + PrintableText(first);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        for (int i = argc - 1; i >= 1; --i) {
            std::string option = OptionOf(argv[i], {"-n", "--name", "--block", "--rate", "--window-pid"});
            if (!option.empty())
                return option + " needs a value";
        }
        return "an option needs a value";
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
        for (int i = 1; i < argc; ++i) {
            std::string option = OptionOf(argv[i], {"--quiet", "--help", "--version"});
            if (!option.empty() && option != argv[i])
                return option + " takes no value: " + PrintableText(argv[i]);
        }
        return "an option that takes no value was given one";
    }
    return "cannot make sense of the command line";
}

// Parses the command line into options; an exit code when the program ends
// here (help, version, bad usage).
std::optional<int> ParseCommandLine(int argc, char** argv, SendOptions& options)
{
    CLI::App app{"", "orvik-send"};
    app.formatter(std::make_shared<SendHelpFormatter>());
    app.set_help_flag("-h,--help");
    app.set_version_flag("-V,--version", std::string("orvik-send ") + ORVIK_VERSION);
    std::string block = "1024";
    std::string rate;
    std::optional<std::string> windowPid;
    app.add_option("FILE", options.files);
    app.add_option("-n,--name", options.stdinName)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--block", block)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--rate", rate)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--window-pid", windowPid)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("-q,--quiet", options.quiet);
    app.add_flag_callback("--queue-path", [] {
        std::printf("%s\n", QueueSocketPathForName(TransferQueueName().c_str()).c_str());
        throw CLI::Success();
    });

    auto usage = [](const std::string& message) {
        Complain(message + " (try --help)");
        return ExitUsage;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0)
            return app.exit(error);  // --help, --version: to stdout
        return usage(UsageProblem(error, app, argc, argv));
    }

    if (options.files.empty())
        return usage("no file to send");
    std::optional<std::uint64_t> blockBytes = ParseByteCount(block);
    if (!blockBytes || *blockBytes > MaxBlockBytes)
        return usage("--block: not a byte count from 1 to 64M: " + PrintableText(block));
    options.blockBytes = *blockBytes;
    if (!rate.empty()) {
        std::optional<std::uint64_t> bytesPerSecond = ParseByteCount(rate);
        if (!bytesPerSecond)
            return usage("--rate: not a positive byte rate: " + PrintableText(rate));
        options.bytesPerSecond = *bytesPerSecond;
    }
    if (windowPid) {
        std::optional<std::uint32_t> pid = ParseProcessId(*windowPid);
        if (!pid)
            return usage("--window-pid: not a process id: " + PrintableText(*windowPid));
        options.windowPid = *pid;
    } else {
        options.windowPid = DefaultSenderWindow();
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
try {
    // Character widths and the ellipsis of the progress line follow the
    // user's locale; numbers and messages stay in the C locale. (A locale
    // that cannot be had leaves the C locale, which is all right. This
    // process has one thread.)
    (void)std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe)
    SendOptions options;
    if (std::optional<int> code = ParseCommandLine(argc, argv, options))
        return *code;
    if (!InstallInterruptHandlers()) {
        std::string reason = SystemErrorText(errno);
        Complain("internal error: cannot set up signal handling: " + reason);
        return ExitInternal;
    }
    if (!OpenLineTimer()) {
        std::string reason = SystemErrorText(errno);
        Complain("internal error: cannot set up the rate timer: " + reason);
        return ExitInternal;
    }

    std::string queueName = QueueName();
    PID owner = 0;
    HQUEUE queue = 0;
    APIRET opened = DosOpenQueue(&owner, &queue, queueName.c_str());
    if (opened != NO_ERROR) {
        Complain(OpenFailure(opened, QueueSocketPathForName(queueName.c_str())));
        return ExitNoViewer;
    }

    auto window = SenderWindowBlock(options.windowPid);
    int exitCode = ExitSent;
    if (!SendElement(queue, ReqSenderWindow, window.data(), window.size()))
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
        Complain("the viewer went away during the send");
    DosCloseQueue(queue);
    if (Interrupted())
        return ExitInterrupted + interruptSignal;
    return exitCode;
} catch (const std::exception& error) {
    // Out of memory, in practice (a large --block): one line and the
    // internal error's code rather than an abort. Nothing here allocates.
    bool noMemory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
    if (progressLineOpen)
        (void)std::fputc('\n', stderr);
    (void)std::fprintf(stderr, "orvik-send: internal error: %s\n",
                       noMemory ? "out of memory" : error.what());
    return ExitInternal;
}
