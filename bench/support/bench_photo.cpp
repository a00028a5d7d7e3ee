// Benchmark support: the photo-like pictures of bench_photo.h. Each picture
// is drawn row by row straight into the compressor from value noise over
// octaves of cell sizes from half the picture down to FinestCell pels. The
// scene's octaves (cells above TextureCell) scale with the picture, each
// weaker than the one above; they carry light and colour (colour changes
// more slowly than light, as in photographs). The texture's octaves (cells
// up to TextureCell) have a size in pels, as the detail a lens resolves
// does, and a strength that a coarse mask varies over the picture, from
// smooth (a sky) to busy (foliage). Objects with a light and a tint of their
// own give hard edges, and every pel has grain. The strengths are chosen so
// that the files weigh what photographs do.
#include "bench/support/bench_photo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/support/bench_jpeg.h"

namespace {

constexpr int FinestCell = 2;
constexpr int TextureCell = 16;
// Strength of a scene octave: SceneLuma (SceneChroma) * (cell / largest
// cell) ^ SceneSlope.
constexpr double SceneLuma = 38.0;
constexpr double SceneChroma = 22.0;
constexpr double SceneSlope = 0.55;
// Strength of a texture octave, at the mask's busiest.
constexpr double TextureLuma = 32.0;
constexpr double GrainStrength = 5.5;
constexpr int ObjectCount = 300;

// A small generator of its own, so that every platform draws the same
// picture for a seed.
struct Random {
    std::uint64_t state;
    std::uint32_t Next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
    // Uniform in [-1, 1).
    double Signed() { return static_cast<double>(Next()) / 1073741824.0 - 1.0; }
};

// One octave of value noise: a lattice of random values every cell pels,
// read with smoothed bilinear interpolation.
struct Octave {
    int cell;  // a texture octave when at most TextureCell
    int columns;
    double luma;
    double chroma;
    std::vector<float> values[3];  // luma, blue and red difference
    std::vector<float> row[3];     // the lattice interpolated to the current row
};

std::vector<Octave> MakeOctaves(int width, int height, Random& random)
{
    std::vector<Octave> octaves;
    int largest = FinestCell;
    while (largest * 2 <= std::max(width, height) / 2)
        largest *= 2;
    for (int cell = FinestCell; cell <= largest; cell *= 2) {
        Octave octave;
        octave.cell = cell;
        octave.columns = width / cell + 2;
        int rows = height / cell + 2;
        bool texture = cell <= TextureCell;
        double scale = std::pow(static_cast<double>(cell) / largest, SceneSlope);
        octave.luma = texture ? TextureLuma : SceneLuma * scale;
        octave.chroma = texture ? 0.0 : SceneChroma * scale;
        int planes = octave.chroma > 0 ? 3 : 1;
        for (int p = 0; p < planes; ++p) {
            octave.values[p].resize(static_cast<std::size_t>(octave.columns) * rows);
            for (float& value : octave.values[p])
                value = static_cast<float>(random.Signed());
            octave.row[p].resize(static_cast<std::size_t>(octave.columns));
        }
        octaves.push_back(std::move(octave));
    }
    return octaves;
}

float Smooth(float t) { return t * t * (3 - 2 * t); }

// Interpolates every plane of the octave's lattice to row y.
void PrepareRow(Octave& octave, int y)
{
    int top = y / octave.cell;
    float t = Smooth(static_cast<float>(y % octave.cell) / static_cast<float>(octave.cell));
    for (int p = 0; p < 3; ++p) {
        if (octave.values[p].empty())
            continue;
        const float* upper = &octave.values[p][static_cast<std::size_t>(top) * octave.columns];
        const float* lower = upper + octave.columns;
        for (int i = 0; i < octave.columns; ++i)
            octave.row[p][i] = upper[i] + (lower[i] - upper[i]) * t;
    }
}

// Adds the octave's plane p, interpolated along the row prepared last (or
// prepared now for row y, when y is not -1), times strength to out.
void AddOctaveRow(Octave& octave, int y, int p, float strength, float* out, int width)
{
    if (y >= 0)
        PrepareRow(octave, y);
    float step = 1.0f / static_cast<float>(octave.cell);
    const float* lattice = octave.row[p].data();
    for (int x = 0; x < width; ++x) {
        int left = x / octave.cell;
        float t = Smooth(static_cast<float>(x % octave.cell) * step);
        out[x] += strength * (lattice[left] + (lattice[left + 1] - lattice[left]) * t);
    }
}

struct Ellipse {
    double centreX, centreY, radiusX, radiusY;
    double light, blue, red;
};

std::vector<Ellipse> MakeObjects(int width, int height, Random& random)
{
    std::vector<Ellipse> objects;
    for (int i = 0; i < ObjectCount; ++i) {
        Ellipse e;
        e.centreX = (random.Signed() + 1) / 2 * width;
        e.centreY = (random.Signed() + 1) / 2 * height;
        e.radiusX = (0.01 + 0.07 * (random.Signed() + 1) / 2) * width;
        e.radiusY = (0.01 + 0.07 * (random.Signed() + 1) / 2) * height;
        e.light = 40 * random.Signed();
        e.blue = 18 * random.Signed();
        e.red = 18 * random.Signed();
        objects.push_back(e);
    }
    return objects;
}

}  // namespace

std::vector<std::uint8_t> MakePhoto(int width, int height, std::uint32_t seed, bool progressive)
{
    Random random{0x9E3779B97F4A7C15ull ^ seed};
    std::vector<Octave> octaves = MakeOctaves(width, height, random);
    std::vector<Ellipse> objects = MakeObjects(width, height, random);
    // The texture's mask: one more octave of the scene's coarsest cells but
    // one, at strength 1.
    std::vector<Octave> masks = MakeOctaves(width, height, random);
    Octave mask = std::move(masks[masks.size() > 2 ? masks.size() - 2 : 0]);
    std::vector<float> planes[3];
    for (auto& plane : planes)
        plane.resize(static_cast<std::size_t>(width));
    std::vector<float> texture(static_cast<std::size_t>(width));
    std::vector<float> busy(static_cast<std::size_t>(width));
    return CompressPicture(
        width, height,
        [&](int y, int* values) {
            for (int p = 0; p < 3; ++p)
                std::fill(planes[p].begin(), planes[p].end(), p == 0 ? 118.0f : 0.0f);
            std::fill(texture.begin(), texture.end(), 0.0f);
            std::fill(busy.begin(), busy.end(), 0.0f);
            AddOctaveRow(mask, y, 0, 1.0f, busy.data(), width);
            for (Octave& octave : octaves) {
                PrepareRow(octave, y);
                for (int p = 0; p < 3; ++p) {
                    if (octave.values[p].empty())
                        continue;
                    bool isTexture = octave.cell <= TextureCell;
                    auto strength = static_cast<float>(p == 0 ? octave.luma : octave.chroma);
                    AddOctaveRow(octave, -1, p, strength, isTexture ? texture.data() : planes[p].data(), width);
                }
            }
            for (int x = 0; x < width; ++x)
                planes[0][x] += texture[x] * std::clamp(0.7f + 0.9f * busy[x], 0.3f, 1.0f);
            for (const Ellipse& e : objects) {
                double dy = (y - e.centreY) / e.radiusY;
                if (dy * dy >= 1)
                    continue;
                double half = e.radiusX * std::sqrt(1 - dy * dy);
                int from = std::max(0, static_cast<int>(e.centreX - half));
                int to = std::min(width, static_cast<int>(e.centreX + half));
                for (int x = from; x < to; ++x) {
                    planes[0][x] += static_cast<float>(e.light);
                    planes[1][x] += static_cast<float>(e.blue);
                    planes[2][x] += static_cast<float>(e.red);
                }
            }
            for (int x = 0; x < width; ++x, values += 3) {
                double grain = GrainStrength * (random.Signed() + random.Signed());
                double light = planes[0][x] + grain;
                double blue = planes[1][x] + 0.3 * GrainStrength * random.Signed();
                double red = planes[2][x] + 0.3 * GrainStrength * random.Signed();
                values[0] = static_cast<int>(std::lround(light + 1.402 * red));
                values[1] = static_cast<int>(std::lround(light - 0.344 * blue - 0.714 * red));
                values[2] = static_cast<int>(std::lround(light + 1.772 * blue));
            }
        },
        progressive, PhotoQuality);
}

double BitsPerPel(std::size_t fileBytes, int width, int height)
{
    return 8.0 * static_cast<double>(fileBytes) / (static_cast<double>(width) * height);
}

bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && written;
}

std::size_t FirstScanEnd(const std::vector<std::uint8_t>& jpeg)
{
    constexpr std::uint8_t Sos = 0xDA;
    std::size_t at = 2;  // past SOI
    // Marker segments up to the first SOS.
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF)
            return jpeg.size();
        std::uint8_t code = jpeg[at + 1];
        std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        at += 2 + length;
        if (code == Sos)
            break;
    }
    // Coded data: a 0xFF is followed by a stuffed 0 or a restart marker,
    // anything else is the next marker.
    for (; at + 1 < jpeg.size(); ++at) {
        if (jpeg[at] != 0xFF)
            continue;
        std::uint8_t next = jpeg[at + 1];
        if (next != 0 && !(next >= 0xD0 && next <= 0xD7))
            return at;
    }
    return jpeg.size();
}
