// Tests of the bitmap sink: buffer layout, rows bottom-up, palettes, repaint
// pacing, the base title and the limits that refuse a picture. The sink is
// driven with a real libjpeg decompress object whose output fields are set
// by hand; its error exit keeps the message and jumps back into the test.
// Allocation failure is made with the linker's --wrap of calloc.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "decode/bitmap_sink.h"
#include "viewer/viewer_state.h"

// Puts BeginPicture, SetPictureColors, PutPictureRows and PutPelRows to work on small and extreme
// sizes and compares the bytes and fields they leave in the global viewerState. The fixture resets
// what the tests share there, StartPicture begins a picture through BeginPictureFails, and
// DeliverRows hands over generated rows. A refusal runs from the decoder's error_exit through
// KeepMessageAndJump back into BeginPictureFails, which then returns true. Thread-local flags tell
// the replaced calloc when to count and when to refuse. StartPicture has to come before
// DeliverRows, which reads the output width set there.
extern "C" void* __real_calloc(std::size_t count, std::size_t size);

namespace {

// calloc as the test sees it: while watching is set on a thread, that
// thread's calls are counted, their size kept, and optionally refused.
thread_local bool watchingCalloc = false;
// Has an effect only while watchingCalloc is set too, because the wrapper tests it inside that
// branch.
thread_local bool refuseCalloc = false;
thread_local int callocCalls = 0;
// Holds the size of the latest watched call, not a sum, so it is read together with a call count
// of 1.
thread_local std::size_t callocSize = 0;

}  // namespace

// With --wrap=calloc the linker sends calls to calloc here and resolves __real_calloc to the
// library's function. Both need C linkage, as the linker matches the plain symbol names.
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size)
{
    if (watchingCalloc) {
        ++callocCalls;
        callocSize = count * size;
        // The call is counted before it is refused, so a refused allocation still shows up as one
        // call.
        if (refuseCalloc)
            return nullptr;
    }
    // Calling calloc by its own name here would come straight back to this wrapper and never end.
    return __real_calloc(count, size);
}

namespace {

// Filled by setjmp in BeginPictureFails and valid only until that function returns.
std::jmp_buf sinkTestJump;
char sinkTestMessage[JMSG_LENGTH_MAX];

// error_exit of the tests' decoder: keeps the formatted message and jumps
// back to BeginPictureFails.
void KeepMessageAndJump(j_common_ptr decoder)
{
    (*decoder->err->format_message)(decoder, sinkTestMessage);
    // libjpeg requires that error_exit does not return to its caller, so the handler leaves by a
    // jump.
    std::longjmp(sinkTestJump, 1);
}

// Runs BeginPicture; true when it ended through the error exit.
bool BeginPictureFails(j_decompress_ptr decoder)
{
    // setjmp returns 0 when it is first called and 1 when KeepMessageAndJump jumps back, so the
    // second return reports the failure.
    if (setjmp(sinkTestJump) != 0)
        return true;
    BeginPicture(decoder);
    return false;
}

// Frees the picture and clears the pointers into it together, so that none outlives the buffer.
// Works without a picture as well, since free accepts null. The image size and the title keep
// their values.
void ReleasePicture()
{
    std::free(viewerState.imageBuffer.load());
    viewerState.imageBuffer = nullptr;
    viewerState.paletteArea = nullptr;
    viewerState.pixelArea = nullptr;
    viewerState.rowCursor = 0;
    viewerState.imagePresent = 0;
    viewerState.blockCounter = 0;
}

// Builds the 64 header bytes expected in front of an 8-bit picture. The sizes are stored low byte
// first: a width of 644 (0x0284) gives bytes 4 to 7 as 0x84, 0x02, 0, 0. Bytes not set here are
// expected to be zero.
std::array<std::uint8_t, 64> ExpectedHeader(std::uint32_t cx, std::uint32_t cy)
{
    std::array<std::uint8_t, 64> header{};
    header[0] = 64;
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<std::uint8_t>(cx >> (8 * i));
        header[8 + i] = static_cast<std::uint8_t>(cy >> (8 * i));
    }
    header[12] = 1;
    // Bits per pel; the true colour test replaces this byte with 32.
    header[14] = 8;
    return header;
}

// Owns a decompress object that never reads a file. Tests set its output size and colour space
// directly, and the sink sees them as if a header had been decoded.
class BitmapSinkTest : public ::testing::Test {
protected:
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errorManager{};

    void SetUp() override
    {
        decoder.err = jpeg_std_error(&errorManager);
        // Set after jpeg_std_error, which fills in the whole manager and would put its own exit
        // handler back.
        errorManager.error_exit = KeepMessageAndJump;
        // Creating the object clears its fields except err, so err is set before this call and the
        // picture fields after it.
        jpeg_create_decompress(&decoder);
        decoder.data_precision = 8;
        decoder.out_color_space = JCS_RGB;
        // BeginPicture changes this name in place, so every test needs it written afresh.
        std::strcpy(viewerState.fileBaseName, "sunset");
        // A marker text: the refusal tests look for it to show that a refused picture did not
        // touch the title.
        std::strcpy(viewerState.titleText, "previous title");
        viewerState.settings.refreshSetting = CmdRefreshNormal;
        // viewerState is global and may still hold a buffer or a row cursor from earlier use.
        ReleasePicture();
        callocCalls = 0;
        callocSize = 0;
    }

    void TearDown() override
    {
        jpeg_destroy_decompress(&decoder);
        ReleasePicture();
    }

    void StartPicture(JDIMENSION width, JDIMENSION height)
    {
        decoder.output_width = width;
        decoder.output_height = height;
        // The message kept by the error exit is printed when the sink unexpectedly refuses the
        // size.
        ASSERT_FALSE(BeginPictureFails(&decoder)) << sinkTestMessage;
    }

    // Hands rows to the sink in groups of the given sizes; row r of the
    // picture holds the byte value(r, c) in column c.
    template <typename Value>
    void DeliverRows(const std::vector<int>& groups, Value value)
    {
        int next = 0;
        for (int group : groups) {
            std::vector<std::vector<JSAMPLE>> data(group);
            std::vector<JSAMPROW> rows(group);
            for (int j = 0; j < group; ++j) {
                data[j].resize(decoder.output_width);
                for (JDIMENSION c = 0; c < decoder.output_width; ++c)
                    data[j][c] = static_cast<JSAMPLE>(value(next + j, static_cast<int>(c)));
                rows[j] = data[j].data();
            }
            // A group of 0 is allowed and makes a call without rows, which the band tests use.
            PutPictureRows(&decoder, group, rows.data());
            next += group;
        }
    }

    // Index 0 is the bottom row of the picture, and the top row has index height - 1. rowBytes
    // includes the padding.
    const std::uint8_t* BufferRow(int index) const
    {
        return viewerState.pixelArea.load() + viewerState.rowBytes * static_cast<std::size_t>(index);
    }
};

struct LayoutCase {
    JDIMENSION width;
    JDIMENSION height;
    // The width rounded up to a multiple of four, so 641 gives 644. Being 16 bits wide, it can
    // hold 65532 as the largest such value.
    std::uint16_t rowStride;
    // Header, palette and padded rows together: 64 + 1024 + 644 * 480 = 310208 for the first case.
    std::size_t bufferSize;
    const char* title;
};

// googletest finds this by argument lookup and prints the size in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.width << "x" << c.height;
}

class BitmapSinkLayout : public BitmapSinkTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(BitmapSinkLayout, HeaderPaletteRowsAndPadding)
{
    const LayoutCase& c = GetParam();
    watchingCalloc = true;
    StartPicture(c.width, c.height);
    // Watching stops before the checks, so later allocations on this thread are not counted.
    watchingCalloc = false;

    EXPECT_EQ(callocCalls, 1);
    EXPECT_EQ(callocSize, c.bufferSize);
    EXPECT_EQ(viewerState.imageWidth, c.rowStride);
    // The height is stored as it is; only the width is rounded.
    EXPECT_EQ(viewerState.imageHeight, c.height);
    EXPECT_EQ(viewerState.imagePresent, 1);
    EXPECT_EQ(viewerState.bitsPerPixel, 8);
    EXPECT_EQ(viewerState.paletteEntryCount, 256);
    EXPECT_STREQ(viewerState.titleText, c.title);

    const std::uint8_t* buffer = viewerState.imageBuffer;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(viewerState.paletteArea, buffer + 64);
    // The palette takes 256 entries of 4 bytes after the 64 header bytes, hence 64 + 1024 = 1088.
    EXPECT_EQ(viewerState.pixelArea, buffer + 1088);
    auto header = ExpectedHeader(c.rowStride, static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(0, std::memcmp(buffer, header.data(), header.size()));
    for (std::size_t i = 64; i < c.bufferSize; ++i)
        ASSERT_EQ(buffer[i], 0) << "byte " << i << " before any colours or rows";

    // Every pel non-zero, in groups of one row and then the rest.
    std::vector<int> groups{1};
    // A picture one row high is complete after the first group, so no empty second group is added.
    if (c.height > 1)
        groups.push_back(static_cast<int>(c.height) - 1);
    // With no zero among the pels, a zero in the check below can only be padding, and a non-zero
    // byte past the width shows a row copied too far.
    DeliverRows(groups, [](int, int) { return 0xAB; });
    for (JDIMENSION r = 0; r < c.height; ++r) {
        const std::uint8_t* row = BufferRow(static_cast<int>(r));
        for (std::size_t x = 0; x < c.rowStride; ++x)
            ASSERT_EQ(row[x], x < c.width ? 0xAB : 0) << "row " << r << " column " << x;
    }
    // Compared again after the rows, to show that writing pels left the header alone.
    EXPECT_EQ(0, std::memcmp(buffer, header.data(), header.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Widths, BitmapSinkLayout,
    ::testing::Values(LayoutCase{641, 480, 644, 310208, "SUNSET.JPG 644x480x256"},
                      LayoutCase{640, 480, 640, 308288, "SUNSET.JPG 640x480x256"},
                      LayoutCase{1, 3, 4, 1100, "SUNSET.JPG 4x3x256"},
                      LayoutCase{2, 5, 4, 1108, "SUNSET.JPG 4x5x256"},
                      LayoutCase{3, 2, 4, 1096, "SUNSET.JPG 4x2x256"},
                      LayoutCase{7, 1, 8, 1096, "SUNSET.JPG 8x1x256"},
                      LayoutCase{65532, 1, 65532, 66620, "SUNSET.JPG 65532x1x256"}),
    [](const auto& info) {
        // googletest accepts only letters, digits and underscores in these names and needs them
        // unique, so the name is built from width and height.
        return "Width" + std::to_string(info.param.width) + "Height" +
               std::to_string(info.param.height);
    });

TEST_F(BitmapSinkTest, TopRowLastInBufferAcrossGroups)
{
    StartPicture(5, 6);
    // Five columns are fewer than 16, so every pel has its own value, at most 5 * 16 + 5 = 85, and
    // a misplaced row or column shows.
    DeliverRows({1, 2, 3}, [](int r, int c) { return r * 16 + c + 1; });
    for (int b = 0; b < 6; ++b) {
        // Buffer row 0 must hold picture row 5, which starts with 5 * 16 + 1 = 81.
        int pictureRow = 5 - b;
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(BufferRow(b)[c], pictureRow * 16 + c + 1) << "buffer row " << b;
    }
}

TEST_F(BitmapSinkTest, SingleRowGoesToStartOfPixelArea)
{
    StartPicture(6, 1);
    DeliverRows({1}, [](int, int c) { return c + 1; });
    const std::uint8_t* pixels = viewerState.pixelArea;
    // The length 8 is given explicitly because the two padding bytes are zeros, which would
    // otherwise end the text.
    EXPECT_EQ(std::string(pixels, pixels + 8), std::string("\1\2\3\4\5\6\0\0", 8));
}

TEST_F(BitmapSinkTest, RowsPastTheHeightAreDropped)
{
    StartPicture(4, 2);
    DeliverRows({2}, [](int r, int) { return r + 1; });
    // The picture is already full. As rows are stored upwards from the bottom, three more rows of
    // 4 bytes would land in front of the pixel area, in the last 12 bytes of the palette.
    DeliverRows({3}, [](int, int) { return 0xEE; });
    EXPECT_EQ(BufferRow(0)[0], 2);
    EXPECT_EQ(BufferRow(1)[0], 1);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(viewerState.imageBuffer.load()[i], ExpectedHeader(4, 2)[i]);
    for (int i = 0; i < 1024; ++i)
        EXPECT_EQ(viewerState.paletteArea[i], 0) << "palette byte " << i;
}

TEST_F(BitmapSinkTest, GreyMapGivesEqualLevels)
{
    decoder.out_color_space = JCS_GRAYSCALE;
    StartPicture(8, 8);
    std::vector<JSAMPLE> grey(256);
    for (int i = 0; i < 256; ++i)
        grey[i] = static_cast<JSAMPLE>(i);
    JSAMPROW map[1] = {grey.data()};
    // A grey map has a single component, whose level must appear in all three colour bytes of an
    // entry.
    SetPictureColors(&decoder, 256, map);
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t* entry = viewerState.paletteArea + 4 * i;
        EXPECT_EQ(entry[0], i);
        EXPECT_EQ(entry[1], i);
        EXPECT_EQ(entry[2], i);
        EXPECT_EQ(entry[3], 0);
    }
}

TEST_F(BitmapSinkTest, ColourMapOfFewerColoursLeavesTheRestBlack)
{
    // A first picture with a full grey map leaves all 256 staging entries set.
    decoder.out_color_space = JCS_GRAYSCALE;
    StartPicture(8, 8);
    std::vector<JSAMPLE> grey(256, 200);
    JSAMPROW greyMap[1] = {grey.data()};
    SetPictureColors(&decoder, 256, greyMap);
    // Takes away the first picture but not the colours the sink staged for it, so the second map
    // is set over leftovers of 200.
    ReleasePicture();

    decoder.out_color_space = JCS_RGB;
    StartPicture(8, 8);
    std::vector<JSAMPLE> red(252), green(252), blue(252);
    for (int i = 0; i < 252; ++i) {
        red[i] = static_cast<JSAMPLE>(i);
        green[i] = static_cast<JSAMPLE>(255 - i);
        // Three different formulas make swapped components visible. Entry 0 must read 0x55, 255,
        // 0, 0: blue first, then green, red and a zero byte.
        blue[i] = static_cast<JSAMPLE>(i ^ 0x55);
    }
    JSAMPROW colourMap[3] = {red.data(), green.data(), blue.data()};
    SetPictureColors(&decoder, 252, colourMap);
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t* entry = viewerState.paletteArea + 4 * i;
        std::array<int, 4> got{entry[0], entry[1], entry[2], entry[3]};
        // Entries 252 to 255 keep this all-zero expectation, so a 200 left from the grey map would
        // fail there.
        std::array<int, 4> want{};
        if (i < 252)
            want = {i ^ 0x55, 255 - i, i, 0};
        EXPECT_EQ(got, want) << "entry " << i;
    }
}

TEST_F(BitmapSinkTest, BaseNameIsUpperCasedInPlace)
{
    std::strcpy(viewerState.fileBaseName, "Holiday-2024_b");
    // The title shows the rounded width, 640 for 637, while digits, hyphen and underscore in the
    // name pass unchanged.
    StartPicture(637, 480);
    EXPECT_STREQ(viewerState.fileBaseName, "HOLIDAY-2024_B");
    EXPECT_STREQ(viewerState.titleText, "HOLIDAY-2024_B.JPG 640x480x256");
}

TEST_F(BitmapSinkTest, NamesInUtf8KeepTheirOtherCharacters)
{
    // The literal is split after \xBC because the following b and e are hex digits and would be
    // read as part of the escape.
    std::strcpy(viewerState.fileBaseName, "\xC3\xBC" "ber-caf\xC3\xA9");
    StartPicture(8, 8);
    // Only ASCII letters change case; the bytes of the two-byte characters must come through as
    // they are.
    EXPECT_STREQ(viewerState.fileBaseName, "\xC3\xBC" "BER-CAF\xC3\xA9");
}

TEST_F(BitmapSinkTest, LongestBaseNameFitsTheTitle)
{
    std::string name;
    // Upper and lower case alternate, so both letters to convert and letters to leave alone occur
    // along the whole name.
    for (int i = 0; i < 63; ++i)
        name += static_cast<char>(i % 2 ? 'a' + i % 26 : 'A' + i % 26);
    std::strcpy(viewerState.fileBaseName, name.c_str());
    // Rounds up to 65532, the widest picture allowed, which makes a title of 63 + 5 + 13 = 81
    // characters.
    StartPicture(65529, 999);
    std::string upper = name;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_STREQ(viewerState.fileBaseName, upper.c_str());
    EXPECT_EQ(std::string(viewerState.titleText), upper + ".JPG 65532x999x256");
}

// A sample precision and the title it must lead to; the title's last number is 2 to that power.
struct PrecisionCase {
    int precision;
    const char* title;
};

void PrintTo(const PrecisionCase& c, std::ostream* out)
{
    *out << c.precision << " bits";
}

class BitmapSinkPrecision : public BitmapSinkTest,
                            public ::testing::WithParamInterface<PrecisionCase> {};

TEST_P(BitmapSinkPrecision, ThirdNumberIsTwoToThePrecision)
{
    decoder.data_precision = GetParam().precision;
    StartPicture(16, 9);
    EXPECT_STREQ(viewerState.titleText, GetParam().title);
}

// The last two cases sit at the edge of 32 bits: 2 to the 31st must print as a positive number,
// and 2 to the 32nd no longer fits and is shown as 0.
INSTANTIATE_TEST_SUITE_P(Precisions, BitmapSinkPrecision,
                         ::testing::Values(PrecisionCase{8, "SUNSET.JPG 16x9x256"},
                                           PrecisionCase{12, "SUNSET.JPG 16x9x4096"},
                                           PrecisionCase{31, "SUNSET.JPG 16x9x2147483648"},
                                           PrecisionCase{32, "SUNSET.JPG 16x9x0"}),
                         [](const auto& info) {
                             return "Bits" + std::to_string(info.param.precision);
                         });

// The blocks needed for a repaint are the setting less 300, so 304 asks for 4: a counter of 3
// stays and a counter of 4 starts a repaint.
struct PacingCase {
    std::uint16_t refreshSetting;
    std::int16_t blockCounter;
    bool repaint;
};

void PrintTo(const PacingCase& c, std::ostream* out)
{
    *out << "refresh " << c.refreshSetting << " counter " << c.blockCounter;
}

class BitmapSinkPacing : public BitmapSinkTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(BitmapSinkPacing, RepaintOnceEnoughBlocksArrived)
{
    const PacingCase& c = GetParam();
    viewerState.settings.refreshSetting = c.refreshSetting;
    StartPicture(4, 4);
    // Set after StartPicture so that the counter has exactly this value when the rows arrive.
    viewerState.blockCounter = c.blockCounter;
    DeliverRows({1}, [](int, int) { return 1; });
    // A repaint request shows by the counter going back to 0; without one the counter keeps its
    // value.
    EXPECT_EQ(viewerState.blockCounter, c.repaint ? 0 : c.blockCounter);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, BitmapSinkPacing,
    ::testing::Values(PacingCase{304, 3, false}, PacingCase{304, 4, true},
                      PacingCase{304, 99, true}, PacingCase{301, 0, false},
                      PacingCase{301, 1, true}, PacingCase{308, 7, false},
                      PacingCase{308, 8, true}, PacingCase{300, 0, true},
                      PacingCase{400, 99, false}, PacingCase{40000, 0, true},
                      PacingCase{304, -1, false}),
    [](const auto& info) {
        // The minus sign is not allowed in a test name, so -1 is spelled Minus1.
        std::int16_t counter = info.param.blockCounter;
        return "Refresh" + std::to_string(info.param.refreshSetting) + "Counter" +
               (counter < 0 ? "Minus" + std::to_string(-counter) : std::to_string(counter));
    });

// One group of rows handed to the sink, whether the pace says "repaint"
// at its end, and the repaint band after it.
struct BandStep {
    int rows;
    // When set, the counter is put at 4 before the rows, enough for the pace chosen in SetUp.
    bool request;
    bool restartAtTop;  // the row cursor starts at the top again first
    // Picture rows counted from the top, with the end row not included. Equal values mean that any
    // empty band will do.
    std::int32_t bandTop, bandEnd;
};

struct BandCase {
    const char* name;
    int height;
    std::vector<BandStep> steps;
};

void PrintTo(const BandCase& c, std::ostream* out) { *out << c.name; }

class BitmapSinkBand : public BitmapSinkTest, public ::testing::WithParamInterface<BandCase> {};

TEST_P(BitmapSinkBand, BandHoldsTheRowsWrittenSinceTheLastRequest)
{
    const BandCase& c = GetParam();
    StartPicture(8, static_cast<JDIMENSION>(c.height));
    // A picture's first request asks for all of it.
    EXPECT_EQ(viewerState.repaintBandTop, 0);
    EXPECT_EQ(viewerState.repaintBandEnd, c.height);
    int step = 0;
    for (const BandStep& s : c.steps) {
        // Stands for another pass over the same picture, whose rows arrive from the top again.
        if (s.restartAtTop)
            viewerState.rowCursor = 0;
        viewerState.blockCounter = s.request ? 4 : 0;
        DeliverRows({s.rows}, [](int, int) { return 7; });
        // Holds for both kinds of step: a request sets the counter back to 0, and without one it
        // was 0 already.
        EXPECT_EQ(viewerState.blockCounter, 0) << "step " << step;
        bool empty = viewerState.repaintBandEnd <= viewerState.repaintBandTop;
        if (s.bandEnd <= s.bandTop) {
            EXPECT_TRUE(empty) << "step " << step << ": band " << viewerState.repaintBandTop << ".."
                               << viewerState.repaintBandEnd;
        } else {
            EXPECT_EQ(viewerState.repaintBandTop, s.bandTop) << "step " << step;
            EXPECT_EQ(viewerState.repaintBandEnd, s.bandEnd) << "step " << step;
        }
        ++step;
    }
}

// In the last case rows 32 to 48 are waiting when a new pass writes rows 0 to 8, and one band must
// cover both, so it becomes 0 to 48. The request after rows 8 to 16 empties it, and the next group
// gives 16 to 24.
INSTANTIATE_TEST_SUITE_P(
    Groups, BitmapSinkBand,
    ::testing::Values(
        BandCase{"FirstRequestTakesTheWholePicture", 48, {{16, false, false, 0, 48}, {16, true, false, 0, 0}}},
        BandCase{"GroupsBetweenRequestsAddUp",
                 48,
                 {{16, true, false, 0, 0},
                  {8, false, false, 16, 24},
                  {8, false, false, 16, 32},
                  {8, true, false, 0, 0},
                  {8, false, false, 40, 48}}},
        BandCase{"RowsPastTheHeightAddNothing", 20, {{16, true, false, 0, 0}, {16, false, false, 16, 20}}},
        BandCase{"NoRowsSinceTheRequestLeaveItEmpty", 48, {{16, true, false, 0, 0}, {0, false, false, 0, 0}}},
        BandCase{"ANewPassFromTheTopWidensTheBand",
                 48,
                 {{32, true, false, 0, 0},
                  {16, false, false, 32, 48},
                  {8, false, true, 0, 48},
                  {8, true, false, 0, 0},
                  {8, false, false, 16, 24}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
    JDIMENSION width;
    JDIMENSION height;
    bool refuseAllocation;
    const char* message;
};

void PrintTo(const LimitCase& c, std::ostream* out)
{
    *out << c.width << "x" << c.height << (c.refuseAllocation ? " no memory" : "");
}

// Size limits are checked before any allocation, and the title is set only after a successful one,
// so a refusal has nothing to undo.
class BitmapSinkLimits : public BitmapSinkTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(BitmapSinkLimits, RefusedThroughTheErrorExitLeavingNoPicture)
{
    const LimitCase& c = GetParam();
    decoder.output_width = c.width;
    decoder.output_height = c.height;
    watchingCalloc = true;
    refuseCalloc = c.refuseAllocation;
    bool failed = BeginPictureFails(&decoder);
    watchingCalloc = false;
    // Both flags are cleared before the first assertion, so that the test framework's own
    // allocations are never refused.
    refuseCalloc = false;

    ASSERT_TRUE(failed);
    EXPECT_STREQ(sinkTestMessage, c.message);
    // A size beyond the limits must not reach calloc at all, while the memory cases must reach it
    // exactly once.
    EXPECT_EQ(callocCalls, c.refuseAllocation ? 1 : 0);
    EXPECT_EQ(viewerState.imagePresent, 0);
    EXPECT_EQ(viewerState.imageBuffer, nullptr);
    EXPECT_EQ(viewerState.pixelArea, nullptr);
    EXPECT_STREQ(viewerState.titleText, "previous title");
}

// Width 65533 rounds up to 65536, one more than 16 bits hold. At 65532x16385 the pels alone take
// 1073741820 bytes, 4 below 1024 MiB, and the 1088 bytes of header and palette push the buffer
// over. The sizes in MiB are rounded up, which gives 1025. For 16384x65535 the sum is 1073726528
// bytes, still within the limit.
INSTANTIATE_TEST_SUITE_P(
    Limits, BitmapSinkLimits,
    ::testing::Values(
        LimitCase{65533, 1, false, "Picture 65533 pels wide: the widest picture shown is 65532 pels"},
        LimitCase{65534, 1, false, "Picture 65534 pels wide: the widest picture shown is 65532 pels"},
        LimitCase{65535, 1, false, "Picture 65535 pels wide: the widest picture shown is 65532 pels"},
        LimitCase{131072, 1, false,
                  "Picture 131072 pels wide: the widest picture shown is 65532 pels"},
        LimitCase{1, 65536, false, "Picture 65536 rows high: the highest picture shown is 65535 rows"},
        LimitCase{65532, 16385, false,
                  "Picture of 65532x16385 pels needs 1025 MiB, more than the limit of 1024 MiB"},
        LimitCase{65535 - 3, 65535, false,
                  "Picture of 65532x65535 pels needs 4096 MiB, more than the limit of 1024 MiB"},
        // The largest buffer within the limit gets as far as the allocation.
        LimitCase{16384, 65535, true, "Out of memory for a picture of 1073726528 bytes"},
        LimitCase{641, 480, true, "Out of memory for a picture of 310208 bytes"}),
    [](const auto& info) {
        return "Width" + std::to_string(info.param.width) + "Height" +
               std::to_string(info.param.height) +
               (info.param.refuseAllocation ? "NoMemory" : "");
    });

TEST_F(BitmapSinkTest, LimitWithAnotherAddonTableUsesTheStandardMessage)
{
    static const char* const otherTable[] = {"another message"};
    // The sink can't use its own message texts when the decoder's add-on table already belongs to
    // someone else, so libjpeg's standard text is expected.
    errorManager.addon_message_table = otherTable;
    errorManager.first_addon_message = 1500;
    errorManager.last_addon_message = 1500;
    decoder.output_width = 65535;
    decoder.output_height = 10;
    ASSERT_TRUE(BeginPictureFails(&decoder));
    EXPECT_STREQ(sinkTestMessage, "Image too wide for this implementation");
    EXPECT_EQ(viewerState.imagePresent, 0);
}

TEST_F(BitmapSinkTest, RefusedPictureLeavesTheNextOneWhole)
{
    decoder.output_width = 65535;
    decoder.output_height = 10;
    ASSERT_TRUE(BeginPictureFails(&decoder));
    // Uses the same decoder object again, so anything the refusal left behind in it or in
    // viewerState would show here.
    StartPicture(641, 2);
    EXPECT_EQ(viewerState.imageWidth, 644u);
    EXPECT_STREQ(viewerState.titleText, "SUNSET.JPG 644x2x256");
    DeliverRows({2}, [](int r, int) { return r + 1; });
    // Column 640 is the last real pel of a row 641 wide, just before the three padding bytes.
    EXPECT_EQ(BufferRow(0)[640], 2);
    EXPECT_EQ(BufferRow(1)[640], 1);
}

}  // namespace

namespace {

// The decoder's kept APP1 segment of an EXIF block with the orientation
// (little-endian, the tag alone in the first IFD), as jpeg_save_markers
// leaves it.
struct KeptExif {
    std::vector<std::uint8_t> data;
    jpeg_marker_struct marker{};

    explicit KeptExif(int orientation)
    {
        data = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
        marker.marker = JPEG_APP0 + 1;
        marker.original_length = static_cast<unsigned>(data.size());
        marker.data_length = static_cast<unsigned>(data.size());
        marker.data = data.data();
    }
};

class BitmapSinkTurn : public BitmapSinkTest, public ::testing::WithParamInterface<int> {};

// Decoded pel (x, y) of a 5 x 3 picture, value 16 y + x + 1, lands where
// the orientation puts it: the upright pel (u, v) shows decoded pel (x, y).
TEST_P(BitmapSinkTurn, RowsLandUpright)
{
    int orientation = GetParam();
    KeptExif exif(orientation);
    decoder.marker_list = &exif.marker;
    StartPicture(5, 3);
    // Orientations 5 to 8 exchange the axes, so the 5 x 3 picture becomes 3 wide and 5 high.
    bool swaps = orientation >= 5;
    int width = swaps ? 3 : 5, height = swaps ? 5 : 3;
    // Padding follows the upright width: 5 becomes 8, and 3 becomes 4.
    int rounded = (width + 3) & ~3;
    EXPECT_EQ(viewerState.imageWidth.load(), static_cast<std::uint32_t>(rounded)) << "the upright width, rounded up";
    EXPECT_EQ(viewerState.imageHeight.load(), static_cast<std::uint32_t>(height));
    EXPECT_EQ(std::string(viewerState.titleText),
              "SUNSET.JPG " + std::to_string(rounded) + "x" + std::to_string(height) + "x256");
    // Two groups, so that a turned picture must also continue correctly from one group to the
    // next.
    DeliverRows({2, 1}, [](int r, int c) { return 16 * r + c + 1; });
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < rounded; ++u) {
            // Works backwards from the upright pel to its source. For orientation 6 the upright
            // corner (0, 0) comes from decoded (0, 2), whose value is 16 * 2 + 0 + 1 = 33.
            int x = u, y = v;
            switch (orientation) {
            case 2: x = 4 - u; break;
            case 3: x = 4 - u; y = 2 - v; break;
            case 4: y = 2 - v; break;
            case 5: x = v; y = u; break;
            case 6: x = v; y = 2 - u; break;
            case 7: x = 4 - v; y = 2 - u; break;
            case 8: x = 4 - v; y = u; break;
            default: break;
            }
            // Past the upright width x and y may lie outside the decoded picture; they are not
            // used there, as padding must be 0.
            int want = u < width ? 16 * y + x + 1 : 0;
            EXPECT_EQ(BufferRow(height - 1 - v)[u], want) << "upright pel " << u << "," << v;
        }
    // The list points at a local object, so it is cleared before that object goes out of scope.
    decoder.marker_list = nullptr;
}

// The end of Range is not included, so this runs orientations 1 to 8.
INSTANTIATE_TEST_SUITE_P(Orientations, BitmapSinkTurn, ::testing::Range(1, 9));

// A quarter turn clockwise makes each group of decoded rows a band of
// columns, from the right edge leftwards, the whole picture high.
TEST_F(BitmapSinkTest, QuarterTurnBandsAreColumns)
{
    KeptExif exif(6);
    decoder.marker_list = &exif.marker;
    StartPicture(8, 6);
    // Makes the first group request a repaint, which uses up the initial band covering the whole
    // picture.
    viewerState.blockCounter = 4;
    DeliverRows({2}, [](int, int) { return 7; });
    viewerState.blockCounter = 0;
    DeliverRows({2}, [](int, int) { return 7; });
    // The upright picture is 6 wide and decoded row y becomes column 5 - y. Rows 2 and 3 therefore
    // fill columns 3 and 2, a band from 2 up to but not including 4.
    EXPECT_EQ(viewerState.repaintBandLeft, 2);
    EXPECT_EQ(viewerState.repaintBandRight, 4);
    EXPECT_EQ(viewerState.repaintBandTop, 0);
    EXPECT_EQ(viewerState.repaintBandEnd, 8);
    DeliverRows({2}, [](int, int) { return 7; });
    // Rows 4 and 5 fill columns 1 and 0; with no request in between, the band grows to the left
    // and keeps its right edge.
    EXPECT_EQ(viewerState.repaintBandLeft, 0);
    EXPECT_EQ(viewerState.repaintBandRight, 4);
    decoder.marker_list = nullptr;
}

// True colour: four bytes a pel, the picture's own width, no palette.
TEST_F(BitmapSinkTest, TrueColourLayout)
{
    decoder.out_color_space = JCS_EXT_BGRX;
    watchingCalloc = true;
    StartPicture(3, 2);
    watchingCalloc = false;
    // No palette is reserved, so the buffer is 64 + 24 = 88 bytes and the pels follow the header
    // directly.
    EXPECT_EQ(callocSize, 64u + 3 * 2 * 4);
    EXPECT_EQ(viewerState.imageWidth.load(), 3u);
    EXPECT_EQ(viewerState.rowBytes, 12u);
    EXPECT_EQ(viewerState.bitsPerPixel, 32);
    EXPECT_EQ(viewerState.paletteEntryCount, 0);
    EXPECT_EQ(viewerState.paletteArea, nullptr);
    EXPECT_EQ(viewerState.pixelArea.load(), viewerState.imageBuffer.load() + 64);
    // The colour count is 2 to the 24th, although each pel takes 32 bits.
    EXPECT_STREQ(viewerState.titleText, "SUNSET.JPG 3x2x16777216");
    auto header = ExpectedHeader(3, 2);
    header[14] = 32;
    EXPECT_EQ(0, std::memcmp(viewerState.imageBuffer.load(), header.data(), header.size()));
    std::vector<std::vector<JSAMPLE>> data = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                              {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}};
    JSAMPROW rows[2] = {data[0].data(), data[1].data()};
    PutPelRows(3, 2, rows);
    // Whole rows are compared, so the fourth byte of each pel must be copied too, and the first
    // row handed over must again be the last in the buffer.
    EXPECT_EQ(0, std::memcmp(BufferRow(1), data[0].data(), 12));
    EXPECT_EQ(0, std::memcmp(BufferRow(0), data[1].data(), 12));
}

}  // namespace
