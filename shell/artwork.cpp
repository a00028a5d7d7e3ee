// The viewer's icon and About picture as constant data: the icon drawn at 32
// and 40 pels and packed into 4-bit colour images with AND and XOR masks, and
// the About banner (program name, what it is, its version and the icon) packed
// into a bitmap file. Everything is computed at compile time from the drawing
// code and the pixel fonts below.
//
// Assumes: ORVIK_VERSION is the program's version as digits and dots (the
// build defines it for this file).
#include "shell/artwork.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "shell/artwork_draw.h"

#ifndef ORVIK_VERSION
#error "ORVIK_VERSION must name the program's version"
#endif

namespace {

// ---- Icon resources -------------------------------------------------------

template <int Size>
struct IconBits {
    // Rows are padded to whole 32-bit words, as bitmap rows must be: at Size 40, 160 bits of
    // colour take 20 bytes.
    static constexpr int ColorStride = ((Size * 4 + 31) / 32) * 4;
    // At one bit per pel, Size 32 fits in exactly 4 bytes, while Size 40 needs 5 and is padded to
    // 8.
    static constexpr int MaskStride = ((Size + 31) / 32) * 4;
    std::array<BYTE, std::size_t{ColorStride} * Size> colorBits{};
    std::array<BYTE, std::size_t{MaskStride} * Size> andMask{};
    // PackIcon leaves this all zero. Outside the shape, AND 1 with XOR 0 keeps the background;
    // inside, AND 0 lets the colour through.
    std::array<BYTE, std::size_t{MaskStride} * Size> xorMask{};
};

// Rows go bottom-up; a pel outside the shape gets AND 1, XOR 0, colour 0.
template <int Size>
constexpr IconBits<Size> PackIcon(const IconPicture<Size>& picture)
{
    // The value-initialised arrays matter here: the loops only OR bits in, so each byte must start
    // at zero.
    IconBits<Size> bits;
    for (int y = 0; y < Size; ++y) {
        int row = Size - 1 - y;
        for (int x = 0; x < Size; ++x) {
            std::size_t at = PelAt(x, y, Size);
            // Two pels share a colour byte and eight share a mask byte, so x is divided before
            // indexing; row is the flipped y, so y 0 lands in the last stored row.
            std::size_t colorAt = PelAt(x / 2, row, bits.ColorStride);
            std::size_t maskAt = PelAt(x / 8, row, bits.MaskStride);
            if (!picture.opaque[at]) {
                // The leftmost pel is the highest bit: x 10 sets 0x20 in byte 1 of its row.
                bits.andMask[maskAt] = static_cast<BYTE>(bits.andMask[maskAt] | (0x80 >> (x % 8)));
                continue;
            }
            // Only four bits fit a pel; without the mask, a larger index would spill into the
            // neighbouring pel's half of the byte.
            BYTE color = picture.pel[at] & 0x0F;
            // Even x takes the high half and odd x the low half, so x 5 goes to the low half of
            // byte 2.
            bits.colorBits[colorAt] =
                static_cast<BYTE>(bits.colorBits[colorAt] | (x % 2 == 0 ? color << 4 : color));
        }
    }
    return bits;
}

// These need static storage, because the image table below keeps pointers into them and must
// itself be a constant expression.
constexpr IconBits<32> icon32 = PackIcon(DrawViewerIcon<32>());
constexpr IconBits<40> icon40 = PackIcon(DrawViewerIcon<40>());

constexpr ICONIMAGERES viewerIconImages[] = {
    {32, 32, 16, 16, IconColors.data(), icon32.colorBits.data(), icon32.andMask.data(),
     icon32.xorMask.data()},
    {40, 40, 20, 20, IconColors.data(), icon40.colorBits.data(), icon40.andMask.data(),
     icon40.xorMask.data()},
};

// ---- Pixel fonts ----------------------------------------------------------

// A glyph's rows, each as wide as the glyph, separated by '|'; '#' is ink.
struct Glyph {
    char symbol;
    // All rows of a glyph must be equally wide, since PutText works out row and column from the
    // character's position alone.
    std::string_view rows;
};

// The title face: 11 rows, strokes 2 pels wide, lower case 8 rows high.
constexpr Glyph TitleFace[] = {
    {'O', "..#####..|.#######.|###...###|##.....##|##.....##|##.....##|##.....##|##.....##|"
          "###...###|.#######.|..#####.."},
    {'V', "##......##|##......##|##......##|.##....##.|.##....##.|.##....##.|..##..##..|"
          "..##..##..|...####...|...####...|....##...."},
    {'r', "......|......|......|##.###|######|###...|##....|##....|##....|##....|##...."},
    {'v', "........|........|........|##....##|##....##|.##..##.|.##..##.|.##..##.|..####..|"
          "..####..|...##..."},
    {'i', "##|##|..|##|##|##|##|##|##|##|##"},
    {'k', "##.....|##.....|##.....|##...##|##..##.|##.##..|####...|#####..|##.##..|##..##.|"
          "##...##"},
    {'e', ".......|.......|.......|.#####.|##...##|##...##|#######|##.....|##.....|##...##|"
          ".#####."},
    {'w', "..........|..........|..........|##......##|##......##|##..##..##|##..##..##|"
          "##..##..##|##.####.##|.###..###.|.##....##."},
    {'-', ".....|.....|.....|.....|.....|.....|#####|#####|.....|.....|....."},
};

// The small face: capitals and digits, 5 rows.
constexpr Glyph SmallFace[] = {
    {' ', "..|..|..|..|.."},
    {'.', ".|.|.|.|#"},
    {'0', "###|#.#|#.#|#.#|###"},
    {'1', ".#|##|.#|.#|.#"},
    {'2', "###|..#|###|#..|###"},
    {'3', "###|..#|.##|..#|###"},
    {'4', "#.#|#.#|###|..#|..#"},
    {'5', "###|#..|###|..#|###"},
    {'6', "###|#..|###|#.#|###"},
    {'7', "###|..#|..#|.#.|.#."},
    {'8', "###|#.#|###|#.#|###"},
    {'9', "###|#.#|###|..#|###"},
    {'A', ".#.|#.#|###|#.#|#.#"},
    {'E', "###|#..|##.|#..|###"},
    {'G', ".##|#..|#.#|#.#|.##"},
    {'I', "###|.#.|.#.|.#.|###"},
    {'J', "..#|..#|..#|#.#|.#."},
    {'M', "#...#|##.##|#.#.#|#...#|#...#"},
    {'N', "#..#|##.#|#.##|#..#|#..#"},
    {'O', ".#.|#.#|#.#|#.#|.#."},
    {'P', "##.|#.#|##.|#..|#.."},
    {'R', "##.|#.#|##.|#.#|#.#"},
    {'S', ".##|#..|.#.|..#|##."},
    {'T', "###|.#.|.#.|.#.|.#."},
    {'V', "#...#|#...#|.#.#.|.#.#.|..#.."},
    {'W', "#...#|#...#|#.#.#|##.##|#...#"},
};

// Count is deduced from the face, so one linear search serves both tables. The result refers to
// the table entry itself.
template <std::size_t Count>
constexpr const Glyph& FindGlyph(const Glyph (&face)[Count], char symbol)
{
    for (const Glyph& glyph : face)
        if (glyph.symbol == symbol)
            return glyph;
    throw "a text uses a symbol that its face lacks";  // stops the compilation
}

// The first separator's position is the width, so a glyph needs at least two rows; without a '|'
// PutText would divide by zero.
constexpr int GlyphWidth(const Glyph& glyph)
{
    return static_cast<int>(glyph.rows.find('|'));
}

// Each glyph counts one blank column after it, and the last one is taken off again. "Orvik-View"
// has 66 columns of glyphs and 9 gaps, giving 75.
template <std::size_t Count>
constexpr int TextWidth(const Glyph (&face)[Count], std::string_view text)
{
    int width = 0;
    for (char symbol : text)
        width += GlyphWidth(FindGlyph(face, symbol)) + 1;
    return text.empty() ? 0 : width - 1;
}

// ---- About banner ---------------------------------------------------------

constexpr int AboutWidth = 100;
constexpr int AboutHeight = 50;
constexpr int AboutPaletteSize = 256;
constexpr std::size_t AboutFileSize = 14 + 40 + AboutPaletteSize * 4 + AboutWidth * AboutHeight;

// Palette of the banner: the icon's 16 colours, then a ramp for the
// background and the colours of the writing.
constexpr int BannerRamp = 16;
// The ramp fills palette entries 16 to 47, so the writing's colours start at 48; a longer ramp
// moves them along with it.
constexpr int BannerRampSteps = 32;
constexpr BYTE BannerTitle = BannerRamp + BannerRampSteps;
constexpr BYTE BannerShadow = BannerTitle + 1;
constexpr BYTE BannerText = BannerTitle + 2;
constexpr BYTE BannerVersion = BannerTitle + 3;
constexpr BYTE BannerRule = BannerTitle + 4;

struct AboutPicture {
    std::array<RGB2, AboutPaletteSize> palette{};
    std::array<BYTE, std::size_t{AboutWidth} * AboutHeight> pel{};  // top row first
};

// Coordinates outside the banner are dropped silently, so writing that is too long is cut at the
// edge instead of failing the build.
constexpr void PutPel(AboutPicture& picture, int x, int y, BYTE color)
{
    if (x >= 0 && x < AboutWidth && y >= 0 && y < AboutHeight)
        picture.pel[PelAt(x, y, AboutWidth)] = color;
}

// Only ink is written, so whatever was drawn earlier shows through the rest of the glyph.
template <std::size_t Count>
constexpr void PutText(AboutPicture& picture, const Glyph (&face)[Count], std::string_view text,
                       int left, int top, BYTE color)
{
    int x = left;
    for (char symbol : text) {
        const Glyph& glyph = FindGlyph(face, symbol);
        int width = GlyphWidth(glyph);
        for (std::size_t i = 0; i < glyph.rows.size(); ++i) {
            // A row takes width + 1 characters with its separator. For 'i', 2 wide, character 3 is
            // row 1, column 0; a separator falls in column 2 and is skipped as it is not ink.
            int row = static_cast<int>(i) / (width + 1), column = static_cast<int>(i) % (width + 1);
            if (glyph.rows[i] == '#')
                PutPel(picture, x + column, top + row, color);
        }
        // This advance must match the spacing in TextWidth, or centred text would sit off centre.
        x += width + 1;
    }
}

// Step 0 gives from and step == steps gives to; steps must not be 0. Multiplying before dividing
// keeps the fraction: 70 towards 140 at step 15 of 31 gives 70 + 1050 / 31 = 103. The differences
// are int, so a falling channel works too.
constexpr RGB2 Mix(RGB2 from, RGB2 to, int step, int steps)
{
    auto mix = [&](BYTE a, BYTE b) { return static_cast<BYTE>(a + (b - a) * step / steps); };
    return {mix(from.bBlue, to.bBlue), mix(from.bGreen, to.bGreen), mix(from.bRed, to.bRed), 0};
}

// Later drawing covers earlier drawing, so the background comes first, and each shadow before what
// casts it.
constexpr AboutPicture DrawAboutBanner()
{
    AboutPicture picture;
    // Keeping the icon's colours at entries 0 to 15 lets its pels be copied below as palette
    // indices without translation.
    for (int i = 0; i < 16; ++i)
        picture.palette[static_cast<std::size_t>(i)] = IconColors[static_cast<std::size_t>(i)];
    const RGB2 rampTop{70, 30, 16, 0}, rampBottom{140, 72, 38, 0};
    // Dividing by one less than the number of steps makes the last entry exactly rampBottom.
    for (int i = 0; i < BannerRampSteps; ++i)
        picture.palette[static_cast<std::size_t>(BannerRamp) + static_cast<std::size_t>(i)] =
            Mix(rampTop, rampBottom, i, BannerRampSteps - 1);
    picture.palette[BannerTitle] = {255, 255, 255, 0};
    picture.palette[BannerShadow] = {40, 14, 6, 0};
    picture.palette[BannerText] = {240, 214, 190, 0};
    picture.palette[BannerVersion] = {110, 196, 240, 0};
    picture.palette[BannerRule] = {110, 190, 236, 0};

    // The 50 rows are spread over 32 shades: row 0 uses entry 16, row 25 entry 32 and row 49 entry
    // 47, never reaching the title's colour at 48.
    for (int y = 0; y < AboutHeight; ++y)
        for (int x = 0; x < AboutWidth; ++x)
            PutPel(picture, x, y, static_cast<BYTE>(BannerRamp + y * BannerRampSteps / AboutHeight));

    constexpr std::string_view title = "Orvik-View";
    // With a title 75 wide this is 12; the shadow then ends at column 87, inside the banner.
    int titleLeft = (AboutWidth - TextWidth(TitleFace, title)) / 2;
    PutText(picture, TitleFace, title, titleLeft + 1, 4 + 1, BannerShadow);
    PutText(picture, TitleFace, title, titleLeft, 4, BannerTitle);
    // The title covers rows 4 to 14 and its shadow reaches row 15, so row 17 leaves one clear row
    // above the rule.
    for (int x = 8; x < AboutWidth - 8; ++x)
        PutPel(picture, x, 17, BannerRule);

    constexpr int iconSize = 28;
    constexpr IconPicture<iconSize> icon = DrawViewerIcon<iconSize>();
    const int iconLeft = 8, iconTop = 20;
    for (int y = 0; y < iconSize; ++y)
        for (int x = 0; x < iconSize; ++x)
            if (icon.opaque[PelAt(x, y, iconSize)])
                PutPel(picture, iconLeft + x, iconTop + y, icon.pel[PelAt(x, y, iconSize)]);

    // This gives column 42, leaving 58 columns for the small face; "JPEG VIEWER" takes 46 of them.
    const int textLeft = iconLeft + iconSize + 6;
    PutText(picture, SmallFace, "STREAMING", textLeft, 24, BannerText);
    PutText(picture, SmallFace, "JPEG VIEWER", textLeft, 31, BannerText);
    // The literals are joined by the compiler, so ORVIK_VERSION must be a quoted string. A symbol
    // missing from SmallFace, such as a hyphen, stops the build.
    PutText(picture, SmallFace, "V" ORVIK_VERSION, textLeft, 40, BannerVersion);
    return picture;
}

// Shifting makes the byte order independent of the machine: 6078 (0x17BE) in 4 bytes becomes BE 17
// 00 00.
constexpr void PutLittleEndian(std::array<BYTE, AboutFileSize>& file, std::size_t at,
                               std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        file[at + static_cast<std::size_t>(i)] = static_cast<BYTE>(value >> (8 * i));
}

// A bitmap file: file header, 40-byte information header, palette, rows
// bottom-up (100 bytes each, already a multiple of 4).
constexpr std::array<BYTE, AboutFileSize> PackBitmapFile(const AboutPicture& picture)
{
    // Bytes not written below stay zero, among them the reserved header bytes 6 to 9 and the
    // fourth byte of each palette entry.
    std::array<BYTE, AboutFileSize> file{};
    constexpr std::uint32_t pixelOffset = 14 + 40 + AboutPaletteSize * 4;
    file[0] = 'B';
    file[1] = 'M';
    PutLittleEndian(file, 2, AboutFileSize, 4);
    PutLittleEndian(file, 10, pixelOffset, 4);
    PutLittleEndian(file, 14, 40, 4);
    PutLittleEndian(file, 18, AboutWidth, 4);
    // A positive height declares the rows bottom-up, which the flip in the last loop must match.
    PutLittleEndian(file, 22, AboutHeight, 4);
    PutLittleEndian(file, 26, 1, 2);   // planes
    PutLittleEndian(file, 28, 8, 2);   // bits per pel
    PutLittleEndian(file, 30, 0, 4);   // no compression
    PutLittleEndian(file, 34, AboutWidth * AboutHeight, 4);
    PutLittleEndian(file, 38, 2835, 4);  // 72 dots per inch
    PutLittleEndian(file, 42, 2835, 4);
    PutLittleEndian(file, 46, AboutPaletteSize, 4);
    PutLittleEndian(file, 50, 0, 4);
    for (std::size_t i = 0; i < AboutPaletteSize; ++i) {
        const RGB2& color = picture.palette[i];
        file[54 + 4 * i] = color.bBlue;
        file[54 + 4 * i + 1] = color.bGreen;
        file[54 + 4 * i + 2] = color.bRed;
    }
    // The top row, y 0, goes to offset 1078 + 49 * 100 = 5978, and the bottom row directly after
    // the palette.
    for (int y = 0; y < AboutHeight; ++y)
        for (int x = 0; x < AboutWidth; ++x)
            file[pixelOffset + PelAt(x, AboutHeight - 1 - y, AboutWidth)] =
                picture.pel[PelAt(x, y, AboutWidth)];
    return file;
}

constexpr std::array<BYTE, AboutFileSize> aboutFile = PackBitmapFile(DrawAboutBanner());
// 14 + 40 header bytes, 1024 of palette and 5000 of pels; changing the banner's dimensions means
// changing this number as well.
static_assert(aboutFile.size() == 6078);

}  // namespace

// The 2 must equal the number of entries in viewerIconImages. constinit guarantees that no
// start-up code is needed, so other static initialisers can already use the resource.
constinit const POINTERRES ViewerIcon = {viewerIconImages, 2};
constinit const BITMAPRES AboutBitmap = {aboutFile.data(), static_cast<ULONG>(aboutFile.size())};
