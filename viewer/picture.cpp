// The layout of imageBuffer; see picture.h. Plain arithmetic on sizes,
// widened to 64 bits where a product may not fit 32.
#include "viewer/picture.h"

#include <cstring>

#include "platform/pm.h"

// Works out how imageBuffer is laid out, each size built from smaller ones: the palette's entries
// give its bytes, these the offset of the first row, and that the buffer's total.
std::uint32_t PaletteEntriesOf(PictureFormat format)
{
    return format == PictureFormat::Indexed8 ? PicturePaletteEntries : 0;
}

std::uint32_t PaletteBytesOf(PictureFormat format)
{
    return PaletteEntriesOf(format) * std::uint32_t{sizeof(RGB2)};
}

std::uint32_t PixelOffsetOf(PictureFormat format) { return PictureHeaderBytes + PaletteBytesOf(format); }

std::uint32_t PelBytesOf(PictureFormat format) { return format == PictureFormat::Indexed8 ? 1 : 4; }

std::uint16_t BitsPerPelOf(PictureFormat format) { return format == PictureFormat::Indexed8 ? 8 : 32; }

std::uint64_t PictureWidthOf(PictureFormat format, std::uint64_t uprightWidth)
{
    // Adding 3 and clearing the two low bits rounds up: 5 becomes 8, while 8 stays 8.
    if (format == PictureFormat::Indexed8)
        return (uprightWidth + 3) & ~std::uint64_t{3};
    return uprightWidth;
}

std::size_t RowBytesOf(PictureFormat format, std::uint64_t width)
{
    // Adds no padding, so an Indexed8 width must already come from PictureWidthOf.
    return static_cast<std::size_t>(width * PelBytesOf(format));
}

std::uint64_t PictureBufferBytes(PictureFormat format, std::uint64_t width, std::uint64_t height)
{
    // Indexed8, 8 pels by 2 rows: 64 + 1024 + 8 * 2 = 1104 bytes.
    return PixelOffsetOf(format) + std::uint64_t{RowBytesOf(format, width)} * height;
}

void WritePictureHeader(std::uint8_t* buffer, PictureFormat format, std::uint32_t width,
                        std::uint32_t height)
{
    // Zeroed first, so fields not set below reach the buffer as 0.
    BITMAPINFOHEADER2 header{};
    header.cbFix = PictureHeaderBytes;
    header.cx = width;
    header.cy = height;
    header.cPlanes = 1;
    header.cBitCount = BitsPerPelOf(format);
    static_assert(sizeof header == PictureHeaderBytes);
    std::memcpy(buffer, &header, sizeof header);
}

std::uint32_t ShownColoursOf(PictureFormat format, int precision)
{
    int bits = format == PictureFormat::Indexed8 ? precision : 3 * precision;
    // Tested before the shift, which is undefined from 32 bits on: Color32 with precision 12 needs
    // 36 bits and yields 0.
    if (bits < 0 || bits > 31)
        return 0;
    return std::uint32_t{1} << bits;
}
