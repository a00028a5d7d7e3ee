// Files that are still being written, for the sender core: a source that
// follows one file through inotify (no polling loop) and knows when it has
// ended, and the watch of a folder that hands over each JPEG file that
// appears in it, in the order they appeared, under its final name.
//
// A followed file ends when no writer has it open any more (its last
// writer closed it), or once the JPEG end marker has been sent and the file
// has stopped growing for FollowSettleMs. It ends cut short (code 6, one
// line) when it is truncated, removed or replaced (its last name goes) while
// followed, or when nothing could be sent for the stall limit. Zero bytes
// at its end wait while a writer has it open (a file filled in place never
// sends them as picture data), and a file whose end is a run of zeros of at
// least PreallocatedZeroRun bytes was written ahead (preallocated): it is
// said so in one line and nothing more of it is sent until its writer has
// closed it.
//
// Assumes Linux: inotify, and file leases (fcntl F_SETLEASE) to learn
// whether any writer still has a file open. Where a lease cannot be taken
// (another user's file, a file system without leases) the first close of a
// writer counts as the last. One follower is used by one thread; its lines
// go through SenderComplain.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include "sender/send_core.h"

// The timing bounds of following, beside each other.
// A file that has sent its JPEG end marker ends once it has not grown for
// this long.
constexpr std::int64_t FollowSettleMs = 1000;
// How long nothing may be sent of an announced file before it is ended as
// cut (its writer is quiet), by default, and at most: the viewer itself
// drops a sender whose file has been silent for 60 s.
constexpr std::int64_t FollowStallLimitMs = 30000;
constexpr std::int64_t FollowStallLimitMaxMs = 55000;
// After a writer's close, whether another writer still has the file open
// is asked again this long later, doubling, this many times (the closing
// writer's descriptor can outlive its close event by a moment).
constexpr std::int64_t FollowCloseRecheckMs = 5;
constexpr int FollowCloseRechecks = 5;

// A file whose last bytes are this many zeros was written ahead.
constexpr std::size_t PreallocatedZeroRun = 4096;

// Where the JPEG marker scan of the bytes sent has got to.
struct JpegEndScan {
    int state = 0;
    std::uint32_t length = 0;  // of the marker segment being read
    std::uint32_t skip = 0;    // bytes of it still to pass over
    bool afterScan = false;    // the segment is a scan header: entropy data follows
    bool ended = false;        // the end marker came, outside any segment
};

// Takes bytes of a JPEG file in order; ended is set once its end marker
// (FF D9) has come where a marker may stand. Data that does not begin with
// the start marker never ends.
void ScanJpegBytes(JpegEndScan* scan, const std::uint8_t* bytes, std::size_t count);

// The file being followed.
struct FollowedFile {
    int fd = -1;
    int watch = -1;          // its inotify watch
    std::string shown;       // its name in lines (printable)
    bool announceEmpty = true;  // a file closed empty is still sent (else passed over silently)
    std::uint64_t offset = 0;   // bytes handed to the core
    std::uint64_t size = 0;     // its size when last looked at
    bool writerGone = false;    // no writer has it open
    bool leaseUnknown = false;  // leases cannot tell: a close is taken as the last
    bool closeSeen = true;      // a writer closed it since the writers were counted
    int closeRechecks = 0;
    std::int64_t recheckAt = 0;
    std::int64_t recheckStep = 0;
    bool preallocated = false;
    bool removed = false;
    bool truncated = false;
    bool watchGone = false;
    bool stale = true;              // an event came since it was last looked at
    std::int64_t lastActivity = 0;  // the last write seen, or its start
    std::int64_t lastSent = 0;      // the last byte handed over, or its start
    std::int64_t lastGrowth = 0;    // it last grew, or its start
    JpegEndScan scan;
};

// A file that appeared in the watched folder, waiting for its turn.
struct AppearedFile {
    int fd = -1;
    std::string announced;  // the path it is announced under: FOLDER/FINAL-NAME
    std::int64_t appearedAt = 0;
};

// One follower: the inotify instance, the file it follows, and for a watch
// the folder and the files waiting in it.
struct Follower {
    const char* program = "orvik-send";
    int inotify = -1;
    std::int64_t stallLimitNs = FollowStallLimitMs * 1'000'000;
    FollowedFile current;
    bool following = false;
    // The watched folder (none: folderWatch -1).
    std::string folder;
    int folderFd = -1;
    int folderWatch = -1;
    bool folderBusy = false;  // the folder's mask leaves out writes while a file is followed
    bool folderGone = false;
    std::deque<AppearedFile> appeared;
    std::set<std::string> takenNames;       // names in the folder of files taken
    std::set<std::uint32_t> takenMoves;     // rename cookies of such files
};

// Sets the follower up; false with errno set when inotify cannot be had.
bool OpenFollower(Follower* follower, const char* program, std::int64_t stallLimitMs);
void CloseFollower(Follower* follower);

// Follows the open file fd (the follower takes it), shown as shown in lines.
// False with errno set when it cannot be watched.
bool StartFollowing(Follower* follower, int fd, const std::string& shown, bool announceEmpty);
// Ends following the current file and closes it.
void StopFollowing(Follower* follower);

// The source over the current file: its ready callback waits for data (and
// for the writer of a file written ahead), its read callback follows it.
SendSource FollowSource(Follower* follower);

// The final name of a name that appears in a watched folder, when it is a
// JPEG file's: NAME.jpg.part, NAME.jpg.crdownload, NAME.jpg.download and
// rsync's .NAME.jpg.XXXXXX stand for NAME.jpg; any other JPEG name for
// itself. Nothing for a name that is not a JPEG file's.
std::optional<std::string> WatchedFinalName(const std::string& name);

// The path a followed file is announced under: its folder and the final
// name of its base name when that is a download's partial name, else the
// path itself.
std::string FinalPath(const std::string& path);

// Starts watching folder: files created in it or moved into it with a JPEG
// file's name (partial names too) are taken in the order they appear; with
// existing, those already there first, oldest first. False with errno set
// when it cannot be watched.
bool WatchFolder(Follower* follower, const std::string& folder, bool existing);

// Reads the inotify events that have come, without waiting: the current
// file's and the folder's. True when any came.
bool TakeFollowEvents(Follower* follower);

// The next appeared file that has data, removed from the waiting ones; the
// empty ones whose writer has gone, or that have waited past the stall
// limit, are passed over. Nothing when none is ready: then *deadline is when
// to look again (0: at the next event).
std::optional<AppearedFile> NextAppearedFile(Follower* follower, std::int64_t* deadline);
