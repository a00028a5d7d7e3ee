// Window placement and title. PlaceViewerWindow fits the client area to the
// picture (both sides halved together until each is at least 40 pels under
// the screen, none below 1 pel), titles the frame and puts it at the top left of the primary
// screen; ComposeBaseTitle writes the base title; ShowZoomTitle is the
// client's whole size handling, the base title with the zoom suffix.
//
// Assumes viewerState.frameWindow is set before any picture arrives, and
// that titleText, imagePresent, imageWidth and imageHeight are written by
// the worker under viewerState.pictureLock. PlaceViewerWindow runs on either
// thread; ShowZoomTitle runs on the window thread.
#include "viewer/placement.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/transfer_protocol.h"
#include "viewer/picture_view.h"
#include "viewer/shown_name.h"
#include "viewer/viewer_state.h"

namespace {

constexpr std::int32_t ScreenMargin = 40;

// Halves both sides together while either side plus the margin exceeds the
// screen, but never below 1 pel: a very thin picture keeps a side of 1 and
// is still shown. Stops when halving changes nothing any more (both sides
// at 1 on a screen of the margin or less), which would otherwise loop for
// ever.
std::int32_t HalfSide(std::int32_t side) { return side > 1 ? side / 2 : side; }

void FitToScreen(std::int32_t& width, std::int32_t& height, LONG screenWidth, LONG screenHeight)
{
    while (std::int64_t{width} + ScreenMargin > screenWidth ||
           std::int64_t{height} + ScreenMargin > screenHeight) {
        std::int32_t halfWidth = HalfSide(width);
        std::int32_t halfHeight = HalfSide(height);
        if (halfWidth == width && halfHeight == height)
            break;
        width = halfWidth;
        height = halfHeight;
    }
}

}  // namespace

void PlaceViewerWindow(HWND frame, std::int32_t width, std::int32_t height, std::int32_t mode,
                       const char* title, ULONG flags)
{
    LONG screenWidth = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    LONG screenHeight = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    FitToScreen(width, height, screenWidth, screenHeight);

    WinSetWindowText(frame, title);

    RECTL frameRect{20, 20, width + 20, height + 20};
    WinCalcFrameRect(frame, &frameRect, FALSE);
    LONG frameWidth = frameRect.xRight - frameRect.xLeft;
    LONG frameHeight = frameRect.yTop - frameRect.yBottom;

    LONG screenTop = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    WinSetWindowPos(frame, HWND_TOP, 5, screenTop - frameHeight - 4, frameWidth, frameHeight,
                    flags);

    if (mode == 1) {
        MPARAM oldSize = MPFROM2SHORT(static_cast<USHORT>(viewerState.imageWidth.load()),
                                      static_cast<USHORT>(viewerState.imageHeight.load()));
        MPARAM newSize =
            MPFROM2SHORT(static_cast<USHORT>(width), static_cast<USHORT>(height));
        WinPostMsg(frame, WM_SIZE, oldSize, newSize);
    }
}

void ComposeBaseTitle(char* titleText, const char* baseName, const char* extension,
                      unsigned width, unsigned height, unsigned colors)
{
    char shownName[FileBaseNameSize];
    TitleName(baseName, shownName, sizeof shownName);
    // Only JPEG names are decoded, so the extension is a dot and ASCII
    // letters; anything else shows as ".JPG".
    char shownExtension[FileExtensionSize] = ".JPG";
    if (IsJpegExtension(extension)) {
        std::size_t i = 0;
        for (; extension[i] != '\0' && i + 1 < sizeof shownExtension; ++i)
            shownExtension[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(extension[i])));
        shownExtension[i] = '\0';
    }
    (void)std::snprintf(titleText, TitleTextSize, "%s%s %ux%ux%u", shownName, shownExtension,
                        width, height, colors);
}

void ShowZoomTitle(MPARAM newSize)
{
    std::int32_t clientWidth = SHORT1FROMMP(newSize);
    std::int32_t clientHeight = SHORT2FROMMP(newSize);
    // In full screen the client covers the screen, whatever size a
    // placement meant for the window carries.
    bool fullScreen = viewerState.fullScreen;
    if (fullScreen) {
        RECTL client{};
        WinQueryWindowRect(viewerState.clientWindow, &client);
        clientWidth = client.xRight - client.xLeft;
        clientHeight = client.yTop - client.yBottom;
    }
    char title[TitleTextSize];
    {
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        if (viewerState.imagePresent != 1)
            return;
        PictureView view = MakePictureView(static_cast<std::int32_t>(viewerState.imageWidth.load()),
                                           static_cast<std::int32_t>(viewerState.imageHeight.load()),
                                           clientWidth, clientHeight, fullScreen);
        std::uint32_t zoom = ViewZoom(view);

        std::memcpy(title, viewerState.titleText, sizeof title);
        title[sizeof title - 1] = '\0';
        std::size_t used = std::strlen(title);
        (void)std::snprintf(title + used, sizeof title - used, " (%d%%)", static_cast<int>(zoom));
    }
    WinSetWindowText(viewerState.frameWindow, title);
}
