// STUB until the window procedure lands: paints the picture or black,
// keeps the zoom title, watches the sender, closes on WM_CLOSE.
#include "shell/viewer_window.h"

#include <cstdlib>
#include <mutex>

#include "shell/placement.h"
#include "shell/viewer_state.h"

MRESULT ViewerWindowProc(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    switch (message) {
    case WM_CREATE:
        viewerState.windowDC = WinOpenWindowDC(window);
        {
            SIZEL page{0, 0};
            viewerState.presentationSpace = GpiCreatePS(viewerState.windowAnchor, viewerState.windowDC,
                                                        &page, PU_PELS | GPIF_DEFAULT | GPIT_MICRO | GPIA_ASSOC);
        }
        return 0;
    case WM_DESTROY: {
        GpiDestroyPS(viewerState.presentationSpace);
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        std::free(viewerState.imageBuffer.load());
        return 0;
    }
    case WM_SIZE:
        ShowZoomTitle(mp2);
        return 0;
    case WM_PAINT: {
        HPS space = WinBeginPaint(window, viewerState.presentationSpace, nullptr);
        RECTL r{};
        WinQueryWindowRect(window, &r);
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        if (viewerState.imagePresent == 1) {
            std::uint8_t* buffer = viewerState.imageBuffer;
            HBITMAP bitmap = GpiCreateBitmap(space, reinterpret_cast<BITMAPINFOHEADER2*>(buffer), CBM_INIT,
                                             viewerState.pixelArea, reinterpret_cast<BITMAPINFO2*>(buffer));
            WinDrawBitmap(space, bitmap, nullptr, &r, CLR_BACKGROUND, CLR_BACKGROUND, DBM_STRETCH);
            GpiSetBitmap(space, 0);
            GpiDeleteBitmap(bitmap);
        } else {
            WinFillRect(space, &r, CLR_BLACK);
        }
        WinEndPaint(space);
        return 0;
    }
    case WM_TIMER:
        if (viewerState.imagePresent == 1 && !WinIsWindow(viewerState.windowAnchor, viewerState.senderWindow))
            WinPostMsg(window, WM_CLOSE, 0, 0);
        return 0;
    case WM_ERASEBACKGROUND:
        return 0;
    case WM_CLOSE:
        WinPostMsg(window, WM_QUIT, 0, 0);
        return 0;
    default:
        return WinDefWindowProc(window, message, mp1, mp2);
    }
}
