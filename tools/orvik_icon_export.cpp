// orvik-icon-export: a build step that writes the viewer's icon as PNG files
// for the hicolor icon theme, DIR/<n>x<n>/apps/orvik-view.png. The 32-pel
// file is the 32 x 32 image of the program's own icon resource, pel for pel;
// the 48, 64, 128 and 256-pel files are the same picture drawn at those
// sizes (the two largest with its details), never scaled.
//
// Assumes: run at build time only (not installed); needs no display.
#include <cstdio>
#include <filesystem>
#include <string>

#include <QImage>
#include <QString>

#include "shell/artwork.h"
#include "shell/artwork_draw.h"

namespace {

QRgb OpaqueColor(const RGB2& color)
{
    return qRgb(color.bRed, color.bGreen, color.bBlue);
}

// An icon resource image as the window shows it: AND bit 1 is transparent.
QImage ResourceImage(const ICONIMAGERES& image)
{
    QImage picture(image.cx, image.cy, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    int colorStride = ((image.cx * 4 + 31) / 32) * 4;
    int maskStride = ((image.cx + 31) / 32) * 4;
    for (int y = 0; y < image.cy; ++y) {
        int row = image.cy - 1 - y;
        for (int x = 0; x < image.cx; ++x) {
            if ((image.andMask[row * maskStride + x / 8] >> (7 - x % 8)) & 1)
                continue;
            BYTE pair = image.colorBits[row * colorStride + x / 2];
            picture.setPixel(x, y, OpaqueColor(image.colors[x % 2 == 0 ? pair >> 4 : pair & 0x0F]));
        }
    }
    return picture;
}

template <int Size>
QImage DrawnImage()
{
    // Drawn at run time: the larger sizes take more steps than compilers
    // allow a constant evaluation by default (clang's limit stops them).
    static const IconPicture<Size> drawn = DrawViewerIcon<Size>();
    QImage picture(Size, Size, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    for (int y = 0; y < Size; ++y)
        for (int x = 0; x < Size; ++x)
            if (drawn.opaque[PelAt(x, y, Size)])
                picture.setPixel(x, y, OpaqueColor(IconColors[drawn.pel[PelAt(x, y, Size)]]));
    return picture;
}

bool WriteThemeIcon(const std::filesystem::path& themeDir, const QImage& image)
{
    std::string size = std::to_string(image.width()) + "x" + std::to_string(image.height());
    std::filesystem::path folder = themeDir / size / "apps";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::filesystem::path file = folder / "orvik-view.png";
    if (error || !image.save(QString::fromStdString(file.string()), "PNG")) {
        (void)std::fprintf(stderr, "orvik-icon-export: cannot write %s\n", file.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: orvik-icon-export THEME-DIR\n");
        return 2;
    }
    std::filesystem::path themeDir = argv[1];
    const ICONIMAGERES* icon32 = nullptr;
    for (ULONG i = 0; i < ViewerIcon.count; ++i)
        if (ViewerIcon.images[i].cx == 32)
            icon32 = &ViewerIcon.images[i];
    if (icon32 == nullptr) {
        (void)std::fprintf(stderr, "orvik-icon-export: the icon has no 32-pel image\n");
        return 1;
    }
    bool written = WriteThemeIcon(themeDir, ResourceImage(*icon32)) &&
                   WriteThemeIcon(themeDir, DrawnImage<48>()) &&
                   WriteThemeIcon(themeDir, DrawnImage<64>()) &&
                   WriteThemeIcon(themeDir, DrawnImage<128>()) &&
                   WriteThemeIcon(themeDir, DrawnImage<256>());
    return written ? 0 : 1;
}
