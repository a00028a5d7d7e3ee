// Profile service: small binary entries of applications under keys, in a
// per-user profile file. The file's place and format are in the README:
// $XDG_CONFIG_HOME/orvik/profile.ini (default ~/.config/orvik/profile.ini),
// an INI text file with one section per application and one line per key.
#pragma once

#include "platform/pmdef.h"

// The user profile, the only profile there is.
constexpr HINI HINI_USERPROFILE = 0xFFFFFFFFu;

// Reads the entry into buffer, which has room for *size bytes.
// - Entry of at most *size bytes: stores all of it, sets *size to its length,
//   TRUE.
// - Longer entry: stores the first *size bytes, leaves *size, FALSE.
// - No entry (also: missing, unreadable, truncated or garbled file, a name
//   that is empty or holds "/" or "\"): stores nothing, *size 0, FALSE.
BOOL PrfQueryProfileData(HINI profile, const char* application, const char* key, void* buffer,
                         ULONG* size);
// Stores size bytes as the entry, keeping every other entry of the profile.
// The file is replaced as a whole (a new file renamed over the old one), so
// a reader sees either the old or the new profile. FALSE, with one line on
// stderr naming the file, when the profile cannot be written.
BOOL PrfWriteProfileData(HINI profile, const char* application, const char* key,
                         const void* data, ULONG size);
