// The viewer's client window. Owns windowDC, presentationSpace and, for
// one paint, paintBitmap; looks up menuWindow; releases the picture buffer
// when the window goes. Everything else it uses lives in viewerState. Its
// keys close the viewer or switch the frame to full screen and back.
//
// Assumes: it runs on the window thread only; the frame's menu exists before
// the client gets WM_CREATE; the settings were loaded before creation; the
// decode worker writes the picture under pictureLock and never holds it
// across a call into the window system, and is stopped before the window is
// destroyed. Painting holds pictureLock only while it copies what the
// update rectangle shows of the picture (the picture row under each client
// row, whole or just the pels under the columns, as the view maps them),
// with the header and palette, into paintCopy, in strips of at most PaintCopyLimit bytes; it
// makes the bitmap from that copy, stretches it into colours and draws it
// without the lock, so the worker never waits for the drawing. The lock is
// not recursive, so nothing under it may send WM_SIZE or wait for this
// thread.
#include "shell/viewer_window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "viewer/picture.h"
#include "viewer/picture_view.h"
#include "viewer/placement.h"
#include "viewer/settings.h"
#include "viewer/stretch.h"
#include "viewer/viewer_state.h"

namespace {

// Refresh commands set the counter above every pace, so that the next
// group of decoded rows repaints at once.
constexpr std::int16_t RepaintAtOnce = 99;

// Bytes of picture pels one strip of a paint copies at most: few enough
// that the copy is still in the processor's cache when it is drawn, and a
// bound on each hold of pictureLock (a 5120-pel-wide picture gives strips
// of 51 rows).
constexpr std::size_t PaintCopyLimit = std::size_t{256} << 10;

// A paint copies the picture's whole rows while the picture is at most
// this many times as wide as the part of the client painted.
constexpr std::size_t WholeRowFactor = 4;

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
    case CmdTrueColor:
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

// The part of the client that one paint covers: columns [left, right) and
// rows [top, end), rows counted from the top.
struct PaintArea {
    LONG left, right, top, end;
};

// What one strip of a paint copied: the client rows [top, end) it covers,
// the view it was copied by, and whether each copied row is the picture's
// whole row (stretched across the picture's part of the client when drawn)
// or only the pels the area's columns show (drawn one to one). present is
// false when no picture was there to copy.
struct PaintStrip {
    LONG top, end;
    bool wholeRows;
    bool present;
    PictureView view;
    PictureFormat format;
};

// The part of the area that shows the picture under view: the area cut to
// the view's rectangle (empty sides when they do not meet).
PaintArea PicturePartOf(const PaintArea& area, const PictureView& view)
{
    PaintArea part;
    part.left = std::max(area.left, view.left);
    part.right = std::max(part.left, std::min(area.right, view.left + view.width));
    part.top = std::max(area.top, view.top);
    part.end = std::max(part.top, std::min(area.end, view.top + view.height));
    return part;
}

// out[x] = row[columns[x]] for x below width, eight pels to a store.
void GatherPels(std::uint8_t* out, const std::uint8_t* row, const std::int32_t* columns, std::size_t width)
{
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        std::uint64_t eight = 0;
        for (std::size_t k = 0; k < 8; ++k)
            eight |= std::uint64_t{row[columns[x + k]]} << (8 * k);
        std::memcpy(out + x, &eight, sizeof eight);
    }
    for (; x < width; ++x)
        out[x] = row[columns[x]];
}

// The same for pels of four bytes.
void GatherColorPels(std::uint8_t* out, const std::uint8_t* row, const std::int32_t* columns, std::size_t width)
{
    for (std::size_t x = 0; x < width; ++x)
        std::memcpy(out + 4 * x, row + 4 * static_cast<std::size_t>(columns[x]), 4);
}

// Copies, under pictureLock, what client rows [top, area.end) show of the
// picture into paintCopy, as a bitmap with the picture's header and
// palette: for each client row the picture row nearest its centre, whole
// while the picture is at most WholeRowFactor times as wide as the part
// of the area that shows it (a plain copy of a row costs less than picking
// its pels), otherwise just the pels nearest the centres of that part's
// columns. Rows above the picture's part of the client are passed over; as
// many rows as PaintCopyLimit allows. Notes the client's size and view for
// the repaint requests. Returns the strip copied; an empty one once no row
// of the area below top shows the picture; one not present when no picture
// is present.
PaintStrip CopyPaintStrip(const PaintArea& area, LONG top, const RECTL& whole, bool fullScreen)
{
    LONG clientWidth = whole.xRight - whole.xLeft;
    LONG clientHeight = whole.yTop - whole.yBottom;

    std::lock_guard<std::mutex> hold(viewerState.pictureLock);
    viewerState.paintedClientWidth = clientWidth;
    viewerState.paintedClientHeight = clientHeight;
    viewerState.paintedFullScreen = fullScreen;
    std::uint8_t* buffer = viewerState.imageBuffer;
    std::uint8_t* pixels = viewerState.pixelArea;
    auto pictureWidth = static_cast<std::int32_t>(viewerState.imageWidth.load());
    auto height = static_cast<std::int32_t>(viewerState.imageHeight.load());
    std::size_t rowBytes = viewerState.rowBytes;
    PictureFormat format = viewerState.pictureFormat;
    if (viewerState.imagePresent != 1 || buffer == nullptr || pixels == nullptr || pictureWidth <= 0 ||
        height <= 0 || rowBytes == 0)
        return PaintStrip{top, top, false, false, PictureView{}, PictureFormat::Indexed8};

    PictureView view = MakePictureView(pictureWidth, height, clientWidth, clientHeight, fullScreen);
    PaintArea part = PicturePartOf(area, view);
    top = std::max(top, part.top);
    if (top >= part.end || part.left >= part.right)
        return PaintStrip{top, top, false, true, view, format};

    auto partWidth = static_cast<std::size_t>(part.right - part.left);
    auto pelBytes = static_cast<std::size_t>(PelBytesOf(format));
    bool wholeRows = static_cast<std::size_t>(pictureWidth) <= WholeRowFactor * partWidth;
    std::size_t width = wholeRows ? static_cast<std::size_t>(pictureWidth) : partWidth;
    std::size_t copyStride = (width * pelBytes + 3) & ~std::size_t{3};
    auto count = static_cast<LONG>(std::min<std::size_t>(static_cast<std::size_t>(part.end - top),
                                                         std::max<std::size_t>(1, PaintCopyLimit / copyStride)));
    // Never shrunk, so that a whole paint after band paints does not clear
    // its room again.
    std::size_t headerBytes = PixelOffsetOf(format);
    std::size_t size = headerBytes + copyStride * static_cast<std::size_t>(count);
    if (viewerState.paintCopy.size() < size)
        viewerState.paintCopy.resize(size);
    std::uint8_t* copy = viewerState.paintCopy.data();
    std::memcpy(copy, buffer, headerBytes);
    WritePictureHeader(copy, format, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(count));
    const std::int32_t* columns = nullptr;
    if (!wholeRows) {
        viewerState.paintColumns.resize(width);
        PicturePelsOfClientPels(part.left - view.left, static_cast<std::int32_t>(width), pictureWidth, view.width,
                                viewerState.paintColumns.data());
        columns = viewerState.paintColumns.data();
    }
    // The copy is bottom-up like the buffer: its last row is client row top.
    for (LONG i = 0; i < count; ++i) {
        std::int32_t fromTop = PictureRowOfClientRow(view, top + i);
        const std::uint8_t* row = pixels + rowBytes * static_cast<std::size_t>(height - 1 - fromTop);
        std::uint8_t* out = copy + headerBytes + copyStride * static_cast<std::size_t>(count - 1 - i);
        if (wholeRows)
            std::memcpy(out, row, rowBytes);
        else if (pelBytes == 1)
            GatherPels(out, row, columns, width);
        else
            GatherColorPels(out, row, columns, width);
    }
    return PaintStrip{top, top + count, wholeRows, true, view, format};
}

// Draws the strip in paintCopy onto its client rows: whole picture rows
// stretched across the picture's part of the client the way the whole
// picture is (the platform keeps to the area), picked pels one to one onto
// the columns of the area that show the picture.
void DrawPaintStrip(HPS space, const RECTL& whole, const PaintArea& area, const PaintStrip& strip)
{
    const std::uint8_t* copy = viewerState.paintCopy.data();
    const PictureView& view = strip.view;
    viewerState.paintBitmap =
        GpiCreateBitmap(space, reinterpret_cast<const BITMAPINFOHEADER2*>(copy), CBM_INIT,
                        copy + PixelOffsetOf(strip.format), reinterpret_cast<const BITMAPINFO2*>(copy));
    RECTL target{whole.xLeft + view.left, whole.yTop - strip.end, whole.xLeft + view.left + view.width,
                 whole.yTop - strip.top};
    if (!strip.wholeRows) {
        PaintArea part = PicturePartOf(area, view);
        target.xLeft = whole.xLeft + part.left;
        target.xRight = whole.xLeft + part.right;
    }
    WinDrawBitmap(space, viewerState.paintBitmap, nullptr, &target, CLR_BACKGROUND, CLR_BACKGROUND,
                  DBM_STRETCH);
    GpiSetBitmap(space, 0);
    GpiDeleteBitmap(viewerState.paintBitmap);
    viewerState.paintBitmap = 0;
}

// Fills what the area covers of the client around the picture's part
// black: nothing while the picture is stretched over the whole client.
void FillAroundPicture(HPS space, const RECTL& whole, const PaintArea& area, const PictureView& view)
{
    PaintArea part = PicturePartOf(area, view);
    auto fill = [&](LONG left, LONG top, LONG right, LONG end) {
        if (right <= left || end <= top)
            return;
        RECTL black{whole.xLeft + left, whole.yTop - end, whole.xLeft + right, whole.yTop - top};
        WinFillRect(space, &black, CLR_BLACK);
    };
    if (part.left >= part.right || part.top >= part.end) {
        fill(area.left, area.top, area.right, area.end);
        return;
    }
    fill(area.left, area.top, area.right, part.top);
    fill(area.left, part.end, area.right, area.end);
    fill(area.left, part.top, part.left, part.end);
    fill(part.right, part.top, area.right, part.end);
}

// Draws what the update rectangle covers of the picture as the view shows
// it (stretched over the whole client area, or fitted on black in full
// screen), or black while there is none. A resize or an expose asks for
// the whole client, a repaint request of the sink for its band.
void PaintViewerWindow(HWND window)
{
    RECTL update;
    HPS space = WinBeginPaint(window, viewerState.presentationSpace, &update);
    RECTL whole;
    WinQueryWindowRect(window, &whole);
    LONG clientWidth = whole.xRight - whole.xLeft;
    LONG clientHeight = whole.yTop - whole.yBottom;
    PaintArea area;
    area.left = std::clamp<LONG>(update.xLeft - whole.xLeft, 0, clientWidth);
    area.right = std::clamp<LONG>(update.xRight - whole.xLeft, area.left, clientWidth);
    area.top = std::clamp<LONG>(whole.yTop - update.yTop, 0, clientHeight);
    area.end = std::clamp<LONG>(whole.yTop - update.yBottom, area.top, clientHeight);
    bool fullScreen = viewerState.fullScreen;
    bool drawn = true;
    bool first = true;
    for (LONG top = area.top; top < area.end && area.left < area.right;) {
        PaintStrip strip = CopyPaintStrip(area, top, whole, fullScreen);
        if (!strip.present) {
            drawn = false;
            break;
        }
        if (first) {
            FillAroundPicture(space, whole, area, strip.view);
            first = false;
        }
        if (strip.end <= strip.top)
            break;
        DrawPaintStrip(space, whole, area, strip);
        top = strip.end;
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

// F11, and f in either case, switch full screen on and off; Escape leaves
// it. None with Alt or Ctrl held.
bool IsFullScreenKey(MPARAM mp1, MPARAM mp2)
{
    USHORT flags = SHORT1FROMMP(mp1);
    if (flags & (KC_ALT | KC_CTRL))
        return false;
    if (flags & KC_VIRTUALKEY)
        return SHORT2FROMMP(mp2) == VK_F11;
    USHORT character = SHORT1FROMMP(mp2);
    return (flags & KC_CHAR) && (character == 'f' || character == 'F');
}

bool IsLeaveFullScreenKey(MPARAM mp1, MPARAM mp2)
{
    USHORT flags = SHORT1FROMMP(mp1);
    return viewerState.fullScreen && !(flags & (KC_ALT | KC_CTRL)) && (flags & KC_VIRTUALKEY) &&
           SHORT2FROMMP(mp2) == VK_ESC;
}

// Switches the frame to full screen or back. The picture is repainted in
// its new view, and the title's zoom follows the client's size now (and
// again once the window manager has resized it).
void ShowFullScreen(HWND window, bool fullScreen)
{
    if (viewerState.fullScreen == fullScreen)
        return;
    viewerState.fullScreen = fullScreen;
    WinSetWindowPos(viewerState.frameWindow, HWND_TOP, 0, 0, 0, 0, fullScreen ? SWP_FULLSCREEN : SWP_WINDOWED);
    RECTL client;
    WinQueryWindowRect(window, &client);
    ShowZoomTitle(MPFROM2SHORT(static_cast<USHORT>(client.xRight - client.xLeft),
                               static_cast<USHORT>(client.yTop - client.yBottom)));
    WinInvalidateRect(window, nullptr, FALSE);
}

// While a picture is shown, the viewer closes once the sender's window is
// gone; a sender never announced (0) counts as gone. A viewer that follows
// no window stays until it is closed, whatever the senders announce.
void WatchSender(HWND window)
{
    if (viewerState.imagePresent != 1 || viewerState.followNoWindow)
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
// WM_ERASEBACKGROUND: nothing erases the client; TRUE for a close key or a
// full-screen key) and never reach the default procedure; commands not in
// the table, other keys and every other message go to WinDefWindowProc,
// whose result is returned.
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
        if (IsFullScreenKey(mp1, mp2)) {
            ShowFullScreen(window, !viewerState.fullScreen);
            return TRUE;
        }
        if (IsLeaveFullScreenKey(mp1, mp2)) {
            ShowFullScreen(window, false);
            return TRUE;
        }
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
