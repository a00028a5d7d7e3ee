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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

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

}  // namespace

bool IsJpegExtension(const char* extension) { return strcasecmp(extension, ".jpg") == 0; }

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
    viewerState.rowCursor = nullptr;
}

// What the last run has to tell about its file, as one line's text, or
// empty when it went well. A refusal gives only its reason, a damaged file
// only its warning count. Where the data ended before the decoder had what
// it needed, libjpeg's fatal error speaks of the end marker that the byte
// source supplied in place of the missing bytes, so the text says what the
// file really holds instead: nothing, a single byte, or a start cut short
// (told by its warnings, the premature end among them).
std::string RunReportText()
{
    bool refused = !runReport.succeeded;
    bool libjpegError = runReport.errorCode < JMSG_LASTMSGCODE;
    if (refused && libjpegError && sourceReport.endSupplied) {
        if (sourceReport.leadCount == 0) {
            return "empty file";
        }
        if (sourceReport.leadCount == 1) {
            char text[64];
            (void)std::snprintf(text, sizeof text, "Not a JPEG file: its only byte is 0x%02x",
                                sourceReport.leadBytes[0]);
            return text;
        }
        refused = false;
    }
    if (refused) {
        // The user closed the viewer: nothing is wrong with the file.
        if (runReport.errorCode == RunViewerClosing) {
            return "";
        }
        return runReport.errorText;
    }
    if (runReport.warningCount > 0) {
        return std::to_string(runReport.warningCount) + " errors in JPEG-File";
    }
    return "";
}

// One line on stderr for a file that was refused or damaged, none for a
// good one. The name comes from the sender: it is escaped, so that no byte
// of it reaches the terminal as a control character.
void ReportRun(const char* fileName)
{
    std::string text = RunReportText();
    if (!text.empty()) {
        (void)std::fprintf(stderr, "%s: %s: %s\n", ProgramName, EscapedName(fileName).c_str(),
                           text.c_str());
    }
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
            if (LogsEveryFile())
                (void)std::fprintf(stderr, "%s: %s: skipped, not a .jpg file\n", ProgramName,
                                   EscapedName(fileName).c_str());
            continue;
        }
        ClearPicture();
        int succeeded = DecodeRun();
        ReportRun(fileName);
        if (LogsEveryFile() && succeeded && runReport.warningCount == 0)
            (void)std::fprintf(stderr, "%s: %s: shown whole\n", ProgramName,
                               EscapedName(fileName).c_str());
        if (succeeded) {
            WinInvalidateRect(viewerState.clientWindow, nullptr, FALSE);
        }
    }
    StopDitherThreads();
}
