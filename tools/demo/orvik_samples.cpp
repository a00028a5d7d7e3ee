// orvik-samples: draws the demo's sample pictures and writes them as JPEG
// files with libjpeg. Every picture is computed here from a few formulas
// (gradients, discs, sine ridges, seeded noise), so the demo needs no picture
// from anywhere else. The set covers what the viewer handles differently: a
// colour scene, bold shapes, a grey picture, a large one that is shown halved
// and a progressive one. Not installed; scripts/demo runs it.
// Usage: orvik-samples OUTDIR   (prints the paths it wrote, one a line)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// A colour with components 0..1, mixed before it is quantised to 8 bits.
struct Colour {
    double r, g, b;
};

Colour Mix(Colour a, Colour b, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Colour Scale(Colour c, double s) { return {c.r * s, c.g * s, c.b * s}; }
Colour Add(Colour a, Colour b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }

Colour Rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }

// Hue 0..1 around the colour wheel at full saturation and value.
Colour Hue(double h)
{
    h = (h - std::floor(h)) * 6.0;
    double x = h - std::floor(h);
    switch (static_cast<int>(h)) {
    case 0: return {1, x, 0};
    case 1: return {1 - x, 1, 0};
    case 2: return {0, 1, x};
    case 3: return {0, 1 - x, 1};
    case 4: return {x, 0, 1};
    default: return {1, 0, 1 - x};
    }
}

// Edge from 0 to 1 over [edge0, edge1].
double Smooth(double edge0, double edge1, double x)
{
    double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// A repeatable value 0..1 for a pair of integers.
double Noise(int x, int y, std::uint32_t seed)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u +
                      seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return static_cast<double>(h & 0xFFFFFF) / static_cast<double>(0xFFFFFF);
}

// A star field: sparse points of varied brightness, 0..1.
double Star(int x, int y, double density)
{
    double n = Noise(x, y, 7);
    if (n > density)
        return 0;
    return 0.4 + 0.6 * Noise(x, y, 11);
}

// What one picture file is: its pixels, row by row, and how it is coded.
struct Picture {
    int width = 0;
    int height = 0;
    bool grey = false;
    bool progressive = false;
    int quality = 88;
    std::vector<std::uint8_t> pels;  // width * height * (grey ? 1 : 3)
};

Picture NewPicture(int width, int height, bool grey)
{
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.grey = grey;
    picture.pels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * (grey ? 1 : 3));
    return picture;
}

std::uint8_t ToByte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

void PutColour(Picture& picture, int x, int y, Colour c)
{
    std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) + static_cast<std::size_t>(x)) * 3;
    picture.pels[at] = ToByte(c.r);
    picture.pels[at + 1] = ToByte(c.g);
    picture.pels[at + 2] = ToByte(c.b);
}

void PutGrey(Picture& picture, int x, int y, double v)
{
    picture.pels[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) + static_cast<std::size_t>(x)] =
        ToByte(v);
}

// A sunset over the sea: sky gradient with stars, the sun and its glow, two
// ranges of hills and the sun's reflection broken by waves.
Picture DrawSunset(int width, int height)
{
    Picture picture = NewPicture(width, height, false);
    const double horizon = 0.66;
    const double sunX = 0.64, sunY = 0.52, sunR = 0.075;
    for (int y = 0; y < height; ++y) {
        double v = static_cast<double>(y) / height;
        for (int x = 0; x < width; ++x) {
            double u = static_cast<double>(x) / width;
            double aspect = static_cast<double>(width) / height;
            double dx = (u - sunX) * aspect, dy = v - sunY;
            double sunDistance = std::sqrt(dx * dx + dy * dy);
            Colour c;
            if (v < horizon) {
                double t = v / horizon;
                c = t < 0.55 ? Mix(Rgb(22, 18, 64), Rgb(122, 48, 120), t / 0.55)
                             : Mix(Rgb(122, 48, 120), Rgb(252, 150, 70), (t - 0.55) / 0.45);
                c = Add(c, Scale(Rgb(255, 190, 110), 0.55 * std::exp(-sunDistance * 9.0)));
                if (sunDistance < sunR)
                    c = Mix(Rgb(255, 236, 170), Rgb(255, 200, 110), sunDistance / sunR);
                c = Add(c, Scale({1, 1, 1}, Star(x, y, 0.0025) * Smooth(0.35, 0.0, v)));
                double far = horizon - 0.07 - 0.035 * std::sin(u * 9.0 + 1.3) - 0.02 * std::sin(u * 23.0);
                double nearHeight = (0.05 + 0.02 * std::sin(u * 17.0) + 0.008 * std::sin(u * 41.0)) *
                                    Smooth(0.50, 0.28, u);
                double nearRidge = horizon - nearHeight;
                if (v > far)
                    c = Mix(Rgb(110, 52, 104), Rgb(140, 70, 110), (v - far) / 0.1);
                if (v > nearRidge && nearHeight > 0.001)
                    c = Mix(Rgb(52, 26, 66), Rgb(70, 34, 74), (v - nearRidge) / 0.05);
            } else {
                double depth = (v - horizon) / (1 - horizon);
                c = Mix(Rgb(120, 60, 110), Rgb(16, 22, 60), Smooth(0.0, 1.0, depth));
                double spread = 0.03 + 0.12 * depth;
                double column = std::exp(-std::pow((u - sunX) / spread, 2.0));
                double wave = 0.5 + 0.5 * std::sin(y * (0.9 - 0.6 * depth) + std::sin(u * 60.0) * 1.5);
                c = Add(c, Scale(Rgb(255, 190, 110), column * wave * (1.0 - 0.6 * depth)));
            }
            PutColour(picture, x, y, c);
        }
    }
    return picture;
}

// Bold shapes over a diagonal gradient: overlapping translucent discs, a
// tilted square, a triangle and a colour ring.
Picture DrawShapes(int width, int height)
{
    Picture picture = NewPicture(width, height, false);
    struct Disc {
        double x, y, r;
        Colour colour;
    };
    const Disc discs[] = {{0.30, 0.40, 0.20, Rgb(240, 70, 90)},
                          {0.45, 0.55, 0.20, Rgb(250, 200, 40)},
                          {0.30, 0.62, 0.17, Rgb(40, 170, 230)}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            double aspect = static_cast<double>(width) / height;
            Colour c = Mix(Rgb(24, 120, 128), Rgb(190, 170, 230), (u + v) / 2);
            for (const Disc& disc : discs) {
                double d = std::hypot((u - disc.x) * aspect, v - disc.y);
                c = Mix(c, disc.colour, 0.75 * Smooth(disc.r + 0.004, disc.r - 0.004, d));
            }
            // A square turned by 30 degrees around (0.75, 0.3).
            double sx = (u - 0.75) * aspect, sy = v - 0.30;
            double ru = sx * 0.866 + sy * 0.5, rv = -sx * 0.5 + sy * 0.866;
            if (std::fabs(ru) < 0.11 && std::fabs(rv) < 0.11)
                c = Mix(c, Rgb(120, 40, 170), 0.85);
            // A triangle standing on y = 0.9.
            double tx = (u - 0.78) * aspect;
            if (v < 0.9 && v > 0.55 && std::fabs(tx) < (v - 0.55) * 0.6)
                c = Mix(c, Rgb(250, 250, 245), 0.9);
            // A ring of all hues at the lower left.
            double rx = (u - 0.12) * aspect, ry = v - 0.85;
            double rr = std::hypot(rx, ry);
            if (rr > 0.06 && rr < 0.11)
                c = Hue(std::atan2(ry, rx) / (2 * M_PI) + 0.5);
            PutColour(picture, x, y, c);
        }
    }
    return picture;
}

// The moon in grey: a disc darker towards its rim, seas and craters, over a
// star field and a line of dark hills.
Picture DrawMoon(int width, int height)
{
    Picture picture = NewPicture(width, height, true);
    struct Crater {
        double x, y, r, depth;
    };
    const Crater craters[] = {{-0.35, -0.20, 0.30, 0.22}, {0.25, 0.15, 0.38, 0.18}, {-0.10, 0.45, 0.20, 0.20},
                              {0.40, -0.40, 0.12, 0.30},  {-0.55, 0.30, 0.10, 0.35}, {0.05, -0.55, 0.09, 0.30},
                              {0.60, 0.20, 0.08, 0.35},   {-0.20, 0.05, 0.07, 0.40}};
    const double cx = 0.55, cy = 0.42, radius = 0.30;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double u = static_cast<double>(x) / height, v = static_cast<double>(y) / height;
            double mx = (u - cx * width / height) / radius, my = (v - cy) / radius;
            double r2 = mx * mx + my * my;
            double value = Star(x, y, 0.003) * 0.9 + 0.25 * std::exp(-std::sqrt(r2) * 1.5) * (r2 > 1);
            if (r2 <= 1.0) {
                double limb = std::sqrt(1.0 - r2);
                value = 0.35 + 0.55 * std::pow(limb, 0.4);
                for (const Crater& crater : craters) {
                    double d = std::hypot(mx - crater.x, my - crater.y) / crater.r;
                    if (d < 1.0)
                        value -= crater.depth * (1.0 - d * d) * 0.6;
                    else if (d < 1.12)
                        value += 0.03 * (1.12 - d) / 0.12;
                }
                value += (Noise(x / 3, y / 3, 5) - 0.5) * 0.06;
            }
            double hill = 0.88 - 0.05 * std::sin(u * 4.0 + 0.5) - 0.03 * std::sin(u * 11.0);
            if (v > hill)
                value = 0.05 + 0.04 * Noise(x, y, 3);
            PutGrey(picture, x, y, value);
        }
    }
    return picture;
}

// Northern lights over snowy hills with pines: a large picture, so that the
// window shows it at half size.
Picture DrawAurora(int width, int height)
{
    Picture picture = NewPicture(width, height, false);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            Colour c = Mix(Rgb(6, 10, 34), Rgb(14, 52, 78), Smooth(0.0, 0.75, v));
            c = Add(c, Scale({0.9, 0.95, 1}, Star(x, y, 0.0015)));
            for (int band = 0; band < 2; ++band) {
                double centre = (band == 0 ? 0.30 : 0.45) + 0.08 * std::sin(u * (band == 0 ? 6.0 : 4.3) + band) +
                                0.03 * std::sin(u * 17.0 + band * 2.0);
                double below = v - centre;
                // A sharp lower edge, rays fading upwards.
                double curtain = below > 0 ? std::exp(-below * below * 2500.0) : std::exp(below * 7.0);
                double rays = 0.55 + 0.45 * std::sin(u * 260.0 + std::sin(u * 31.0) * 3.0);
                Colour tint = band == 0 ? Mix(Rgb(60, 255, 140), Rgb(180, 80, 220), Smooth(0.0, -0.15, below))
                                        : Rgb(40, 220, 170);
                c = Add(c, Scale(tint, curtain * rays * (band == 0 ? 0.75 : 0.45)));
            }
            double ridge = 0.74 - 0.05 * std::sin(u * 3.0 + 1.0) - 0.02 * std::sin(u * 13.0);
            if (v > ridge) {
                double shade = 0.55 + 0.35 * Smooth(ridge, 1.0, v) + 0.05 * std::sin(u * 40.0 + v * 30.0);
                c = Mix(Rgb(150, 175, 215), Rgb(230, 240, 250), shade);
            }
            // Pines: narrow triangles standing on the ridge.
            for (int tree = 0; tree < 9; ++tree) {
                double tx = 0.06 + tree * 0.11 + 0.03 * std::sin(tree * 7.0);
                double base = 0.74 - 0.05 * std::sin(tx * 3.0 + 1.0) - 0.02 * std::sin(tx * 13.0) + 0.02;
                double tall = 0.10 + 0.05 * Noise(tree, 1, 9);
                double top = base - tall;
                if (v > top && v < base && std::fabs(u - tx) * width / height < (v - top) * 0.28)
                    c = Rgb(8, 24, 22);
            }
            PutColour(picture, x, y, c);
        }
    }
    return picture;
}

// A rosette of hue rings and petals, written progressively: it appears
// only once its last scan is in.
Picture DrawRosette(int width, int height)
{
    Picture picture = NewPicture(width, height, false);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double px = (x - width / 2.0) / (height / 2.0), py = (y - height / 2.0) / (height / 2.0);
            double r = std::hypot(px, py), a = std::atan2(py, px);
            double petal = 0.55 + 0.25 * std::cos(a * 8.0);
            Colour c = Mix(Rgb(250, 244, 230), Rgb(235, 220, 200), r);
            if (r < petal)
                c = Mix(Hue(a / (2 * M_PI) + r * 0.5), {1, 1, 1}, 0.25 + 0.5 * (r / petal) * (r / petal));
            if (r < 0.18)
                c = Mix(Rgb(250, 200, 60), Rgb(200, 90, 30), r / 0.18);
            PutColour(picture, x, y, c);
        }
    }
    picture.progressive = true;
    return picture;
}

// Writes picture as a JPEG file; false with a message when it cannot.
bool WriteJpeg(const Picture& picture, const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = picture.grey ? 1 : 3;
    info.in_color_space = picture.grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, picture.quality, TRUE);
    if (picture.progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::size_t rowBytes = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(info.input_components);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPLE*>(picture.pels.data() + info.next_scanline * rowBytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    bool written = std::fclose(file) == 0;
    if (!written)
        std::perror(path.c_str());
    return written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: orvik-samples OUTDIR\n");
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    struct Sample {
        const char* name;
        Picture (*draw)(int, int);
        int width, height;
    };
    const Sample samples[] = {{"sunset.jpg", DrawSunset, 800, 600},  {"shapes.jpg", DrawShapes, 640, 480},
                              {"moon.jpg", DrawMoon, 640, 480},      {"aurora.jpg", DrawAurora, 1600, 1200},
                              {"rosette.jpg", DrawRosette, 480, 360}};
    for (const Sample& sample : samples) {
        std::string path = (folder / sample.name).string();
        if (!WriteJpeg(sample.draw(sample.width, sample.height), path))
            return 1;
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
