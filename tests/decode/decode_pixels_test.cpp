// Correct pixels: every fixture, whole and cut inside its coded data, fed
// through the real queue in elements of several sizes, leaves exactly the
// palette and the indexes that djpeg gives for the same bytes with the same
// quantisation (libjpeg's own quantiser with the viewer's options for a cut
// file), in colour (grey sources included, converted to RGB) and in grey. The multi-scan fixtures (progressive, arithmetic progressive,
// sequential with one scan per component) are decoded scan by scan, as the
// viewer shows them.
//
// The rows go through the dither beside the decoder as the worker has it:
// on two threads (a colour run's components split between them), on one,
// and without threads, each group dithered as it is handed over. The ring
// between decoder and dither is made as small as it can be (two row
// groups), so that it wraps many times in every picture and both sides
// wait on it.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "decode/decode_run.h"
#include "decode/dither_stage.h"
#include "tests/decode/decode_support.h"
#include "tests/decode/window_harness.h"
#include "viewer/viewer_state.h"

namespace {

struct PixelCase {
    JpegFixture fixture;
    bool grey;
    bool cut;
};

void PrintTo(const PixelCase& c, std::ostream* out)
{
    *out << c.fixture.name << (c.cut ? " cut" : "")
         << (c.grey ? " under the Mono Palette" : " under the PM Palette");
}

struct DitherSetting {
    const char* name;
    int threads;
};

void PrintTo(const DitherSetting& s, std::ostream* out) { *out << s.name; }

const DitherSetting DitherSettings[] = {{"TwoThreads", 2}, {"OneThread", 1}, {"Inline", 0}};

std::vector<PixelCase> AllCases()
{
    std::vector<PixelCase> cases;
    for (const JpegFixture& fixture : PixelFixtures()) {
        for (bool cut : {false, true}) {
            cases.push_back({fixture, false, cut});
            cases.push_back({fixture, true, cut});
        }
    }
    return cases;
}

// The file cut inside coded data, about three fifths in: where that point
// lies in a scan's coded data, there; else in the middle of the next scan's
// coded data. The decoder finishes the picture with what it has.
Bytes CutInsideTheCodedData(const Bytes& jpeg)
{
    std::size_t point = jpeg.size() * 3 / 5;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        int marker = jpeg[at + 1];
        std::size_t length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
        at += 2 + length;
        if (marker != 0xDA) {
            continue;
        }
        // Coded data runs to the next marker that is neither stuffing nor
        // a restart marker.
        std::size_t start = at;
        while (at + 1 < jpeg.size() &&
               !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] < 0xD0 || jpeg[at + 1] > 0xD7))) {
            ++at;
        }
        if (point < at) {
            std::size_t cut = point > start ? point : start + (at - start) / 2;
            return Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
        }
    }
    throw std::runtime_error("no coded data past three fifths of the file");
}

class DecodePixels : public ::testing::TestWithParam<std::tuple<PixelCase, DitherSetting>> {
protected:
    void SetUp() override
    {
        viewerState.settings.refreshSetting = CmdRefreshNormal;
        ditherRingPels = 1;
        decodeDitherThreads = std::get<1>(GetParam()).threads;
    }
    void TearDown() override
    {
        ditherRingPels = DitherRingPels;
        decodeDitherThreads = -1;
        ReleaseLastPicture();
    }

    TestWindows windows;
    TransferFeeder feeder;
};

TEST_P(DecodePixels, EqualDjpegForEveryElementSize)
{
    const PixelCase& c = std::get<0>(GetParam());
    Bytes jpeg = MakeJpeg(c.fixture.kind, c.fixture.width, c.fixture.height);
    if (c.cut) {
        jpeg = CutInsideTheCodedData(jpeg);
    }
    // A cut multi-scan file is shown with libjpeg's options as the viewer
    // sets them, which djpeg does not (it smooths the blocks of the cut
    // scan); whole files as djpeg shows them.
    ReferenceBitmap reference = c.cut ? RunLibjpegQuantiser(jpeg, c.grey) : RunDjpeg(jpeg, c.grey);
    viewerState.settings.paletteSetting = c.grey ? CmdMonoPalette : CmdPmPalette;
    if (c.cut) {
        testing::internal::CaptureStderr();
    }
    for (std::size_t chunk : {1u, 7u, 511u, 4096u, 5120u, 0u}) {
        std::string what = "elements of " + std::to_string(chunk) + " bytes";
        ASSERT_EQ(DecodeOnThisThread(feeder, TransferElements("C:\\PICS\\FIXTURE.JPG", jpeg, chunk)), 1)
            << what << ": " << runReport.errorText;
        if (c.cut) {
            EXPECT_GT(runReport.warningCount, 0) << what;
        } else {
            EXPECT_EQ(runReport.warningCount, 0) << what;
        }
        ExpectPictureMatches(reference, what);
        if (HasFailure()) {
            break;
        }
    }
    if (c.cut) {
        testing::internal::GetCapturedStderr();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DecodePixels, ::testing::Combine(::testing::ValuesIn(AllCases()), ::testing::ValuesIn(DitherSettings)),
    [](const ::testing::TestParamInfo<std::tuple<PixelCase, DitherSetting>>& info) {
        const PixelCase& c = std::get<0>(info.param);
        return std::string(c.fixture.name) + (c.cut ? "Cut" : "") + (c.grey ? "Mono" : "Pm") +
               std::get<1>(info.param).name;
    });

// Photographs of the user's own, as the worker decodes them (elements of
// 4096 bytes, the dither on as many threads as the worker has), against
// djpeg: ORVIK_TEST_PHOTOS names them, separated by colons. Skipped without
// it, as the tree holds no photographs.
TEST(DecodePhotos, EqualDjpegUnderBothPalettes)
{
    const char* list = std::getenv("ORVIK_TEST_PHOTOS");
    if (list == nullptr || *list == '\0') {
        GTEST_SKIP() << "ORVIK_TEST_PHOTOS names no photographs";
    }
    TestWindows windows;
    TransferFeeder feeder;
    viewerState.settings.refreshSetting = CmdRefreshNormal;
    std::stringstream paths(list);
    for (std::string path; std::getline(paths, path, ':');) {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (bool grey : {false, true}) {
            std::string what = path + (grey ? " under the Mono Palette" : " under the PM Palette");
            viewerState.settings.paletteSetting = grey ? CmdMonoPalette : CmdPmPalette;
            ASSERT_EQ(DecodeOnThisThread(feeder, TransferElements("PHOTO.JPG", jpeg, 4096)), 1)
                << what << ": " << runReport.errorText;
            ExpectPictureMatches(RunDjpeg(jpeg, grey), what);
            ReleaseLastPicture();
        }
    }
}

}  // namespace

namespace {

// True colour: every fixture, whole and cut, in elements of several sizes,
// leaves exactly djpeg's pels without quantisation (for a cut file those of
// libjpeg's one-shot decode of the cut bytes with the viewer's options),
// grey sources as their 256 grey levels. A multi-scan file is read both
// ways a run reads one: scan by scan while it arrives (the decoder
// suspends at each refill that finds no data), and in one pass after its
// last scan (each refill waits for the data).
struct ColourCase {
    JpegFixture fixture;
    bool cut;
    bool byScans;
};

void PrintTo(const ColourCase& c, std::ostream* out)
{
    *out << c.fixture.name << (c.cut ? " cut" : "") << (c.byScans ? " scan by scan" : " in one pass");
}

std::vector<ColourCase> AllColourCases()
{
    std::vector<ColourCase> cases;
    for (const JpegFixture& fixture : PixelFixtures()) {
        for (bool cut : {false, true}) {
            for (bool byScans : {true, false}) {
                cases.push_back({fixture, cut, byScans});
            }
        }
    }
    return cases;
}

class DecodeTrueColour : public ::testing::TestWithParam<ColourCase> {
protected:
    void SetUp() override
    {
        viewerState.settings.refreshSetting = CmdRefreshNormal;
        viewerState.settings.paletteSetting = CmdTrueColor;
        scanPassesEnabled = GetParam().byScans;
    }
    void TearDown() override
    {
        scanPassesEnabled = true;
        viewerState.settings.paletteSetting = CmdPmPalette;
        ReleaseLastPicture();
    }

    TestWindows windows;
    TransferFeeder feeder;
};

TEST_P(DecodeTrueColour, EqualDjpegWithoutQuantisationForEveryElementSize)
{
    const ColourCase& c = GetParam();
    Bytes jpeg = MakeJpeg(c.fixture.kind, c.fixture.width, c.fixture.height);
    if (c.cut) {
        jpeg = CutInsideTheCodedData(jpeg);
    }
    ReferenceColours reference = c.cut ? RunLibjpegColours(jpeg) : RunDjpegColours(jpeg);
    if (c.cut) {
        testing::internal::CaptureStderr();
    }
    for (std::size_t chunk : {1u, 7u, 511u, 4096u, 5120u, 0u}) {
        std::string what = "elements of " + std::to_string(chunk) + " bytes";
        ASSERT_EQ(DecodeOnThisThread(feeder, TransferElements("C:\\PICS\\FIXTURE.JPG", jpeg, chunk)), 1)
            << what << ": " << runReport.errorText;
        EXPECT_EQ(runReport.warningCount > 0, c.cut) << what;
        ExpectColourPictureMatches(reference, what);
        EXPECT_STREQ(viewerState.titleText, ("FIXTURE.JPG " + std::to_string(reference.width) + "x" +
                                             std::to_string(reference.height) + "x16777216")
                                                .c_str());
        if (HasFailure()) {
            break;
        }
    }
    if (c.cut) {
        testing::internal::GetCapturedStderr();
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeTrueColour, ::testing::ValuesIn(AllColourCases()),
                         [](const ::testing::TestParamInfo<ColourCase>& info) {
                             const ColourCase& c = info.param;
                             return std::string(c.fixture.name) + (c.cut ? "Cut" : "") +
                                    (c.byScans ? "ByScans" : "OnePass");
                         });

// The user's photographs (ORVIK_TEST_PHOTOS) in true colour, as the worker
// decodes them, against djpeg without quantisation.
TEST(DecodePhotos, EqualDjpegInTrueColour)
{
    const char* list = std::getenv("ORVIK_TEST_PHOTOS");
    if (list == nullptr || *list == '\0') {
        GTEST_SKIP() << "ORVIK_TEST_PHOTOS names no photographs";
    }
    TestWindows windows;
    TransferFeeder feeder;
    viewerState.settings.refreshSetting = CmdRefreshNormal;
    viewerState.settings.paletteSetting = CmdTrueColor;
    std::stringstream paths(list);
    for (std::string path; std::getline(paths, path, ':');) {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(DecodeOnThisThread(feeder, TransferElements("PHOTO.JPG", jpeg, 4096)), 1)
            << path << ": " << runReport.errorText;
        ExpectColourPictureMatches(RunDjpegColours(jpeg), path + " in true colour");
        ReleaseLastPicture();
    }
    viewerState.settings.paletteSetting = CmdPmPalette;
}

}  // namespace
