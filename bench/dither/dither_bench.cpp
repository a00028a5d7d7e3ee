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
//   overlap   libjpeg decoding (quantisation off) on one thread while
//             DitherRows dithers the finished row groups on another, the
//             rows handed over through a ring of about a million pels.
// Every dither is checked against libjpeg's indexes. Prints the best of
// several rounds as milliseconds per megapixel and the ratios of libjpeg's
// quantiser and of the quantised decode to ours. Usage:
// orvik-bench-dither [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "bench/support/bench_jpeg.h"
#include "decode/decode_run.h"
#include "decode/dither.h"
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

// Row groups handed from the decoding thread to the dithering thread
// through a ring of rows. Each side waits only when it must and is woken
// only when it waits: the decoder once half the ring is free again, the
// dither when a group is ready. Waking a thread that sleeps can take a
// millisecond on a virtual machine, so the half ring the dither still has
// to work through then holds RingPels pels, a few milliseconds of dither.
struct Overlap {
    std::mutex lock;
    std::condition_variable changed;
    bool go = false;
    int decodedRows = 0;
    int ditheredRows = 0;
    bool done = false;
    bool decoderWaits = false;
    bool ditherWaits = false;
};

constexpr std::size_t RingPels = std::size_t{1} << 20;

// The dither thread is up and waiting before the clock starts, as a thread
// kept for every picture would be.
double DecodeAndDitherOverlapped(const Bytes& jpeg, bool grey, DitherJob* job)
{
    Overlap overlap;
    int width = job->plain->width;
    int height = job->plain->height;
    int components = job->plain->components;
    std::size_t rowBytes = static_cast<std::size_t>(width) * components;
    int ringRows = static_cast<int>(std::max<std::size_t>(RingPels / static_cast<std::size_t>(width), 4 * GroupRows));
    ringRows = (ringRows + GroupRows - 1) / GroupRows * GroupRows;
    Bytes ring(rowBytes * static_cast<std::size_t>(ringRows));
    auto ringRow = [&](int y) { return &ring[static_cast<std::size_t>(y % ringRows) * rowBytes]; };
    std::vector<JSAMPROW> out = RowPointers(job->indexes, width, height);
    std::vector<std::int16_t> errorArea(DitherErrorEntries(width, components));
    std::thread dither([&] {
        std::unique_lock<std::mutex> hold(overlap.lock);
        overlap.changed.wait(hold, [&] { return overlap.go; });
        DitherPass pass;
        StartDitherPass(&pass, job->map, width, errorArea.data());
        for (int y = 0; y < height;) {
            overlap.ditheredRows = y;
            if (overlap.decoderWaits && overlap.decodedRows - y <= ringRows / 2)
                overlap.changed.notify_all();
            if (overlap.decodedRows <= y && !overlap.done) {
                overlap.ditherWaits = true;
                overlap.changed.wait(hold, [&] { return overlap.decodedRows > y || overlap.done; });
                overlap.ditherWaits = false;
            }
            int count = std::min(GroupRows, overlap.decodedRows - y);
            if (count <= 0)
                break;
            hold.unlock();
            JSAMPROW in[GroupRows];
            for (int j = 0; j < count; ++j)
                in[j] = ringRow(y + j);
            DitherRows(&pass, in, count, &out[y]);
            y += count;
            hold.lock();
        }
    });

    Clock::time_point start = Clock::now();
    {
        std::lock_guard<std::mutex> hold(overlap.lock);
        overlap.go = true;
        overlap.changed.notify_all();
    }
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, jpeg.data(), jpeg.size());
    jpeg_read_header(&decoder, TRUE);
    viewerState.settings.paletteSetting = grey ? CmdMonoPalette : CmdPmPalette;
    SelectDecodeOptions(&decoder);
    decoder.quantize_colors = FALSE;
    jpeg_start_decompress(&decoder);
    while (decoder.output_scanline < decoder.output_height) {
        int first = static_cast<int>(decoder.output_scanline);
        {
            // The group's rows are free once the dither is past what they
            // held.
            std::unique_lock<std::mutex> hold(overlap.lock);
            if (first + GroupRows - overlap.ditheredRows > ringRows) {
                overlap.decoderWaits = true;
                overlap.changed.wait(hold, [&] { return first - overlap.ditheredRows <= ringRows / 2; });
                overlap.decoderWaits = false;
            }
        }
        JSAMPROW rows[GroupRows];
        for (int j = 0; j < GroupRows; ++j)
            rows[j] = ringRow(first + j);
        int count = static_cast<int>(jpeg_read_scanlines(&decoder, rows, GroupRows));
        std::lock_guard<std::mutex> hold(overlap.lock);
        overlap.decodedRows = first + count;
        if (overlap.ditherWaits)
            overlap.changed.notify_all();
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    {
        std::lock_guard<std::mutex> hold(overlap.lock);
        overlap.done = true;
        overlap.changed.notify_all();
    }
    dither.join();
    return Seconds(start);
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
    std::printf("%-6s %-6s %7s %7s %8s %7s %8s %7s %8s %10s %10s %10s\n", "size", "output", "plain", "quant",
                "lj quant", "ours", "by comp", "3 thr", "overlap", "lj q/ours", "quant/ovl", "ovl/plain");
    for (const Size& size : sizes) {
        Bytes jpeg = MakePicture(size.width, size.height);
        double megapixels = size.width * static_cast<double>(size.height) / 1e6;
        for (bool grey : {false, true}) {
            Decoded plain = DecodeInMemory(jpeg, grey, false, true);
            Decoded quantised = DecodeInMemory(jpeg, grey, true, true);
            DitherMap map;
            BuildDitherMap(&map, plain.components);
            DitherJob job{&map, &plain, Bytes(static_cast<std::size_t>(plain.width) * plain.height), {}};
            double tPlain = 1e9, tQuant = 1e9, tOurs = 1e9, tByComp = 1e9, tThreads = 1e9, tOverlap = 1e9;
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
                tOverlap = std::min(tOverlap, DecodeAndDitherOverlapped(jpeg, grey, &job));
                Check(job, quantised, "the overlapped dither");
            }
            double perMp = 1e3 / megapixels;
            double libjpegQuantiser = tQuant - tPlain;
            char threads[16] = "-";
            if (!grey)
                std::snprintf(threads, sizeof threads, "%.2f", tThreads * perMp);
            std::printf("%-6s %-6s %7.2f %7.2f %8.2f %7.2f %8.2f %7s %8.2f %10.2f %10.2f %10.2f\n", size.name,
                        grey ? "grey" : "colour", tPlain * perMp, tQuant * perMp, libjpegQuantiser * perMp,
                        tOurs * perMp, tByComp * perMp, threads, tOverlap * perMp, libjpegQuantiser / tOurs,
                        tQuant / tOverlap, tOverlap / tPlain);
            std::fflush(stdout);
        }
    }
    return 0;
}
