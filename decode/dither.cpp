// One-pass Floyd–Steinberg dithering. Owns the colour map's layout and the
// arithmetic of the diffusion; assumes 8-bit samples and rows of the width
// the pass was started with.
//
// The arithmetic of each component, for a row of W pels whose errors E hold
// column c at E[c + 1] (E[0] and E[W + 1] are spare), as libjpeg does it:
//   t = (carry + E[c + 1] + 8) >> 4      (arithmetic shift)
//   v = t + sample, clamped to 0..255;  index += offset of v's level
//   err = v - value of that level
//   E[c - dir + 1] = below + 3 err;  below = belowNext + 5 err;
//   belowNext = err;  carry = 7 err
// with dir 1 left to right and -1 right to left, rows alternating, below,
// belowNext and carry 0 at the row's start and E[W] (left to right) or
// E[1] (right to left) = below after the row. The clamp and the level are
// one table lookup, so the only chain from pel to pel is carry -> t ->
// lookup -> carry. DitherRows runs the three components' chains side by
// side in one loop; short of registers there, it keeps below in E itself,
// at the pel's own column once its old entry has been read, and adds the
// next pel's 3 err there: the entries come out the same.
#include "decode/dither.h"

#include <algorithm>
#include <cstring>

namespace {

// libjpeg's order for adding levels to RGB components: green, red, blue.
constexpr int RgbLevelOrder[3] = {1, 0, 2};

// The value of level j of a component with levels 0..top.
int LevelValue(int j, int top)
{
    return (j * 255 + top / 2) / top;
}

// The largest sample value that level j of 0..top takes.
int LevelUpperBound(int j, int top)
{
    return ((2 * j + 1) * 255 + top) / (2 * top);
}

// Levels per component: the largest equal count whose product fits, then
// one more level for each component in turn (RGB: green, red, blue) while
// the product still fits. Returns the product, or 0 below 2 levels.
int SelectLevelCounts(int componentCount, int desiredColors, int* levelCount)
{
    int root = 1;
    long product;
    do {
        ++root;
        product = root;
        for (int c = 1; c < componentCount; ++c)
            product *= root;
    } while (product <= desiredColors);
    --root;
    if (root < 2)
        return 0;
    int total = 1;
    for (int c = 0; c < componentCount; ++c) {
        levelCount[c] = root;
        total *= root;
    }
    bool changed;
    do {
        changed = false;
        for (int i = 0; i < componentCount; ++i) {
            int c = componentCount == 3 ? RgbLevelOrder[i] : i;
            long wider = long{total} / levelCount[c] * (levelCount[c] + 1);
            if (wider > desiredColors)
                break;
            ++levelCount[c];
            total = static_cast<int>(wider);
            changed = true;
        }
    } while (changed);
    return total;
}

void BuildLevelTables(DitherMap* map, int c)
{
    int top = map->levelCount[c] - 1;
    int level = 0;
    int bound = LevelUpperBound(0, top);
    std::uint8_t offsetOf[256];
    std::int16_t errorOf[256];
    for (int v = 0; v < 256; ++v) {
        while (v > bound)
            bound = LevelUpperBound(++level, top);
        offsetOf[v] = static_cast<std::uint8_t>(level * map->levelStride[c]);
        errorOf[v] = static_cast<std::int16_t>(v - LevelValue(level, top));
    }
    for (int i = 0; i < DitherTableSize; ++i) {
        int v = std::clamp(i - DitherTableBias, 0, 255);
        map->levelOffset[c][i] = offsetOf[v];
        map->levelError[c][i] = errorOf[v];
    }
}

// One component's walk over one row: pelStep bytes from one sample to the
// next in the input, one index byte a pel.
template <int Dir, bool Add>
void DitherLaneRow(const DitherMap* map, int c, DitherLane* lane, int width, const JSAMPLE* in,
                   int pelStep, JSAMPLE* out)
{
    const std::uint8_t* offsetOf = map->levelOffset[c] + DitherTableBias;
    const std::int16_t* errorOf = map->levelError[c] + DitherTableBias;
    std::int16_t* errors = lane->errors + 1;  // column c's entry at [c]
    std::ptrdiff_t col = Dir > 0 ? 0 : width - 1;
    const std::ptrdiff_t end = Dir > 0 ? width : -1;
    std::ptrdiff_t carry = 0, below = 0, belowNext = 0;
    for (; col != end; col += Dir) {
        std::ptrdiff_t x = ((carry + errors[col] + 8) >> 4) + in[col * pelStep];
        std::ptrdiff_t err = errorOf[x];
        if constexpr (Add)
            out[col] = static_cast<JSAMPLE>(out[col] + offsetOf[x]);
        else
            out[col] = offsetOf[x];
        errors[col - Dir] = static_cast<std::int16_t>(below + 3 * err);
        below = belowNext + 5 * err;
        belowNext = err;
        carry = 7 * err;
    }
    errors[col - Dir] = static_cast<std::int16_t>(below);
}

// All three components of an RGB row in one walk, their chains side by
// side. The carry is 7 times the last error. The entry below a pel is
// complete only after the next pel; it waits in the array meanwhile (its
// column's old entry has been read by then), so each component keeps just
// its last error in a register. The spare entry before the row's first pel
// starts at 0.
template <int Dir>
void DitherColourRow(const DitherMap* map, DitherLane* lanes, int width, const JSAMPLE* in,
                     JSAMPLE* out)
{
    const std::uint8_t* offsetR = map->levelOffset[0] + DitherTableBias;
    const std::uint8_t* offsetG = map->levelOffset[1] + DitherTableBias;
    const std::uint8_t* offsetB = map->levelOffset[2] + DitherTableBias;
    const std::int16_t* errorR = map->levelError[0] + DitherTableBias;
    const std::int16_t* errorG = map->levelError[1] + DitherTableBias;
    const std::int16_t* errorB = map->levelError[2] + DitherTableBias;
    std::int16_t* errorsR = lanes[0].errors + 1;
    std::int16_t* errorsG = lanes[1].errors + 1;
    std::int16_t* errorsB = lanes[2].errors + 1;
    std::ptrdiff_t col = Dir > 0 ? 0 : width - 1;
    const std::ptrdiff_t end = Dir > 0 ? width : -1;
    errorsR[col - Dir] = errorsG[col - Dir] = errorsB[col - Dir] = 0;
    std::ptrdiff_t lastR = 0, lastG = 0, lastB = 0;
    for (; col != end; col += Dir) {
        const JSAMPLE* pel = in + 3 * col;
        std::ptrdiff_t xR = ((7 * lastR + errorsR[col] + 8) >> 4) + pel[0];
        std::ptrdiff_t xG = ((7 * lastG + errorsG[col] + 8) >> 4) + pel[1];
        std::ptrdiff_t xB = ((7 * lastB + errorsB[col] + 8) >> 4) + pel[2];
        std::ptrdiff_t errR = errorR[xR];
        std::ptrdiff_t errG = errorG[xG];
        std::ptrdiff_t errB = errorB[xB];
        out[col] = static_cast<JSAMPLE>(offsetR[xR] + offsetG[xG] + offsetB[xB]);
        errorsR[col - Dir] = static_cast<std::int16_t>(errorsR[col - Dir] + 3 * errR);
        errorsG[col - Dir] = static_cast<std::int16_t>(errorsG[col - Dir] + 3 * errG);
        errorsB[col - Dir] = static_cast<std::int16_t>(errorsB[col - Dir] + 3 * errB);
        errorsR[col] = static_cast<std::int16_t>(lastR + 5 * errR);
        errorsG[col] = static_cast<std::int16_t>(lastG + 5 * errG);
        errorsB[col] = static_cast<std::int16_t>(lastB + 5 * errB);
        lastR = errR;
        lastG = errG;
        lastB = errB;
    }
}

void DitherLaneRows(DitherPass* pass, int c, const JSAMPLE* const* rows, int rowCount,
                    JSAMPLE* const* indexRows, bool add)
{
    const DitherMap* map = pass->map;
    DitherLane* lane = &pass->lanes[c];
    int step = map->componentCount;
    int width = pass->width;
    for (int r = 0; r < rowCount; ++r) {
        const JSAMPLE* in = rows[r] + c;
        JSAMPLE* out = indexRows[r];
        if (lane->oddRow) {
            if (add)
                DitherLaneRow<-1, true>(map, c, lane, width, in, step, out);
            else
                DitherLaneRow<-1, false>(map, c, lane, width, in, step, out);
        } else {
            if (add)
                DitherLaneRow<1, true>(map, c, lane, width, in, step, out);
            else
                DitherLaneRow<1, false>(map, c, lane, width, in, step, out);
        }
        lane->oddRow ^= 1;
    }
}

}  // namespace

int BuildDitherMap(DitherMap* map, int componentCount, int desiredColors)
{
    std::memset(map, 0, sizeof *map);
    if ((componentCount != 1 && componentCount != 3) || desiredColors > DitherMaxColors)
        return 0;
    int total = SelectLevelCounts(componentCount, desiredColors, map->levelCount);
    if (total == 0)
        return 0;
    map->componentCount = componentCount;
    map->colorCount = total;
    // Row-major, the last component changing fastest.
    int block = total;
    for (int c = 0; c < componentCount; ++c) {
        int levels = map->levelCount[c];
        int span = block;
        block = span / levels;
        map->levelStride[c] = block;
        for (int j = 0; j < levels; ++j) {
            auto value = static_cast<JSAMPLE>(LevelValue(j, levels - 1));
            for (int start = j * block; start < total; start += span)
                std::memset(&map->colorValues[c][start], value, static_cast<std::size_t>(block));
        }
        map->colorRows[c] = map->colorValues[c];
        BuildLevelTables(map, c);
    }
    return 1;
}

std::size_t DitherErrorEntries(int width, int componentCount)
{
    return (static_cast<std::size_t>(width) + 2) * static_cast<std::size_t>(componentCount);
}

void StartDitherPass(DitherPass* pass, const DitherMap* map, int width, std::int16_t* errorArea)
{
    std::size_t laneEntries = static_cast<std::size_t>(width) + 2;
    pass->map = map;
    pass->width = width;
    std::memset(errorArea, 0, DitherErrorEntries(width, map->componentCount) * sizeof *errorArea);
    for (int c = 0; c < DitherMaxComponents; ++c) {
        pass->lanes[c].errors = c < map->componentCount ? errorArea + laneEntries * c : nullptr;
        pass->lanes[c].oddRow = 0;
    }
}

void DitherRows(DitherPass* pass, const JSAMPLE* const* rows, int rowCount,
                JSAMPLE* const* indexRows)
{
    const DitherMap* map = pass->map;
    DitherLane* lanes = pass->lanes;
    bool together = map->componentCount == 3 && lanes[0].oddRow == lanes[1].oddRow &&
                    lanes[1].oddRow == lanes[2].oddRow;
    if (!together) {
        // Grey, or lanes that earlier component calls left apart.
        for (int c = 0; c < map->componentCount; ++c)
            DitherLaneRows(pass, c, rows, rowCount, indexRows, c > 0);
        return;
    }
    for (int r = 0; r < rowCount; ++r) {
        if (lanes[0].oddRow)
            DitherColourRow<-1>(map, lanes, pass->width, rows[r], indexRows[r]);
        else
            DitherColourRow<1>(map, lanes, pass->width, rows[r], indexRows[r]);
        for (int c = 0; c < 3; ++c)
            lanes[c].oddRow ^= 1;
    }
}

void DitherComponentRows(DitherPass* pass, int component, const JSAMPLE* const* rows,
                         int rowCount, JSAMPLE* const* indexRows, DitherIndexMode mode)
{
    DitherLaneRows(pass, component, rows, rowCount, indexRows, mode == DitherAddIndex);
}

void DitherComponentSpan(DitherPass* pass, int first, int count, const JSAMPLE* const* rows,
                         int rowCount, JSAMPLE* const* indexRows, DitherIndexMode mode)
{
    if (first == 0 && count == pass->map->componentCount && mode == DitherStoreIndex) {
        DitherRows(pass, rows, rowCount, indexRows);
        return;
    }
    for (int c = first; c < first + count; ++c)
        DitherLaneRows(pass, c, rows, rowCount, indexRows, c > first || mode == DitherAddIndex);
}
