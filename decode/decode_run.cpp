// The decoding run. Owns the per-run records (decoder context, error
// record, progress monitor), which live in DecodeRun's frame for exactly one
// run, and runReport. Runs on the decode worker only.
//
// libjpeg decodes to full-colour (or grey) rows, without its quantiser. For
// the two palettes the run hands them to the dither beside it
// (decode/dither_stage.h), which puts the dithered rows into the picture,
// and the run ends only once every row handed over is there, after an error
// exit too. In true colour libjpeg decodes to 32-bit rows (blue, green, red
// and a spare byte) in a group's room of the run's own, which go straight
// into the picture: no quantiser, no dither.
//
// Rule of the non-local jump: DecodeErrorExit jumps from inside libjpeg
// (and from the byte source and the sink called by it) back into
// EnterDecoder. Every frame the jump leaves, and EnterDecoder's own, holds
// plain data only: no object with a destructor lives across it.
#include "decode/decode_run.h"

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <limits>

#include <jerror.h>

#include "decode/bitmap_sink.h"
#include "decode/dither_stage.h"
#include "decode/exif_orientation.h"
#include "transfer/decoder_messages.h"
#include "transfer/queue_byte_source.h"
#include "transfer/transfer_stream.h"
#include "viewer/viewer_state.h"

namespace {

// The pace of interim passes. Each one redraws the whole picture, so a
// slow line that completes many scans would otherwise cost a whole pass
// per scan, most of them showing refinements too fine to see. The first
// completed scan is shown at once; after it, a newer scan is shown only
// once the file's data fetched has grown to InterimPassGrowth times what
// it was when the last interim pass began (so a file gets about
// log2(size / first scan) interim passes, whatever the line's speed), or
// when the line has brought nothing for InterimPassQuiet, so that a sender
// that pauses or stops never leaves an older scan on screen than it has
// sent. The final pass is not paced.
constexpr std::uint64_t InterimPassGrowth = 2;
constexpr std::chrono::milliseconds InterimPassQuiet{250};

// Everything one run needs, as plain data.
struct RunRecord {
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errorRecord;
    jpeg_progress_mgr progress;
    int passCount;
    // True colour: one row group of 32-bit rows, in the decoder's pool.
    JSAMPARRAY colorRows;
    char messageText[JMSG_LENGTH_MAX];
};

RunRecord* CurrentRun() { return static_cast<RunRecord*>(viewerState.runHooks); }

// Whether the run decodes to 32-bit rows for a picture without a palette.
bool DecodesTrueColor(j_decompress_ptr decoder) { return decoder->out_color_space == JCS_EXT_BGRX; }

// Room for the next group of decoded rows: the run's own in true colour,
// else the dither's ring, waiting for the dither to free it.
JSAMPARRAY ReserveRows(j_decompress_ptr decoder, int rowCount)
{
    if (DecodesTrueColor(decoder)) {
        return CurrentRun()->colorRows;
    }
    return ReserveDitherRows(rowCount);
}

// Hands over the first rowCount rows of the group just decoded, with its
// marks: straight into the picture in true colour (with the sink's pass
// calls the marks ask for), else to the dither.
void HandOverRows(j_decompress_ptr decoder, int rowCount, unsigned marks)
{
    if (!DecodesTrueColor(decoder)) {
        HandOverDitherRows(rowCount, marks);
        return;
    }
    if (marks & DitherBeginsPicturePass) {
        BeginPicturePass();
    }
    PutPictureRows(decoder, rowCount, CurrentRun()->colorRows);
    if (marks & DitherEndsInterimPass) {
        EndPicturePass();
    }
}

// Ends the run through the error exit once the file has shown more scans
// than a run accepts; returns otherwise.
void CheckScanCount(j_decompress_ptr decoder)
{
    if (decoder->input_scan_number > DecodeScanLimit) {
        RaiseRunError(decoder, RunTooManyScans, DecodeScanLimit);
    }
}

// Called by libjpeg between units of input work (an iMCU row or a marker
// segment), also while jpeg_start_decompress reads the scans of a
// multi-scan file decoded in one pass. Returns normally, or ends the run
// through the error exit once the file has shown too many scans.
void WatchScanCount(j_common_ptr common)
{
    CheckScanCount(reinterpret_cast<j_decompress_ptr>(common));
}

void PrepareRunRecord(RunRecord* run)
{
    std::memset(run, 0, sizeof *run);
    run->decoder.err = jpeg_std_error(&run->errorRecord);
    run->errorRecord.error_exit = DecodeErrorExit;
    run->errorRecord.output_message = DecodeMessage;
    run->errorRecord.trace_level = 0;
    run->progress.progress_monitor = WatchScanCount;
}

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

// What libjpeg allocates for a multi-scan file's coefficients: a block of
// DCT coefficients for every block of every component, each component's
// block rows and columns rounded up to its sampling factors.
std::uint64_t CoefficientBufferSize(j_decompress_ptr decoder)
{
    std::uint64_t blocks = 0;
    for (int c = 0; c < decoder->num_components; ++c) {
        const jpeg_component_info& component = decoder->comp_info[c];
        blocks += RoundUp(component.width_in_blocks, static_cast<std::uint64_t>(component.h_samp_factor)) *
                  RoundUp(component.height_in_blocks, static_cast<std::uint64_t>(component.v_samp_factor));
    }
    return blocks * sizeof(JBLOCK);
}

int MessageNumber(std::uint64_t value)
{
    return static_cast<int>(std::min<std::uint64_t>(value, std::numeric_limits<int>::max()));
}

// Between the row groups of an interim pass, with a decoder that suspends:
// takes in the data that has arrived meanwhile, never waiting. Returns true
// once the end of the file has been read: the pass is then not worth
// finishing, as the final one can begin.
bool AbsorbArrivedInput(j_decompress_ptr decoder)
{
    for (;;) {
        int status = jpeg_consume_input(decoder);
        CheckScanCount(decoder);
        if (status == JPEG_REACHED_EOI) {
            return true;
        }
        if (status == JPEG_SUSPENDED && !LoadArrivedInput(decoder, false)) {
            return false;
        }
    }
}

// One output pass that jpeg_start_decompress or jpeg_start_output has
// begun: its rows top to bottom, decoded in the decoder's row groups into
// the dither's ring (or the run's own room in true colour) and handed over
// group by group. The first group carries the pass's start, as the dither
// starts its error diffusion afresh with every pass (so a pass gives the
// indexes a single-pass decode of the same coefficients gives), with
// passMarks' BeginPicturePass for a pass over a picture shown before; the
// last group carries passMarks' end of an interim pass. The first pass of a
// palette picture hands over the colour map before its rows.
// With absorb, the pass takes in arriving data between its groups and ends
// early, after the group at hand, once the file's end is in.
void DeliverPassRows(j_decompress_ptr decoder, unsigned passMarks, bool absorb = false)
{
    RunRecord* run = CurrentRun();
    if (run->passCount == 0 && !DecodesTrueColor(decoder)) {
        DitherMap* map = DitherRunMap();
        SetPictureColors(decoder, map->colorCount, map->colorRows);
    }
    run->passCount += 1;
    auto groupRows = static_cast<JDIMENSION>(decoder->max_v_samp_factor * DCTSIZE);
    unsigned marks = DitherStartsPass | (passMarks & DitherBeginsPicturePass);
    while (decoder->output_scanline < decoder->output_height) {
        // A viewer shutting down does not wait for the rest of a pass. A
        // read of the closed queue has failed when the data was cut short.
        if (TransferQueueClosing()) {
            RaiseRunError(decoder, TransferQueueClosed() ? RunTransferClosed : RunViewerClosing);
        }
        JSAMPARRAY rows = ReserveRows(decoder, static_cast<int>(groupRows));
        JDIMENSION count = jpeg_read_scanlines(decoder, rows, groupRows);
        if (count == 0) {
            // Only a suspended decoder gives no rows; a pass shows a scan
            // whose data is all in, so this is a safeguard: wait for data.
            LoadArrivedInput(decoder, true);
            continue;
        }
        bool last = decoder->output_scanline >= decoder->output_height;
        if (!last && absorb && AbsorbArrivedInput(decoder)) {
            last = true;
        }
        if (last) {
            marks |= passMarks & DitherEndsInterimPass;
        }
        HandOverRows(decoder, static_cast<int>(count), marks);
        marks = 0;
        if (last) {
            return;
        }
    }
}

// The newest scan whose data has all been read into the coefficient
// buffer: the scan being read once its last iMCU row is in (or the file
// has ended), else the one before it; 0 before the first scan is complete.
int CompletedScan(j_decompress_ptr decoder)
{
    if (jpeg_input_complete(decoder) || decoder->input_iMCU_row >= decoder->total_iMCU_rows) {
        return decoder->input_scan_number;
    }
    return decoder->input_scan_number - 1;
}

// Whether the data that has arrived is used up for now, so that a pass can
// show the newest scan without making one that data already there would
// supersede. status is what jpeg_consume_input returned last. A decoder
// that suspends has used up what it holds when it suspends, and the run
// looks for more before it asks. One that cannot (arithmetic coding) is
// asked between its steps: the stream must have nothing waiting, and at
// the end of a scan the markers already in the decoder's buffer are read
// first, as they may end the file (the final pass then shows that scan)
// or begin the next scan.
bool ArrivedDataUsedUp(j_decompress_ptr decoder, int status, bool suspending)
{
    if (suspending) {
        return status == JPEG_SUSPENDED;
    }
    if (DataWaiting()) {
        return false;
    }
    if (status == JPEG_SCAN_COMPLETED &&
        (decoder->src->bytes_in_buffer > 0 || decoder->unread_marker == JPEG_EOI)) {
        return false;
    }
    return true;
}

// jpeg_finish_output, which reads on to the next scan's header when the
// pass showed the scan the input stands at; a suspended decoder waits for
// its data here, as nothing new can be shown until it has come.
void FinishPass(j_decompress_ptr decoder)
{
    while (!jpeg_finish_output(decoder)) {
        LoadArrivedInput(decoder, true);
    }
}

// A pass over the picture as it stands after scan, while more is to come.
// Block smoothing hides the blocks of coefficients that have not all
// arrived yet, once the input has gone on to the next scan: libjpeg's
// smoothing reads the next scan's header before it finishes a pass's last
// rows, and while that header has not arrived it would wait for it. The
// pass ends with a repaint request once its rows are in the picture, which
// FinishPass does not wait for (it may wait for the next scan's header).
// A decoder that suspends goes on reading the data that arrives during the
// pass, and once the file's end is in, the pass stops where it is (its
// rows so far shown, the rest as the pass before left them) for the final
// one.
void ShowInterimPass(j_decompress_ptr decoder, int scan, bool suspending)
{
    boolean finalSmoothing = decoder->do_block_smoothing;
    decoder->do_block_smoothing = decoder->input_scan_number > scan ? TRUE : FALSE;
    jpeg_start_output(decoder, scan);
    decoder->do_block_smoothing = finalSmoothing;
    DeliverPassRows(decoder, DitherBeginsPicturePass | DitherEndsInterimPass, suspending);
    FinishPass(decoder);
}

// The pass after the end of the file, with the options SelectDecodeOptions
// chose: the same picture as a single-pass decode of the same bytes.
void ShowFinalPass(j_decompress_ptr decoder)
{
    jpeg_start_output(decoder, decoder->input_scan_number);
    DeliverPassRows(decoder, DitherBeginsPicturePass);
    FinishPass(decoder);
}

// Buffered-image decoding of a multi-scan file while it arrives: absorbs
// the data as it comes, and whenever what has arrived is used up shows the
// newest completed scan, unless that one is on screen already or the pace
// of interim passes holds it back (it then waits InterimPassQuiet at most
// for more data), or else waits for more; after the end of the file, the
// final pass.
void ShowScansWhileArriving(j_decompress_ptr decoder, bool suspending)
{
    int shownScan = 0;
    std::uint64_t shownAt = 0;
    for (;;) {
        int status = jpeg_consume_input(decoder);
        CheckScanCount(decoder);
        if (status == JPEG_REACHED_EOI) {
            break;
        }
        if (status == JPEG_SUSPENDED && LoadArrivedInput(decoder, false)) {
            continue;
        }
        int completed = CompletedScan(decoder);
        bool newer = completed > shownScan && ArrivedDataUsedUp(decoder, status, suspending);
        bool due = shownScan == 0 || FileDataFetched() >= InterimPassGrowth * shownAt;
        if (newer && !due && AwaitData(InterimPassQuiet)) {
            continue;
        }
        if (newer) {
            shownAt = FileDataFetched();
            ShowInterimPass(decoder, completed, suspending);
            shownScan = completed;
        } else if (status == JPEG_SUSPENDED) {
            LoadArrivedInput(decoder, true);
        }
    }
    ShowFinalPass(decoder);
}

// The decoder's work between header and end of image, in the order the
// sink expects its calls. Leaves through DecodeErrorExit on a fatal error.
void DecodePicture(j_decompress_ptr decoder)
{
    jpeg_read_header(decoder, TRUE);
    SelectDecodeOptions(decoder);
    // The limits are checked before jpeg_start_decompress allocates a
    // multi-scan file's coefficient buffer (and, decoding in one pass, reads
    // and fills it before BeginPicture could refuse the picture).
    jpeg_calc_output_dimensions(decoder);
    CheckPictureLimits(decoder);
    CheckCoefficientLimit(decoder);
    bool byScans = scanPassesEnabled && jpeg_has_multiple_scans(decoder);
    // libjpeg's arithmetic decoder cannot suspend.
    bool suspending = byScans && !decoder->arith_code;
    if (byScans) {
        decoder->buffered_image = TRUE;
        SetRefillMode(decoder, suspending ? RefillMode::Suspending : RefillMode::ArrivedData);
    }
    // In buffered-image mode this reads no data: the picture begins now.
    jpeg_start_decompress(decoder);
    BeginPicture(decoder);
    if (DecodesTrueColor(decoder)) {
        auto groupRows = static_cast<JDIMENSION>(decoder->max_v_samp_factor * DCTSIZE);
        CurrentRun()->colorRows = (*decoder->mem->alloc_sarray)(
            reinterpret_cast<j_common_ptr>(decoder), JPOOL_IMAGE, decoder->output_width * 4, groupRows);
    } else {
        OpenDitherRun(decoder);
    }
    if (byScans) {
        ShowScansWhileArriving(decoder, suspending);
    } else {
        DeliverPassRows(decoder, 0);
    }
    EndPicture(decoder);
    jpeg_finish_decompress(decoder);
}

// The frame that holds the jump target. Returns 1 after a whole picture,
// 0 when DecodeErrorExit jumped back here.
int EnterDecoder(RunRecord* run)
{
    // libjpeg's own way out of a fatal error: an exception could not pass
    // through libjpeg's C frames between DecodeErrorExit and here.
    if (setjmp(viewerState.runJumpBuffer) != 0) {  // NOLINT(cert-err52-cpp)
        return 0;
    }
    jpeg_create_decompress(&run->decoder);
    run->decoder.progress = &run->progress;
    // The sink turns the picture upright by its EXIF orientation.
    SaveExifMarkers(&run->decoder);
    UseQueueByteSource(&run->decoder);
    DecodePicture(&run->decoder);
    return 1;
}

}  // namespace

int DecodeRun()
{
    RunRecord run;
    PrepareRunRecord(&run);
    viewerState.runHooks = &run;
    // The dither takes what has been decoded before the decoder waits for
    // data.
    SetDataWaitHook(FlushDitherRows);
    int succeeded = EnterDecoder(&run);
    // Releases what the decoder still holds; nothing after an error exit.
    jpeg_destroy_decompress(&run.decoder);
    // The rows handed over before an error exit are shown as well.
    CloseDitherRun();
    SetDataWaitHook(nullptr);
    runReport.succeeded = succeeded;
    runReport.warningCount = run.errorRecord.num_warnings;
    runReport.passCount = run.passCount;
    runReport.errorCode = succeeded ? 0 : run.errorRecord.msg_code;
    std::strcpy(runReport.errorText, succeeded ? "" : run.messageText);
    viewerState.runHooks = nullptr;
    return succeeded;
}

void CheckCoefficientLimit(j_decompress_ptr decoder)
{
    if (!jpeg_has_multiple_scans(decoder)) {
        return;
    }
    std::uint64_t need = CoefficientBufferSize(decoder);
    long jpegMem = decoder->mem->max_memory_to_use;
    std::uint64_t limit = jpegMem > 0 ? static_cast<std::uint64_t>(jpegMem) : MaxCoefficientBufferSize;
    if (need <= limit) {
        return;
    }
    int width = static_cast<int>(decoder->image_width);
    int height = static_cast<int>(decoder->image_height);
    if (jpegMem > 0) {
        // JPEGMEM counts in thousands of bytes.
        RaiseRunError(decoder, RunCoefficientsOverJpegMem, width, height,
                      MessageNumber((need + 999) / 1000), MessageNumber(limit / 1000));
    }
    RaiseRunError(decoder, RunCoefficientsTooLarge, width, height,
                  MessageNumber((need + 0xFFFFF) >> 20), MessageNumber(limit >> 20));
}

// Called by libjpeg (and by the byte source and the sink through
// err->error_exit) on a fatal error. Composes the message as DecodeMessage
// does, releases the decoder's memory and jumps back into the run; never
// returns. The picture buffer stays as it is.
void DecodeErrorExit(j_common_ptr decoder)
{
    RunRecord* run = CurrentRun();
    (*decoder->err->format_message)(decoder, run->messageText);
    jpeg_destroy(decoder);
    // See EnterDecoder: the jump leaves only frames of plain data.
    std::longjmp(viewerState.runJumpBuffer, 1);  // NOLINT(cert-err52-cpp)
}

// Called by libjpeg's emit_message for the first corrupt-data warning of a
// run (at trace level 0 later warnings are only counted). Composes the text
// and leaves it unused; returns.
void DecodeMessage(j_common_ptr decoder)
{
    RunRecord* run = CurrentRun();
    (*decoder->err->format_message)(decoder, run->messageText);
}

// Called by the run between jpeg_read_header and jpeg_start_decompress.
// Reads paletteSetting once; that choice governs the whole picture. A grey
// source under the colour palette is converted to RGB and dithered in
// colour; in true colour it becomes 32-bit pels of its 256 grey levels.
// Every value but the grey palette's and true colour's counts as the colour
// palette.
void SelectDecodeOptions(j_decompress_ptr decoder)
{
    std::uint16_t palette = viewerState.settings.paletteSetting.load();
    if (palette == CmdMonoPalette) {
        decoder->out_color_space = JCS_GRAYSCALE;
    } else if (palette == CmdTrueColor) {
        decoder->out_color_space = JCS_EXT_BGRX;
    } else {
        decoder->out_color_space = JCS_RGB;
    }
    // libjpeg's own quantiser stays off: the dither beside the decoder
    // quantises the full-colour rows of a palette picture as it would, one
    // pass of Floyd-Steinberg to 256 colours.
    decoder->quantize_colors = FALSE;
    decoder->desired_number_of_colors = 256;
    decoder->two_pass_quantize = FALSE;
    decoder->dither_mode = JDITHER_FS;
    decoder->output_gamma = 1.0;
    decoder->do_block_smoothing = FALSE;
}
