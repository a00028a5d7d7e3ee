// orvik-view's own sender: checks the files named on the command line and
// writes them into a viewer's transfer queue. Runs on the window thread
// before start-up (a running viewer takes the files) or on the file sender
// thread of a viewer that shows its own files; it shares nothing with the
// rest of the viewer but the queue's socket. Names on stderr are escaped as
// in the viewer's other lines.
#include "shell/file_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "decode/decode_worker.h"
#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "transfer/transfer_stream.h"
#include "viewer/shown_name.h"
#include "viewer/viewer_state.h"

namespace {

std::string Shown(const std::string& path) { return EscapedName(path.c_str()); }

// The extension of the path as the viewer takes it from the announcement.
bool NamedLikeJpeg(const std::string& path)
{
    char baseName[FileBaseNameSize];
    char extension[FileExtensionSize];
    SplitPath(path.c_str(), baseName, sizeof baseName, extension, sizeof extension);
    return IsJpegExtension(extension);
}

// The line for a file that cannot be sent; -1.
int RefuseFile(const std::string& path, const std::string& reason)
{
    ViewerComplaint("cannot read " + Shown(path) + ": " + reason);
    return -1;
}

// Opens a file to send; -1 with a line saying why when it cannot be sent.
// Only a regular file is opened (a FIFO or a device could wait, or never
// end), and without waiting, should it have been replaced by another kind
// in between.
int OpenFileToSend(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return RefuseFile(path, SystemErrorText(errno));
    if (S_ISDIR(info.st_mode))
        return RefuseFile(path, SystemErrorText(EISDIR));
    if (!S_ISREG(info.st_mode))
        return RefuseFile(path, "not a regular file");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return RefuseFile(path, SystemErrorText(errno));
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return RefuseFile(path, "not a regular file");
    }
    return fd;
}

bool Write(HQUEUE queue, ULONG code, const void* data, std::size_t length)
{
    return DosWriteQueue(queue, code, static_cast<ULONG>(length), data, 0) == NO_ERROR;
}

// What sending one opened file came to.
enum class FileEnd { Whole, ReadFailed, Stopped, ViewerGone };

// The announcement, the data in blocks and the end (code 7 for a whole
// file, 6 for one ended early).
FileEnd SendOpenFile(HQUEUE queue, int fd, const std::string& path, const std::atomic<bool>& stop)
{
    if (!Write(queue, ReqFileStart, path.c_str(), path.size() + 1))
        return FileEnd::ViewerGone;
    std::vector<std::uint8_t> block(FileBlockBytes);
    FileEnd end = FileEnd::Whole;
    std::uint64_t sent = 0;
    for (;;) {
        if (stop) {
            end = FileEnd::Stopped;
            break;
        }
        ssize_t got = read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::string reason = SystemErrorText(errno);
            ViewerComplaint("cannot read " + Shown(path) + " after " + std::to_string(sent) +
                            " bytes: " + reason + " (its end was sent early)");
            end = FileEnd::ReadFailed;
            break;
        }
        if (got == 0)
            break;
        if (!Write(queue, ReqData, block.data(), static_cast<std::size_t>(got)))
            return FileEnd::ViewerGone;
        sent += static_cast<std::uint64_t>(got);
    }
    if (!Write(queue, end == FileEnd::Whole ? ReqEnd7 : ReqEnd6, nullptr, 0))
        return FileEnd::ViewerGone;
    return end;
}

}  // namespace

void ViewerComplaint(const std::string& message)
{
    (void)std::fprintf(stderr, "orvik-view: %s\n", message.c_str());
}

std::vector<std::string> FilesToShow(const std::vector<std::string>& files)
{
    std::vector<std::string> shown;
    for (const std::string& path : files) {
        int fd = OpenFileToSend(path);
        if (fd < 0)
            continue;
        close(fd);
        if (!NamedLikeJpeg(path)) {
            ViewerComplaint("skipping " + Shown(path) +
                            ": only JPEG files (*.jpg, *.jpeg, *.jpe, *.jfif) are shown");
            continue;
        }
        shown.push_back(path);
    }
    return shown;
}

FilesSent SendFiles(HQUEUE queue, PID window, const std::vector<std::string>& files,
                    const std::atomic<bool>& stop)
{
    FilesSent result;
    auto windowBlock = SenderWindowBlock(window);
    if (!Write(queue, ReqSenderWindow, windowBlock.data(), windowBlock.size())) {
        result.viewerGone = true;
        return result;
    }
    for (const std::string& path : files) {
        if (stop)
            break;
        int fd = OpenFileToSend(path);
        if (fd < 0) {
            result.fileUnreadable = true;
            continue;
        }
        FileEnd end = SendOpenFile(queue, fd, path, stop);
        close(fd);
        if (end == FileEnd::ReadFailed)
            result.fileUnreadable = true;
        if (end == FileEnd::ViewerGone) {
            result.viewerGone = true;
            break;
        }
    }
    return result;
}

bool HandFilesToRunningViewer(const std::vector<std::string>& files, bool waitForListener,
                              int* exitCode)
{
    std::string name = TransferQueueName();
    PID owner = 0;
    HQUEUE queue = NULLHANDLE;
    auto bound = std::chrono::steady_clock::now() + OtherViewerListenBound;
    for (;;) {
        APIRET opened = DosOpenQueue(&owner, &queue, name.c_str());
        if (opened == NO_ERROR)
            break;
        if (!waitForListener || opened != ERROR_QUE_NAME_NOT_EXIST ||
            std::chrono::steady_clock::now() > bound)
            return false;
        std::this_thread::sleep_for(OtherViewerListenStep);
    }
    std::atomic<bool> never{false};
    FilesSent sent = SendFiles(queue, DefaultSenderWindow(), files, never);
    DosCloseQueue(queue);
    if (sent.viewerGone)
        ViewerComplaint("the viewer went away during the send");
    *exitCode = sent.fileUnreadable || sent.viewerGone ? 1 : 0;
    return true;
}
