// Test support: the viewer's settings record as the profile holds it, read
// through the profile service from the user profile of the test (its own
// XDG_CONFIG_HOME).
#pragma once

#include <cstdint>
#include <vector>

// The record under the viewer's application and key, as stored; empty
// without one.
std::vector<std::uint8_t> StoredSettings();
