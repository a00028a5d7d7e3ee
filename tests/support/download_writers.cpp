// The download writers and the look at a sender through /proc.
#include "tests/support/download_writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// One write may take fewer bytes than asked, so the pointer and the count move on by what it took
// until nothing is left. A count of 0 gives true without a write.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0) {
        ssize_t wrote = write(fd, bytes, count);
        if (wrote <= 0)
            return false;
        bytes += wrote;
        count -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// Writes the file in two parts, the sender having read the first before the
// second is written, through fd.
bool WriteInTwoParts(int fd, const std::string& path, const Bytes& jpeg, const WriterWaits& waits)
{
    std::size_t cut = CutPoint(jpeg);
    if (!WriteAll(fd, jpeg.data(), cut))
        return false;
    // Without this wait the sender could find both parts at once and would not be seen following a
    // growing file. The offset passed is exactly what has been written so far.
    waits.senderRead(path, cut);
    return WriteAll(fd, jpeg.data() + cut, jpeg.size() - cut);
}

}  // namespace

const std::vector<Writer>& AllWriters()
{
    static const std::vector<Writer> writers = {Writer::SlowCloses,   Writer::PartRenamed,
                                                Writer::RsyncRenamed, Writer::Preallocated,
                                                Writer::Truncated,    Writer::Stalls};
    return writers;
}

const char* WriterName(Writer writer)
{
    switch (writer) {
    case Writer::SlowCloses:
        return "SlowWriterThatCloses";
    case Writer::PartRenamed:
        return "PartRenamedToItsName";
    case Writer::RsyncRenamed:
        return "RsyncHiddenTemporaryName";
    case Writer::Preallocated:
        return "PreallocatedWithZeros";
    case Writer::Truncated:
        return "TruncatedWhileFollowed";
    case Writer::Stalls:
        return "WriterStallsPastTheLimit";
    }
    return "?";
}

std::string WrittenName(Writer writer, const std::string& name)
{
    // For a.jpg the browser's writer uses a.jpg.part and rsync's uses .a.jpg.a1B2c3; the other
    // four write under the final name from the start.
    if (writer == Writer::PartRenamed)
        return name + ".part";
    if (writer == Writer::RsyncRenamed)
        return "." + name + ".a1B2c3";
    return name;
}

std::size_t CutPoint(const Bytes& jpeg)
{
    // Starts at half the size, rounded down, and steps back while the last byte before the cut is
    // zero. With 10 bytes and zeros at indexes 3 and 4 the cut goes from 5 to 3. It does not step
    // below 1, and a file of 0 or 1 bytes gives 0.
    std::size_t cut = jpeg.size() / 2;
    while (cut > 1 && jpeg[cut - 1] == 0)
        --cut;
    return cut;
}

WriterOutcome OutcomeOf(Writer writer, const Bytes& jpeg)
{
    const std::string early = " (its end was sent early)";
    switch (writer) {
    // The one writer here whose file arrives whole although the sender has a line to say about it.
    case Writer::Preallocated:
        return {true, 0,
                "written ahead with zeros (preallocated); it is sent once its writer has closed it",
                0, {}};
    case Writer::Truncated:
        return {false, CutPoint(jpeg), "truncated while it was followed" + early, 1, {}};
    // The argument sets the limit that the "1 s" in the expected line repeats, so the two change
    // together.
    case Writer::Stalls:
        return {false, CutPoint(jpeg), "nothing more came for 1 s" + early, 1,
                {"--stall-limit", "1"}};
    default:
        return {true, 0, "", 0, {}};
    }
}

bool RunWriter(Writer writer, const std::string& folder, const std::string& name,
               const Bytes& jpeg, const WriterWaits& waits)
{
    std::string path = folder + "/" + WrittenName(writer, name);
    std::string finalPath = folder + "/" + name;
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
    // the file open for writing after the close here.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0)
        return false;
    bool done = true;
    switch (writer) {
    case Writer::SlowCloses:
        done = WriteInTwoParts(fd, path, jpeg, waits);
        close(fd);
        break;
    case Writer::PartRenamed:
        // The rename comes before the close: the descriptor stays on the same file, so its name
        // changes while a writer still has it open.
        done = WriteInTwoParts(fd, path, jpeg, waits) && rename(path.c_str(), finalPath.c_str()) == 0;
        close(fd);
        break;
    case Writer::RsyncRenamed:
        done = WriteInTwoParts(fd, path, jpeg, waits);
        close(fd);
        // Here the close has already happened, and a failed write leaves the temporary name in
        // place.
        done = done && rename(path.c_str(), finalPath.c_str()) == 0;
        break;
    case Writer::Preallocated: {
        // Growing the empty file this way makes all of it read as zeros and leaves the file offset
        // at 0; the data then goes in through pwrite at explicit offsets.
        done = ftruncate(fd, static_cast<off_t>(jpeg.size())) == 0;
        // Nothing is filled in before the sender has spoken, or it might never meet the zeros.
        waits.senderSaid("written ahead with zeros");
        std::size_t cut = CutPoint(jpeg);
        done = done && pwrite(fd, jpeg.data(), cut, 0) == static_cast<ssize_t>(cut) &&
               pwrite(fd, jpeg.data() + cut, jpeg.size() - cut, static_cast<off_t>(cut)) ==
                   static_cast<ssize_t>(jpeg.size() - cut);
        close(fd);
        break;
    }
    case Writer::Truncated: {
        std::size_t cut = CutPoint(jpeg);
        done = WriteAll(fd, jpeg.data(), cut);
        waits.senderRead(path, cut);
        done = done && ftruncate(fd, 0) == 0;
        // The descriptor stays open until the sender has ended the file, so that the truncation
        // and not a close is what ends it.
        waits.fileEnded();
        close(fd);
        break;
    }
    case Writer::Stalls: {
        std::size_t cut = CutPoint(jpeg);
        done = WriteAll(fd, jpeg.data(), cut);
        waits.senderRead(path, cut);
        waits.fileEnded();
        close(fd);
        break;
    }
    }
    EXPECT_TRUE(done) << WriterName(writer) << " " << path;
    return done;
}

std::optional<std::uint64_t> ReadOffsetOf(pid_t pid, const std::string& path)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(fds.c_str());
    if (listing == nullptr)
        return std::nullopt;
    std::optional<std::uint64_t> offset;
    while (dirent* entry = readdir(listing)) {
        std::string link = fds + "/" + entry->d_name;
        char target[4096];
        // readlink adds no terminating zero, so the string is built from the returned length. The
        // entries "." and ".." are no links and fail here.
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        // The link text is compared as it stands, so path must be the absolute, resolved name the
        // kernel shows.
        if (length <= 0 || std::string(target, static_cast<std::size_t>(length)) != path)
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
        std::string key;
        std::uint64_t value = 0;
        // The offset is the first line of fdinfo, as in "pos: 4096". If several descriptors are
        // open on the file, the last one listed counts.
        if (info >> key >> value && key == "pos:")
            offset = value;
    }
    closedir(listing);
    return offset;
}

bool HasInotifyWatch(pid_t pid)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* listing = opendir(fds.c_str());
    if (listing == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(listing)) {
        std::ifstream info(fds + "/" + entry->d_name);
        std::stringstream text;
        text << info.rdbuf();
        // The kernel prints such a line for each watch, so an inotify instance without a watch
        // does not count.
        if (text.str().find("inotify wd:") != std::string::npos)
            found = true;
    }
    closedir(listing);
    return found;
}
