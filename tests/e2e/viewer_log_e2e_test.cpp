// The viewer's log of every file (ORVIK_LOG_FILES=1): one line for each
// announced file, "shown whole" for a picture decoded through its end
// without an error, "skipped" for a file that is no ".jpg" file, and the
// report lines as without the log for the rest; names escaped as in every
// line.
#include <cstdlib>

#include "tests/e2e/e2e_support.h"

namespace {

using ViewerLog = EndToEnd;

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(ViewerLog, NamesTheOutcomeOfEveryFileWhenAskedTo)
{
    Bytes good = MakeJpeg(JpegKind::Colour, 64, 48);
    Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    std::vector<std::string> files = {WriteFile("good.jpg", good), WriteFile("notes.txt", good),
                                      WriteFile("red\x1b[31m.txt", good), WriteFile("cut.jpg", cut),
                                      WriteFile("again.JPG", good)};
    for (bool logs : {false, true}) {
        SCOPED_TRACE(logs ? "with the log" : "without the log");
        if (logs)
            setenv("ORVIK_LOG_FILES", "1", 1);
        else
            unsetenv("ORVIK_LOG_FILES");
        auto viewer = StartViewer();
        ASSERT_NE(viewer->window, 0u);
        EXPECT_EQ(Send(files, 6), 6);
        ASSERT_TRUE(WaitForTitle(*viewer, "AGAIN.JPG 64x48x256 (100%)")) << lastTitle;
        // The last run must have ended before the queue closes under it.
        if (logs)
            EXPECT_TRUE(PollUntil([&] {
                return Count(viewer->process.ErrorText(), "again.JPG: shown whole") == 1;
            })) << viewer->process.ErrorText();
        else
            EXPECT_TRUE(WaitForPicture(*viewer, RunDjpeg(good, false))) << lastMismatch;
        x->RequestClose(viewer->window);
        ExpectCleanEnd(*viewer);

        std::string errors = viewer->process.ErrorText();
        EXPECT_EQ(Count(errors, "orvik-view: cut.jpg: "), 1u) << errors;
        EXPECT_EQ(Count(errors, "errors in JPEG-File"), 1u) << errors;
        std::size_t expected = logs ? 1 : 0;
        EXPECT_EQ(Count(errors, "orvik-view: good.jpg: shown whole\n"), expected) << errors;
        EXPECT_EQ(Count(errors, "orvik-view: again.JPG: shown whole\n"), expected) << errors;
        // A skip is told with or without the log.
        const std::string skipped = ": skipped, not a JPEG name (*.jpg, *.jpeg, *.jpe or *.jfif)\n";
        EXPECT_EQ(Count(errors, "orvik-view: notes.txt" + skipped), 1u) << errors;
        // Names are escaped as in every other line.
        EXPECT_EQ(Count(errors, "orvik-view: red\\x1b[31m.txt" + skipped), 1u) << errors;
        EXPECT_EQ(Count(errors, "\x1b"), 0u) << errors;
        EXPECT_EQ(Count(errors, "shown whole"), 2 * expected) << errors;
    }
    unsetenv("ORVIK_LOG_FILES");
}

}  // namespace
