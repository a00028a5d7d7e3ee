// Window and graphics services: anchor blocks and message queues, frame and
// client windows with their resources, the message loop, posted and sent
// messages, a timer, window text and placement, menu check marks, painting
// of a stretched 8-bit or 32-bit bitmap and message boxes.
//
// Coordinates are the window system's: origin at the bottom left of the
// primary screen, y up.
//
// The window thread is the first thread that calls WinInitialize; it owns
// every window, and window procedures run on it only. The calls that other
// threads make on its windows (WinSetWindowText, WinCalcFrameRect,
// WinSetWindowPos, WinQueryWindowRect, WinSendMsg, WinMessageBox) run on the
// window thread, in call order, and return when done; WinPostMsg and
// WinInvalidateRect return at once. Creating, destroying and painting
// windows and the timer work on the window thread only.
//
// Only the window thread reads messages: every window is its, so no other
// thread's queue ever receives one, and WinGetMsg on another thread returns
// FALSE at once (with a WM_NULL message).
//
// Shutdown of the window thread begins when its WinGetMsg takes WM_QUIT (at
// the latest at its WinDestroyMsgQueue or WinTerminate). From then on the
// calls above, made from other threads, return FALSE (0) at once and touch
// no window; a call waiting at that moment is released the same way, so a
// worker can never hold up shutdown. WinTerminate of the window thread ends
// the window system; a later WinInitialize starts it afresh.
//
// The display. The first WinInitialize returns NULLHANDLE when no display
// answers, and QueryLastFailure (pmerr.h) names the display and the reason
// ("" and "DISPLAY is not set" when there is none); a window system that
// fails later in its start ends the process with one line on stderr and
// exit code 1. When the display goes away while WinGetMsg waits, the
// process ends at once with exit code 1 (the toolkit says so on stderr):
// no exit handler or destructor runs beside the other threads, so whatever
// must outlive the process is to be stored when it changes. A frame whose
// window another client of the display destroys gets WM_CLOSE for its
// client, as from its close button.
#pragma once

#include "platform/pmdef.h"

// Window procedure.
using PFNWP = MRESULT (*)(HWND window, ULONG message, MPARAM mp1, MPARAM mp2);

struct QMSG {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
    ULONG time;
    POINTL ptl;
};

// Messages.
constexpr ULONG WM_NULL = 0x0000;
constexpr ULONG WM_CREATE = 0x0001;
constexpr ULONG WM_DESTROY = 0x0002;
constexpr ULONG WM_SIZE = 0x0007;
constexpr ULONG WM_COMMAND = 0x0020;
constexpr ULONG WM_PAINT = 0x0023;
constexpr ULONG WM_TIMER = 0x0024;
constexpr ULONG WM_CLOSE = 0x0029;
constexpr ULONG WM_QUIT = 0x002A;
constexpr ULONG WM_ERASEBACKGROUND = 0x004F;
constexpr ULONG WM_CHAR = 0x007A;
constexpr ULONG MM_SETITEMATTR = 0x0192;

// Special windows.
constexpr HWND HWND_DESKTOP = 1;
constexpr HWND HWND_TOP = 3;

// Class styles.
constexpr ULONG CS_SIZEREDRAW = 0x00000004;

// Frame creation flags.
constexpr ULONG FCF_TITLEBAR = 0x00000001;
constexpr ULONG FCF_SYSMENU = 0x00000002;
constexpr ULONG FCF_MENU = 0x00000004;
constexpr ULONG FCF_SIZEBORDER = 0x00000008;
constexpr ULONG FCF_MINBUTTON = 0x00000010;
constexpr ULONG FCF_MAXBUTTON = 0x00000020;
constexpr ULONG FCF_ICON = 0x00004000;
constexpr ULONG FCF_ACCELTABLE = 0x00008000;
constexpr ULONG FCF_TASKLIST = 0x00000800;

// WinQueryWindow and frame control ids.
constexpr LONG QW_PARENT = 5;
constexpr ULONG FID_MENU = 0x8005;

// WinQuerySysValue.
constexpr LONG SV_CXSCREEN = 20;
constexpr LONG SV_CYSCREEN = 21;

// WinSetWindowPos flags. SWP_ACTIVATE brings the frame to the front (and
// SWP_SHOW shows it, SWP_RESTORE restores it from an icon) but leaves the
// keyboard focus where the user put it: a frame takes the focus only when
// the user clicks it or switches to it.
constexpr ULONG SWP_SIZE = 0x0001;
constexpr ULONG SWP_MOVE = 0x0002;
constexpr ULONG SWP_ZORDER = 0x0004;
constexpr ULONG SWP_SHOW = 0x0008;
constexpr ULONG SWP_HIDE = 0x0010;
constexpr ULONG SWP_ACTIVATE = 0x0080;
constexpr ULONG SWP_MINIMIZE = 0x0400;
constexpr ULONG SWP_MAXIMIZE = 0x0800;
constexpr ULONG SWP_RESTORE = 0x1000;
// Full screen: SWP_FULLSCREEN shows the frame over the whole primary screen,
// its client covering it without decoration or menu bar (accelerators stay);
// SWP_WINDOWED takes it back to its window. Full screen is a state of its
// own beside the others: SWP_RESTORE restores a full-screen frame from an
// icon into full screen, and a frame moved or sized while full screen keeps
// its place, the new one being where SWP_WINDOWED puts it.
constexpr ULONG SWP_FULLSCREEN = 0x00010000;
constexpr ULONG SWP_WINDOWED = 0x00020000;

// Menus.
constexpr USHORT MIS_TEXT = 0x0001;
constexpr USHORT MIS_BITMAP = 0x0002;
constexpr USHORT MIS_SUBMENU = 0x0010;
constexpr USHORT MIA_CHECKED = 0x2000;

// Accelerator key flags.
constexpr USHORT AF_CHAR = 0x0001;
constexpr USHORT AF_SHIFT = 0x0008;
constexpr USHORT AF_ALT = 0x0020;

// Keys. A key pressed in a client window that no accelerator takes is
// posted to it as WM_CHAR: the key flags in the low 16 bits of mp1 (the
// repeat count, 1, above them); in mp2 the character typed (UTF-16) in the
// low 16 bits when KC_CHAR is set and the virtual key in the high 16 bits
// when KC_VIRTUALKEY is set (VK_ESC, VK_F11). With Ctrl the character is
// the letter of the key itself (lower case, upper case with Shift).
// Releases are not posted.
// Escape in a menu that drops from the menu bar closes it and gives the
// keyboard back to the client at once; Alt alone, pressed and released,
// puts the menu bar in its keyboard mode, which one Escape leaves.
constexpr USHORT KC_CHAR = 0x0001;
constexpr USHORT KC_VIRTUALKEY = 0x0002;
constexpr USHORT KC_SHIFT = 0x0008;
constexpr USHORT KC_CTRL = 0x0010;
constexpr USHORT KC_ALT = 0x0020;
constexpr USHORT VK_ESC = 0x000F;
constexpr USHORT VK_F11 = 0x002A;

// Presentation spaces, bitmaps and colours.
constexpr ULONG PU_PELS = 0x00000008;
constexpr ULONG GPIF_DEFAULT = 0;
constexpr ULONG GPIT_MICRO = 0x00001000;
constexpr ULONG GPIA_ASSOC = 0x00004000;
constexpr ULONG CBM_INIT = 0x0004;
constexpr ULONG DBM_STRETCH = 0x0004;
constexpr LONG CLR_BACKGROUND = 0;
constexpr LONG CLR_BLACK = -1;

// Message boxes.
constexpr ULONG MB_OK = 0x0000;
constexpr ULONG MB_ERROR = 0x0040;
constexpr ULONG MB_WARNING = 0x0020;
constexpr ULONG MB_MOVEABLE = 0x4000;
constexpr ULONG MBID_OK = 1;

// Bitmap description as it lies in memory: a 64-byte header followed (in
// BITMAPINFO2, for 8 bits a pel) by the colour table. Rows are bottom-up,
// each padded to a multiple of 4 bytes.
struct BITMAPINFOHEADER2 {
    ULONG cbFix;
    ULONG cx;
    ULONG cy;
    USHORT cPlanes;
    USHORT cBitCount;
    ULONG ulCompression;
    ULONG cbImage;
    ULONG cxResolution;
    ULONG cyResolution;
    ULONG cclrUsed;
    ULONG cclrImportant;
    USHORT usUnits;
    USHORT usReserved;
    USHORT usRecording;
    USHORT usRendering;
    ULONG cSize1;
    ULONG cSize2;
    ULONG ulColorEncoding;
    ULONG ulIdentifier;
};
static_assert(sizeof(BITMAPINFOHEADER2) == 64);

struct RGB2 {
    BYTE bBlue;
    BYTE bGreen;
    BYTE bRed;
    BYTE fcOptions;
};
static_assert(sizeof(RGB2) == 4);

struct BITMAPINFO2 {
    BITMAPINFOHEADER2 header;
    RGB2 argbColor[1];
};

// Resources. A program's own resources (module 0) are the table
// ProgramResources, which the program defines in one of its own sources
// (linked into the executable directly, not only through a static library:
// nothing else refers to it). A program without resources need not define it.
constexpr ULONG RT_POINTER = 1;     // POINTERRES: an icon in several sizes
constexpr ULONG RT_BITMAP = 2;      // BITMAPRES: a bitmap file
constexpr ULONG RT_MENU = 3;        // MENURES: a menu bar with submenus
constexpr ULONG RT_ACCELTABLE = 8;  // ACCELTABLE: accelerator keys

// A menu item. The text marks the mnemonic letter with ~ and may carry a tab
// followed by the accelerator label shown beside the item; texts are UTF-8.
// A MIS_BITMAP item's text is "#n", the bitmap resource n. A MIS_SUBMENU
// item carries its items.
struct MENUITEMRES {
    USHORT style;
    USHORT attribute;
    USHORT id;
    const char* text;
    const MENUITEMRES* submenu;
    ULONG submenuCount;
};
struct MENURES {
    USHORT codepage;
    const MENUITEMRES* items;
    ULONG count;
};

// An accelerator: key flags, the key (a character for AF_CHAR) and the
// command id that WM_COMMAND carries. The first matching entry counts.
struct ACCEL {
    USHORT fs;
    USHORT key;
    USHORT cmd;
};
struct ACCELTABLE {
    USHORT codepage;
    const ACCEL* entries;
    ULONG count;
};

// One size of an icon: a 16-colour image (4 bits per pel) with its 1-bit
// AND and XOR masks, rows bottom-up, each row padded to a multiple of 4
// bytes. A pel is drawn from the colour image where its AND bit is 0 and is
// transparent where it is 1 (the XOR bit's inversion of the screen is not
// reproduced).
struct ICONIMAGERES {
    USHORT cx;
    USHORT cy;
    USHORT xHotspot;
    USHORT yHotspot;
    const RGB2* colors;  // 16 entries
    const BYTE* colorBits;
    const BYTE* andMask;
    const BYTE* xorMask;
};
struct POINTERRES {
    const ICONIMAGERES* images;
    ULONG count;
};

// A bitmap file as stored on disk: 14-byte file header, information header,
// colour table and rows.
struct BITMAPRES {
    const BYTE* data;
    ULONG size;
};

struct RESOURCE {
    ULONG type;
    ULONG id;
    const void* data;  // MENURES, ACCELTABLE, POINTERRES or BITMAPRES
};
struct RESOURCETABLE {
    const RESOURCE* entries;
    ULONG count;
};
extern const RESOURCETABLE ProgramResources;

// Threads and loop.
HAB WinInitialize(ULONG options);
HMQ WinCreateMsgQueue(HAB anchor, LONG size);
BOOL WinGetMsg(HAB anchor, QMSG* message, HWND filter, ULONG first, ULONG last);
MRESULT WinDispatchMsg(HAB anchor, const QMSG* message);
BOOL WinDestroyMsgQueue(HMQ queue);
BOOL WinTerminate(HAB anchor);

// Windows.
BOOL WinRegisterClass(HAB anchor, const char* className, PFNWP procedure, ULONG style,
                      ULONG windowWords);
HWND WinCreateStdWindow(HWND parent, ULONG frameStyle, ULONG* createFlags, const char* className,
                        const char* title, ULONG clientStyle, HMODULE resources, ULONG id,
                        HWND* client);
HWND WinQueryWindow(HWND window, LONG relation);
HWND WinWindowFromID(HWND parent, ULONG id);
MRESULT WinDefWindowProc(HWND window, ULONG message, MPARAM mp1, MPARAM mp2);
BOOL WinDestroyWindow(HWND window);
BOOL WinIsWindow(HAB anchor, HWND window);

// Title and place.
BOOL WinSetWindowText(HWND window, const char* text);
LONG WinQuerySysValue(HWND desktop, LONG index);
BOOL WinCalcFrameRect(HWND frame, RECTL* rectangle, BOOL client);
BOOL WinSetWindowPos(HWND window, HWND behind, LONG x, LONG y, LONG cx, LONG cy, ULONG flags);

// Messages.
BOOL WinPostMsg(HWND window, ULONG message, MPARAM mp1, MPARAM mp2);
MRESULT WinSendMsg(HWND window, ULONG message, MPARAM mp1, MPARAM mp2);

// Timer.
ULONG WinStartTimer(HAB anchor, HWND window, ULONG id, ULONG milliseconds);
BOOL WinStopTimer(HAB anchor, HWND window, ULONG id);

// Paint.
HDC WinOpenWindowDC(HWND window);
HPS GpiCreatePS(HAB anchor, HDC context, const SIZEL* page, ULONG options);
BOOL GpiDestroyPS(HPS space);
HPS WinBeginPaint(HWND window, HPS space, RECTL* update);
BOOL WinEndPaint(HPS space);
BOOL WinQueryWindowRect(HWND window, RECTL* rectangle);
// The bitmap refers to the caller's bits and colour table until
// GpiDeleteBitmap; the caller keeps them in place meanwhile. 8 bits a pel
// (indexes into the colour table) or 32 (blue, green, red and an unused
// byte; no colour table).
// Drawing reads only the pels that the target needs.
HBITMAP GpiCreateBitmap(HPS space, const BITMAPINFOHEADER2* header, ULONG options,
                        const BYTE* bits, const BITMAPINFO2* info);
BOOL WinDrawBitmap(HPS space, HBITMAP bitmap, const RECTL* source, const RECTL* target,
                   LONG foreground, LONG background, ULONG flags);
HBITMAP GpiSetBitmap(HPS space, HBITMAP bitmap);
BOOL GpiDeleteBitmap(HBITMAP bitmap);
BOOL WinFillRect(HPS space, const RECTL* rectangle, LONG color);
BOOL WinInvalidateRect(HWND window, const RECTL* rectangle, BOOL children);

// Message boxes.
ULONG WinMessageBox(HWND parent, HWND owner, const char* text, const char* caption, ULONG id,
                    ULONG style);
