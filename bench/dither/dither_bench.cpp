// Dither benchmark. For generated photo-like pictures of 1, 4 and 15
// megapixels, in colour and in grey, it times in one process, interleaved:
//   plain     libjpeg decoding the bytes from memory with the decoding run's
//             settings but quantisation off;
//   quant     the same with libjpeg's one-pass Floyd–Steinberg quantiser on,
//             so that quant - plain is what libjpeg's quantiser costs;
//   ours      DitherRows over the plain decode's rows, in groups of 16 rows,
//             the components' chains side by side on one thread;
//   by comp   DitherComponentRows, one component after the other per group
//             (libjpeg's order of work);
//   3 thr     one thread per component over the whole picture, each into
//             an index plane of its own, the planes summed afterwards;
//   stage N   libjpeg decoding (quantisation off) while the dither beside
//             the decoder, on N threads (0: inline, on the decoding
//             thread), dithers the row groups handed over through its ring
//             and puts them into a picture buffer, as a decoding run does
//             (the run's own code from the handover on; no window).
// Every dither is checked against libjpeg's indexes. Prints the best of
// several rounds as milliseconds per megapixel, the ratio of libjpeg's
// quantiser to ours, and of the quantised decode and of the plain decode
// to the stage on two threads (what the viewer uses on four cores and
// more) and on one (fewer). Usage: orvik-bench-dither [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "bench/support/bench_jpeg.h"
#include "decode/bitmap_sink.h"
#include "decode/decode_run.h"
#include "decode/dither.h"
#include "decode/dither_stage.h"
#include "viewer/viewer_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int GroupRows = 16;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Smooth colour fields with soft shading and a little noise.
Bytes MakePicture(int width, int height)
{
    std::uint32_t seed = 7;
    return CompressPicture(width, height, [&](int y, int* values) {
        for (int x = 0; x < width; ++x, values += 3) {
            double u = x * 6.0 / width;
            double v = y * 5.0 / height;
            for (int c = 0; c < 3; ++c) {
                seed = seed * 1103515245u + 12345u;
                int noise = static_cast<int>((seed >> 16) % 15) - 7;
                values[c] = static_cast<int>(128 + 100 * std::sin(u * (c + 1) * 0.7 + v * (3 - c) * 0.5)) + noise;
            }
        }
    });
}

struct Decoded {
    int width = 0;
    int height = 0;
    int components = 0;
    Bytes samples;  // rows top first
};

// libjpeg from memory with the run's settings, rows read in groups. Kept
// whole only when keep says so; the timed decodes read into one group of
// rows, as the decoding run does.
Decoded DecodeInMemory(const Bytes& jpeg, bool grey, bool quantize, bool keep)
{
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, jpeg.data(), jpeg.size());
    jpeg_read_header(&decoder, TRUE);
    viewerState.settings.paletteSetting = grey ? CmdMonoPalette : CmdPmPalette;
    SelectDecodeOptions(&decoder);
    decoder.quantize_colors = quantize ? TRUE : FALSE;
    jpeg_start_decompress(&decoder);
    Decoded picture;
    picture.width = static_cast<int>(decoder.output_width);
    picture.height = static_cast<int>(decoder.output_height);
    picture.components = quantize ? 1 : decoder.out_color_components;
    std::size_t rowBytes = static_cast<std::size_t>(picture.width) * picture.components;
    picture.samples.resize(rowBytes * (keep ? picture.height : GroupRows));
    JSAMPROW rows[GroupRows];
    while (decoder.output_scanline < decoder.output_height) {
        int first = keep ? static_cast<int>(decoder.output_scanline) : 0;
        for (int j = 0; j < GroupRows; ++j)
            rows[j] = &picture.samples[static_cast<std::size_t>(std::min(first + j, picture.height - 1)) * rowBytes];
        jpeg_read_scanlines(&decoder, rows, GroupRows);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return picture;
}

std::vector<JSAMPROW> RowPointers(Bytes& samples, std::size_t rowBytes, int height)
{
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[y] = &samples[y * rowBytes];
    return rows;
}

struct DitherJob {
    const DitherMap* map;
    Decoded* plain;
    Bytes indexes;
    Bytes planes[3];  // one per component for the threads
};

double DitherTogether(DitherJob* job)
{
    Decoded& p = *job->plain;
    std::vector<JSAMPROW> in = RowPointers(p.samples, static_cast<std::size_t>(p.width) * p.components, p.height);
    std::vector<JSAMPROW> out = RowPointers(job->indexes, p.width, p.height);
    Clock::time_point start = Clock::now();
    std::vector<std::int16_t> errors(DitherErrorEntries(p.width, p.components));
    DitherPass pass;
    StartDitherPass(&pass, job->map, p.width, errors.data());
    for (int y = 0; y < p.height; y += GroupRows)
        DitherRows(&pass, &in[y], std::min(GroupRows, p.height - y), &out[y]);
    return Seconds(start);
}

double DitherByComponent(DitherJob* job)
{
    Decoded& p = *job->plain;
    std::vector<JSAMPROW> in = RowPointers(p.samples, static_cast<std::size_t>(p.width) * p.components, p.height);
    std::vector<JSAMPROW> out = RowPointers(job->indexes, p.width, p.height);
    Clock::time_point start = Clock::now();
    std::vector<std::int16_t> errors(DitherErrorEntries(p.width, p.components));
    DitherPass pass;
    StartDitherPass(&pass, job->map, p.width, errors.data());
    for (int y = 0; y < p.height; y += GroupRows) {
        for (int c = 0; c < p.components; ++c)
            DitherComponentRows(&pass, c, &in[y], std::min(GroupRows, p.height - y), &out[y],
                                c == 0 ? DitherStoreIndex : DitherAddIndex);
    }
    return Seconds(start);
}

double DitherOnThreads(DitherJob* job)
{
    Decoded& p = *job->plain;
    std::size_t pels = static_cast<std::size_t>(p.width) * p.height;
    Bytes* planes = job->planes;
    for (int c = 0; c < 3; ++c)
        planes[c].resize(pels);
    std::vector<JSAMPROW> in = RowPointers(p.samples, static_cast<std::size_t>(p.width) * 3, p.height);
    Clock::time_point start = Clock::now();
    std::vector<std::int16_t> errors(DitherErrorEntries(p.width, 3));
    DitherPass pass;
    StartDitherPass(&pass, job->map, p.width, errors.data());
    std::vector<std::thread> threads;
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&, c] {
            std::vector<JSAMPROW> out = RowPointers(planes[c], p.width, p.height);
            DitherComponentRows(&pass, c, in.data(), p.height, out.data(), DitherStoreIndex);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < pels; ++i)
        job->indexes[i] = static_cast<std::uint8_t>(planes[0][i] + planes[1][i] + planes[2][i]);
    return Seconds(start);
}

// libjpeg decoding from memory, the rows handed to the dither beside the
// decoder as DeliverPassRows hands them, into a picture that BeginPicture
// laid out (without windows: its placements return at once). The threads
// run before the clock starts, as the worker keeps them.
double DecodeThroughStage(const Bytes& jpeg, bool grey, Bytes* indexes)
{
    Clock::time_point start = Clock::now();
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, jpeg.data(), jpeg.size());
    jpeg_read_header(&decoder, TRUE);
    viewerState.settings.paletteSetting = grey ? CmdMonoPalette : CmdPmPalette;
    SelectDecodeOptions(&decoder);
    jpeg_start_decompress(&decoder);
    BeginPicture(&decoder);
    OpenDitherRun(&decoder);
    DitherMap* map = DitherRunMap();
    SetPictureColors(&decoder, map->colorCount, map->colorRows);
    auto groupRows = static_cast<JDIMENSION>(decoder.max_v_samp_factor * DCTSIZE);
    unsigned marks = DitherStartsPass;
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPARRAY rows = ReserveDitherRows(static_cast<int>(groupRows));
        JDIMENSION count = jpeg_read_scanlines(&decoder, rows, groupRows);
        HandOverDitherRows(static_cast<int>(count), marks);
        marks = 0;
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    CloseDitherRun();
    double seconds = Seconds(start);

    // The buffer's rows are bottom-up, rowStride apart.
    std::size_t width = decoder.output_width;
    std::size_t height = decoder.output_height;
    std::size_t stride = viewerState.rowBytes;
    const std::uint8_t* pixels = viewerState.pixelArea;
    for (std::size_t y = 0; y < height; ++y)
        std::memcpy(&(*indexes)[y * width], pixels + (height - 1 - y) * stride, width);
    std::free(viewerState.imageBuffer.load());
    viewerState.imageBuffer = nullptr;
    viewerState.imagePresent = 0;
    return seconds;
}

void Check(const DitherJob& job, const Decoded& quantised, const char* what)
{
    if (job.indexes != quantised.samples) {
        std::fprintf(stderr, "orvik-bench-dither: %s differs from libjpeg\n", what);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    struct Size {
        const char* name;
        int width;
        int height;
    };
    const Size sizes[] = {{"1 MP", 1152, 864}, {"4 MP", 2304, 1728}, {"15 MP", 4480, 3360}};
    std::printf("ms per megapixel, best of %d rounds\n", rounds);
    std::printf("%-6s %-6s %6s %6s %7s %6s %7s %6s %7s %7s %7s %8s %8s %8s %8s\n", "size", "output",
                "plain", "quant", "ljquant", "ours", "bycomp", "3 thr", "stage 0", "stage 1", "stage 2",
                "ljq/ours", "quant/s2", "s2/plain", "s1/plain");
    for (const Size& size : sizes) {
        Bytes jpeg = MakePicture(size.width, size.height);
        double megapixels = size.width * static_cast<double>(size.height) / 1e6;
        for (bool grey : {false, true}) {
            Decoded plain = DecodeInMemory(jpeg, grey, false, true);
            Decoded quantised = DecodeInMemory(jpeg, grey, true, true);
            DitherMap map;
            BuildDitherMap(&map, plain.components);
            DitherJob job{&map, &plain, Bytes(static_cast<std::size_t>(plain.width) * plain.height), {}};
            double tPlain = 1e9, tQuant = 1e9, tOurs = 1e9, tByComp = 1e9, tThreads = 1e9;
            double tStage[DitherMaxStages + 1];
            std::fill(std::begin(tStage), std::end(tStage), 1e9);
            for (int round = 0; round < rounds; ++round) {
                Clock::time_point start = Clock::now();
                DecodeInMemory(jpeg, grey, false, false);
                tPlain = std::min(tPlain, Seconds(start));
                start = Clock::now();
                DecodeInMemory(jpeg, grey, true, false);
                tQuant = std::min(tQuant, Seconds(start));
                tOurs = std::min(tOurs, DitherTogether(&job));
                Check(job, quantised, "DitherRows");
                tByComp = std::min(tByComp, DitherByComponent(&job));
                Check(job, quantised, "DitherComponentRows");
                if (!grey) {
                    tThreads = std::min(tThreads, DitherOnThreads(&job));
                    Check(job, quantised, "the threads' planes");
                }
                for (int threads = 0; threads <= DitherMaxStages; ++threads) {
                    StartDitherThreads(threads);
                    tStage[threads] = std::min(tStage[threads], DecodeThroughStage(jpeg, grey, &job.indexes));
                    StopDitherThreads();
                    Check(job, quantised, "the dither beside the decoder");
                }
            }
            double perMp = 1e3 / megapixels;
            double libjpegQuantiser = tQuant - tPlain;
            char threads[16] = "-";
            if (!grey)
                std::snprintf(threads, sizeof threads, "%.2f", tThreads * perMp);
            std::printf("%-6s %-6s %6.2f %6.2f %7.2f %6.2f %7.2f %6s %7.2f %7.2f %7.2f %8.2f %8.2f %8.2f %8.2f\n",
                        size.name, grey ? "grey" : "colour", tPlain * perMp, tQuant * perMp,
                        libjpegQuantiser * perMp, tOurs * perMp, tByComp * perMp, threads, tStage[0] * perMp,
                        tStage[1] * perMp, tStage[2] * perMp, libjpegQuantiser / tOurs,
                        tQuant / tStage[2], tStage[2] / tPlain, tStage[1] / tPlain);
            std::fflush(stdout);
        }
    }
    return 0;
}
