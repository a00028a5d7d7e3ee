// orvik-send's progress line and how it shows names: text made safe for a
// terminal (control characters and broken UTF-8 as '?'), its width in
// terminal columns, a long name shortened in the middle, byte counts in
// binary units, and the line itself laid out to fit a given width. Pure
// functions over their arguments; column widths follow the C library's
// wcwidth for the current LC_CTYPE where it knows a character, else a
// conservative table (East Asian wide characters and emoji count 2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text with every control character (C0, DEL, C1, and the
// bidirectional controls that could make it read as another text) and
// every byte that is not part of a well-formed UTF-8 character replaced by
// '?'. Valid
// multi-byte characters are kept as they are.
std::string PrintableText(std::string_view text);

// Terminal columns that printable text (as PrintableText returns it) takes.
int TextColumns(std::string_view printable);

// Printable text cut to at most columns columns by taking characters out of
// its middle and putting ellipsis there; text that fits is returned as it
// is. Never cuts inside a UTF-8 character.
std::string ShortenMiddle(std::string_view printable, int columns, std::string_view ellipsis);

// A byte count in at most 7 characters: "512B", "9.99KiB", "150KiB",
// "1.23MiB", "12.0GiB".
std::string HumanBytes(double bytes);

// Seconds as M:SS, or H:MM:SS from an hour on.
std::string ClockTime(double seconds);

// What one file's progress line shows.
struct ProgressFigures {
    std::string name;                    // as announced; made printable here
    std::uint64_t sent = 0;              // bytes sent so far
    std::optional<std::uint64_t> total;  // the file's size when known
    double elapsed = 0;                  // seconds since the file's start
    std::optional<double> rate;          // bytes a second; sent / elapsed when unset
    std::string state;                   // what the sender waits for, or empty
    bool finished = false;               // the last drawing of the line
};

// The progress line for a terminal of columns columns, at most columns - 3
// wide (the last columns stay free, so that no terminal wraps the line, not
// even with the "^C" that it echoes when the user interrupts):
//   NAME SENT ELAPSED RATE/s [=====>    ] PCT% ETA LEFT
//   NAME SENT ELAPSED RATE/s [=====>    ] PCT% STATE
// A state (what the sender waits for) takes the place of the time left,
// and shortens to its first word when room is short. With too little room
// the elapsed time goes first, then the bar and the time left, then the
// rate; a long name is shortened in its middle with ellipsis ("…" in a
// UTF-8 locale, else "...").
std::string ProgressLine(const ProgressFigures& figures, int columns, bool utf8);
