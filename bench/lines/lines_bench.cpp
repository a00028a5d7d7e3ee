// Slow-line benchmark: what a picture costs the viewer when it arrives over
// a slow line, and how soon a progressive picture shows. It starts its own
// Xvfb (1920x1080x24) and orvik-view on it (the palette chosen in the
// viewer's profile) and sends photo-like pictures (bench_photo.h) from this
// process through the sender core, in 1 KiB data elements, at full speed,
// at 200 KiB/s and at 20 KiB/s: 4 MP baseline and progressive at all three,
// 15 MP progressive at full speed and 200 KiB/s. Sending from this process
// tells when each byte went into the viewer's socket; the viewer's window
// is watched from outside (bench_screen.h).
//
// Figures per picture and rate, min and median of the rounds (the rates in
// turn in every round):
//   cpu      the viewer's processor time (all its threads) from the send's
//            start until it is idle again, and its ratio to full speed's;
//   coarse   for a progressive file: from the moment the last byte of its
//            first scan was sent to the first look that shows a whole
//            picture (its last rows drawn, not black and not the picture
//            before), against one display frame plus a plain decode's
//            output pass over that scan;
//   tail     from the moment the last byte was sent to the first look that
//            shows the final picture, against a plain decode's final
//            output pass (a progressive file; for a baseline one, against
//            the whole plain decode).
// The plain decodes are libjpeg on the file in memory in this process (RGB,
// no quantising, best of PassRepeats), the final pass of a progressive file
// without block smoothing as the viewer's final pass, the coarse one with
// it as the viewer's interim passes.
//
// Usage: orvik-bench-lines [--rounds N] [--palette colour|grey|true] [--slow 0|1] [--cases LIST]
//                          [--viewer PATH]
//   --rounds   rounds per figure (default 5)
//   --palette  the viewer's palette (default colour); true is the true-colour
//              setting, skipped with a message by a viewer whose title does
//              not show 16777216 colours
//   --slow     0 leaves out the 20 KiB/s sends (over a minute each)
//   --cases    comma list of b4, p4, p15 (4 MP baseline, 4 MP progressive,
//              15 MP progressive; default all)
//   --viewer   another build of the viewer
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "bench/support/bench_photo.h"
#include "bench/support/bench_process.h"
#include "bench/support/bench_screen.h"
#include "bench/support/bench_viewer.h"
#include "sender/send_core.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

std::string viewerProgram = ORVIK_BINARY_DIR "/orvik-view";

const char* const ScreenSize = "1920x1080x24";
constexpr std::uint64_t LineBlock = 1024;
constexpr double DisplayFrame = 1.0 / 60;
constexpr int PassRepeats = 5;
// Time limits: the send at its rate, twice over, and this much more.
constexpr double SendSlack = 60;


[[noreturn]] void Fail(const std::string& message) { FailBenchmark("orvik-bench-lines", message); }

// The file in memory as the sender core's source; each read is one block,
// and the time of every read is kept: a read follows at once on the block
// before it going into the socket.
struct TimedSource {
    SendSource source;
    const Bytes* bytes = nullptr;
    std::size_t position = 0;
    std::vector<std::pair<std::size_t, Clock::time_point>> reads;  // position before the read, when
};

std::int64_t ReadTimed(SendSource* source, std::uint8_t* buffer, std::size_t count, int*)
{
    auto* timed = static_cast<TimedSource*>(source->context);
    timed->reads.emplace_back(timed->position, Clock::now());
    std::size_t take = std::min(count, timed->bytes->size() - timed->position);
    std::memcpy(buffer, timed->bytes->data() + timed->position, take);
    timed->position += take;
    return static_cast<std::int64_t>(take);
}

// When the byte at offset went into the socket: the first read after the
// block that held it.
Clock::time_point SentAt(const TimedSource& timed, std::size_t offset)
{
    for (const auto& [position, at] : timed.reads)
        if (position > offset)
            return at;
    return timed.reads.back().second;
}

struct LineSend {
    double cpu = 0;
    double coarse = -1;  // the first scan sent to a whole picture on the screen
    double tail = 0;     // the last byte sent to the final picture
};

// Sends jpeg as name at bytesPerSecond (0: full speed) and watches the
// viewer's window until it has settled.
LineSend SendOnLine(ScreenWatch& screen, pid_t viewer, pid_t watched, const std::string& name, const Bytes& jpeg,
                    std::uint64_t bytesPerSecond, bool progressive)
{
    TimedSource timed;
    timed.bytes = &jpeg;
    timed.source.read = ReadTimed;
    timed.source.total = jpeg.size();
    timed.source.context = &timed;
    timed.reads.reserve(jpeg.size() / LineBlock + 4);
    xcb_window_t window = FindProgramWindow(screen, viewer, "");
    ScreenLook before = LookAtWindow(screen, window);

    double cpuBefore = ProcessCpu(viewer);
    std::atomic<bool> done{false};
    bool sent = false;
    std::thread sender([&] {
        SenderOptions options;
        options.program = "orvik-bench-lines";
        options.blockBytes = LineBlock;
        options.bytesPerSecond = bytesPerSecond;
        options.window = static_cast<std::uint32_t>(watched);
        options.waitForVerdicts = false;
        SenderSession session;
        if (OpenSenderSession(&session, options) == NO_ERROR) {
            sent = SendSessionFile(&session, name, &timed.source);
            SenderResult result = FinishSenderSession(&session);
            sent = sent && !result.viewerGone && !result.notShownWhole;
        }
        done = true;
    });
    double limit = (bytesPerSecond > 0 ? 2.0 * static_cast<double>(jpeg.size()) / static_cast<double>(bytesPerSecond)
                                       : 0.0) + SendSlack;
    WatchRecord record = WatchUntilSettled(screen, viewer, "", [&] { return done.load(); }, limit);
    sender.join();
    LineSend result;
    result.cpu = ProcessCpu(viewer) - cpuBefore;
    if (!sent || timed.reads.empty())
        Fail("the viewer did not take " + name);
    if (!record.settled)
        Fail("the viewer's window did not settle");
    Clock::time_point lastByte = SentAt(timed, jpeg.size() - 1);
    TraceLine(timed.reads.front().second, "sender: first block of " + name);
    TraceLine(lastByte, "sender: last byte sent");
    if (progressive)
        TraceLine(SentAt(timed, FirstScanEnd(jpeg) - 1), "sender: first scan sent");
    result.tail = SecondsBetween(lastByte, record.looks[static_cast<std::size_t>(record.finalIndex())].at);
    if (progressive) {
        Clock::time_point firstScan = SentAt(timed, FirstScanEnd(jpeg) - 1);
        for (const ScreenLook& look : record.looks) {
            if (look.seen && !look.bottomDark && look.bottom != before.bottom) {
                result.coarse = SecondsBetween(firstScan, look.at);
                break;
            }
        }
    }
    return result;
}

// Plain libjpeg decodes of jpeg in memory, best of PassRepeats: the output
// pass over the first scan (with block smoothing) and the final output pass
// (without) of a progressive file; the whole decode of a baseline one as
// its final figure.
struct PlainPasses {
    double firstScan = 0;
    double final = 0;
};

double TimeOutputPass(j_decompress_ptr decoder, int scan, bool smoothing)
{
    decoder->do_block_smoothing = smoothing ? TRUE : FALSE;
    Clock::time_point start = Clock::now();
    jpeg_start_output(decoder, scan);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(decoder->output_width) * decoder->output_components);
    JSAMPROW rows[1] = {row.data()};
    while (decoder->output_scanline < decoder->output_height)
        jpeg_read_scanlines(decoder, rows, 1);
    jpeg_finish_output(decoder);
    return SecondsBetween(start, Clock::now());
}

PlainPasses MeasurePlainPasses(const Bytes& jpeg, bool progressive)
{
    PlainPasses best{1e9, 1e9};
    for (int repeat = 0; repeat < PassRepeats; ++repeat) {
        jpeg_decompress_struct decoder;
        jpeg_error_mgr errors;
        decoder.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&decoder);
        jpeg_mem_src(&decoder, jpeg.data(), jpeg.size());
        Clock::time_point start = Clock::now();
        jpeg_read_header(&decoder, TRUE);
        decoder.out_color_space = JCS_RGB;
        decoder.do_block_smoothing = FALSE;
        if (!progressive) {
            jpeg_start_decompress(&decoder);
            std::vector<JSAMPLE> row(static_cast<std::size_t>(decoder.output_width) * 3);
            JSAMPROW rows[1] = {row.data()};
            while (decoder.output_scanline < decoder.output_height)
                jpeg_read_scanlines(&decoder, rows, 1);
            jpeg_finish_decompress(&decoder);
            best.final = std::min(best.final, SecondsBetween(start, Clock::now()));
        } else {
            decoder.buffered_image = TRUE;
            jpeg_start_decompress(&decoder);
            while (decoder.input_scan_number < 2 && jpeg_consume_input(&decoder) != JPEG_REACHED_EOI) {
            }
            best.firstScan = std::min(best.firstScan, TimeOutputPass(&decoder, 1, true));
            while (jpeg_consume_input(&decoder) != JPEG_REACHED_EOI) {
            }
            best.final = std::min(best.final, TimeOutputPass(&decoder, decoder.input_scan_number, false));
            jpeg_finish_decompress(&decoder);
        }
        jpeg_destroy_decompress(&decoder);
    }
    return best;
}

struct LineCase {
    const char* key;
    const char* name;
    PhotoSize size;
    bool progressive;
    bool slowest;  // also at 20 KiB/s
    Bytes files[2];
    PlainPasses plain;
};

constexpr std::uint64_t Rates[] = {0, 200 * 1024, 20 * 1024};
const char* const RateNames[] = {"full", "200K", "20K"};

struct CaseFigures {
    Runs cpu[3], coarse[3], tail[3];
};

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: orvik-bench-lines [--rounds N] [--palette colour|grey|true] [--slow 0|1]\n"
                         "                         [--cases b4,p4,p15] [--viewer PATH]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    bool slow = true;
    std::string wanted = "b4,p4,p15";
    const Palette* palette = PaletteNamed("colour");
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            Usage();
        std::string value = argv[++i];
        if (option == "--rounds")
            rounds = std::max(1, std::atoi(value.c_str()));
        else if (option == "--palette" && PaletteNamed(value) != nullptr)
            palette = PaletteNamed(value);
        else if (option == "--slow")
            slow = value != "0";
        else if (option == "--cases")
            wanted = "," + value + ",";
        else if (option == "--viewer")
            viewerProgram = value;
        else
            Usage();
    }
    // A sender that finds the viewer gone gets no SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    ScreenWatch screen;
    WatchedScreen stage = SetUpWatchedScreen("orvik-bench-lines", *palette, ScreenSize, screen);
    const std::string& dir = stage.dir;
    std::string runtime = dir + "/runtime";
    pid_t watched = Spawn({"sleep", "100000"});
    if (watched < 0)
        Fail("cannot start sleep");
    benchChildren.push_back(watched);
    pid_t viewer = Spawn({viewerProgram});
    if (viewer < 0)
        Fail("cannot start " + viewerProgram);
    benchChildren.push_back(viewer);
    if (!WaitForViewerQueue(runtime, viewer))
        Fail("orvik-view did not create its queue");

    std::printf("orvik-bench-lines: screen %s, palette %s, %d rounds, 1 KiB elements, figures min/median;\n%s\n",
                ScreenSize, palette->name, rounds, MachineLoad().c_str());
    LineCase all[] = {
        {"b4", "4 MP baseline", Photo4Mp, false, true, {}, {}},
        {"p4", "4 MP progressive", Photo4Mp, true, true, {}, {}},
        {"p15", "15 MP progressive", Photo15Mp, true, false, {}, {}},
    };
    std::vector<LineCase> cases;
    for (LineCase& c : all)
        if (("," + wanted + ",").find("," + std::string(c.key) + ",") != std::string::npos)
            cases.push_back(std::move(c));
    if (cases.empty())
        Usage();
    for (LineCase& c : cases) {
        for (std::uint32_t seed = 1; seed <= 2; ++seed)
            c.files[seed - 1] = MakePhoto(c.size.width, c.size.height, seed, c.progressive);
        c.plain = MeasurePlainPasses(c.files[0], c.progressive);
        const Bytes& file = c.files[0];
        std::printf("  %-18s %5dx%-5d %9zu bytes, %.2f bits per pel", c.name, c.size.width, c.size.height,
                    file.size(), BitsPerPel(file.size(), c.size.width, c.size.height));
        if (c.progressive)
            std::printf(", first scan %zu bytes; plain passes: first scan %.1f ms, final %.1f ms\n",
                        FirstScanEnd(file), c.plain.firstScan * 1e3, c.plain.final * 1e3);
        else
            std::printf("; plain decode %.1f ms\n", c.plain.final * 1e3);
    }
    std::fflush(stdout);

    // The palette: the first picture's title shows its colours.
    SendOnLine(screen, viewer, watched, "check.jpg", cases[0].files[1], 0, cases[0].progressive);
    std::string title = WindowTitle(screen, FindProgramWindow(screen, viewer, ""));
    if (title.find(std::string(palette->titleColours) + " ") == std::string::npos) {
        std::printf("palette %s skipped: the viewer's title \"%s\" does not show %s colours\n", palette->name,
                    title.c_str(), palette->titleColours + 1);
    } else {
        std::vector<CaseFigures> figures(cases.size());
        int sends = 0;
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t c = 0; c < cases.size(); ++c) {
                for (int r = 0; r < 3; ++r) {
                    if (r == 2 && (!slow || !cases[c].slowest))
                        continue;
                    int which = sends++ % 2;
                    std::string name = "photo-" + std::to_string(c) + "-" + std::to_string(which) + ".jpg";
                    LineSend one = SendOnLine(screen, viewer, watched, name, cases[c].files[which], Rates[r],
                                              cases[c].progressive);
                    figures[c].cpu[r].add(one.cpu);
                    figures[c].tail[r].add(one.tail);
                    if (one.coarse >= 0)
                        figures[c].coarse[r].add(one.coarse);
                }
            }
            std::fprintf(stderr, "orvik-bench-lines: round %d done\n", round + 1);
        }

        std::printf("\nthe viewer's processor time per picture, ms, and its ratio to full speed's\n");
        std::printf("  %-18s %15s %15s %11s %15s %11s\n", "file", "full", "200K", "200K/full", "20K", "20K/full");
        for (std::size_t c = 0; c < cases.size(); ++c) {
            const CaseFigures& f = figures[c];
            std::printf("  %-18s %15s %15s %11s %15s %11s\n", cases[c].name, MinMedian(f.cpu[0], 1e3, 15).c_str(),
                        MinMedian(f.cpu[1], 1e3, 15).c_str(), RatioMinMedian(f.cpu[1], f.cpu[0], 11).c_str(),
                        MinMedian(f.cpu[2], 1e3, 15).c_str(), RatioMinMedian(f.cpu[2], f.cpu[0], 11).c_str());
        }
        std::printf("goals: 20K/full <= 1.3 for baseline files, <= 2 for progressive ones\n");

        std::printf("\nprogressive: first scan sent to a whole coarse picture on the screen, ms, against one\n"
                    "frame (%.1f ms) plus the plain pass over that scan; last byte sent to the final picture,\n"
                    "ms, against the plain final pass (baseline: the plain decode)\n",
                    DisplayFrame * 1e3);
        std::printf("  %-18s %5s %15s %11s %15s %11s\n", "file", "rate", "coarse", "/frame+pass", "tail",
                    "/plain pass");
        for (std::size_t c = 0; c < cases.size(); ++c) {
            const CaseFigures& f = figures[c];
            Runs coarseReference, tailReference;
            coarseReference.add(DisplayFrame + cases[c].plain.firstScan);
            tailReference.add(cases[c].plain.final);
            for (int r = 0; r < 3; ++r) {
                if (f.tail[r].empty())
                    continue;
                std::printf("  %-18s %5s %15s %11s %15s %11s\n", cases[c].name, RateNames[r],
                            MinMedian(f.coarse[r], 1e3, 15).c_str(),
                            RatioMinMedian(f.coarse[r], coarseReference, 11).c_str(),
                            MinMedian(f.tail[r], 1e3, 15).c_str(), RatioMinMedian(f.tail[r], tailReference, 11).c_str());
            }
        }
        std::printf("goals: coarse/frame+pass <= 1; tail/plain pass <= 1.2\n%s\n", LookIntervals().c_str());
    }
    // The end of the sender's window closes the viewer.
    kill(watched, SIGTERM);
    WaitExit(watched);
    bool viewerEnded = false;
    for (int i = 0; i < 100 && !viewerEnded; ++i) {
        int status = 0;
        viewerEnded = waitpid(viewer, &status, WNOHANG) == viewer;
        if (!viewerEnded)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!viewerEnded) {
        std::fprintf(stderr, "orvik-bench-lines: the viewer did not close after its sender's process ended\n");
        kill(viewer, SIGKILL);
        WaitExit(viewer);
    }
    CloseScreenWatch(screen);
    kill(stage.xvfb, SIGTERM);
    WaitExit(stage.xvfb);
    std::filesystem::remove_all(dir);
    return 0;
}
