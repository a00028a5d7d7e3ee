// Drawing of the viewer's icon at any size: a framed landscape whose lower
// part has not arrived yet, the way a picture builds up in the viewer. The
// drawing is plain constexpr code over a grid of colour indices, so the
// resources are generated at compile time; the build's icon export draws
// the same picture at the theme sizes. From DetailedIconSize on, where a
// pel is small beside the picture, it draws more than the outline: grain,
// bevels and mitres in the wood, soft steps between the sky's colours, a
// glow round the sun, a finer snow line, conifers on the forest's edge and
// the rows of the part not yet arrived; below that size every pel is as it
// always was.
//
// Assumes: sizes from 16 to 256 pels; geometry is given on a 32-pel grid or
// in thousandths of the picture area and rounded to the size drawn. The 16
// colours are those of the icon resources at every size.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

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

// The smallest size drawn with the details.
inline constexpr int DetailedIconSize = 96;

// The place of pel (x, y) in a picture of the given width, top row first,
// counted in the arrays' own index type.
constexpr std::size_t PelAt(int x, int y, int width)
{
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(x);
}

// A square picture of colour indices, top row first, with its shape.
template <int Size>
struct IconPicture {
    std::array<BYTE, std::size_t{Size} * Size> pel{};
    std::array<bool, std::size_t{Size} * Size> opaque{};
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

// Conifers standing on the forest's edge: the centre of each foot and its
// height, in thousandths of the picture area.
inline constexpr OutlinePoint Conifers[] = {
    {45, 105}, {105, 80}, {160, 125}, {235, 95}, {300, 135}, {370, 90}, {430, 115}, {505, 100},
};

// The threshold of pel (x, y) in a 4 x 4 ordered dither, 0 to 15.
constexpr int DitherLevel(int x, int y)
{
    constexpr int levels[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    return levels[y & 3][x & 3];
}

// Above a boundary at py thousandths one colour, below it another, with the
// change dithered over zone thousandths on either side.
constexpr BYTE SoftStep(int py, int boundary, int zone, int x, int y, BYTE above, BYTE below)
{
    if (py < boundary - zone)
        return above;
    if (py >= boundary + zone)
        return below;
    int level = (py - (boundary - zone)) * 16 / (2 * zone);
    return DitherLevel(x, y) < level ? below : above;
}

// A triangle wave between 0 and half a period, of position at.
constexpr int Zigzag(int at, int period)
{
    int phase = at % period;
    return phase < period / 2 ? phase : period - phase;
}

// Where a conifer stands, in thousandths: its centre, the top of its tip
// and its foot on the forest's edge.
struct ConiferStand {
    int x;
    int top;
    int foot;
};

constexpr std::array<ConiferStand, std::size(Conifers)> StandConifers()
{
    std::array<ConiferStand, std::size(Conifers)> stands{};
    for (std::size_t i = 0; i < stands.size(); ++i) {
        int foot = OutlineHeight(MeadowEdge, Conifers[i].x) + 90;
        stands[i] = {Conifers[i].x, foot - Conifers[i].y, foot};
    }
    return stands;
}

inline constexpr std::array<ConiferStand, std::size(Conifers)> ConiferStands = StandConifers();

// The conifer nearest to px thousandths, or -1 when none reaches it (the
// widest reaches less than 30 thousandths from its centre, and they stand
// farther apart than two of them reach).
constexpr int NearestConifer(int px)
{
    int nearest = -1;
    int nearestDistance = 40;
    for (std::size_t i = 0; i < ConiferStands.size(); ++i) {
        int distance = std::max(px - ConiferStands[i].x, ConiferStands[i].x - px);
        if (distance < nearestDistance) {
            nearest = static_cast<int>(i);
            nearestDistance = distance;
        }
    }
    return nearest;
}

// Whether the conifer covers the point (px, py) in thousandths: three
// tiers, each wider than the one above it.
constexpr bool UnderConifer(const ConiferStand& tree, int px, int py)
{
    if (py < tree.top || py >= tree.foot)
        return false;
    int height = tree.foot - tree.top;
    int down = py - tree.top;
    int tier = height / 3;
    int inTier = down % tier;
    int halfWidth = (down / tier + 1) * height / 14 * (inTier + tier / 2) / (tier + tier / 2);
    return px >= tree.x - halfWidth && px <= tree.x + halfWidth;
}

// A length on the 32-pel grid, rounded to the size drawn.
constexpr int OnGrid(int length, int size)
{
    return (length * size + 16) / 32;
}

// What the landscape is in one column of pels, in thousandths of the area;
// the same for every row, so reckoned once per column.
struct LandscapeColumn {
    int px;        // the column's centre
    int meadow;    // where the meadow begins, down from the top
    int ridge;     // where the mountains begin
    bool shaded;   // the slope falls to the right: it lies in the shade
    int snowLine;  // where the snow ends
    int conifer;   // the conifer that may cover it, or -1
};

constexpr LandscapeColumn ColumnAt(int x, int width, bool detailed)
{
    LandscapeColumn column{};
    column.px = (2 * x + 1) * 1000 / (2 * width);
    column.meadow = OutlineHeight(MeadowEdge, column.px);
    column.ridge = OutlineHeight(MountainRidge, column.px);
    column.shaded = OutlineFalls(MountainRidge, column.px);
    // Snow lies above a ragged line, finer in detail.
    column.snowLine = detailed ? 315 + Zigzag(column.px, 48) * 2 : 330 + (column.px / 60 % 2) * 30;
    column.conifer = detailed ? NearestConifer(column.px) : -1;
    return column;
}

// The landscape inside the frame at pel (x, y) of an area width x height,
// in the column given, with the details or without.
constexpr BYTE LandscapeColor(const LandscapeColumn& column, int x, int y, int width, int height,
                              bool detailed)
{
    int px = column.px;
    int py = (2 * y + 1) * 1000 / (2 * height);

    // The picture has arrived down to the band being filled, which is done
    // for its left part only. In detail, the rows still to come show.
    const int bandTop = 720;
    const int bandBottom = bandTop + std::max(1000 / height, 80);
    if (py >= bandBottom || (py >= bandTop && px >= 560))
        return detailed && y % 4 == 3 ? IconFrameEdge : IconPending;

    if (column.conifer >= 0 &&
        UnderConifer(ConiferStands[static_cast<std::size_t>(column.conifer)], px, py))
        return IconForest;
    if (py >= column.meadow)
        return py >= column.meadow + 90 ? IconForest : IconMeadow;
    // Mountains are lit from the left: slopes falling to the right lie in
    // the shade.
    if (py >= column.ridge) {
        if (py < column.snowLine)
            return column.shaded ? IconSnow : IconWhite;
        return column.shaded ? IconMountainShade : IconMountain;
    }

    // The sun, a disc of radius 0.13 of the width, in pels so it stays round;
    // in detail a glow of the low sky's colour round it.
    int sunX = width * 740 / 1000, sunY = height * 270 / 1000;
    int radius2 = width * width * 13 * 13 / (100 * 100);
    int dx = 2 * x + 1 - 2 * sunX, dy = 2 * y + 1 - 2 * sunY;
    int distance2 = dx * dx + dy * dy;
    if (distance2 <= 4 * radius2)
        return IconSun;
    if (detailed && distance2 <= 4 * radius2 * 3 / 2 && DitherLevel(x, y) < 6)
        return IconSkyLow;

    if (!detailed) {
        if (py < 230)
            return IconSkyHigh;
        return py < 420 ? IconSkyMiddle : IconSkyLow;
    }
    if (py < 325)
        return SoftStep(py, 230, 70, x, y, IconSkyHigh, IconSkyMiddle);
    return SoftStep(py, 420, 70, x, y, IconSkyMiddle, IconSkyLow);
}

// The wood of the frame at a depth into its band: its outer pels light on
// the top and left, shaded on the bottom and right, as if lit from above.
constexpr BYTE WoodColor(int depth, bool lit)
{
    if (depth == 0)
        return lit ? IconFrameLight : IconFrameShade;
    return IconFrameWood;
}

// The same in detail, for a band wood pels wide: a bevel on either edge
// (the inner one turned away from the light), a mitre where two sides
// meet, and grain along each side, at along pels from its start.
constexpr BYTE DetailedWoodColor(int depth, int wood, bool lit, bool mitre, int along)
{
    int rim = std::max(1, wood / 8);
    if (depth < rim)
        return lit ? IconFrameLight : IconFrameShade;
    if (depth >= wood - rim)
        return lit ? IconFrameShade : IconFrameLight;
    if (mitre)
        return IconFrameEdge;
    // Streaks one pel deep that waver slowly along the side, a pel at a time.
    int spacing = std::max(3, (wood - 2 * rim) / 3);
    int across = depth - rim + Zigzag(along, 96) / 24;
    return across % spacing == spacing / 2 ? IconFrameShade : IconFrameWood;
}

template <int Size>
constexpr IconPicture<Size> DrawViewerIcon()
{
    IconPicture<Size> picture;
    const int left = OnGrid(1, Size), right = Size - OnGrid(1, Size);
    const int top = OnGrid(3, Size), bottom = Size - OnGrid(3, Size);
    const int wood = std::max(2, Size / 14);
    const int inset = 1 + wood + 1;  // edge, wood, edge
    const bool detailed = Size >= DetailedIconSize;
    const int areaWidth = right - left - 2 * inset;
    const int areaHeight = bottom - top - 2 * inset;
    std::array<LandscapeColumn, Size> columns{};
    for (int x = 0; x < areaWidth; ++x)
        columns[static_cast<std::size_t>(x)] = ColumnAt(x, areaWidth, detailed);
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
                int areaX = x - left - inset;
                color = LandscapeColor(columns[static_cast<std::size_t>(areaX)], areaX,
                                       y - top - inset, areaWidth, areaHeight, detailed);
            } else if (depth >= 1 && depth <= wood) {
                // Mitred corners: a pel belongs to the nearer side.
                bool lit = std::min(fromTop, fromLeft) <= std::min(fromBottom, fromRight);
                int fromRail = std::min(fromTop, fromBottom);
                int fromStile = std::min(fromLeft, fromRight);
                color = detailed ? DetailedWoodColor(depth - 1, wood, lit, fromRail == fromStile,
                                                     fromRail < fromStile ? x : y)
                                 : WoodColor(depth - 1, lit);
            }
            picture.pel[PelAt(x, y, Size)] = color;
            picture.opaque[PelAt(x, y, Size)] = true;
        }
    }
    return picture;
}
