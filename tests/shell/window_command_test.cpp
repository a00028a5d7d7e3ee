// The viewer window's commands, check marks, accelerators, mnemonics and
// closing, driven through the real frame, menu and window procedure.
#include <QAction>
#include <QIcon>
#include <QLabel>
#include <QWidgetAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "shell/artwork.h"
#include "shell/viewer_window.h"
#include "tests/shell/viewer_window_support.h"
#include "viewer/viewer_state.h"

namespace {

// Drives the real viewer window with sent and posted messages, menu actions and synthesized keys,
// then checks the settings, menu marks, full-screen state and closing that follow. Most tests are
// tables: a case struct holds input and expected result, and one parameterized test builds a
// viewer and plays the case. Results are read from the global viewerState, from the fixture's list
// of dispatched messages and from the record of default procedure calls. These records outlive a
// single step, so tests that count entries clear them after creating and showing the window and
// before the input. Posted work is checked only after the queue has been run to a sentinel or to
// WM_QUIT.
constexpr USHORT Checked = MIA_CHECKED;

// One MM_SETITEMATTR as the menu should get it: item id, mark or no mark.
struct MenuChange {
    USHORT id;
    bool checked;
};

// Turns the spy's messages back into id and mark pairs, in the order sent. The first parameter
// holds the item id low and the search-submenus flag high, the second the mask low and the new
// value high. Marking 259 is thus (259, TRUE) with (Checked, Checked), unmarking it (259, TRUE)
// with (Checked, 0). The checks do not stop the loop, so a malformed message fails the test but
// still appears in the result.
std::vector<MenuChange> MenuChangesSeen()
{
    std::vector<MenuChange> changes;
    for (const SeenMessage& m : SpyMessages()) {
        EXPECT_EQ(m.message, MM_SETITEMATTR);
        EXPECT_EQ(SHORT2FROMMP(m.mp1), TRUE) << "submenus searched";
        EXPECT_EQ(SHORT1FROMMP(m.mp2), Checked) << "mask";
        USHORT value = SHORT2FROMMP(m.mp2);
        EXPECT_TRUE(value == 0 || value == Checked) << value;
        changes.push_back({SHORT1FROMMP(m.mp1), value == Checked});
    }
    return changes;
}

// Lets EXPECT_EQ compare whole vectors, so number and order of the menu messages count as well as
// their content. It stands in the same namespace as MenuChange because the comparison inside the
// standard library finds it through the argument type.
bool operator==(const MenuChange& a, const MenuChange& b)
{
    return a.id == b.id && a.checked == b.checked;
}

// GoogleTest finds this by the argument type and uses it for failure messages; without it a
// MenuChange would be printed as raw bytes.
void PrintTo(const MenuChange& c, std::ostream* out)
{
    *out << (c.checked ? "mark " : "unmark ") << c.id;
}

struct CommandCase {
    const char* name;
    USHORT palette, refresh;  // before
    USHORT command;
    USHORT paletteAfter, refreshAfter;
    // 5 means the command left the counter alone. 99 is the value that the refresh commands set,
    // chosen or repeated; with it the next group of rows asks for a repaint.
    std::int16_t counterAfter;  // the counter starts at 5
    // The exact sequence expected at the menu: the old item's unmark comes before the new item's
    // mark. Empty means that the menu must not be touched.
    std::vector<MenuChange> menu;
    // True when the window procedure must pass the command on to the default procedure instead of
    // answering it itself.
    bool toDefault;
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class CommandTable : public ViewerWindowTest, public ::testing::WithParamInterface<CommandCase> {};

}  // namespace

// Plays one command against a viewer that starts with the case's settings and checks every effect:
// settings, counter, messages to the menu, visible marks, forwarding and the stored profile.
TEST_P(CommandTable, ChangesSettingsMarksCounterAndStoresTheChoice)
{
    const CommandCase& c = GetParam();
    CreateViewer(c.palette, c.refresh);
    // Needs the menu that CreateViewer has made, as the spy takes its place. The spy passes the
    // changes on to the real menu, which is why MarkedItems below can still check the marks
    // themselves.
    SpyOnMenu();
    viewerState.blockCounter = 5;
    ForgetDefaultProcedureCalls();

    // Sent, not posted, so the window procedure has finished when this returns and its effects can
    // be checked without running the loop. The second parameter is not zero, so the forwarding
    // check below would notice if it were lost.
    MRESULT result = WinSendMsg(client, WM_COMMAND, MPFROM2SHORT(c.command, 0), MPFROM2SHORT(2, 0));

    EXPECT_EQ(result, 0u);
    EXPECT_EQ(viewerState.settings.paletteSetting.load(), c.paletteAfter);
    EXPECT_EQ(viewerState.settings.refreshSetting.load(), c.refreshAfter);
    EXPECT_EQ(viewerState.blockCounter.load(), c.counterAfter);
    EXPECT_EQ(MenuChangesSeen(), c.menu);
    // Palette before refresh gives the ascending order in which MarkedItems lists the ids. A
    // setting that is no item's id adds nothing, because no item can carry its mark.
    std::vector<USHORT> marked;
    for (USHORT id : {c.paletteAfter, c.refreshAfter})
        if (id == 258 || id == 259 || id == 260 || id == 301 || id == 304 || id == 308)
            marked.push_back(id);
    EXPECT_EQ(MarkedItems(), marked);
    auto defaults = DefaultProcedureCalls();
    if (c.toDefault) {
        ASSERT_EQ(defaults.size(), 1u);
        EXPECT_EQ(defaults[0].window, client);
        EXPECT_EQ(defaults[0].message, WM_COMMAND);
        EXPECT_EQ(SHORT1FROMMP(defaults[0].mp1), c.command);
        EXPECT_EQ(defaults[0].mp2, MPFROM2SHORT(2, 0));
    } else {
        EXPECT_TRUE(defaults.empty());
    }
    // A changed choice is stored at once; an unchanged one is not written.
    if (c.paletteAfter != c.palette || c.refreshAfter != c.refresh)
        EXPECT_EQ(StoredSettings(),
                  (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.paletteAfter & 0xFF),
                                             static_cast<std::uint8_t>(c.paletteAfter >> 8),
                                             static_cast<std::uint8_t>(c.refreshAfter & 0xFF),
                                             static_cast<std::uint8_t>(c.refreshAfter >> 8)}));
    else
        EXPECT_TRUE(StoredSettings().empty());
    // Nothing is posted by these commands.
    ASSERT_TRUE(DispatchUntilSentinel());
    // The frame is never shown in this test, so showing it adds no size or paint messages to the
    // list.
    EXPECT_TRUE(dispatched.empty());
}

// The two groups differ when the current choice is repeated. A palette command then does nothing
// at all, while a refresh command still unmarks and marks its item and sets the counter: 304
// chosen at 304 gives {304, false}, {304, true} and 99. The order matters there, since marking
// first would leave 304 without its mark. Submenu ids and unlisted numbers change nothing and are
// forwarded.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTable,
    ::testing::Values(
        CommandCase{"PmFromMono", 259, 304, 258, 258, 304, 5, {{259, false}, {258, true}}, false},
        CommandCase{"MonoFromPm", 258, 304, 259, 259, 304, 5, {{258, false}, {259, true}}, false},
        CommandCase{"PmAlreadyMarked", 258, 304, 258, 258, 304, 5, {}, false},
        CommandCase{"MonoAlreadyMarked", 259, 308, 259, 259, 308, 5, {}, false},
        // An odd stored value: the unmark finds no item.
        CommandCase{"MonoFromOddValue", 7, 304, 259, 259, 304, 5, {{7, false}, {259, true}}, false},
        CommandCase{"FastFromNormal", 258, 304, 301, 258, 301, 99, {{304, false}, {301, true}}, false},
        CommandCase{"NormalFromSlow", 258, 308, 304, 258, 304, 99, {{308, false}, {304, true}}, false},
        CommandCase{"SlowFromFast", 259, 301, 308, 259, 308, 99, {{301, false}, {308, true}}, false},
        CommandCase{"NormalAlreadyMarked", 258, 304, 304, 258, 304, 99, {{304, false}, {304, true}},
                    false},
        CommandCase{"FastAlreadyMarked", 258, 301, 301, 258, 301, 99, {{301, false}, {301, true}},
                    false},
        CommandCase{"About", 258, 304, 262, 258, 304, 5, {}, false},
        CommandCase{"TrueFromPm", 258, 304, 260, 260, 304, 5, {{258, false}, {260, true}}, false},
        CommandCase{"MonoFromTrue", 260, 308, 259, 259, 308, 5, {{260, false}, {259, true}}, false},
        CommandCase{"TrueAlreadyMarked", 260, 301, 260, 260, 301, 5, {}, false},
        CommandCase{"TrueFromOddValue", 7, 304, 260, 260, 304, 5, {{7, false}, {260, true}}, false},
        CommandCase{"ColorSubmenu", 258, 304, 257, 258, 304, 5, {}, true},
        CommandCase{"AboutSubmenu", 258, 304, 261, 258, 304, 5, {}, true},
        CommandCase{"RefreshSubmenu", 258, 304, 300, 258, 304, 5, {}, true},
        CommandCase{"Unlisted302", 259, 301, 302, 259, 301, 5, {}, true},
        CommandCase{"Unlisted303", 258, 304, 303, 258, 304, 5, {}, true},
        CommandCase{"Unlisted305", 258, 304, 305, 258, 304, 5, {}, true},
        CommandCase{"Unlisted307", 258, 308, 307, 258, 308, 5, {}, true},
        CommandCase{"Zero", 258, 304, 0, 258, 304, 5, {}, true},
        CommandCase{"High", 258, 304, 0xFFFF, 258, 304, 5, {}, true}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// The parameter is 0x12340103 here. Comparing it whole would match no command and send it to the
// default procedure; its low half, 0x0103, is 259.
TEST_F(ViewerWindowTest, CommandIdIsTheLowHalfOfTheFirstParameter)
{
    CreateViewer(258, 304);
    WinSendMsg(client, WM_COMMAND, MPFROM2SHORT(CmdMonoPalette, 0x1234), 0);
    EXPECT_EQ(viewerState.settings.paletteSetting.load(), CmdMonoPalette);
    EXPECT_TRUE(DefaultProcedureCalls().empty());
}

struct CloseCase {
    const char* name;
    // Gets the handles as arguments because the table is built before any window exists. Each
    // entry uses the handle it needs and ignores the other.
    std::function<void(HWND frame, HWND client)> close;
};

// A key pressed and released on the shown viewer's client, as the keyboard
// delivers it: the key, the text it types and the modifiers held.
void PressOnClient(Qt::Key key, const char* text, Qt::KeyboardModifiers modifiers)
{
    // A free function has no access to the fixture's FrameWidget, so the frame is looked up among
    // the application's windows. A hidden frame is skipped and gets no key, so callers must show
    // the viewer first.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* main = qobject_cast<QMainWindow*>(widget);
        if (main == nullptr || !main->isVisible())
            continue;
        // The event goes straight to the central widget, whatever has the focus. The text is given
        // explicitly because it can differ from the key: Ctrl+Q types 0x11, the low five bits of
        // 'Q' (0x51), and Ctrl+W types 0x17.
        QTest::sendKeyEvent(QTest::Press, main->centralWidget(), key, QString::fromUtf8(text),
                            modifiers);
        // The release must add no WM_CHAR of its own: the key tests below expect exactly one for a
        // press and release together.
        QTest::sendKeyEvent(QTest::Release, main->centralWidget(), key, QString::fromUtf8(text),
                            modifiers);
    }
}

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class CloseTable : public ViewerWindowTest, public ::testing::WithParamInterface<CloseCase> {};

// Each way of closing must end in a single WM_CLOSE to the client followed by WM_QUIT, with both
// windows still in existence when the loop ends.
TEST_P(CloseTable, PostsCloseThenQuitAndKeepsTheWindow)
{
    CreateViewer();
    ShowWithClientSize(100, 80);
    // Drops what showing the window has dispatched, so that only messages caused by the close are
    // counted.
    dispatched.clear();
    GetParam().close(frame, client);
    // Closing takes several trips through the queue. WM_COMMAND posts WM_CLOSE behind the first
    // sentinel, and WM_CLOSE in turn posts WM_QUIT, so one round up to the sentinel would be too
    // short.
    EXPECT_TRUE(DispatchUntilQuit());
    auto closes = Dispatched(WM_CLOSE, client);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].mp1, 0u);
    EXPECT_EQ(closes[0].mp2, 0u);
    // Closing only ends the loop and destroys nothing. WM_CLOSE must not reach the default
    // procedure either, as the empty record below shows.
    EXPECT_TRUE(WinIsWindow(viewerState.windowAnchor, frame));
    EXPECT_TRUE(WinIsWindow(viewerState.windowAnchor, client));
    EXPECT_TRUE(DefaultProcedureCalls().empty());
}

// Covers the command, the frame's own close request, a posted WM_CLOSE and the keys. The second
// entry closes the widget through Qt, so that request must be turned into WM_CLOSE and the widget
// kept.
INSTANTIATE_TEST_SUITE_P(
    Ways, CloseTable,
    ::testing::Values(
        CloseCase{"Command263",
                  [](HWND, HWND client) {
                      WinPostMsg(client, WM_COMMAND, MPFROM2SHORT(CmdClose, 0), 0);
                  }},
        CloseCase{"UserClosesTheFrame",
                  [](HWND, HWND) {
                      for (QWidget* widget : QApplication::topLevelWidgets())
                          if (widget->isVisible())
                              widget->close();
                  }},
        CloseCase{"CloseMessage",
                  [](HWND, HWND client) { WinPostMsg(client, WM_CLOSE, 0, 0); }},
        CloseCase{"EscapeKey",
                  [](HWND, HWND) { PressOnClient(Qt::Key_Escape, "\x1b", Qt::NoModifier); }},
        CloseCase{"ShiftEscapeKey",
                  [](HWND, HWND) { PressOnClient(Qt::Key_Escape, "\x1b", Qt::ShiftModifier); }},
        CloseCase{"QKey", [](HWND, HWND) { PressOnClient(Qt::Key_Q, "q", Qt::NoModifier); }},
        // Shift or Caps Lock: the upper case closes as well.
        CloseCase{"UpperQKey", [](HWND, HWND) { PressOnClient(Qt::Key_Q, "Q", Qt::ShiftModifier); }},
        CloseCase{"CtrlQKey",
                  [](HWND, HWND) { PressOnClient(Qt::Key_Q, "\x11", Qt::ControlModifier); }},
        CloseCase{"CtrlWKey",
                  [](HWND, HWND) { PressOnClient(Qt::Key_W, "\x17", Qt::ControlModifier); }},
        CloseCase{"CtrlShiftWKey",
                  [](HWND, HWND) {
                      PressOnClient(Qt::Key_W, "\x17", Qt::ControlModifier | Qt::ShiftModifier);
                  }}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// Keys that do not close: Alt keys belong to the menu, other letters and
// Ctrl combinations mean nothing. They reach the default procedure.
struct KeptKey {
    const char* name;
    Qt::Key key;
    const char* text;
    Qt::KeyboardModifiers modifiers;
};

void PrintTo(const KeptKey& k, std::ostream* out) { *out << k.name; }

class KeysThatDoNotClose : public ViewerWindowTest, public ::testing::WithParamInterface<KeptKey> {};

// Runs one key through the queue and expects a single WM_CHAR that is forwarded, with no close and
// no changed setting.
TEST_P(KeysThatDoNotClose, GoToTheDefaultProcedureAndCloseNothing)
{
    CreateViewer();
    ShowWithClientSize(100, 80);
    ForgetDefaultProcedureCalls();
    dispatched.clear();
    PressOnClient(GetParam().key, GetParam().text, GetParam().modifiers);
    ASSERT_TRUE(DispatchUntilSentinel());
    // A WM_CLOSE posted while the WM_CHAR is handled would lie behind the first sentinel. The
    // second round brings it into the dispatched list, where the next check finds it.
    ASSERT_TRUE(DispatchUntilSentinel()) << "the key closed the viewer";
    EXPECT_TRUE(Dispatched(WM_CLOSE, client).empty());
    ASSERT_EQ(Dispatched(WM_CHAR, client).size(), 1u);
    auto defaults = DefaultProcedureCalls();
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0].message, WM_CHAR);
    EXPECT_EQ(viewerState.settings.paletteSetting.load(), 258);
    EXPECT_EQ(viewerState.settings.refreshSetting.load(), 304);
}

// Several entries differ from a working key only in a modifier. Alt cancels the closing effect of
// Q and Escape even together with Ctrl or Shift, W closes only with Ctrl, and F and F11 switch
// full screen only without Ctrl.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeysThatDoNotClose,
    ::testing::Values(KeptKey{"AltQ", Qt::Key_Q, "q", Qt::AltModifier},
                      KeptKey{"AltShiftQ", Qt::Key_Q, "Q", Qt::AltModifier | Qt::ShiftModifier},
                      KeptKey{"AltCtrlQ", Qt::Key_Q, "\x11", Qt::AltModifier | Qt::ControlModifier},
                      KeptKey{"AltEscape", Qt::Key_Escape, "\x1b", Qt::AltModifier},
                      KeptKey{"CtrlEscape", Qt::Key_Escape, "\x1b", Qt::ControlModifier},
                      KeptKey{"AltW", Qt::Key_W, "w", Qt::AltModifier},
                      KeptKey{"W", Qt::Key_W, "w", Qt::NoModifier},
                      KeptKey{"X", Qt::Key_X, "x", Qt::NoModifier},
                      KeptKey{"CtrlX", Qt::Key_X, "\x18", Qt::ControlModifier},
                      KeptKey{"Space", Qt::Key_Space, " ", Qt::NoModifier},
                      KeptKey{"CtrlF", Qt::Key_F, "\x06", Qt::ControlModifier},
                      KeptKey{"CtrlF11", Qt::Key_F11, "", Qt::ControlModifier}),
    [](const ::testing::TestParamInfo<KeptKey>& info) { return std::string(info.param.name); });

// F11 and f (either case) switch full screen on and off; Escape leaves it.
// None of them closes the viewer or reaches the default procedure. In full
// screen the frame is full screen with its menu bar hidden.
struct FullScreenKey {
    const char* name;
    // The state to reach before the key is pressed; fullAfter is the state expected afterwards.
    bool fullBefore;
    Qt::Key key;
    const char* text;
    Qt::KeyboardModifiers modifiers;
    bool fullAfter;
};

void PrintTo(const FullScreenKey& k, std::ostream* out) { *out << k.name; }

class FullScreenKeys : public ViewerWindowTest, public ::testing::WithParamInterface<FullScreenKey> {};

// Brings the viewer into the starting state, presses one key and checks that it was used up by the
// window procedure: one WM_CHAR dispatched, none forwarded and no close.
TEST_P(FullScreenKeys, SwitchFullScreenAndCloseNothing)
{
    const FullScreenKey& k = GetParam();
    CreateViewer();
    ShowWithClientSize(100, 80);
    if (k.fullBefore) {
        // A sent message does its work at once and is not dispatched from the queue, so it does
        // not add to the single WM_CHAR counted below. TRUE is the answer for a key that was
        // handled.
        EXPECT_EQ(WinSendMsg(client, WM_CHAR, MPFROM2SHORT(KC_VIRTUALKEY, 1), MPFROM2SHORT(0, VK_F11)),
                  static_cast<MRESULT>(TRUE));
        // Stops the case if full screen was not reached; otherwise the key would be judged from
        // the wrong starting state.
        ASSERT_TRUE(viewerState.fullScreen);
    }
    ForgetDefaultProcedureCalls();
    dispatched.clear();
    PressOnClient(k.key, k.text, k.modifiers);
    ASSERT_TRUE(DispatchUntilSentinel());
    ASSERT_TRUE(DispatchUntilSentinel()) << "the key closed the viewer";
    EXPECT_TRUE(Dispatched(WM_CLOSE, client).empty());
    ASSERT_EQ(Dispatched(WM_CHAR, client).size(), 1u);
    EXPECT_TRUE(DefaultProcedureCalls().empty());
    EXPECT_EQ(viewerState.fullScreen.load(), k.fullAfter);
    EXPECT_EQ(FrameWidget()->isFullScreen(), k.fullAfter);
    // isHidden tells whether the bar itself was hidden, whereas isVisible would also depend on its
    // parent window being shown.
    EXPECT_EQ(FrameWidget()->menuWidget()->isHidden(), k.fullAfter);
    EXPECT_EQ(viewerState.settings.refreshSetting.load(), 304);
}

// There is no entry for Escape from the normal state, because there it closes the viewer and
// belongs to the close table. In full screen the same key only leaves full screen.
INSTANTIATE_TEST_SUITE_P(
    Keys, FullScreenKeys,
    ::testing::Values(FullScreenKey{"F11In", false, Qt::Key_F11, "", Qt::NoModifier, true},
                      FullScreenKey{"FIn", false, Qt::Key_F, "f", Qt::NoModifier, true},
                      FullScreenKey{"UpperFIn", false, Qt::Key_F, "F", Qt::ShiftModifier, true},
                      FullScreenKey{"F11Out", true, Qt::Key_F11, "", Qt::NoModifier, false},
                      FullScreenKey{"FOut", true, Qt::Key_F, "f", Qt::NoModifier, false},
                      FullScreenKey{"EscapeOut", true, Qt::Key_Escape, "\x1b", Qt::NoModifier, false},
                      FullScreenKey{"ShiftEscapeOut", true, Qt::Key_Escape, "\x1b", Qt::ShiftModifier, false}),
    [](const ::testing::TestParamInfo<FullScreenKey>& info) { return std::string(info.param.name); });

// In full screen the close keys other than Escape still close.
TEST_F(ViewerWindowTest, QClosesInFullScreen)
{
    CreateViewer();
    ShowWithClientSize(100, 80);
    EXPECT_EQ(WinSendMsg(client, WM_CHAR, MPFROM2SHORT(KC_VIRTUALKEY, 1), MPFROM2SHORT(0, VK_F11)),
              static_cast<MRESULT>(TRUE));
    dispatched.clear();
    PressOnClient(Qt::Key_Q, "q", Qt::NoModifier);
    // Shows that full screen changes the meaning of Escape only: Q still goes through WM_CLOSE to
    // WM_QUIT.
    EXPECT_TRUE(DispatchUntilQuit());
    EXPECT_EQ(Dispatched(WM_CLOSE, client).size(), 1u);
}

// A close key answers TRUE and closes only through the queue, like the
// close command.
TEST_F(ViewerWindowTest, CloseKeyAnswersTrueAndPostsClose)
{
    CreateViewer();
    // KC_CHAR marks a typed character, which stands in the low half of the second parameter; the
    // virtual key in the high half stays 0. The window is not shown, so the key works without Qt's
    // keyboard path.
    EXPECT_EQ(WinSendMsg(client, WM_CHAR, MPFROM2SHORT(KC_CHAR, 1), MPFROM2SHORT('q', 0)),
              static_cast<MRESULT>(TRUE));
    EXPECT_TRUE(DefaultProcedureCalls().empty());
    QMSG message;
    // Takes the message from the queue without dispatching it. That WM_CLOSE comes out first
    // proves that the key only posted it and that nothing was queued ahead of it.
    ASSERT_TRUE(WinGetMsg(viewerState.windowAnchor, &message, 0, 0, 0));
    EXPECT_EQ(message.msg, WM_CLOSE);
    EXPECT_EQ(message.hwnd, client);
}

// Walks the close by hand, one message at a time, to show that each step happens only when the one
// before it has been dispatched.
TEST_F(ViewerWindowTest, CommandClosesOnlyThroughTheQueue)
{
    CreateViewer();
    // The command itself only posts: the loop ends when it takes WM_QUIT.
    EXPECT_EQ(WinSendMsg(client, WM_COMMAND, MPFROM2SHORT(CmdClose, 0), 0), 0u);
    QMSG message;
    ASSERT_TRUE(WinGetMsg(viewerState.windowAnchor, &message, 0, 0, 0));
    EXPECT_EQ(message.msg, WM_CLOSE);
    EXPECT_EQ(message.hwnd, client);
    // Only the handling of WM_CLOSE posts WM_QUIT. WinGetMsg then returns FALSE, which is what
    // ends an ordinary message loop.
    WinDispatchMsg(viewerState.windowAnchor, &message);
    EXPECT_FALSE(WinGetMsg(viewerState.windowAnchor, &message, 0, 0, 0));
    EXPECT_EQ(message.msg, WM_QUIT);
    EXPECT_EQ(message.hwnd, client);
}

struct MarkCase {
    const char* name;
    std::uint8_t stored[4];  // the profile record: palette, refresh, little-endian
    std::vector<USHORT> marked;
};

void PrintTo(const MarkCase& c, std::ostream* out) { *out << c.name; }

class MarksAtCreation : public ViewerWindowTest, public ::testing::WithParamInterface<MarkCase> {};

// Creates the viewer with a stored pair of settings and checks that known values mark their items,
// while unknown ones mark nothing and are kept as they are.
TEST_P(MarksAtCreation, FollowTheLoadedSettings)
{
    const MarkCase& c = GetParam();
    // The shift binds tighter than the or, so the second byte becomes the high half: 0x02 and 0x01
    // give 0x0102, which is 258, and 0x30 and 0x01 give 0x0130, which is 304.
    auto palette = static_cast<USHORT>(c.stored[0] | c.stored[1] << 8);
    auto refresh = static_cast<USHORT>(c.stored[2] | c.stored[3] << 8);
    CreateViewer(palette, refresh);
    EXPECT_EQ(realMenu, WinWindowFromID(frame, FID_MENU));
    EXPECT_NE(realMenu, 0u);
    EXPECT_EQ(MarkedItems(), c.marked);
    EXPECT_EQ(viewerState.settings.paletteSetting.load(), palette);
    EXPECT_EQ(viewerState.settings.refreshSetting.load(), refresh);
}

// The odd entries show that each setting marks items of its own group only. A refresh value of
// 0x0102 is the id of a palette item, yet it adds no mark of its own. 0x012C is 300, the id of the
// refresh submenu and not of an item, so it marks nothing.
INSTANTIATE_TEST_SUITE_P(
    Stored, MarksAtCreation,
    ::testing::Values(MarkCase{"Defaults", {0x02, 0x01, 0x30, 0x01}, {258, 304}},
                      MarkCase{"GreyFast", {0x03, 0x01, 0x2D, 0x01}, {259, 301}},
                      MarkCase{"TrueColourSlow", {0x04, 0x01, 0x34, 0x01}, {260, 308}},
                      MarkCase{"ColourSlow", {0x02, 0x01, 0x34, 0x01}, {258, 308}},
                      MarkCase{"OddPalette", {0x07, 0x00, 0x30, 0x01}, {304}},
                      MarkCase{"OddRefresh", {0x03, 0x01, 0x90, 0x01}, {259}},
                      MarkCase{"RefreshIdOfPaletteGroup", {0x02, 0x01, 0x02, 0x01}, {258}},
                      MarkCase{"BothOdd", {0x00, 0x00, 0x2C, 0x01}, {}}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

// Starts from 7 and 400, which belong to no item, so the first choices have no old mark to remove.
// The second pair starts from real items and must clear 259 and 308 again.
TEST_F(ViewerWindowTest, ChoosingItemsMarksThemAlsoAfterOddValues)
{
    CreateViewer(7, 400);
    ASSERT_TRUE(MarkedItems().empty());
    // Triggering an item posts its command, so nothing has changed until the loop runs. Both
    // commands wait in the queue and are handled in the order of the triggers.
    MenuItem(CmdMonoPalette)->trigger();
    MenuItem(CmdRefreshSlow)->trigger();
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_EQ(MarkedItems(), (std::vector<USHORT>{259, 308}));
    EXPECT_EQ(viewerState.settings.paletteSetting.load(), CmdMonoPalette);
    EXPECT_EQ(viewerState.settings.refreshSetting.load(), CmdRefreshSlow);
    EXPECT_EQ(viewerState.blockCounter.load(), 99);

    MenuItem(CmdPmPalette)->trigger();
    MenuItem(CmdRefreshFast)->trigger();
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_EQ(MarkedItems(), (std::vector<USHORT>{258, 301}));
}

TEST_F(ViewerWindowTest, MenuBarHasTheItemsAndTextsInOrder)
{
    CreateViewer();
    auto* bar = qobject_cast<QMenuBar*>(FrameWidget()->menuWidget());
    ASSERT_NE(bar, nullptr);
    QStringList titles;
    std::vector<QStringList> items;
    for (QAction* action : bar->actions()) {
        titles << action->text();
        QStringList texts;
        // Must stop the test here, as the next line uses the submenu.
        ASSERT_NE(action->menu(), nullptr) << action->text().toStdString();
        for (QAction* item : action->menu()->actions())
            texts << item->text();
        items.push_back(texts);
    }
    EXPECT_EQ(titles, (QStringList{"&Color", "&Refresh", "&About"}));
    ASSERT_EQ(items.size(), 3u);
    // Qt shows the part after the tab as the shortcut. The two spaces before the first tab belong
    // to the expected text.
    EXPECT_EQ(items[0], (QStringList{"&PM Palette  \tAlt+P", "&Mono Palette\tAlt+M", "&True Color\tAlt+T"}));
    EXPECT_EQ(items[1], (QStringList{"&Fast\tAlt+F", "&Normal\tAlt+N", "&Slow\tAlt+S"}));
    EXPECT_EQ(items[2].size(), 1);  // the About picture
}

// The command must reach the window procedure and be answered there, without a change and without
// going to the default procedure. The settings start at 259 and 308, not the usual 258 and 304, so
// a fall back to those would be noticed.
TEST_F(ViewerWindowTest, AboutItemDoesNothing)
{
    CreateViewer(259, 308);
    ShowWithClientSize(100, 80);
    auto* bar = qobject_cast<QMenuBar*>(FrameWidget()->menuWidget());
    // The third menu of the bar and its only item, the picture.
    QAction* about = bar->actions()[2]->menu()->actions()[0];
    viewerState.blockCounter = 5;
    about->trigger();
    ASSERT_TRUE(DispatchUntilSentinel());
    auto commands = Dispatched(WM_COMMAND, client);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(SHORT1FROMMP(commands[0].mp1), CmdAbout);
    EXPECT_EQ(viewerState.settings.paletteSetting.load(), 259);
    EXPECT_EQ(viewerState.settings.refreshSetting.load(), 308);
    EXPECT_EQ(viewerState.blockCounter.load(), 5);
    EXPECT_EQ(MarkedItems(), (std::vector<USHORT>{259, 308}));
    EXPECT_TRUE(WinIsWindow(viewerState.windowAnchor, frame));
    EXPECT_TRUE(DefaultProcedureCalls().empty());
}

struct KeyCase {
    char key;
    bool shift;
    USHORT command;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << (c.shift ? "Alt+Shift+" : "Alt+") << c.key; }

class Accelerators : public ViewerWindowTest, public ::testing::WithParamInterface<KeyCase> {};

// Presses Alt and a letter on the active window and expects exactly one command, carried out, with
// no menu opened.
TEST_P(Accelerators, AltLetterGivesItsCommand)
{
    const KeyCase& c = GetParam();
    // Start away from every target, so each command shows its effect.
    CreateViewer(c.command == CmdPmPalette ? CmdMonoPalette : CmdPmPalette,
                 c.command == CmdRefreshSlow ? CmdRefreshFast : CmdRefreshSlow);
    ShowWithClientSize(200, 100);
    // Qt carries out shortcuts only in the active window, so a key sent earlier could be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(FrameWidget()));
    dispatched.clear();
    Qt::KeyboardModifiers modifiers = Qt::AltModifier;
    if (c.shift)
        modifiers |= Qt::ShiftModifier;
    QTest::keyClick(ClientWidget(), c.key, modifiers);
    ASSERT_TRUE(DispatchUntilSentinel());
    auto commands = Dispatched(WM_COMMAND, client);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(SHORT1FROMMP(commands[0].mp1), c.command);
    // Tells which of the two settings the command must have changed; the other one is not
    // compared.
    bool palette = c.command == CmdPmPalette || c.command == CmdMonoPalette || c.command == CmdTrueColor;
    EXPECT_EQ(palette ? viewerState.settings.paletteSetting.load()
                      : viewerState.settings.refreshSetting.load(),
              c.command);
    // The same Alt keys could also open a menu by its mnemonic. An open popup here would mean that
    // the menu bar had taken the key as well.
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

// Six letters, each in both cases and with and without Shift, give 24 entries, as many as the
// resource test expects in the accelerator table. All combinations are needed because Caps Lock
// can pair either case with either state of Shift.
INSTANTIATE_TEST_SUITE_P(
    Keys, Accelerators,
    ::testing::Values(KeyCase{'p', false, 258}, KeyCase{'m', false, 259}, KeyCase{'f', false, 301},
                      KeyCase{'n', false, 304}, KeyCase{'s', false, 308}, KeyCase{'P', false, 258},
                      KeyCase{'M', false, 259}, KeyCase{'F', false, 301}, KeyCase{'N', false, 304},
                      KeyCase{'S', false, 308}, KeyCase{'p', true, 258}, KeyCase{'m', true, 259},
                      KeyCase{'f', true, 301}, KeyCase{'n', true, 304}, KeyCase{'s', true, 308},
                      KeyCase{'P', true, 258}, KeyCase{'M', true, 259}, KeyCase{'F', true, 301},
                      KeyCase{'N', true, 304}, KeyCase{'S', true, 308}, KeyCase{'t', false, 260},
                      KeyCase{'T', false, 260}, KeyCase{'t', true, 260}, KeyCase{'T', true, 260}),
    [](const ::testing::TestParamInfo<KeyCase>& info) {
        // Test names may hold only letters, digits and underscores, so the "Alt+" form of PrintTo
        // cannot be used. Small letters lie above capitals in the character set, so 'p' gives
        // Alt_lower_p and 'P' gives Alt_upper_P.
        return std::string(info.param.shift ? "AltShift_" : "Alt_") +
               (info.param.key >= 'a' ? "lower_" : "upper_") + info.param.key;
    });

struct MnemonicCase {
    char key;
    const char* title;
};

void PrintTo(const MnemonicCase& c, std::ostream* out) { *out << "Alt+" << c.key; }

class Mnemonics : public ViewerWindowTest, public ::testing::WithParamInterface<MnemonicCase> {};

// The counterpart of the accelerators: these letters belong to the menu bar's titles, so they open
// a submenu, send no command and leave the settings alone.
TEST_P(Mnemonics, AltLetterOpensTheSubmenuAndSendsNoCommand)
{
    CreateViewer();
    ShowWithClientSize(200, 100);
    ASSERT_TRUE(QTest::qWaitForWindowActive(FrameWidget()));
    dispatched.clear();
    QTest::keyClick(ClientWidget(), GetParam().key, Qt::AltModifier);
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->title(), GetParam().title);
    // Closed before the loop runs, so that no open popup outlasts the test or takes part in what
    // is dispatched.
    popup->close();
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_TRUE(Dispatched(WM_COMMAND, client).empty());
    EXPECT_EQ(viewerState.settings.paletteSetting.load(), 258);
    EXPECT_EQ(viewerState.settings.refreshSetting.load(), 304);
}

INSTANTIATE_TEST_SUITE_P(Keys, Mnemonics,
                         ::testing::Values(MnemonicCase{'c', "&Color"}, MnemonicCase{'C', "&Color"},
                                           MnemonicCase{'r', "&Refresh"},
                                           MnemonicCase{'a', "&About"}));

// First sends messages that the window handles itself and expects none of them in the record, then
// one it does not know and expects it there unchanged.
TEST_F(ViewerWindowTest, OtherMessagesGoToTheDefaultProcedureHandledOnesNever)
{
    CreateViewer();
    ShowWithClientSize(120, 90);
    ReadBack();  // a paint
    // Sent directly, so the window procedure sees a size without the widget being resized.
    WinSendMsg(client, WM_SIZE, 0, MPFROM2SHORT(10, 10));
    WinSendMsg(client, WM_TIMER, 1, 0);
    EXPECT_EQ(WinSendMsg(client, WM_ERASEBACKGROUND, 0, 0), static_cast<MRESULT>(FALSE));
    // The record is not cleared in this test before this point, so a call made while the window
    // was shown or painted is reported too, each with its message number.
    for (const SeenMessage& call : DefaultProcedureCalls())
        ADD_FAILURE() << "message " << call.message << " reached the default procedure";

    ForgetDefaultProcedureCalls();
    constexpr ULONG Unhandled = 0x0100;
    // The two parameters differ, so swapped or dropped values would show in the checks below.
    EXPECT_EQ(WinSendMsg(client, Unhandled, 11, 22), 0u);
    auto calls = DefaultProcedureCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].window, client);
    EXPECT_EQ(calls[0].message, Unhandled);
    EXPECT_EQ(calls[0].mp1, 11u);
    EXPECT_EQ(calls[0].mp2, 22u);
}

// Follows the resources to what the user sees: the icon must offer both of its sizes, and the
// About item must be a widget action whose label holds the whole 100 by 50 picture.
TEST_F(ViewerWindowTest, FrameShowsTheIconAndTheAboutPicture)
{
    CreateViewer();
    QIcon icon = FrameWidget()->windowIcon();
    EXPECT_TRUE(icon.availableSizes().contains(QSize(32, 32)));
    EXPECT_TRUE(icon.availableSizes().contains(QSize(40, 40)));
    auto* bar = qobject_cast<QMenuBar*>(FrameWidget()->menuWidget());
    auto* picture = qobject_cast<QWidgetAction*>(bar->actions()[2]->menu()->actions()[0]);
    ASSERT_NE(picture, nullptr);
    auto* label = qobject_cast<QLabel*>(picture->defaultWidget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->pixmap().size(), QSize(100, 50));
}

// Checks the program's resource table directly, without a window. The icon is expected under two
// ids, 256 and 1, both pointing to the same object.
TEST(ResourceTable, HoldsEachResourceUnderItsIds)
{
    struct Wanted {
        ULONG type, id;
        const void* data;
    };
    const Wanted wanted[] = {
        {RT_POINTER, 256, &ViewerIcon},
        {RT_POINTER, 1, &ViewerIcon},
        {RT_BITMAP, 1, &AboutBitmap},
    };
    for (const Wanted& w : wanted) {
        // Counts through the whole table instead of stopping at the first match, so a missing
        // entry and a doubled one both fail.
        int found = 0;
        for (ULONG i = 0; i < ProgramResources.count; ++i)
            if (ProgramResources.entries[i].type == w.type && ProgramResources.entries[i].id == w.id) {
                ++found;
                EXPECT_EQ(ProgramResources.entries[i].data, w.data);
            }
        EXPECT_EQ(found, 1) << "type " << w.type << " id " << w.id;
    }
    // The menu and the accelerator table must both carry 256, the resource id with which the frame
    // is created.
    for (ULONG type : {RT_MENU, RT_ACCELTABLE}) {
        int found = 0;
        for (ULONG i = 0; i < ProgramResources.count; ++i)
            if (ProgramResources.entries[i].type == type && ProgramResources.entries[i].id == 256) {
                ++found;
                if (type == RT_ACCELTABLE) {
                    // The entry's data is an untyped pointer, so this cast is valid only after the
                    // type has been checked. 24 is six letters times two cases times two states of
                    // Shift.
                    EXPECT_EQ(static_cast<const ACCELTABLE*>(ProgramResources.entries[i].data)->count, 24u);
                }
            }
        EXPECT_EQ(found, 1) << "type " << type;
    }
}
