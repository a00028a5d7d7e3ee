// STUB until the window procedure lands: the client window procedure.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pm.h"

MRESULT ViewerWindowProc(HWND window, ULONG message, MPARAM mp1, MPARAM mp2);
