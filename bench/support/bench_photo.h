// Benchmark support: photo-like pictures. A generated picture whose JPEG
// weighs what a camera photograph of the same size weighs at quality 90
// (about 2 to 4 bits per pel): light and colour varying at every scale
// (fractal noise, larger structures stronger, as in a landscape), hard edges
// of a few objects, and the fine grain of a sensor. The same seed gives the
// same picture; two seeds give two pictures that differ everywhere, so a
// screen that shows one is never mistaken for the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Quality of the photographs the pictures stand in for.
constexpr int PhotoQuality = 90;

struct PhotoSize {
    const char* name;  // "4 MP"
    int width;
    int height;
};

// The sizes the benchmarks use: a 1, 4, 15 and 59 megapixel camera at 4:3
// or 16:9.
constexpr PhotoSize Photo1Mp = {"1 MP", 1152, 864};
constexpr PhotoSize Photo4Mp = {"4 MP", 2304, 1728};
constexpr PhotoSize Photo15Mp = {"15 MP", 4480, 3360};
constexpr PhotoSize Photo59Mp = {"59 MP", 10240, 5760};

// The JPEG of a photo-like picture (4:2:0, quality PhotoQuality), baseline
// or progressive.
std::vector<std::uint8_t> MakePhoto(int width, int height, std::uint32_t seed, bool progressive = false);

// Bits of the file per pel of the picture.
double BitsPerPel(std::size_t fileBytes, int width, int height);

// Writes bytes to path; false when it cannot.
bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The offset just past the first scan's coded data: where the first marker
// after it begins (the tables of the next scan, its SOS, or the end of the
// image); the file's size when there is none.
std::size_t FirstScanEnd(const std::vector<std::uint8_t>& jpeg);
