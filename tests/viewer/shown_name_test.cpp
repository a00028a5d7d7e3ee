// Announced names as they are shown: escaped for stderr, made safe for the
// window title, and cut to a byte count at a character boundary.
#include <gtest/gtest.h>

#include <string>

#include "viewer/shown_name.h"

namespace {

// Compares EscapedName, TitleName and Utf8CutLength with expected values written out by hand. One
// table feeds the same announced name to the first two, which have to agree on what may be shown
// as it stands and differ in what they put in place of the rest. The later tests use tight limits
// instead, where the question is which whole characters still fit.
const std::string Replacement = "\xEF\xBF\xBD";

struct NameCase {
    const char* name;
    std::string announced;
    std::string escaped;  // on stderr
    std::string titled;   // in the title, with room to spare
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class ShownName : public ::testing::TestWithParam<NameCase> {};

// Escaping works byte by byte, while the title gets one replacement for each rejected character.
// C2 9B is a well-formed control character, so it gives two escapes but one U+FFFD; the cut
// sequence E2 82 is two stray bytes and gives two of each.
TEST_P(ShownName, EscapedOnStderrAndReplacedInTheTitle)
{
    // The backslash is doubled on stderr only, so a name that literally contains \x1b cannot be
    // mistaken for an escaped control byte.
    const NameCase& c = GetParam();
    EXPECT_EQ(EscapedName(c.announced.c_str()), c.escaped);
    char title[256];
    TitleName(c.announced.c_str(), title, sizeof title);
    EXPECT_EQ(std::string(title), c.titled);
}

// Some literals are split, as in "\xFE" "b", because a hex escape takes in every hex digit that
// follows and would swallow the b. The last argument makes each case's name part of the test name,
// so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, ShownName,
    ::testing::Values(
        NameCase{"Plain", "sunset", "sunset", "sunset"},
        NameCase{"Utf8Kept", "\xC3\xBC" "ber-caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                 "\xC3\xBC" "ber-caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                 "\xC3\xBC" "ber-caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        NameCase{"TerminalTitleSequence", "\x1B]0;owned\x07x", "\\x1b]0;owned\\x07x",
                 Replacement + "]0;owned" + Replacement + "x"},
        NameCase{"ColourSequenceAndNewline", "a\x1B[31mb\nc\r\x7F",
                 "a\\x1b[31mb\\x0ac\\x0d\\x7f",
                 "a" + Replacement + "[31mb" + Replacement + "c" + Replacement + Replacement},
        NameCase{"C1ControlCsi", "x\xC2\x9B" "2Jy\xC2\xA0z", "x\\xc2\\x9b2Jy\xC2\xA0z",
                 "x" + Replacement + "2Jy\xC2\xA0z"},
        NameCase{"InvalidBytes", "a\xFF\xFE" "b", "a\\xff\\xfeb",
                 "a" + Replacement + Replacement + "b"},
        NameCase{"StrayContinuation", "\x80x", "\\x80x", Replacement + "x"},
        NameCase{"CutSequence", "ab\xE2\x82", "ab\\xe2\\x82", "ab" + Replacement + Replacement},
        NameCase{"Overlong", "\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf",
                 Replacement + Replacement + Replacement + Replacement + Replacement},
        NameCase{"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80",
                 Replacement + Replacement + Replacement},
        NameCase{"PastLastCodePoint", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
                 Replacement + Replacement + Replacement + Replacement},
        NameCase{"Backslash", "a\\x1b", "a\\\\x1b", "a\\x1b"},
        // Bidirectional controls, which could show "gpj.exe" as "exe.jpg":
        // right-to-left override, isolates, marks.
        NameCase{"RightToLeftOverride", "photo\xE2\x80\xAEgpj.exe",
                 "photo\\xe2\\x80\\xaegpj.exe", "photo" + Replacement + "gpj.exe"},
        NameCase{"BidiIsolatesAndMarks", "a\xE2\x81\xA6" "b\xE2\x81\xA9" "c\xE2\x80\x8F" "d\xD8\x9C",
                 "a\\xe2\\x81\\xa6b\\xe2\\x81\\xa9c\\xe2\\x80\\x8fd\\xd8\\x9c",
                 "a" + Replacement + "b" + Replacement + "c" + Replacement + "d" + Replacement},
        NameCase{"NeighboursOfBidiKept", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
                 "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
                 "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        NameCase{"Empty", "", "", ""}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(TitleName, EndsBeforeACharacterThatDoesNotFit)
{
    // The size passed includes the terminator, which leaves 7 bytes for text. "ab" with one 3-byte
    // replacement takes 5, and a second would need 8.
    char title[8];
    // "ab" and two replacements are 8 bytes: the second one does not fit.
    TitleName("ab\x01\x02", title, sizeof title);
    EXPECT_EQ(std::string(title), "ab" + Replacement);
    // Six letters and the 2-byte é need 8 bytes, so é is dropped whole; with five letters the text
    // fills the 7 bytes exactly.
    TitleName("abcdef\xC3\xA9", title, sizeof title);
    EXPECT_EQ(std::string(title), "abcdef");
    TitleName("abcde\xC3\xA9", title, sizeof title);
    EXPECT_EQ(std::string(title), "abcde\xC3\xA9");
    // Room for the terminator alone still gives a valid empty string.
    TitleName("abcdef\xC3\xA9", title, 1);
    EXPECT_EQ(std::string(title), "");
}

// kept is the number of bytes of text that may stay when at most room bytes are allowed.
struct CutCase {
    std::string text;
    std::size_t room;
    std::size_t kept;
};

// The cut moves back only when it would split a well-formed sequence. In "a€" the € covers bytes 1
// to 3, so a room of 3 falls inside it and keeps 1. E2 82 at the end of a text is no complete
// sequence, so a cut between those two bytes may stand and 2 are kept. A room beyond the text
// keeps the text's own length.
TEST(Utf8CutLength, NeverEndsInsideAWellFormedSequence)
{
    const CutCase cases[] = {
        {"abc", 5, 3},
        {"abc", 2, 2},
        {"a\xC3\xA9", 2, 1},                  // é would be split
        {"a\xC3\xA9", 3, 3},
        {"a\xE2\x82\xAC", 3, 1},              // € would be split
        {"a\xF0\x9F\x98\x80", 4, 1},          // 😀 would be split
        {"a\xF0\x9F\x98\x80", 5, 5},
        {"a\xFF\xFF", 2, 2},                  // stray bytes are one character each
        {"a\xE2\x82", 2, 2},                  // a cut sequence is stray bytes
        {"", 0, 0},
    };
    for (const CutCase& c : cases)
        EXPECT_EQ(Utf8CutLength(c.text.data(), c.text.size(), c.room), c.kept)
            << c.text << " in " << c.room;
}

}  // namespace
