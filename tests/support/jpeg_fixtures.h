// Test fixtures for decoding: JPEG files made in the test with libjpeg's
// compressor, and the reference output of djpeg for the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

enum class JpegKind {
    Colour,       // baseline, 4:2:0
    Colour444,    // baseline, no subsampling
    Grey,         // one component
    Progressive,  // jpeg_simple_progression
    Progressive444,  // the same without subsampling
    NonInterleaved,  // sequential, one scan per component
    GreyProgressive,  // one component, jpeg_simple_progression
    Arithmetic,   // arithmetic-coded, sequential
    ArithmeticProgressive,
    Restart,      // restart marker every 2 MCU rows' worth of MCUs
};

struct JpegFixture {
    const char* name;
    JpegKind kind;
    int width;
    int height;
};

// The fixtures whose decoded pictures must equal djpeg's output pel for
// pel, under both palettes.
const std::vector<JpegFixture>& PixelFixtures();

// Compresses a deterministic test picture (gradients, edges and noise).
Bytes MakeJpeg(JpegKind kind, int width, int height, int quality = 85);

// Compresses the caller's samples (rows top first, components interleaved;
// 1 component is grey, 3 are RGB) as a baseline 4:2:0 file.
Bytes CompressSamples(const std::vector<std::uint8_t>& samples, int width, int height, int components,
                      int quality = 85);

// A progressive colour file with exactly scanCount scans (2 to 190): one
// interleaved DC scan, then single-coefficient AC scans.
Bytes MakeManyScanJpeg(int width, int height, int scanCount);

// What djpeg -colors 256 -onepass -dither fs -bmp gives, with -rgb for the
// colour palette or -grayscale for the grey one: the 256 palette entries as
// B, G, R, 0 and the bottom-up rows padded to a multiple of 4.
struct ReferenceBitmap {
    int width = 0;
    int height = 0;
    int rowStride = 0;
    Bytes palette;  // 1024 bytes
    Bytes pixels;   // rowStride * height bytes, bottom-up
};
ReferenceBitmap RunDjpeg(const Bytes& jpeg, bool grey);

// The same from libjpeg's own one-pass quantiser in memory, with the
// viewer's options: block smoothing off, which djpeg leaves on (it changes
// the picture of a multi-scan file whose last scan is cut short). A file
// that ends early ends as djpeg's does, with a warning and an end marker.
ReferenceBitmap RunLibjpegQuantiser(const Bytes& jpeg, bool grey);

// What djpeg -rgb gives without quantisation (its PPM): the picture's own
// width and height and its pels as red, green, blue, rows top first.
struct ReferenceColours {
    int width = 0;
    int height = 0;
    Bytes rgb;  // 3 * width * height bytes
};
ReferenceColours RunDjpegColours(const Bytes& jpeg);

// The same from libjpeg in memory with the viewer's options (block
// smoothing off); a file that ends early ends as djpeg's does.
ReferenceColours RunLibjpegColours(const Bytes& jpeg);

// The jpeg with an APP1 segment holding an EXIF block whose first IFD
// carries the Orientation tag with value (as a SHORT, in the byte order
// bigEndian says), right after its SOI marker.
Bytes WithExifOrientation(const Bytes& jpeg, int value, bool bigEndian = false);

// The references turned upright as EXIF orientation (1 to 8) says: which
// pel of the decoded picture each pel of the upright one shows. A bitmap's
// rows are padded to a multiple of 4 again, with index 0.
ReferenceColours TurnedColours(const ReferenceColours& reference, int orientation);
ReferenceBitmap TurnedBitmap(const ReferenceBitmap& reference, int orientation);

// Offset of the frame's height field in a file (the fifth byte on from its
// baseline or progressive SOF marker), followed by its width; 0 without
// such a marker.
std::size_t FrameSizeOffset(const Bytes& jpeg);

// The file with the frame's size replaced, for pictures over the limits
// without their data.
Bytes WithFrameSize(Bytes jpeg, unsigned width, unsigned height);

// A fresh directory below the system's temporary directory.
std::string MakeTempDir();
