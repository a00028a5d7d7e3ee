// ViewerState: the one process-wide record that the window thread and the
// decode worker share (with the dither thread beside the worker, which puts
// the rows of the worker's runs into the picture). Every field is zero at
// process start (static storage).
//
// Sharing rules. The fields written before the worker starts need nothing
// beyond the thread start. The small fields that cross threads afterwards
// are std::atomic. pictureLock guards the picture: the worker holds it while
// it lays out, releases or replaces imageBuffer and while it writes
// titleText, the worker or the dither thread while it fills the rows;
// painting and the size handling hold it while they read them.
// Painting holds it only while it copies the rows it draws, never while it
// stretches them. Nobody holds it across a call into the window system
// that waits for the window thread.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/pm.h"
#include "viewer/picture.h"

// Resource ids: the frame's menu, accelerator table and icon, and the
// About picture (the icon is also kept under id 1).
constexpr ULONG ResFrame = 256;
constexpr ULONG BmpAbout = 1;

// Submenu and command ids of the menu; the settings store the command ids
// of the palette and refresh items.
constexpr USHORT MenuColor = 257;
constexpr USHORT CmdPmPalette = 258;
constexpr USHORT CmdMonoPalette = 259;
constexpr USHORT CmdTrueColor = 260;  // the picture in 32-bit colour: no palette
constexpr USHORT MenuAbout = 261;
constexpr USHORT CmdAbout = 262;
constexpr USHORT CmdClose = 263;  // no menu item or key gives it
constexpr USHORT MenuRefresh = 300;
constexpr USHORT CmdRefreshFast = 301;
constexpr USHORT CmdRefreshNormal = 304;
constexpr USHORT CmdRefreshSlow = 308;

constexpr int FileBaseNameSize = 64;
constexpr int FileExtensionSize = 16;
constexpr int TitleTextSize = 100;

struct ViewerSettings {
    std::atomic<std::uint16_t> paletteSetting;
    std::atomic<std::uint16_t> refreshSetting;
};

struct ViewerState {
    // Platform handles.
    HAB windowAnchor;
    HAB workerAnchor;
    HMQ workerMessageQueue;
    HWND frameWindow;
    HWND clientWindow;
    HWND menuWindow;
    HDC windowDC;
    HPS presentationSpace;
    HBITMAP paintBitmap;
    HQUEUE queueHandle;

    // Sender.
    std::atomic<HWND> senderWindow;

    // Settings.
    ViewerSettings settings;

    // Set by start-up for this run (orvik-view --stay), before the window
    // thread's loop, and read by it only: no sender's window is watched.
    bool followNoWindow;

    // Transfer stream reading state (worker only).
    std::uint8_t* blockData;
    std::int32_t blockLength;
    std::int32_t blockPosition;
    std::int32_t lastByte;

    // Announced file (worker only): its name, and its sender's connection
    // and number there, which a verdict on it names.
    char fileBaseName[FileBaseNameSize];
    char fileExtension[FileExtensionSize];
    ULONG fileConnection;
    ULONG fileNumber;

    // Picture (its layout: viewer/picture.h). imageWidth and imageHeight
    // are the picture's sides in pels as it is shown, upright, the 8-bit
    // format's width rounded up to a multiple of 4; rowBytes is the byte
    // distance of one row from the next.
    std::mutex pictureLock;
    std::atomic<std::uint8_t*> imageBuffer;
    std::uint8_t* paletteArea;  // null for a picture without a palette
    std::atomic<std::uint8_t*> pixelArea;
    std::atomic<std::uint32_t> imageWidth;
    std::atomic<std::uint32_t> imageHeight;
    std::size_t rowBytes;
    PictureFormat pictureFormat;
    // The decoder's picture as its rows come, before it is turned upright
    // (EXIF orientation 1 to 8; 1 leaves it as it is), and the next of its
    // rows, counted from the top, that the current pass fills.
    std::uint32_t decodedWidth;
    std::uint32_t decodedHeight;
    std::uint8_t orientation;
    std::int32_t rowCursor;
    std::atomic<std::int32_t> imagePresent;
    std::atomic<std::int16_t> blockCounter;
    char titleText[TitleTextSize];
    std::uint16_t paletteEntryCount;
    std::uint16_t bitsPerPixel;
    RGB2 paletteStaging[256];

    // Repaint band (whoever puts the rows, one run at a time: set at the
    // picture's start by the worker, then by the worker or the dither thread
    // in turn, the dither's handover ordering them): the pels of the upright
    // picture, columns [repaintBandLeft, repaintBandRight) and rows
    // [repaintBandTop, repaintBandEnd) from the top, written since the last
    // repaint request; none when repaintBandEnd is not above repaintBandTop.
    std::int32_t repaintBandLeft;
    std::int32_t repaintBandRight;
    std::int32_t repaintBandTop;
    std::int32_t repaintBandEnd;
    // The client's size and view at the last paint, under pictureLock (0
    // before the first): the view that repaint requests map their band
    // with.
    std::int32_t paintedClientWidth;
    std::int32_t paintedClientHeight;
    bool paintedFullScreen;
    // Window thread: header, palette and pels of the part of a paint being
    // drawn, and the picture column of each of its client columns.
    std::vector<std::uint8_t> paintCopy;
    std::vector<std::int32_t> paintColumns;

    // Full screen: the window covers the screen and shows the picture
    // fitted, centred on black. Written by the window thread; read by the
    // paint and the size handling, and by the worker's placements.
    std::atomic<bool> fullScreen;

    // Decoding-run recovery (worker only).
    std::jmp_buf runJumpBuffer;
    void* runHooks;
};

inline ViewerState viewerState;
