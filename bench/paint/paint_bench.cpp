// Paint benchmark. Paints an 8-bit picture of 5120 x 2880 and, as the
// reference, one of 1280 x 720, each stretched over the same 1280 x 720
// client the way the viewer paints (bitmap from the header, palette and
// bottom-up rows, stretched draw, bitmap deleted), alternating the two, and
// prints the median time of one paint of each and their ratio. The cost of a
// paint should follow the client's pels, not the picture's: the ratio should
// stay at or below 1.5. Runs on Qt's offscreen platform unless
// QT_QPA_PLATFORM says otherwise. Usage: orvik-bench-paint [paints]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <QCoreApplication>
#include <QWidget>

#include "platform/pm.h"
#include "platform/win_state.h"

namespace {

const BYTE* currentPicture = nullptr;
HPS paintSpace = 0;

std::vector<BYTE> MakePicture(int width, int height, unsigned seed)
{
    std::vector<BYTE> buffer(1088 + static_cast<size_t>(width) * static_cast<size_t>(height));
    BITMAPINFOHEADER2 header{};
    header.cbFix = 64;
    header.cx = static_cast<ULONG>(width);
    header.cy = static_cast<ULONG>(height);
    header.cPlanes = 1;
    header.cBitCount = 8;
    std::memcpy(buffer.data(), &header, sizeof header);
    std::mt19937 random(seed);
    for (size_t i = 64; i < buffer.size(); ++i)
        buffer[i] = static_cast<BYTE>(random());
    return buffer;
}

// The benchmark's window procedure. Called by the platform on the window
// thread; paints currentPicture stretched over the client like the viewer.
MRESULT BenchProcedure(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    switch (message) {
    case WM_CREATE: {
        SIZEL page{0, 0};
        paintSpace = GpiCreatePS(0, WinOpenWindowDC(window), &page,
                                 PU_PELS | GPIF_DEFAULT | GPIT_MICRO | GPIA_ASSOC);
        return 0;
    }
    case WM_DESTROY:
        GpiDestroyPS(paintSpace);
        return 0;
    case WM_ERASEBACKGROUND:
        return FALSE;
    case WM_PAINT: {
        HPS space = WinBeginPaint(window, paintSpace, nullptr);
        RECTL whole;
        WinQueryWindowRect(window, &whole);
        if (currentPicture != nullptr) {
            auto* header = reinterpret_cast<const BITMAPINFOHEADER2*>(currentPicture);
            HBITMAP bitmap = GpiCreateBitmap(space, header, CBM_INIT, currentPicture + 1088,
                                             reinterpret_cast<const BITMAPINFO2*>(currentPicture));
            WinDrawBitmap(space, bitmap, nullptr, &whole, CLR_BACKGROUND, CLR_BACKGROUND, DBM_STRETCH);
            GpiSetBitmap(space, 0);
            GpiDeleteBitmap(bitmap);
        } else {
            WinFillRect(space, &whole, CLR_BLACK);
        }
        WinEndPaint(space);
        return 0;
    }
    default:
        return WinDefWindowProc(window, message, mp1, mp2);
    }
}

double PaintMilliseconds(QWidget* client, const std::vector<BYTE>& picture)
{
    currentPicture = picture.data();
    auto start = std::chrono::steady_clock::now();
    client->repaint();
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    int paints = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    HAB anchor = WinInitialize(0);
    HMQ queue = WinCreateMsgQueue(anchor, 0);
    WinRegisterClass(anchor, "BenchWin", BenchProcedure, CS_SIZEREDRAW, 0);
    ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON;
    HWND client = 0;
    HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "BenchWin", "paint", 0, 0, 256, &client);
    RECTL rectangle{0, 0, 1280, 720};
    WinCalcFrameRect(frame, &rectangle, FALSE);
    WinSetWindowPos(frame, HWND_TOP, 0, 0, rectangle.xRight - rectangle.xLeft,
                    rectangle.yTop - rectangle.yBottom, SWP_SHOW | SWP_MOVE | SWP_SIZE);
    QCoreApplication::processEvents();
    QWidget* clientWidget = WindowWidget(client);
    RECTL clientRect;
    WinQueryWindowRect(client, &clientRect);

    std::vector<BYTE> small = MakePicture(1280, 720, 1);
    std::vector<BYTE> large = MakePicture(5120, 2880, 2);
    for (int i = 0; i < 3; ++i) {
        PaintMilliseconds(clientWidget, small);
        PaintMilliseconds(clientWidget, large);
    }
    std::vector<double> smallTimes, largeTimes;
    for (int i = 0; i < paints; ++i) {
        smallTimes.push_back(PaintMilliseconds(clientWidget, small));
        largeTimes.push_back(PaintMilliseconds(clientWidget, large));
    }
    double smallMedian = Median(smallTimes);
    double largeMedian = Median(largeTimes);
    double ratio = largeMedian / smallMedian;
    std::printf("client %ldx%ld, %d paints each, median of one paint:\n",
                static_cast<long>(clientRect.xRight), static_cast<long>(clientRect.yTop), paints);
    std::printf("  picture 1280x720  (reference): %8.3f ms\n", smallMedian);
    std::printf("  picture 5120x2880            : %8.3f ms\n", largeMedian);
    std::printf("  ratio 5120x2880 / 1280x720   : %8.3f (limit 1.5: %s)\n", ratio,
                ratio <= 1.5 ? "within" : "over");

    currentPicture = nullptr;
    WinDestroyWindow(frame);
    WinDestroyMsgQueue(queue);
    WinTerminate(anchor);
    return 0;
}
