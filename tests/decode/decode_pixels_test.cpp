// Correct pixels: every fixture, fed through the real queue in elements of
// several sizes, leaves exactly the palette and the indexes that djpeg
// gives for the same bytes with the same quantisation, in colour (grey
// sources included, converted to RGB) and in grey. The multi-scan fixtures
// (progressive, arithmetic progressive, sequential with one scan per
// component) are decoded scan by scan, as the viewer shows them.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/decode_run.h"
#include "tests/decode/decode_support.h"
#include "tests/decode/window_harness.h"
#include "viewer/viewer_state.h"

namespace {

struct PixelCase {
    JpegFixture fixture;
    bool grey;
};

void PrintTo(const PixelCase& c, std::ostream* out)
{
    *out << c.fixture.name << (c.grey ? " under the Mono Palette" : " under the PM Palette");
}

std::vector<PixelCase> AllCases()
{
    std::vector<PixelCase> cases;
    for (const JpegFixture& fixture : PixelFixtures()) {
        cases.push_back({fixture, false});
        cases.push_back({fixture, true});
    }
    return cases;
}

class DecodePixels : public ::testing::TestWithParam<PixelCase> {
protected:
    void SetUp() override { viewerState.settings.refreshSetting = CmdRefreshNormal; }
    void TearDown() override { ReleaseLastPicture(); }

    TestWindows windows;
    TransferFeeder feeder;
};

TEST_P(DecodePixels, EqualDjpegForEveryElementSize)
{
    const PixelCase& c = GetParam();
    Bytes jpeg = MakeJpeg(c.fixture.kind, c.fixture.width, c.fixture.height);
    ReferenceBitmap reference = RunDjpeg(jpeg, c.grey);
    viewerState.settings.paletteSetting = c.grey ? CmdMonoPalette : CmdPmPalette;
    for (std::size_t chunk : {1u, 7u, 511u, 4096u, 5120u, 0u}) {
        std::string what = "elements of " + std::to_string(chunk) + " bytes";
        ASSERT_EQ(DecodeOnThisThread(feeder, TransferElements("C:\\PICS\\FIXTURE.JPG", jpeg, chunk)), 1)
            << what << ": " << runReport.errorText;
        EXPECT_EQ(runReport.warningCount, 0) << what;
        ExpectPictureMatches(reference, what);
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodePixels, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<PixelCase>& info) {
                             return std::string(info.param.fixture.name) +
                                    (info.param.grey ? "Mono" : "Pm");
                         });

}  // namespace
