// orvik-view's own sender: checks the files named on the command line and
// sends them through the sender core. Runs on the window thread before
// start-up (a running viewer takes the files) or on the file sender thread
// of a viewer that shows its own files; it shares nothing with the rest of
// the viewer but the queue's socket. Names on stderr are escaped as in the
// viewer's other lines.
#include "shell/file_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "sender/send_core.h"
#include "sender/url_source.h"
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

}  // namespace

void ViewerComplaint(const std::string& message)
{
    (void)std::fprintf(stderr, "orvik-view: %s\n", message.c_str());
}

std::vector<std::string> FilesToShow(const std::vector<std::string>& files)
{
    std::vector<std::string> shown;
    for (const std::string& path : files) {
        if (IsFetchedUrl(path)) {
            shown.push_back(path);
            continue;
        }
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

FilesSent SendFilesToViewer(const std::vector<std::string>& files, std::optional<PID> window,
                            bool verdicts, const std::atomic<bool>& stop)
{
    FilesSent result;
    SenderOptions options;
    options.program = "orvik-view";
    options.shownName = Shown;
    options.blockBytes = FileBlockBytes;
    options.window = window;
    // A viewer that follows no window stays for the files it is handed.
    options.viewerIfNoWindow = !window.has_value();
    options.waitForVerdicts = verdicts;
    options.stop = &stop;
    SenderSession session;
    if (OpenSenderSession(&session, options) != NO_ERROR) {
        result.viewerMissing = true;
        return result;
    }
    for (const std::string& path : files) {
        if (stop)
            break;
        if (IsFetchedUrl(path)) {
            UrlFetch* fetch = StartUrlFetch(path, 0, "orvik-view");
            SendSource source = UrlSource(fetch);
            bool goOn = SendSessionFile(&session, path, &source);
            result.fileUnreadable = result.fileUnreadable || UrlFetchFailed(fetch);
            EndUrlFetch(fetch);
            if (!goOn)
                break;
            continue;
        }
        int fd = OpenFileToSend(path);
        if (fd < 0) {
            result.fileUnreadable = true;
            continue;
        }
        SendSource source = FileSource(fd);
        bool goOn = SendSessionFile(&session, path, &source);
        close(fd);
        if (!goOn)
            break;
    }
    SenderResult sent = FinishSenderSession(&session);
    result.fileUnreadable = result.fileUnreadable || sent.fileUnreadable;
    result.viewerGone = sent.viewerGone;
    result.notShownWhole = sent.notShownWhole;
    return result;
}
