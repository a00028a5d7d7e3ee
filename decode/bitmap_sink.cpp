// The bitmap sink. Lays out imageBuffer as viewer/picture.h says, for the
// run's format: 8-bit palette indexes from the dither beside the decoder,
// or the decoder's own 32-bit rows in true colour. It turns the picture
// upright as the file's EXIF orientation says while it copies the rows in,
// so that everything after it (the paint, the title, the placement) sees
// the upright picture only. Also owns the base title of each picture and
// the pacing of repaint requests, each of which asks for the client pels
// that show the picture pels written since the one before (the whole
// client for a picture's first request).
//
// Assumes the decoding run calls BeginPicture once the output size is known,
// SetPictureColors once before the first rows of a palette picture and
// EndPicture at the end, on the worker thread, and that the worker released
// any previous picture when it accepted the file. The rows come through
// PutPictureRows or PutPelRows per group, top first (in one pass, or in
// several passes that each begin with BeginPicturePass), on the worker or
// on the dither thread beside it, never two calls at once, each after the
// worker's BeginPicture and SetPictureColors (the dither's handover orders
// them). Whoever calls holds pictureLock while it lays out the buffer,
// copies the palette and rows and writes titleText, never while it calls
// into the window system; a refused picture leaves nothing behind.
#include "decode/bitmap_sink.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <jerror.h>

#include "decode/exif_orientation.h"
#include "decode/fresh_memory.h"
#include "viewer/picture.h"
#include "viewer/picture_view.h"
#include "viewer/placement.h"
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

constexpr std::uint32_t MaxWidth = 0xFFFF & ~3u;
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

// Upper-cases the ASCII letters only, whatever the process's locale, so that
// a name in UTF-8 keeps its other characters intact.
void UpperCaseInPlace(char* text)
{
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z')
            *text = static_cast<char>(*text - 'a' + 'A');
}

// The picture format of a run: the decoder's 32-bit rows go straight into
// the picture; index rows of the dither (grey or RGB output) into a
// palette picture.
PictureFormat FormatOfRun(j_decompress_ptr decoder)
{
    return decoder->out_color_space == JCS_EXT_BGRX ? PictureFormat::Color32 : PictureFormat::Indexed8;
}

// How a decoded pel (x, y) lands in the upright picture: at column
// uFirst + x * uByX + y * uByY and row vFirst + x * vByX + y * vByY (rows
// from the top), each By a step of -1, 0 or 1.
struct Turn {
    std::int64_t uFirst, uByX, uByY;
    std::int64_t vFirst, vByX, vByY;
};

// The turn of EXIF orientation 1 to 8 for a decoded picture of width x
// height: 2 mirrors left and right, 3 turns half round, 4 mirrors top and
// bottom, 5 mirrors about the diagonal from the top left, 6 turns a
// quarter clockwise, 7 mirrors about the other diagonal, 8 turns a quarter
// anticlockwise. Any other value leaves the picture as it is.
Turn TurnOf(int orientation, std::int64_t width, std::int64_t height)
{
    switch (orientation) {
    case 2: return {width - 1, -1, 0, 0, 0, 1};
    case 3: return {width - 1, -1, 0, height - 1, 0, -1};
    case 4: return {0, 1, 0, height - 1, 0, -1};
    case 5: return {0, 0, 1, 0, 1, 0};
    case 6: return {height - 1, 0, -1, 0, 1, 0};
    case 7: return {height - 1, 0, -1, width - 1, -1, 0};
    case 8: return {0, 0, 1, width - 1, -1, 0};
    default: return {0, 1, 0, 0, 0, 1};
    }
}

bool TurnSwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The sides of the upright picture before the format's rounding.
void UprightSides(j_decompress_ptr decoder, int orientation, std::uint64_t& width, std::uint64_t& height)
{
    width = decoder->output_width;
    height = decoder->output_height;
    if (TurnSwapsSides(orientation))
        std::swap(width, height);
}

// Under pictureLock: adds the upright pels of decoded rows [first, end)
// to the repaint band.
void AddRowsToBand(std::int64_t first, std::int64_t end)
{
    Turn turn = TurnOf(viewerState.orientation, viewerState.decodedWidth, viewerState.decodedHeight);
    std::int64_t lastX = std::int64_t{viewerState.decodedWidth} - 1;
    std::int64_t lastY = end - 1;
    std::int64_t uA = turn.uFirst + first * turn.uByY, uB = turn.uFirst + lastX * turn.uByX + lastY * turn.uByY;
    std::int64_t vA = turn.vFirst + first * turn.vByY, vB = turn.vFirst + lastX * turn.vByX + lastY * turn.vByY;
    auto left = static_cast<std::int32_t>(std::min(uA, uB));
    auto right = static_cast<std::int32_t>(std::max(uA, uB) + 1);
    auto top = static_cast<std::int32_t>(std::min(vA, vB));
    auto bottom = static_cast<std::int32_t>(std::max(vA, vB) + 1);
    if (viewerState.repaintBandEnd <= viewerState.repaintBandTop) {
        viewerState.repaintBandLeft = left;
        viewerState.repaintBandRight = right;
        viewerState.repaintBandTop = top;
        viewerState.repaintBandEnd = bottom;
    } else {
        viewerState.repaintBandLeft = std::min(viewerState.repaintBandLeft, left);
        viewerState.repaintBandRight = std::max(viewerState.repaintBandRight, right);
        viewerState.repaintBandTop = std::min(viewerState.repaintBandTop, top);
        viewerState.repaintBandEnd = std::max(viewerState.repaintBandEnd, bottom);
    }
}

// Under pictureLock: copies count decoded rows of width pels, starting at
// decoded row first, to where the turn puts them in the picture. A row
// that stays a row is copied whole (forwards or backwards); one that
// becomes a column is written column by column, each pel of the group's
// rows beside the one of the row before.
template <typename Pel>
void CopyTurnedRows(const JSAMPROW* rows, std::size_t count, std::size_t width, std::int64_t first)
{
    auto pelBytes = static_cast<std::ptrdiff_t>(sizeof(Pel));
    auto rowBytes = static_cast<std::ptrdiff_t>(viewerState.rowBytes);
    Turn turn = TurnOf(viewerState.orientation, viewerState.decodedWidth, viewerState.decodedHeight);
    std::int64_t lastRow = std::int64_t{viewerState.imageHeight} - 1;
    // Pel (x, y) of the decoded picture lies at origin + x * byX + y * byY.
    std::uint8_t* origin = viewerState.pixelArea + (lastRow - turn.vFirst) * rowBytes + turn.uFirst * pelBytes;
    std::ptrdiff_t byX = turn.uByX * pelBytes - turn.vByX * rowBytes;
    std::ptrdiff_t byY = turn.uByY * pelBytes - turn.vByY * rowBytes;
    if (byX == pelBytes || byX == -pelBytes) {
        for (std::size_t j = 0; j < count; ++j) {
            std::uint8_t* to = origin + (first + static_cast<std::int64_t>(j)) * byY;
            if (byX > 0) {
                std::memcpy(to, rows[j], width * sizeof(Pel));
                continue;
            }
            for (std::size_t x = 0; x < width; ++x, to -= pelBytes)
                std::memcpy(to, rows[j] + x * sizeof(Pel), sizeof(Pel));
        }
        return;
    }
    for (std::size_t x = 0; x < width; ++x) {
        std::uint8_t* to = origin + static_cast<std::ptrdiff_t>(x) * byX + first * byY;
        for (std::size_t j = 0; j < count; ++j, to += byY)
            std::memcpy(to, rows[j] + x * sizeof(Pel), sizeof(Pel));
    }
}

// Asks the window to repaint the client pels that show the repaint band,
// mapped with the view of the last paint, and empties the band. The whole
// client when the band is the whole picture (a picture's first request) or
// no paint has told the client's size yet; nothing when no client pel
// shows a pel of the band.
void RequestBandRepaint(const PictureView& view, std::int32_t left, std::int32_t top, std::int32_t right,
                        std::int32_t end)
{
    bool whole = left <= 0 && top <= 0 && right >= view.pictureWidth && end >= view.pictureHeight;
    if (whole || view.clientWidth <= 0 || view.clientHeight <= 0) {
        WinInvalidateRect(viewerState.clientWindow, nullptr, FALSE);
        return;
    }
    RECTL band = ClientRectangleOfPictureArea(view, left, top, right, end);
    if (band.yTop > band.yBottom && band.xRight > band.xLeft)
        WinInvalidateRect(viewerState.clientWindow, &band, FALSE);
}

}  // namespace

// Refuses, before anything is allocated, a picture whose rows or size the
// buffer cannot describe. The sides are the upright picture's.
void CheckPictureLimits(j_decompress_ptr decoder)
{
    PictureFormat format = FormatOfRun(decoder);
    std::uint64_t width = 0, height = 0;
    UprightSides(decoder, PictureOrientation(decoder), width, height);
    if (width > MaxWidth)
        RaiseSinkLimit(decoder, SinkPictureTooWide, static_cast<int>(std::min<std::uint64_t>(width, INT32_MAX)));
    if (height > MaxHeight)
        RaiseSinkLimit(decoder, SinkPictureTooHigh, static_cast<int>(std::min<std::uint64_t>(height, INT32_MAX)));
    std::uint64_t shownWidth = PictureWidthOf(format, width);
    std::uint64_t size = PictureBufferBytes(format, shownWidth, height);
    if (size > MaxPictureBufferSize)
        RaiseSinkLimit(decoder, SinkPictureTooLarge, static_cast<int>(shownWidth),
                       static_cast<int>(height), static_cast<int>((size + 0xFFFFF) >> 20));
}

// Called by the decoding run once the decoder knows the output size, before
// any colours or rows. Lays out a new imageBuffer for the upright picture,
// sets imagePresent and the base title, then restores and places the
// window. Ends the run through the error exit for a picture it cannot hold.
void BeginPicture(j_decompress_ptr decoder)
{
    CheckPictureLimits(decoder);

    PictureFormat format = FormatOfRun(decoder);
    int orientation = PictureOrientation(decoder);
    std::uint64_t uprightWidth = 0, uprightHeight = 0;
    UprightSides(decoder, orientation, uprightWidth, uprightHeight);
    auto width = static_cast<std::uint32_t>(PictureWidthOf(format, uprightWidth));
    auto height = static_cast<std::uint32_t>(uprightHeight);
    auto size = static_cast<std::size_t>(PictureBufferBytes(format, width, height));

    auto* buffer = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (buffer == nullptr)
        RaiseSinkLimit(decoder, SinkPictureNoMemory, static_cast<int>(size));
    MakePagesPresent(buffer, size);
    WritePictureHeader(buffer, format, width, height);

    std::uint8_t* previous;
    {
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        previous = viewerState.imageBuffer;
        viewerState.imageWidth = width;
        viewerState.imageHeight = height;
        viewerState.rowBytes = RowBytesOf(format, width);
        viewerState.pictureFormat = format;
        viewerState.bitsPerPixel = BitsPerPelOf(format);
        viewerState.paletteEntryCount = static_cast<std::uint16_t>(PaletteEntriesOf(format));
        viewerState.decodedWidth = decoder->output_width;
        viewerState.decodedHeight = decoder->output_height;
        viewerState.orientation = static_cast<std::uint8_t>(orientation);
        viewerState.imageBuffer = buffer;
        viewerState.paletteArea = PaletteEntriesOf(format) > 0 ? buffer + PictureHeaderBytes : nullptr;
        viewerState.pixelArea = buffer + PixelOffsetOf(format);
        viewerState.rowCursor = 0;
        viewerState.imagePresent = 1;
        viewerState.repaintBandLeft = 0;
        viewerState.repaintBandRight = static_cast<std::int32_t>(width);
        viewerState.repaintBandTop = 0;
        viewerState.repaintBandEnd = static_cast<std::int32_t>(height);

        UpperCaseInPlace(viewerState.fileBaseName);
        ComposeBaseTitle(viewerState.titleText, viewerState.fileBaseName,
                         viewerState.fileExtension, width, height,
                         ShownColoursOf(format, decoder->data_precision));
    }
    std::free(previous);

    // Only the worker writes titleText, so it stays as it is during the calls.
    auto placedWidth = static_cast<std::int32_t>(width);
    auto placedHeight = static_cast<std::int32_t>(height);
    PlaceViewerWindow(viewerState.frameWindow, placedWidth, placedHeight, 0, viewerState.titleText,
                      SWP_RESTORE | SWP_ACTIVATE | SWP_SHOW);
    PlaceViewerWindow(viewerState.frameWindow, placedWidth, placedHeight, 1, viewerState.titleText,
                      SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE);
    // What the window showed is no longer what the title names: it shows
    // the new picture, black until its rows come, also when the size did
    // not change (a progressive file's first rows come only with its first
    // scan).
    WinInvalidateRect(viewerState.clientWindow, nullptr, FALSE);
}

// Called by the decoding run once, before the first rows, with the
// quantiser's colour map: one row of grey levels for a grey run, rows of
// red, green and blue otherwise. Palette entries past colorCount stay 0. A
// picture without a palette takes none.
void SetPictureColors(j_decompress_ptr decoder, int colorCount, JSAMPARRAY colorMap)
{
    int count = std::clamp(colorCount, 0, int{PicturePaletteEntries});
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
    if (viewerState.paletteArea == nullptr)
        return;
    std::memcpy(viewerState.paletteArea, viewerState.paletteStaging,
                sizeof(RGB2) * static_cast<std::size_t>(count));
}

// Called by the decoding run for each group of rowCount decoded rows, top
// row first; see PutPelRows.
void PutPictureRows(j_decompress_ptr decoder, int rowCount, JSAMPARRAY rows)
{
    PutPelRows(decoder->output_width, rowCount, rows);
}

// Called for each group of rowCount rows of pels in the picture's format,
// top row first, by the decoding run or the dither beside it. Copies them
// into the upright picture as the turn puts them and adds them to the
// repaint band, then asks the window to repaint the band once
// refreshSetting - 300 data blocks have been fetched since the last
// request. Rows past the decoded picture's height are dropped.
void PutPelRows(JDIMENSION width, int rowCount, const JSAMPROW* rows)
{
    PictureView view{};
    std::int32_t left = 0, top = 0, right = 0, end = 0;
    {
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        std::int64_t first = viewerState.rowCursor;
        std::int64_t rowsLeft = std::max<std::int64_t>(std::int64_t{viewerState.decodedHeight} - first, 0);
        auto count = static_cast<std::size_t>(std::min<std::int64_t>(std::max(rowCount, 0), rowsLeft));
        std::size_t length = std::min<std::size_t>(width, viewerState.decodedWidth);
        if (count > 0 && length > 0 && viewerState.pixelArea != nullptr) {
            if (viewerState.pictureFormat == PictureFormat::Color32)
                CopyTurnedRows<std::uint32_t>(rows, count, length, first);
            else
                CopyTurnedRows<std::uint8_t>(rows, count, length, first);
            AddRowsToBand(first, first + static_cast<std::int64_t>(count));
        }
        viewerState.rowCursor = static_cast<std::int32_t>(first + static_cast<std::int64_t>(count));
        // Read with the rows, so that a paint that began after them has
        // copied them or has told its view by now.
        view = MakePictureView(static_cast<std::int32_t>(viewerState.imageWidth.load()),
                               static_cast<std::int32_t>(viewerState.imageHeight.load()),
                               viewerState.paintedClientWidth, viewerState.paintedClientHeight,
                               viewerState.paintedFullScreen);
        left = viewerState.repaintBandLeft;
        right = viewerState.repaintBandRight;
        top = viewerState.repaintBandTop;
        end = viewerState.repaintBandEnd;
    }

    int threshold = std::int16_t(viewerState.settings.refreshSetting.load()) - 300;
    if (int{viewerState.blockCounter.load()} >= threshold) {
        // Only whoever puts the rows changes the band.
        viewerState.repaintBandTop = viewerState.repaintBandEnd = 0;
        RequestBandRepaint(view, left, top, right, end);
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
    viewerState.rowCursor = 0;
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
