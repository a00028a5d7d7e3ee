// The view of the picture in the client; see picture_view.h. The fitted
// sides are worked out in 64-bit integers, so that no rounding of a
// fraction can make the picture overflow the client.
#include "viewer/picture_view.h"

#include <algorithm>

#include "viewer/stretch.h"

namespace {

// length * numerator / denominator rounded to the nearest integer (halves
// up), at least 1 and at most limit.
std::int32_t ScaledSide(std::int64_t length, std::int64_t numerator, std::int64_t denominator,
                        std::int32_t limit)
{
    std::int64_t side = (2 * length * numerator + denominator) / (2 * denominator);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(side, 1, limit));
}

}  // namespace

PictureView MakePictureView(std::int32_t pictureWidth, std::int32_t pictureHeight,
                            std::int32_t clientWidth, std::int32_t clientHeight, bool fitted)
{
    PictureView view{pictureWidth, pictureHeight, std::max(clientWidth, 0), std::max(clientHeight, 0),
                     0, 0, 0, 0};
    view.width = view.clientWidth;
    view.height = view.clientHeight;
    if (!fitted)
        return view;
    if (pictureWidth <= 0 || pictureHeight <= 0 || view.clientWidth <= 0 || view.clientHeight <= 0) {
        view.width = view.height = 0;
        return view;
    }
    // The side whose scale is the smaller fills the client.
    if (std::int64_t{view.clientWidth} * pictureHeight <= std::int64_t{view.clientHeight} * pictureWidth)
        view.height = ScaledSide(pictureHeight, view.clientWidth, pictureWidth, view.clientHeight);
    else
        view.width = ScaledSide(pictureWidth, view.clientHeight, pictureHeight, view.clientWidth);
    view.left = (view.clientWidth - view.width) / 2;
    view.top = (view.clientHeight - view.height) / 2;
    return view;
}

std::uint32_t ViewZoom(const PictureView& view)
{
    std::uint32_t shown = static_cast<std::uint32_t>(view.width) + static_cast<std::uint32_t>(view.height);
    std::uint32_t sides =
        static_cast<std::uint32_t>(view.pictureWidth) + static_cast<std::uint32_t>(view.pictureHeight);
    return sides == 0 ? 0 : 100u * shown / sides;
}

bool ViewShowsClientPel(const PictureView& view, std::int32_t x, std::int32_t y)
{
    return x >= view.left && x < view.left + view.width && y >= view.top && y < view.top + view.height;
}

std::int32_t PictureColumnOfClientColumn(const PictureView& view, std::int32_t x)
{
    return PicturePelOfClientPel(x - view.left, view.pictureWidth, view.width);
}

std::int32_t PictureRowOfClientRow(const PictureView& view, std::int32_t y)
{
    return PicturePelOfClientPel(y - view.top, view.pictureHeight, view.height);
}

RECTL ClientRectangleOfPictureArea(const PictureView& view, std::int32_t left, std::int32_t top,
                                   std::int32_t right, std::int32_t bottom)
{
    std::int32_t firstColumn = 0, endColumn = 0, firstRow = 0, endRow = 0;
    ClientRowsOfPictureRows(left, right, view.pictureWidth, view.width, firstColumn, endColumn);
    ClientRowsOfPictureRows(top, bottom, view.pictureHeight, view.height, firstRow, endRow);
    if (endColumn <= firstColumn || endRow <= firstRow)
        return RECTL{0, 0, 0, 0};
    return RECTL{view.left + firstColumn, view.clientHeight - (view.top + endRow), view.left + endColumn,
                 view.clientHeight - (view.top + firstRow)};
}
