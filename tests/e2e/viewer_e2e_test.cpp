// The viewer as a user meets it: the real orvik-view on an X server of the
// test's own, pictures sent with the real orvik-send, and what the screen,
// the exit code and the stored settings show afterwards.
#include <signal.h>

#include "tests/e2e/e2e_support.h"

namespace {

using Record = std::vector<std::uint8_t>;

const Record DefaultRecord{0x02, 0x01, 0x30, 0x01};

using ViewerEnd = EndToEnd;

// Started with no sender, the viewer waits minimised; closing it ends the
// process with 0 and stores the default settings.
TEST_F(ViewerEnd, WaitsMinimisedAndStoresDefaultsWhenClosed)
{
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    EXPECT_TRUE(WaitForTitle(*viewer, "Waiting for JPEG")) << lastTitle;
    EXPECT_TRUE(x->IsMinimised(viewer->window));
    EXPECT_TRUE(StoredSettings().empty());

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), DefaultRecord);
}

// A picture sent while the viewer waits: its name, size and zoom in the
// title, and at 100 % exactly djpeg's colours in the client area.
TEST_F(ViewerEnd, ShowsPictureAsDjpegDecodesIt)
{
    // 203 wide: the title and the bitmap use the width rounded up to 204.
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 203, 150);
    std::string path = WriteFile("sunset.jpg", jpeg);
    ReferenceBitmap reference = RunDjpeg(jpeg, false);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    EXPECT_EQ(Send({path}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "SUNSET.JPG 204x150x256 (100%)")) << lastTitle;
    EXPECT_EQ(x->Geometry(viewer->window).width, 204);
    EXPECT_TRUE(WaitForPicture(*viewer, reference)) << lastMismatch << " pels differ";

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// A picture as large as the screen is halved once and shown at 50 %.
TEST_F(ViewerEnd, HalvesScreenSizedPicture)
{
    std::string path = WriteFile("Big.Jpg", MakeJpeg(JpegKind::Colour, 1024, 768));
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    EXPECT_EQ(Send({path}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "BIG.JPG 1024x768x256 (50%)")) << lastTitle;
    EXPECT_EQ(x->Geometry(viewer->window).width, 512);

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// A second viewer cannot own the queue: it ends at once with 0, storing
// the defaults, and the first goes on showing what it is sent.
TEST_F(ViewerEnd, SecondViewerEndsAndFirstKeepsWorking)
{
    auto first = StartViewer();
    ASSERT_NE(first->window, 0u);
    ASSERT_TRUE(WaitForTitle(*first, "Waiting for JPEG")) << lastTitle;

    auto second = StartViewer(false);
    ExpectCleanEnd(*second);
    EXPECT_EQ(StoredSettings(), DefaultRecord);
    EXPECT_TRUE(first->process.Running());

    EXPECT_EQ(Send({WriteFile("after.jpg", MakeJpeg(JpegKind::Colour, 64, 48))}), 0);
    EXPECT_TRUE(WaitForTitle(*first, "AFTER.JPG 64x48x256 (100%)")) << lastTitle;

    x->RequestClose(first->window);
    ExpectCleanEnd(*first);
}

// SIGTERM and SIGINT end the viewer the way closing its window does.
class ViewerSignal : public EndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(ViewerSignal, EndsLikeClosing)
{
    StoreSettings({0x03, 0x01, 0x34, 0x01});
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);
    ASSERT_TRUE(WaitForTitle(*viewer, "Waiting for JPEG")) << lastTitle;

    viewer->process.Signal(GetParam());
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(StoredSettings(), Record({0x03, 0x01, 0x34, 0x01}));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ViewerSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

}  // namespace
