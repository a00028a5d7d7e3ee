// Fuzz target: the EXIF orientation parser over arbitrary segment data (an
// APP1 segment's bytes after its length, as libjpeg keeps them). Whatever
// the bytes, it reads only within them (ASan), gives 1 to 8, and gives
// anything but 1 only for a segment that begins with the EXIF mark and a
// byte order; a segment cut anywhere before its tag's value gives 1 or,
// when the cut spares the tag, the same.
#include <cstring>
#include <vector>

#include "decode/exif_orientation.h"
#include "tests/fuzz/fuzz_entries.h"

int FuzzExifInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the input's length, so that a read past it is one
    // past the allocation.
    std::vector<std::uint8_t> segment(data, data + size);
    int orientation = ExifOrientation(segment.data(), segment.size());
    FuzzCheck(orientation >= 1 && orientation <= 8, "the orientation is 1 to 8");
    if (orientation != 1) {
        FuzzCheck(size >= 8 && std::memcmp(data, "Exif\0\0", 6) == 0 &&
                      (std::memcmp(data + 6, "II", 2) == 0 || std::memcmp(data + 6, "MM", 2) == 0),
                  "only an EXIF segment with a byte order turns a picture");
        // Cut short by one byte, the tag is either still whole or gone.
        std::vector<std::uint8_t> shorter(data, data + size - 1);
        int cut = ExifOrientation(shorter.data(), shorter.size());
        FuzzCheck(cut == 1 || cut == orientation, "a cut segment gives its tag or nothing");
    }
    FuzzCheck(ExifOrientation(segment.data(), segment.size()) == orientation, "the parser keeps no state");
    return 0;
}
