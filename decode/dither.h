// Floyd–Steinberg dithering of decoded rows to a colour map of at most 256
// entries, in one pass: the same colour map, the same indexes pel for pel,
// as libjpeg's one-pass quantiser (quantize_colors with
// two_pass_quantize FALSE and dither_mode JDITHER_FS) gives for the same
// rows. Fed with the rows the decoder gives with quantize_colors FALSE:
// interleaved RGB, 3 bytes a pel, or one grey byte a pel.
//
// The map is the product of per-component scales: a pel's index is the sum
// of one offset per component, and each component's error diffusion reads
// only its own samples and its own errors from the row before. So the
// components can be dithered independently (DitherComponentRows, on other
// threads or one after another) or together (DitherRows, the fast path).
//
// Everything here is plain data without destructors (a DitherMap holds
// pointers into itself, so it is built where it stays); the error arrays
// are the caller's, sized by DitherErrorEntries, so the state can live in a
// decoding run's frames or in libjpeg's pools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

constexpr int DitherMaxComponents = 3;
constexpr int DitherMaxColors = 256;

// The level tables are looked up by a sample plus its diffused error. An
// error is never larger than 128 in size (a map has at least two levels per
// component, and both 0 and 255 among them), so the sum stays within
// -128..383; the tables cover -256..511.
constexpr int DitherTableBias = 256;
constexpr int DitherTableSize = 768;

struct DitherMap {
    int componentCount;                    // 1 (grey) or 3 (RGB)
    int colorCount;                        // entries: 252 for RGB, 256 for grey
    int levelCount[DitherMaxComponents];   // levels per component: RGB 6, 7, 6
    int levelStride[DitherMaxComponents];  // index step of one level: RGB 42, 6, 1
    // The map as libjpeg hands it over: row c holds component c of every
    // entry; colorRows points at the rows (a JSAMPARRAY for the sink).
    JSAMPLE colorValues[DitherMaxComponents][DitherMaxColors];
    JSAMPROW colorRows[DitherMaxComponents];
    // Per component, by sample plus error plus DitherTableBias: the chosen
    // level's index offset, and the error the sample leaves (the sample
    // clamped to 0..255 less the level's value).
    std::uint8_t levelOffset[DitherMaxComponents][DitherTableSize];
    std::int16_t levelError[DitherMaxComponents][DitherTableSize];
    // The same in one entry, as the diffusion reads them: bits 0-31 the
    // carry to the next pel, 7 err + 8 + 16 DitherTableBias, bits 32-47 the
    // error, bits 48-55 the offset.
    std::uint64_t levelEntry[DitherMaxComponents][DitherTableSize];
};

// One component's diffusion state within an output pass.
struct DitherLane {
    std::int16_t* errors;     // width + 2 entries, at 1/16 of a sample step
    std::int16_t* rowErrors;  // width + 2: the last row's errors, column c at [c + 1]
    int oddRow;               // 1 when the next row runs right to left
};

// The state of one output pass over the picture.
struct DitherPass {
    const DitherMap* map;
    int width;
    DitherLane lanes[DitherMaxComponents];
};

// Builds the map and its level tables for componentCount components (1 or
// 3) and at most desiredColors entries, as libjpeg does for the same
// output colour space (JCS_GRAYSCALE or JCS_RGB). Returns 1, or 0 when
// libjpeg would refuse the counts (fewer than 2 levels per component, more
// than 256 colours), leaving the map unusable.
int BuildDitherMap(DitherMap* map, int componentCount, int desiredColors = DitherMaxColors);

// The error entries a pass over rows of width pels needs.
std::size_t DitherErrorEntries(int width, int componentCount);

// Starts an output pass over rows of width pels (1 or more): every error
// is 0 and the first row runs left to right, as at the start of each of
// libjpeg's output passes (each pass of a buffered-image decode too).
// errorArea holds DitherErrorEntries(width, map->componentCount) entries
// and stays the caller's; the pass uses it until the next start.
void StartDitherPass(DitherPass* pass, const DitherMap* map, int width, std::int16_t* errorArea);

// Dithers rowCount rows, top first, into one index a pel in indexRows
// (width bytes each; an index row may be its own input row only for grey).
// The rows continue the pass where the last call left it.
void DitherRows(DitherPass* pass, const JSAMPLE* const* rows, int rowCount,
                JSAMPLE* const* indexRows);

enum DitherIndexMode {
    DitherStoreIndex,  // the index bytes get this component's offsets
    DitherAddIndex,    // this component's offsets are added to the index bytes
};

// Dithers one component of rowCount rows into indexRows, continuing that
// component's own part of the pass. Running every component over the same
// rows, the first with DitherStoreIndex and the others with DitherAddIndex,
// gives what DitherRows gives; calls for different components touch
// different lanes and may run on different threads when their index rows
// differ (or are combined in order).
void DitherComponentRows(DitherPass* pass, int component, const JSAMPLE* const* rows,
                         int rowCount, JSAMPLE* const* indexRows, DitherIndexMode mode);

// Dithers components first .. first + count - 1 of rowCount rows into
// indexRows: what DitherComponentRows gives for each of them in turn (the
// first with mode, the others added), in one walk over each row.
void DitherComponentSpan(DitherPass* pass, int first, int count, const JSAMPLE* const* rows,
                         int rowCount, JSAMPLE* const* indexRows, DitherIndexMode mode);
