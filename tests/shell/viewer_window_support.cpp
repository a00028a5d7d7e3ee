// Test support for the viewer window.
#include "tests/shell/viewer_window_support.h"

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <mutex>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>

#include "decode/decode_worker.h"
#include "platform/pmseam.h"
#include "shell/viewer_window.h"
#include "tests/support/jpeg_fixtures.h"
#include "viewer/placement.h"
#include "viewer/settings.h"
#include "viewer/viewer_state.h"

namespace {

// Guards defaultCalls and spyMessages, which the window procedures append to while messages are
// handled. The accessors below return copies made under this lock, so a test can walk its list
// while recording goes on. spyTarget is not covered.
std::mutex seenLock;
std::vector<SeenMessage> defaultCalls;
std::vector<SeenMessage> spyMessages;
HWND spyTarget = 0;

constexpr ULONG PumpTimer = 7;

// The texts of the settings items as Qt shows them (~ becomes &).
struct ItemText {
    USHORT id;
    const char* text;
};
// MenuItem compares the whole text, so the tab and the key after it must match too. MarkedItems
// reports ids in the order of this table.
constexpr ItemText itemTexts[] = {
    {258, "&PM Palette  \tAlt+P"}, {259, "&Mono Palette\tAlt+M"}, {260, "&True Color\tAlt+T"},
    {301, "&Fast\tAlt+F"},         {304, "&Normal\tAlt+N"},       {308, "&Slow\tAlt+S"},
};

// Called by the platform on the test thread for each message of the spy
// window: records it, hands MM_SETITEMATTR on to the real menu and returns
// the menu's answer; everything else gets 0.
MRESULT SpyProcedure(HWND, ULONG message, MPARAM mp1, MPARAM mp2)
{
    // A pump tick returns before it is recorded, so waiting in DispatchUntil adds nothing to
    // spyMessages.
    if (message == WM_TIMER && mp1 == PumpTimer)
        return 0;
    {
        // The lock ends with this block, before WinSendMsg runs the menu's code. The mutex is not
        // recursive, so a nested message that is recorded too would deadlock if it were still
        // held.
        std::lock_guard guard(seenLock);
        spyMessages.push_back({0, message, mp1, mp2});
    }
    if (message == MM_SETITEMATTR)
        return WinSendMsg(spyTarget, message, mp1, mp2);
    return 0;
}

}  // namespace

// The platform's watcher of the default procedure: every call from the
// window procedure passes through here.
void NoteDefaultProcedureCall(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    std::lock_guard guard(seenLock);
    defaultCalls.push_back({window, message, mp1, mp2});
}

std::vector<SeenMessage> DefaultProcedureCalls()
{
    std::lock_guard guard(seenLock);
    std::vector<SeenMessage> calls;
    // Sentinels are the tests' own queue markers, so one that reaches the default procedure is not
    // counted as a call.
    for (const SeenMessage& call : defaultCalls)
        if (call.message != WM_TEST_SENTINEL)
            calls.push_back(call);
    return calls;
}

void ForgetDefaultProcedureCalls()
{
    std::lock_guard guard(seenLock);
    defaultCalls.clear();
}

std::vector<SeenMessage> SpyMessages()
{
    std::lock_guard guard(seenLock);
    return spyMessages;
}

// Opaque ARGB colour of palette index i, for i from 0 to 255. The green byte, 255 - i, differs for
// each index, so no two indices share a colour. Index 0 gives 0xFF12FF56 and index 40 gives
// 0xFF2AD7CE.
unsigned TestColor(int i)
{
    return 0xFF000000u | (static_cast<unsigned>((i * 7 + 0x12) % 256) << 16) |
           (static_cast<unsigned>(255 - i) << 8) | static_cast<unsigned>((i * 3 + 0x56) % 256);
}

// Builds an 8-bit bitmap in one block, with the header at 0, 256 palette entries of 4 bytes at 64
// and the pixels at 1088 (64 + 1024), then hands the block to viewerState. rows run from top to
// bottom; there may be no more of them than height, and none may be longer than the stride.
void InstallPicture(int width, int height, const std::vector<std::vector<BYTE>>& rows)
{
    // Rows are padded to a multiple of 4 bytes: width 5 gives 8, width 8 stays 8.
    int stride = (width + 3) / 4 * 4;
    // Zeroed memory gives padding and rows left out the index 0. The block must come from the
    // malloc family, since the next InstallPicture releases it with std::free.
    auto* buffer = static_cast<BYTE*>(std::calloc(1088 + static_cast<size_t>(stride) * height, 1));
    ASSERT_NE(buffer, nullptr);
    BITMAPINFOHEADER2 header{};
    header.cbFix = 64;
    // The padded width is the bitmap's width here and in imageWidth; the width asked for is kept
    // only in decodedWidth.
    header.cx = static_cast<ULONG>(stride);
    header.cy = static_cast<ULONG>(height);
    header.cPlanes = 1;
    header.cBitCount = 8;
    std::memcpy(buffer, &header, sizeof header);
    for (int i = 0; i < 256; ++i) {
        unsigned c = TestColor(i);
        // The palette stores blue first, so the low byte of the colour leads: index 0 becomes
        // 0x56, 0xFF, 0x12, 0.
        RGB2 entry{static_cast<BYTE>(c), static_cast<BYTE>(c >> 8), static_cast<BYTE>(c >> 16), 0};
        std::memcpy(buffer + 64 + 4 * i, &entry, 4);
    }
    for (size_t y = 0; y < rows.size(); ++y) {
        // The bitmap is stored bottom row first. With height 3, row 0 lands in the last stored row
        // and row 2 at the start of the pixels.
        BYTE* row = buffer + 1088 + static_cast<size_t>(stride) * (static_cast<size_t>(height) - 1 - y);
        std::memcpy(row, rows[y].data(), rows[y].size());
    }
    // Held from the release of the old block until every field describes the new one, so a reader
    // that takes pictureLock never sees pointers into freed memory or mixed sizes.
    std::lock_guard<std::mutex> hold(viewerState.pictureLock);
    std::free(viewerState.imageBuffer.load());
    viewerState.imageBuffer = buffer;
    viewerState.paletteArea = buffer + 64;
    viewerState.pixelArea = buffer + 1088;
    viewerState.imageWidth = static_cast<std::uint32_t>(stride);
    viewerState.imageHeight = static_cast<std::uint32_t>(height);
    viewerState.rowBytes = static_cast<std::size_t>(stride);
    viewerState.pictureFormat = PictureFormat::Indexed8;
    viewerState.decodedWidth = static_cast<std::uint32_t>(width);
    viewerState.decodedHeight = static_cast<std::uint32_t>(height);
    viewerState.orientation = 1;
    viewerState.imagePresent = 1;
    ComposeBaseTitle(viewerState.titleText, "PIC", ".jpg", static_cast<unsigned>(stride),
                     static_cast<unsigned>(height), 256);
}

void ViewerWindowTest::SetUp()
{
    configHome = MakeTempDir();
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    ClearPicture();
    viewerState.titleText[0] = '\0';
    viewerState.senderWindow = 0;
    viewerState.followNoWindow = false;
    viewerState.fullScreen = false;
    viewerState.blockCounter = 0;
    ForgetDefaultProcedureCalls();
    // Watching starts before any window is created, so default calls made during creation are
    // recorded as well.
    WatchDefWindowProc(NoteDefaultProcedureCall);
    {
        std::lock_guard guard(seenLock);
        spyMessages.clear();
    }
    viewerState.windowAnchor = WinInitialize(0);
    queue = WinCreateMsgQueue(viewerState.windowAnchor, 0);
    ASSERT_NE(viewerState.windowAnchor, 0u);
    ASSERT_NE(queue, 0u);
    ASSERT_TRUE(WinRegisterClass(viewerState.windowAnchor, "JpgWin", ViewerWindowProc,
                                 CS_SIZEREDRAW, 0));
    ASSERT_TRUE(WinRegisterClass(viewerState.windowAnchor, "SpyWin", SpyProcedure, 0, 0));
    ULONG spyFlags = FCF_TITLEBAR;
    spyFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &spyFlags, "SpyWin", "", 0, 0, 1, &spyClient);
    ASSERT_NE(spyClient, 0u);
    // Creating the spy window sends it messages of its own, which are dropped here. The lock is
    // taken only after creation because SpyProcedure needs it.
    std::lock_guard guard(seenLock);
    spyMessages.clear();
}

void ViewerWindowTest::TearDown()
{
    // A test may already have destroyed the frame, so the handle is checked first. Windows go
    // before the queue, and the queue before the anchor.
    if (frame != 0 && WinIsWindow(viewerState.windowAnchor, frame))
        WinDestroyWindow(frame);
    WinDestroyWindow(spyFrame);
    viewerState.frameWindow = 0;
    viewerState.clientWindow = 0;
    viewerState.menuWindow = 0;
    WinDestroyMsgQueue(queue);
    WinTerminate(viewerState.windowAnchor);
    viewerState.windowAnchor = 0;
    ClearPicture();
    WatchDefWindowProc(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(configHome, ignored);
}

void ViewerWindowTest::CreateViewer(USHORT palette, USHORT refresh)
{
    // The settings are in place before the window exists, so that its creation already runs with
    // them.
    viewerState.settings.paletteSetting = palette;
    viewerState.settings.refreshSetting = refresh;
    ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_SIZEBORDER | FCF_MINBUTTON |
                  FCF_MAXBUTTON | FCF_TASKLIST | FCF_ICON | FCF_ACCELTABLE;
    frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "JpgWin", "", 0, 0, ResFrame, &client);
    viewerState.frameWindow = frame;
    viewerState.clientWindow = client;
    ASSERT_NE(frame, 0u);
    ASSERT_NE(client, 0u);
    // Nothing here sets menuWindow; it is filled in while the window is being created, so it can
    // be read only afterwards.
    realMenu = viewerState.menuWindow;
}

void ViewerWindowTest::ShowWithClientSize(int width, int height)
{
    // Only the differences are used after the frame has been added, so the offset of 20 does not
    // matter. For 200 by 100 the client rectangle is 20, 20, 220, 120.
    RECTL rectangle{20, 20, 20 + width, 20 + height};
    ASSERT_TRUE(WinCalcFrameRect(frame, &rectangle, FALSE));
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 5, 100, rectangle.xRight - rectangle.xLeft,
                                rectangle.yTop - rectangle.yBottom,
                                SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE));
    QCoreApplication::processEvents();
    RECTL whole;
    ASSERT_TRUE(WinQueryWindowRect(client, &whole));
    ASSERT_EQ(whole.xRight - whole.xLeft, width);
    ASSERT_EQ(whole.yTop - whole.yBottom, height);
}

// Puts the spy between viewer and menu: what is sent to viewerState.menuWindow is now recorded by
// SpyProcedure. Call it after CreateViewer, which sets realMenu and would otherwise replace the
// handle.
void ViewerWindowTest::SpyOnMenu()
{
    spyTarget = realMenu;
    viewerState.menuWindow = spyClient;
}

bool ViewerWindowTest::DispatchUntilSentinel()
{
    // Posted behind what is already queued, so the loop dispatches those messages before it stops.
    // The sentinel itself is neither recorded nor dispatched.
    WinPostMsg(client, WM_TEST_SENTINEL, 0, 0);
    QMSG message;
    while (WinGetMsg(viewerState.windowAnchor, &message, 0, 0, 0)) {
        if (message.msg == WM_TEST_SENTINEL)
            return true;
        dispatched.push_back({message.hwnd, message.msg, message.mp1, message.mp2});
        WinDispatchMsg(viewerState.windowAnchor, &message);
    }
    quit = true;
    return false;
}

bool ViewerWindowTest::DispatchUntilQuit(int rounds)
{
    WinPostMsg(client, WM_TEST_SENTINEL, 0, 0);
    QMSG message;
    while (WinGetMsg(viewerState.windowAnchor, &message, 0, 0, 0)) {
        if (message.msg == WM_TEST_SENTINEL) {
            // Each sentinel closes one pass over the queue, and a new one lets messages posted
            // during that pass be handled too. With rounds 2 the first is posted again and the
            // second returns false; 0 or less acts like 1.
            if (--rounds <= 0)
                return false;
            WinPostMsg(client, WM_TEST_SENTINEL, 0, 0);
            continue;
        }
        dispatched.push_back({message.hwnd, message.msg, message.mp1, message.mp2});
        WinDispatchMsg(viewerState.windowAnchor, &message);
    }
    quit = true;
    return true;
}

// Dispatches until done() holds, or returns false on quit. WinGetMsg blocks on an empty queue, so
// a tick every 5 ms wakes the loop to ask done() again, even when the condition changes without a
// message.
bool ViewerWindowTest::DispatchUntil(const std::function<bool()>& done)
{
    // The pump timer belongs to the spy, so the viewer never sees its ticks.
    WinStartTimer(viewerState.windowAnchor, spyClient, PumpTimer, 5);
    QMSG message;
    bool ended = false;
    while (!done()) {
        if (!WinGetMsg(viewerState.windowAnchor, &message, 0, 0, 0)) {
            ended = true;
            break;
        }
        if (!(message.hwnd == spyClient && message.msg == WM_TIMER))
            dispatched.push_back({message.hwnd, message.msg, message.mp1, message.mp2});
        WinDispatchMsg(viewerState.windowAnchor, &message);
    }
    WinStopTimer(viewerState.windowAnchor, spyClient, PumpTimer);
    // Once a quit has been seen, a later successful wait does not clear it.
    quit = quit || ended;
    return !ended;
}

std::vector<SeenMessage> ViewerWindowTest::Dispatched(ULONG message, HWND window) const
{
    std::vector<SeenMessage> found;
    for (const SeenMessage& m : dispatched)
        if (m.message == message && m.window == window)
            found.push_back(m);
    return found;
}

// The spy's frame is a top-level window too but is created without a menu, so a filled menu bar
// tells the viewer apart. menuWidget() is asked because menuBar() would create an empty bar where
// none exists.
QMainWindow* ViewerWindowTest::FrameWidget() const
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<QMainWindow*>(widget); main != nullptr)
            if (auto* bar = qobject_cast<QMenuBar*>(main->menuWidget());
                bar != nullptr && !bar->actions().isEmpty())
                return main;
    return nullptr;
}

QWidget* ViewerWindowTest::ClientWidget() const
{
    QMainWindow* main = FrameWidget();
    return main != nullptr ? main->centralWidget() : nullptr;
}

QAction* ViewerWindowTest::MenuItem(USHORT id) const
{
    QMainWindow* main = FrameWidget();
    if (main == nullptr)
        return nullptr;
    for (const ItemText& item : itemTexts)
        if (item.id == id)
            for (QAction* action : main->menuBar()->findChildren<QAction*>())
                if (action->text() == QString::fromUtf8(item.text))
                    return action;
    return nullptr;
}

std::vector<USHORT> ViewerWindowTest::MarkedItems() const
{
    std::vector<USHORT> marked;
    for (const ItemText& item : itemTexts) {
        QAction* action = MenuItem(item.id);
        // A missing item fails the test but does not end the loop, so the remaining items are
        // still checked.
        if (action == nullptr)
            ADD_FAILURE() << "no menu item " << item.text;
        else if (action->isChecked())
            marked.push_back(item.id);
    }
    return marked;
}

QString ViewerWindowTest::Title() const
{
    QMainWindow* main = FrameWidget();
    return main != nullptr ? main->windowTitle() : QString();
}

// Has the widget paint itself into an image, whatever the screen shows. A viewer frame must exist.
// RGB32 pixels compare directly with TestColor.
QImage ViewerWindowTest::ReadBack() const
{
    return ClientWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Reads the pixels from the screen rather than repainting, so it needs a shown window. The
// client's offset within its top-level window selects the part to grab.
QImage ViewerWindowTest::Shown() const
{
    QWidget* widget = ClientWidget();
    QWidget* top = widget->window();
    QPoint at = widget->mapTo(top, QPoint(0, 0));
    return QGuiApplication::primaryScreen()
        ->grabWindow(top->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}
