// Several senders into one real viewer: pictures sent while another one is
// still decoding or still arriving are each shown whole, in turn, and none
// is left out or reported corrupt.
#include "tests/e2e/e2e_support.h"

namespace {

using SeveralSenders = EndToEnd;

// The viewer's standard error names no damaged picture.
void ExpectNoDecodeErrors(ViewerRun& viewer)
{
    std::string errors = viewer.process.ErrorText();
    for (const char* sign : {"JPEG-File", "SOI", "Invalid JPEG"})
        EXPECT_EQ(errors.find(sign), std::string::npos) << errors;
}

// orvik-send A; orvik-send B; orvik-send C, each started when the one
// before has exited. A is a large progressive picture, whose data the
// decoder takes in whole before it spends a while on the output, so B and C
// are sent, and their senders gone, while A decodes. B (80 KB in 8 KiB
// blocks, all of it in its socket) needs more than one read of the owner.
// Both wait their turns and come whole.
TEST_F(SeveralSenders, SequentialSendersWhileTheFirstDecodes)
{
    std::string a = WriteFile("a.jpg", MakeJpeg(JpegKind::Progressive, 3000, 2000));
    Bytes b = MakeJpeg(JpegKind::Colour, 400, 300, 95);
    Bytes c = MakeJpeg(JpegKind::Colour444, 96, 72);
    std::string bPath = WriteFile("b.jpg", b);
    std::string cPath = WriteFile("c.jpg", c);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    EXPECT_EQ(Send({"-q", a}), 0);
    EXPECT_EQ(Send({"-q", "--block", "8K", bPath}), 0);
    EXPECT_EQ(Send({"-q", cPath}), 0);
    EXPECT_TRUE(WaitForTitle(*viewer, "C.JPG 96x72x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(c, false))) << lastMismatch << " pels differ";
    ExpectNoDecodeErrors(*viewer);

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

// Two slow senders: the second starts while the first picture is still
// arriving (its title is up); the second picture follows whole once the
// first has ended.
TEST_F(SeveralSenders, TwoSlowSendersOneAfterTheOther)
{
    Bytes first = MakeJpeg(JpegKind::Colour, 160, 120, 95);
    Bytes second = MakeJpeg(JpegKind::Colour, 64, 48);
    std::string firstPath = WriteFile("first.jpg", first);
    std::string secondPath = WriteFile("second.jpg", second);
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    auto a = StartSender({"-q", "--rate", "8K", firstPath});
    ASSERT_TRUE(WaitForTitle(*viewer, "FIRST.JPG 160x120x256 (100%)")) << lastTitle;
    auto b = StartSender({"-q", "--rate", "8K", secondPath});
    EXPECT_EQ(a->Wait(), 0) << a->ErrorText();
    EXPECT_EQ(b->Wait(), 0) << b->ErrorText();
    EXPECT_TRUE(WaitForTitle(*viewer, "SECOND.JPG 64x48x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(second, false)))
        << lastMismatch << " pels differ";
    ExpectNoDecodeErrors(*viewer);

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
}

}  // namespace
