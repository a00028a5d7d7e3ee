// Test support: the kept update rectangles, filled on the window thread
// and read on the test's, under one lock.
#include "tests/support/paint_updates.h"

#include <mutex>

#include "platform/pmseam.h"

namespace {

std::mutex updatesLock;
std::vector<RECTL> updates;
PaintFilter updateFilter = nullptr;

// The platform's watcher of WinBeginPaint, on the window thread.
void NoteUpdate(HWND window, const RECTL& update)
{
    std::lock_guard guard(updatesLock);
    if (updateFilter == nullptr || updateFilter(window))
        updates.push_back(update);
}

}  // namespace

void KeepUpdates(PaintFilter filter)
{
    {
        std::lock_guard guard(updatesLock);
        updates.clear();
        updateFilter = filter;
    }
    WatchBeginPaint(NoteUpdate);
}

void StopKeepingUpdates() { WatchBeginPaint(nullptr); }

std::vector<RECTL> Updates()
{
    std::lock_guard guard(updatesLock);
    return updates;
}

void ForgetUpdates()
{
    std::lock_guard guard(updatesLock);
    updates.clear();
}

::testing::AssertionResult SameRect(const RECTL& got, const RECTL& expected)
{
    if (got.xLeft == expected.xLeft && got.yBottom == expected.yBottom && got.xRight == expected.xRight &&
        got.yTop == expected.yTop)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got {" << got.xLeft << ", " << got.yBottom << ", " << got.xRight
                                         << ", " << got.yTop << "}, expected {" << expected.xLeft << ", "
                                         << expected.yBottom << ", " << expected.xRight << ", " << expected.yTop
                                         << "}";
}
