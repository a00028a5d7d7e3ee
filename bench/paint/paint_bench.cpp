// Paint benchmark. Paints through the viewer's own window procedure and
// bitmap sink, once on Qt's offscreen platform and once on a real X server
// (an Xvfb of its own, 1920x1080x24), each in a child process of its own,
// and prints for each:
//   full     one paint of the whole 1280 x 720 client (a repaint of the
//            widget, flushed to the screen) for a 5120 x 2880 picture and,
//            as the reference, a 1280 x 720 one: the cost of a paint should
//            follow the client's pels, not the picture's (ratio <= 1.5);
//   band     the window thread's processor time for what one repaint request
//            of the sink costs after one new band of 16 rows of the 5120 x
//            2880 picture, against a request for the whole client measured
//            the same way, each band and whole request in turn (goal: ratio
//            <= 0.1);
//   picture  the whole 5120 x 2880 picture handed to the sink by a worker
//            thread in groups of 16 rows at about a decoder's pace, with a
//            repaint request after every group as the 1 KiB elements of a
//            real transfer give, then the final repaint: the requests, the
//            paints they caused, the window thread's processor time and how
//            long the worker spent inside the sink.
// Usage: orvik-bench-paint [paints]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

#include "bench/support/bench_process.h"
#include "decode/bitmap_sink.h"
#include "decode/decode_worker.h"
#include "platform/pm.h"
#include "platform/win_state.h"
#include "shell/viewer_window.h"
#include "viewer/viewer_state.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ClientWidth = 1280;
constexpr int ClientHeight = 720;
constexpr int ScreenWidth = 1920;
constexpr int ScreenHeight = 1080;
constexpr int BandRows = 16;
// What decoding 16 rows of a 5120-pel-wide picture takes, about: the
// worker's pace in the picture run.
constexpr auto GroupDecodeTime = std::chrono::microseconds(2200);

std::atomic<int> paintCount{0};
// Window thread: processor time spent in the viewer's WM_PAINT handling.
double paintHandlerSeconds = 0;

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The benchmark's window procedure. Called by the platform on the window
// thread for every message of the client; counts the paints, times their
// handling and leaves everything to the viewer's own procedure.
MRESULT BenchProcedure(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    if (message != WM_PAINT)
        return ViewerWindowProc(window, message, mp1, mp2);
    ++paintCount;
    double start = ThreadCpuSeconds();
    MRESULT result = ViewerWindowProc(window, message, mp1, mp2);
    paintHandlerSeconds += ThreadCpuSeconds() - start;
    return result;
}

// Qt's messages, but not the offscreen platform's note that it cannot raise
// a window, which every activating placement gives.
void FilterQtMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (!text.contains(QStringLiteral("does not support raise")))
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A decoder context that carries what the sink reads: the output size and
// the sample precision; RGB output.
struct FakeDecoder {
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors{};

    FakeDecoder(int width, int height)
    {
        decoder.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&decoder);
        decoder.output_width = static_cast<JDIMENSION>(width);
        decoder.output_height = static_cast<JDIMENSION>(height);
        decoder.data_precision = 8;
        decoder.out_color_space = JCS_RGB;
    }
    ~FakeDecoder() { jpeg_destroy_decompress(&decoder); }
    FakeDecoder(const FakeDecoder&) = delete;
    FakeDecoder& operator=(const FakeDecoder&) = delete;
};

// Rows of random palette indexes, made once and handed to the sink again
// and again.
struct RowSource {
    std::vector<JSAMPLE> bytes;
    std::vector<JSAMPROW> rows;

    RowSource(int width, int count, unsigned seed) : bytes(static_cast<size_t>(width) * count), rows(count)
    {
        std::mt19937 random(seed);
        for (JSAMPLE& byte : bytes)
            byte = static_cast<JSAMPLE>(random());
        for (int i = 0; i < count; ++i)
            rows[static_cast<size_t>(i)] = bytes.data() + static_cast<size_t>(width) * i;
    }
};

// The sink's start of a picture and its palette: a grey ramp.
void StartPicture(FakeDecoder& fake)
{
    ClearPicture();
    BeginPicture(&fake.decoder);
    std::vector<JSAMPLE> levels(256);
    for (int i = 0; i < 256; ++i)
        levels[static_cast<size_t>(i)] = static_cast<JSAMPLE>(i);
    JSAMPROW map[3] = {levels.data(), levels.data(), levels.data()};
    SetPictureColors(&fake.decoder, 256, map);
}

// One group of rows through the sink; with requestRepaint the pace says
// "repaint" at its end.
void PutGroup(FakeDecoder& fake, RowSource& source, int rows, bool requestRepaint)
{
    if (requestRepaint)
        viewerState.blockCounter = 99;
    PutPictureRows(&fake.decoder, rows, source.rows.data());
}

// Runs the window thread's events until the paint count passes before,
// then once more, so that the paint is flushed.
void PumpUntilPainted(int before)
{
    while (paintCount.load() <= before)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
}

// Runs the window thread's events until nothing has been painted for a
// while: the window shows what it was asked to.
void Settle()
{
    for (int quiet = 0; quiet < 5;) {
        int before = paintCount.load();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCoreApplication::processEvents();
        quiet = paintCount.load() == before ? quiet + 1 : 0;
    }
}

void ShowClient(HWND frame, HWND client)
{
    RECTL rectangle{0, 0, ClientWidth, ClientHeight};
    WinCalcFrameRect(frame, &rectangle, FALSE);
    WinSetWindowPos(frame, HWND_TOP, 0, 0, rectangle.xRight - rectangle.xLeft,
                    rectangle.yTop - rectangle.yBottom, SWP_SHOW | SWP_MOVE | SWP_SIZE);
    Settle();
    RECTL whole;
    WinQueryWindowRect(client, &whole);
    if (whole.xRight != ClientWidth || whole.yTop != ClientHeight) {
        std::fprintf(stderr, "orvik-bench-paint: the client is %ldx%ld, not %dx%d\n",
                     static_cast<long>(whole.xRight), static_cast<long>(whole.yTop), ClientWidth, ClientHeight);
        std::exit(1);
    }
}

// Wall time of one whole repaint of the client, painted and flushed.
double RepaintMilliseconds(QWidget* widget)
{
    auto start = Clock::now();
    widget->repaint();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One platform's run, in its own process.
int RunOnPlatform(const char* platform, int paints)
{
    qInstallMessageHandler(FilterQtMessages);
    HAB anchor = WinInitialize(0);
    HMQ queue = WinCreateMsgQueue(anchor, 0);
    viewerState.windowAnchor = anchor;
    viewerState.settings.paletteSetting = CmdPmPalette;
    viewerState.settings.refreshSetting = CmdRefreshNormal;
    std::strcpy(viewerState.fileBaseName, "bench");
    WinRegisterClass(anchor, "JpgWin", BenchProcedure, CS_SIZEREDRAW, 0);
    ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON;
    HWND client = 0;
    HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "JpgWin", "", 0, 0, 256, &client);
    viewerState.frameWindow = frame;
    viewerState.clientWindow = client;
    QWidget* widget = WindowWidget(client);

    // Full paints: the small picture, then the large one.
    FakeDecoder small(ClientWidth, ClientHeight);
    RowSource smallRows(ClientWidth, ClientHeight, 1);
    StartPicture(small);
    PutGroup(small, smallRows, ClientHeight, true);
    ShowClient(frame, client);
    std::vector<double> smallTimes;
    for (int i = 0; i < paints + 3; ++i)
        smallTimes.push_back(RepaintMilliseconds(widget));
    smallTimes.erase(smallTimes.begin(), smallTimes.begin() + 3);

    FakeDecoder large(5120, 2880);
    RowSource largeRows(5120, BandRows, 2);
    StartPicture(large);
    ShowClient(frame, client);  // the placement fitted the window to the screen
    // The first group of a picture; then band after band, each followed by
    // a request for the whole client, every one measured the same way.
    PutGroup(large, largeRows, BandRows, true);
    Settle();
    std::vector<double> bandCpu, wholeCpu, bandHandler, wholeHandler;
    for (int row = BandRows; row < 2880; row += BandRows) {
        int before = paintCount.load();
        PutGroup(large, largeRows, BandRows, false);
        double start = ThreadCpuSeconds();
        double handlerStart = paintHandlerSeconds;
        viewerState.blockCounter = 99;
        PutPictureRows(&large.decoder, 0, largeRows.rows.data());
        PumpUntilPainted(before);
        bandCpu.push_back(ThreadCpuSeconds() - start);
        bandHandler.push_back(paintHandlerSeconds - handlerStart);

        before = paintCount.load();
        start = ThreadCpuSeconds();
        handlerStart = paintHandlerSeconds;
        WinInvalidateRect(client, nullptr, FALSE);
        PumpUntilPainted(before);
        wholeCpu.push_back(ThreadCpuSeconds() - start);
        wholeHandler.push_back(paintHandlerSeconds - handlerStart);
    }
    std::vector<double> largeTimes;
    for (int i = 0; i < paints; ++i) {
        largeTimes.push_back(RepaintMilliseconds(widget));
    }

    double smallMedian = Median(smallTimes);
    double largeMedian = Median(largeTimes);
    double fullRatio = largeMedian / smallMedian;
    double bandMedian = Median(bandCpu) * 1e3;
    double wholeMedian = Median(wholeCpu) * 1e3;
    double bandRatio = bandMedian / wholeMedian;
    std::printf("%s: client %dx%d\n", platform, ClientWidth, ClientHeight);
    std::printf("  full paint, median of %d:  1280x720 %7.3f ms   5120x2880 %7.3f ms   ratio %6.3f (limit 1.5: %s)\n",
                paints, smallMedian, largeMedian, fullRatio, fullRatio <= 1.5 ? "within" : "over");
    std::printf("  request, window thread cpu, median of %zu:  band of %d rows %7.3f ms   whole client %7.3f ms\n"
                "    ratio %6.3f (goal 0.1: %s); of that in WM_PAINT: band %.3f ms, whole %.3f ms\n",
                bandCpu.size(), BandRows, bandMedian, wholeMedian, bandRatio, bandRatio <= 0.1 ? "met" : "missed",
                Median(bandHandler) * 1e3, Median(wholeHandler) * 1e3);

    // A whole picture from a worker at a decoder's pace.
    FakeDecoder picture(5120, 2880);
    std::atomic<bool> done{false};
    int requests = 0;
    double sinkSeconds = 0, longestSink = 0, runSeconds = 0;
    int paintsBefore = paintCount.load();
    double cpuStart = ThreadCpuSeconds();
    std::thread worker([&] {
        HAB workerAnchor = WinInitialize(0);
        HMQ workerQueue = WinCreateMsgQueue(workerAnchor, 0);
        auto runStart = Clock::now();
        StartPicture(picture);
        for (int row = 0; row < 2880; row += BandRows) {
            auto until = Clock::now() + GroupDecodeTime;
            while (Clock::now() < until) {
            }
            auto start = Clock::now();
            PutGroup(picture, largeRows, BandRows, true);
            double spent = std::chrono::duration<double>(Clock::now() - start).count();
            sinkSeconds += spent;
            longestSink = std::max(longestSink, spent);
            ++requests;
        }
        WinInvalidateRect(viewerState.clientWindow, nullptr, FALSE);
        runSeconds = std::chrono::duration<double>(Clock::now() - runStart).count();
        WinDestroyMsgQueue(workerQueue);
        WinTerminate(workerAnchor);
        done = true;
    });
    {
        // Wakes the wait below now and then, so that it sees the worker end.
        QTimer tick;
        tick.start(5);
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    worker.join();
    Settle();
    double pictureCpu = ThreadCpuSeconds() - cpuStart;
    int picturePaints = paintCount.load() - paintsBefore;
    std::printf("  picture 5120x2880 from a worker, a group of %d rows every %.1f ms:\n", BandRows,
                std::chrono::duration<double, std::milli>(GroupDecodeTime).count());
    std::printf("    %d requests and the final one: %d paints (%.0f a second), window thread cpu %.1f ms\n",
                requests, picturePaints, picturePaints / runSeconds, pictureCpu * 1e3);
    std::printf("    worker: %.1f ms run, %.2f ms inside the sink (longest call %.3f ms)\n", runSeconds * 1e3,
                sinkSeconds * 1e3, longestSink * 1e3);

    ClearPicture();
    WinDestroyWindow(frame);
    WinDestroyMsgQueue(queue);
    WinTerminate(anchor);
    return 0;
}

// Runs this program again for one platform, with the given environment.
int RunChild(const char* self, const char* platform, int paints)
{
    std::fflush(stdout);
    pid_t child = Spawn({self, "--run", platform, std::to_string(paints)});
    if (child < 0)
        return 1;
    return WaitExit(child);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--run") == 0)
        return RunOnPlatform(argv[2], std::max(1, std::atoi(argv[3])));
    int paints = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;

    char pattern[] = "/tmp/orvik-bench-paint-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    std::string dir = pattern;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    // The offscreen platform gets a screen of the X server's size, so that
    // the sink's placement fits the window the same way on both.
    std::string config = dir + "/screen.json";
    std::ofstream(config) << "{\"screens\": [{\"name\": \"Bench\", \"x\": 0, \"y\": 0, \"width\": " << ScreenWidth
                          << ", \"height\": " << ScreenHeight
                          << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    int failed = RunChild(argv[0], "offscreen", paints);

    Xvfb xvfb = StartXvfb(std::to_string(ScreenWidth) + "x" + std::to_string(ScreenHeight) + "x24", dir + "/xvfb.log");
    if (xvfb.display.empty()) {
        std::fprintf(stderr, "orvik-bench-paint: %s\n", xvfb.failure.c_str());
        return 1;
    }
    setenv("DISPLAY", xvfb.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    failed |= RunChild(argv[0], ("Xvfb " + std::to_string(ScreenWidth) + "x" + std::to_string(ScreenHeight)).c_str(),
                       paints);
    kill(xvfb.pid, SIGTERM);
    WaitExit(xvfb.pid);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return failed != 0 ? 1 : 0;
}
