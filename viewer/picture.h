// The picture: its two pixel formats and the one layout of imageBuffer,
// which the bitmap sink writes, the paint copies from and the platform's
// bitmap creation reads as it stands. A 64-byte BITMAPINFOHEADER2; for the
// 8-bit format 256 RGB2 palette entries after it; then the rows, bottom-up
// (the first row in the buffer is the picture's bottom row), each
// rowBytes long. Every byte that the header, the palette and the rows
// leave unset is 0.
//
// The 8-bit format holds one palette index a pel and is as wide as the
// upright picture rounded up to a multiple of 4: the one to three columns
// past its right edge are part of the picture, in palette entry 0. The
// 32-bit format holds blue, green, red and one unused byte a pel, as wide
// as the upright picture itself.
#pragma once

#include <cstddef>
#include <cstdint>

enum class PictureFormat : std::uint8_t {
    Indexed8,  // a palette of 256 entries, one index a pel
    Color32,   // blue, green, red, unused: no palette
};

constexpr std::uint32_t PictureHeaderBytes = 64;
constexpr std::uint32_t PicturePaletteEntries = 256;

// Palette entries, and the bytes they take, that follow the header.
std::uint32_t PaletteEntriesOf(PictureFormat format);
std::uint32_t PaletteBytesOf(PictureFormat format);
// Bytes from the buffer's start to the first row: header and palette.
std::uint32_t PixelOffsetOf(PictureFormat format);
// Bytes and bits of one pel.
std::uint32_t PelBytesOf(PictureFormat format);
std::uint16_t BitsPerPelOf(PictureFormat format);

// The picture's width in pels for an upright picture uprightWidth pels
// wide: the 8-bit format rounds it up to a multiple of 4.
std::uint64_t PictureWidthOf(PictureFormat format, std::uint64_t uprightWidth);
// Bytes of one row of a picture width pels wide.
std::size_t RowBytesOf(PictureFormat format, std::uint64_t width);
// Bytes of the whole buffer: header, palette and rows.
std::uint64_t PictureBufferBytes(PictureFormat format, std::uint64_t width, std::uint64_t height);

// Writes the header of a picture of width x height pels in format at the
// start of buffer (the palette, if any, is left as it is).
void WritePictureHeader(std::uint8_t* buffer, PictureFormat format, std::uint32_t width,
                        std::uint32_t height);

// The number of colours a picture of this format shows of samples with
// precision bits: 2 to the power of the precision for the 8-bit format
// (256), of three times the precision for the 32-bit one (16777216); 0
// when that power does not fit 32 bits.
std::uint32_t ShownColoursOf(PictureFormat format, int precision);
