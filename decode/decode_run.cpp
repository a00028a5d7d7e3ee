// The decoding run. Owns the per-run records (decoder context, error
// record, progress monitor), which live in DecodeRun's frame for exactly one
// run, and runReport. Runs on the decode worker only.
//
// Rule of the non-local jump: DecodeErrorExit jumps from inside libjpeg
// (and from the byte source and the sink called by it) back into
// EnterDecoder. Every frame the jump leaves, and EnterDecoder's own, holds
// plain data only: no object with a destructor lives across it.
#include "decode/decode_run.h"

#include <csetjmp>
#include <cstdint>
#include <cstring>

#include <jerror.h>

#include "decode/bitmap_sink.h"
#include "transfer/decoder_messages.h"
#include "transfer/queue_byte_source.h"
#include "viewer/viewer_state.h"

namespace {

// Everything one run needs, as plain data.
struct RunRecord {
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errorRecord;
    jpeg_progress_mgr progress;
    char messageText[JMSG_LENGTH_MAX];
};

RunRecord* CurrentRun() { return static_cast<RunRecord*>(viewerState.runHooks); }

// Called by libjpeg between units of input work (an iMCU row or a marker
// segment), also while jpeg_start_decompress reads the scans of a
// multi-scan file. Returns normally, or ends the run through the error exit
// once the file has shown more scans than a run accepts.
void WatchScanCount(j_common_ptr common)
{
    auto* decoder = reinterpret_cast<j_decompress_ptr>(common);
    if (decoder->input_scan_number > DecodeScanLimit) {
        RaiseRunError(decoder, RunTooManyScans, DecodeScanLimit);
    }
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

// The decoder's work between header and end of image, in the order the
// sink expects its calls. Leaves through DecodeErrorExit on a fatal error.
void DecodePicture(j_decompress_ptr decoder)
{
    jpeg_read_header(decoder, TRUE);
    SelectDecodeOptions(decoder);
    // A multi-scan file would otherwise have its whole coefficient buffer
    // allocated and filled before BeginPicture could refuse the picture.
    jpeg_calc_output_dimensions(decoder);
    CheckPictureLimits(decoder);
    jpeg_start_decompress(decoder);
    BeginPicture(decoder);
    SetPictureColors(decoder, decoder->actual_number_of_colors, decoder->colormap);
    int groupRows = decoder->max_v_samp_factor * DCTSIZE;
    JSAMPARRAY rows = (*decoder->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(decoder),
                                                    JPOOL_IMAGE, decoder->output_width,
                                                    static_cast<JDIMENSION>(groupRows));
    while (decoder->output_scanline < decoder->output_height) {
        JDIMENSION count = jpeg_read_scanlines(decoder, rows, static_cast<JDIMENSION>(groupRows));
        PutPictureRows(decoder, static_cast<int>(count), rows);
    }
    EndPicture(decoder);
    jpeg_finish_decompress(decoder);
}

// The frame that holds the jump target. Returns 1 after a whole picture,
// 0 when DecodeErrorExit jumped back here.
int EnterDecoder(RunRecord* run)
{
    if (setjmp(viewerState.runJumpBuffer) != 0) {
        return 0;
    }
    jpeg_create_decompress(&run->decoder);
    run->decoder.progress = &run->progress;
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
    int succeeded = EnterDecoder(&run);
    // Releases what the decoder still holds; nothing after an error exit.
    jpeg_destroy_decompress(&run.decoder);
    runReport.succeeded = succeeded;
    runReport.warningCount = run.errorRecord.num_warnings;
    runReport.errorCode = succeeded ? 0 : run.errorRecord.msg_code;
    std::strcpy(runReport.errorText, succeeded ? "" : run.messageText);
    viewerState.runHooks = nullptr;
    return succeeded;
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
    std::longjmp(viewerState.runJumpBuffer, 1);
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
// colour.
void SelectDecodeOptions(j_decompress_ptr decoder)
{
    if (viewerState.settings.paletteSetting.load() == CmdMonoPalette) {
        decoder->out_color_space = JCS_GRAYSCALE;
    } else {
        decoder->out_color_space = JCS_RGB;
    }
    decoder->quantize_colors = TRUE;
    decoder->desired_number_of_colors = 256;
    decoder->two_pass_quantize = FALSE;
    decoder->dither_mode = JDITHER_FS;
    decoder->output_gamma = 1.0;
    decoder->do_block_smoothing = FALSE;
}
