// How the picture's rows meet the client's rows when the picture is
// stretched over a span of client pels: each client pel shows the picture
// pel nearest to its centre (the platform's stretched drawing samples the
// same way). Rows count from the top in both. The view (picture_view.h)
// maps each side with it: the paint to pick the picture pels a client pel
// shows, the bitmap sink to tell which client pels a band of new picture
// pels changes.
#pragma once

#include <cstdint>

#include "platform/pm.h"

// The picture pel that client pel clientPel shows along one side, for a
// picture of pictureLength pels stretched over clientLength pels (both
// above 0): the picture row of a client row, or the column of a column.
std::int32_t PicturePelOfClientPel(std::int32_t clientPel, std::int32_t pictureLength,
                                   std::int32_t clientLength);

// PicturePelOfClientPel for client pels firstClientPel onwards, count of
// them, into picturePels (without a division per pel).
void PicturePelsOfClientPels(std::int32_t firstClientPel, std::int32_t count, std::int32_t pictureLength,
                             std::int32_t clientLength, std::int32_t* picturePels);

// The client rows [clientTop, clientEnd) that show one of the picture rows
// [pictureTop, pictureEnd): every client row whose nearest picture row lies
// in the band. Empty (clientTop == clientEnd) when no client row shows any.
void ClientRowsOfPictureRows(std::int32_t pictureTop, std::int32_t pictureEnd,
                             std::int32_t pictureHeight, std::int32_t clientHeight,
                             std::int32_t& clientTop, std::int32_t& clientEnd);

// The rectangle of a client of clientWidth x clientHeight, in window
// coordinates (origin bottom left), that shows picture rows [pictureTop,
// pictureEnd) over the client's whole width; empty when no row shows any.
RECTL ClientRectangleOfPictureRows(std::int32_t pictureTop, std::int32_t pictureEnd,
                                   std::int32_t pictureHeight, std::int32_t clientWidth,
                                   std::int32_t clientHeight);
