// The row and column mapping of the stretched picture against the rule
// itself, worked out pel by pel: each client pel shows the picture pel
// under its centre. For every band of picture rows, the client rows asked
// for must be exactly those whose picture row lies in the band, so that a
// repaint neither misses a changed row nor paints one more.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "viewer/stretch.h"

namespace {

// The rule, in floating point: the picture pel under client pel t's centre.
std::int32_t NearestByCentre(std::int32_t t, std::int32_t pictureLength, std::int32_t clientLength)
{
    double centre = (t + 0.5) * pictureLength / clientLength;
    return static_cast<std::int32_t>(centre);
}

struct Sides {
    std::int32_t picture;
    std::int32_t client;
};

void PrintTo(const Sides& s, std::ostream* out) { *out << s.picture << " over " << s.client; }

class Stretch : public ::testing::TestWithParam<Sides> {};

}  // namespace

TEST_P(Stretch, EveryClientPelShowsThePelUnderItsCentre)
{
    Sides s = GetParam();
    std::vector<std::int32_t> pels(static_cast<size_t>(s.client));
    PicturePelsOfClientPels(0, s.client, s.picture, s.client, pels.data());
    for (std::int32_t t = 0; t < s.client; ++t) {
        ASSERT_EQ(PicturePelOfClientPel(t, s.picture, s.client), NearestByCentre(t, s.picture, s.client))
            << "client pel " << t;
        ASSERT_EQ(pels[static_cast<size_t>(t)], NearestByCentre(t, s.picture, s.client)) << "client pel " << t;
    }
    // A run that starts inside the client gives the same pels.
    std::int32_t first = s.client / 3;
    std::vector<std::int32_t> part(static_cast<size_t>(s.client - first));
    PicturePelsOfClientPels(first, s.client - first, s.picture, s.client, part.data());
    for (std::int32_t t = first; t < s.client; ++t)
        ASSERT_EQ(part[static_cast<size_t>(t - first)], pels[static_cast<size_t>(t)]) << "client pel " << t;
}

TEST_P(Stretch, BandAsksForExactlyTheClientRowsShowingIt)
{
    Sides s = GetParam();
    for (std::int32_t top = 0; top <= s.picture; ++top) {
        for (std::int32_t end = top; end <= s.picture; ++end) {
            std::int32_t clientTop = -1, clientEnd = -1;
            ClientRowsOfPictureRows(top, end, s.picture, s.client, clientTop, clientEnd);
            ASSERT_LE(clientTop, clientEnd);
            for (std::int32_t t = 0; t < s.client; ++t) {
                std::int32_t shown = NearestByCentre(t, s.picture, s.client);
                bool inBand = shown >= top && shown < end;
                bool asked = t >= clientTop && t < clientEnd;
                ASSERT_EQ(asked, inBand) << "band " << top << ".." << end << ", client row " << t;
            }
        }
    }
}

// Picture lengths over client lengths: the same, halved and quartered as
// the window fits a picture, doubled, and fractions that leave spans of a
// fraction of a row.
INSTANTIATE_TEST_SUITE_P(Sides, Stretch,
                         ::testing::Values(Sides{48, 48}, Sides{96, 48}, Sides{192, 48}, Sides{24, 48},
                                           Sides{90, 48}, Sides{70, 48}, Sides{48, 90}, Sides{1, 7},
                                           Sides{7, 1}, Sides{13, 5}, Sides{5, 13}, Sides{100, 99}));

TEST(StretchRectangle, BandRowsInWindowCoordinatesOverTheWholeWidth)
{
    // 2880 rows over 720: rows 16 to 31 are client rows 4 to 7 from the
    // top, which lie 712 to 716 pels above the bottom edge.
    RECTL band = ClientRectangleOfPictureRows(16, 32, 2880, 1280, 720);
    EXPECT_EQ(band.xLeft, 0);
    EXPECT_EQ(band.xRight, 1280);
    EXPECT_EQ(band.yBottom, 712);
    EXPECT_EQ(band.yTop, 716);
    // The last rows reach the bottom edge.
    RECTL last = ClientRectangleOfPictureRows(2864, 2880, 2880, 1280, 720);
    EXPECT_EQ(last.yBottom, 0);
    EXPECT_EQ(last.yTop, 4);
    // A row no client row shows gives an empty rectangle.
    RECTL none = ClientRectangleOfPictureRows(16, 17, 2880, 1280, 720);
    EXPECT_EQ(none.yTop, none.yBottom);
}
