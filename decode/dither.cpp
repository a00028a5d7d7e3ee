// One-pass Floyd–Steinberg dithering. Owns the colour map's layout and the
// arithmetic of the diffusion; assumes 8-bit samples and rows of the width
// the pass was started with.
//
// The arithmetic of each component, for a row of W pels whose errors E hold
// column c at E[c + 1] (E[0] and E[W + 1] are spare), as libjpeg does it:
//   t = (carry + E[c + 1] + 8) >> 4      (arithmetic shift)
//   v = t + sample, clamped to 0..255;  index += offset of v's level
//   err = v - value of that level;  carry = 7 err
// and every pel's error goes to the row below: 5/16 to its own column,
// 3/16 to the column behind it and 1/16 to the one ahead (behind and ahead
// in the row's direction; rows alternate, the first left to right). So,
// with e[-1] = e[W] = 0, column c's entry for the next row is
//   e[c - 1] + 5 e[c] + 3 e[c + 1]   after a row left to right,
//   3 e[c - 1] + 5 e[c] + e[c + 1]   after a row right to left,
// the sums libjpeg builds pel by pel, the same integers.
//
// A row is dithered in two steps. The scan walks the row in its direction
// and keeps only what chains from pel to pel: the carry, 7 err + 8 kept
// with a bias of 16 DitherTableBias so that carry + E[c + 1] + 16 sample
// (the sample shifted in exactly, as it is a multiple of 16) stays positive
// and, shifted right by 4, is the entry of the sample plus the error in the
// level tables, which holds the next carry, the error and the offset. The
// chain from pel to pel is an add, a shift and a load; the components'
// chains run side by side. The scan stores each pel's error, and the
// spread then makes the next row's entries from them, eight at a time.
#include "decode/dither.h"

#include <algorithm>
#include <cstring>

namespace {

// libjpeg's order for adding levels to RGB components: green, red, blue.
constexpr int RgbLevelOrder[3] = {1, 0, 2};

// The carry's constant part: libjpeg's rounding 8, and the table bias
// shifted up by 4.
constexpr int CarryBias = 8 + 16 * DitherTableBias;

using Int16x8 = std::int16_t __attribute__((vector_size(16)));
constexpr int SpreadWidth = 8;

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
        auto carry = static_cast<std::uint32_t>(7 * errorOf[v] + CarryBias);
        map->levelEntry[c][i] = carry | std::uint64_t{static_cast<std::uint16_t>(errorOf[v])} << 32 |
                                std::uint64_t{offsetOf[v]} << 48;
    }
}

// One component's part of a scan: where it reads and writes, and its carry.
struct LaneScan {
    const std::uint64_t* table;
    const std::int16_t* errors;  // column c at [c]
    std::int16_t* rowErrors;     // column c at [c]
    std::uint32_t carry;
};

LaneScan StartLaneScan(const std::uint64_t* table, DitherLane* lane)
{
    return {table, lane->errors + 1, lane->rowErrors + 1, CarryBias};
}

// One pel of one component: returns its offset. The sample and the error
// from the row before are ready before the carry, which is added last.
inline std::uint32_t ScanPel(LaneScan& lane, std::ptrdiff_t col, std::uint32_t sample)
{
    auto ahead = static_cast<std::uint32_t>(lane.errors[col] + static_cast<std::int32_t>(sample << 4));
    std::uint64_t entry = lane.table[(lane.carry + ahead) >> 4];
    lane.carry = static_cast<std::uint32_t>(entry);
    lane.rowErrors[col] = static_cast<std::int16_t>(entry >> 32);
    return static_cast<std::uint32_t>(entry >> 48);
}

// The scan of one row for Count components side by side (the lanes of
// first .. first + Count - 1), their samples from in[first] on: Step bytes
// from one pel's samples to the next, one index byte a pel, the offsets
// stored or added.
template <int Dir, int Count, int Step, bool Add>
void ScanRow(const DitherMap* map, int first, DitherLane* lanes, int width, const JSAMPLE* in,
             JSAMPLE* out)
{
    LaneScan a = StartLaneScan(map->levelEntry[first], &lanes[first]);
    LaneScan b = Count > 1 ? StartLaneScan(map->levelEntry[first + 1], &lanes[first + 1]) : a;
    LaneScan c = Count > 2 ? StartLaneScan(map->levelEntry[first + 2], &lanes[first + 2]) : a;
    in += first;
    std::ptrdiff_t col = Dir > 0 ? 0 : width - 1;
    const std::ptrdiff_t end = Dir > 0 ? width : -1;
    for (; col != end; col += Dir) {
        const JSAMPLE* pel = in + Step * col;
        std::uint32_t index = ScanPel(a, col, pel[0]);
        if constexpr (Count > 1)
            index += ScanPel(b, col, pel[1]);
        if constexpr (Count > 2)
            index += ScanPel(c, col, pel[2]);
        if constexpr (Add)
            out[col] = static_cast<JSAMPLE>(out[col] + index);
        else
            out[col] = static_cast<JSAMPLE>(index);
    }
}

// The next row's entries from the errors of the row just scanned:
// Behind 3 and Ahead 1 of a row right to left, Behind 1 and Ahead 3 of a
// row left to right, for column c the errors of columns c - 1 and c + 1.
template <int Left, int Right>
void SpreadRow(DitherLane* lane, int width)
{
    std::int16_t* errors = lane->errors + 1;
    const std::int16_t* rowErrors = lane->rowErrors;  // column c at [c + 1]
    int c = 0;
    for (; c + SpreadWidth <= width; c += SpreadWidth) {
        Int16x8 left, own, right;
        std::memcpy(&left, rowErrors + c, sizeof left);
        std::memcpy(&own, rowErrors + c + 1, sizeof own);
        std::memcpy(&right, rowErrors + c + 2, sizeof right);
        Int16x8 entries = left * std::int16_t{Left} + own * std::int16_t{5} + right * std::int16_t{Right};
        std::memcpy(errors + c, &entries, sizeof entries);
    }
    for (; c < width; ++c)
        errors[c] = static_cast<std::int16_t>(Left * rowErrors[c] + 5 * rowErrors[c + 1] + Right * rowErrors[c + 2]);
}

template <int Dir, int Count, int Step>
void DitherSpanRow(const DitherMap* map, int first, DitherLane* lanes, int width, const JSAMPLE* in,
                   JSAMPLE* out, bool add)
{
    if (add)
        ScanRow<Dir, Count, Step, true>(map, first, lanes, width, in, out);
    else
        ScanRow<Dir, Count, Step, false>(map, first, lanes, width, in, out);
    for (int i = first; i < first + Count; ++i) {
        if constexpr (Dir > 0)
            SpreadRow<1, 3>(&lanes[i], width);
        else
            SpreadRow<3, 1>(&lanes[i], width);
        lanes[i].oddRow ^= 1;
    }
}

template <int Count, int Step>
void DitherSpanRows(DitherPass* pass, int first, const JSAMPLE* const* rows, int rowCount,
                    JSAMPLE* const* indexRows, bool add)
{
    for (int r = 0; r < rowCount; ++r) {
        if (pass->lanes[first].oddRow)
            DitherSpanRow<-1, Count, Step>(pass->map, first, pass->lanes, pass->width, rows[r], indexRows[r], add);
        else
            DitherSpanRow<1, Count, Step>(pass->map, first, pass->lanes, pass->width, rows[r], indexRows[r], add);
    }
}

// Components first .. first + count - 1, whose lanes are at the same row.
void DitherLanesInStep(DitherPass* pass, int first, int count, const JSAMPLE* const* rows, int rowCount,
                       JSAMPLE* const* indexRows, bool add)
{
    if (pass->map->componentCount == 1) {
        DitherSpanRows<1, 1>(pass, first, rows, rowCount, indexRows, add);
    } else if (count == 3) {
        DitherSpanRows<3, 3>(pass, first, rows, rowCount, indexRows, add);
    } else if (count == 2) {
        DitherSpanRows<2, 3>(pass, first, rows, rowCount, indexRows, add);
    } else {
        DitherSpanRows<1, 3>(pass, first, rows, rowCount, indexRows, add);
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
    // Each lane's entries, then each lane's row errors.
    return 2 * (static_cast<std::size_t>(width) + 2) * static_cast<std::size_t>(componentCount);
}

void StartDitherPass(DitherPass* pass, const DitherMap* map, int width, std::int16_t* errorArea)
{
    std::size_t laneEntries = static_cast<std::size_t>(width) + 2;
    int count = map->componentCount;
    pass->map = map;
    pass->width = width;
    std::memset(errorArea, 0, DitherErrorEntries(width, count) * sizeof *errorArea);
    for (int c = 0; c < DitherMaxComponents; ++c) {
        DitherLane& lane = pass->lanes[c];
        lane.errors = c < count ? errorArea + laneEntries * c : nullptr;
        lane.rowErrors = c < count ? errorArea + laneEntries * (count + c) : nullptr;
        lane.oddRow = 0;
    }
}

void DitherRows(DitherPass* pass, const JSAMPLE* const* rows, int rowCount,
                JSAMPLE* const* indexRows)
{
    DitherComponentSpan(pass, 0, pass->map->componentCount, rows, rowCount, indexRows, DitherStoreIndex);
}

void DitherComponentRows(DitherPass* pass, int component, const JSAMPLE* const* rows,
                         int rowCount, JSAMPLE* const* indexRows, DitherIndexMode mode)
{
    DitherLanesInStep(pass, component, 1, rows, rowCount, indexRows, mode == DitherAddIndex);
}

void DitherComponentSpan(DitherPass* pass, int first, int count, const JSAMPLE* const* rows,
                         int rowCount, JSAMPLE* const* indexRows, DitherIndexMode mode)
{
    bool inStep = true;
    for (int c = first + 1; c < first + count; ++c)
        inStep = inStep && pass->lanes[c].oddRow == pass->lanes[first].oddRow;
    if (inStep) {
        DitherLanesInStep(pass, first, count, rows, rowCount, indexRows, mode == DitherAddIndex);
        return;
    }
    // Lanes that earlier calls for single components left apart.
    for (int c = first; c < first + count; ++c)
        DitherLanesInStep(pass, c, 1, rows, rowCount, indexRows, c > first || mode == DitherAddIndex);
}
