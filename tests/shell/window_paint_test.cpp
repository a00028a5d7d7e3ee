// The viewer window's painting and size handling: black without a picture,
// the picture stretched over the whole client area and read back pel by
// pel, the palette commands leaving it alone, the release of the buffer at
// destruction, and the zoom suffix of the title.
#include <cstring>
#include <mutex>

#include <QMainWindow>

#include "decode/decode_worker.h"
#include "tests/shell/viewer_window_support.h"
#include "viewer/placement.h"
#include "viewer/viewer_state.h"

namespace {

// Fails at the first pel whose colour differs, naming it.
void ExpectPels(const QImage& image, const std::vector<std::vector<int>>& indexes)
{
    // The assertions here are fatal but end only this helper, so a test that calls it carries on
    // afterwards. Height and row widths are checked before a pel is read, which keeps both the
    // image and the expected table from being indexed out of range.
    ASSERT_EQ(image.height(), static_cast<int>(indexes.size()));
    for (int y = 0; y < image.height(); ++y) {
        ASSERT_EQ(image.width(), static_cast<int>(indexes[static_cast<size_t>(y)].size()));
        for (int x = 0; x < image.width(); ++x)
            ASSERT_EQ(image.pixel(x, y), TestColor(indexes[static_cast<size_t>(y)][static_cast<size_t>(x)]))
                << "pel " << x << "," << y;
    }
}

void ExpectAllBlack(const QImage& image)
{
    // A null image has height 0, so the loops below would run no iteration and the check would
    // pass without having seen a pel.
    ASSERT_FALSE(image.isNull());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ASSERT_EQ(image.pixel(x, y), 0xFF000000u) << "pel " << x << "," << y;
}

// A 4 x 2 picture with distinct indexes; its top row is 1 2 3 4.
const std::vector<std::vector<BYTE>> smallRows = {{1, 2, 3, 4}, {5, 6, 7, 8}};

// One picture size on screen with its expected result. The picture is smallRows in each case, so
// only the client size and the resulting indexes vary.
struct StretchCase {
    const char* name;
    int width, height;
    std::vector<std::vector<int>> expected;  // palette index per client pel, top row first
};

// GoogleTest finds this overload by argument-dependent lookup, so a failure prints the case name
// instead of a dump of the struct's bytes. It has to stay in the same namespace as the struct.
void PrintTo(const StretchCase& c, std::ostream* out) { *out << c.name; }

// The parameter type is fixed by the base class, which is why each table of cases has a fixture
// class of its own.
class Stretch : public ViewerWindowTest, public ::testing::WithParamInterface<StretchCase> {};

}  // namespace

TEST_F(ViewerWindowTest, BlackBeforeTheFirstPicture)
{
    CreateViewer();
    ShowWithClientSize(64, 48);
    ExpectAllBlack(ReadBack());
}

TEST_F(ViewerWindowTest, BlackBetweenAcceptanceAndOutput)
{
    CreateViewer();
    ShowWithClientSize(4, 2);
    InstallPicture(4, 2, smallRows);
    // The picture has to be seen first: otherwise the black after ClearPicture could just mean
    // that nothing was ever painted.
    ExpectPels(ReadBack(), {{1, 2, 3, 4}, {5, 6, 7, 8}});
    ClearPicture();  // what the worker does when it accepts the next file
    ExpectAllBlack(ReadBack());
}

TEST_F(ViewerWindowTest, BlackWhilePictureIsNotYetPresent)
{
    // A buffer without imagePresent 1 is not shown.
    CreateViewer();
    ShowWithClientSize(4, 2);
    InstallPicture(4, 2, smallRows);
    // Only the flag is changed and the buffer stays installed, so black here shows that the paint
    // goes by the flag and not by the buffer pointer.
    viewerState.imagePresent = 0;
    ExpectAllBlack(ReadBack());
}

TEST_P(Stretch, PictureFillsTheClientTopRowAtTheTop)
{
    const StretchCase& c = GetParam();
    CreateViewer();
    // The picture is installed before the window gets its size, the reverse of the tests above, so
    // the paint has to scale to whatever client size it finds.
    InstallPicture(4, 2, smallRows);
    ShowWithClientSize(c.width, c.height);
    ExpectPels(ReadBack(), c.expected);
}

// A client pel shows the picture pel under its centre, column (2x + 1) * 4 / (2 * width) in whole
// numbers. In "Double", x = 3 gives 7 * 4 / 16 = 1, the second column, hence index 2.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Stretch,
    ::testing::Values(StretchCase{"Same", 4, 2, {{1, 2, 3, 4}, {5, 6, 7, 8}}},
                      StretchCase{"Double", 8, 4,
                                  {{1, 1, 2, 2, 3, 3, 4, 4},
                                   {1, 1, 2, 2, 3, 3, 4, 4},
                                   {5, 5, 6, 6, 7, 7, 8, 8},
                                   {5, 5, 6, 6, 7, 7, 8, 8}}},
                      StretchCase{"WiderOnly", 12, 2,
                                  {{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4},
                                   {5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8}}},
                      StretchCase{"TallerOnly", 4, 6,
                                  {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4},
                                   {5, 6, 7, 8}, {5, 6, 7, 8}, {5, 6, 7, 8}}}),
    [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

TEST_F(ViewerWindowTest, PaddingColumnsShowPaletteEntryZero)
{
    // 3 pels wide: rowStride 4, the fourth column index 0 (not black).
    CreateViewer();
    InstallPicture(3, 2, {{9, 10, 11}, {12, 13, 14}});
    // imageWidth holds the padded width, 4 for a 3 pel picture, and the stretch works from it.
    // Across 8 client pels each of the four columns gets two, so the padding takes the last two.
    ASSERT_EQ(viewerState.imageWidth.load(), 4u);
    ShowWithClientSize(8, 2);
    ExpectPels(ReadBack(), {{9, 9, 10, 10, 11, 11, 0, 0}, {12, 12, 13, 13, 14, 14, 0, 0}});
    // Guards the expectation above: if entry 0 were black, the padding columns could not be told
    // from an unpainted background.
    EXPECT_NE(TestColor(0), 0xFF000000u);
}

TEST_F(ViewerWindowTest, ResizeToAnotherAspectDistortsThePicture)
{
    CreateViewer();
    InstallPicture(4, 2, smallRows);
    ShowWithClientSize(8, 4);
    ExpectPels(ReadBack(), {{1, 1, 2, 2, 3, 3, 4, 4},
                            {1, 1, 2, 2, 3, 3, 4, 4},
                            {5, 5, 6, 6, 7, 7, 8, 8},
                            {5, 5, 6, 6, 7, 7, 8, 8}});
    // Shrinking drops columns instead of blending them. With 2 client pels over 4 columns, x = 0
    // picks 1 * 4 / 4 = 1 and x = 1 picks 3 * 4 / 4 = 3, so indexes 2 and 4 remain in the top row.
    // Each picture row covers four client rows.
    ShowWithClientSize(2, 8);
    ExpectPels(ReadBack(), {{2, 4}, {2, 4}, {2, 4}, {2, 4}, {6, 8}, {6, 8}, {6, 8}, {6, 8}});
}

TEST_F(ViewerWindowTest, LargerPictureIsSampledOverTheWholeClient)
{
    // 64 x 32 with index = (x + 2y) % 256, shown at 16 x 8: every fourth pel.
    std::vector<std::vector<BYTE>> rows(32, std::vector<BYTE>(64));
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            rows[static_cast<size_t>(y)][static_cast<size_t>(x)] = static_cast<BYTE>(x + 2 * y);
    CreateViewer();
    InstallPicture(64, 32, rows);
    ShowWithClientSize(16, 8);
    std::vector<std::vector<int>> expected(8, std::vector<int>(16));
    // The centre of client pel x falls on column (2x + 1) * 64 / 32 = 4x + 2, and rows work the
    // same way. The largest sum is 62 + 2 * 30 = 122, so no reduction modulo 256 is needed here.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            expected[static_cast<size_t>(y)][static_cast<size_t>(x)] = (4 * x + 2) + 2 * (4 * y + 2);
    ExpectPels(ReadBack(), expected);
}

TEST_F(ViewerWindowTest, FarLargerPictureIsSampledPelByPel)
{
    // 200 x 36 shown at 16 x 6, 12.5 times narrower and 6 times lower: the
    // paint picks the pels under the client pels' centres itself.
    std::vector<std::vector<BYTE>> rows(36, std::vector<BYTE>(200));
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 200; ++x)
            rows[static_cast<size_t>(y)][static_cast<size_t>(x)] = static_cast<BYTE>(x * 3 + y * 7);
    CreateViewer();
    InstallPicture(200, 36, rows);
    ShowWithClientSize(16, 6);
    std::vector<std::vector<int>> expected(6, std::vector<int>(16));
    // The divisions must truncate before the factors 3 and 7 apply, since they yield the column
    // and the row. For x = 0, y = 0 that is column 200 / 32 = 6 and row 36 / 12 = 3, so 6 * 3 + 3
    // * 7 = 39. The % 256 repeats the wrap of the BYTE cast used to fill the rows.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 16; ++x)
            expected[static_cast<size_t>(y)][static_cast<size_t>(x)] =
                ((2 * x + 1) * 200 / 32 * 3 + (2 * y + 1) * 36 / 12 * 7) % 256;
    ExpectPels(ReadBack(), expected);
}

namespace {

// A picture and the client it is shown in. The ratio of the two widths matters: 2000 over 600 is
// about 3.3, while 4000 over 900 is about 4.4, so the two cases lie on either side of the factor
// four.
struct StripCase {
    const char* name;
    int width, height;              // the picture
    int clientWidth, clientHeight;  // the client
};

void PrintTo(const StripCase& c, std::ostream* out) { *out << c.name; }

class PaintStrips : public ViewerWindowTest, public ::testing::WithParamInterface<StripCase> {};

}  // namespace

TEST_P(PaintStrips, StripsShowWhatOneStretchWould)
{
    // Pictures large enough that a paint copies them in several strips:
    // every client pel still shows the picture pel under its centre.
    const StripCase& c = GetParam();
    std::vector<std::vector<BYTE>> rows(static_cast<size_t>(c.height), std::vector<BYTE>(static_cast<size_t>(c.width)));
    // The x / 7 term breaks the repetition of x * 5, which alone would give columns 256 apart the
    // same index and could hide a pel taken from the wrong place.
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            rows[static_cast<size_t>(y)][static_cast<size_t>(x)] = static_cast<BYTE>(x * 5 + y * 11 + x / 7);
    CreateViewer();
    InstallPicture(c.width, c.height, rows);
    ShowWithClientSize(c.clientWidth, c.clientHeight);
    std::vector<std::vector<int>> expected(static_cast<size_t>(c.clientHeight),
                                           std::vector<int>(static_cast<size_t>(c.clientWidth)));
    for (int y = 0; y < c.clientHeight; ++y) {
        // Centre sampling in whole numbers. 2y + 1 is below 2 * clientHeight, so the row stays
        // below the picture's height: with 300 rows on 200, y = 199 gives 399 * 300 / 400 = 299,
        // the last row.
        int row = (2 * y + 1) * c.height / (2 * c.clientHeight);
        for (int x = 0; x < c.clientWidth; ++x) {
            int column = (2 * x + 1) * c.width / (2 * c.clientWidth);
            expected[static_cast<size_t>(y)][static_cast<size_t>(x)] = rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
        }
    }
    ExpectPels(ReadBack(), expected);
}

// Whole picture rows (at most four times the client's width) and picked
// pels (wider still), each over more rows than one strip holds.
INSTANTIATE_TEST_SUITE_P(Pictures, PaintStrips,
                         ::testing::Values(StripCase{"WholeRows", 2000, 300, 600, 200},
                                           StripCase{"PickedPels", 4000, 500, 900, 400}),
                         [](const ::testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

TEST_F(ViewerWindowTest, PaletteCommandLeavesTheShownPictureAlone)
{
    CreateViewer(CmdPmPalette, CmdRefreshNormal);
    InstallPicture(4, 2, smallRows);
    ShowWithClientSize(8, 4);
    QImage before = ReadBack();
    // A copy is needed, because a kept pointer would only compare the buffer with itself. The
    // buffer must hold at least the 1096 bytes read here.
    std::vector<BYTE> bufferBefore(viewerState.imageBuffer.load(),
                                   viewerState.imageBuffer.load() + 1088 + 8);
    WinSendMsg(client, WM_COMMAND, MPFROM2SHORT(CmdMonoPalette, 0), 0);
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_EQ(viewerState.settings.paletteSetting.load(), CmdMonoPalette);
    // Repainting several times catches a palette change that would reach the screen only with a
    // later paint.
    for (int repaint = 0; repaint < 3; ++repaint) {
        WinInvalidateRect(client, nullptr, FALSE);
        ASSERT_TRUE(DispatchUntilSentinel());
        EXPECT_EQ(ReadBack(), before) << "repaint " << repaint;
    }
    std::vector<BYTE> bufferAfter(viewerState.imageBuffer.load(),
                                  viewerState.imageBuffer.load() + 1088 + 8);
    EXPECT_EQ(bufferAfter, bufferBefore);
    WinSendMsg(client, WM_COMMAND, MPFROM2SHORT(CmdPmPalette, 0), 0);
    EXPECT_EQ(ReadBack(), before);
}

TEST_F(ViewerWindowTest, DestructionReleasesTheBufferAndClearsItsPointers)
{
    CreateViewer();
    InstallPicture(4, 2, smallRows);
    ShowWithClientSize(4, 2);
    // Paints once, so that the destruction below follows a real use of the buffer and the
    // presentation space.
    ReadBack();
    ASSERT_TRUE(WinDestroyWindow(frame));
    // A second release would be a double free under the sanitizers.
    EXPECT_EQ(viewerState.imageBuffer.load(), nullptr);
    EXPECT_EQ(viewerState.pixelArea.load(), nullptr);
    EXPECT_EQ(viewerState.paletteArea, nullptr);
    // Destruction clears the pointers but leaves this flag at 1, so after it the flag says nothing
    // about whether a buffer exists.
    EXPECT_EQ(viewerState.imagePresent.load(), 1);
    EXPECT_FALSE(GpiDestroyPS(viewerState.presentationSpace));  // already gone
    // The handle is stale once the window is destroyed, so it is zeroed to keep later code from
    // using it.
    frame = 0;
}

TEST_F(ViewerWindowTest, DestructionWithoutPictureReleasesNothing)
{
    CreateViewer();
    ASSERT_TRUE(WinDestroyWindow(frame));
    EXPECT_EQ(viewerState.imageBuffer.load(), nullptr);
    EXPECT_EQ(viewerState.imagePresent.load(), 0);
    frame = 0;
}

TEST_F(ViewerWindowTest, CreationOpensOnePresentationSpaceForTheClient)
{
    CreateViewer();
    EXPECT_NE(viewerState.windowDC, 0u);
    EXPECT_NE(viewerState.presentationSpace, 0u);
    EXPECT_EQ(viewerState.paintBitmap, 0u);
    // Remembered across sizing and painting: the paint has to reuse this space, whereas the bitmap
    // lives only for the length of one paint.
    HPS space = viewerState.presentationSpace;
    ShowWithClientSize(4, 2);
    InstallPicture(4, 2, smallRows);
    ReadBack();
    EXPECT_EQ(viewerState.presentationSpace, space);
    EXPECT_EQ(viewerState.paintBitmap, 0u);  // deleted within the paint
}

namespace {

// The first pair is the picture's size, the last pair the client size expected after fitting, and
// the title includes the zoom suffix.
struct FitCase {
    int width, height;
    const char* title;
    int clientWidth, clientHeight;
};

void PrintTo(const FitCase& c, std::ostream* out) { *out << c.width << "x" << c.height; }

class FittedZoom : public ViewerWindowTest, public ::testing::WithParamInterface<FitCase> {};

}  // namespace

TEST_P(FittedZoom, TitleCarriesTheZoomOfTheFittedSize)
{
    const FitCase& c = GetParam();
    CreateViewer();
    InstallPicture(c.width, c.height);
    // The sink's second placement, on the window thread here.
    PlaceViewerWindow(frame, static_cast<std::int32_t>(viewerState.imageWidth.load()),
                      static_cast<std::int32_t>(viewerState.imageHeight.load()), 1,
                      viewerState.titleText, SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE);
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_EQ(Title().toStdString(), c.title);
    RECTL whole;
    ASSERT_TRUE(WinQueryWindowRect(client, &whole));
    EXPECT_EQ(whole.xRight, c.clientWidth);
    EXPECT_EQ(whole.yTop, c.clientHeight);
}

// The percentage is the client's width plus height over the picture's, truncated: 602 + 451 = 1053
// against 1204 + 903 = 2107 gives 49, not 50, because half of 903 is cut to 451. The 637 wide
// picture is titled and sized by its padded width of 640. The 2000 wide one ends at a quarter, as
// 1000 x 50 is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Screen1024x768, FittedZoom,
    ::testing::Values(FitCase{640, 480, "PIC.JPG 640x480x256 (100%)", 640, 480},
                      FitCase{637, 480, "PIC.JPG 640x480x256 (100%)", 640, 480},
                      FitCase{1024, 768, "PIC.JPG 1024x768x256 (50%)", 512, 384},
                      FitCase{984, 728, "PIC.JPG 984x728x256 (100%)", 984, 728},
                      FitCase{2000, 100, "PIC.JPG 2000x100x256 (25%)", 500, 25},
                      FitCase{1204, 903, "PIC.JPG 1204x903x256 (49%)", 602, 451}));

TEST_F(ViewerWindowTest, SameSizeAgainStillGetsTheSuffix)
{
    CreateViewer();
    InstallPicture(320, 200);
    PlaceViewerWindow(frame, 320, 200, 1, viewerState.titleText,
                      SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE);
    ASSERT_TRUE(DispatchUntilSentinel());
    // The next picture of the same size: the placement changes nothing.
    InstallPicture(320, 200);
    PlaceViewerWindow(frame, 320, 200, 0, viewerState.titleText, SWP_RESTORE | SWP_ACTIVATE | SWP_SHOW);
    // Read before any dispatch: the bare title has replaced the suffixed one, so the suffix found
    // at the end must come from the second placement, although the size never changed.
    EXPECT_EQ(Title(), "PIC.JPG 320x200x256");
    PlaceViewerWindow(frame, 320, 200, 1, viewerState.titleText,
                      SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE);
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_EQ(Title(), "PIC.JPG 320x200x256 (100%)");
}

namespace {

struct ResizeCase {
    int width, height;
    const char* suffix;
};

void PrintTo(const ResizeCase& c, std::ostream* out) { *out << c.width << "x" << c.height; }

class UserResize : public ViewerWindowTest, public ::testing::WithParamInterface<ResizeCase> {};

}  // namespace

TEST_P(UserResize, ZoomFollowsTheClientSize)
{
    CreateViewer();
    InstallPicture(640, 480);
    PlaceViewerWindow(frame, 640, 480, 1, viewerState.titleText,
                      SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE);
    ASSERT_TRUE(DispatchUntilSentinel());
    ASSERT_EQ(Title(), "PIC.JPG 640x480x256 (100%)");
    // The user drags the frame's border: Qt resizes the frame.
    QMainWindow* main = FrameWidget();
    // Frame size minus client size is what the borders and bars take up. Adding the wanted client
    // size gives the frame size to ask for.
    QSize frameSize = main->size() - ClientWidget()->size() + QSize(GetParam().width, GetParam().height);
    main->resize(frameSize);
    ASSERT_TRUE(DispatchUntilSentinel());
    // Fatal on purpose: if the frame did not take the requested size, the percentage below would
    // be compared with the wrong client.
    ASSERT_EQ(ClientWidget()->size(), QSize(GetParam().width, GetParam().height));
    EXPECT_EQ(Title().toStdString(), std::string("PIC.JPG 640x480x256 ") + GetParam().suffix);
    // The suffix goes into the window's title only. Since titleText stays bare, repeated resizes
    // cannot pile up suffixes.
    EXPECT_STREQ(viewerState.titleText, "PIC.JPG 640x480x256");
}

// Width and height count together: 640 x 120 gives (640 + 120) * 100 / (640 + 480) = 67, and 100 x
// 700 gives 80000 / 1120 = 71. Neither side's own ratio would produce these numbers when the
// aspect changes.
INSTANTIATE_TEST_SUITE_P(Sizes, UserResize,
                         ::testing::Values(ResizeCase{320, 240, "(50%)"}, ResizeCase{960, 720, "(150%)"},
                                           ResizeCase{640, 120, "(67%)"}, ResizeCase{100, 700, "(71%)"}));

TEST_F(ViewerWindowTest, TitleUntouchedWhileNoPicture)
{
    CreateViewer();
    PlaceViewerWindow(frame, 320, 200, 0, "Waiting for JPEG", SWP_SHOW | SWP_MOVE | SWP_SIZE);
    ASSERT_TRUE(DispatchUntilSentinel());
    WinPostMsg(frame, WM_SIZE, MPFROM2SHORT(1, 1), MPFROM2SHORT(640, 480));
    ShowWithClientSize(300, 100);
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_EQ(Title(), "Waiting for JPEG");
    // Proves that the frame did get a size message. Without it, an unchanged title would show
    // nothing.
    ASSERT_FALSE(Dispatched(WM_SIZE, frame).empty());
}

TEST_F(ViewerWindowTest, TitleUntouchedBetweenAcceptanceAndOutput)
{
    CreateViewer();
    InstallPicture(640, 480);
    PlaceViewerWindow(frame, 640, 480, 1, viewerState.titleText,
                      SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE);
    ASSERT_TRUE(DispatchUntilSentinel());
    ClearPicture();
    // With a picture present this size would read 50%, so the 100% expected below is the old
    // suffix left standing.
    ShowWithClientSize(320, 240);
    WinPostMsg(frame, WM_SIZE, 0, MPFROM2SHORT(10, 10));
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_EQ(Title(), "PIC.JPG 640x480x256 (100%)");
}

TEST_F(ViewerWindowTest, ZeroClientSizeGivesZeroPercent)
{
    CreateViewer();
    InstallPicture(640, 480);
    // The new size travels in the second parameter. The zeros end up in the dividend, with the
    // picture's 640 + 480 as divisor, so the result is 0%. The title is read without a dispatch,
    // so it must be updated within the send itself.
    EXPECT_EQ(WinSendMsg(client, WM_SIZE, MPFROM2SHORT(640, 480), MPFROM2SHORT(0, 0)), 0u);
    EXPECT_EQ(Title(), "PIC.JPG 640x480x256 (0%)");
}
