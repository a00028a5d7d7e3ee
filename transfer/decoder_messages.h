// The decoding run's own fatal messages, beside libjpeg's table. Each is
// raised through RaiseRunError, which puts this table into the run's error
// record just before the error exit, so that format_message composes the
// text like one of the library's own. (The bitmap sink raises its limits
// the same way with a table of its own; a run ends at its first fatal
// error, so only one table is ever needed at a time.)
#pragma once

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

enum RunMessageCode {
    RunFirstMessage = 1100,
    RunTransferClosed = RunFirstMessage,  // the queue was closed during a run
    RunTooManyScans,                      // a file with more scans than a run accepts
    RunCoefficientsTooLarge,              // a multi-scan file's coefficients over the default limit
    RunCoefficientsOverJpegMem,           // ... over the limit that JPEGMEM sets
    RunInputTooLong,                      // a suspended decoder needs too much at once
    RunViewerClosing,                     // the viewer shuts down while the run draws
    RunLastMessage = RunViewerClosing,
};

// Texts of the codes above, first to last; the parameters are the error
// record's integer message parameters, in order.
inline const char* const runMessageTable[] = {
    "Transfer queue closed before the end of the picture",
    "JPEG file has more than %d scans",
    "Multi-scan picture of %ux%u pels needs %u MiB of coefficients, more than the limit of %u MiB",
    "Multi-scan picture of %ux%u pels needs %u kB of coefficients, more than JPEGMEM's %u kB",
    "Damaged JPEG data: more than %d bytes needed at once",
    "Viewer closed before the picture was drawn",
};
static_assert(sizeof runMessageTable / sizeof runMessageTable[0] ==
              RunLastMessage - RunFirstMessage + 1);

// Ends the run with one of the codes above through the error record's
// error exit; does not return.
[[noreturn]] inline void RaiseRunError(j_decompress_ptr decoder, RunMessageCode code,
                                       int first = 0, int second = 0, int third = 0,
                                       int fourth = 0)
{
    jpeg_error_mgr* err = decoder->err;
    err->addon_message_table = runMessageTable;
    err->first_addon_message = RunFirstMessage;
    err->last_addon_message = RunLastMessage;
    err->msg_code = code;
    err->msg_parm.i[0] = first;
    err->msg_parm.i[1] = second;
    err->msg_parm.i[2] = third;
    err->msg_parm.i[3] = fourth;
    (*err->error_exit)(reinterpret_cast<j_common_ptr>(decoder));
    // An error exit always leaves the run; one that returned would leave
    // the decoder in an undefined state.
    std::abort();
}
