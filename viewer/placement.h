// Window placement and title: fitting the client area to the picture and
// the screen, the base title and the zoom suffix.
#pragma once

#include <cstdint>

#include "platform/pm.h"

// Sizes the frame for a client of width x height halved until it fits the
// screen with a 40-pel margin, titles it and places it at the top left.
// Mode 1 also posts WM_SIZE to the frame with the fitted size.
void PlaceViewerWindow(HWND frame, std::int32_t width, std::int32_t height, std::int32_t mode,
                       const char* title, ULONG flags);

// Composes the base title "%s.JPG %ux%ux%u" into titleText, or for a file
// of another JPEG name its own extension in capitals in place of ".JPG"
// (".jpeg" gives "%s.JPEG %ux%ux%u"). The name is shown as TitleName makes
// it (no control characters, U+FFFD for bytes outside UTF-8) in at most 63
// bytes, cut at a character boundary.
void ComposeBaseTitle(char* titleText, const char* baseName, const char* extension,
                      unsigned width, unsigned height, unsigned colors);

// The client's size handling: while a picture is present, sets the frame's
// title to the base title followed by the zoom suffix " (%d%%)" of the view
// for the new client size carried in mp2; in full screen, of the fitted
// view in the client as it is.
void ShowZoomTitle(MPARAM newSize);
