// The view of the picture in the client. Stretched, it is the whole client
// and its zoom the ratio of the sums of the sides, whatever the shapes.
// Fitted, it is the largest rectangle of the picture's shape (sides rounded
// to the nearest pel) that the client holds, centred, and its zoom follows
// that rectangle. For every area of picture pels, the client rectangle asked
// for holds exactly the client pels that show a pel of the area, so a band
// of columns (a quarter-turned picture filling up) repaints neither more
// nor less than it changed.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>

#include "viewer/picture_view.h"

namespace {

struct FitCase {
    const char* name;
    std::int32_t pictureWidth, pictureHeight, clientWidth, clientHeight;
    std::int32_t left, top, width, height;
    std::uint32_t zoom;
};

void PrintTo(const FitCase& c, std::ostream* out) { *out << c.name; }

class FittedView : public ::testing::TestWithParam<FitCase> {};

TEST_P(FittedView, LargestScaleThatKeepsTheShapeCentred)
{
    const FitCase& c = GetParam();
    PictureView view = MakePictureView(c.pictureWidth, c.pictureHeight, c.clientWidth, c.clientHeight, true);
    EXPECT_EQ(view.left, c.left);
    EXPECT_EQ(view.top, c.top);
    EXPECT_EQ(view.width, c.width);
    EXPECT_EQ(view.height, c.height);
    EXPECT_EQ(ViewZoom(view), c.zoom);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FittedView,
    ::testing::Values(FitCase{"SameShapeLarger", 2048, 1536, 1024, 768, 0, 0, 1024, 768, 50},
                      FitCase{"WideOnATallerScreen", 4000, 1000, 1024, 768, 0, 256, 1024, 256, 25},
                      FitCase{"TallOnAWideScreen", 250, 400, 1024, 768, 272, 0, 480, 768, 192},
                      FitCase{"SmallScaledUp", 200, 130, 1024, 768, 0, 51, 1024, 666, 512},
                      FitCase{"OddRoomGoesBelowAndRight", 3, 2, 10, 5, 1, 0, 8, 5, 260},
                      FitCase{"RoundedToTheNearestPel", 3, 3, 10, 7, 1, 0, 7, 7, 233},
                      FitCase{"ThinStaysOnePel", 10000, 1, 100, 100, 0, 49, 100, 1, 1},
                      FitCase{"EmptyClient", 100, 100, 0, 768, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

TEST(StretchedView, IsTheWholeClientAndZoomsByTheSumsOfTheSides)
{
    for (auto [w, h, cw, ch] : {std::array{640, 480, 640, 480}, std::array{1204, 903, 602, 451},
                                std::array{4, 2, 12, 2}, std::array{640, 480, 0, 0}, std::array{640, 480, 0, 300}}) {
        PictureView view = MakePictureView(w, h, cw, ch, false);
        EXPECT_EQ(view.left, 0);
        EXPECT_EQ(view.top, 0);
        EXPECT_EQ(view.width, cw);
        EXPECT_EQ(view.height, ch);
        EXPECT_EQ(ViewZoom(view), 100u * static_cast<std::uint32_t>(cw + ch) / static_cast<std::uint32_t>(w + h));
    }
}

struct AreaCase {
    std::int32_t pictureWidth, pictureHeight, clientWidth, clientHeight;
    bool fitted;
};

void PrintTo(const AreaCase& c, std::ostream* out)
{
    *out << c.pictureWidth << "x" << c.pictureHeight << " in " << c.clientWidth << "x" << c.clientHeight
         << (c.fitted ? " fitted" : " stretched");
}

class ViewAreas : public ::testing::TestWithParam<AreaCase> {};

// Every band of columns and of rows, and a few blocks: the rectangle holds
// exactly the client pels that show a picture pel of the area.
TEST_P(ViewAreas, RectangleHoldsExactlyThePelsShowingTheArea)
{
    const AreaCase& c = GetParam();
    PictureView view = MakePictureView(c.pictureWidth, c.pictureHeight, c.clientWidth, c.clientHeight, c.fitted);
    auto check = [&](std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
        RECTL rectangle = ClientRectangleOfPictureArea(view, left, top, right, bottom);
        for (std::int32_t y = 0; y < c.clientHeight; ++y)
            for (std::int32_t x = 0; x < c.clientWidth; ++x) {
                bool shows = false;
                if (ViewShowsClientPel(view, x, y)) {
                    std::int32_t column = PictureColumnOfClientColumn(view, x);
                    std::int32_t row = PictureRowOfClientRow(view, y);
                    shows = column >= left && column < right && row >= top && row < bottom;
                }
                // Window coordinates: y up from the bottom edge.
                std::int32_t up = c.clientHeight - 1 - y;
                bool inside = x >= rectangle.xLeft && x < rectangle.xRight && up >= rectangle.yBottom &&
                              up < rectangle.yTop;
                ASSERT_EQ(inside, shows) << "area " << left << "," << top << ".." << right << "," << bottom
                                         << " client pel " << x << "," << y;
            }
    };
    for (std::int32_t left = 0; left < c.pictureWidth; ++left)
        check(left, 0, left + 1, c.pictureHeight);
    for (std::int32_t top = 0; top < c.pictureHeight; ++top)
        check(0, top, c.pictureWidth, top + 1);
    check(1, 1, c.pictureWidth - 1, c.pictureHeight - 1);
    check(0, 0, c.pictureWidth, c.pictureHeight);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ViewAreas,
                         ::testing::Values(AreaCase{6, 8, 30, 17, true}, AreaCase{6, 8, 30, 17, false},
                                           AreaCase{13, 5, 7, 9, true}, AreaCase{13, 5, 40, 12, true},
                                           AreaCase{5, 13, 3, 30, false}, AreaCase{4, 4, 17, 17, true}));

}  // namespace
