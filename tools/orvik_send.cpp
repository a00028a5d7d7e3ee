// orvik-send: sends files, or standard input, into the transfer queue of a
// running viewer the way the terminal program does, through the sender
// core: the window to follow (code 8; by default the session leader, the
// shell of the terminal the sender runs in), then per file its path (code
// 1), its data in blocks (code 3) and its end (code 7; code 6 when reading
// failed part-way or the user interrupted), optionally at a fixed byte
// rate like a slow line, with a progress line on a terminal. It exits 0
// only once the viewer has read every file, and, with the viewer's
// verdicts (asked for unless --no-wait), shown each one whole. This file
// holds the command line, the signals and the exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "sender/send_core.h"
#include "sender/send_progress.h"

namespace {

// Exit codes; the help text lists them.
constexpr int ExitSent = 0;
constexpr int ExitUnreadableFile = 1;
constexpr int ExitUsage = 2;
constexpr int ExitNoViewer = 3;
constexpr int ExitViewerGone = 4;
constexpr int ExitInternal = 5;
constexpr int ExitNotShownWhole = 6;
constexpr int ExitInterrupted = 128;  // plus the signal number

// The largest block the queue takes in one element.
constexpr std::uint64_t MaxBlockBytes = QueueBlockCap;

struct SendOptions {
    std::vector<std::string> files;
    std::string stdinName;
    std::uint64_t blockBytes = 1024;
    std::uint64_t bytesPerSecond = 0;  // 0: as fast as the queue takes them
    std::optional<std::uint32_t> window;  // none: --no-window
    bool quiet = false;
    bool noWait = false;
};

std::atomic<int> interruptSignal{0};
int wakePipe[2] = {-1, -1};

// Signal handler for SIGINT and SIGTERM: the kernel calls it on Ctrl-C or a
// termination request. It records the signal and wakes any wait through the
// pipe, which the sender core watches; it then ends the current file. It
// is installed once (SA_RESETHAND), so a second Ctrl-C ends the program at
// once.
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

bool Interrupted() { return interruptSignal != 0; }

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

// One line on stderr, on a line of its own even after a progress line.
void Complain(const std::string& message) { SenderComplain("orvik-send", message); }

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
           "      --no-window     name no window: the viewer goes on following what it\n"
           "                      followed before (for a sender on another machine)\n"
           "      --no-wait       exit once the viewer has read every file, without\n"
           "                      waiting for its verdicts\n"
           "  -q, --quiet         no progress line (shown on standard error when it is a\n"
           "                      terminal)\n"
           "      --queue-path    print the path of the viewer's queue socket and exit\n"
           "  -h, --help          print this help and exit\n"
           "  -V, --version       print the version and exit\n"
           "\n"
           "BYTES and BYTES_PER_SECOND take a suffix K (1024) or M (1024*1024).\n"
           "\n"
           "Exit codes (when several apply, the first in this order: 130, 4, 1, 6):\n"
           "  0    the viewer read every file and showed each one whole (with\n"
           "       --no-wait: read every file)\n"
           "  1    a file could not be read (or reading failed part-way: that file was\n"
           "       ended early, the others were sent)\n"
           "  2    bad usage\n"
           "  3    no viewer is running (or its queue cannot be used)\n"
           "  4    the viewer went away before a file was read\n"
           "  5    internal error (the program could not set itself up)\n"
           "  6    the viewer refused, skipped or dropped a file, or showed it cut\n"
           "       short (one line each says which and why)\n"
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
            std::string option =
                OptionOf(argv[i], {"--quiet", "--help", "--version", "--no-window", "--no-wait"});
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
    bool noWindow = false;
    app.add_option("FILE", options.files);
    app.add_option("-n,--name", options.stdinName)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--block", block)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--rate", rate)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--window-pid", windowPid)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--no-window", noWindow);
    app.add_flag("--no-wait", options.noWait);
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
    if (windowPid && noWindow)
        return usage("--window-pid and --no-window exclude each other");
    if (windowPid) {
        std::optional<std::uint32_t> pid = ParseProcessId(*windowPid);
        if (!pid)
            return usage("--window-pid: not a process id: " + PrintableText(*windowPid));
        options.window = *pid;
    } else if (!noWindow) {
        options.window = DefaultSenderWindow();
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

    std::string queueName = QueueName();
    SenderOptions sending;
    sending.blockBytes = options.blockBytes;
    sending.bytesPerSecond = options.bytesPerSecond;
    sending.window = options.window;
    sending.waitForVerdicts = !options.noWait;
    sending.progress = !options.quiet && isatty(STDERR_FILENO);
    sending.wakeFd = wakePipe[0];
    SenderSession session;
    APIRET opened = OpenSenderSession(&session, sending);
    if (opened == ERROR_QUE_NO_MEMORY) {
        std::string reason = SystemErrorText(errno);
        Complain("internal error: cannot set up the sender: " + reason);
        return ExitInternal;
    }
    if (opened != NO_ERROR) {
        Complain(OpenFailure(opened, QueueSocketPathForName(queueName.c_str())));
        return ExitNoViewer;
    }

    bool unreadable = false;
    for (const std::string& file : options.files) {
        if (Interrupted())
            break;
        bool fromStdin = file == "-";
        int fd = fromStdin ? 0 : OpenForSending(file);
        if (fd < 0) {
            unreadable = true;
            continue;
        }
        SendSource source = FileSource(fd);
        bool goOn = SendSessionFile(&session, fromStdin ? options.stdinName : file, &source);
        if (!fromStdin)
            close(fd);
        if (!goOn)
            break;
    }
    SenderResult result = FinishSenderSession(&session);
    if (Interrupted() || result.interrupted)
        return ExitInterrupted + (interruptSignal != 0 ? interruptSignal.load() : SIGINT);
    if (result.viewerGone)
        return ExitViewerGone;
    if (unreadable || result.fileUnreadable)
        return ExitUnreadableFile;
    if (result.notShownWhole)
        return ExitNotShownWhole;
    return ExitSent;
} catch (const std::exception& error) {
    // Out of memory, in practice (a large --block): one line and the
    // internal error's code rather than an abort. Nothing here allocates.
    bool noMemory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
    SenderComplain("orvik-send", std::string("internal error: ") +
                                     (noMemory ? "out of memory" : error.what()));
    return ExitInternal;
}
