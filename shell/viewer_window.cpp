// The viewer's client window. Owns windowDC, presentationSpace and, for
// one paint, paintBitmap; looks up menuWindow; releases the picture buffer
// when the window goes. Everything else it uses lives in viewerState.
//
// Assumes: it runs on the window thread only; the frame's menu exists before
// the client gets WM_CREATE; the settings were loaded before creation; the
// decode worker writes the picture under pictureLock and never holds it
// across a call into the window system, and is stopped before the window is
// destroyed. Painting holds pictureLock while it makes and draws the bitmap
// (the bitmap refers to the buffer's own bytes and the drawing finishes
// inside the call); the lock is not recursive, so nothing under it may send
// WM_SIZE or wait for this thread.
#include "shell/viewer_window.h"

#include <cstdlib>
#include <mutex>

#include "viewer/placement.h"
#include "viewer/settings.h"
#include "viewer/viewer_state.h"

namespace {

// Refresh commands set the counter above every pace, so that the next
// group of decoded rows repaints at once.
constexpr std::int16_t RepaintAtOnce = 99;

void MarkMenuItem(HWND menu, USHORT id, bool checked)
{
    WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(id, TRUE),
               MPFROM2SHORT(MIA_CHECKED, checked ? MIA_CHECKED : 0));
}

void CreateViewerWindow(HWND window)
{
    viewerState.windowDC = WinOpenWindowDC(window);
    SIZEL page{0, 0};
    viewerState.presentationSpace =
        GpiCreatePS(viewerState.windowAnchor, viewerState.windowDC, &page,
                    PU_PELS | GPIF_DEFAULT | GPIT_MICRO | GPIA_ASSOC);
    viewerState.menuWindow = WinWindowFromID(WinQueryWindow(window, QW_PARENT), FID_MENU);
    // The menu template marks nothing, so nothing needs unmarking.
    MarkMenuItem(viewerState.menuWindow, viewerState.settings.paletteSetting, true);
    MarkMenuItem(viewerState.menuWindow, viewerState.settings.refreshSetting, true);
}

// The buffer is released under the lock and the pointers cleared, so that
// nothing can reach the released block; imagePresent stays as it was.
void DestroyViewerWindow()
{
    GpiDestroyPS(viewerState.presentationSpace);
    std::lock_guard<std::mutex> hold(viewerState.pictureLock);
    std::free(viewerState.imageBuffer.load());
    viewerState.imageBuffer = nullptr;
    viewerState.paletteArea = nullptr;
    viewerState.pixelArea = nullptr;
}

// A choice is stored in the profile as soon as it changes (and again at
// exit), so that a viewer that never reaches its exit keeps it.
void ChoosePalette(USHORT id)
{
    if (viewerState.settings.paletteSetting == id)
        return;
    SetMenuCheck(viewerState.menuWindow, viewerState.settings.paletteSetting, id);
    SaveSettings();
}

void ChooseRefresh(USHORT id)
{
    bool changed = viewerState.settings.refreshSetting != id;
    SetMenuCheck(viewerState.menuWindow, viewerState.settings.refreshSetting, id);
    viewerState.blockCounter = RepaintAtOnce;
    if (changed)
        SaveSettings();
}

MRESULT HandleCommand(HWND window, MPARAM mp1, MPARAM mp2)
{
    USHORT id = SHORT1FROMMP(mp1);
    switch (id) {
    case CmdPmPalette:
    case CmdMonoPalette:
        ChoosePalette(id);
        return 0;
    case CmdAbout:
        return 0;
    case CmdClose:
        WinPostMsg(window, WM_CLOSE, 0, 0);
        return 0;
    case CmdRefreshFast:
    case CmdRefreshNormal:
    case CmdRefreshSlow:
        ChooseRefresh(id);
        return 0;
    default:
        return WinDefWindowProc(window, WM_COMMAND, mp1, mp2);
    }
}

// Draws the picture stretched over the whole client area, or black while
// there is none.
void PaintViewerWindow(HWND window)
{
    HPS space = WinBeginPaint(window, viewerState.presentationSpace, nullptr);
    RECTL whole;
    WinQueryWindowRect(window, &whole);
    bool drawn = false;
    {
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        std::uint8_t* buffer = viewerState.imageBuffer;
        if (viewerState.imagePresent == 1 && buffer != nullptr) {
            viewerState.paintBitmap = GpiCreateBitmap(
                space, reinterpret_cast<const BITMAPINFOHEADER2*>(buffer), CBM_INIT,
                viewerState.pixelArea, reinterpret_cast<const BITMAPINFO2*>(buffer));
            WinDrawBitmap(space, viewerState.paintBitmap, nullptr, &whole, CLR_BACKGROUND,
                          CLR_BACKGROUND, DBM_STRETCH);
            GpiSetBitmap(space, 0);
            GpiDeleteBitmap(viewerState.paintBitmap);
            viewerState.paintBitmap = 0;
            drawn = true;
        }
    }
    if (!drawn)
        WinFillRect(space, &whole, CLR_BLACK);
    WinEndPaint(space);
}

// Escape, q, Ctrl+Q and Ctrl+W close the viewer as its close button does.
// Shift (and so Caps Lock) does not matter; nothing closes with Alt held,
// since the Alt keys belong to the menu.
bool IsCloseKey(MPARAM mp1, MPARAM mp2)
{
    USHORT flags = SHORT1FROMMP(mp1);
    if (flags & KC_ALT)
        return false;
    bool control = (flags & KC_CTRL) != 0;
    if ((flags & KC_VIRTUALKEY) && SHORT2FROMMP(mp2) == VK_ESC)
        return !control;
    if (!(flags & KC_CHAR))
        return false;
    USHORT character = SHORT1FROMMP(mp2);
    bool q = character == 'q' || character == 'Q';
    bool w = character == 'w' || character == 'W';
    return q || (control && w);
}

// While a picture is shown, the viewer closes once the sender's window is
// gone; a sender never announced (0) counts as gone.
void WatchSender(HWND window)
{
    if (viewerState.imagePresent != 1)
        return;
    if (!WinIsWindow(viewerState.windowAnchor, viewerState.senderWindow))
        WinPostMsg(window, WM_CLOSE, 0, 0);
}

}  // namespace

void SetMenuCheck(HWND menu, std::atomic<std::uint16_t>& setting, USHORT newId)
{
    MarkMenuItem(menu, setting, false);
    setting = newId;
    MarkMenuItem(menu, newId, true);
}

// Called by the platform on the window thread for every message of the
// viewer's client window. The handled messages answer 0 (FALSE for
// WM_ERASEBACKGROUND: nothing erases the client; TRUE for a close key) and
// never reach the default procedure; commands not in the table, other keys
// and every other message go to WinDefWindowProc, whose result is returned.
MRESULT ViewerWindowProc(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    switch (message) {
    case WM_CREATE:
        CreateViewerWindow(window);
        return 0;
    case WM_DESTROY:
        DestroyViewerWindow();
        return 0;
    case WM_SIZE:
        ShowZoomTitle(mp2);
        return 0;
    case WM_COMMAND:
        return HandleCommand(window, mp1, mp2);
    case WM_PAINT:
        PaintViewerWindow(window);
        return 0;
    case WM_TIMER:
        WatchSender(window);
        return 0;
    case WM_ERASEBACKGROUND:
        return FALSE;
    case WM_CHAR:
        if (!IsCloseKey(mp1, mp2))
            return WinDefWindowProc(window, message, mp1, mp2);
        WinPostMsg(window, WM_CLOSE, 0, 0);
        return TRUE;
    case WM_CLOSE:
        WinPostMsg(window, WM_QUIT, 0, 0);
        return 0;
    default:
        return WinDefWindowProc(window, message, mp1, mp2);
    }
}
