// How an announced file name is shown. Its bytes come from the sender, who
// may pass on a name from a remote party, and are read as UTF-8: on stderr
// the control characters (U+0000 to U+001F, U+007F to U+009F, and the
// bidirectional controls U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) and every byte outside a well-formed UTF-8 sequence are escaped, in the window
// title they become U+FFFD, and a cut to a byte count never ends inside a
// well-formed sequence.
#pragma once

#include <cstddef>
#include <string>

// Bytes of the well-formed UTF-8 sequence at the start of text, which has
// available bytes: 1 to 4, or 0 when they start none (a stray continuation
// byte, an overlong form, a surrogate, a value past U+10FFFF, a sequence cut
// short).
std::size_t Utf8SequenceLength(const char* text, std::size_t available);

// The longest start of the length bytes at text that is at most room bytes
// and ends at a character boundary (a byte outside any well-formed sequence
// counts as one character).
std::size_t Utf8CutLength(const char* text, std::size_t length, std::size_t room);

// The name for a line on stderr: each byte of a control character and each
// byte outside a well-formed sequence as \xHH (lower-case hex), a backslash
// as \\, everything else as it is.
std::string EscapedName(const char* name);

// The name for a window title, into buffer of size bytes with its NUL:
// control characters and bytes outside a well-formed sequence become U+FFFD,
// and the text ends before the first character that would not fit.
void TitleName(const char* name, char* buffer, std::size_t size);
