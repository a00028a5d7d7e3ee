// Fuzz target: the decode worker's path without windows. Each input is cut
// into the elements of one file transfer and sent over a real transfer
// queue (the process's own, in a runtime folder of its own) by a sender
// thread that lives as long as the process (a thread per input would cost
// more than the rest); this thread then does what the worker does for one announcement (WaitForFile,
// ClearPicture, DecodeRun): transfer stream, byte source, decoding run and
// bitmap sink. No window system is started, so the sink's window calls
// (placing and titling the frame, repaint requests) return at once, as
// they do for any thread while no window thread exists.
//
// The input:
//   byte 0   options: bit 0 the grey palette (else the colour one), bit
//            7 true colour (whatever bit 0 says);
//            bits 1-2 the refresh setting (301, 304, 308, 0); bits 3-4 how
//            the data ends: an end element with code 7, with code 6, a
//            data element without a block, or nothing (the closing
//            elements below end it); bit 5 a code-8 element after the
//            first data element; bit 6 multi-scan files decoded in one
//            pass after their last scan (scanPassesEnabled false), else
//            scan by scan while they arrive, as the viewer does
//   byte 1   unit: every block is a multiple of unit + 1 bytes
//   byte 2   n, the number of block sizes that follow (0: all the data in
//            one block)
//   n bytes  the sizes, used in turn: entry e gives (e + 1) * (unit + 1)
//            bytes; the 256th data element takes all the rest
//   the rest the file's data, announced as "fuzz.jpg"
// After the run the target sends a code-7 end and a drain element of its
// own, and waits for the drain element, so whatever the run left of the
// transfer is read and released before the next input.
//
// Checked after each run:
// - the run ended (libFuzzer's -timeout catches one that does not), the
//   stream holds no block, and the report agrees with the run's result;
// - the picture buffer is consistent with its header: present exactly
//   when a buffer is, header, palette and rows where the layout puts them,
//   the row cursor on a row of the decoded picture, every palette entry's
//   options byte 0 and grey entries under the grey palette (no palette in
//   true colour), the title made of the name, the width, the height and
//   256 colours (16777216 in true colour);
// - the picture, its palette, the run's success and its warning count are
//   those of libjpeg decoding the same bytes from memory in one pass with
//   the viewer's options and limits (a reference run in this file), the
//   picture turned upright as the file's EXIF orientation says. A
//   multi-scan file shown scan by scan begins its picture once its header
//   and its first scan's are read, and what a failed run leaves of it is
//   no single pass's; its success, a whole picture and the warnings are
//   compared (it may count a warning again, see CheckAgainstReference).
// Pictures over 2^20 pels that the viewer would decode are passed over
// (-1): they cost seconds each and show nothing smaller ones do not.
#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "decode/bitmap_sink.h"
#include "decode/decode_run.h"
#include "decode/decode_worker.h"
#include "decode/exif_orientation.h"
#include "tests/fuzz/fuzz_entries.h"
#include "platform/transfer_protocol.h"
#include "tests/support/transfer_feeder.h"
#include "transfer/transfer_stream.h"
#include "viewer/viewer_state.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A request code that no sender uses: the stream passes over it, and the
// target waits for it to know that the input's elements are all read.
constexpr ULONG DrainCode = 0x4446;
// Data elements of one input at most, the last one taking all that is left:
// every element is a round trip through the socket.
constexpr std::size_t MostDataElements = 256;
constexpr std::uint64_t LargestFuzzedPels = std::uint64_t{1} << 20;
constexpr std::uint32_t HeaderBytes = 64;
constexpr std::uint32_t PaletteBytes = 1024;
constexpr USHORT refreshSettings[] = {CmdRefreshFast, CmdRefreshNormal, CmdRefreshSlow, 0};

enum EndKind { EndWith7, EndWith6, EndWithEmptyData, EndMissing };

struct Transfer {
    bool grey = false;
    bool trueColour = false;
    bool scanPasses = true;
    USHORT refresh = CmdRefreshNormal;
    std::vector<FeedElement> elements;
    Bytes data;
};

Transfer ReadTransfer(const std::uint8_t* input, std::size_t size)
{
    Transfer transfer;
    std::size_t at = 0;
    auto next = [&](std::uint8_t otherwise) { return at < size ? input[at++] : otherwise; };
    std::uint8_t options = next(0);
    std::size_t unit = std::size_t{next(0)} + 1;
    std::size_t sizeCount = next(0);
    Bytes sizes;
    for (std::size_t i = 0; i < sizeCount && at < size; ++i)
        sizes.push_back(next(0));
    transfer.data.assign(input + at, input + size);

    transfer.grey = (options & 1) != 0;
    transfer.trueColour = (options & 0x80) != 0;
    transfer.scanPasses = (options & 0x40) == 0;
    transfer.refresh = refreshSettings[(options >> 1) & 3];
    auto end = static_cast<EndKind>((options >> 3) & 3);
    bool senderWindow = (options & 0x20) != 0;

    std::string name = "fuzz.jpg";
    FeedElement start{ReqFileStart, Bytes(name.begin(), name.end()), true};
    start.block.push_back(0);
    transfer.elements.push_back(start);
    std::size_t turn = 0;
    for (std::size_t from = 0; from < transfer.data.size();) {
        std::size_t length = transfer.data.size() - from;
        if (!sizes.empty() && turn + 1 < MostDataElements)
            length = std::min(length, (std::size_t{sizes[turn++ % sizes.size()]} + 1) * unit);
        transfer.elements.push_back(
            {ReqData, Bytes(transfer.data.begin() + static_cast<long>(from),
                            transfer.data.begin() + static_cast<long>(from + length)),
             true});
        from += length;
        if (senderWindow && turn <= 1)
            transfer.elements.push_back(SenderWindowElement(0x80000123u));
    }
    switch (end) {
    case EndWith7:
        transfer.elements.push_back({ReqEnd7, {}, false});
        break;
    case EndWith6:
        transfer.elements.push_back({ReqEnd6, {}, false});
        break;
    case EndWithEmptyData:
        transfer.elements.push_back({ReqData, {}, false});
        break;
    case EndMissing:
        break;
    }
    transfer.elements.push_back({ReqEnd7, {}, false});
    transfer.elements.push_back({DrainCode, {}, false});
    return transfer;
}

// The output size of every frame header (SOF0 to SOF15, not DHT, JPG and
// DAC) anywhere in the data, as the bytes stand.
bool DecodesLargePicture(const Bytes& data)
{
    for (std::size_t i = 0; i + 8 < data.size(); ++i) {
        if (data[i] != 0xFF || (data[i + 1] & 0xF0) != 0xC0 || data[i + 1] == 0xC4 ||
            data[i + 1] == 0xC8 || data[i + 1] == 0xCC)
            continue;
        std::uint64_t height = (std::uint64_t{data[i + 5]} << 8) | data[i + 6];
        std::uint64_t width = (std::uint64_t{data[i + 7]} << 8) | data[i + 8];
        std::uint64_t stride = (std::max(width, height) + 3) & ~std::uint64_t{3};
        bool refused = HeaderBytes + PaletteBytes + stride * std::min(width, height) > MaxPictureBufferSize;
        if (width * height > LargestFuzzedPels && !refused)
            return true;
    }
    return false;
}

// The reference run: libjpeg over the same bytes from memory, with the
// run's options, scan limit and picture limits, into a buffer laid out as
// the sink lays it out, each row put upright as it comes.
struct Reference {
    int succeeded = 0;
    long warnings = 0;
    bool multiScan = false;
    bool headerTaken = false;  // read, and within the limits
    bool began = false;
    bool trueColour = false;
    int orientation = 1;
    std::uint32_t stride = 0;  // the picture's width in pels
    std::uint32_t height = 0;
    std::uint32_t decodedWidth = 0;
    std::uint32_t decodedHeight = 0;
    Bytes palette;
    Bytes pixels;
};

// Where decoded pel (x, y) of a picture of width x height goes upright
// under orientation: column u, row v from the top.
void UprightPel(int orientation, std::uint32_t width, std::uint32_t height, std::uint32_t x, std::uint32_t y,
                std::uint32_t& u, std::uint32_t& v)
{
    switch (orientation) {
    case 2: u = width - 1 - x; v = y; break;
    case 3: u = width - 1 - x; v = height - 1 - y; break;
    case 4: u = x; v = height - 1 - y; break;
    case 5: u = y; v = x; break;
    case 6: u = height - 1 - y; v = x; break;
    case 7: u = height - 1 - y; v = width - 1 - x; break;
    case 8: u = y; v = width - 1 - x; break;
    default: u = x; v = y; break;
    }
}

struct ReferenceRun {
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errorRecord;
    jpeg_progress_mgr progress;
    jpeg_source_mgr source;
    std::jmp_buf jump;
    const Bytes* data;
    bool dataGiven;
    JOCTET endMarker[2];
};

ReferenceRun* referenceRun;

// libjpeg's callbacks of the reference run: errors jump back to
// DecodeReference; the source gives all the data at its first refill and
// a warning and an end-of-image marker at every later one, like the
// transfer's byte source.
void ReferenceErrorExit(j_common_ptr) { std::longjmp(referenceRun->jump, 1); }
void ReferenceMessage(j_common_ptr) {}
void ReferenceProgress(j_common_ptr common)
{
    auto* decoder = reinterpret_cast<j_decompress_ptr>(common);
    if (decoder->input_scan_number > DecodeScanLimit)
        std::longjmp(referenceRun->jump, 1);
}
void ReferenceInit(j_decompress_ptr) {}
void ReferenceTerm(j_decompress_ptr) {}
boolean ReferenceFill(j_decompress_ptr decoder)
{
    ReferenceRun* run = referenceRun;
    if (!run->dataGiven && !run->data->empty()) {
        run->dataGiven = true;
        decoder->src->next_input_byte = run->data->data();
        decoder->src->bytes_in_buffer = run->data->size();
        return TRUE;
    }
    run->dataGiven = true;
    WARNMS(decoder, JWRN_JPEG_EOF);
    run->endMarker[0] = 0xFF;
    run->endMarker[1] = JPEG_EOI;
    decoder->src->next_input_byte = run->endMarker;
    decoder->src->bytes_in_buffer = 2;
    return TRUE;
}
void ReferenceSkip(j_decompress_ptr decoder, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr* source = decoder->src;
    auto remaining = static_cast<unsigned long>(count);
    while (remaining > source->bytes_in_buffer) {
        remaining -= source->bytes_in_buffer;
        source->next_input_byte += source->bytes_in_buffer;
        source->bytes_in_buffer = 0;
        ReferenceFill(decoder);
    }
    source->next_input_byte += remaining;
    source->bytes_in_buffer -= remaining;
}

// Fills reference from inside libjpeg; the frames the jump leaves hold
// plain data only, and reference was sized before.
void DecodeReferencePicture(ReferenceRun* run, Reference* reference, bool grey)
{
    j_decompress_ptr decoder = &run->decoder;
    jpeg_read_header(decoder, TRUE);
    decoder->out_color_space = reference->trueColour ? JCS_EXT_BGRX : grey ? JCS_GRAYSCALE : JCS_RGB;
    decoder->quantize_colors = reference->trueColour ? FALSE : TRUE;
    decoder->desired_number_of_colors = 256;
    decoder->two_pass_quantize = FALSE;
    decoder->dither_mode = JDITHER_FS;
    decoder->output_gamma = 1.0;
    decoder->do_block_smoothing = FALSE;
    jpeg_calc_output_dimensions(decoder);
    reference->multiScan = jpeg_has_multiple_scans(decoder);
    CheckPictureLimits(decoder);
    CheckCoefficientLimit(decoder);
    reference->headerTaken = true;
    jpeg_start_decompress(decoder);
    reference->began = true;
    reference->orientation = PictureOrientation(decoder);
    bool swaps = reference->orientation >= 5;
    reference->decodedWidth = decoder->output_width;
    reference->decodedHeight = decoder->output_height;
    std::uint32_t uprightWidth = swaps ? decoder->output_height : decoder->output_width;
    reference->height = swaps ? decoder->output_width : decoder->output_height;
    reference->stride = reference->trueColour ? uprightWidth : (uprightWidth + 3) & ~3u;
    std::size_t pelBytes = reference->trueColour ? 4 : 1;
    reference->pixels.assign(std::size_t{reference->stride} * pelBytes * reference->height, 0);
    for (int i = 0; !reference->trueColour && i < decoder->actual_number_of_colors && i < 256; ++i) {
        std::uint8_t* entry = reference->palette.data() + 4 * i;
        if (decoder->out_color_space == JCS_GRAYSCALE) {
            entry[0] = entry[1] = entry[2] = decoder->colormap[0][i];
        } else {
            entry[0] = decoder->colormap[2][i];
            entry[1] = decoder->colormap[1][i];
            entry[2] = decoder->colormap[0][i];
        }
    }
    int groupRows = decoder->max_v_samp_factor * DCTSIZE;
    JSAMPARRAY rows = (*decoder->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(decoder),
                                                    JPOOL_IMAGE, decoder->output_width * static_cast<JDIMENSION>(pelBytes),
                                                    static_cast<JDIMENSION>(groupRows));
    while (decoder->output_scanline < decoder->output_height) {
        JDIMENSION first = decoder->output_scanline;
        JDIMENSION count = jpeg_read_scanlines(decoder, rows, static_cast<JDIMENSION>(groupRows));
        for (JDIMENSION j = 0; j < count; ++j) {
            for (JDIMENSION x = 0; x < decoder->output_width; ++x) {
                std::uint32_t u = 0, v = 0;
                UprightPel(reference->orientation, decoder->output_width, decoder->output_height, x, first + j, u, v);
                // Bottom-up, as the buffer.
                std::size_t at = (std::size_t{reference->height} - 1 - v) * reference->stride + u;
                std::memcpy(reference->pixels.data() + at * pelBytes, rows[j] + x * pelBytes, pelBytes);
            }
        }
    }
    jpeg_finish_decompress(decoder);
    reference->succeeded = 1;
}

int EnterReference(ReferenceRun* run, Reference* reference, bool grey)
{
    if (setjmp(run->jump) != 0)
        return 0;
    jpeg_create_decompress(&run->decoder);
    run->decoder.progress = &run->progress;
    run->decoder.src = &run->source;
    SaveExifMarkers(&run->decoder);
    DecodeReferencePicture(run, reference, grey);
    return 1;
}

Reference DecodeReference(const Bytes& data, bool grey, bool trueColour)
{
    Reference reference;
    reference.trueColour = trueColour;
    reference.palette.assign(PaletteBytes, 0);
    reference.pixels.reserve(0);
    static ReferenceRun run;
    std::memset(&run, 0, sizeof run);
    run.decoder.err = jpeg_std_error(&run.errorRecord);
    run.errorRecord.error_exit = ReferenceErrorExit;
    run.errorRecord.output_message = ReferenceMessage;
    run.progress.progress_monitor = ReferenceProgress;
    run.source.init_source = ReferenceInit;
    run.source.fill_input_buffer = ReferenceFill;
    run.source.skip_input_data = ReferenceSkip;
    run.source.resync_to_restart = jpeg_resync_to_restart;
    run.source.term_source = ReferenceTerm;
    run.data = &data;
    referenceRun = &run;
    EnterReference(&run, &reference, grey);
    reference.warnings = run.errorRecord.num_warnings;
    jpeg_destroy_decompress(&run.decoder);
    referenceRun = nullptr;
    return reference;
}

void CheckReport(int succeeded)
{
    FuzzCheck(succeeded == 0 || succeeded == 1, "a run succeeds or fails");
    FuzzCheck(runReport.succeeded == succeeded, "the report keeps the run's result");
    FuzzCheck(std::memchr(runReport.errorText, '\0', sizeof runReport.errorText) != nullptr,
              "the error text ends within its buffer");
    FuzzCheck((runReport.errorText[0] == '\0') == (succeeded == 1),
              "a failed run and only a failed run has an error text");
    FuzzCheck(runReport.warningCount >= 0, "the warning count is a count");
}

void CheckPicture(bool grey, bool trueColour, int succeeded)
{
    std::uint8_t* buffer = viewerState.imageBuffer.load();
    FuzzCheck((viewerState.imagePresent.load() == 1) == (buffer != nullptr),
              "a picture is present exactly when its buffer is");
    if (buffer == nullptr) {
        FuzzCheck(succeeded == 0, "a successful run leaves a picture");
        return;
    }
    std::uint32_t stride = viewerState.imageWidth.load();
    std::uint32_t height = viewerState.imageHeight.load();
    FuzzCheck(stride > 0 && height > 0, "a picture has pels");
    FuzzCheck(trueColour || stride % 4 == 0, "palette rows are padded to 4 bytes");
    FuzzCheck(viewerState.rowBytes == std::size_t{stride} * (trueColour ? 4 : 1), "rows hold their pels");
    std::uint16_t bits = trueColour ? 32 : 8;
    std::uint32_t paletteBytes = trueColour ? 0 : PaletteBytes;
    BITMAPINFOHEADER2 header;
    std::memcpy(&header, buffer, sizeof header);
    FuzzCheck(header.cbFix == HeaderBytes && header.cx == stride && header.cy == height &&
                  header.cPlanes == 1 && header.cBitCount == bits,
              "the header describes the rows");
    FuzzCheck(viewerState.paletteArea == (trueColour ? nullptr : buffer + HeaderBytes) &&
                  viewerState.pixelArea.load() == buffer + HeaderBytes + paletteBytes &&
                  viewerState.paletteEntryCount == (trueColour ? 0 : 256) && viewerState.bitsPerPixel == bits,
              "palette and rows follow the header");
    bool swaps = viewerState.orientation >= 5 && viewerState.orientation <= 8;
    FuzzCheck(viewerState.orientation >= 1 && viewerState.orientation <= 8 &&
                  (swaps ? viewerState.decodedWidth : viewerState.decodedHeight) == height &&
                  stride - (swaps ? viewerState.decodedHeight : viewerState.decodedWidth) < (trueColour ? 1u : 4u),
              "the picture is the decoded one upright");
    std::size_t pixelBytes = viewerState.rowBytes * height;
    FuzzCheck(HeaderBytes + paletteBytes + pixelBytes <= MaxPictureBufferSize,
              "the buffer keeps to its limit");
    // The buffer's last byte is the last row's: ASan reports a short one.
    volatile std::uint8_t last = viewerState.pixelArea.load()[pixelBytes - 1];
    (void)last;
    std::int32_t cursor = viewerState.rowCursor;
    FuzzCheck(cursor >= 0 && static_cast<std::uint32_t>(cursor) <= viewerState.decodedHeight,
              "the row cursor stands on a row of the decoded picture");
    if (succeeded)
        FuzzCheck(static_cast<std::uint32_t>(cursor) == viewerState.decodedHeight,
                  "a whole picture fills every row");
    const std::uint8_t* palette = viewerState.paletteArea;
    for (int i = 0; palette != nullptr && i < 256; ++i) {
        const std::uint8_t* entry = palette + 4 * i;
        FuzzCheck(entry[3] == 0, "palette entries carry no options");
        if (grey)
            FuzzCheck(entry[0] == entry[1] && entry[1] == entry[2],
                      "the grey palette holds greys only");
    }
    char title[TitleTextSize];
    std::snprintf(title, sizeof title, "FUZZ.JPG %ux%ux%u", stride, height, trueColour ? 16777216u : 256u);
    FuzzCheck(std::strcmp(viewerState.titleText, title) == 0,
              "the title names the file, the width, the height and the colours");
}

void CheckAgainstReference(const Reference& reference, int succeeded, bool scanPasses)
{
    FuzzCheck(succeeded == reference.succeeded, "the run succeeds where libjpeg does");
    bool byScans = scanPasses && reference.multiScan;
    // Scan by scan the decoder suspends when the data that has arrived is
    // used up, and libjpeg decodes the unit it suspended in again: a
    // warning raised in it (a bad Huffman code) is counted once more.
    if (byScans)
        FuzzCheck(runReport.warningCount >= reference.warnings,
                  "the run warns at least as often as libjpeg does");
    else
        FuzzCheck(runReport.warningCount == reference.warnings,
                  "the run warns as often as libjpeg does");
    FuzzCheck(runReport.passCount >= (succeeded ? 1 : 0) && (byScans || runReport.passCount <= 1),
              "a run shows one pass, or one for each scan shown");
    std::uint8_t* buffer = viewerState.imageBuffer.load();
    if (byScans) {
        // It begins once the first scan's header is read as well; the
        // reference cannot tell when that is.
        FuzzCheck(buffer == nullptr || reference.headerTaken,
                  "a picture shown scan by scan begins only once its header is taken");
        if (!succeeded)
            return;
    } else {
        FuzzCheck((buffer != nullptr) == reference.began,
                  "a picture is laid out where libjpeg starts the output");
    }
    if (buffer == nullptr)
        return;
    FuzzCheck(viewerState.imageWidth.load() == reference.stride &&
                  viewerState.imageHeight.load() == reference.height,
              "the picture has libjpeg's size");
    FuzzCheck(viewerState.orientation == reference.orientation, "the picture is turned as the file says");
    if (!reference.trueColour) {
        FuzzCheck(std::memcmp(viewerState.paletteArea, reference.palette.data(), PaletteBytes) == 0,
                  "the palette is libjpeg's");
        FuzzCheck(std::memcmp(viewerState.pixelArea.load(), reference.pixels.data(),
                              reference.pixels.size()) == 0,
                  "the rows are libjpeg's");
        return;
    }
    // The fourth byte of a pel is libjpeg's to fill as it likes.
    const std::uint8_t* pels = viewerState.pixelArea.load();
    bool same = true;
    for (std::size_t at = 0; at < reference.pixels.size() && same; at += 4)
        same = std::memcmp(pels + at, reference.pixels.data() + at, 3) == 0;
    FuzzCheck(same, "the pels are libjpeg's");
}

// The queue of the process and the sender thread that writes each input's
// elements into it over one connection.
class Sender {
public:
    Sender()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvik-fuzz-worker-XXXXXX").string();
        FuzzCheck(mkdtemp(pattern.data()) != nullptr, "a runtime folder can be made");
        runtimeDir_ = pattern;
        setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        CreateTransferQueue();
        FuzzCheck(viewerState.queueHandle != 0, "the transfer queue is created");
        PID owner = 0;
        FuzzCheck(DosOpenQueue(&owner, &connection_, TransferQueueName().c_str()) == NO_ERROR,
                  "the transfer queue can be opened");
        thread_ = std::thread([this] { Run(); });
    }
    ~Sender()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
        DosCloseQueue(connection_);
        CloseTransferQueue();
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Hands the elements to the thread; returns at once.
    void Send(const std::vector<FeedElement>* elements)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            pending_ = elements;
        }
        changed_.notify_all();
    }
    // Waits until the elements handed over are written.
    void Drain()
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return pending_ == nullptr; });
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [this] { return stopping_ || pending_ != nullptr; });
            if (stopping_)
                return;
            const std::vector<FeedElement>* elements = pending_;
            hold.unlock();
            for (const FeedElement& element : *elements)
                DosWriteQueue(connection_, element.requestCode,
                              static_cast<ULONG>(element.block.size()),
                              element.hasBlock ? element.block.data() : nullptr, 0);
            hold.lock();
            pending_ = nullptr;
            changed_.notify_all();
        }
    }

    std::string runtimeDir_;
    HQUEUE connection_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    const std::vector<FeedElement>* pending_ = nullptr;
    bool stopping_ = false;
    std::thread thread_;
};

Sender& TheSender()
{
    static Sender sender;
    return sender;
}

}  // namespace

int FuzzWorkerInput(const std::uint8_t* data, std::size_t size)
{
    Transfer transfer = ReadTransfer(data, size);
    if (DecodesLargePicture(transfer.data))
        return -1;
    Sender& sender = TheSender();
    viewerState.settings.paletteSetting =
        transfer.trueColour ? CmdTrueColor : transfer.grey ? CmdMonoPalette : CmdPmPalette;
    viewerState.settings.refreshSetting = transfer.refresh;
    scanPassesEnabled = transfer.scanPasses;

    sender.Send(&transfer.elements);
    FuzzCheck(WaitForFile(viewerState.queueHandle, ReqFileStart), "the file is announced");
    FuzzCheck(IsJpegExtension(viewerState.fileExtension), "the file is taken as a JPEG file");
    ClearPicture();
    int succeeded = DecodeRun();

    CheckReport(succeeded);
    CheckPicture(transfer.grey && !transfer.trueColour, transfer.trueColour, succeeded);
    CheckAgainstReference(DecodeReference(transfer.data, transfer.grey, transfer.trueColour), succeeded,
                          transfer.scanPasses);

    FuzzCheck(WaitForFile(viewerState.queueHandle, DrainCode), "the rest of the input is read");
    FuzzCheck(viewerState.blockData == nullptr, "the stream holds no block between files");
    sender.Drain();
    ClearPicture();
    return 0;
}
