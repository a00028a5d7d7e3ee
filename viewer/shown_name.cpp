// Escaping and replacing in announced names. Assumes nothing about the
// bytes: every routine reads only up to the terminating NUL (or the length
// given) and writes only within its buffer.
#include "viewer/shown_name.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char ReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::uint8_t Byte(const char* text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

bool IsContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The code point of a well-formed sequence of the given length.
char32_t CodePoint(const char* text, std::size_t sequence)
{
    std::uint8_t first = Byte(text, 0);
    if (sequence == 1)
        return first;
    char32_t point = first & (0x7F >> sequence);
    for (std::size_t i = 1; i < sequence; ++i)
        point = (point << 6) | (Byte(text, i) & 0x3F);
    return point;
}

// A control character: C0, DEL, C1 (U+0080 to U+009F), or a bidirectional
// control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069),
// which could make a name read as another one (its end shown first).
bool IsControl(const char* text, std::size_t sequence)
{
    char32_t point = CodePoint(text, sequence);
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C ||
           point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

std::size_t Utf8SequenceLength(const char* text, std::size_t available)
{
    if (available == 0)
        return 0;
    std::uint8_t first = Byte(text, 0);
    if (first < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;  // bounds of the second byte
    std::uint8_t high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0)
            low = 0xA0;  // no overlong forms
        if (first == 0xED)
            high = 0x9F;  // no surrogates
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0)
            low = 0x90;
        if (first == 0xF4)
            high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (available < length)
        return 0;
    std::uint8_t second = Byte(text, 1);
    if (second < low || second > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!IsContinuation(Byte(text, i)))
            return 0;
    return length;
}

std::size_t Utf8CutLength(const char* text, std::size_t length, std::size_t room)
{
    std::size_t kept = 0;
    while (kept < length) {
        std::size_t sequence = Utf8SequenceLength(text + kept, length - kept);
        std::size_t step = sequence == 0 ? 1 : sequence;
        if (kept + step > room)
            break;
        kept += step;
    }
    return kept;
}

std::string EscapedName(const char* name)
{
    std::string shown;
    std::size_t length = std::strlen(name);
    for (std::size_t i = 0; i < length;) {
        std::size_t sequence = Utf8SequenceLength(name + i, length - i);
        if (sequence != 0 && !IsControl(name + i, sequence)) {
            if (name[i] == '\\')
                shown += "\\\\";
            else
                shown.append(name + i, sequence);
            i += sequence;
            continue;
        }
        std::size_t escaped = sequence == 0 ? 1 : sequence;
        for (std::size_t j = 0; j < escaped; ++j) {
            char code[5];
            (void)std::snprintf(code, sizeof code, "\\x%02x", Byte(name, i + j));
            shown += code;
        }
        i += escaped;
    }
    return shown;
}

void TitleName(const char* name, char* buffer, std::size_t size)
{
    if (size == 0)
        return;
    std::size_t length = std::strlen(name);
    std::size_t used = 0;
    for (std::size_t i = 0; i < length;) {
        std::size_t sequence = Utf8SequenceLength(name + i, length - i);
        bool replaced = sequence == 0 || IsControl(name + i, sequence);
        const char* shown = replaced ? ReplacementCharacter : name + i;
        std::size_t shownLength = replaced ? sizeof ReplacementCharacter - 1 : sequence;
        if (used + shownLength > size - 1)
            break;
        std::memcpy(buffer + used, shown, shownLength);
        used += shownLength;
        i += sequence == 0 ? 1 : sequence;
    }
    buffer[used] = '\0';
}
