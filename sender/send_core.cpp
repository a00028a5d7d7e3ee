// The sender core. A session is a non-blocking socket to the viewer's queue
// with an output buffer (the elements being written; a data block is
// written from where it is), the reply bytes not yet taken apart, the
// session's files and their fates, and a periodic tick (progress line,
// delivery checks). Every
// wait goes through Pump, which writes what is pending, takes in replies,
// redraws the progress line and watches the stop signals, until what its
// caller waits for has happened: the output written, the source readable,
// a deadline of the rate, a reply.
//
// Assumes the wire format of queue_wire.h, the codes of transfer_protocol.h,
// and a socket connected by ConnectQueueSocket. Lines go to stderr; the
// progress line only when the options ask for it (a terminal).
#include "sender/send_core.h"

#include <fcntl.h>
#include <langinfo.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/queue_wire.h"
#include "sender/send_progress.h"

namespace {

constexpr std::int64_t NsPerMs = 1'000'000;
// The throttle absorbs a block that is ready this late after its deadline
// (scheduling noise); a longer stall moves the line's schedule on instead.
constexpr std::int64_t StallSlackNs = 20 * NsPerMs;
// After a block the progress line is redrawn when it is at least this old.
constexpr std::int64_t ProgressRedrawNs = 100 * NsPerMs;
// A file whose turn has not come this long after it began waits for its
// turn; on a connection that has had no reply yet, one whose bytes the
// viewer has not taken for TurnGuessNs is taken to wait for it.
constexpr std::int64_t TurnWaitShownNs = 250 * NsPerMs;
constexpr std::int64_t TurnGuessNs = 1000 * NsPerMs;
// A source that has given nothing for this long is waited for.
constexpr std::int64_t SourceWaitShownNs = 1000 * NsPerMs;
// The longest schedule the rate keeps (far beyond any send), so that the
// deadlines stay within the clock's range.
constexpr double LongestLineSeconds = 1e9;
// Width assumed for a terminal that does not tell its own.
constexpr int FallbackColumns = 80;
// How long a start-up wait rests between two tries.
constexpr std::int64_t StartRetryNs = 10 * NsPerMs;

// True while a progress line is on the terminal without its newline, and
// the session it belongs to; the terminal is the process's, whatever the
// session.
bool progressLineOpen = false;
SenderSession* progressLineSession = nullptr;

std::int64_t Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string Shown(const SenderSession& session, const std::string& name)
{
    return session.options.shownName != nullptr ? session.options.shownName(name)
                                                : PrintableText(name);
}

bool StopAsked(const SenderSession& session)
{
    return session.stopped || (session.options.stop != nullptr && session.options.stop->load());
}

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

bool OutputPending(const SenderSession& session)
{
    return session.outputAt < session.output.size() ||
           session.outputBlockAt < session.outputBlockSize;
}

// What the sender waits for, for the progress line; empty while it sends.
std::string WaitingState(const SenderSession& session, std::int64_t now)
{
    if (session.files.empty())
        return "";
    const SentFile& file = session.files.back();
    if (file.fate != FileFate::Pending)
        return "";
    if (!file.begun) {
        bool turnKnown = session.notesSeen && now - session.fileStarted >= TurnWaitShownNs;
        bool guessed = !session.notesSeen && session.unread > 0 &&
                       now - session.lastTaken >= TurnGuessNs;
        if (turnKnown || guessed)
            return "waiting for its turn";
    }
    if (!file.endWritten) {
        const SendSource* source = session.waitingSource;
        bool quiet = now - std::max(session.lastFed, session.fileStarted) >= SourceWaitShownNs;
        return source != nullptr && source->waitingFor != nullptr && quiet ? source->waitingFor : "";
    }
    if (file.begun && session.options.waitForVerdicts)
        return "waiting for the verdict";
    return "waiting for the viewer";
}

// The rate of the last RateWindowMs, from the samples the drawings take.
double RecentRate(SenderSession& session, std::int64_t now)
{
    auto& samples = session.rateSamples;
    samples.emplace_back(now, session.fileSent);
    std::int64_t windowStart = now - RateWindowMs * NsPerMs;
    // Keep one sample at or before the window's start, for its left edge.
    std::size_t drop = 0;
    while (drop + 1 < samples.size() && samples[drop + 1].first <= windowStart)
        ++drop;
    samples.erase(samples.begin(), samples.begin() + static_cast<long>(drop));
    const auto& oldest = samples.front();
    double seconds = static_cast<double>(now - oldest.first) * 1e-9;
    if (seconds < 1e-3)
        return 0;
    return static_cast<double>(session.fileSent - oldest.second) / seconds;
}

void DrawProgress(SenderSession& session, bool final)
{
    if (!session.options.progress || !session.lineOpen)
        return;
    std::int64_t now = Now();
    session.lastDrawn = now;
    ProgressFigures figures;
    figures.name = session.files.back().name;
    figures.sent = session.fileSent;
    figures.total = session.fileTotal;
    figures.elapsed = static_cast<double>(now - session.fileStarted) * 1e-9;
    figures.finished = final;
    if (!final) {
        figures.rate = RecentRate(session, now);
        figures.state = WaitingState(session, now);
    }
    std::string line = ProgressLine(figures, TerminalColumns(), session.utf8);
    (void)std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), final ? "\n" : "");
    (void)std::fflush(stderr);
    progressLineOpen = !final;
    progressLineSession = final ? nullptr : &session;
    if (final)
        session.lineOpen = false;
}

// Appends one element to the output: its header and a block of size bytes
// (block may be null for none), copied, or with byReference written from
// where it is, so that it must stay until the output is drained; only the
// last element appended may be so.
void AppendElement(SenderSession& session, ULONG code, const void* block, std::size_t size,
                   bool byReference = false)
{
    if (!OutputPending(session)) {
        session.output.clear();
        session.outputAt = 0;
        session.outputBlock = nullptr;
        session.outputBlockSize = 0;
        session.outputBlockAt = 0;
    }
    QueueHeader header{};
    header.requestCode = code;
    header.dataLength = static_cast<ULONG>(size);
    header.blockSize = block != nullptr ? static_cast<ULONG>(size) : 0;
    header.flags = block != nullptr ? QueueFlagBlock : 0;
    std::size_t at = session.output.size();
    session.output.resize(at + QueueHeaderSize);
    EncodeQueueHeader(header, session.output.data() + at);
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    if (block != nullptr && byReference) {
        session.outputBlock = bytes;
        session.outputBlockSize = size;
        session.outputBlockAt = 0;
    } else if (block != nullptr) {
        session.output.insert(session.output.end(), bytes, bytes + size);
    }
}

// Writes what the socket takes now, without waiting.
void WriteOutput(SenderSession& session)
{
    while (OutputPending(session) && !session.closed) {
        std::size_t headLeft = session.output.size() - session.outputAt;
        struct iovec parts[2] = {
            {session.output.data() + session.outputAt, headLeft},
            {const_cast<std::uint8_t*>(session.outputBlock) + session.outputBlockAt,
             session.outputBlockSize - session.outputBlockAt}};
        struct msghdr message {};
        message.msg_iov = headLeft > 0 ? parts : parts + 1;
        message.msg_iovlen = headLeft > 0 ? 2 : 1;
        ssize_t sent = sendmsg(session.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            auto taken = static_cast<std::size_t>(sent);
            std::size_t fromHead = std::min(taken, headLeft);
            session.outputAt += fromHead;
            session.outputBlockAt += taken - fromHead;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        session.closed = true;
    }
}

void TellFate(SenderSession& session, const SentFile& file)
{
    const char* program = session.options.program;
    std::string name = Shown(session, file.shownAs.empty() ? file.name : file.shownAs);
    std::string text = PrintableText(file.verdict.text);
    switch (file.fate) {
    case FileFate::Cut:
        // A file the sender itself ended early has had its line.
        if (!file.readFailed)
            SenderComplain(program, name + ": shown cut short: " + text);
        break;
    case FileFate::Refused:
        SenderComplain(program, name + ": refused by the viewer: " + text);
        break;
    case FileFate::Skipped:
        SenderComplain(program, name +
                                    ": skipped by the viewer: not a JPEG name (*.jpg, *.jpeg, "
                                    "*.jpe or *.jfif)");
        break;
    case FileFate::Dropped:
        SenderComplain(program, name + ": the viewer dropped the file: " + text);
        break;
    case FileFate::Unread:
        SenderComplain(program, "the viewer went away before " + name + " was read");
        break;
    default:
        break;
    }
}

// Tells the fates that are known and not told yet, but that of the file
// whose progress line is open, which comes once that line has ended.
void TellSettled(SenderSession& session)
{
    for (SentFile& file : session.files) {
        bool lineOpen = session.lineOpen && &file == &session.files.back();
        if (file.fate == FileFate::Pending || file.told || lineOpen)
            continue;
        file.told = true;
        TellFate(session, file);
    }
}

void SettleFile(SenderSession& session, SentFile& file, FileFate fate)
{
    if (file.fate != FileFate::Pending)
        return;
    file.fate = fate;
    TellSettled(session);
}

// Ends the open progress line, with its last drawing, and tells the fates
// that waited for it.
void CloseProgressLine(SenderSession& session)
{
    DrawProgress(session, true);
    session.lineOpen = false;
    TellSettled(session);
}

FileFate FateOfVerdict(const FileVerdict& verdict)
{
    switch (verdict.kind) {
    case VerdictWhole:
        return FileFate::Whole;
    case VerdictCut:
        return FileFate::Cut;
    case VerdictSkipped:
        return FileFate::Skipped;
    case VerdictDropped:
        return FileFate::Dropped;
    default:
        return FileFate::Refused;
    }
}

SentFile* FileNumbered(SenderSession& session, ULONG number)
{
    if (number == 0 || number > session.files.size())
        return nullptr;
    return &session.files[number - 1];
}

// Takes one complete reply apart.
void TakeReply(SenderSession& session, const QueueHeader& header, const std::uint8_t* block)
{
    SentFile* file = FileNumbered(session, header.dataLength);
    if (header.requestCode != ReplyFileBegun && header.requestCode != ReplyFileRead &&
        header.requestCode != ReplyVerdict)
        return;
    session.notesSeen = true;
    if (file == nullptr)
        return;
    if (header.requestCode == ReplyFileBegun) {
        file->begun = true;
    } else if (header.requestCode == ReplyFileRead) {
        file->begun = true;
        file->read = true;
        if (!session.options.waitForVerdicts)
            SettleFile(session, *file, FileFate::Sent);
    } else {
        FileVerdict verdict{};
        if (!VerdictOfBlock(block, block != nullptr ? header.blockSize : 0, &verdict))
            verdict = {0, 0, "a verdict the sender cannot read"};
        file->begun = true;
        file->verdict = verdict;
        SettleFile(session, *file, FateOfVerdict(verdict));
    }
}

// Takes in the replies that have arrived, without waiting. A connection the
// viewer closed counts as closed once its last reply is in.
void ReadReplies(SenderSession& session)
{
    std::uint8_t chunk[4096];
    for (;;) {
        ssize_t got = recv(session.socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            session.input.insert(session.input.end(), chunk, chunk + got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            session.closed = true;
        break;
    }
    std::size_t at = 0;
    while (session.input.size() - at >= QueueHeaderSize) {
        QueueHeader header = DecodeQueueHeader(session.input.data() + at);
        if (!QueueHeaderValid(header)) {
            // Not a reply of ours: nothing after it can be read either.
            at = session.input.size();
            break;
        }
        std::size_t blockSize = (header.flags & QueueFlagBlock) != 0 ? header.blockSize : 0;
        if (session.input.size() - at - QueueHeaderSize < blockSize)
            break;
        const std::uint8_t* block = (header.flags & QueueFlagBlock) != 0
                                        ? session.input.data() + at + QueueHeaderSize
                                        : nullptr;
        TakeReply(session, header, block);
        session.lastReply = Now();
        at += QueueHeaderSize + blockSize;
    }
    session.input.erase(session.input.begin(), session.input.begin() + static_cast<long>(at));
}

// On every tick: how much the viewer has not taken yet, and since when
// everything sent has been taken; and the progress line.
void OnTick(SenderSession& session)
{
    std::uint64_t expirations = 0;
    (void)!read(session.tick, &expirations, sizeof expirations);
    std::int64_t now = Now();
    int unread = 0;
    if (!session.closed && ioctl(session.socket, SIOCOUTQ, &unread) == 0) {
        if (unread < session.unread || unread == 0)
            session.lastTaken = now;
        session.unread = unread;
    }
    bool allTaken = !session.closed && !OutputPending(session) && session.unread == 0;
    if (!allTaken)
        session.allTakenSince = 0;
    else if (session.allTakenSince == 0)
        session.allTakenSince = now;
    DrawProgress(session, false);
}

// What a wait in Pump is for.
struct PumpGoal {
    bool drain = false;          // the output is all written
    int sourceFd = -1;           // this is readable
    std::int64_t deadline = 0;   // this time has come (monotonic ns)
    bool reply = false;          // a reply has come
};

enum class Woke { Goal, Stopped, Closed };

// Waits for the goal while it writes, reads replies and draws.
Woke Pump(SenderSession& session, const PumpGoal& goal)
{
    std::int64_t lastReplyBefore = session.lastReply;
    for (;;) {
        if (StopAsked(session))
            return Woke::Stopped;
        WriteOutput(session);
        if (goal.reply && session.lastReply != lastReplyBefore)
            return Woke::Goal;
        if (session.closed)
            return Woke::Closed;
        if (goal.drain && !OutputPending(session))
            return Woke::Goal;
        std::int64_t now = Now();
        if (goal.deadline != 0 && now >= goal.deadline)
            return Woke::Goal;

        pollfd fds[4] = {};
        int count = 0;
        fds[count++] = {session.socket,
                        static_cast<short>(POLLIN | (OutputPending(session) ? POLLOUT : 0)), 0};
        fds[count++] = {session.tick, POLLIN, 0};
        int wakeAt = -1;
        if (session.options.wakeFd >= 0) {
            wakeAt = count;
            fds[count++] = {session.options.wakeFd, POLLIN, 0};
        }
        int sourceAt = -1;
        if (goal.sourceFd >= 0) {
            sourceAt = count;
            fds[count++] = {goal.sourceFd, POLLIN, 0};
        }
        int timeout = -1;
        if (goal.deadline != 0)
            timeout = static_cast<int>(
                std::min<std::int64_t>((goal.deadline - now + NsPerMs - 1) / NsPerMs, 60'000));
        int ready = poll(fds, static_cast<nfds_t>(count), timeout);
        if (ready < 0 && errno != EINTR)
            return Woke::Closed;
        if (ready <= 0)
            continue;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            ReadReplies(session);
        if ((fds[1].revents & POLLIN) != 0)
            OnTick(session);
        if (wakeAt >= 0 && fds[wakeAt].revents != 0) {
            session.stopped = true;
            return Woke::Stopped;
        }
        if (sourceAt >= 0 && fds[sourceAt].revents != 0)
            return Woke::Goal;
    }
}

// Between blocks that never wait: replies and the progress line are looked
// at as often as the progress line is redrawn.
void LookAround(SenderSession& session)
{
    std::int64_t now = Now();
    if (now - session.lastDrawn < ProgressRedrawNs)
        return;
    ReadReplies(session);
    DrawProgress(session, false);
    session.lastDrawn = now;
}

// The deadline by which the line has carried bytes more (0: no rate).
std::int64_t CarryBlock(SenderSession& session, std::size_t bytes)
{
    std::uint64_t rate = session.options.bytesPerSecond;
    if (rate == 0)
        return 0;
    auto deadlineOf = [&](std::uint64_t carried) {
        double seconds = static_cast<double>(carried) / static_cast<double>(rate);
        return session.lineStarted + std::llround(std::min(seconds, LongestLineSeconds) * 1e9);
    };
    std::int64_t now = Now();
    if (!session.lineRunning || now > deadlineOf(session.lineCarried) + StallSlackNs) {
        session.lineRunning = true;
        session.lineStarted = now;
        session.lineCarried = 0;
    }
    session.lineCarried += bytes;
    return deadlineOf(session.lineCarried);
}

std::int64_t ReadDescriptor(SendSource* source, std::uint8_t* buffer, std::size_t count, int* error)
{
    if (source->waitFd >= 0) {
        pollfd ready = {source->waitFd, POLLIN, 0};
        int got = 0;
        do {
            got = poll(&ready, 1, 0);
        } while (got < 0 && errno == EINTR);
        if (got == 0)
            return -2;
    }
    for (;;) {
        ssize_t got = read(source->fd, buffer, count);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        *error = errno;
        return -1;
    }
}

// Writes the rest of the output for at most a tick, whatever else happens:
// the end of a file that the user interrupted.
void FlushBriefly(SenderSession& session)
{
    std::int64_t giveUp = Now() + ProgressTickMs * NsPerMs;
    for (;;) {
        WriteOutput(session);
        std::int64_t left = giveUp - Now();
        if (!OutputPending(session) || session.closed || left <= 0)
            return;
        pollfd out = {session.socket, POLLOUT, 0};
        if (poll(&out, 1, static_cast<int>((left + NsPerMs - 1) / NsPerMs)) == 0)
            return;
    }
}

// The state of a new file's progress line.
void StartProgressLine(SenderSession& session, const std::optional<std::uint64_t>& total)
{
    session.fileStarted = Now();
    session.fileSent = 0;
    session.fileTotal = total;
    session.rateSamples.assign(1, {session.fileStarted, 0});
    session.lineOpen = session.options.progress;
    session.lastDrawn = 0;
    DrawProgress(session, false);
}

// True while a viewer takes connections on the queue: one that ended this
// connection without a reply then did so because it had read it all.
bool ViewerStillRuns()
{
    int fd = -1;
    PID owner = 0;
    if (ConnectQueueSocket(TransferQueueName().c_str(), &fd, &owner) != NO_ERROR)
        return false;
    close(fd);
    return true;
}

// Settles the files whose fate is not known yet once the connection has
// ended or its replies are no longer waited for. Confirmed ones were sent.
// Of the others, those written whole count as sent when the viewer took
// every byte and then said nothing for ReplyWaitLimitMs (the delivery is
// all the sender can know), or when it ended the connection without ever
// replying (an older viewer) and still runs: a viewer ends a connection
// only after reading it through, or when it shuts down. Any other went
// unread.
void SettleOpenFiles(SenderSession& session, bool viewerEnded)
{
    bool silentButTaken = !viewerEnded || (!session.notesSeen && ViewerStillRuns());
    for (SentFile& file : session.files) {
        if (file.fate != FileFate::Pending)
            continue;
        bool taken = file.read || (file.endWritten && silentButTaken);
        SettleFile(session, file, taken ? FileFate::Sent : FileFate::Unread);
    }
}

// Waits, after a file's end was written, until the viewer has taken the
// file: it said so (or gave its verdict), or, replying nothing so far, it
// has taken every byte. So each file's progress line tells what became of
// it before the next one begins. False when the viewer went away or the
// sender was stopped.
bool AwaitFileTaken(SenderSession& session)
{
    const SentFile& file = session.files.back();
    for (;;) {
        if (file.read || file.fate != FileFate::Pending)
            return true;
        if (!session.notesSeen && session.allTakenSince != 0)
            return true;
        PumpGoal wait;
        wait.reply = true;
        wait.deadline = Now() + ProgressTickMs * NsPerMs;
        Woke woke = Pump(session, wait);
        if (woke == Woke::Closed)
            return false;
        if (woke == Woke::Stopped)
            return false;
    }
}

}  // namespace

void SenderComplain(const char* program, const std::string& message)
{
    // The open progress line gives way to the message and is drawn again
    // below it.
    if (progressLineOpen)
        (void)std::fputs("\r\033[K", stderr);
    (void)std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    SenderSession* redraw = progressLineOpen ? progressLineSession : nullptr;
    progressLineOpen = false;
    if (redraw != nullptr)
        DrawProgress(*redraw, false);
}

SendSource FileSource(int fd)
{
    SendSource source;
    source.read = ReadDescriptor;
    source.fd = fd;
    struct stat info {};
    bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular)
        source.total = static_cast<std::uint64_t>(info.st_size);
    else
        source.waitFd = fd;
    return source;
}

APIRET OpenSenderSession(SenderSession* session, const SenderOptions& options)
{
    session->options = options;
    session->utf8 = LocaleIsUtf8();
    std::string name = TransferQueueName();
    PID owner = 0;
    int fd = -1;
    std::int64_t giveUp = Now() + ViewerStartWaitMs * NsPerMs;
    for (;;) {
        APIRET connected = ConnectQueueSocket(name.c_str(), &fd, &owner);
        if (connected == NO_ERROR)
            break;
        if (connected != ERROR_QUE_NAME_NOT_EXIST || Now() > giveUp ||
            !QueueOwnerStarting(name.c_str()))
            return connected;
        timespec rest{0, StartRetryNs};
        nanosleep(&rest, nullptr);
    }
    int flags = fcntl(fd, F_GETFL);
    session->tick = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || session->tick < 0) {
        close(fd);
        if (session->tick >= 0)
            close(session->tick);
        session->tick = -1;
        return ERROR_QUE_NO_MEMORY;
    }
    itimerspec every{};
    every.it_interval.tv_nsec = ProgressTickMs * NsPerMs;
    every.it_value = every.it_interval;
    timerfd_settime(session->tick, 0, &every, nullptr);
    session->socket = fd;
    std::int64_t now = Now();
    session->lastTaken = now;

    BYTE greeting[QueueGreetingSize];
    EncodeQueueGreeting(greeting);
    session->output.assign(greeting, greeting + sizeof greeting);
    if (options.window) {
        auto block = SenderWindowBlock(*options.window);
        AppendElement(*session, ReqSenderWindow, block.data(), block.size());
    }
    auto version = SenderWindowBlock(ReplyVersion);
    AppendElement(*session, ReqReplies, version.data(), version.size());
    if (options.viewerIfNoWindow) {
        auto viewer = SenderWindowBlock(owner);
        AppendElement(*session, ReqSenderWindowIfNone, viewer.data(), viewer.size());
    }
    return NO_ERROR;
}

namespace {

// Waits until the source is ready to be announced: 1, or -1 when it has
// nothing to send; 0 when the session cannot go on (the viewer went away,
// the sender was stopped).
int AwaitSourceReady(SenderSession& s, SendSource* source)
{
    if (source->ready == nullptr)
        return 1;
    for (;;) {
        int ready = source->ready(source);
        if (ready != 0)
            return ready;
        SessionWake woke = AwaitSessionEvent(&s, source->waitFd, source->waitDeadline);
        if (woke == SessionWake::Stopped || woke == SessionWake::Closed)
            return 0;
    }
}

}  // namespace

std::int64_t SenderClock() { return Now(); }

SessionWake AwaitSessionEvent(SenderSession* session, int fd, std::int64_t deadline)
{
    SenderSession& s = *session;
    CloseProgressLine(s);
    PumpGoal goal;
    goal.sourceFd = fd;
    goal.deadline = deadline;
    switch (Pump(s, goal)) {
    case Woke::Stopped:
        return SessionWake::Stopped;
    case Woke::Closed:
        // The viewer's last replies before it closed are told.
        ReadReplies(s);
        return SessionWake::Closed;
    default:
        break;
    }
    return deadline != 0 && Now() >= deadline ? SessionWake::Deadline : SessionWake::Ready;
}

// Writes the whole output, then counts the data of the batch in it as sent.
Woke DrainBatch(SenderSession& session, std::size_t& batchedBytes)
{
    PumpGoal drain;
    drain.drain = true;
    Woke woke = Pump(session, drain);
    if (woke != Woke::Closed) {
        session.fileSent += batchedBytes;
        batchedBytes = 0;
    }
    return woke;
}

bool SendSessionFile(SenderSession* session, const std::string& name, SendSource* source)
{
    SenderSession& s = *session;
    CloseProgressLine(s);
    int ready = AwaitSourceReady(s, source);
    if (ready <= 0)
        return ready < 0;
    const std::string& announced = source->name.empty() ? name : source->name;
    SentFile file;
    file.name = announced;
    file.shownAs = source->shownAs;
    file.number = static_cast<ULONG>(s.files.size() + 1);
    s.files.push_back(file);
    StartProgressLine(s, source->total);
    AppendElement(s, ReqFileStart, announced.c_str(), announced.size() + 1);

    std::vector<std::uint8_t> block(s.options.blockBytes);
    int readError = 0;
    bool atEnd = false;
    bool stopped = false;
    std::size_t batchedBytes = 0;  // in the output, not yet counted as sent
    while (!atEnd && readError == 0 && !stopped) {
        std::size_t filled = 0;
        while (filled < block.size()) {
            int error = 0;
            std::int64_t got = source->read(source, block.data() + filled, block.size() - filled, &error);
            if (got > 0) {
                filled += static_cast<std::size_t>(got);
                s.lastFed = Now();
                continue;
            }
            if (got == 0) {
                atEnd = true;
                break;
            }
            if (got == -1) {
                readError = error;
                break;
            }
            if (source->sendPartial && filled > 0)
                break;
            // What waits in a batch goes before the sender waits for more.
            if (batchedBytes > 0) {
                Woke drained = DrainBatch(s, batchedBytes);
                if (drained == Woke::Closed)
                    return false;
                if (drained == Woke::Stopped) {
                    stopped = true;
                    break;
                }
            }
            PumpGoal goal;
            goal.sourceFd = source->waitFd;
            goal.deadline = source->waitDeadline;
            s.waitingSource = source;
            Woke woke = Pump(s, goal);
            s.waitingSource = nullptr;
            if (woke == Woke::Closed)
                return false;
            if (woke == Woke::Stopped) {
                stopped = true;
                break;
            }
        }
        if (filled == 0)
            continue;
        std::int64_t deadline = CarryBlock(s, filled);
        if (deadline != 0) {
            PumpGoal wait;
            wait.deadline = deadline;
            Woke woke = Pump(s, wait);
            if (woke == Woke::Closed)
                return false;
            if (woke == Woke::Stopped) {
                stopped = true;
                break;
            }
        }
        // Unthrottled, the elements gather in the output up to a batch and
        // go in one write; each stays an element of its own.
        bool batching = deadline == 0 && s.options.bytesPerSecond == 0;
        AppendElement(s, ReqData, block.data(), filled, !batching);
        batchedBytes += filled;
        std::size_t pending = s.output.size() - s.outputAt;
        if (batching && !atEnd && pending + QueueHeaderSize + block.size() <= SendBatchBytes) {
            LookAround(s);
            continue;
        }
        Woke woke = DrainBatch(s, batchedBytes);
        if (woke == Woke::Closed)
            return false;
        if (woke == Woke::Stopped)
            stopped = true;
        LookAround(s);
    }
    stopped = stopped || StopAsked(s);
    bool whole = !stopped && readError == 0 && !source->endsCut;
    AppendElement(s, whole ? ReqEnd7 : ReqEnd6, nullptr, 0);
    if (!stopped) {
        PumpGoal drain;
        drain.drain = true;
        stopped = Pump(s, drain) == Woke::Stopped;
    }
    s.fileSent += batchedBytes;
    // A stopped sender still ends its file, if the viewer takes the end
    // soon.
    if (stopped)
        FlushBriefly(s);
    if (s.closed)
        return false;
    SentFile& sent = s.files.back();
    sent.endWritten = !OutputPending(s);
    std::string shown = Shown(s, source->shownAs.empty() ? announced : source->shownAs);
    // A file ended early has its line end before the line that says why.
    if (readError != 0 || source->endsCut)
        CloseProgressLine(s);
    if (readError != 0) {
        sent.readFailed = true;
        SenderComplain(s.options.program,
                       "cannot read " + shown + " after " + std::to_string(s.fileSent) +
                           " bytes: " + SystemErrorText(readError) + " (its end was sent early)");
    } else if (source->endsCut) {
        sent.readFailed = true;
        if (!source->cutReason.empty())
            SenderComplain(s.options.program, shown + ": " + source->cutReason);
    }
    if (stopped) {
        SettleFile(s, sent, FileFate::Interrupted);
        return false;
    }
    return AwaitFileTaken(s);
}

SenderResult FinishSenderSession(SenderSession* session)
{
    SenderSession& s = *session;
    SenderResult result;
    bool stopped = StopAsked(s);
    if (!stopped && !s.closed) {
        PumpGoal drain;
        drain.drain = true;
        stopped = Pump(s, drain) == Woke::Stopped;
    }
    if (!stopped && !s.closed) {
        shutdown(s.socket, SHUT_WR);
        s.writeShut = true;
        s.allTakenSince = 0;
    }
    while (!stopped) {
        bool open = std::any_of(s.files.begin(), s.files.end(),
                                [](const SentFile& file) { return file.fate == FileFate::Pending; });
        if (!open)
            break;
        if (s.closed) {
            ReadReplies(s);
            SettleOpenFiles(s, true);
            break;
        }
        std::int64_t now = Now();
        std::int64_t quietSince = std::max(s.allTakenSince, s.lastReply);
        if (s.allTakenSince != 0 && now - quietSince >= ReplyWaitLimitMs * NsPerMs) {
            SettleOpenFiles(s, false);
            break;
        }
        PumpGoal wait;
        wait.reply = true;
        wait.deadline = now + ProgressTickMs * NsPerMs;
        stopped = Pump(s, wait) == Woke::Stopped;
    }
    if (stopped) {
        result.interrupted = true;
        for (SentFile& file : s.files)
            if (file.fate == FileFate::Pending)
                file.fate = FileFate::Interrupted;
    }
    CloseProgressLine(s);
    for (const SentFile& file : s.files) {
        result.fileUnreadable = result.fileUnreadable || file.readFailed;
        switch (file.fate) {
        case FileFate::Cut:
        case FileFate::Refused:
        case FileFate::Skipped:
        case FileFate::Dropped:
            result.notShownWhole = true;
            break;
        case FileFate::Unread:
            result.viewerGone = true;
            break;
        case FileFate::Interrupted:
            result.interrupted = true;
            break;
        default:
            break;
        }
    }
    close(s.socket);
    s.socket = -1;
    close(s.tick);
    s.tick = -1;
    return result;
}
