// Test support for the viewer window: the real frame (class "JpgWin" with
// ViewerWindowProc and the program's own resources) on the test's thread as
// the window thread, a spy window that stands in for the menu and records
// what reaches it, a record of the calls that reach the default window
// procedure, pictures laid out the way the bitmap sink lays them out, and
// read-back of the client area.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include "platform/pm.h"
#include "tests/support/viewer_profile.h"

class QAction;
class QMainWindow;
class QWidget;

constexpr ULONG WM_TEST_SENTINEL = 0x7F00;  // marks a point in the queue

struct SeenMessage {
    HWND window;
    ULONG message;
    MPARAM mp1;
    MPARAM mp2;
};

// The calls that reached WinDefWindowProc (seen through the platform's
// watcher of the default procedure).
std::vector<SeenMessage> DefaultProcedureCalls();
void ForgetDefaultProcedureCalls();

// The palette colour that TestPicture gives entry i, as Qt reads it back;
// entry 0 is no black, so padding is told apart from a black fill.
unsigned TestColor(int i);

// Lays out a picture as the sink does (calloc'ed: 64-byte header, 256
// entries of TestColor, rows bottom-up padded with entry 0 to rowStride),
// installs it in viewerState under pictureLock with imagePresent 1 and the
// base title of "PIC". rows[0] is the top row; no rows leaves every index 0.
void InstallPicture(int width, int height, const std::vector<std::vector<BYTE>>& rows = {});

class ViewerWindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the viewer's frame with the given settings in place, as
    // start-up does (hidden, titled "", resources 256).
    void CreateViewer(USHORT palette = 258, USHORT refresh = 304);
    // Sizes and shows the frame so that its client is width x height.
    void ShowWithClientSize(int width, int height);
    // Puts the spy window in place of menuWindow; it records what it gets
    // and passes MM_SETITEMATTR on to the real menu.
    void SpyOnMenu();
    // Dispatches messages, recording each in dispatched, until the sentinel
    // posted behind them comes back; false if WM_QUIT ended the loop first.
    bool DispatchUntilSentinel();
    // Dispatches messages, recording each, until WM_QUIT ends the loop
    // (true) or the sentinel has come back rounds times (false).
    bool DispatchUntilQuit(int rounds = 4);
    // Dispatches messages until done() holds (tested at least every few
    // milliseconds) or WM_QUIT ends the loop (then false).
    bool DispatchUntil(const std::function<bool()>& done);
    // The messages dispatched so far of one kind to one window.
    std::vector<SeenMessage> Dispatched(ULONG message, HWND window) const;

    QMainWindow* FrameWidget() const;
    QWidget* ClientWidget() const;
    QAction* MenuItem(USHORT id) const;
    // Ids of the marked items among 258, 259, 260, 301, 304 and 308.
    std::vector<USHORT> MarkedItems() const;
    QString Title() const;
    // What the client shows, painted afresh.
    QImage ReadBack() const;
    // What the screen shows of the client: the paints so far as they were
    // flushed, nothing painted afresh.
    QImage Shown() const;

    // The test's own XDG_CONFIG_HOME: the commands store the settings there.
    std::string configHome;
    HMQ queue = 0;
    HWND frame = 0;
    HWND client = 0;
    HWND realMenu = 0;
    HWND spyFrame = 0;
    HWND spyClient = 0;
    bool quit = false;
    std::vector<SeenMessage> dispatched;
};

// What the spy window got.
std::vector<SeenMessage> SpyMessages();
