// Basic types, handles and message parameter helpers of the platform layer.
// Every handle is a 32-bit value; 0 means none. Window handles made by this
// layer have bit 31 set; a window value without it names a process (see
// WinIsWindow). Nothing here depends on Qt or on any system header.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::uint32_t;
using APIRET = std::uint32_t;
using PID = std::uint32_t;

using LHANDLE = std::uint32_t;
using HAB = LHANDLE;      // anchor block of a thread
using HMQ = LHANDLE;      // message queue of a thread
using HWND = LHANDLE;     // window
using HDC = LHANDLE;      // device context
using HPS = LHANDLE;      // presentation space
using HBITMAP = LHANDLE;  // device bitmap
using HQUEUE = LHANDLE;   // queue
using HINI = LHANDLE;     // profile
using HMODULE = LHANDLE;  // resource module; 0 is the program itself
using HEV = LHANDLE;      // event semaphore (unused: always 0)

using MPARAM = std::uint32_t;
using MRESULT = std::uint32_t;

constexpr LHANDLE NULLHANDLE = 0;
// As macros, guarded, so that they agree with libjpeg's definitions in
// whichever order the headers come.
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
constexpr APIRET NO_ERROR = 0;

constexpr MPARAM MPFROM2SHORT(USHORT low, USHORT high)
{
    return static_cast<MPARAM>(low) | (static_cast<MPARAM>(high) << 16);
}
constexpr MPARAM MPFROMSHORT(USHORT value) { return value; }
constexpr MPARAM MPFROMLONG(ULONG value) { return value; }
constexpr USHORT SHORT1FROMMP(MPARAM mp) { return static_cast<USHORT>(mp & 0xFFFFu); }
constexpr USHORT SHORT2FROMMP(MPARAM mp) { return static_cast<USHORT>(mp >> 16); }
constexpr MRESULT MRFROMLONG(ULONG value) { return value; }

struct POINTL {
    LONG x;
    LONG y;
};

// Rectangle in the window system's coordinates: origin bottom left, y up;
// xRight and yTop are exclusive.
struct RECTL {
    LONG xLeft;
    LONG yBottom;
    LONG xRight;
    LONG yTop;
};

struct SIZEL {
    LONG cx;
    LONG cy;
};
