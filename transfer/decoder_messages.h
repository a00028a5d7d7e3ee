// The program's own decoder messages (their parameters are the error
// record's integer message parameters), added to libjpeg's message table.
// A decoding run installs the table in its error record, so that these
// codes go through ERREXIT and the error manager's format_message like the
// library's own. The codes start above every code libjpeg defines.
#pragma once

#include <cstdio>

#include <jpeglib.h>

enum ViewerMessageCode {
    ViewerMessageFirst = 1000,
    JERR_TRANSFER_CLOSED = ViewerMessageFirst,  // the queue was closed during a run
    JERR_TOO_MANY_SCANS,                        // more scans than a run accepts
    JERR_ROW_TOO_WIDE,                          // rowStride would not fit 16 bits
    JERR_PICTURE_TOO_BIG,                       // picture buffer above its limit
    JERR_PICTURE_NO_MEMORY,                     // picture buffer allocation failed
    ViewerMessageLast = JERR_PICTURE_NO_MEMORY
};

// Texts by code, from ViewerMessageFirst on.
inline const char* const ViewerMessageTable[] = {
    "Transfer queue closed before the end of the picture",
    "Too many scans in JPEG file (more than %d)",
    "Picture too wide: %u pels (at most 65532)",
    "Picture too big: %u bytes (at most 1 GiB)",
    "Insufficient memory for a picture of %u bytes",
    nullptr,
};

// Installs the table in an error record.
inline void UseViewerMessages(jpeg_error_mgr* errorRecord)
{
    errorRecord->addon_message_table = ViewerMessageTable;
    errorRecord->first_addon_message = ViewerMessageFirst;
    errorRecord->last_addon_message = ViewerMessageLast;
}
