// Following files while they are written, and watching a folder for them.
// Everything the follower learns comes from inotify events (read whenever
// its descriptor is readable) and from looking at the file itself (its
// size, its links, and a lease that can be had only while no writer has the
// file open); deadlines are kept only for the rules that are about time
// (the settle after the end marker, the stall limit, a close's recheck).
//
// Assumes the sender core calls the source's callbacks and waits on the
// inotify descriptor and the deadlines they leave in the source.
#include "sender/follow_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <strings.h>
#include <vector>

#include "platform/transfer_protocol.h"
#include "sender/send_progress.h"

namespace {

constexpr std::int64_t NsPerMs = 1'000'000;

constexpr std::uint32_t FileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF |
                                     IN_DELETE_SELF;
// The folder's events while no file is followed, and while one is (its
// writes come through the file's own watch).
constexpr std::uint32_t FolderBusyEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                           IN_ONLYDIR;
constexpr std::uint32_t FolderIdleEvents = FolderBusyEvents | IN_MODIFY;

// The partial names of downloads in progress, each NAME plus this.
constexpr std::array<const char*, 3> PartialSuffixes = {".part", ".crdownload", ".download"};
// rsync's temporary name: .NAME. and this many letters or digits.
constexpr std::size_t RsyncTailLength = 6;

std::int64_t Now() { return SenderClock(); }

enum : int {
    ScanStart,       // expecting FF D8
    ScanStartSecond,
    ScanMarker,      // expecting FF
    ScanMarkerCode,  // after FF
    ScanLengthHigh,
    ScanLengthLow,
    ScanSegment,     // passing over a segment's bytes
    ScanEntropy,     // in entropy-coded data
    ScanEntropyFF,   // FF in entropy-coded data
    ScanNotJpeg,
};

// A marker code that stands alone, without a length.
bool MarkerWithoutLength(std::uint8_t code)
{
    return code == 0x01 || (code >= 0xD0 && code <= 0xD7) || code == 0xD8;
}

void TakeMarker(JpegEndScan* scan, std::uint8_t code)
{
    if (code == 0xD9) {
        scan->ended = true;
        scan->state = ScanMarker;
    } else if (MarkerWithoutLength(code)) {
        scan->state = scan->afterScan ? ScanEntropy : ScanMarker;
    } else {
        scan->afterScan = code == 0xDA;
        scan->state = ScanLengthHigh;
    }
}

bool IsJpegName(const std::string& name)
{
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    return IsJpegExtension(name.c_str() + dot);
}

bool EndsWith(const std::string& text, const char* tail)
{
    std::size_t length = std::strlen(tail);
    return text.size() > length && strcasecmp(text.c_str() + text.size() - length, tail) == 0;
}

std::string Printable(const std::string& text) { return PrintableText(text); }

void Tell(const Follower& follower, const std::string& message)
{
    SenderComplain(follower.program, message);
}

// Whether some writer still has the file open, from a read lease that the
// kernel grants only while none has.
void CountWriters(FollowedFile& file)
{
    file.closeSeen = false;
    if (fcntl(file.fd, F_SETLEASE, F_RDLCK) == 0) {
        (void)fcntl(file.fd, F_SETLEASE, F_UNLCK);
        file.writerGone = true;
        return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Leases cannot tell: the first writer's close is taken as the last.
        if (file.leaseUnknown)
            file.writerGone = true;
        file.leaseUnknown = true;
        return;
    }
    if (file.closeRechecks > 0) {
        --file.closeRechecks;
        file.recheckAt = Now() + file.recheckStep;
        file.recheckStep *= 2;
    }
}

// True when the file's last PreallocatedZeroRun bytes beyond what was sent
// are all zero.
bool EndsInZeroRun(const FollowedFile& file)
{
    if (file.size < file.offset + PreallocatedZeroRun)
        return false;
    std::array<std::uint8_t, PreallocatedZeroRun> tail{};
    ssize_t got = pread(file.fd, tail.data(), tail.size(),
                        static_cast<off_t>(file.size - PreallocatedZeroRun));
    if (got != static_cast<ssize_t>(tail.size()))
        return false;
    return std::all_of(tail.begin(), tail.end(), [](std::uint8_t byte) { return byte == 0; });
}

// Looks at the file: its size, its links, a truncation, a run of zeros
// written ahead (told once).
void LookAtFile(Follower& follower, FollowedFile& file)
{
    file.stale = false;
    struct stat info {};
    if (fstat(file.fd, &info) != 0)
        return;
    auto size = static_cast<std::uint64_t>(info.st_size);
    std::int64_t now = Now();
    if (info.st_nlink == 0 || file.watchGone)
        file.removed = true;
    if (size < file.offset)
        file.truncated = true;
    if (size > file.size) {
        file.lastGrowth = now;
        file.size = size;
        if (!file.preallocated && !file.writerGone && EndsInZeroRun(file)) {
            file.preallocated = true;
            Tell(follower, file.shown +
                               ": written ahead with zeros (preallocated); it is sent once its "
                               "writer has closed it");
        }
    }
    file.size = size;
    if (!file.writerGone && (file.closeSeen || (file.recheckAt != 0 && now >= file.recheckAt))) {
        file.recheckAt = 0;
        CountWriters(file);
    }
}

// Hands over up to count bytes of what is there; zeros at the end wait
// while a writer has the file open. 0 when there is nothing to hand over,
// -1 with *error set when reading fails.
std::int64_t HandOver(FollowedFile& file, std::uint8_t* buffer, std::size_t count, int* error)
{
    if (file.size <= file.offset || (file.preallocated && !file.writerGone))
        return 0;
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, file.size - file.offset));
    ssize_t got = 0;
    do {
        got = read(file.fd, buffer, wanted);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        *error = errno;
        return -1;
    }
    auto handed = static_cast<std::size_t>(got);
    if (!file.writerGone) {
        while (handed > 0 && buffer[handed - 1] == 0)
            --handed;
        if (handed < static_cast<std::size_t>(got))
            (void)lseek(file.fd, static_cast<off_t>(file.offset + handed), SEEK_SET);
    }
    if (handed == 0)
        return 0;
    ScanJpegBytes(&file.scan, buffer, handed);
    file.offset += handed;
    file.lastSent = Now();
    return static_cast<std::int64_t>(handed);
}

// The earliest deadline of a file that waits: its stall limit, the settle
// after its end marker, a writers' recheck.
std::int64_t FileDeadline(const Follower& follower, const FollowedFile& file, bool announced)
{
    std::int64_t deadline =
        (announced ? file.lastSent : file.lastActivity) + follower.stallLimitNs;
    if (file.scan.ended)
        deadline = std::min(deadline, file.lastGrowth + FollowSettleMs * NsPerMs);
    if (file.recheckAt != 0)
        deadline = std::min(deadline, file.recheckAt);
    return deadline;
}

std::string StallSeconds(const Follower& follower)
{
    return std::to_string(follower.stallLimitNs / (1000 * NsPerMs)) + " s";
}

// Source callback, called by SendSessionFile before it announces the
// current file, and again after each wait: 1 once there is data to send or
// the file has ended, 0 to wait (for the inotify descriptor, or the
// deadline it sets), -1 when there is nothing to send.
int FollowReady(SendSource* source)
{
    auto& follower = *static_cast<Follower*>(source->context);
    FollowedFile& file = follower.current;
    TakeFollowEvents(&follower);
    LookAtFile(follower, file);
    bool silent = !file.announceEmpty && file.size == 0;
    if (file.removed || file.truncated) {
        if (!silent)
            Tell(follower, file.shown + ": removed before any of it could be sent");
        return -1;
    }
    if (file.writerGone) {
        if (file.size == 0 && !file.announceEmpty)
            return -1;
        source->total = file.size;
        return 1;
    }
    if (!file.preallocated) {
        std::uint8_t probe[PreallocatedZeroRun];
        std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(sizeof probe, file.size));
        ssize_t got = pread(file.fd, probe, wanted, 0);
        if (got > 0 && std::any_of(probe, probe + got, [](std::uint8_t b) { return b != 0; }))
            return 1;
    }
    std::int64_t now = Now();
    if (now - file.lastActivity >= follower.stallLimitNs) {
        if (!silent)
            Tell(follower, file.shown + ": nothing came for " + StallSeconds(follower) +
                               " while its writer had it open; passed over");
        return -1;
    }
    source->waitFd = follower.inotify;
    source->waitDeadline = FileDeadline(follower, file, false);
    return 0;
}

// Source callback, called by SendSessionFile whenever it wants more of the
// current file: bytes handed over, 0 at its end (endsCut set when it was
// cut short), -1 when reading fails, -2 to wait for the inotify descriptor
// or the deadline it sets.
std::int64_t FollowRead(SendSource* source, std::uint8_t* buffer, std::size_t count, int* error)
{
    auto& follower = *static_cast<Follower*>(source->context);
    FollowedFile& file = follower.current;
    // Between events nothing but time changes what the file is.
    TakeFollowEvents(&follower);
    if (file.stale || (file.recheckAt != 0 && Now() >= file.recheckAt))
        LookAtFile(follower, file);
    source->waitFd = follower.inotify;
    source->waitDeadline = 0;
    auto cut = [&](const std::string& reason) {
        source->endsCut = true;
        source->cutReason = reason + " (its end was sent early)";
        return 0;
    };
    if (file.truncated)
        return cut("truncated while it was followed");
    if (file.removed)
        return cut("removed or replaced while it was followed");
    std::int64_t handed = HandOver(file, buffer, count, error);
    if (handed != 0)
        return handed;
    if (file.writerGone && file.offset >= file.size)
        return 0;
    std::int64_t now = Now();
    if (file.scan.ended && now - file.lastGrowth >= FollowSettleMs * NsPerMs)
        return 0;
    if (now - file.lastSent >= follower.stallLimitNs)
        return cut("nothing more came for " + StallSeconds(follower));
    source->waitDeadline = FileDeadline(follower, file, true);
    return -2;
}

// The folder's mask for whether a file is followed.
void SetFolderMask(Follower& follower, bool busy)
{
    if (follower.folderWatch < 0 || follower.folderBusy == busy)
        return;
    std::string path = "/proc/self/fd/" + std::to_string(follower.folderFd);
    int watch = inotify_add_watch(follower.inotify, path.c_str(),
                                  busy ? FolderBusyEvents : FolderIdleEvents);
    if (watch >= 0)
        follower.folderWatch = watch;
    follower.folderBusy = busy;
}

// Takes a file that appeared in the folder under name, when it is a
// regular file with a JPEG file's name.
void TakeAppeared(Follower& follower, const std::string& name)
{
    std::optional<std::string> finalName = WatchedFinalName(name);
    if (!finalName)
        return;
    struct stat info {};
    if (fstatat(follower.folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
        return;
    int fd = openat(follower.folderFd, name.c_str(),
                    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return;
    }
    follower.takenNames.insert(name);
    std::string folder = follower.folder;
    if (!folder.empty() && folder.back() != '/')
        folder.push_back('/');
    follower.appeared.push_back({fd, folder + *finalName, Now()});
}

void TakeFolderEvent(Follower& follower, std::uint32_t mask, std::uint32_t cookie,
                     const std::string& name)
{
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        follower.folderGone = true;
        return;
    }
    if ((mask & IN_ISDIR) != 0 || name.empty())
        return;
    if ((mask & IN_CREATE) != 0) {
        TakeAppeared(follower, name);
    } else if ((mask & IN_MOVED_FROM) != 0) {
        if (follower.takenNames.erase(name) > 0)
            follower.takenMoves.insert(cookie);
    } else if ((mask & IN_MOVED_TO) != 0) {
        // The rename of a file already taken (a download's final name) is
        // not taken again; a file moved in from elsewhere is.
        if (follower.takenMoves.erase(cookie) > 0)
            follower.takenNames.insert(name);
        else
            TakeAppeared(follower, name);
    } else if ((mask & IN_DELETE) != 0) {
        follower.takenNames.erase(name);
    }
}

void TakeFileEvent(FollowedFile& file, const inotify_event& event)
{
    file.stale = true;
    if ((event.mask & IN_MODIFY) != 0)
        file.lastActivity = Now();
    if ((event.mask & IN_CLOSE_WRITE) != 0) {
        file.closeSeen = true;
        file.closeRechecks = FollowCloseRechecks;
        file.recheckStep = FollowCloseRecheckMs * NsPerMs;
    }
    if ((event.mask & (IN_DELETE_SELF | IN_IGNORED)) != 0)
        file.watchGone = true;
}

}  // namespace

void ScanJpegBytes(JpegEndScan* scan, const std::uint8_t* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count && !scan->ended; ++i) {
        std::uint8_t byte = bytes[i];
        switch (scan->state) {
        case ScanStart:
            scan->state = byte == 0xFF ? ScanStartSecond : ScanNotJpeg;
            break;
        case ScanStartSecond:
            scan->state = byte == 0xD8 ? ScanMarker : ScanNotJpeg;
            break;
        case ScanMarker:
            // Anything else between segments is not ours to judge: wait
            // for the next marker.
            if (byte == 0xFF)
                scan->state = ScanMarkerCode;
            break;
        case ScanMarkerCode:
            if (byte != 0xFF)
                TakeMarker(scan, byte);
            break;
        case ScanLengthHigh:
            scan->length = std::uint32_t{byte} << 8;
            scan->state = ScanLengthLow;
            break;
        case ScanLengthLow:
            scan->length |= byte;
            scan->skip = scan->length >= 2 ? scan->length - 2 : 0;
            scan->state = scan->skip > 0 ? ScanSegment
                                         : (scan->afterScan ? ScanEntropy : ScanMarker);
            break;
        case ScanSegment: {
            std::size_t run = std::min<std::size_t>(scan->skip, count - i);
            scan->skip -= static_cast<std::uint32_t>(run);
            i += run - 1;
            if (scan->skip == 0)
                scan->state = scan->afterScan ? ScanEntropy : ScanMarker;
            break;
        }
        case ScanEntropy:
            if (byte == 0xFF)
                scan->state = ScanEntropyFF;
            break;
        case ScanEntropyFF:
            if (byte == 0x00 || (byte >= 0xD0 && byte <= 0xD7)) {
                scan->state = ScanEntropy;
            } else if (byte != 0xFF) {
                scan->afterScan = false;
                TakeMarker(scan, byte);
            }
            break;
        default:
            return;
        }
    }
}

bool OpenFollower(Follower* follower, const char* program, std::int64_t stallLimitMs)
{
    follower->program = program;
    follower->stallLimitNs = stallLimitMs * NsPerMs;
    follower->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A writer that opens a file while its lease is held for a moment
    // signals the holder: nothing to do then.
    (void)std::signal(SIGIO, SIG_IGN);
    return follower->inotify >= 0;
}

void CloseFollower(Follower* follower)
{
    StopFollowing(follower);
    for (AppearedFile& file : follower->appeared)
        close(file.fd);
    follower->appeared.clear();
    if (follower->folderFd >= 0)
        close(follower->folderFd);
    follower->folderFd = -1;
    if (follower->inotify >= 0)
        close(follower->inotify);
    follower->inotify = -1;
}

bool StartFollowing(Follower* follower, int fd, const std::string& shown, bool announceEmpty)
{
    StopFollowing(follower);
    FollowedFile& file = follower->current;
    file = FollowedFile{};
    file.fd = fd;
    file.shown = Printable(shown);
    file.announceEmpty = announceEmpty;
    std::int64_t now = Now();
    file.lastActivity = now;
    file.lastSent = now;
    file.lastGrowth = now;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    file.watch = inotify_add_watch(follower->inotify, path.c_str(), FileEvents);
    follower->following = true;
    SetFolderMask(*follower, true);
    if (file.watch < 0) {
        StopFollowing(follower);
        return false;
    }
    return true;
}

void StopFollowing(Follower* follower)
{
    if (!follower->following)
        return;
    FollowedFile& file = follower->current;
    if (file.watch >= 0 && !file.watchGone)
        (void)inotify_rm_watch(follower->inotify, file.watch);
    if (file.fd >= 0)
        close(file.fd);
    file = FollowedFile{};
    follower->following = false;
    SetFolderMask(*follower, false);
}

SendSource FollowSource(Follower* follower)
{
    SendSource source;
    source.ready = FollowReady;
    source.read = FollowRead;
    source.context = follower;
    source.waitFd = follower->inotify;
    source.sendPartial = true;
    source.waitingFor = "waiting for its writer";
    return source;
}

std::optional<std::string> WatchedFinalName(const std::string& name)
{
    std::string base = name;
    for (const char* suffix : PartialSuffixes) {
        if (EndsWith(name, suffix)) {
            base = name.substr(0, name.size() - std::strlen(suffix));
            break;
        }
    }
    std::size_t dot = name.rfind('.');
    bool rsyncTail = name.size() > 1 && name[0] == '.' && dot != std::string::npos &&
                     dot > 1 && name.size() - dot - 1 == RsyncTailLength &&
                     std::all_of(name.begin() + static_cast<long>(dot) + 1, name.end(),
                                 [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    if (base == name && rsyncTail)
        base = name.substr(1, dot - 1);
    if (!IsJpegName(base) || base.find('/') != std::string::npos)
        return std::nullopt;
    return base;
}

std::string FinalPath(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::size_t baseAt = slash == std::string::npos ? 0 : slash + 1;
    std::optional<std::string> finalName = WatchedFinalName(path.substr(baseAt));
    return finalName ? path.substr(0, baseAt) + *finalName : path;
}

bool WatchFolder(Follower* follower, const std::string& folder, bool existing)
{
    follower->folder = folder;
    follower->folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (follower->folderFd < 0)
        return false;
    std::string path = "/proc/self/fd/" + std::to_string(follower->folderFd);
    follower->folderWatch = inotify_add_watch(follower->inotify, path.c_str(), FolderIdleEvents);
    if (follower->folderWatch < 0)
        return false;
    if (!existing)
        return true;
    // Those already there, oldest first (by the time of their last change,
    // then by name).
    DIR* listing = fdopendir(dup(follower->folderFd));
    if (listing == nullptr)
        return true;
    std::vector<std::pair<std::pair<std::int64_t, std::string>, bool>> found;
    while (dirent* entry = readdir(listing)) {  // NOLINT(concurrency-mt-unsafe): one thread reads it
        std::string name = entry->d_name;
        struct stat info {};
        if (!WatchedFinalName(name) ||
            fstatat(follower->folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::int64_t changed = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                               info.st_mtim.tv_nsec;
        found.push_back({{changed, name}, true});
    }
    closedir(listing);
    std::sort(found.begin(), found.end());
    for (const auto& entry : found)
        TakeAppeared(*follower, entry.first.second);
    return true;
}

bool TakeFollowEvents(Follower* follower)
{
    alignas(inotify_event) char buffer[8192];
    bool any = false;
    for (;;) {
        ssize_t got = read(follower->inotify, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return any;
        any = true;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            // The name follows the fixed part, NUL-padded.
            const char* name = buffer + at + sizeof(inotify_event);
            std::string nameText(name, strnlen(name, event.len));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                // Events were lost: the file is looked at anew.
                follower->current.closeSeen = true;
                follower->current.stale = true;
                continue;
            }
            if (follower->following && event.wd == follower->current.watch) {
                TakeFileEvent(follower->current, event);
            } else if (event.wd == follower->folderWatch) {
                TakeFolderEvent(*follower, event.mask, event.cookie, nameText);
            }
        }
        // A read that left room for another event took every one there was.
        if (static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer)
            return any;
    }
}

std::optional<AppearedFile> NextAppearedFile(Follower* follower, std::int64_t* deadline)
{
    *deadline = 0;
    std::int64_t now = Now();
    for (auto it = follower->appeared.begin(); it != follower->appeared.end();) {
        struct stat info {};
        bool gone = fstat(it->fd, &info) != 0 || info.st_nlink == 0;
        if (!gone && info.st_size > 0) {
            AppearedFile file = *it;
            follower->appeared.erase(it);
            return file;
        }
        // An empty file: passed over once its writer has gone or it has
        // waited for the stall limit.
        bool writerGone = false;
        if (!gone && fcntl(it->fd, F_SETLEASE, F_RDLCK) == 0) {
            (void)fcntl(it->fd, F_SETLEASE, F_UNLCK);
            writerGone = true;
        }
        std::int64_t giveUp = it->appearedAt + follower->stallLimitNs;
        if (gone || writerGone || now >= giveUp) {
            close(it->fd);
            it = follower->appeared.erase(it);
            continue;
        }
        *deadline = *deadline == 0 ? giveUp : std::min(*deadline, giveUp);
        ++it;
    }
    return std::nullopt;
}
