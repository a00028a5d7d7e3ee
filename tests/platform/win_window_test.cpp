// Windows, the loop, messages, timer, menu marks, accelerators, mnemonics,
// WinIsWindow and message boxes.
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidgetAction>

#include "platform/win_state.h"
#include "tests/platform/win_support.h"

namespace {

// Exercises the window layer through its Win calls and compares two views of the outcome: the
// messages recorded for the client procedure and the Qt widgets behind the handles. A test first
// creates a frame, then posts messages or simulates input, runs the loop, and only then reads the
// record, because posted messages are not in it before they are dispatched. The loop runs until
// WM_QUIT in tests that write their own, or through DispatchUntilSentinel in the others.
// Value-parameterized suites run one body over a table of keys or box styles.
QAction* MenuAction(HWND frame, const QString& text)
{
    auto* main = qobject_cast<QMainWindow*>(WindowWidget(frame));
    // The search is recursive, so items inside submenus are found as well. The text must match
    // exactly, with the mnemonic's ampersand and the tab before the accelerator; otherwise the
    // result is null.
    for (QAction* action : main->menuBar()->findChildren<QAction*>())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Reduces the recorded WM_COMMAND messages to the ids in the low half of mp1, keeping their order
// and duplicates, so a test can compare what arrived with a plain list.
std::vector<USHORT> CommandsSeen()
{
    std::vector<USHORT> ids;
    for (const RecordedMessage& m : RecordedOf(WM_COMMAND))
        ids.push_back(SHORT1FROMMP(m.mp1));
    return ids;
}

}  // namespace

TEST_F(WindowTest, ClientGetsCreateAfterTheMenuExists)
{
    CreateFrame(true);
    std::vector<RecordedMessage> all;
    {
        // The log is copied under its lock, and the inner block ends the lock before the checks
        // below work on the copy.
        std::lock_guard guard(testLog.lock);
        all = testLog.messages;
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().message, WM_CREATE);
    EXPECT_EQ(all.front().window, client);
    // Checked apart from the comparison below: a missing menu gives 0 from WinWindowFromID, so two
    // zeros would compare equal there.
    EXPECT_NE(testLog.menuAtCreate, 0u);
    EXPECT_EQ(testLog.menuAtCreate, WinWindowFromID(frame, FID_MENU));
    EXPECT_TRUE(testLog.checkAtCreate);
    EXPECT_EQ(WinQueryWindow(client, QW_PARENT), frame);
    EXPECT_FALSE(WindowWidget(frame)->isVisible());  // created hidden
    EXPECT_EQ(WindowWidget(frame)->windowTitle(), QString());
}

TEST_F(WindowTest, HandlesHaveBit31)
{
    CreateFrame(true);
    // WinIsWindow also takes process ids. A valid pid_t is positive and leaves bit 31 clear, so
    // this bit keeps the two kinds of value apart.
    for (HWND window : {frame, client, WinWindowFromID(frame, FID_MENU)})
        EXPECT_NE(window & 0x80000000u, 0u) << std::hex << window;
}

TEST_F(WindowTest, WindowWithoutResourcesHasNoMenu)
{
    CreateFrame(false);
    EXPECT_EQ(WinWindowFromID(frame, FID_MENU), 0u);
}

TEST_F(WindowTest, DestroyingTheFrameSendsDestroyToTheClient)
{
    CreateFrame(true);
    // Looked up while the frame still lives, so that the old handle can be tested after the frame
    // has gone.
    HWND menu = WinWindowFromID(frame, FID_MENU);
    ASSERT_TRUE(WinDestroyWindow(frame));
    auto destroys = RecordedOf(WM_DESTROY);
    // Exactly one WM_DESTROY is recorded, and it is the client's, although only the frame was
    // destroyed by a call.
    ASSERT_EQ(destroys.size(), 1u);
    EXPECT_EQ(destroys[0].window, client);
    EXPECT_FALSE(WinIsWindow(anchor, frame));
    EXPECT_FALSE(WinIsWindow(anchor, client));
    EXPECT_FALSE(WinIsWindow(anchor, menu));
    EXPECT_FALSE(WinPostMsg(client, WM_TEST_SENTINEL, 0, 0));
    EXPECT_FALSE(WinDestroyWindow(frame));
    // The member must not go on holding the handle of a window that is already destroyed.
    frame = 0;
}

TEST_F(WindowTest, QuitEndsTheLoopAfterTheMessagesBeforeIt)
{
    CreateFrame(false);
    WinPostMsg(client, WM_COMMAND, MPFROM2SHORT(1, 0), 0);
    WinPostMsg(client, WM_QUIT, 0, 0);
    // Posted behind WM_QUIT: the loop takes command 1, then stops at WM_QUIT, so command 2 is
    // never dispatched and the id list holds 1 alone.
    WinPostMsg(client, WM_COMMAND, MPFROM2SHORT(2, 0), 0);
    QMSG message;
    int loops = 0;
    while (WinGetMsg(anchor, &message, 0, 0, 0)) {
        WinDispatchMsg(anchor, &message);
        ++loops;
    }
    // WinGetMsg fills in the message even when it returns FALSE, so WM_QUIT itself can be seen
    // here.
    EXPECT_EQ(message.msg, WM_QUIT);
    EXPECT_EQ(loops, 1);
    EXPECT_EQ(CommandsSeen(), std::vector<USHORT>{1});
}

TEST_F(WindowTest, CloseGoesToTheClientAndDefaultProcedurePostsQuit)
{
    CreateFrame(false);
    WindowWidget(frame)->close();  // the user's close button
    // Closing the widget is only a request: the frame survives it, and the client decides what
    // happens next.
    EXPECT_TRUE(WinIsWindow(anchor, frame));
    QMSG message;
    // The test posts no WM_QUIT itself. This loop ends only because handling WM_CLOSE leads to
    // one; without that it would wait forever.
    while (WinGetMsg(anchor, &message, 0, 0, 0))
        WinDispatchMsg(anchor, &message);
    auto closes = RecordedOf(WM_CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].window, client);
}

TEST_F(WindowTest, SizePostedToTheFrameReachesTheClientWithThatSize)
{
    CreateFrame(true);
    ShowWithClientSize(300, 200);
    // Dispatches what showing the window caused before the log is cleared, so the single WM_SIZE
    // counted below can only be the posted one.
    ASSERT_TRUE(DispatchUntilSentinel());
    {
        std::lock_guard guard(testLog.lock);
        testLog.messages.clear();
    }
    // The real size stays 300 x 200; the notification still arrives.
    ASSERT_TRUE(WinPostMsg(frame, WM_SIZE, MPFROM2SHORT(640, 480), MPFROM2SHORT(300, 200)));
    ASSERT_TRUE(DispatchUntilSentinel());
    auto sizes = RecordedOf(WM_SIZE);
    ASSERT_EQ(sizes.size(), 1u);
    // The message was posted to the frame but is recorded for the client, with both parameters
    // unchanged. The two pairs differ, so swapped parameters would be noticed.
    EXPECT_EQ(sizes[0].window, client);
    EXPECT_EQ(sizes[0].mp1, MPFROM2SHORT(640, 480));
    EXPECT_EQ(sizes[0].mp2, MPFROM2SHORT(300, 200));
}

TEST_F(WindowTest, PostFromAnotherThreadIsDispatchedOnTheWindowThread)
{
    CreateFrame(false);
    std::thread worker([this] {
        // The worker sets up its own anchor and queue before it posts to a window of the other
        // thread.
        HAB workerAnchor = WinInitialize(0);
        WinCreateMsgQueue(workerAnchor, 0);
        for (USHORT i = 1; i <= 50; ++i)
            WinPostMsg(client, WM_COMMAND, MPFROM2SHORT(i, 0), 0);
        // Posted last by the same thread, so the 50 commands come out of the queue before the loop
        // ends.
        WinPostMsg(client, WM_QUIT, 0, 0);
    });
    QMSG message;
    while (WinGetMsg(anchor, &message, 0, 0, 0))
        WinDispatchMsg(anchor, &message);
    // A std::thread that is still joinable when destroyed terminates the program, so the join must
    // come before the test returns.
    worker.join();
    auto commands = RecordedOf(WM_COMMAND);
    ASSERT_EQ(commands.size(), 50u);
    for (size_t i = 0; i < commands.size(); ++i) {
        // Ids start at 1 and indexes at 0: commands[0] must carry 1 and commands[49] must carry
        // 50, which proves the order as well as the count.
        EXPECT_EQ(SHORT1FROMMP(commands[i].mp1), i + 1);
        // The recorded thread is the one that ran the procedure, here the test's own thread and
        // not the worker that posted.
        EXPECT_EQ(commands[i].thread, std::this_thread::get_id());
    }
}

// Messages go to the window thread only: another thread's loop has nothing
// to wait for and ends at once, even while messages wait for the windows.
TEST_F(WindowTest, LoopOnAnotherThreadEndsAtOnce)
{
    CreateFrame(false);
    WinPostMsg(client, WM_COMMAND, MPFROM2SHORT(7, 0), 0);
    BOOL got = TRUE;
    QMSG seen{};
    std::thread worker([&] {
        HAB workerAnchor = WinInitialize(0);
        WinCreateMsgQueue(workerAnchor, 0);
        // Both outputs start with values the call must change: WM_CLOSE has to become WM_NULL, and
        // TRUE has to become FALSE. An untouched variable therefore fails the checks.
        seen.msg = WM_CLOSE;
        got = WinGetMsg(workerAnchor, &seen, 0, 0, 0);
    });
    worker.join();
    EXPECT_EQ(got, FALSE);
    EXPECT_EQ(seen.msg, WM_NULL);
    // Now the window's own thread runs its loop. Command 7 must still be waiting there, which
    // shows that the worker's call did not take it.
    WinPostMsg(client, WM_QUIT, 0, 0);
    QMSG message;
    while (WinGetMsg(anchor, &message, 0, 0, 0))
        WinDispatchMsg(anchor, &message);
    EXPECT_EQ(RecordedOf(WM_COMMAND).size(), 1u);
}

TEST_F(WindowTest, TimerTicksOnTheWindowThreadUntilStopped)
{
    CreateFrame(false);
    ASSERT_EQ(WinStartTimer(anchor, client, 1, 250), 1u);
    QMSG message;
    int ticks = 0;
    // The count is tested first, so after the second tick WinGetMsg is not called again and no
    // third tick can be dispatched. That makes the exact count of 2 below reliable.
    while (ticks < 2 && WinGetMsg(anchor, &message, 0, 0, 0)) {
        WinDispatchMsg(anchor, &message);
        if (message.msg == WM_TIMER)
            ++ticks;
    }
    auto timers = RecordedOf(WM_TIMER);
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers[0].window, client);
    EXPECT_EQ(timers[0].mp1, 1u);
    EXPECT_EQ(timers[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(WinStopTimer(anchor, client, 1));
    // The first call removed the timer, so stopping the same id again finds nothing and reports
    // FALSE.
    EXPECT_FALSE(WinStopTimer(anchor, client, 1));
}

TEST_F(WindowTest, CheckMarksFollowSetItemAttribute)
{
    CreateFrame(true);
    HWND menu = WinWindowFromID(frame, FID_MENU);
    QAction* pm = MenuAction(frame, "&PM Palette  \tAlt+P");
    QAction* normal = MenuAction(frame, "&Normal\tAlt+N");
    ASSERT_NE(pm, nullptr);
    ASSERT_NE(normal, nullptr);
    EXPECT_TRUE(normal->isChecked());  // marked at WM_CREATE
    EXPECT_FALSE(pm->isChecked());

    // The first parameter holds the item's id and whether to search submenus; the second holds the
    // mask of attributes to change and their new values. MIA_CHECKED with MIA_CHECKED sets the
    // mark, and MIA_CHECKED with 0 clears it.
    EXPECT_TRUE(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(TestCmdPm, TRUE),
                           MPFROM2SHORT(MIA_CHECKED, MIA_CHECKED)));
    EXPECT_TRUE(pm->isChecked());
    EXPECT_TRUE(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(TestCmdNormal, TRUE),
                           MPFROM2SHORT(MIA_CHECKED, 0)));
    EXPECT_FALSE(normal->isChecked());

    // Without the submenu search an item in a submenu is not found.
    EXPECT_FALSE(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(TestCmdPm, FALSE),
                            MPFROM2SHORT(MIA_CHECKED, 0)));
    EXPECT_TRUE(pm->isChecked());

    // Remembers the marks of all actions in the frame, because an unknown id such as 999 must not
    // only return FALSE but also leave each mark as it was.
    std::map<QAction*, bool> before;
    for (QAction* action : WindowWidget(frame)->findChildren<QAction*>())
        before[action] = action->isChecked();
    EXPECT_FALSE(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(999, TRUE),
                            MPFROM2SHORT(MIA_CHECKED, MIA_CHECKED)));
    for (auto [action, checked] : before)
        EXPECT_EQ(action->isChecked(), checked) << action->text().toStdString();
}

TEST_F(WindowTest, ChoosingAnItemSendsItsCommandAndKeepsItsMark)
{
    CreateFrame(true);
    QAction* normal = MenuAction(frame, "&Normal\tAlt+N");
    QAction* fast = MenuAction(frame, "&Fast\tAlt+F");
    // QAction::trigger() toggles a checkable action by itself. Normal starts marked and Fast
    // unmarked, so a toggle left in effect would show in the checks below; marks change only
    // through MM_SETITEMATTR.
    normal->trigger();
    fast->trigger();
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_EQ(CommandsSeen(), (std::vector<USHORT>{TestCmdNormal, TestCmdFast}));
    EXPECT_TRUE(normal->isChecked());
    EXPECT_FALSE(fast->isChecked());
}

TEST_F(WindowTest, MenuHasTheTemplatesItemsInOrder)
{
    CreateFrame(true);
    auto* main = qobject_cast<QMainWindow*>(WindowWidget(frame));
    QStringList bar;
    for (QAction* action : main->menuBar()->actions())
        bar << action->text();
    EXPECT_EQ(bar, (QStringList{"&Color", "&Refresh", "&About"}));
    QMenu* color = main->menuBar()->actions()[0]->menu();
    ASSERT_NE(color, nullptr);
    ASSERT_EQ(color->actions().size(), 2);
    EXPECT_EQ(color->actions()[1]->text(), "&Mono Palette\tAlt+M");
    QMenu* about = main->menuBar()->actions()[2]->menu();
    ASSERT_NE(about, nullptr);
    ASSERT_EQ(about->actions().size(), 1);
    // The bitmap item shows bitmap resource 1 at its own size.
    auto* picture = qobject_cast<QWidgetAction*>(about->actions()[0]);
    ASSERT_NE(picture, nullptr);
    // A bitmap item is a widget action whose default widget is a label with the picture, so the
    // test unwraps both layers to reach the pixmap.
    auto* label = qobject_cast<QLabel*>(picture->defaultWidget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->pixmap().size(), QSize(100, 50));
    EXPECT_EQ(label->pixmap().toImage().pixel(10, 10), 0xFFFF0000u);
}

TEST_F(WindowTest, IconHasEverySizeWithItsMaskApplied)
{
    CreateFrame(true);
    QIcon icon = WindowWidget(frame)->windowIcon();
    for (int size : {32, 40}) {
        // QIcon can scale a larger image down on request. With only the 40-pel image present,
        // asking for 32 would still give a 32-pel pixmap, so the stored sizes are checked first.
        ASSERT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
        QImage image = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0) << size;  // AND bit 1: transparent
        EXPECT_EQ(image.pixel(size - 2, size - 2), 0xFFFF0000u) << size;  // colour 1, red
    }
}

// One key press with its modifiers, and the command id that it must produce.
struct AcceleratorCase {
    char key;
    Qt::KeyboardModifiers modifiers;
    USHORT command;
};

class AcceleratorTest : public WindowTest, public ::testing::WithParamInterface<AcceleratorCase> {};

TEST_P(AcceleratorTest, AltLetterGivesTheCommandInEitherCaseAndShiftState)
{
    CreateFrame(true);
    ShowWithClientSize(300, 200);
    QWidget* widget = WindowWidget(client);
    // Shortcuts are matched only in the active window, so the key must not be sent before the
    // frame is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(WindowWidget(frame)));
    QTest::keyClick(widget, GetParam().key, GetParam().modifiers);
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_EQ(CommandsSeen(), std::vector<USHORT>{GetParam().command});
    // The key was used up by the accelerator, so it must not have opened a menu as a mnemonic too.
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_TRUE(RecordedOf(WM_CHAR).empty()) << "an accelerator's key is no character";
}

// The letter P runs through all four combinations of letter case and Shift; M and S check that
// other letters reach their own commands.
INSTANTIATE_TEST_SUITE_P(
    Keys, AcceleratorTest,
    ::testing::Values(AcceleratorCase{'p', Qt::AltModifier, TestCmdPm},
                      AcceleratorCase{'P', Qt::AltModifier, TestCmdPm},
                      AcceleratorCase{'p', Qt::AltModifier | Qt::ShiftModifier, TestCmdPm},
                      AcceleratorCase{'P', Qt::AltModifier | Qt::ShiftModifier, TestCmdPm},
                      AcceleratorCase{'m', Qt::AltModifier, TestCmdMono},
                      AcceleratorCase{'S', Qt::AltModifier | Qt::ShiftModifier, TestCmdSlow}));

// A letter pressed with Alt, and the title of the submenu it must open, ampersand included.
struct MnemonicCase {
    char key;
    const char* title;
};

class MnemonicTest : public WindowTest, public ::testing::WithParamInterface<MnemonicCase> {};

TEST_P(MnemonicTest, AltLetterOpensTheSubmenuAndSendsNoCommand)
{
    CreateFrame(true);
    ShowWithClientSize(300, 200);
    ASSERT_TRUE(QTest::qWaitForWindowActive(WindowWidget(frame)));
    QTest::keyClick(WindowWidget(client), GetParam().key, Qt::AltModifier);
    // The popup is looked up straight after the key, without running the loop: opening the submenu
    // does not depend on a dispatched message.
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->title(), GetParam().title);
    // Closed before the loop runs, so that no open menu stays the active popup while messages are
    // dispatched.
    popup->close();
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_TRUE(CommandsSeen().empty());
    EXPECT_TRUE(RecordedOf(WM_CHAR).empty()) << "a mnemonic's key is no character";
}

// Keys that no accelerator or mnemonic takes reach the client as posted
// WM_CHAR: flags, repeat count 1, the character and the virtual key.
struct CharCase {
    // Also becomes the last part of the test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    Qt::Key key;
    const char* text;  // what the keyboard types
    Qt::KeyboardModifiers modifiers;
    USHORT flags;
    // In each row either this or the virtual key is 0: KC_CHAR goes with a character,
    // KC_VIRTUALKEY with a virtual key.
    USHORT character;
    USHORT virtualKey;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes. It must stay in the same namespace as CharCase.
void PrintTo(const CharCase& c, std::ostream* out) { *out << c.name; }

class CharTest : public WindowTest, public ::testing::WithParamInterface<CharCase> {};

TEST_P(CharTest, KeyPressIsPostedToTheClientAsChar)
{
    const CharCase& c = GetParam();
    CreateFrame(true);
    ShowWithClientSize(300, 200);
    ASSERT_TRUE(QTest::qWaitForWindowActive(WindowWidget(frame)));
    // The text is passed explicitly, because for Ctrl+Q the keyboard's text is a control code that
    // differs from the expected character.
    QTest::sendKeyEvent(QTest::Press, WindowWidget(client), c.key, QString::fromUtf8(c.text),
                        c.modifiers);
    // The release is sent too, yet one WM_CHAR is expected below: only the press is posted.
    QTest::sendKeyEvent(QTest::Release, WindowWidget(client), c.key, QString::fromUtf8(c.text),
                        c.modifiers);
    // Posted, not sent: nothing has reached the procedure yet.
    EXPECT_TRUE(RecordedOf(WM_CHAR).empty());
    ASSERT_TRUE(DispatchUntilSentinel());
    auto chars = RecordedOf(WM_CHAR);
    ASSERT_EQ(chars.size(), 1u);
    EXPECT_EQ(chars[0].window, client);
    EXPECT_EQ(SHORT1FROMMP(chars[0].mp1), c.flags);
    EXPECT_EQ(SHORT2FROMMP(chars[0].mp1), 1u);
    EXPECT_EQ(SHORT1FROMMP(chars[0].mp2), c.character);
    EXPECT_EQ(SHORT2FROMMP(chars[0].mp2), c.virtualKey);
    EXPECT_TRUE(CommandsSeen().empty());
}

// Shift decides the letter's case even under Ctrl: Ctrl+Q gives 'q', Ctrl+Shift+W gives 'W'. The
// umlaut's UTF-8 bytes C3 A4 decode to U+00E4 and arrive as the single value 0xE4.
INSTANTIATE_TEST_SUITE_P(
    Keys, CharTest,
    ::testing::Values(
        CharCase{"Escape", Qt::Key_Escape, "\x1b", Qt::NoModifier, KC_VIRTUALKEY, 0, VK_ESC},
        CharCase{"ShiftEscape", Qt::Key_Escape, "\x1b", Qt::ShiftModifier,
                 KC_VIRTUALKEY | KC_SHIFT, 0, VK_ESC},
        CharCase{"F11", Qt::Key_F11, "", Qt::NoModifier, KC_VIRTUALKEY, 0, VK_F11},
        CharCase{"Q", Qt::Key_Q, "q", Qt::NoModifier, KC_CHAR, 'q', 0},
        CharCase{"ShiftQ", Qt::Key_Q, "Q", Qt::ShiftModifier, KC_CHAR | KC_SHIFT, 'Q', 0},
        // Qt's text for Ctrl+Q is the control code; the character is the letter.
        CharCase{"CtrlQ", Qt::Key_Q, "\x11", Qt::ControlModifier, KC_CHAR | KC_CTRL, 'q', 0},
        CharCase{"CtrlShiftW", Qt::Key_W, "\x17", Qt::ControlModifier | Qt::ShiftModifier,
                 KC_CHAR | KC_CTRL | KC_SHIFT, 'W', 0},
        // Alt+Q is neither an accelerator nor a mnemonic of the menu.
        CharCase{"AltQ", Qt::Key_Q, "q", Qt::AltModifier, KC_CHAR | KC_ALT, 'q', 0},
        CharCase{"Umlaut", Qt::Key_Adiaeresis, "\xc3\xa4", Qt::NoModifier, KC_CHAR, 0xE4, 0}),
    [](const ::testing::TestParamInfo<CharCase>& info) { return std::string(info.param.name); });

TEST_F(WindowTest, LoneModifierKeyPostsNothing)
{
    CreateFrame(true);
    ShowWithClientSize(300, 200);
    ASSERT_TRUE(QTest::qWaitForWindowActive(WindowWidget(frame)));
    // Shift alone is no character; it only shows up as KC_SHIFT in the message of another key.
    QTest::keyClick(WindowWidget(client), Qt::Key_Shift, Qt::ShiftModifier);
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_TRUE(RecordedOf(WM_CHAR).empty());
}

// Escape in an open submenu closes the submenu: the client gets no key.
TEST_F(WindowTest, EscapeInAnOpenSubmenuClosesOnlyTheSubmenu)
{
    CreateFrame(true);
    ShowWithClientSize(300, 200);
    ASSERT_TRUE(QTest::qWaitForWindowActive(WindowWidget(frame)));
    QTest::keyClick(WindowWidget(client), 'c', Qt::AltModifier);
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_NE(popup, nullptr);
    // Sent to the popup, which has the keyboard while it is open. The same key sent to the client
    // posts a WM_CHAR, so the empty record below shows that the menu kept it.
    QTest::keyClick(popup, Qt::Key_Escape);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    ASSERT_TRUE(DispatchUntilSentinel());
    EXPECT_TRUE(RecordedOf(WM_CHAR).empty());
    EXPECT_TRUE(CommandsSeen().empty());
}

// One letter for each of the three entries on the test menu's bar.
INSTANTIATE_TEST_SUITE_P(Keys, MnemonicTest,
                         ::testing::Values(MnemonicCase{'c', "&Color"}, MnemonicCase{'r', "&Refresh"},
                                           MnemonicCase{'a', "&About"}));

TEST_F(WindowTest, IsWindowKnowsWindowsAndProcesses)
{
    CreateFrame(false);
    EXPECT_FALSE(WinIsWindow(anchor, 0));
    EXPECT_TRUE(WinIsWindow(anchor, frame));
    EXPECT_TRUE(WinIsWindow(anchor, client));
    // A value without bit 31 is taken as a process id, and a running process counts as an existing
    // window.
    EXPECT_TRUE(WinIsWindow(anchor, static_cast<HWND>(getpid())));
    EXPECT_TRUE(WinIsWindow(anchor, static_cast<HWND>(getppid())));

    // The child leaves through _exit, so it runs none of the exit handlers or static destructors
    // copied from the test process.
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    // Ended but not yet reaped: gone all the same.
    siginfo_t info{};
    // WNOWAIT waits for the child's end but leaves it as a zombie. Its id still exists in the
    // process table, so a mere test for the id's existence would wrongly report it as running.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(WinIsWindow(anchor, static_cast<HWND>(ended)));
    // Reaps the child, so the second check covers an id that has left the process table.
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    EXPECT_FALSE(WinIsWindow(anchor, static_cast<HWND>(ended)));

    HWND destroyed = client;
    WinDestroyWindow(frame);
    EXPECT_FALSE(WinIsWindow(anchor, destroyed));
    frame = 0;
}

struct MessageBoxCase {
    ULONG style;
    QMessageBox::Icon icon;
};

class MessageBoxTest : public WindowTest, public ::testing::WithParamInterface<MessageBoxCase> {};

TEST_P(MessageBoxTest, ShowsTextCaptionAndIconUntilClosed)
{
    QString text, caption;
    // Starts as NoIcon, which no case expects, so a box that was never seen cannot pass.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // WinMessageBox blocks until the box is closed, so the closing must be queued beforehand. The
    // timer fires inside the box's own event loop, copies what is shown and accepts the box.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        caption = box->windowTitle();
        icon = box->icon();
        box->accept();
    });
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, 0, "3 errors in JPEG-File", "Orvik-View: Warning", 0,
                            MB_OK | MB_MOVEABLE | GetParam().style),
              MBID_OK);
    EXPECT_EQ(text, "3 errors in JPEG-File");
    EXPECT_EQ(caption, "Orvik-View: Warning");
    EXPECT_EQ(icon, GetParam().icon);
}

INSTANTIATE_TEST_SUITE_P(Styles, MessageBoxTest,
                         ::testing::Values(MessageBoxCase{MB_WARNING, QMessageBox::Warning},
                                           MessageBoxCase{MB_ERROR, QMessageBox::Critical}));

TEST_F(WindowTest, MessageBoxFromAnotherThreadShowsOnTheWindowThread)
{
    // The worker shows its box at an unknown moment, so a repeating timer looks for it instead of
    // a single shot. Ticks before the box is up find no modal widget and do nothing.
    CreateFrame(false);
    // Closes the box once it is up, on this thread.
    QTimer closer;
    // Stays the default id, which equals no running thread, unless the box was found.
    std::thread::id boxThread;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxThread = std::this_thread::get_id();
            box->accept();
        }
    });
    closer.start(0);
    ULONG result = 0;
    std::thread worker([&] {
        HAB workerAnchor = WinInitialize(0);
        WinCreateMsgQueue(workerAnchor, 0);
        // Blocks the worker until the box is closed; WM_QUIT follows only then, so the window
        // thread's loop lasts as long as it is needed.
        result = WinMessageBox(HWND_DESKTOP, 0, "bad", "Orvik-View: Error", 0,
                               MB_OK | MB_MOVEABLE | MB_ERROR);
        WinPostMsg(client, WM_QUIT, 0, 0);
    });
    QMSG message;
    while (WinGetMsg(anchor, &message, 0, 0, 0))
        WinDispatchMsg(anchor, &message);
    // The join comes after the loop, since the box needs this thread's loop to appear and close.
    // It also makes the worker's write to result visible here.
    worker.join();
    EXPECT_EQ(result, MBID_OK);
    EXPECT_EQ(boxThread, std::this_thread::get_id());
}
