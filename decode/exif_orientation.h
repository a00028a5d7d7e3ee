// The EXIF orientation of a JPEG file: the Orientation tag (0x0112) of
// the first IFD in an APP1 segment that begins "Exif\0\0". The decoding run
// asks libjpeg to keep the APP1 segments (SaveExifMarkers) before it reads
// the header; the bitmap sink reads the orientation from them when the
// picture begins.
//
// The parser is a few lines of our own: libjpeg keeps the segment but reads
// nothing in it, and the one tag needed does not call for a library. It
// reads only within the segment, whatever its bytes, and takes anything it
// cannot make sense of for "as it is".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// The orientation an APP1 segment's data (after its length) gives: 1 to 8,
// or 1 when it is no EXIF segment, holds no Orientation tag in its first
// IFD, or the tag is damaged, of another type or out of range.
int ExifOrientation(const std::uint8_t* data, std::size_t length);

// Asks the decoder to keep the APP1 segments it reads; before
// jpeg_read_header.
void SaveExifMarkers(j_decompress_ptr decoder);

// The orientation of the decoder's picture: that of the first EXIF segment
// among the markers it kept, 1 without one.
int PictureOrientation(j_decompress_ptr decoder);
