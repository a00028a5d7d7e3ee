// The viewer's client window, class "JpgWin": its window procedure and the
// check-mark exchange of the settings menu items.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pm.h"

// The window procedure of class "JpgWin".
MRESULT ViewerWindowProc(HWND window, ULONG message, MPARAM mp1, MPARAM mp2);

// Moves the check mark of a settings group: unmarks the item whose id is
// the setting's current value, stores newId in the setting, marks newId.
// Both menu messages search the submenus.
void SetMenuCheck(HWND menu, std::atomic<std::uint16_t>& setting, USHORT newId);
