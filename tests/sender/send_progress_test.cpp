// orvik-send's progress line as text: names made printable, shortened in
// the middle, binary units, and lines that fit every terminal width. The
// test runs in the C locale, so column widths come from the fallback table
// (wide characters 2, the rest 1) and the ellipsis is "..." unless asked.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "sender/send_progress.h"

namespace {

// Checks the helpers behind the progress line one at a time and then the finished line. Names are
// made printable, measured in columns and shortened; byte counts and times become short texts;
// ProgressLine joins these from a ProgressFigures, a terminal width and a flag for the UTF-8
// ellipsis. The later tests use the helpers as measuring tools: TextColumns gives a line's width,
// and a text that PrintableText leaves unchanged holds no control or broken character.
struct PrintableCase {
    const char* given;
    const char* shown;
};

TEST(SendProgress, PrintableTextReplacesControlsAndBrokenUtf8)
{
    // A malformed sequence gives one '?' for each byte, a well-formed but refused character one
    // '?' in all: ED A0 80 becomes three, E2 80 AE one. Literals are split where the next letter
    // is a hex digit, since \x7F followed by e would read as one longer escape.
    const std::vector<PrintableCase> cases = {
        {"photo.jpg", "photo.jpg"},
        {"Fj\xC3\xA4llbacka \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8C\x85.jpg",
         "Fj\xC3\xA4llbacka \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8C\x85.jpg"},
        {"a\x1B[2Jb\rc\nd\x7F" "e\t", "a?[2Jb?c?d?e?"},
        {"\xC2\x9B" "31m", "?31m"},            // C1 CSI
        {"\xFF\xFE", "??"},                    // not UTF-8 at all
        {"\xC0\xAF", "??"},                    // overlong '/'
        {"x\xE2\x82", "x??"},                  // cut-off character
        {"\xED\xA0\x80", "???"},               // surrogate
        {"\xF4\x90\x80\x80", "????"},          // above U+10FFFF
        {"\xC2\xA0\xE2\x80\xA6", "\xC2\xA0\xE2\x80\xA6"},
        {"a\xE2\x80\xAEgpj.exe", "a?gpj.exe"},       // right-to-left override
        {"\xE2\x81\xA6" "x\xE2\x81\xA9\xE2\x80\x8F", "?x??"},  // isolates, a mark
    };
    for (const PrintableCase& item : cases)
        EXPECT_EQ(PrintableText(item.given), item.shown) << item.given;
}

TEST(SendProgress, ColumnsCountCharactersNotBytes)
{
    EXPECT_EQ(TextColumns("photo.jpg"), 9);
    // Six bytes but five columns, as the a-umlaut takes two bytes.
    EXPECT_EQ(TextColumns("Fj\xC3\xA4ll"), 5);
    EXPECT_EQ(TextColumns("\xE6\x97\xA5\xE6\x9C\xAC"), 4);  // two wide characters
    EXPECT_EQ(TextColumns("\xF0\x9F\x8C\x85"), 2);
}

TEST(SendProgress, ShortenMiddleKeepsBothEndsAndWholeCharacters)
{
    EXPECT_EQ(ShortenMiddle("short.jpg", 20, "..."), "short.jpg");
    // The ellipsis takes 3 of the 15 columns and the other 12 are shared equally: "pictur" in
    // front, "ch.jpg" behind. Below, a one-column ellipsis leaves 10 of 11, five on each side.
    EXPECT_EQ(ShortenMiddle("pictures/holiday/beach.jpg", 15, "..."), "pictur...ch.jpg");
    EXPECT_EQ(ShortenMiddle("pictures/holiday/beach.jpg", 11, "\xE2\x80\xA6"),
              "pictu\xE2\x80\xA6" "h.jpg");

    std::string wide;
    for (int i = 0; i < 20; ++i)
        wide += "\xE6\x97\xA5\xC3\xA4";  // a wide character and a narrow one
    // The full text is 20 times 3 columns, 60 in all, so the widths run from no room at all to
    // more than enough.
    for (int columns = 0; columns <= 62; ++columns) {
        std::string shown = ShortenMiddle(wide, columns, "\xE2\x80\xA6");
        // Less than the width is allowed: a wide character that does not fit in the last column is
        // left out whole.
        EXPECT_LE(TextColumns(shown), columns) << columns;
        EXPECT_EQ(PrintableText(shown), shown) << "cut inside a character at " << columns;
    }
}

TEST(SendProgress, HumanBytesUseBinaryUnitsInSevenCharacters)
{
    // The unit changes at 1000, not 1024, to avoid a fourth digit: 1000 / 1024 is 0.98KiB, and
    // 1023KiB is 0.999MiB, rounded to 1.00MiB.
    const std::vector<std::pair<double, const char*>> cases = {
        {0, "0B"},
        {999, "999B"},
        {1000, "0.98KiB"},
        {1024, "1.00KiB"},
        {150.0 * 1024, "150KiB"},
        {50.2 * 1024, "50.2KiB"},
        {999.0 * 1024, "999KiB"},
        {1023.0 * 1024, "1.00MiB"},
        {1.5 * 1024 * 1024, "1.50MiB"},
        {12.0 * 1024 * 1024 * 1024, "12.0GiB"},
    };
    for (const auto& [bytes, shown] : cases)
        EXPECT_EQ(HumanBytes(bytes), shown) << bytes;
    // Growing by a factor of 1.37 puts several values in each unit's range, up to just below 1e18
    // bytes, about 888PiB.
    for (double bytes = 1; bytes < 1e18; bytes *= 1.37)
        EXPECT_LE(HumanBytes(bytes).size(), 7u) << bytes;
}

TEST(SendProgress, ClockTimeShowsHoursOnlyWhenNeeded)
{
    EXPECT_EQ(ClockTime(0), "0:00");
    // Fractions are cut off, not rounded up; a negative time counts as zero.
    EXPECT_EQ(ClockTime(59.9), "0:59");
    EXPECT_EQ(ClockTime(61), "1:01");
    EXPECT_EQ(ClockTime(3600), "1:00:00");
    EXPECT_EQ(ClockTime(-3), "0:00");
}

TEST(SendProgress, WideTerminalShowsEveryPiece)
{
    ProgressFigures figures;
    figures.name = "sunset.jpg";
    figures.sent = 20 * 1024;
    figures.total = 100 * 1024;
    figures.elapsed = 2;
    std::string line = ProgressLine(figures, 80, false);
    // Searching backwards from position 0 can match only at the start, so this tests the line's
    // prefix. With no rate given, the average is shown: 20KiB in 2 seconds.
    EXPECT_EQ(line.rfind("sunset.jpg 20.0KiB 0:02 10.0KiB/s [", 0), 0u) << line;
    EXPECT_NE(line.find("=>"), std::string::npos) << line;
    // The 80KiB left at 10KiB/s take 8 seconds.
    EXPECT_NE(line.find("]  20% ETA 0:08"), std::string::npos) << line;
    // Three columns stay free: the last, and two for the echo of ^C.
    EXPECT_EQ(TextColumns(line), 77) << line;

    figures.sent = *figures.total;
    figures.finished = true;
    line = ProgressLine(figures, 80, false);
    EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
    // A finished bar is filled to its end and has lost the '>' of its arrow.
    EXPECT_NE(line.find("=] 100%"), std::string::npos) << line;

    // Without a total there is nothing to measure against, so the bar, the percentage and the time
    // left are all dropped.
    ProgressFigures stream;
    stream.name = "piped.jpg";
    stream.sent = 3 * 1024 * 1024;
    stream.elapsed = 3;
    EXPECT_EQ(ProgressLine(stream, 80, false), "piped.jpg 3.00MiB 0:03 1.00MiB/s");
}

TEST(SendProgress, LongNameIsShortenedInTheMiddle)
{
    ProgressFigures figures;
    figures.name = "/home/user/pictures/a rather long folder name/holiday 2026/sunset over the sea.jpg";
    figures.sent = 1000;
    figures.total = 4000;
    figures.elapsed = 1;
    for (bool utf8 : {false, true}) {
        std::string line = ProgressLine(figures, 80, utf8);
        EXPECT_EQ(line.rfind("/home/", 0), 0u) << line;
        EXPECT_NE(line.find(utf8 ? "\xE2\x80\xA6" : "..."), std::string::npos) << line;
        // The space after the extension shows that the end of the name survived, directly before
        // the next piece.
        EXPECT_NE(line.find(".jpg "), std::string::npos) << line;
        EXPECT_NE(line.find("25%"), std::string::npos) << line;
    }
}

// What the sender waits for takes the place of the time left, and keeps
// its first word when room is short; the rate given is shown.
TEST(SendProgress, WaitingStateReplacesTheTimeLeft)
{
    ProgressFigures figures;
    figures.name = "pics/kite.jpg";
    figures.sent = 12 * 1024;
    figures.total = 12 * 1024;
    figures.elapsed = 4.5;
    // A given rate of 0 replaces the average, which would be about 2.7KiB/s here. It is shown as
    // "0B/s", padded on the left to the width of longer rates.
    figures.rate = 0;
    figures.state = "waiting for its turn";
    std::string line = ProgressLine(figures, 80, false);
    EXPECT_EQ(line.rfind("pics/kite.jpg 12.0KiB 0:04      0B/s [", 0), 0u) << line;
    EXPECT_NE(line.find("] 100% waiting for its turn"), std::string::npos) << line;
    EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
    line = ProgressLine(figures, 50, false);
    EXPECT_NE(line.find(" 0:04 "), std::string::npos) << line;
    EXPECT_NE(line.find("waiting for its turn"), std::string::npos) << line;
    // Leaves 31 usable columns, too few for the whole state beside the other pieces, so only its
    // first word is required.
    line = ProgressLine(figures, 34, false);
    EXPECT_NE(line.find(" waiting"), std::string::npos) << line;
    EXPECT_LE(TextColumns(line), 31) << line;
}

// Every width from 1 to 200 columns, every kind of name, every state: the
// line leaves the last three columns free and stays printable.
TEST(SendProgress, LineNeverExceedsTheWidth)
{
    // Comes to 205 columns with the extension, so it is too long for even the widest line tried.
    std::string longName = "pictures/";
    for (int i = 0; i < 12; ++i)
        longName += "Fj\xC3\xA4llbacka-\xE6\x97\xA5\xE6\x9C\xAC-";
    const std::vector<std::string> names = {
        "a.jpg", "sunset.jpg", longName + ".jpg", "esc\x1B[31mape\x07.jpg",
        "\xF0\x9F\x8C\x85\xF0\x9F\x8C\x85\xF0\x9F\x8C\x85.jpg", "broken\xFF\xC3.jpg"};
    for (const std::string& name : names)
        for (int state = 0; state < 5; ++state)
            for (bool utf8 : {false, true})
                for (int columns = 1; columns <= 200; ++columns) {
                    ProgressFigures figures;
                    figures.name = name;
                    // State 0 is zero of zero bytes in zero seconds, where a percentage or rate
                    // would divide by zero; 1 is a plain transfer, 2 a finished one, 3 has no
                    // total, 4 shows a waiting text.
                    figures.sent = state == 0 ? 0 : 123456789;
                    if (state != 3)
                        figures.total = state == 0 ? 0 : 987654321;
                    // States 3 and 4 last over an hour, so the longer clock form is covered too.
                    figures.elapsed = state * 1234.5;
                    figures.finished = state == 2;
                    if (state == 4)
                        figures.state = "waiting for the verdict";
                    std::string line = ProgressLine(figures, columns, utf8);
                    // For widths of 1 to 3 the limit is 0, so the line must take no columns at
                    // all.
                    EXPECT_LE(TextColumns(line), std::max(columns - 3, 0)) << columns << " " << line;
                    EXPECT_EQ(PrintableText(line), line) << columns << " " << line;
                }
}

}  // namespace
