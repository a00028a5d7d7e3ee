// Test support for the window-system tests: a window class whose procedure
// records what it gets and paints a test picture, test resources (menu,
// accelerators, icon, bitmap) and a fixture that brings the window system
// up and down around each test.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pm.h"

constexpr ULONG WM_TEST_SENTINEL = 0x7F00;  // posted to mark a point in the queue

// Ids of the test menu.
constexpr USHORT TestMenuColor = 257;
constexpr USHORT TestCmdPm = 258;
constexpr USHORT TestCmdMono = 259;
constexpr USHORT TestMenuAbout = 261;
constexpr USHORT TestCmdAbout = 262;
constexpr USHORT TestMenuRefresh = 300;
constexpr USHORT TestCmdFast = 301;
constexpr USHORT TestCmdNormal = 304;
constexpr USHORT TestCmdSlow = 308;

struct RecordedMessage {
    HWND window;
    ULONG message;
    MPARAM mp1;
    MPARAM mp2;
    std::thread::id thread;
};

// What the test procedure has seen and does.
struct TestWindowLog {
    std::mutex lock;
    std::vector<RecordedMessage> messages;
    HWND menuAtCreate = 0;
    BOOL checkAtCreate = FALSE;
    std::atomic<int> sizes{0};
    std::atomic<int> paints{0};
    HPS space = 0;
    const BYTE* picture = nullptr;  // header, palette and rows; null paints black
};
extern TestWindowLog testLog;

std::vector<RecordedMessage> RecordedOf(ULONG message);

// An 8-bit picture in the bitmap sink's layout: 64-byte header, 256 RGB2
// entries, rows bottom-up padded to 4 bytes. rows[0] is the top row.
std::vector<BYTE> MakePicture(int width, int height, const std::vector<std::vector<BYTE>>& rows);
// The colour that MakePicture gives palette entry i.
unsigned PaletteColor(int i);

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Creates a frame of the test class; with resources, the test menu,
    // accelerators and icon.
    void CreateFrame(bool resources);
    // Sizes and shows the frame so that its client is width x height.
    void ShowWithClientSize(int width, int height);
    // Posts a sentinel and dispatches messages until it comes back; false
    // if the loop ended on WM_QUIT first.
    bool DispatchUntilSentinel();

    HAB anchor = 0;
    HMQ queue = 0;
    HWND frame = 0;
    HWND client = 0;
};
