// The decode worker thread. Owns nothing beyond the loop and the dither
// threads' lifetime (started before the first file, joined once the loop
// has ended, with nothing left to dither: each run waits for its rows); the
// picture it clears and the handles it sets live in ViewerState.
//
// Assumes the window thread created the windows and the transfer queue
// before it started this thread. Window calls made from here go through the
// platform, which runs them on the window thread, and which returns from
// them at once without touching a window once that thread began shutting
// down. The loop ends when WaitForFile reports the queue closed.
#include "decode/decode_worker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

#include "decode/decode_run.h"
#include "decode/dither_stage.h"
#include "platform/pm.h"
#include "transfer/decoder_messages.h"
#include "transfer/queue_byte_source.h"
#include "transfer/transfer_stream.h"
#include "viewer/shown_name.h"
#include "viewer/viewer_state.h"

namespace {

constexpr const char ProgramName[] = "orvik-view";
constexpr const char SkippedText[] =
    "skipped, not a JPEG name (*.jpg, *.jpeg, *.jpe or *.jfif)";

// ORVIK_LOG_FILES=1 asks for one line about every announced file, also for
// those that the report lines leave out (a whole picture, a skipped file),
// for soak tests and people following a sender. Read once.
bool LogsEveryFile()
{
    static const bool logs = [] {
        const char* value = std::getenv("ORVIK_LOG_FILES");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return logs;
}

// The text of a damaged file's line and verdict.
std::string WarningsText(long warnings) { return std::to_string(warnings) + " errors in JPEG-File"; }

// The line and the verdict for a file whose name is no JPEG name.
void ReportSkip(const char* fileName)
{
    (void)std::fprintf(stderr, "%s: %s: %s\n", ProgramName, EscapedName(fileName).c_str(),
                       SkippedText);
    ReplyFileVerdict({VerdictSkipped, 0, SkippedText});
}

}  // namespace

void ClearPicture()
{
    viewerState.imagePresent = 0;
    viewerState.blockCounter = 0;
    {
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        std::free(viewerState.imageBuffer.load());
        viewerState.imageBuffer = nullptr;
        viewerState.paletteArea = nullptr;
        viewerState.pixelArea = nullptr;
    }
    viewerState.rowCursor = 0;
}

FileVerdict RunVerdict()
{
    bool refused = !runReport.succeeded;
    bool libjpegError = runReport.errorCode < JMSG_LASTMSGCODE;
    if (refused && libjpegError && sourceReport.endSupplied) {
        if (sourceReport.leadCount == 0) {
            return {VerdictRefused, 0, "empty file"};
        }
        if (sourceReport.leadCount == 1) {
            char text[64];
            (void)std::snprintf(text, sizeof text, "Not a JPEG file: its only byte is 0x%02x",
                                sourceReport.leadBytes[0]);
            return {VerdictRefused, 0, text};
        }
        refused = false;
    }
    if (refused) {
        // The user closed the viewer: nothing is wrong with the file.
        if (runReport.errorCode == RunViewerClosing) {
            return {0, 0, ""};
        }
        return {VerdictRefused, 0, runReport.errorText};
    }
    if (runReport.warningCount > 0) {
        auto warnings = static_cast<ULONG>(std::min<long>(runReport.warningCount, 0x7FFFFFFF));
        return {VerdictCut, warnings, WarningsText(runReport.warningCount)};
    }
    return {VerdictWhole, 0, ""};
}

void ReportRun(const char* fileName)
{
    FileVerdict verdict = RunVerdict();
    if (verdict.kind == VerdictRefused || verdict.kind == VerdictCut) {
        (void)std::fprintf(stderr, "%s: %s: %s\n", ProgramName, EscapedName(fileName).c_str(),
                           verdict.text.c_str());
    }
    if (verdict.kind != 0)
        ReplyFileVerdict(verdict);
}

void DecodeWorker()
{
    viewerState.workerAnchor = WinInitialize(0);
    viewerState.workerMessageQueue = WinCreateMsgQueue(viewerState.workerAnchor, 0);
    // Without threads the runs dither on this thread.
    StartDitherThreads();
    while (WaitForFile(viewerState.queueHandle, ReqFileStart)) {
        // The sink upper-cases the base name; the report names the file as
        // it was announced.
        char fileName[FileBaseNameSize + FileExtensionSize];
        (void)std::snprintf(fileName, sizeof fileName, "%s%s", viewerState.fileBaseName,
                            viewerState.fileExtension);
        if (!IsJpegExtension(viewerState.fileExtension)) {
            ReportSkip(fileName);
            continue;
        }
        ClearPicture();
        int succeeded = DecodeRun();
        // The window shows what the run left, whatever its end: the whole
        // picture, the rows a failed run drew (those since its last request
        // included), or no picture after a refusal at the header.
        WinInvalidateRect(viewerState.clientWindow, nullptr, FALSE);
        if (LogsEveryFile() && succeeded && runReport.warningCount == 0)
            (void)std::fprintf(stderr, "%s: %s: shown whole\n", ProgramName,
                               EscapedName(fileName).c_str());
        ReportRun(fileName);
    }
    StopDitherThreads();
}
