// The bitmap sink: the four output operations of a decoding run, which lay
// out imageBuffer (header, palette, bottom-up rows), title and place the
// window, copy the decoded rows and pace the repaint requests.
#pragma once

#include <cstdio>

#include <jpeglib.h>

void BeginPicture(j_decompress_ptr decoder);
void SetPictureColors(j_decompress_ptr decoder, int colorCount, JSAMPARRAY colorMap);
void PutPictureRows(j_decompress_ptr decoder, int rowCount, JSAMPARRAY rows);
void EndPicture(j_decompress_ptr decoder);
