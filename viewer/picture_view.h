// The view: where the picture lies in the client and which picture pel
// each client pel there shows. Windowed, the picture is stretched over the
// whole client whatever its shape; in full screen it is fitted, at the
// largest scale that keeps its shape, and centred, the rest of the client
// black. Within the picture's part each client pel shows the picture pel
// nearest to its centre (stretch.h), along each side on its own. The
// paint, the repaint requests of the bitmap sink and the zoom in the title
// all go by it.
#pragma once

#include <cstdint>

#include "platform/pm.h"

struct PictureView {
    std::int32_t pictureWidth;
    std::int32_t pictureHeight;
    std::int32_t clientWidth;
    std::int32_t clientHeight;
    // The client pels that show the picture: columns [left, left + width)
    // and rows [top, top + height), rows counted from the top: the whole
    // client when stretched; empty (sides of 0) when a fitted picture or
    // its client has no pels.
    std::int32_t left;
    std::int32_t top;
    std::int32_t width;
    std::int32_t height;
};

// The view of a picture of pictureWidth x pictureHeight pels in a client
// of clientWidth x clientHeight: stretched over the whole client, or with
// fitted the largest scale that keeps the picture's shape (each side
// rounded to the nearest pel, at least 1), centred (an odd pel of room
// goes below and to the right).
PictureView MakePictureView(std::int32_t pictureWidth, std::int32_t pictureHeight,
                            std::int32_t clientWidth, std::int32_t clientHeight, bool fitted);

// The zoom the title shows: 100 x (the sum of the sides shown) / (the sum
// of the picture's sides), truncated, in unsigned 32-bit arithmetic.
std::uint32_t ViewZoom(const PictureView& view);

// Whether client pel (x, y), rows from the top, shows the picture.
bool ViewShowsClientPel(const PictureView& view, std::int32_t x, std::int32_t y);

// The picture column of client column x, and the picture row of client
// row y (from the top), for pels that show the picture.
std::int32_t PictureColumnOfClientColumn(const PictureView& view, std::int32_t x);
std::int32_t PictureRowOfClientRow(const PictureView& view, std::int32_t y);

// The rectangle of the client, in window coordinates (origin bottom left),
// whose pels show picture pels of columns [left, right) and rows [top,
// bottom) (from the top); empty (all 0) when none does.
RECTL ClientRectangleOfPictureArea(const PictureView& view, std::int32_t left, std::int32_t top,
                                   std::int32_t right, std::int32_t bottom);
