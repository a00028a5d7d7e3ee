// A progressive picture as a user meets it over a slow line: the real
// orvik-send at --rate 200K reads the file from a pipe that the test fills,
// so the test knows how much of it can have been sent (never more than it
// wrote), and the screen shows the whole picture, coarse, long before the
// rest follows.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tests/e2e/e2e_support.h"

namespace {

using ProgressiveEnd = EndToEnd;

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The client's bottom rows show picture content: nearly every pel lit
// (a picture not yet decoded there is black) and more than one colour.
bool BottomRowsShowPicture(const std::vector<std::uint32_t>& pixels)
{
    if (pixels.empty())
        return false;
    std::size_t lit = static_cast<std::size_t>(
        std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t pel) { return pel != 0; }));
    std::set<std::uint32_t> colours(pixels.begin(), pixels.end());
    return lit * 10 >= pixels.size() * 9 && colours.size() > 1;
}

TEST_F(ProgressiveEnd, BottomRowsShowThePictureBeforeAThirdIsSent)
{
    // 2304x1728 (4 MP) is halved twice to fit the 1024x768 screen.
    Bytes jpeg = MakeJpeg(JpegKind::Progressive, 2304, 1728, 60);
    std::size_t third = jpeg.size() / 3;
    auto viewer = StartViewer();
    ASSERT_NE(viewer->window, 0u);

    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    auto sender = StartSender({"-q", "--rate", "200K", "-n", "photo.jpg", "-"}, input[0]);
    close(input[0]);
    ASSERT_TRUE(WriteAll(input[1], jpeg.data(), third));

    ASSERT_TRUE(WaitForTitle(*viewer, "PHOTO.JPG 2304x1728x256 (25%)")) << lastTitle;
    WindowArea client = ClientArea(*viewer, 576, 432);
    WindowArea bottom{client.x, client.y + client.height - 4, client.width, 4};
    bool shown = PollUntil([&] { return BottomRowsShowPicture(x->Pixels(viewer->window, bottom)); });
    EXPECT_TRUE(shown) << "the bottom rows stay dark with a third of the file written";
    EXPECT_TRUE(sender->Running());

    ASSERT_TRUE(WriteAll(input[1], jpeg.data() + third, jpeg.size() - third));
    close(input[1]);
    EXPECT_EQ(sender->Wait(), 0) << sender->ErrorText();
    EXPECT_TRUE(BottomRowsShowPicture(x->Pixels(viewer->window, bottom)));
    EXPECT_EQ(x->Title(viewer->window), "PHOTO.JPG 2304x1728x256 (25%)");

    x->RequestClose(viewer->window);
    ExpectCleanEnd(*viewer);
    EXPECT_EQ(viewer->process.ErrorText().find("errors in JPEG-File"), std::string::npos)
        << viewer->process.ErrorText();
}

}  // namespace
