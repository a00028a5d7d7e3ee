// Painting: window device contexts, presentation spaces, bitmaps made from
// the caller's header, colour table (8 bits a pel) or 32-bit pels (blue,
// green, red, unused) and bottom-up rows, stretched
// drawing, rectangle fills, and invalidation paced to the display's frames.
//
// Assumes: painting happens on the window thread inside the client's paint
// event (WinBeginPaint there opens a painter on the widget and reports the
// event's rectangle as the update rectangle; elsewhere the drawing goes
// nowhere). A bitmap keeps pointers to the caller's bits, so the caller
// keeps them unchanged from GpiCreateBitmap until it deletes the bitmap.
// Drawing samples only the source pels that the target's pels inside the
// update rectangle need (nearest neighbour, from pel centres), so its cost
// follows the updated part of the target, not the bitmap's size.
//
// Invalidation from any thread gathers the rectangles of a window until its
// next frame: at most one update per display frame reaches Qt, covering
// everything asked for since the last one, and none is ever dropped while
// the window lives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include "platform/pmseam.h"
#include "platform/win_state.h"

namespace {

struct DeviceContext {
    HWND window;
};

struct PresentationSpace {
    HWND window;
    std::unique_ptr<QPainter> painter;
    QImage scratch;
    HBITMAP selected;
    bool temporary;
    QRect updateArea;  // Qt's coordinates: what this paint may change
};

struct Bitmap {
    LONG width;
    LONG height;
    USHORT bitCount;  // 8: palette indexes; 32: blue, green, red, unused
    const BYTE* bits;
    LONG stride;
    QRgb palette[256];
};

// Window thread only, like every paint call.
std::map<HDC, DeviceContext> deviceContexts;
std::map<HPS, std::unique_ptr<PresentationSpace>> spaces;
std::map<HBITMAP, std::unique_ptr<Bitmap>> bitmaps;
ULONG nextPaintHandle = 0;

using Clock = std::chrono::steady_clock;

// The frame rate assumed when the screen does not tell a plausible one.
constexpr double DefaultFrameRate = 60.0;
constexpr double LowestFrameRate = 24.0;
constexpr double HighestFrameRate = 500.0;

// What a window has been asked to repaint since its last update, in window
// coordinates. posted: a call to ScheduleRepaint is on its way to the
// window thread, or its frame timer runs; later requests only add to the
// rectangle. Guarded by repaintLock; taken from any thread.
struct PendingRepaint {
    bool whole = false;
    bool any = false;
    RECTL area{};
    bool posted = false;
};
std::mutex repaintLock;
std::map<HWND, PendingRepaint> pendingRepaints;

// Window thread only: when each window last handed its repaints to Qt.
std::map<HWND, Clock::time_point> lastUpdates;

std::atomic<BeginPaintWatcher> beginPaintWatcher{nullptr};
std::atomic<InvalidateRectWatcher> invalidateRectWatcher{nullptr};

PresentationSpace* FindSpace(HPS space)
{
    auto found = spaces.find(space);
    return found != spaces.end() ? found->second.get() : nullptr;
}

QWidget* WidgetOf(HWND window)
{
    WindowRecord* record = FindWindow(window);
    return record != nullptr ? record->widget.data() : nullptr;
}

// A rectangle of window coordinates (y up from the bottom edge) in Qt's.
QRect QtRect(const RECTL& rectangle, int windowHeight)
{
    return QRect(rectangle.xLeft, windowHeight - rectangle.yTop, rectangle.xRight - rectangle.xLeft,
                 rectangle.yTop - rectangle.yBottom);
}

// A rectangle of Qt's coordinates in window coordinates.
RECTL WindowRect(const QRect& rectangle, int windowHeight)
{
    return RECTL{rectangle.left(), windowHeight - (rectangle.top() + rectangle.height()),
                 rectangle.left() + rectangle.width(), windowHeight - rectangle.top()};
}

Clock::duration FrameInterval(const QWidget* widget)
{
    const QScreen* screen = widget->screen();
    double rate = screen != nullptr ? screen->refreshRate() : 0.0;
    if (!(rate >= LowestFrameRate && rate <= HighestFrameRate))
        rate = DefaultFrameRate;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
}

// Window thread: hands what the window was asked to repaint to Qt, which
// paints it in one paint event.
void UpdateNow(HWND window)
{
    PendingRepaint pending;
    {
        std::lock_guard guard(repaintLock);
        auto found = pendingRepaints.find(window);
        if (found == pendingRepaints.end())
            return;
        pending = found->second;
        found->second = PendingRepaint{};
    }
    QWidget* widget = WidgetOf(window);
    if (widget == nullptr)
        return;
    lastUpdates[window] = Clock::now();
    if (pending.whole)
        widget->update();
    else if (pending.any)
        widget->update(QtRect(pending.area, widget->height()));
}

// Window thread: called once per gathering of requests. Updates at once
// when a frame has passed since the window's last update, otherwise when
// it has.
void ScheduleRepaint(HWND window)
{
    QWidget* widget = WidgetOf(window);
    if (widget == nullptr) {
        std::lock_guard guard(repaintLock);
        pendingRepaints.erase(window);
        return;
    }
    Clock::time_point now = Clock::now();
    auto last = lastUpdates.find(window);
    if (last == lastUpdates.end() || now - last->second >= FrameInterval(widget)) {
        UpdateNow(window);
        return;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(last->second + FrameInterval(widget) - now);
    QTimer::singleShot(wait, Qt::PreciseTimer, widget, [window] { UpdateNow(window); });
}

// Index of the source pel whose centre is nearest to target pel t's centre.
LONG NearestSource(LONG t, LONG sourceLength, LONG targetLength)
{
    return static_cast<LONG>((2 * static_cast<std::int64_t>(t) + 1) * sourceLength /
                             (2 * static_cast<std::int64_t>(targetLength)));
}

// One row of a 32-bit bitmap into the scratch image: blue, green, red and
// an unused byte a pel, which Qt's RGB32 holds the same way once its top
// byte is opaque. The pels from firstColumn on, or those of columns.
void DrawColorRow(QRgb* out, const BYTE* row, const LONG* columns, LONG firstColumn, int width)
{
    for (int i = 0; i < width; ++i) {
        std::uint32_t pel;
        LONG column = columns != nullptr ? columns[i] : firstColumn + i;
        std::memcpy(&pel, row + std::size_t{4} * static_cast<std::size_t>(column), sizeof pel);
        out[i] = 0xFF000000u | pel;
    }
}

}  // namespace

void ReleasePaintResources(HWND window)
{
    {
        std::lock_guard guard(repaintLock);
        pendingRepaints.erase(window);
    }
    lastUpdates.erase(window);
    for (auto space = spaces.begin(); space != spaces.end();)
        space = space->second->window == window ? spaces.erase(space) : std::next(space);
    for (auto context = deviceContexts.begin(); context != deviceContexts.end();)
        context = context->second.window == window ? deviceContexts.erase(context)
                                                   : std::next(context);
}

void PaintClient(WindowRecord* client, const QRect& area)
{
    QWidget* widget = client->widget;
    HWND previous = winState.paintingWindow;
    QRect previousArea = winState.paintingArea;
    winState.paintingWindow = client->handle;
    winState.paintingArea = area.intersected(widget->rect());
    if (SendToWindow(client->handle, WM_ERASEBACKGROUND, 0, 0) != FALSE) {
        QPainter painter(widget);
        painter.fillRect(winState.paintingArea, widget->palette().window());
    }
    SendToWindow(client->handle, WM_PAINT, 0, 0);
    winState.paintingWindow = previous;
    winState.paintingArea = previousArea;
}

HDC WinOpenWindowDC(HWND window)
{
    if (!OnWindowThread() || FindWindow(window) == nullptr)
        return 0;
    for (auto& [handle, context] : deviceContexts)
        if (context.window == window)
            return handle;
    HDC handle = ++nextPaintHandle;
    deviceContexts[handle] = DeviceContext{window};
    return handle;
}

HPS GpiCreatePS(HAB, HDC context, const SIZEL*, ULONG)
{
    if (!OnWindowThread())
        return 0;
    auto found = deviceContexts.find(context);
    if (found == deviceContexts.end())
        return 0;
    HPS handle = ++nextPaintHandle;
    spaces[handle] = std::make_unique<PresentationSpace>(
        PresentationSpace{found->second.window, nullptr, QImage(), 0, false, QRect()});
    return handle;
}

BOOL GpiDestroyPS(HPS space)
{
    if (!OnWindowThread())
        return FALSE;
    return spaces.erase(space) != 0 ? TRUE : FALSE;
}

HPS WinBeginPaint(HWND window, HPS space, RECTL* update)
{
    if (!OnWindowThread())
        return 0;
    QWidget* widget = WidgetOf(window);
    if (widget == nullptr)
        return 0;
    PresentationSpace* record = FindSpace(space);
    if (record == nullptr) {
        // No presentation space given: one for this paint only.
        space = ++nextPaintHandle;
        spaces[space] = std::make_unique<PresentationSpace>(
            PresentationSpace{window, nullptr, QImage(), 0, true, QRect()});
        record = spaces[space].get();
    }
    record->painter.reset();
    record->updateArea = widget->rect();
    if (winState.paintingWindow == window) {
        record->painter = std::make_unique<QPainter>(widget);
        record->updateArea = winState.paintingArea;
    }
    RECTL area = WindowRect(record->updateArea, widget->height());
    if (update != nullptr)
        *update = area;
    if (BeginPaintWatcher watcher = beginPaintWatcher.load())
        watcher(window, area);
    return space;
}

BOOL WinEndPaint(HPS space)
{
    if (!OnWindowThread())
        return FALSE;
    PresentationSpace* record = FindSpace(space);
    if (record == nullptr)
        return FALSE;
    record->painter.reset();
    if (record->temporary)
        spaces.erase(space);
    return TRUE;
}

HBITMAP GpiCreateBitmap(HPS, const BITMAPINFOHEADER2* header, ULONG options, const BYTE* bits,
                        const BITMAPINFO2* info)
{
    if (!OnWindowThread() || header == nullptr || header->cbFix < 16 ||
        (header->cBitCount != 8 && header->cBitCount != 32) || header->cPlanes != 1)
        return 0;
    if (header->cbFix >= 20 && header->ulCompression != 0)
        return 0;
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->width = static_cast<LONG>(header->cx);
    bitmap->height = static_cast<LONG>(header->cy);
    if (bitmap->width <= 0 || bitmap->height <= 0)
        return 0;
    bitmap->bitCount = header->cBitCount;
    bitmap->stride = static_cast<LONG>(((std::int64_t{bitmap->width} * bitmap->bitCount + 31) / 32) * 4);
    bitmap->bits = (options & CBM_INIT) ? bits : nullptr;
    for (QRgb& color : bitmap->palette)
        color = qRgb(0, 0, 0);
    if (info != nullptr && bitmap->bitCount == 8) {
        // The colour table follows the header, whatever its length.
        const BYTE* table = reinterpret_cast<const BYTE*>(info) + info->header.cbFix;
        ULONG used = (info->header.cbFix >= 36 && info->header.cclrUsed != 0)
                         ? std::min<ULONG>(info->header.cclrUsed, 256)
                         : 256;
        for (ULONG i = 0; i < used; ++i) {
            const BYTE* entry = table + std::size_t{4} * i;  // blue, green, red, options
            bitmap->palette[i] = qRgb(entry[2], entry[1], entry[0]);
        }
    }
    HBITMAP handle = ++nextPaintHandle;
    bitmaps[handle] = std::move(bitmap);
    return handle;
}

BOOL WinDrawBitmap(HPS space, HBITMAP bitmapHandle, const RECTL* source, const RECTL* target,
                   LONG, LONG, ULONG flags)
{
    if (!OnWindowThread() || target == nullptr)
        return FALSE;
    PresentationSpace* record = FindSpace(space);
    auto found = bitmaps.find(bitmapHandle);
    if (record == nullptr || found == bitmaps.end())
        return FALSE;
    const Bitmap& bitmap = *found->second;
    QWidget* widget = WidgetOf(record->window);
    if (widget == nullptr || record->painter == nullptr)
        return FALSE;

    RECTL from = source != nullptr ? *source : RECTL{0, 0, bitmap.width, bitmap.height};
    from.xLeft = std::clamp<LONG>(from.xLeft, 0, bitmap.width);
    from.xRight = std::clamp<LONG>(from.xRight, from.xLeft, bitmap.width);
    from.yBottom = std::clamp<LONG>(from.yBottom, 0, bitmap.height);
    from.yTop = std::clamp<LONG>(from.yTop, from.yBottom, bitmap.height);
    LONG sourceWidth = from.xRight - from.xLeft;
    LONG sourceHeight = from.yTop - from.yBottom;
    RECTL to = *target;
    if (!(flags & DBM_STRETCH)) {
        to.xRight = to.xLeft + sourceWidth;
        to.yTop = to.yBottom + sourceHeight;
    }
    LONG targetWidth = to.xRight - to.xLeft;
    LONG targetHeight = to.yTop - to.yBottom;
    if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0)
        return TRUE;

    QRect whole = QtRect(to, widget->height());
    // Only the pels that this paint can change are computed.
    QRect visible = whole.intersected(widget->rect()).intersected(record->updateArea);
    if (record->painter->hasClipping())
        visible = visible.intersected(record->painter->clipBoundingRect().toAlignedRect());
    if (visible.isEmpty())
        return TRUE;
    // The scratch image only grows, so that paints of different sizes in
    // turn do not allocate again.
    int width = visible.width();
    int height = visible.height();
    if (record->scratch.width() < width || record->scratch.height() < height)
        record->scratch = QImage(std::max(width, record->scratch.width()),
                                 std::max(height, record->scratch.height()), QImage::Format_RGB32);
    QImage& image = record->scratch;

    // One to one across (the columns of the area in order), or stretched.
    bool across = sourceWidth == targetWidth;
    LONG firstColumn = from.xLeft + (visible.left() - whole.left());
    std::vector<LONG> columns(across ? 0 : static_cast<size_t>(width));
    for (int i = 0; i < static_cast<int>(columns.size()); ++i)
        columns[static_cast<size_t>(i)] =
            from.xLeft + NearestSource(visible.left() + i - whole.left(), sourceWidth, targetWidth);
    const QRgb* palette = bitmap.palette;
    for (int j = 0; j < height; ++j) {
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(j));
        if (bitmap.bits == nullptr) {
            std::fill(out, out + width, qRgb(0, 0, 0));
            continue;
        }
        // Rows count from the top here and from the bottom in the bitmap.
        LONG fromTop = NearestSource(visible.top() + j - whole.top(), sourceHeight, targetHeight);
        const BYTE* row = bitmap.bits + static_cast<size_t>(from.yTop - 1 - fromTop) *
                                            static_cast<size_t>(bitmap.stride);
        if (bitmap.bitCount == 32) {
            DrawColorRow(out, row, across ? nullptr : columns.data(), firstColumn, width);
            continue;
        }
        if (across) {
            const BYTE* pels = row + firstColumn;
            int i = 0;
            for (; i + 8 <= width; i += 8) {
                std::uint64_t eight;
                std::memcpy(&eight, pels + i, sizeof eight);
                for (int k = 0; k < 8; ++k)
                    out[i + k] = palette[(eight >> (8 * k)) & 0xFF];
            }
            for (; i < width; ++i)
                out[i] = palette[pels[i]];
        } else {
            const LONG* sampled = columns.data();
            for (int i = 0; i < width; ++i)
                out[i] = palette[row[sampled[i]]];
        }
    }
    record->painter->drawImage(visible.topLeft(), image, QRect(0, 0, width, height));
    return TRUE;
}

HBITMAP GpiSetBitmap(HPS space, HBITMAP bitmap)
{
    PresentationSpace* record = OnWindowThread() ? FindSpace(space) : nullptr;
    if (record == nullptr)
        return 0;
    HBITMAP previous = record->selected;
    record->selected = bitmap;
    return previous;
}

BOOL GpiDeleteBitmap(HBITMAP bitmap)
{
    if (!OnWindowThread())
        return FALSE;
    for (auto& [handle, space] : spaces)
        if (space->selected == bitmap)
            space->selected = 0;
    return bitmaps.erase(bitmap) != 0 ? TRUE : FALSE;
}

BOOL WinFillRect(HPS space, const RECTL* rectangle, LONG color)
{
    if (!OnWindowThread() || rectangle == nullptr)
        return FALSE;
    PresentationSpace* record = FindSpace(space);
    QWidget* widget = record != nullptr ? WidgetOf(record->window) : nullptr;
    if (widget == nullptr || record->painter == nullptr)
        return FALSE;
    QColor fill = color == CLR_BACKGROUND ? QColor(Qt::white) : QColor(Qt::black);
    record->painter->fillRect(QtRect(*rectangle, widget->height()), fill);
    return TRUE;
}

InvalidateRectWatcher WatchInvalidateRect(InvalidateRectWatcher watcher)
{
    return invalidateRectWatcher.exchange(watcher);
}

BOOL WinInvalidateRect(HWND window, const RECTL* rectangle, BOOL children)
{
    if (InvalidateRectWatcher watcher = invalidateRectWatcher.load())
        watcher(window, rectangle, children);
    if (!WinIsWindow(0, window) || !(window & 0x80000000u))
        return FALSE;
    bool empty = rectangle != nullptr &&
                 (rectangle->xRight <= rectangle->xLeft || rectangle->yTop <= rectangle->yBottom);
    if (empty)
        return TRUE;
    bool post = false;
    {
        std::lock_guard guard(repaintLock);
        PendingRepaint& pending = pendingRepaints[window];
        if (rectangle == nullptr) {
            pending.whole = true;
        } else if (!pending.any) {
            pending.area = *rectangle;
        } else {
            pending.area.xLeft = std::min(pending.area.xLeft, rectangle->xLeft);
            pending.area.yBottom = std::min(pending.area.yBottom, rectangle->yBottom);
            pending.area.xRight = std::max(pending.area.xRight, rectangle->xRight);
            pending.area.yTop = std::max(pending.area.yTop, rectangle->yTop);
        }
        pending.any = true;
        post = !pending.posted;
        pending.posted = true;
    }
    if (post)
        RunOnWindowThreadLater([window] { ScheduleRepaint(window); });
    return TRUE;
}

BeginPaintWatcher WatchBeginPaint(BeginPaintWatcher watcher)
{
    return beginPaintWatcher.exchange(watcher);
}
