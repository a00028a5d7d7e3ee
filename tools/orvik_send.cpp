// orvik-send: sends files, or standard input, into the transfer queue of a
// running viewer the way the terminal program does, through the sender
// core: the window to follow (code 8; by default the session leader, the
// shell of the terminal the sender runs in), then per file its path (code
// 1), its data in blocks (code 3) and its end (code 7; code 6 when reading
// failed part-way or the user interrupted), optionally at a fixed byte
// rate like a slow line, with a progress line on a terminal. It exits 0
// only once the viewer has read every file, and, with the viewer's
// verdicts (asked for unless --no-wait), shown each one whole. Besides
// files it sends downloads (http:// and https:// URLs), files still being
// written (--follow) and the JPEG files that appear in a folder (--watch),
// all through the same core. This file holds the command line, the modes,
// the signals and the exit status.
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
#include "sender/follow_source.h"
#include "sender/send_core.h"
#include "sender/send_progress.h"
#include "sender/url_source.h"

namespace {

// Exit codes; the help text lists them.
constexpr int ExitSent = 0;
constexpr int ExitUnreadableFile = 1;
constexpr int ExitUsage = 2;
constexpr int ExitNoViewer = 3;
constexpr int ExitViewerGone = 4;
constexpr int ExitInternal = 5;
constexpr int ExitNotShownWhole = 6;
constexpr int ExitFetchFailed = 7;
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
    bool follow = false;
    std::string watchFolder;  // empty: no watch
    bool existing = false;
    std::int64_t stallLimitMs = FollowStallLimitMs;
};

// What sending came to, besides the session's own result.
struct SendOutcome {
    bool unreadable = false;     // a file could not be read, or was cut on this side
    bool fetchFailed = false;    // a URL could not be fetched whole
    bool viewerLeft = false;     // the viewer went away while the sender watched
    bool stoppedIdle = false;    // the user stopped a watch between files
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
    return "Usage: orvik-send [options] FILE|URL...\n"
           "       orvik-send [options] -n NAME -\n"
           "       orvik-send [options] --follow FILE...\n"
           "       orvik-send [options] --watch DIR [--existing]\n"
           "\n"
           "Sends JPEG files, downloads or standard input to the running orvik-view,\n"
           "which shows each picture while it arrives. Start orvik-view first. Files\n"
           "are sent in the order given; - sends standard input under the name given\n"
           "with -n; an http:// or https:// URL is downloaded and sent as it arrives.\n"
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
           "  -f, --follow        the files are still being written: send what is there\n"
           "                      and the rest as it comes, until no writer has a file\n"
           "                      open (or it has its JPEG end and stops growing);\n"
           "                      NAME.part and the like are sent as NAME\n"
           "  -w, --watch DIR     until interrupted, send each JPEG file that appears in\n"
           "                      DIR (downloads' partial names under their final name)\n"
           "      --existing      with --watch: the JPEG files already in DIR first\n"
           "      --stall-limit SECONDS\n"
           "                      end a followed file as cut once nothing more came of\n"
           "                      it for this long, 1 to 55 (default 30)\n"
           "  -q, --quiet         no progress line (shown on standard error when it is a\n"
           "                      terminal)\n"
           "      --queue-path    print the path of the viewer's queue socket and exit\n"
           "  -h, --help          print this help and exit\n"
           "  -V, --version       print the version and exit\n"
           "\n"
           "BYTES and BYTES_PER_SECOND take a suffix K (1024) or M (1024*1024).\n"
           "\n"
           "Exit codes (when several apply, the first in this order: 130, 4, 1, 7, 6):\n"
           "  0    the viewer read every file and showed each one whole (with\n"
           "       --no-wait: read every file)\n"
           "  1    a file could not be read (or reading failed part-way, or a followed\n"
           "       file was truncated, removed or stalled: that file was ended early,\n"
           "       the others were sent)\n"
           "  2    bad usage\n"
           "  3    no viewer is running (or its queue cannot be used)\n"
           "  4    the viewer went away before a file was read\n"
           "  5    internal error (the program could not set itself up)\n"
           "  6    the viewer refused, skipped or dropped a file, or showed it cut\n"
           "       short (one line each says which and why)\n"
           "  7    a URL could not be fetched (an HTTP error, a TLS failure, no\n"
           "       connection), or its download broke off (that file was ended early)\n"
           "  130  interrupted by Ctrl-C (143: terminated); the file being sent was\n"
           "       ended early. --watch stopped between files ends with the status\n"
           "       of the files it sent\n";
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
            std::string option = OptionOf(
                argv[i], {"-n", "--name", "--block", "--rate", "--window-pid", "-w", "--watch",
                          "--stall-limit"});
            if (!option.empty())
                return option + " needs a value";
        }
        return "an option needs a value";
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
        for (int i = 1; i < argc; ++i) {
            std::string option =
                OptionOf(argv[i], {"--quiet", "--help", "--version", "--no-window", "--no-wait",
                                   "--follow", "--existing"});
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
    std::optional<std::string> stallLimit;
    app.add_flag("-f,--follow", options.follow);
    app.add_option("-w,--watch", options.watchFolder)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--existing", options.existing);
    app.add_option("--stall-limit", stallLimit)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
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

    bool watching = !options.watchFolder.empty();
    if (watching && options.follow)
        return usage("--watch and --follow exclude each other (a watch follows its files)");
    if (watching && !options.files.empty())
        return usage("--watch DIR takes no FILE: " + PrintableText(options.files.front()));
    if (options.existing && !watching)
        return usage("--existing goes with --watch DIR");
    if (stallLimit) {
        if (!watching && !options.follow)
            return usage("--stall-limit goes with --follow or --watch");
        std::optional<std::uint64_t> seconds = ParseByteCount(*stallLimit);
        bool digits = std::all_of(stallLimit->begin(), stallLimit->end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || !seconds || *seconds * 1000 > static_cast<std::uint64_t>(FollowStallLimitMaxMs))
            return usage("--stall-limit: not a number of seconds from 1 to 55: " +
                         PrintableText(*stallLimit));
        options.stallLimitMs = static_cast<std::int64_t>(*seconds) * 1000;
    }
    if (options.files.empty() && !watching)
        return usage("no file to send");
    if (options.follow) {
        for (const std::string& file : options.files) {
            if (file == "-")
                return usage("--follow takes files; standard input (-) is always followed");
            if (IsFetchedUrl(file))
                return usage("--follow takes files, not URLs: " + PrintableText(file));
        }
    }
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


// Notes what became of the file SendSessionFile just sent, if it sent one:
// a file it ended early on this side.
void NoteSentFile(const SenderSession& session, std::size_t filesBefore, bool download,
                  SendOutcome& outcome)
{
    if (session.files.size() == filesBefore || !session.files.back().readFailed)
        return;
    (download ? outcome.fetchFailed : outcome.unreadable) = true;
}

// Sends the files, URLs and standard input named on the command line.
SendOutcome SendNamed(SenderSession& session, const SendOptions& options)
{
    SendOutcome outcome;
    for (const std::string& file : options.files) {
        if (Interrupted())
            break;
        std::size_t before = session.files.size();
        bool goOn = true;
        if (IsFetchedUrl(file)) {
            UrlFetch* fetch = StartUrlFetch(file, options.bytesPerSecond, "orvik-send");
            SendSource source = UrlSource(fetch);
            goOn = SendSessionFile(&session, file, &source);
            outcome.fetchFailed = outcome.fetchFailed || UrlFetchFailed(fetch);
            EndUrlFetch(fetch);
            NoteSentFile(session, before, true, outcome);
        } else {
            bool fromStdin = file == "-";
            int fd = fromStdin ? 0 : OpenForSending(file);
            if (fd < 0) {
                outcome.unreadable = true;
                continue;
            }
            SendSource source = FileSource(fd);
            goOn = SendSessionFile(&session, fromStdin ? options.stdinName : file, &source);
            if (!fromStdin)
                close(fd);
            NoteSentFile(session, before, false, outcome);
        }
        if (!goOn)
            break;
    }
    return outcome;
}

// Sends each file while it is written, one after the other.
SendOutcome FollowAndSend(SenderSession& session, const SendOptions& options)
{
    SendOutcome outcome;
    Follower follower;
    if (!OpenFollower(&follower, "orvik-send", options.stallLimitMs)) {
        Complain("cannot follow files: " + SystemErrorText(errno));
        outcome.unreadable = true;
        return outcome;
    }
    for (const std::string& file : options.files) {
        if (Interrupted())
            break;
        int fd = OpenForSending(file);
        if (fd < 0) {
            outcome.unreadable = true;
            continue;
        }
        std::string announced = FinalPath(file);
        if (!StartFollowing(&follower, fd, announced, true)) {
            Complain("cannot follow " + PrintableText(file) + ": " + SystemErrorText(errno));
            outcome.unreadable = true;
            continue;
        }
        std::size_t before = session.files.size();
        SendSource source = FollowSource(&follower);
        bool goOn = SendSessionFile(&session, announced, &source);
        StopFollowing(&follower);
        if (session.files.size() == before && !Interrupted() && goOn)
            outcome.unreadable = true;  // passed over, its line told
        NoteSentFile(session, before, false, outcome);
        if (!goOn)
            break;
    }
    CloseFollower(&follower);
    return outcome;
}

// Sends the JPEG files that appear in the folder, one at a time in the
// order they appeared, until interrupted.
SendOutcome WatchAndSend(SenderSession& session, const SendOptions& options)
{
    SendOutcome outcome;
    const std::string& folder = options.watchFolder;
    Follower follower;
    if (!OpenFollower(&follower, "orvik-send", options.stallLimitMs) ||
        !WatchFolder(&follower, folder, options.existing)) {
        Complain("cannot watch " + PrintableText(folder) + ": " + SystemErrorText(errno));
        CloseFollower(&follower);
        outcome.unreadable = true;
        return outcome;
    }
    for (;;) {
        TakeFollowEvents(&follower);
        if (follower.folderGone) {
            Complain(PrintableText(folder) + ": the folder was removed or moved; the watch ends");
            outcome.unreadable = true;
            break;
        }
        std::int64_t deadline = 0;
        std::optional<AppearedFile> next = NextAppearedFile(&follower, &deadline);
        if (!next) {
            SessionWake woke = AwaitSessionEvent(&session, follower.inotify, deadline);
            if (woke == SessionWake::Stopped) {
                outcome.stoppedIdle = true;
                break;
            }
            if (woke == SessionWake::Closed) {
                Complain("the viewer went away; the watch of " + PrintableText(folder) + " ends");
                outcome.viewerLeft = true;
                break;
            }
            continue;
        }
        if (!StartFollowing(&follower, next->fd, next->announced, false))
            continue;
        std::size_t before = session.files.size();
        SendSource source = FollowSource(&follower);
        bool goOn = SendSessionFile(&session, next->announced, &source);
        StopFollowing(&follower);
        NoteSentFile(session, before, false, outcome);
        if (!goOn) {
            bool fileInterrupted = session.files.size() > before &&
                                   session.files.back().fate == FileFate::Interrupted;
            outcome.stoppedIdle = Interrupted() && !fileInterrupted;
            if (!Interrupted() && session.closed && session.files.size() == before) {
                Complain("the viewer went away; the watch of " + PrintableText(folder) + " ends");
                outcome.viewerLeft = true;
            }
            break;
        }
    }
    CloseFollower(&follower);
    return outcome;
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

    SendOutcome outcome;
    if (!options.watchFolder.empty())
        outcome = WatchAndSend(session, options);
    else if (options.follow)
        outcome = FollowAndSend(session, options);
    else
        outcome = SendNamed(session, options);
    if (outcome.stoppedIdle) {
        // A watch stopped between files ends as the files it sent did; a
        // second interrupt ends the program at once.
        char drained[16];
        while (read(wakePipe[0], drained, sizeof drained) > 0) {
        }
        interruptSignal = 0;
        session.stopped = false;
        // The terminal echoed ^C after the last line; the shell's prompt
        // then starts a line of its own.
        if (sending.progress)
            [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, "\n", 1);
    }
    SenderResult result = FinishSenderSession(&session);
    if (Interrupted() || result.interrupted)
        return ExitInterrupted + (interruptSignal != 0 ? interruptSignal.load() : SIGINT);
    if (result.viewerGone || outcome.viewerLeft)
        return ExitViewerGone;
    if (outcome.unreadable)
        return ExitUnreadableFile;
    if (outcome.fetchFailed)
        return ExitFetchFailed;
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
