// The follower's pure parts: the final names a watched folder's partial
// names stand for, and the scan that finds a JPEG file's end marker only
// where a marker may stand (not inside a thumbnail's segment or entropy-
// coded data).
#include <gtest/gtest.h>

#include "sender/follow_source.h"
#include "tests/support/jpeg_fixtures.h"

namespace {

struct NameCase {
    const char* name;
    const char* final;  // null: not a JPEG file's name
};

TEST(WatchedFinalName, PartialNamesStandForTheirFinalName)
{
    const NameCase cases[] = {
        {"a.jpg", "a.jpg"},
        {"Kite.JPEG", "Kite.JPEG"},
        {"a.jpg.part", "a.jpg"},
        {"a.jfif.crdownload", "a.jfif"},
        {"a.jpe.download", "a.jpe"},
        {"a.jpg.PART", "a.jpg"},
        {".a.jpg.Xy12Ab", "a.jpg"},
        {".hidden.jpg", ".hidden.jpg"},
        {".a.jpg.Xy12A", nullptr},
        {".a.jpg.Xy-2Ab", nullptr},
        {"a.png", nullptr},
        {"a.png.part", nullptr},
        {".jpg.part", nullptr},
        {"Unconfirmed 4711.crdownload", nullptr},
        {"a.jpg.tmp", nullptr},
        {"notes.txt", nullptr},
    };
    for (const NameCase& item : cases) {
        std::optional<std::string> got = WatchedFinalName(item.name);
        if (item.final == nullptr)
            EXPECT_FALSE(got.has_value()) << item.name << " -> " << got.value_or("");
        else
            EXPECT_EQ(got.value_or("(none)"), item.final) << item.name;
    }
    EXPECT_EQ(FinalPath("dl/x.jpg.part"), "dl/x.jpg");
    EXPECT_EQ(FinalPath("/tmp/.x.jpg.a1B2c3"), "/tmp/x.jpg");
    EXPECT_EQ(FinalPath("dl/notes.txt"), "dl/notes.txt");
}

// The index just past the end marker the scan finds when fed one byte at
// a time; 0 when it finds none.
std::size_t EndFound(const Bytes& bytes)
{
    JpegEndScan scan;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        ScanJpegBytes(&scan, &bytes[i], 1);
        if (scan.ended)
            return i + 1;
    }
    return 0;
}

TEST(JpegEndScan, FindsTheEndMarkerOnlyWhereAMarkerStands)
{
    for (JpegKind kind : {JpegKind::Colour, JpegKind::Progressive, JpegKind::Restart,
                          JpegKind::Arithmetic}) {
        Bytes jpeg = MakeJpeg(kind, 96, 64);
        EXPECT_EQ(EndFound(jpeg), jpeg.size()) << static_cast<int>(kind);
        JpegEndScan whole;
        ScanJpegBytes(&whole, jpeg.data(), jpeg.size());
        EXPECT_TRUE(whole.ended);
    }
    // A thumbnail in an APP1 segment ends with its own end marker: the
    // file's end is the one after the main picture.
    Bytes thumbnail = MakeJpeg(JpegKind::Colour, 16, 16);
    Bytes main = MakeJpeg(JpegKind::Colour, 96, 64);
    Bytes file = {0xFF, 0xD8, 0xFF, 0xE1};
    std::size_t length = thumbnail.size() + 2;
    file.push_back(static_cast<std::uint8_t>(length >> 8));
    file.push_back(static_cast<std::uint8_t>(length));
    file.insert(file.end(), thumbnail.begin(), thumbnail.end());
    file.insert(file.end(), main.begin() + 2, main.end());
    EXPECT_EQ(EndFound(file), file.size());
    // Data that is no JPEG file never ends, even with the marker's bytes.
    EXPECT_EQ(EndFound(Bytes{'h', 'i', 0xFF, 0xD9}), 0u);
    // A cut file has no end.
    EXPECT_EQ(EndFound(Bytes(main.begin(), main.end() - 2)), 0u);
}

}  // namespace
