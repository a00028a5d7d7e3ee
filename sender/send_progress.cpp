// orvik-send's progress line: names made printable and measured in terminal
// columns, binary units, and the line laid out to a width. The layout
// starts from what always shows (name, bytes sent, percentage) and adds the
// other pieces by rank while they fit, then gives what is left to the name
// and finally to the bar.
#include "sender/send_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

// How much of a long name always shows, and the widths it grows to before
// the lower-ranked pieces get their room.
constexpr int NameShortest = 8;
constexpr int NameReadable = 16;
constexpr int NameComfortable = 24;
// The narrowest bar worth drawing and the width it grows to before a long
// name gets the rest (inside its brackets).
constexpr int BarNarrowest = 6;
constexpr int BarComfortable = 20;
// Width of the byte and rate figures, so the line does not jitter.
constexpr int FigureWidth = 7;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 character at text[at] (2 to 4), or 0.
std::size_t Utf8Length(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!IsContinuation(byte(i)))
            return 0;
    return length;
}

char32_t DecodeAt(std::string_view text, std::size_t at, std::size_t length)
{
    auto lead = static_cast<unsigned char>(text[at]);
    if (length == 1)
        return lead;
    char32_t point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return point;
}

// One character of printable text: where it starts, its bytes, its columns.
struct Glyph {
    std::size_t at;
    std::size_t length;
    int columns;
};

bool IsWide(char32_t point)
{
    static constexpr char32_t wide[][2] = {
        {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
        {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
        {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
        {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    for (const auto& range : wide)
        if (point >= range[0] && point <= range[1])
            return true;
    return false;
}

int PointColumns(char32_t point)
{
    int columns = wcwidth(static_cast<wchar_t>(point));
    if (columns >= 0)
        return columns;
    return IsWide(point) ? 2 : 1;
}

std::vector<Glyph> Glyphs(std::string_view printable)
{
    std::vector<Glyph> glyphs;
    for (std::size_t at = 0; at < printable.size();) {
        std::size_t length = static_cast<unsigned char>(printable[at]) < 0x80
                                 ? 1
                                 : std::max<std::size_t>(Utf8Length(printable, at), 1);
        length = std::min(length, printable.size() - at);
        glyphs.push_back({at, length, PointColumns(DecodeAt(printable, at, length))});
        at += length;
    }
    return glyphs;
}

// The first characters of printable text that fit in columns.
std::string Head(std::string_view printable, int columns)
{
    std::size_t end = 0;
    int used = 0;
    for (const Glyph& glyph : Glyphs(printable)) {
        if (used + glyph.columns > columns)
            break;
        used += glyph.columns;
        end = glyph.at + glyph.length;
    }
    return std::string(printable.substr(0, end));
}

// The last characters of printable text that fit in columns.
std::string Tail(std::string_view printable, int columns)
{
    std::vector<Glyph> glyphs = Glyphs(printable);
    std::size_t start = printable.size();
    int used = 0;
    for (auto glyph = glyphs.rbegin(); glyph != glyphs.rend(); ++glyph) {
        if (used + glyph->columns > columns)
            break;
        used += glyph->columns;
        start = glyph->at;
    }
    return std::string(printable.substr(start));
}

std::string PaddedLeft(const std::string& text, int width)
{
    int columns = static_cast<int>(text.size());  // ASCII figures only
    return columns >= width ? text : std::string(static_cast<std::size_t>(width - columns), ' ') + text;
}

std::string Bar(double fraction, int inner)
{
    std::string bar = "[";
    int full = static_cast<int>(fraction * inner);
    if (full >= inner) {
        bar.append(static_cast<std::size_t>(inner), '=');
    } else {
        bar.append(static_cast<std::size_t>(full), '=');
        bar.push_back('>');
        bar.append(static_cast<std::size_t>(inner - full - 1), ' ');
    }
    bar.push_back(']');
    return bar;
}

// A piece of the line after the name, in the order shown.
enum Piece { Sent, Elapsed, Rate, BarPiece, Percent, Left, State, PieceCount };

// Columns kept free at the end of the line: the last one, so that the
// terminal does not wrap, and two for the "^C" it echoes on an interrupt.
constexpr int FreeColumns = 3;

}  // namespace

std::string PrintableText(std::string_view text)
{
    std::string printable;
    printable.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            printable.push_back(byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte));
            ++at;
            continue;
        }
        std::size_t length = Utf8Length(text, at);
        if (length == 0) {
            printable.push_back('?');
            ++at;
            continue;
        }
        char32_t point = DecodeAt(text, at, length);
        bool bidiControl = point == 0x061C || point == 0x200E || point == 0x200F ||
                           (point >= 0x202A && point <= 0x202E) ||
                           (point >= 0x2066 && point <= 0x2069);
        if (point <= 0x9F || bidiControl)
            printable.push_back('?');  // C1 and bidirectional control characters
        else
            printable.append(text.substr(at, length));
        at += length;
    }
    return printable;
}

int TextColumns(std::string_view printable)
{
    int columns = 0;
    for (const Glyph& glyph : Glyphs(printable))
        columns += glyph.columns;
    return columns;
}

std::string ShortenMiddle(std::string_view printable, int columns, std::string_view ellipsis)
{
    if (TextColumns(printable) <= columns)
        return std::string(printable);
    int mark = TextColumns(ellipsis);
    if (columns <= mark)
        return Head(printable, columns);
    int room = columns - mark;
    int tailRoom = (room + 1) / 2;  // the end holds the extension
    return Head(printable, room - tailRoom) + std::string(ellipsis) + Tail(printable, tailRoom);
}

std::string HumanBytes(double bytes)
{
    char text[32];
    if (bytes < 1000) {
        (void)std::snprintf(text, sizeof text, "%.0fB", std::max(bytes, 0.0));
        return text;
    }
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = bytes / 1024;
    std::size_t unit = 0;
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    const char* format = value < 9.995 ? "%.2f%s" : value < 99.95 ? "%.1f%s" : "%.0f%s";
    (void)std::snprintf(text, sizeof text, format, value, units[unit]);
    return text;
}

std::string ClockTime(double seconds)
{
    auto whole = static_cast<long long>(std::max(seconds, 0.0));
    char text[40];
    if (whole >= 3600)
        (void)std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600,
                            whole / 60 % 60, whole % 60);
    else
        (void)std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

std::string ProgressLine(const ProgressFigures& figures, int columns, bool utf8)
{
    int room = std::max(columns - FreeColumns, 0);
    std::string name = PrintableText(figures.name);
    int nameColumns = TextColumns(name);
    bool known = figures.total.has_value();
    double rate = figures.rate.has_value()
                      ? std::max(*figures.rate, 0.0)
                      : static_cast<double>(figures.sent) / std::max(figures.elapsed, 1e-3);
    bool waiting = !figures.state.empty();
    double fraction = 1;
    if (known && *figures.total > 0)
        fraction = std::min(1.0, static_cast<double>(figures.sent) / static_cast<double>(*figures.total));

    std::string text[PieceCount];
    text[Sent] = PaddedLeft(HumanBytes(static_cast<double>(figures.sent)), FigureWidth);
    text[Elapsed] = ClockTime(figures.elapsed);
    text[Rate] = PaddedLeft(HumanBytes(rate), FigureWidth) + "/s";
    text[State] = PrintableText(figures.state);
    if (known) {
        char percent[8];
        (void)std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
        text[Percent] = percent;
        if (figures.sent >= *figures.total)
            text[Left] = "ETA 0:00";
        else if (rate > 0)
            text[Left] = "ETA " + ClockTime(std::ceil(
                                     static_cast<double>(*figures.total - figures.sent) / rate));
        else
            text[Left] = "ETA -:--";
    }

    bool shown[PieceCount] = {};
    shown[Sent] = true;
    shown[Percent] = known;
    int nameShown = std::min(nameColumns, NameShortest);
    int barInner = 0;
    auto used = [&] {
        int total = nameShown;
        for (int piece = 0; piece < PieceCount; ++piece)
            if (shown[piece])
                total += 1 + (piece == BarPiece ? barInner + 2 : static_cast<int>(text[piece].size()));
        return total;
    };
    auto add = [&](Piece piece) {
        shown[piece] = true;
        if (piece == BarPiece)
            barInner = BarNarrowest;
        if (used() > room) {
            shown[piece] = false;
            if (piece == BarPiece)
                barInner = 0;
        }
    };
    auto growName = [&](int target) {
        nameShown = std::max(nameShown, std::min({target, nameColumns, nameShown + room - used()}));
    };
    auto growBar = [&](int target) {
        if (shown[BarPiece])
            barInner = std::max(barInner, std::min(target, barInner + room - used()));
    };

    // The pieces by rank: what a narrower terminal loses last comes first.
    if (waiting) {
        add(State);
        if (!shown[State]) {
            text[State] = text[State].substr(0, text[State].find(' '));
            add(State);
        }
    }
    add(Rate);
    if (known && !figures.finished && !waiting)
        add(Left);
    if (!known || figures.finished || waiting)
        add(Elapsed);
    growName(NameReadable);
    if (known)
        add(BarPiece);
    growName(NameComfortable);
    add(Elapsed);
    growBar(BarComfortable);
    growName(nameColumns);
    growBar(room);

    // Too narrow even for the first pieces: the name gives way, then the end.
    if (used() > room)
        nameShown = std::max(1, nameShown - (used() - room));

    std::string line = ShortenMiddle(name, nameShown, utf8 ? "\u2026" : "...");
    for (int piece = 0; piece < PieceCount; ++piece) {
        if (!shown[piece])
            continue;
        line += ' ';
        line += piece == BarPiece ? Bar(fraction, barInner) : text[piece];
    }
    if (TextColumns(line) > room)
        line = Head(line, room);
    return line;
}
