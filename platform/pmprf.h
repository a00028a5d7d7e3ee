// Profile service: small binary entries of applications under keys, in a
// per-user profile file. The file's place and format are in the README.
#pragma once

#include "platform/pmdef.h"

// The user profile.
constexpr HINI HINI_USERPROFILE = 0xFFFFFFFFu;

// Reads up to *size bytes of the entry into buffer and sets *size to the
// number of bytes stored. FALSE (and *size 0) when there is no such entry.
BOOL PrfQueryProfileData(HINI profile, const char* application, const char* key, void* buffer,
                         ULONG* size);
// Stores size bytes as the entry, keeping every other entry of the profile.
BOOL PrfWriteProfileData(HINI profile, const char* application, const char* key,
                         const void* data, ULONG size);
