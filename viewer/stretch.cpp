// The pel mapping of the stretched picture; see stretch.h. Client row t's
// centre lies at (t + 1/2) / clientHeight of the client's height, so it
// shows picture row floor((2t + 1) * pictureHeight / (2 * clientHeight));
// columns alike.
// The inverse is worked out in 64-bit integers, so that no rounding of a
// fractional span can drop or add a row.
#include "viewer/stretch.h"

#include <algorithm>

namespace {

// Division rounded up, for a positive divisor and any dividend.
std::int64_t CeilDivide(std::int64_t dividend, std::int64_t divisor)
{
    return dividend >= 0 ? (dividend + divisor - 1) / divisor : -(-dividend / divisor);
}

// The first client row whose picture row is at least pictureRow:
// (2t + 1) * H >= 2 * pictureRow * T, that is t >= (2 * pictureRow * T - H) / 2H.
std::int32_t FirstClientRowShowing(std::int32_t pictureRow, std::int32_t pictureHeight,
                                   std::int32_t clientHeight)
{
    std::int64_t first = CeilDivide(2 * std::int64_t{pictureRow} * clientHeight - pictureHeight,
                                    2 * std::int64_t{pictureHeight});
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(first, 0, clientHeight));
}

}  // namespace

std::int32_t PicturePelOfClientPel(std::int32_t clientPel, std::int32_t pictureLength,
                                   std::int32_t clientLength)
{
    return static_cast<std::int32_t>((2 * std::int64_t{clientPel} + 1) * pictureLength /
                                     (2 * std::int64_t{clientLength}));
}

void PicturePelsOfClientPels(std::int32_t firstClientPel, std::int32_t count, std::int32_t pictureLength,
                             std::int32_t clientLength, std::int32_t* picturePels)
{
    if (count <= 0)
        return;
    // (2t + 1) * pictureLength grows by 2 * pictureLength from one client
    // pel to the next; quotient and remainder follow it.
    std::int64_t divisor = 2 * std::int64_t{clientLength};
    std::int64_t numerator = (2 * std::int64_t{firstClientPel} + 1) * pictureLength;
    std::int64_t quotient = numerator / divisor;
    std::int64_t remainder = numerator % divisor;
    std::int64_t step = 2 * std::int64_t{pictureLength};
    std::int64_t stepQuotient = step / divisor;
    std::int64_t stepRemainder = step % divisor;
    for (std::int32_t i = 0; i < count; ++i) {
        picturePels[i] = static_cast<std::int32_t>(quotient);
        quotient += stepQuotient;
        remainder += stepRemainder;
        if (remainder >= divisor) {
            ++quotient;
            remainder -= divisor;
        }
    }
}

void ClientRowsOfPictureRows(std::int32_t pictureTop, std::int32_t pictureEnd,
                             std::int32_t pictureHeight, std::int32_t clientHeight,
                             std::int32_t& clientTop, std::int32_t& clientEnd)
{
    clientTop = clientEnd = 0;
    if (pictureHeight <= 0 || clientHeight <= 0 || pictureEnd <= pictureTop)
        return;
    clientTop = FirstClientRowShowing(pictureTop, pictureHeight, clientHeight);
    clientEnd = std::max(clientTop, FirstClientRowShowing(pictureEnd, pictureHeight, clientHeight));
}

RECTL ClientRectangleOfPictureRows(std::int32_t pictureTop, std::int32_t pictureEnd,
                                   std::int32_t pictureHeight, std::int32_t clientWidth,
                                   std::int32_t clientHeight)
{
    std::int32_t top = 0, end = 0;
    ClientRowsOfPictureRows(pictureTop, pictureEnd, pictureHeight, clientHeight, top, end);
    if (end <= top || clientWidth <= 0)
        return RECTL{0, 0, 0, 0};
    return RECTL{0, clientHeight - end, clientWidth, clientHeight - top};
}
