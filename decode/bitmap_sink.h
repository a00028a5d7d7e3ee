// The bitmap sink: the four output operations of a decoding run, which lay
// out imageBuffer (viewer/picture.h) for the upright picture, title and
// place the window, copy the decoded rows, turned upright, and pace the
// repaint requests.
//
// imageBuffer comes from std::calloc, its pages made present before any row
// goes in (decode/fresh_memory.h); whoever releases it uses std::free.
// rowCursor counts the decoded rows the current pass has put: 0 at the
// start of each pass, decodedHeight once the pass is complete.
//
// BeginPicture refuses pictures it cannot hold (an upright width over
// 65532, a height over 65535, a buffer over
// MaxPictureBufferSize, a failed allocation) through the decoder's error
// exit, before it allocates anything or touches imagePresent. The message
// codes below are libjpeg addon messages; the sink installs its table in
// the error manager when no other addon table is there, and otherwise
// raises the nearest standard libjpeg message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

constexpr std::uint32_t MaxPictureBufferSize = std::uint32_t{1} << 30;

enum SinkMessageCode {
    SinkFirstMessage = 1200,
    SinkPictureTooWide = SinkFirstMessage,
    SinkPictureTooHigh,
    SinkPictureTooLarge,
    SinkPictureNoMemory,
    SinkLastMessage = SinkPictureNoMemory,
};

// The texts of the codes above, first to last.
extern const char* const sinkMessageTable[];

// Ends the run through the error exit, with the messages above, for an
// output size that BeginPicture would refuse; returns for one it can hold.
// The run also calls it before the decoder allocates its own buffers.
void CheckPictureLimits(j_decompress_ptr decoder);

void BeginPicture(j_decompress_ptr decoder);
void SetPictureColors(j_decompress_ptr decoder, int colorCount, JSAMPARRAY colorMap);
void PutPictureRows(j_decompress_ptr decoder, int rowCount, JSAMPARRAY rows);
void EndPicture(j_decompress_ptr decoder);

// What PutPictureRows does, for rows of width pels in the picture's format
// (palette indexes, or blue, green, red and a spare byte): the copy into
// the buffer, the row cursor and the repaint pace. For the dither beside
// the decoder, which has no decoder context to read the width from; it may
// run on a thread of its own, one at a time with the run's other sink calls.
void PutPelRows(JDIMENSION width, int rowCount, const JSAMPROW* rows);

// A picture shown in several passes (a multi-scan file, one pass per
// completed scan): BeginPicturePass before each pass's first rows sends
// the row cursor back to the top, so the pass writes over the previous
// one from the top down; EndPicturePass after an interim pass's last rows
// asks the window to repaint what the pass wrote. The final pass ends like
// a single-pass picture, with EndPicture and the worker's repaint. Called
// in order with the rows, by whoever puts them (PutPelRows).
void BeginPicturePass();
void EndPicturePass();
