// The dither beside the decoder: its colour map, level tables and indexes
// equal libjpeg's one-pass Floyd–Steinberg quantiser for the same rows,
// pel for pel. The rows come from libjpeg decoding in memory with
// quantisation off and otherwise the decoding run's own settings; the
// reference is libjpeg decoding the same bytes with quantisation on, and
// djpeg where the file is whole.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "decode/decode_run.h"
#include "decode/dither.h"
#include "viewer/viewer_state.h"
#include "tests/support/jpeg_fixtures.h"

namespace {

// One output pass of a decode: the rows top first, and the colour map
// when quantisation was on.
struct DecodedPass {
    int width = 0;
    int height = 0;
    int components = 0;  // per pel in samples: 1 for indexes
    Bytes samples;
    int colorCount = 0;
    std::vector<Bytes> colorMap;  // one row per output component
};

struct DecodeChoice {
    bool grey;          // the Mono Palette's output
    bool quantize;      // libjpeg's own one-pass quantiser on
    int desiredColors;  // for the quantiser
};

[[noreturn]] void FailDecode(j_common_ptr info)
{
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    throw std::runtime_error(text);
}

void ReadPass(jpeg_decompress_struct* decoder, DecodedPass* pass)
{
    pass->width = static_cast<int>(decoder->output_width);
    pass->height = static_cast<int>(decoder->output_height);
    pass->components = decoder->quantize_colors ? 1 : decoder->out_color_components;
    std::size_t rowBytes = static_cast<std::size_t>(pass->width) * pass->components;
    pass->samples.assign(rowBytes * pass->height, 0);
    int groupRows = decoder->max_v_samp_factor * DCTSIZE;
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(groupRows));
    while (decoder->output_scanline < decoder->output_height) {
        for (int j = 0; j < groupRows; ++j) {
            std::size_t y = std::min(decoder->output_scanline + j, decoder->output_height - 1);
            rows[j] = &pass->samples[y * rowBytes];
        }
        jpeg_read_scanlines(decoder, rows.data(), static_cast<JDIMENSION>(groupRows));
    }
    if (decoder->quantize_colors) {
        pass->colorCount = decoder->actual_number_of_colors;
        for (int c = 0; c < decoder->out_color_components; ++c)
            pass->colorMap.emplace_back(decoder->colormap[c], decoder->colormap[c] + pass->colorCount);
    }
}

// libjpeg over the bytes in memory with the decoding run's settings, then
// the choice's quantisation. In buffered-image mode one pass per scan as
// it completes; otherwise the one pass.
std::vector<DecodedPass> DecodeInMemory(const Bytes& jpeg, const DecodeChoice& choice,
                                        bool bufferedImage = false)
{
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    errors.error_exit = FailDecode;
    errors.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, jpeg.data(), jpeg.size());
    std::vector<DecodedPass> passes;
    try {
        jpeg_read_header(&decoder, TRUE);
        viewerState.settings.paletteSetting = choice.grey ? CmdMonoPalette : CmdPmPalette;
        SelectDecodeOptions(&decoder);
        decoder.quantize_colors = choice.quantize ? TRUE : FALSE;
        decoder.desired_number_of_colors = choice.desiredColors;
        decoder.buffered_image = bufferedImage ? TRUE : FALSE;
        jpeg_start_decompress(&decoder);
        if (bufferedImage) {
            while (!jpeg_input_complete(&decoder) && passes.size() < 200) {
                jpeg_start_output(&decoder, decoder.input_scan_number);
                ReadPass(&decoder, &passes.emplace_back());
                jpeg_finish_output(&decoder);
            }
        } else {
            ReadPass(&decoder, &passes.emplace_back());
        }
        jpeg_finish_decompress(&decoder);
    } catch (...) {
        jpeg_destroy_decompress(&decoder);
        throw;
    }
    jpeg_destroy_decompress(&decoder);
    return passes;
}

std::vector<JSAMPROW> RowPointers(Bytes& samples, std::size_t rowBytes, int height)
{
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[y] = &samples[y * rowBytes];
    return rows;
}

// The file cut inside its entropy-coded data, 60 % of the way from the
// first scan's start to the end; in a file of several scans a cut that
// would fall into the marker segments between two scans is moved back to
// the last byte of the scan before them.
Bytes CutJpeg(Bytes jpeg)
{
    std::size_t scan = 0;
    while (scan + 1 < jpeg.size() && !(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA))
        ++scan;
    std::size_t cut = scan + (jpeg.size() - scan) * 6 / 10;
    // Walk the segments from the first scan on: a marker segment's bytes
    // run from its 0xFF to the end of its length; coded data runs to the
    // next 0xFF that is neither stuffing nor a restart marker.
    std::size_t at = scan;
    while (at + 4 <= jpeg.size() && at < cut) {
        int marker = jpeg[at + 1];
        std::size_t end = at + 2 + static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
        if (cut < end) {
            cut = at - 1;
            break;
        }
        at = end;
        if (marker == 0xDA) {
            while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 &&
                                             (jpeg[at + 1] < 0xD0 || jpeg[at + 1] > 0xD7)))
                ++at;
        }
    }
    jpeg.resize(cut);
    return jpeg;
}

// Dithers a pass's rows in groups of groupRows (the whole picture for 0)
// into a picture of indexes, top first.
Bytes DitherPicture(DitherPass* pass, Bytes samples, int height, int groupRows)
{
    std::size_t width = static_cast<std::size_t>(pass->width);
    Bytes indexes(width * height);
    std::vector<JSAMPROW> in = RowPointers(samples, width * pass->map->componentCount, height);
    std::vector<JSAMPROW> out = RowPointers(indexes, width, height);
    int step = groupRows > 0 ? groupRows : std::max(height, 1);
    for (int y = 0; y < height; y += step)
        DitherRows(pass, &in[y], std::min(step, height - y), &out[y]);
    return indexes;
}

// Our dither of an unquantised pass, with a fresh pass state.
Bytes DitherFresh(const DitherMap& map, const DecodedPass& pass, int groupRows = 16)
{
    std::vector<std::int16_t> errors(DitherErrorEntries(pass.width, map.componentCount));
    DitherPass state;
    StartDitherPass(&state, &map, pass.width, errors.data());
    return DitherPicture(&state, pass.samples, pass.height, groupRows);
}

void ExpectSameIndexes(const Bytes& ours, const Bytes& reference, int width, int height,
                       const std::string& what)
{
    ASSERT_EQ(ours.size(), static_cast<std::size_t>(width) * height) << what;
    ASSERT_EQ(reference.size(), ours.size()) << what;
    std::size_t differing = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (ours[i] != reference[i] && differing++ == 0)
            first = i;
    }
    EXPECT_EQ(differing, 0u) << what << ": first differing pel at x " << first % width << ", y "
                             << first / width << ": index " << int{ours[first]} << ", expected "
                             << int{reference[first]};
}

void ExpectSameMap(const DitherMap& map, const DecodedPass& quantised, const std::string& what)
{
    ASSERT_EQ(map.colorCount, quantised.colorCount) << what;
    ASSERT_EQ(static_cast<std::size_t>(map.componentCount), quantised.colorMap.size()) << what;
    for (int c = 0; c < map.componentCount; ++c) {
        EXPECT_EQ(Bytes(map.colorRows[c], map.colorRows[c] + map.colorCount), quantised.colorMap[c])
            << what << ": colour map row " << c;
    }
}

// Checks the map and every index against libjpeg's quantiser for the same
// bytes; returns our indexes.
Bytes ExpectEqualsLibjpeg(const Bytes& jpeg, bool grey, int desiredColors, const std::string& what)
{
    DecodedPass plain = DecodeInMemory(jpeg, {grey, false, desiredColors}).at(0);
    DecodedPass quantised = DecodeInMemory(jpeg, {grey, true, desiredColors}).at(0);
    DitherMap map;
    EXPECT_EQ(BuildDitherMap(&map, plain.components, desiredColors), 1) << what;
    ExpectSameMap(map, quantised, what);
    Bytes ours = DitherFresh(map, plain);
    ExpectSameIndexes(ours, quantised.samples, plain.width, plain.height, what + ", against libjpeg");
    return ours;
}

// The palette and bottom-up padded rows djpeg writes to a BMP, from our
// map and indexes.
void ExpectEqualsDjpeg(const Bytes& jpeg, bool grey, const Bytes& indexes, const std::string& what)
{
    ReferenceBitmap reference = RunDjpeg(jpeg, grey);
    DitherMap map;
    BuildDitherMap(&map, grey ? 1 : 3);
    Bytes palette(1024, 0);
    for (int i = 0; i < map.colorCount; ++i) {
        for (int k = 0; k < 3; ++k)
            palette[4 * i + k] = map.colorRows[grey ? 0 : 2 - k][i];
    }
    EXPECT_EQ(palette, reference.palette) << what << ": palette against djpeg";
    Bytes rows(static_cast<std::size_t>(reference.width) * reference.height);
    for (int y = 0; y < reference.height; ++y) {
        const std::uint8_t* row = &reference.pixels[static_cast<std::size_t>(reference.height - 1 - y) *
                                                    reference.rowStride];
        std::memcpy(&rows[static_cast<std::size_t>(y) * reference.width], row, reference.width);
    }
    ExpectSameIndexes(indexes, rows, reference.width, reference.height, what + ", against djpeg");
}

TEST(DitherMapTables, ColourMapAndLevels)
{
    DitherMap map;
    ASSERT_EQ(BuildDitherMap(&map, 3), 1);
    EXPECT_EQ(map.colorCount, 252);
    const int levels[3] = {6, 7, 6};
    const int strides[3] = {42, 6, 1};
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(map.levelCount[c], levels[c]) << c;
        EXPECT_EQ(map.levelStride[c], strides[c]) << c;
        EXPECT_EQ(map.colorRows[c], map.colorValues[c]) << c;
    }
    struct Entry {
        int index;
        int red, green, blue;
    };
    for (Entry e : {Entry{0, 0, 0, 0}, Entry{1, 0, 0, 51}, Entry{5, 0, 0, 255}, Entry{6, 0, 43, 0},
                    Entry{41, 0, 255, 255}, Entry{42, 51, 0, 0}, Entry{146, 153, 128, 102},
                    Entry{250, 255, 255, 204}, Entry{251, 255, 255, 255}}) {
        EXPECT_EQ(map.colorRows[0][e.index], e.red) << e.index;
        EXPECT_EQ(map.colorRows[1][e.index], e.green) << e.index;
        EXPECT_EQ(map.colorRows[2][e.index], e.blue) << e.index;
    }
    // Sample values, with the offset and error their level gives.
    struct Level {
        int component, value, offset, error;
    };
    for (Level l : {Level{0, 0, 0, 0}, Level{0, 26, 0, 26}, Level{0, 27, 42, -24}, Level{0, 255, 210, 0},
                    Level{0, -40, 0, 0}, Level{0, 300, 210, 0}, Level{1, 21, 0, 21}, Level{1, 22, 6, -21},
                    Level{1, 128, 18, 0}, Level{1, 255, 36, 0}, Level{2, 27, 1, -24},
                    Level{2, 229, 4, 25}, Level{2, 230, 4, 26}, Level{2, 231, 5, -24}}) {
        int at = l.value + DitherTableBias;
        EXPECT_EQ(map.levelOffset[l.component][at], l.offset) << l.component << " " << l.value;
        EXPECT_EQ(map.levelError[l.component][at], l.error) << l.component << " " << l.value;
    }
}

// Every grey value is an entry, but a value's level is the one below it
// (the upper bound of level j is j + 1), so every value but 0 leaves an
// error of 1 and 255 is reached only through the clamp.
TEST(DitherMapTables, GreyMapAndLevels)
{
    DitherMap map;
    ASSERT_EQ(BuildDitherMap(&map, 1), 1);
    EXPECT_EQ(map.colorCount, 256);
    EXPECT_EQ(map.levelCount[0], 256);
    EXPECT_EQ(map.levelStride[0], 1);
    for (int v = 0; v < 256; ++v) {
        ASSERT_EQ(map.colorRows[0][v], v);
        ASSERT_EQ(map.levelOffset[0][v + DitherTableBias], std::max(v - 1, 0)) << v;
        ASSERT_EQ(map.levelError[0][v + DitherTableBias], v > 0 ? 1 : 0) << v;
    }
    EXPECT_EQ(map.levelOffset[0][DitherTableSize - 1], 254);
    EXPECT_EQ(map.levelError[0][DitherTableSize - 1], 1);
    EXPECT_EQ(map.levelOffset[0][0], 0);
    EXPECT_EQ(map.levelError[0][0], 0);
}

// The tables cover every sample plus error only while no error exceeds 128
// in size; and libjpeg refuses the same counts.
TEST(DitherMapTables, ErrorsStayWithinTheTablesForEveryCount)
{
    for (int components : {1, 3}) {
        for (int desired = 2; desired <= 256; ++desired) {
            DitherMap map;
            int built = BuildDitherMap(&map, components, desired);
            ASSERT_EQ(built, components == 1 || desired >= 8 ? 1 : 0) << components << " " << desired;
            if (!built)
                continue;
            EXPECT_LE(map.colorCount, desired);
            for (int c = 0; c < components; ++c) {
                for (int i = 0; i < DitherTableSize; ++i)
                    ASSERT_LE(std::abs(map.levelError[c][i]), 128) << components << " " << desired;
            }
        }
    }
    DitherMap map;
    EXPECT_EQ(BuildDitherMap(&map, 3, 257), 0);
    EXPECT_EQ(BuildDitherMap(&map, 1, 1), 0);
    EXPECT_EQ(BuildDitherMap(&map, 2, 256), 0);
}

// Every fixture of the pixel-exact table, whole and cut, under both
// palettes.
struct FixtureCase {
    JpegFixture fixture;
    bool grey;
    bool cut;
};

void PrintTo(const FixtureCase& c, std::ostream* out)
{
    *out << c.fixture.name << (c.cut ? " cut" : "") << (c.grey ? " in grey" : " in colour");
}

std::vector<FixtureCase> FixtureCases()
{
    std::vector<FixtureCase> cases;
    for (const JpegFixture& fixture : PixelFixtures()) {
        for (bool cut : {false, true}) {
            cases.push_back({fixture, false, cut});
            cases.push_back({fixture, true, cut});
        }
    }
    return cases;
}

class DitherFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(DitherFixtures, EqualLibjpegAndDjpeg)
{
    const FixtureCase& c = GetParam();
    Bytes jpeg = MakeJpeg(c.fixture.kind, c.fixture.width, c.fixture.height);
    if (c.cut)
        jpeg = CutJpeg(std::move(jpeg));
    Bytes ours = ExpectEqualsLibjpeg(jpeg, c.grey, 256, "fixture");
    if (!c.cut && !HasFailure())
        ExpectEqualsDjpeg(jpeg, c.grey, ours, "fixture");
}

INSTANTIATE_TEST_SUITE_P(PixelTable, DitherFixtures, ::testing::ValuesIn(FixtureCases()),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                             return std::string(info.param.fixture.name) + (info.param.cut ? "Cut" : "") +
                                    (info.param.grey ? "Mono" : "Pm");
                         });

// A photograph-like picture: smooth colour fields, soft shading and noise.
Bytes PhotoSamples(int width, int height)
{
    Bytes samples(static_cast<std::size_t>(width) * height * 3);
    std::uint32_t seed = 4711;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double u = x / 97.0;
            double v = y / 71.0;
            double shade = 1.0 - 0.4 * std::hypot(x - width / 2.0, y - height / 2.0) / (width + height);
            double base[3] = {128 + 100 * std::sin(u + 0.7 * v), 128 + 90 * std::cos(0.6 * u - v),
                              110 + 80 * std::sin(1.3 * v + 0.2 * u) * std::cos(0.4 * u)};
            for (int c = 0; c < 3; ++c) {
                seed = seed * 1103515245u + 12345u;
                double noise = static_cast<int>((seed >> 16) % 17) - 8;
                int value = static_cast<int>(base[c] * shade + noise);
                samples[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
    return samples;
}

struct PhotoCase {
    int width;
    int height;
    bool grey;
    int desiredColors;
};

void PrintTo(const PhotoCase& c, std::ostream* out)
{
    *out << c.width << "x" << c.height << (c.grey ? " grey" : " colour") << ", " << c.desiredColors
         << " colours";
}

class DitherPhotos : public ::testing::TestWithParam<PhotoCase> {};

TEST_P(DitherPhotos, EqualLibjpeg)
{
    const PhotoCase& c = GetParam();
    Bytes jpeg = CompressSamples(PhotoSamples(c.width, c.height), c.width, c.height, 3, 90);
    ExpectEqualsLibjpeg(jpeg, c.grey, c.desiredColors, "photo");
}

// 256 colours as shown; fewer colours make large errors and clamp often.
INSTANTIATE_TEST_SUITE_P(Sizes, DitherPhotos,
                         ::testing::Values(PhotoCase{1, 480, false, 256}, PhotoCase{2, 333, false, 256},
                                           PhotoCase{3, 257, false, 256}, PhotoCase{641, 481, false, 256},
                                           PhotoCase{1280, 853, false, 256}, PhotoCase{641, 481, true, 256},
                                           PhotoCase{1, 480, true, 16}, PhotoCase{641, 481, true, 16},
                                           PhotoCase{3, 257, false, 8}, PhotoCase{641, 481, false, 8},
                                           PhotoCase{641, 481, false, 100}),
                         [](const ::testing::TestParamInfo<PhotoCase>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) + (info.param.grey ? "Grey" : "Colour") +
                                    std::to_string(info.param.desiredColors);
                         });

// Grouping, component order and pass starts: rows of a 641x481 photo.
class DitherPasses : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        int width = 641, height = 481;
        jpeg = CompressSamples(PhotoSamples(width, height), width, height, 3, 90);
        grey = GetParam();
        plain = DecodeInMemory(jpeg, {grey, false, 256}).at(0);
        // 16 grey levels: with 256 the grey errors are all 0 or 1, and
        // hardly any index depends on how they were carried.
        ASSERT_EQ(BuildDitherMap(&map, plain.components, grey ? 16 : 256), 1);
        fresh = DitherFresh(map, plain);
        errors.resize(DitherErrorEntries(plain.width, map.componentCount));
    }

    Bytes jpeg;
    bool grey = false;
    DecodedPass plain;
    DitherMap map;
    Bytes fresh;
    std::vector<std::int16_t> errors;
};

TEST_P(DitherPasses, RowGroupingLeavesTheIndexesAlone)
{
    for (int group : {1, 2, 7, 0}) {
        ExpectSameIndexes(DitherFresh(map, plain, group), fresh, plain.width, plain.height,
                          "groups of " + std::to_string(group) + " rows");
    }
}

TEST_P(DitherPasses, ComponentsOneByOneEqualTheRowsTogether)
{
    DitherPass pass;
    StartDitherPass(&pass, &map, plain.width, errors.data());
    Bytes samples = plain.samples;
    Bytes indexes(fresh.size(), 0xEE);
    std::size_t width = static_cast<std::size_t>(plain.width);
    std::vector<JSAMPROW> in = RowPointers(samples, width * map.componentCount, plain.height);
    std::vector<JSAMPROW> out = RowPointers(indexes, width, plain.height);
    // Rows in groups of 16; per group the last component stores, the
    // others add, as a pipeline of one thread per component would.
    const int order[3] = {2, 0, 1};
    for (int y = 0; y < plain.height; y += 16) {
        int count = std::min(16, plain.height - y);
        for (int k = 0; k < map.componentCount; ++k) {
            int c = map.componentCount == 3 ? order[k] : 0;
            DitherComponentRows(&pass, c, &in[y], count, &out[y], k == 0 ? DitherStoreIndex : DitherAddIndex);
        }
    }
    ExpectSameIndexes(indexes, fresh, plain.width, plain.height, "one component at a time");
}

// A new pass over the same rows, after a pass that left errors behind and
// its parity on a right-to-left row, gives what a fresh state gives.
TEST_P(DitherPasses, EveryPassStartsAfresh)
{
    DitherPass pass;
    StartDitherPass(&pass, &map, plain.width, errors.data());
    Bytes first = DitherPicture(&pass, plain.samples, 101, 16);
    ASSERT_EQ(pass.lanes[0].oddRow, 1);
    for (int round = 0; round < 2; ++round) {
        StartDitherPass(&pass, &map, plain.width, errors.data());
        ExpectSameIndexes(DitherPicture(&pass, plain.samples, plain.height, 16), fresh, plain.width,
                          plain.height, "pass " + std::to_string(round + 2));
    }
}

INSTANTIATE_TEST_SUITE_P(Palettes, DitherPasses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Grey" : "Colour");
                         });

// libjpeg's buffered-image mode, one output pass per scan: one pass state,
// started again for each pass, follows libjpeg's quantiser through every
// pass.
class DitherBufferedImage : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(DitherBufferedImage, EveryPassEqualsLibjpeg)
{
    const FixtureCase& c = GetParam();
    Bytes jpeg = MakeJpeg(c.fixture.kind, c.fixture.width, c.fixture.height);
    if (c.cut)
        jpeg = CutJpeg(std::move(jpeg));
    std::vector<DecodedPass> plain = DecodeInMemory(jpeg, {c.grey, false, 256}, true);
    std::vector<DecodedPass> quantised = DecodeInMemory(jpeg, {c.grey, true, 256}, true);
    ASSERT_EQ(plain.size(), quantised.size());
    ASSERT_GE(plain.size(), 2u);
    DitherMap map;
    ASSERT_EQ(BuildDitherMap(&map, plain[0].components), 1);
    ExpectSameMap(map, quantised[0], "buffered image");
    std::vector<std::int16_t> errors(DitherErrorEntries(plain[0].width, map.componentCount));
    DitherPass pass;
    for (std::size_t p = 0; p < plain.size(); ++p) {
        StartDitherPass(&pass, &map, plain[p].width, errors.data());
        Bytes ours = DitherPicture(&pass, plain[p].samples, plain[p].height, 16);
        ExpectSameIndexes(ours, quantised[p].samples, plain[p].width, plain[p].height,
                          "pass " + std::to_string(p + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Progressive, DitherBufferedImage,
                         ::testing::Values(FixtureCase{{"Progressive", JpegKind::Progressive, 200, 130}, false, false},
                                           FixtureCase{{"Progressive", JpegKind::Progressive, 200, 130}, true, false},
                                           FixtureCase{{"ArithmeticProgressive", JpegKind::ArithmeticProgressive, 61, 37}, false, true}),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                             return std::string(info.param.fixture.name) + (info.param.cut ? "Cut" : "") +
                                    (info.param.grey ? "Mono" : "Pm");
                         });

}  // namespace
