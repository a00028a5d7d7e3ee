// The viewer's pictures as program resources: the icon of the frame (pointer
// resources 256 and 1) and the picture of the About menu item (bitmap
// resource 1). Both are constant data, complete before any code runs, so
// the resource table may refer to them from any source.
#pragma once

#include "platform/pm.h"

// Two sizes of one 16-colour icon: 32 x 32 with its hot spot at 16, 16 and
// 40 x 40 with its hot spot at 20, 20.
extern const POINTERRES ViewerIcon;

// A 6078-byte bitmap file: 14-byte file header, 40-byte information header,
// 256 palette entries, 100 x 50 pels at 8 bits, rows bottom-up.
extern const BITMAPRES AboutBitmap;
