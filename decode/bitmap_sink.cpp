// The bitmap sink. Owns the layout of imageBuffer: a 64-byte
// BITMAPINFOHEADER2, 256 RGB2 palette entries, then imageHeight rows of
// rowStride palette indexes stored bottom-up, every byte the header, the
// palette and the rows leave unset 0. Also owns the base title of each
// picture and the pacing of repaint requests, each of which asks for the
// client rows that show the picture rows written since the one before (the
// whole client for a picture's first request).
//
// Assumes the decoding run calls BeginPicture once the output size is known,
// SetPictureColors once before the first rows and EndPicture at the end, on
// the worker thread, and that the worker released any previous picture and
// set rowCursor to null when it accepted the file. The rows come through
// PutPictureRows or PutIndexRows per group, top first (in one pass, or in
// several passes that each begin with BeginPicturePass), on the worker or
// on the dither thread beside it, never two calls at once, each after the
// worker's BeginPicture and SetPictureColors (the dither's handover orders
// them). Whoever calls holds pictureLock while it lays out the buffer,
// copies the palette and rows and writes titleText, never while it calls
// into the window system; a refused picture leaves nothing behind.
#include "decode/bitmap_sink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <jerror.h>

#include "viewer/placement.h"
#include "viewer/stretch.h"
#include "viewer/viewer_state.h"

const char* const sinkMessageTable[] = {
    "Picture %u pels wide: the widest picture shown is 65532 pels",
    "Picture %u rows high: the highest picture shown is 65535 rows",
    "Picture of %ux%u pels needs %u MiB, more than the limit of 1024 MiB",
    "Out of memory for a picture of %u bytes",
};
static_assert(sizeof sinkMessageTable / sizeof sinkMessageTable[0] ==
              SinkLastMessage - SinkFirstMessage + 1);

namespace {

constexpr std::uint32_t HeaderSize = 64;
constexpr std::uint16_t PaletteEntries = 256;
constexpr std::uint16_t PixelBits = 8;
constexpr std::uint32_t MaxRowStride = 0xFFFF;
constexpr std::uint32_t MaxHeight = 0xFFFF;

// Ends the decoding run with one of the sink's messages through the error
// exit of whatever error manager the run uses; does not return. When the
// error manager carries another addon table, the nearest standard message
// stands in, with the same parameters where it has any.
[[noreturn]] void RaiseSinkLimit(j_decompress_ptr decoder, SinkMessageCode code, int first,
                                 int second = 0, int third = 0)
{
    jpeg_error_mgr* err = decoder->err;
    if (err->addon_message_table == nullptr || err->addon_message_table == sinkMessageTable) {
        err->addon_message_table = sinkMessageTable;
        err->first_addon_message = SinkFirstMessage;
        err->last_addon_message = SinkLastMessage;
        err->msg_code = code;
        err->msg_parm.i[0] = first;
        err->msg_parm.i[1] = second;
        err->msg_parm.i[2] = third;
    } else {
        switch (code) {
        case SinkPictureTooWide:
            err->msg_code = JERR_WIDTH_OVERFLOW;
            break;
        case SinkPictureTooHigh:
            err->msg_code = JERR_IMAGE_TOO_BIG;
            err->msg_parm.i[0] = static_cast<int>(MaxHeight);
            break;
        case SinkPictureTooLarge:
        case SinkPictureNoMemory:
            err->msg_code = JERR_OUT_OF_MEMORY;
            err->msg_parm.i[0] = code;
            break;
        }
    }
    (*err->error_exit)(reinterpret_cast<j_common_ptr>(decoder));
    std::abort();  // an error exit that returns leaves no picture to go on with
}

std::uint16_t RoundRowStride(std::uint16_t width)
{
    if (width % 4 != 0)
        width = static_cast<std::uint16_t>((width & ~3u) + 4);
    return width;
}

unsigned SampleLevels(int precision)
{
    if (precision < 0 || precision > 31)
        return 0;
    return 1u << precision;
}

// Upper-cases the ASCII letters only, whatever the process's locale, so that
// a name in UTF-8 keeps its other characters intact.
void UpperCaseInPlace(char* text)
{
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z')
            *text = static_cast<char>(*text - 'a' + 'A');
}

// Asks the window to repaint the client rows that show the repaint band,
// mapped with the stretch of the last paint, and empties the band. The whole
// client when the band is the whole picture (a picture's first request) or
// no paint has told the client's size yet; nothing when no client row shows
// a row of the band.
void RequestBandRepaint(std::int32_t pictureHeight, std::int32_t clientWidth, std::int32_t clientHeight)
{
    std::int32_t top = viewerState.repaintBandTop;
    std::int32_t end = viewerState.repaintBandEnd;
    viewerState.repaintBandTop = viewerState.repaintBandEnd = 0;
    if ((top <= 0 && end >= pictureHeight) || clientWidth <= 0 || clientHeight <= 0) {
        WinInvalidateRect(viewerState.clientWindow, nullptr, FALSE);
        return;
    }
    RECTL band = ClientRectangleOfPictureRows(top, end, pictureHeight, clientWidth, clientHeight);
    if (band.yTop > band.yBottom)
        WinInvalidateRect(viewerState.clientWindow, &band, FALSE);
}

void WriteBitmapHeader(std::uint8_t* buffer, std::uint16_t stride, std::uint16_t height)
{
    BITMAPINFOHEADER2 header{};
    header.cbFix = HeaderSize;
    header.cx = stride;
    header.cy = height;
    header.cPlanes = 1;
    header.cBitCount = PixelBits;
    std::memcpy(buffer, &header, sizeof header);
}

}  // namespace

// Refuses, before anything is allocated, a picture whose rows or size the
// buffer cannot describe.
void CheckPictureLimits(j_decompress_ptr decoder)
{
    JDIMENSION width = decoder->output_width;
    JDIMENSION height = decoder->output_height;
    if (width > (MaxRowStride & ~3u))
        RaiseSinkLimit(decoder, SinkPictureTooWide, static_cast<int>(width));
    if (height > MaxHeight)
        RaiseSinkLimit(decoder, SinkPictureTooHigh, static_cast<int>(height));
    std::uint64_t stride = (std::uint64_t{width} + 3) & ~std::uint64_t{3};
    std::uint64_t size = HeaderSize + 4u * PaletteEntries + stride * height;
    if (size > MaxPictureBufferSize)
        RaiseSinkLimit(decoder, SinkPictureTooLarge, static_cast<int>(stride),
                       static_cast<int>(height), static_cast<int>((size + 0xFFFFF) >> 20));
}

// Called by the decoding run once the decoder knows the output size, before
// any colours or rows. Lays out a new imageBuffer, sets imagePresent and the
// base title, then restores and places the window. Ends the run through the
// error exit for a picture it cannot hold.
void BeginPicture(j_decompress_ptr decoder)
{
    CheckPictureLimits(decoder);

    std::uint16_t stride = RoundRowStride(static_cast<std::uint16_t>(decoder->output_width));
    std::uint16_t height = static_cast<std::uint16_t>(decoder->output_height);
    std::uint32_t size = HeaderSize + 4u * PaletteEntries + std::uint32_t{stride} * height;

    auto* buffer = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (buffer == nullptr)
        RaiseSinkLimit(decoder, SinkPictureNoMemory, static_cast<int>(size));
    WriteBitmapHeader(buffer, stride, height);

    std::uint8_t* previous;
    {
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        previous = viewerState.imageBuffer;
        viewerState.rowStride = stride;
        viewerState.imageHeight = height;
        viewerState.bitsPerPixel = PixelBits;
        viewerState.paletteEntryCount = PaletteEntries;
        viewerState.imageBuffer = buffer;
        viewerState.paletteArea = buffer + HeaderSize;
        viewerState.pixelArea =
            viewerState.paletteArea + std::size_t{4} * viewerState.paletteEntryCount;
        viewerState.rowCursor = nullptr;
        viewerState.imagePresent = 1;
        viewerState.repaintBandTop = 0;
        viewerState.repaintBandEnd = height;

        UpperCaseInPlace(viewerState.fileBaseName);
        ComposeBaseTitle(viewerState.titleText, viewerState.fileBaseName,
                         viewerState.fileExtension, stride, height,
                         SampleLevels(decoder->data_precision));
    }
    std::free(previous);

    // Only the worker writes titleText, so it stays as it is during the calls.
    PlaceViewerWindow(viewerState.frameWindow, stride, height, 0, viewerState.titleText,
                      SWP_RESTORE | SWP_ACTIVATE | SWP_SHOW);
    PlaceViewerWindow(viewerState.frameWindow, stride, height, 1, viewerState.titleText,
                      SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE);
    // What the window showed is no longer what the title names: it shows
    // the new picture, black until its rows come, also when the size did
    // not change (a progressive file's first rows come only with its first
    // scan).
    WinInvalidateRect(viewerState.clientWindow, nullptr, FALSE);
}

// Called by the decoding run once, before the first rows, with the
// quantiser's colour map: one row of grey levels for a grey run, rows of
// red, green and blue otherwise. Palette entries past colorCount stay 0.
void SetPictureColors(j_decompress_ptr decoder, int colorCount, JSAMPARRAY colorMap)
{
    int count = std::clamp(colorCount, 0, int{PaletteEntries});
    bool grey = decoder->out_color_space == JCS_GRAYSCALE;
    for (int i = 0; i < count; ++i) {
        RGB2& entry = viewerState.paletteStaging[i];
        if (grey) {
            entry.bBlue = entry.bGreen = entry.bRed = colorMap[0][i];
        } else {
            entry.bBlue = colorMap[2][i];
            entry.bGreen = colorMap[1][i];
            entry.bRed = colorMap[0][i];
        }
        entry.fcOptions = 0;
    }

    std::lock_guard<std::mutex> hold(viewerState.pictureLock);
    std::memcpy(viewerState.paletteArea, viewerState.paletteStaging,
                sizeof(RGB2) * static_cast<std::size_t>(count));
}

// Called by the decoding run for each group of rowCount decoded rows, top
// row first; see PutIndexRows.
void PutPictureRows(j_decompress_ptr decoder, int rowCount, JSAMPARRAY rows)
{
    PutIndexRows(decoder->output_width, rowCount, rows);
}

// Called for each group of rowCount rows of indexes, top row first, by the
// decoding run or the dither beside it. Copies them into the buffer from
// its last row toward its first and adds them to the repaint band, then
// asks the window to repaint the band once refreshSetting - 300 data
// blocks have been fetched since the last request. Rows past the picture's
// height are dropped.
void PutIndexRows(JDIMENSION width, int rowCount, const JSAMPROW* rows)
{
    std::int32_t height, clientWidth, clientHeight;
    {
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        std::size_t stride = viewerState.rowStride;
        std::uint8_t* pixels = viewerState.pixelArea;
        height = viewerState.imageHeight;
        if (viewerState.rowCursor == nullptr)
            viewerState.rowCursor = pixels + stride * viewerState.imageHeight;
        std::size_t rowsLeft = static_cast<std::size_t>(viewerState.rowCursor - pixels) / stride;
        std::size_t count = std::min(static_cast<std::size_t>(std::max(rowCount, 0)), rowsLeft);
        std::size_t length = std::min(std::size_t{width}, stride);
        for (std::size_t j = 0; j < count; ++j)
            std::memcpy(viewerState.rowCursor - stride * (j + 1), rows[j], length);
        viewerState.rowCursor -= stride * count;

        if (count > 0) {
            auto top = static_cast<std::int32_t>(height - rowsLeft);
            auto end = static_cast<std::int32_t>(top + count);
            if (viewerState.repaintBandEnd <= viewerState.repaintBandTop) {
                viewerState.repaintBandTop = top;
                viewerState.repaintBandEnd = end;
            } else {
                viewerState.repaintBandTop = std::min(viewerState.repaintBandTop, top);
                viewerState.repaintBandEnd = std::max(viewerState.repaintBandEnd, end);
            }
        }
        // Read with the rows, so that a paint that began after them has
        // copied them or has told its size by now.
        clientWidth = viewerState.paintedClientWidth;
        clientHeight = viewerState.paintedClientHeight;
    }

    int threshold = std::int16_t(viewerState.settings.refreshSetting.load()) - 300;
    if (int{viewerState.blockCounter.load()} >= threshold) {
        RequestBandRepaint(height, clientWidth, clientHeight);
        viewerState.blockCounter = 0;
    }
}

// Called by the decoding run after the last rows; nothing is left to do.
void EndPicture(j_decompress_ptr)
{
}

// Called before each pass of a picture shown in several passes, before the
// pass's first rows. The next group of rows is the picture's top row again.
void BeginPicturePass()
{
    std::lock_guard<std::mutex> hold(viewerState.pictureLock);
    viewerState.rowCursor = nullptr;
}

// Called after the last rows of an interim pass. The pass is the newest
// state of the picture, so it is repainted now, whatever the pace: no more
// rows may come until more data has arrived.
void EndPicturePass()
{
    WinInvalidateRect(viewerState.clientWindow, nullptr, FALSE);
    viewerState.blockCounter = 0;
    // The whole client covers every row written so far.
    viewerState.repaintBandTop = viewerState.repaintBandEnd = 0;
}
