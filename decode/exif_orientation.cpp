// Reading the EXIF orientation; see exif_orientation.h. The TIFF structure
// inside the segment: a byte-order mark ("II" little-endian, "MM"
// big-endian), 42, the offset of the first IFD from the mark; the IFD a
// count of 12-byte entries (tag, type, count, value), a SHORT value held
// in the entry's first two value bytes.
#include "decode/exif_orientation.h"

#include <cstring>

namespace {

constexpr std::uint8_t ExifMark[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::uint16_t OrientationTag = 0x0112;
constexpr std::uint16_t ShortType = 3;
constexpr std::size_t EntryBytes = 12;
constexpr unsigned ExifMarkerLimit = 0xFFFF;

// The TIFF data of one segment, read in its byte order.
struct TiffData {
    const std::uint8_t* bytes;
    std::size_t length;
    bool bigEndian;
};

bool Read16(const TiffData& tiff, std::size_t at, std::uint16_t& value)
{
    if (at > tiff.length || tiff.length - at < 2)
        return false;
    const std::uint8_t* b = tiff.bytes + at;
    value = static_cast<std::uint16_t>(tiff.bigEndian ? (b[0] << 8) | b[1] : (b[1] << 8) | b[0]);
    return true;
}

bool Read32(const TiffData& tiff, std::size_t at, std::uint32_t& value)
{
    std::uint16_t first = 0, second = 0;
    if (!Read16(tiff, at, first) || !Read16(tiff, at + 2, second))
        return false;
    value = tiff.bigEndian ? (std::uint32_t{first} << 16) | second : (std::uint32_t{second} << 16) | first;
    return true;
}

}  // namespace

int ExifOrientation(const std::uint8_t* data, std::size_t length)
{
    if (data == nullptr || length < sizeof ExifMark + 8 || std::memcmp(data, ExifMark, sizeof ExifMark) != 0)
        return 1;
    TiffData tiff{data + sizeof ExifMark, length - sizeof ExifMark, false};
    if (tiff.bytes[0] == 'M' && tiff.bytes[1] == 'M')
        tiff.bigEndian = true;
    else if (tiff.bytes[0] != 'I' || tiff.bytes[1] != 'I')
        return 1;
    std::uint16_t magic = 0, entries = 0;
    std::uint32_t ifd = 0;
    if (!Read16(tiff, 2, magic) || magic != 42 || !Read32(tiff, 4, ifd) || !Read16(tiff, ifd, entries))
        return 1;
    for (std::size_t i = 0; i < entries; ++i) {
        std::size_t entry = std::size_t{ifd} + 2 + i * EntryBytes;
        std::uint16_t tag = 0, type = 0, value = 0;
        std::uint32_t count = 0;
        if (!Read16(tiff, entry, tag) || !Read16(tiff, entry + 2, type) || !Read32(tiff, entry + 4, count) ||
            !Read16(tiff, entry + 8, value))
            return 1;
        if (tag != OrientationTag)
            continue;
        if (type != ShortType || count != 1 || value < 1 || value > 8)
            return 1;
        return value;
    }
    return 1;
}

void SaveExifMarkers(j_decompress_ptr decoder)
{
    jpeg_save_markers(decoder, JPEG_APP0 + 1, ExifMarkerLimit);
}

int PictureOrientation(j_decompress_ptr decoder)
{
    for (jpeg_saved_marker_ptr marker = decoder->marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1 || marker->data_length < sizeof ExifMark ||
            std::memcmp(marker->data, ExifMark, sizeof ExifMark) != 0)
            continue;
        return ExifOrientation(marker->data, marker->data_length);
    }
    return 1;
}
