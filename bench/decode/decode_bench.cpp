// Decode benchmark. For photo-like pictures (bench_photo.h) of 1, 4 and 15
// megapixels it times, in one process and interleaved:
//   pipeline  a transfer sent through the transfer queue (64 KiB elements,
//             from a sender thread) and decoded by the decoding run through
//             the byte source into the bitmap sink, as the worker does,
//             from the file's announcement to the end of the run, with the
//             dither threads the worker has (ORVIK_DITHER_THREADS=N in the
//             environment sets their number, 0 to 2);
//   memory    libjpeg decoding the same bytes from memory (jpeg_mem_src)
//             with the same settings, its own one-pass quantiser doing
//             what the dither beside the decoder does in the pipeline;
//   plain     the same without quantisation: the decode alone, the floor;
//   memory/4K the same, the bytes handed over in refills of 4096 bytes as
//             the byte source's refills are (libjpeg-turbo's fast Huffman
//             path needs more bytes in the buffer than a refill leaves for
//             most of it, so this shows what the refill size alone costs);
//   djpeg     the same options, as a process, output to /dev/null.
// It prints the best of several rounds and the ratios to the in-memory
// decode.
//
// Then, for progressive copies of the 4 and 15 megapixel pictures:
//   full speed  the pipeline decoding scan by scan as the viewer does
//               (buffered-image mode) against the pipeline decoding the
//               same transfer in one pass after its last scan (the decode
//               before scan passes), interleaved, best of the rounds;
//   throttled   the transfer sent at a fixed rate in elements of 1 KiB, as
//               orvik-send --rate does: the time from the transfer's start
//               to the first pass over the whole picture, against the time
//               a baseline copy of the same picture (jpegtran, the same
//               coefficients) needs for its last row; and the time from the
//               last byte sent to the end of the run, scan by scan and in
//               one pass.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
// Usage: orvik-bench-decode [rounds] [throttle KiB/s, default 200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>

#include "bench/support/bench_photo.h"
#include "decode/decode_run.h"
#include "decode/decode_worker.h"
#include "decode/dither_stage.h"
#include "transfer/transfer_stream.h"
#include "viewer/viewer_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t ElementSize = 65536;

// A photo-like picture, with the bytes of a camera photograph of its size.
Bytes MakePicture(int width, int height, bool progressive = false)
{
    return MakePhoto(width, height, 1, progressive);
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A memory source that hands the file over in refills of 4096 bytes copied
// into a buffer of that size, as libjpeg's own file source does and as the
// byte source must: it shows what the refill size alone costs.
struct ChunkedSource {
    jpeg_source_mgr manager;
    const Bytes* file;
    std::size_t position;
    JOCTET buffer[4096];
};

void InitChunked(j_decompress_ptr) {}
void TermChunked(j_decompress_ptr) {}
boolean FillChunked(j_decompress_ptr decoder)
{
    auto* source = reinterpret_cast<ChunkedSource*>(decoder->src);
    std::size_t take = std::min(sizeof source->buffer, source->file->size() - source->position);
    std::memcpy(source->buffer, source->file->data() + source->position, take);
    source->position += take;
    if (take == 0) {
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        take = 2;
    }
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = take;
    return TRUE;
}
void SkipChunked(j_decompress_ptr decoder, long count)
{
    while (count > static_cast<long>(decoder->src->bytes_in_buffer)) {
        count -= static_cast<long>(decoder->src->bytes_in_buffer);
        FillChunked(decoder);
    }
    decoder->src->next_input_byte += count;
    decoder->src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

// libjpeg alone: the same bytes from memory (all at once, or in refills of
// 4096 bytes), the run's output settings, rows read in the same groups;
// quantised by libjpeg's one-pass quantiser, or not at all.
double DecodeFromMemory(const Bytes& jpeg, bool chunked, bool quantize = true)
{
    Clock::time_point start = Clock::now();
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    ChunkedSource source{};
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    if (chunked) {
        source.manager = {nullptr, 0, InitChunked, FillChunked, SkipChunked, jpeg_resync_to_restart, TermChunked};
        source.file = &jpeg;
        decoder.src = &source.manager;
    } else {
        jpeg_mem_src(&decoder, jpeg.data(), jpeg.size());
    }
    jpeg_read_header(&decoder, TRUE);
    decoder.out_color_space = JCS_RGB;
    decoder.quantize_colors = quantize ? TRUE : FALSE;
    decoder.desired_number_of_colors = 256;
    decoder.two_pass_quantize = FALSE;
    decoder.dither_mode = JDITHER_FS;
    decoder.output_gamma = 1.0;
    decoder.do_block_smoothing = FALSE;
    jpeg_start_decompress(&decoder);
    int groupRows = decoder.max_v_samp_factor * DCTSIZE;
    JSAMPARRAY rows = (*decoder.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&decoder), JPOOL_IMAGE,
                                                   decoder.output_width * static_cast<JDIMENSION>(decoder.output_components),
                                                   static_cast<JDIMENSION>(groupRows));
    while (decoder.output_scanline < decoder.output_height) {
        jpeg_read_scanlines(&decoder, rows, static_cast<JDIMENSION>(groupRows));
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return Seconds(start);
}

void SendTransfer(HQUEUE connection, const Bytes& jpeg)
{
    const char path[] = "C:\\BENCH\\PICTURE.JPG";
    DosWriteQueue(connection, ReqFileStart, sizeof path, path, 0);
    for (std::size_t at = 0; at < jpeg.size(); at += ElementSize) {
        std::size_t length = std::min(ElementSize, jpeg.size() - at);
        DosWriteQueue(connection, ReqData, static_cast<ULONG>(length), &jpeg[at], 0);
    }
    DosWriteQueue(connection, ReqEnd7, 0, nullptr, 0);
}

// The worker's steps for one file, with the transfer arriving meanwhile;
// timed from the announcement, when the in-memory decode's equivalent of
// having the file begins.
double DecodeThroughQueue(HQUEUE connection, const Bytes& jpeg)
{
    std::thread sender(SendTransfer, connection, std::cref(jpeg));
    WaitForFile(viewerState.queueHandle, ReqFileStart);
    Clock::time_point start = Clock::now();
    ClearPicture();
    int succeeded = DecodeRun();
    double seconds = Seconds(start);
    sender.join();
    if (!succeeded) {
        std::fprintf(stderr, "orvik-bench-decode: run failed: %s\n", runReport.errorText);
        std::exit(1);
    }
    return seconds;
}

double DecodeWithDjpeg(const std::string& file)
{
    std::string command = "djpeg -colors 256 -onepass -dither fs -rgb -bmp -outfile /dev/null '" + file + "'";
    Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "orvik-bench-decode: djpeg failed\n");
        std::exit(1);
    }
    return Seconds(start);
}

struct PictureSize {
    const char* name;
    int width;
    int height;
};

void WriteFileBytes(const std::string& path, const Bytes& bytes)
{
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
}

Bytes ReadFileBytes(const std::string& path)
{
    Bytes bytes;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        std::uint8_t chunk[65536];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
            bytes.insert(bytes.end(), chunk, chunk + got);
        std::fclose(in);
    }
    return bytes;
}

bool HasMultipleScans(const Bytes& jpeg)
{
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, jpeg.data(), jpeg.size());
    jpeg_read_header(&decoder, TRUE);
    bool multiple = jpeg_has_multiple_scans(&decoder);
    jpeg_destroy_decompress(&decoder);
    return multiple;
}

// The same coefficients as one baseline scan, as jpegtran writes them.
Bytes BaselineCopy(const std::string& dir, const Bytes& progressive)
{
    std::string in = dir + "/progressive.jpg";
    std::string out = dir + "/baseline.jpg";
    WriteFileBytes(in, progressive);
    std::string command = "jpegtran -copy none -outfile '" + out + "' '" + in + "'";
    Bytes baseline;
    if (std::system(command.c_str()) == 0)
        baseline = ReadFileBytes(out);
    if (baseline.empty() || HasMultipleScans(baseline)) {
        std::fprintf(stderr, "orvik-bench-decode: jpegtran gave no baseline copy\n");
        std::exit(1);
    }
    return baseline;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A full-speed transfer decoded scan by scan and in one pass, interleaved:
// the best of the rounds and the median, and the fewest and most passes
// that a run scan by scan made (more than 1 when the decoder caught up with
// the sender and showed a scan meanwhile).
void CompareAtFullSpeed(HQUEUE connection, const PictureSize& size, const Bytes& jpeg, int rounds)
{
    std::vector<double> byScans;
    std::vector<double> onePass;
    int fewest = 1000;
    int most = 0;
    for (int round = 0; round < rounds; ++round) {
        scanPassesEnabled = false;
        onePass.push_back(DecodeThroughQueue(connection, jpeg));
        scanPassesEnabled = true;
        byScans.push_back(DecodeThroughQueue(connection, jpeg));
        fewest = std::min(fewest, runReport.passCount);
        most = std::max(most, runReport.passCount);
    }
    double bestOne = *std::min_element(onePass.begin(), onePass.end());
    double bestScans = *std::min_element(byScans.begin(), byScans.end());
    std::printf("%-6s %7zuK %8.1fms %8.1fms %9.3f %8.1fms %8.1fms %9.3f %4d-%d\n", size.name,
                jpeg.size() / 1024, bestOne * 1e3, bestScans * 1e3, bestScans / bestOne,
                Median(onePass) * 1e3, Median(byScans) * 1e3, Median(byScans) / Median(onePass),
                fewest, most);
    std::fflush(stdout);
}

struct ThrottledRun {
    double firstWholePicture;  // from the transfer's start
    double lastByte;           // the last data element written
    double end;                // the run's end
    int passes;
};

void SendThrottled(HQUEUE connection, const Bytes& jpeg, double bytesPerSecond,
                   Clock::time_point start, double* lastByte)
{
    constexpr std::size_t LineElement = 1024;
    const char path[] = "C:\\BENCH\\SLOW.JPG";
    DosWriteQueue(connection, ReqFileStart, sizeof path, path, 0);
    for (std::size_t at = 0; at < jpeg.size(); at += LineElement) {
        std::size_t length = std::min(LineElement, jpeg.size() - at);
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(at + length) / bytesPerSecond)));
        DosWriteQueue(connection, ReqData, static_cast<ULONG>(length), &jpeg[at], 0);
    }
    *lastByte = Seconds(start);
    DosWriteQueue(connection, ReqEnd7, 0, nullptr, 0);
}

// One throttled transfer decoded on this thread, as the worker decodes it
// (the platform runs the run's window calls here); a thread of its own
// watches the picture buffer for the first time that every row of it has
// been written in one pass.
ThrottledRun DecodeThrottled(HQUEUE connection, const Bytes& jpeg, double bytesPerSecond,
                             bool byScans)
{
    scanPassesEnabled = byScans;
    ClearPicture();
    ThrottledRun run{-1, 0, 0, 0};
    std::atomic<bool> ended{false};
    Clock::time_point start = Clock::now();
    std::thread watcher([&] {
        while (!ended.load()) {
            {
                std::lock_guard<std::mutex> hold(viewerState.pictureLock);
                if (run.firstWholePicture < 0 && viewerState.pixelArea.load() != nullptr &&
                    viewerState.rowCursor == static_cast<std::int32_t>(viewerState.decodedHeight))
                    run.firstWholePicture = Seconds(start);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread sender(SendThrottled, connection, std::cref(jpeg), bytesPerSecond, start, &run.lastByte);
    WaitForFile(viewerState.queueHandle, ReqFileStart);
    DecodeRun();
    run.end = Seconds(start);
    ended = true;
    watcher.join();
    sender.join();
    if (!runReport.succeeded) {
        std::fprintf(stderr, "orvik-bench-decode: run failed: %s\n", runReport.errorText);
        std::exit(1);
    }
    if (run.firstWholePicture < 0)
        run.firstWholePicture = run.end;
    run.passes = runReport.passCount;
    return run;
}

void CompareThrottled(HQUEUE connection, const PictureSize& size, const Bytes& progressive,
                      const Bytes& baseline, double bytesPerSecond)
{
    ThrottledRun byScans = DecodeThrottled(connection, progressive, bytesPerSecond, true);
    ThrottledRun onePass = DecodeThrottled(connection, progressive, bytesPerSecond, false);
    ThrottledRun sequential = DecodeThrottled(connection, baseline, bytesPerSecond, true);
    std::printf("%-6s %6zuK %6zuK %9.3fs %9.3fs %7.3f %9.3fs %8.0fms %8.0fms %7d\n", size.name,
                progressive.size() / 1024, baseline.size() / 1024, byScans.firstWholePicture,
                sequential.firstWholePicture, byScans.firstWholePicture / sequential.firstWholePicture,
                onePass.firstWholePicture, (byScans.end - byScans.lastByte) * 1e3,
                (onePass.end - onePass.lastByte) * 1e3, byScans.passes);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    double throttle = (argc > 2 ? std::max(1.0, std::atof(argv[2])) : 200.0) * 1024.0;
    char dirPattern[] = "/tmp/orvik-bench-XXXXXX";
    if (mkdtemp(dirPattern) == nullptr) {
        return 1;
    }
    std::string dir = dirPattern;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    viewerState.windowAnchor = WinInitialize(0);
    viewerState.settings.paletteSetting = CmdPmPalette;
    viewerState.settings.refreshSetting = CmdRefreshNormal;
    CreateTransferQueue();
    if (const char* threads = std::getenv("ORVIK_DITHER_THREADS"))
        StartDitherThreads(std::atoi(threads));
    else
        StartDitherThreads();
    PID owner = 0;
    HQUEUE connection = 0;
    std::string name = TransferQueueName();
    if (viewerState.queueHandle == 0 || DosOpenQueue(&owner, &connection, name.c_str()) != NO_ERROR) {
        std::fprintf(stderr, "orvik-bench-decode: no transfer queue\n");
        return 1;
    }

    struct Size {
        const char* name;
        int width;
        int height;
    };
    const Size sizes[] = {{"1 MP", 1152, 864}, {"4 MP", 2304, 1728}, {"15 MP", 4480, 3360}};
    std::printf("%-6s %8s %10s %10s %10s %10s %10s %9s %9s %9s %9s\n", "size", "file", "memory", "plain",
                "memory/4K", "pipeline", "djpeg", "pipe/mem", "pipe/plain", "pipe/4K", "djpeg/mem");
    for (const Size& size : sizes) {
        Bytes jpeg = MakePicture(size.width, size.height);
        std::string file = dir + "/picture.jpg";
        if (FILE* out = std::fopen(file.c_str(), "wb")) {
            std::fwrite(jpeg.data(), 1, jpeg.size(), out);
            std::fclose(out);
        }
        double memory = 1e9;
        double plain = 1e9;
        double chunked = 1e9;
        double pipeline = 1e9;
        double djpeg = 1e9;
        DecodeFromMemory(jpeg, false);  // warms caches and the allocator
        for (int round = 0; round < rounds; ++round) {
            memory = std::min(memory, DecodeFromMemory(jpeg, false));
            plain = std::min(plain, DecodeFromMemory(jpeg, false, false));
            chunked = std::min(chunked, DecodeFromMemory(jpeg, true));
            pipeline = std::min(pipeline, DecodeThroughQueue(connection, jpeg));
            djpeg = std::min(djpeg, DecodeWithDjpeg(file));
        }
        std::printf("%-6s %7zuK %8.1fms %8.1fms %8.1fms %8.1fms %8.1fms %9.3f %10.3f %9.3f %9.3f\n",
                    size.name, jpeg.size() / 1024, memory * 1e3, plain * 1e3, chunked * 1e3,
                    pipeline * 1e3, djpeg * 1e3, pipeline / memory, pipeline / plain, pipeline / chunked,
                    djpeg / memory);
        std::fflush(stdout);
    }

    const PictureSize progressiveSizes[] = {{"4 MP", 2304, 1728}, {"15 MP", 4480, 3360}};
    std::vector<Bytes> progressive;
    std::vector<Bytes> baselines;
    for (const PictureSize& size : progressiveSizes) {
        progressive.push_back(MakePicture(size.width, size.height, true));
        baselines.push_back(BaselineCopy(dir, progressive.back()));
    }
    std::printf("\nprogressive at full speed: scan by scan (the viewer) vs one pass (before)\n");
    std::printf("%-6s %8s %10s %10s %9s %10s %10s %9s %6s\n", "size", "file", "one pass",
                "by scans", "ratio", "median 1", "median s", "ratio", "passes");
    for (std::size_t i = 0; i < progressive.size(); ++i)
        CompareAtFullSpeed(connection, progressiveSizes[i], progressive[i], rounds);

    std::printf("\nat %.0f KiB/s in 1 KiB elements: first whole-picture pass vs the baseline copy's "
                "last row\n",
                throttle / 1024.0);
    std::printf("%-6s %7s %7s %10s %10s %7s %10s %10s %10s %7s\n", "size", "prog", "base",
                "first pass", "base last", "ratio", "one pass", "end/scans", "end/1pass", "passes");
    for (std::size_t i = 0; i < progressive.size(); ++i)
        CompareThrottled(connection, progressiveSizes[i], progressive[i], baselines[i], throttle);

    ClearPicture();
    StopDitherThreads();
    DosCloseQueue(connection);
    CloseTransferQueue();
    std::filesystem::remove_all(dir);
    return 0;
}
