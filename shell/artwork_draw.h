// Drawing of the viewer's icon at any size: a framed landscape whose lower
// part has not arrived yet, the way a picture builds up in the viewer. The
// drawing is plain constexpr code over a grid of colour indices, so the
// resources are generated at compile time; the build's icon export draws
// the same picture at the theme sizes.
//
// Assumes: sizes from 16 to 256 pels; geometry is given on a 32-pel grid or
// in thousandths of the picture area and rounded to the size drawn.
#pragma once

#include <algorithm>
#include <array>

#include "platform/pm.h"

// The icon's 16 colours, by what they paint. Pels outside the icon's shape
// carry IconClear and are transparent.
enum IconColor : BYTE {
    IconClear,
    IconFrameEdge,
    IconFrameWood,
    IconFrameLight,
    IconFrameShade,
    IconSkyHigh,
    IconSkyMiddle,
    IconSkyLow,
    IconSun,
    IconMountain,
    IconMountainShade,
    IconSnow,
    IconMeadow,
    IconForest,
    IconPending,
    IconWhite,
};

// RGB2 is blue, green, red, flags.
inline constexpr std::array<RGB2, 16> IconColors = {{
    {0, 0, 0, 0},        // clear
    {24, 40, 62, 0},     // frame edge: dark brown
    {52, 118, 178, 0},   // frame wood
    {110, 190, 236, 0},  // frame light
    {30, 74, 124, 0},    // frame shade
    {176, 96, 36, 0},    // sky high
    {222, 150, 70, 0},   // sky middle
    {244, 204, 150, 0},  // sky low
    {56, 214, 255, 0},   // sun
    {150, 100, 92, 0},   // mountain, lit side
    {118, 74, 68, 0},    // mountain, shaded side
    {236, 212, 200, 0},  // snow in the shade
    {70, 170, 80, 0},    // meadow
    {40, 112, 34, 0},    // forest
    {64, 56, 50, 0},     // pending: not yet arrived
    {255, 255, 255, 0},  // white: snow in the sun
}};

// A square picture of colour indices, top row first, with its shape.
template <int Size>
struct IconPicture {
    std::array<BYTE, Size * Size> pel{};
    std::array<bool, Size * Size> opaque{};
};

// A point of an outline, in thousandths of the picture area's width and height.
struct OutlinePoint {
    int x;
    int y;
};

inline constexpr OutlinePoint MountainRidge[] = {
    {0, 560}, {160, 360}, {290, 470}, {480, 200}, {660, 500}, {820, 390}, {1000, 540},
};
inline constexpr OutlinePoint MeadowEdge[] = {
    {0, 690}, {260, 610}, {560, 700}, {820, 620}, {1000, 660},
};

// The outline's height in thousandths at x thousandths, by linear steps.
template <std::size_t Count>
constexpr int OutlineHeight(const OutlinePoint (&outline)[Count], int x)
{
    for (std::size_t i = 1; i < Count; ++i) {
        const OutlinePoint& a = outline[i - 1];
        const OutlinePoint& b = outline[i];
        if (x <= b.x)
            return a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x);
    }
    return outline[Count - 1].y;
}

// Whether the outline falls (goes down the picture) at x thousandths.
template <std::size_t Count>
constexpr bool OutlineFalls(const OutlinePoint (&outline)[Count], int x)
{
    for (std::size_t i = 1; i < Count; ++i)
        if (x <= outline[i].x)
            return outline[i].y > outline[i - 1].y;
    return false;
}

// A length on the 32-pel grid, rounded to the size drawn.
constexpr int OnGrid(int length, int size)
{
    return (length * size + 16) / 32;
}

// The landscape inside the frame at pel (x, y) of an area width x height.
constexpr BYTE LandscapeColor(int x, int y, int width, int height)
{
    // Pel centres in thousandths of the area.
    int px = (2 * x + 1) * 1000 / (2 * width);
    int py = (2 * y + 1) * 1000 / (2 * height);

    // The picture has arrived down to the band being filled, which is done
    // for its left part only.
    const int bandTop = 720;
    const int bandBottom = bandTop + std::max(1000 / height, 80);
    if (py >= bandBottom || (py >= bandTop && px >= 560))
        return IconPending;

    int meadow = OutlineHeight(MeadowEdge, px);
    if (py >= meadow)
        return py >= meadow + 90 ? IconForest : IconMeadow;
    // Mountains are lit from the left: slopes falling to the right lie in
    // the shade. Snow lies above a ragged line.
    int ridge = OutlineHeight(MountainRidge, px);
    if (py >= ridge) {
        bool shaded = OutlineFalls(MountainRidge, px);
        int snowLine = 330 + (px / 60 % 2) * 30;
        if (py < snowLine)
            return shaded ? IconSnow : IconWhite;
        return shaded ? IconMountainShade : IconMountain;
    }

    // The sun, a disc of radius 0.13 of the width, in pels so it stays round.
    int sunX = width * 740 / 1000, sunY = height * 270 / 1000;
    int radius2 = width * width * 13 * 13 / (100 * 100);
    int dx = 2 * x + 1 - 2 * sunX, dy = 2 * y + 1 - 2 * sunY;
    if (dx * dx + dy * dy <= 4 * radius2)
        return IconSun;

    if (py < 230)
        return IconSkyHigh;
    return py < 420 ? IconSkyMiddle : IconSkyLow;
}

// The wood of the frame at a depth into its band: its outer pels light on
// the top and left, shaded on the bottom and right, as if lit from above.
constexpr BYTE WoodColor(int depth, bool lit)
{
    if (depth == 0)
        return lit ? IconFrameLight : IconFrameShade;
    return IconFrameWood;
}

template <int Size>
constexpr IconPicture<Size> DrawViewerIcon()
{
    IconPicture<Size> picture;
    const int left = OnGrid(1, Size), right = Size - OnGrid(1, Size);
    const int top = OnGrid(3, Size), bottom = Size - OnGrid(3, Size);
    const int wood = std::max(2, Size / 14);
    const int inset = 1 + wood + 1;  // edge, wood, edge
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            int fromLeft = x - left, fromRight = right - 1 - x;
            int fromTop = y - top, fromBottom = bottom - 1 - y;
            bool corner = (fromLeft == 0 || fromRight == 0) && (fromTop == 0 || fromBottom == 0);
            if (corner)
                continue;
            int depth = std::min({fromLeft, fromRight, fromTop, fromBottom});
            BYTE color = IconFrameEdge;
            if (depth >= inset) {
                color = LandscapeColor(x - left - inset, y - top - inset, right - left - 2 * inset,
                                       bottom - top - 2 * inset);
            } else if (depth >= 1 && depth <= wood) {
                // Mitred corners: a pel belongs to the nearer side.
                bool lit = std::min(fromTop, fromLeft) <= std::min(fromBottom, fromRight);
                color = WoodColor(depth - 1, lit);
            }
            picture.pel[static_cast<std::size_t>(y * Size + x)] = color;
            picture.opaque[static_cast<std::size_t>(y * Size + x)] = true;
        }
    }
    return picture;
}
