// Test support: the update rectangles that WinBeginPaint tells the paints,
// kept in order through the platform's BeginPaint watcher, and a comparison
// of two rectangles that prints both. Assumes that nothing else in the test
// program watches WinBeginPaint while they are kept.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "platform/pm.h"

// Which windows' paints are kept; called on the window thread with the
// painted window. Null: every window's.
using PaintFilter = bool (*)(HWND window);

// Forgets what was kept and keeps the update rectangle of every paint that
// filter takes from now on.
void KeepUpdates(PaintFilter filter = nullptr);

// Takes the watcher away again; what was kept stays until ForgetUpdates.
void StopKeepingUpdates();

// The update rectangles kept so far, in the order of the paints.
std::vector<RECTL> Updates();

void ForgetUpdates();

::testing::AssertionResult SameRect(const RECTL& got, const RECTL& expected);
