// Upright photos: a file whose EXIF orientation is 2 to 8 is shown turned
// and mirrored as the tag says, in every palette. The window's picture is
// the decode's own turned upright: djpeg's pels without quantisation in
// true colour, djpeg's dithered picture in the palettes (the dither runs in
// the file's row order), with the title's size upright and a palette
// picture's width rounded up after the turn. The directions are checked
// once more against Qt's own reading of the tag (QImageReader's automatic
// transform). A tag that is missing, 1, out of range or unreadable, and an
// EXIF block that is damaged anyhow, leave the picture as it is, and the
// run succeeds without a warning.
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include "decode/decode_run.h"
#include "decode/exif_orientation.h"
#include "tests/decode/decode_support.h"
#include "tests/decode/window_harness.h"
#include "viewer/viewer_state.h"

namespace {

struct TurnCase {
    JpegFixture fixture;
    USHORT palette;
    int orientation;
};

const char* PaletteName(USHORT palette)
{
    return palette == CmdTrueColor ? "True" : palette == CmdMonoPalette ? "Mono" : "Pm";
}

void PrintTo(const TurnCase& c, std::ostream* out)
{
    *out << c.fixture.name << " orientation " << c.orientation << " " << PaletteName(c.palette);
}

std::vector<TurnCase> AllTurnCases()
{
    const std::vector<JpegFixture> fixtures = {
        {"ColourOddWidth", JpegKind::Colour, 61, 37},
        {"Progressive444OddWidth", JpegKind::Progressive444, 61, 37},
        {"Grey", JpegKind::Grey, 45, 30},
    };
    std::vector<TurnCase> cases;
    for (const JpegFixture& fixture : fixtures)
        for (USHORT palette : {CmdPmPalette, CmdMonoPalette, CmdTrueColor})
            for (int orientation = 1; orientation <= 8; ++orientation)
                cases.push_back({fixture, palette, orientation});
    return cases;
}

class DecodeTurned : public ::testing::TestWithParam<TurnCase> {
protected:
    void SetUp() override
    {
        viewerState.settings.refreshSetting = CmdRefreshFast;
        viewerState.settings.paletteSetting = GetParam().palette;
    }
    void TearDown() override
    {
        viewerState.settings.paletteSetting = CmdPmPalette;
        ReleaseLastPicture();
    }

    TestWindows windows;
    TransferFeeder feeder;
};

TEST_P(DecodeTurned, ShowsTheDecodedPictureTurnedUpright)
{
    const TurnCase& c = GetParam();
    Bytes plain = MakeJpeg(c.fixture.kind, c.fixture.width, c.fixture.height);
    Bytes jpeg = WithExifOrientation(plain, c.orientation, c.orientation % 2 == 0);
    bool swaps = c.orientation >= 5;
    int width = swaps ? c.fixture.height : c.fixture.width;
    int height = swaps ? c.fixture.width : c.fixture.height;
    for (std::size_t chunk : {97u, 0u}) {
        std::string what = "elements of " + std::to_string(chunk) + " bytes";
        ASSERT_EQ(DecodeOnThisThread(feeder, TransferElements("TURNED.JPG", jpeg, chunk)), 1)
            << what << ": " << runReport.errorText;
        EXPECT_EQ(runReport.warningCount, 0) << what;
        EXPECT_EQ(viewerState.orientation, c.orientation) << what;
        std::string title;
        if (c.palette == CmdTrueColor) {
            ExpectColourPictureMatches(TurnedColours(RunDjpegColours(plain), c.orientation), what);
            title = std::to_string(width) + "x" + std::to_string(height) + "x16777216";
        } else {
            bool grey = c.palette == CmdMonoPalette;
            ExpectPictureMatches(TurnedBitmap(RunDjpeg(plain, grey), c.orientation), what);
            title = std::to_string((width + 3) & ~3) + "x" + std::to_string(height) + "x256";
        }
        EXPECT_EQ(std::string(viewerState.titleText), "TURNED.JPG " + title) << what;
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Orientations, DecodeTurned, ::testing::ValuesIn(AllTurnCases()),
                         [](const ::testing::TestParamInfo<TurnCase>& info) {
                             const TurnCase& c = info.param;
                             return std::string(c.fixture.name) + "Orientation" + std::to_string(c.orientation) +
                                    PaletteName(c.palette);
                         });

// The upright picture as Qt's JPEG reader turns it by the same tag: the
// same sides and, within the small difference of two decoders, the same
// pels, so a mirror or a turn the wrong way round shows at once.
class TurnedAsQtReadsIt : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override
    {
        viewerState.settings.paletteSetting = CmdPmPalette;
        ReleaseLastPicture();
    }

    TestWindows windows;
    TransferFeeder feeder;
};

TEST_P(TurnedAsQtReadsIt, SameSidesAndPels)
{
    int orientation = GetParam();
    Bytes jpeg = WithExifOrientation(MakeJpeg(JpegKind::Colour444, 48, 24, 95), orientation);
    QByteArray bytes(reinterpret_cast<const char*>(jpeg.data()), static_cast<int>(jpeg.size()));
    QBuffer device(&bytes);
    QImageReader reader(&device, "jpeg");
    reader.setAutoTransform(true);
    QImage upright = reader.read().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(upright.isNull()) << reader.errorString().toStdString();

    viewerState.settings.paletteSetting = CmdTrueColor;
    ASSERT_EQ(DecodeOnThisThread(feeder, TransferElements("QT.JPG", jpeg, 0)), 1);
    ASSERT_EQ(viewerState.imageWidth.load(), static_cast<std::uint32_t>(upright.width()));
    ASSERT_EQ(viewerState.imageHeight.load(), static_cast<std::uint32_t>(upright.height()));
    long difference = 0;
    std::size_t height = viewerState.imageHeight;
    for (int v = 0; v < upright.height(); ++v)
        for (int u = 0; u < upright.width(); ++u) {
            const std::uint8_t* pel = viewerState.pixelArea.load() +
                                      viewerState.rowBytes * (height - 1 - static_cast<std::size_t>(v)) +
                                      4 * static_cast<std::size_t>(u);
            QRgb qt = upright.pixel(u, v);
            difference += std::abs(pel[2] - qRed(qt)) + std::abs(pel[1] - qGreen(qt)) + std::abs(pel[0] - qBlue(qt));
        }
    double perSample = static_cast<double>(difference) / (3.0 * upright.width() * upright.height());
    EXPECT_LT(perSample, 4.0) << "mean difference per sample";
}

INSTANTIATE_TEST_SUITE_P(Orientations, TurnedAsQtReadsIt, ::testing::Range(1, 9));

// EXIF blocks that must leave the picture as it is: the segment's data
// after its length, as ExifOrientation reads it.
struct ExifCase {
    const char* name;
    Bytes segment;
    int orientation;
};

void PrintTo(const ExifCase& c, std::ostream* out) { *out << c.name; }

// A little-endian EXIF segment whose first IFD holds the entries given
// (tag, type, count, value in the entry's first 2 bytes), its IFD offset
// as given.
Bytes ExifSegment(const std::vector<std::array<std::uint32_t, 4>>& entries, std::uint32_t ifdOffset = 8,
                  const char* mark = "II")
{
    Bytes out = {'E', 'x', 'i', 'f', 0, 0, static_cast<std::uint8_t>(mark[0]), static_cast<std::uint8_t>(mark[1]),
                 42, 0};
    auto put16 = [&](std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    put32(ifdOffset);
    put16(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        put16(e[0]);
        put16(e[1]);
        put32(e[2]);
        put16(e[3]);
        put16(0);
    }
    put32(0);
    return out;
}

Bytes Truncated(Bytes bytes, std::size_t length)
{
    bytes.resize(length);
    return bytes;
}

std::vector<ExifCase> ExifCases()
{
    return {
        {"LittleEndianSix", ExifSegment({{0x010F, 2, 4, 0}, {0x0112, 3, 1, 6}}), 6},
        {"BigEndianEight", {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                            0, 8, 0, 0, 0, 0, 0, 0},
         8},
        {"OrientationOne", ExifSegment({{0x0112, 3, 1, 1}}), 1},
        {"NoOrientationTag", ExifSegment({{0x010F, 2, 4, 0}, {0x0110, 2, 4, 0}}), 1},
        {"Zero", ExifSegment({{0x0112, 3, 1, 0}}), 1},
        {"Nine", ExifSegment({{0x0112, 3, 1, 9}}), 1},
        {"LargeValue", ExifSegment({{0x0112, 3, 1, 0xFFFF}}), 1},
        {"TypeLong", ExifSegment({{0x0112, 4, 1, 6}}), 1},
        {"CountTwo", ExifSegment({{0x0112, 3, 2, 6}}), 1},
        {"IfdPastTheEnd", ExifSegment({{0x0112, 3, 1, 6}}, 0xFFFFFFF0u), 1},
        {"IfdInsideTheHeader", ExifSegment({{0x0112, 3, 1, 6}}, 2), 1},
        {"EntriesPastTheEnd", Truncated(ExifSegment({{0x010F, 2, 4, 0}, {0x0112, 3, 1, 6}}), 30), 1},
        {"ValueCutOff", Truncated(ExifSegment({{0x0112, 3, 1, 6}}), 24), 1},
        {"NoByteOrder", ExifSegment({{0x0112, 3, 1, 6}}, 8, "XX"), 1},
        {"MixedByteOrder", ExifSegment({{0x0112, 3, 1, 6}}, 8, "IM"), 1},
        {"NotExif", {'E', 'x', 'i', 'g', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0}, 1},
        {"MarkOnly", {'E', 'x', 'i', 'f', 0, 0}, 1},
        {"Empty", {}, 1},
    };
}

class ExifBlocks : public ::testing::TestWithParam<ExifCase> {};

TEST_P(ExifBlocks, GiveTheOrientationOrLeaveThePictureAsItIs)
{
    const Bytes& segment = GetParam().segment;
    EXPECT_EQ(ExifOrientation(segment.data(), segment.size()), GetParam().orientation);
}

INSTANTIATE_TEST_SUITE_P(Segments, ExifBlocks, ::testing::ValuesIn(ExifCases()),
                         [](const ::testing::TestParamInfo<ExifCase>& info) { return std::string(info.param.name); });

// Every one of those segments in a file: the run succeeds, without a
// warning, and the picture is turned only where the tag is sound.
class DamagedExif : public ::testing::Test {
protected:
    void TearDown() override
    {
        viewerState.settings.paletteSetting = CmdPmPalette;
        ReleaseLastPicture();
    }

    TestWindows windows;
    TransferFeeder feeder;
};

TEST_F(DamagedExif, NeverEndsAPicture)
{
    Bytes plain = MakeJpeg(JpegKind::Colour, 40, 24);
    viewerState.settings.paletteSetting = CmdTrueColor;
    ReferenceColours reference = RunDjpegColours(plain);
    for (const ExifCase& c : ExifCases()) {
        Bytes jpeg(plain.begin(), plain.begin() + 2);
        std::size_t length = c.segment.size() + 2;
        Bytes marker = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        jpeg.insert(jpeg.end(), marker.begin(), marker.end());
        jpeg.insert(jpeg.end(), c.segment.begin(), c.segment.end());
        jpeg.insert(jpeg.end(), plain.begin() + 2, plain.end());
        ASSERT_EQ(DecodeOnThisThread(feeder, TransferElements("EXIF.JPG", jpeg, 64)), 1)
            << c.name << ": " << runReport.errorText;
        EXPECT_EQ(runReport.warningCount, 0) << c.name;
        ExpectColourPictureMatches(TurnedColours(reference, c.orientation), c.name);
    }
}

// Two EXIF segments: the first one counts, also when it says nothing.
TEST_F(DamagedExif, FirstExifSegmentCounts)
{
    Bytes plain = MakeJpeg(JpegKind::Colour, 40, 24);
    viewerState.settings.paletteSetting = CmdTrueColor;
    Bytes jpeg = WithExifOrientation(WithExifOrientation(plain, 6), 1);
    ASSERT_EQ(DecodeOnThisThread(feeder, TransferElements("TWO.JPG", jpeg, 0)), 1);
    EXPECT_EQ(viewerState.orientation, 1);
    EXPECT_EQ(viewerState.imageWidth.load(), 40u);
}

}  // namespace
