// Test window class, test resources and the window fixture.
#include "tests/platform/win_support.h"

#include <QCoreApplication>

// Shared by the tests and TestProcedure. The lock guards messages only; sizes and paints are
// atomic and the other fields are plain. picture is not owned: its buffer must outlive every paint
// that may read it.
TestWindowLog testLog;

namespace {

const MENUITEMRES colorItems[] = {
    {MIS_TEXT, 0, TestCmdPm, "~PM Palette  \tAlt+P", nullptr, 0},
    {MIS_TEXT, 0, TestCmdMono, "~Mono Palette\tAlt+M", nullptr, 0},
};
const MENUITEMRES refreshItems[] = {
    {MIS_TEXT, 0, TestCmdFast, "~Fast\tAlt+F", nullptr, 0},
    {MIS_TEXT, 0, TestCmdNormal, "~Normal\tAlt+N", nullptr, 0},
    {MIS_TEXT, 0, TestCmdSlow, "~Slow\tAlt+S", nullptr, 0},
};
// The text "#1" names bitmap resource 1, which resourceEntries supplies as aboutBitmap.
const MENUITEMRES aboutItems[] = {
    {MIS_BITMAP, 0, TestCmdAbout, "#1", nullptr, 0},
};
const MENUITEMRES barItems[] = {
    {MIS_TEXT | MIS_SUBMENU, 0, TestMenuColor, "~Color", colorItems, 2},
    {MIS_TEXT | MIS_SUBMENU, 0, TestMenuRefresh, "~Refresh", refreshItems, 3},
    {MIS_TEXT | MIS_SUBMENU, 0, TestMenuAbout, "~About", aboutItems, 1},
};
const MENURES testMenu = {850, barItems, 3};

constexpr USHORT AltChar = AF_CHAR | AF_ALT;
constexpr USHORT AltShiftChar = AF_CHAR | AF_ALT | AF_SHIFT;
// Five letters, each in both cases and with and without Shift, make 20 entries, so Caps Lock does
// not matter. The count in testAccelerators must follow any change here.
const ACCEL accelEntries[] = {
    {AltChar, 'p', TestCmdPm},       {AltChar, 'm', TestCmdMono},     {AltChar, 'f', TestCmdFast},
    {AltChar, 'n', TestCmdNormal},   {AltChar, 's', TestCmdSlow},     {AltChar, 'P', TestCmdPm},
    {AltChar, 'M', TestCmdMono},     {AltChar, 'F', TestCmdFast},     {AltChar, 'N', TestCmdNormal},
    {AltChar, 'S', TestCmdSlow},     {AltShiftChar, 'p', TestCmdPm},  {AltShiftChar, 'm', TestCmdMono},
    {AltShiftChar, 'f', TestCmdFast}, {AltShiftChar, 'n', TestCmdNormal},
    {AltShiftChar, 's', TestCmdSlow}, {AltShiftChar, 'P', TestCmdPm}, {AltShiftChar, 'M', TestCmdMono},
    {AltShiftChar, 'F', TestCmdFast}, {AltShiftChar, 'N', TestCmdNormal},
    {AltShiftChar, 'S', TestCmdSlow},
};
const ACCELTABLE testAccelerators = {850, accelEntries, 20};

// Icons of 32 and 40 pels: colour 1 everywhere, the left half transparent.
struct IconData {
    std::vector<BYTE> colorBits, andMask, xorMask;
};
IconData MakeIconData(int size)
{
    IconData data;
    // Rows are padded to 32 bits. For size 40 the 4-bit colours take 160 bits, or 20 bytes, and
    // the 1-bit masks take 40 bits, padded to 8 bytes.
    int colorStride = ((size * 4 + 31) / 32) * 4;
    int maskStride = ((size + 31) / 32) * 4;
    // Each byte holds two 4-bit pels, so 0x11 is colour 1 twice.
    data.colorBits.assign(static_cast<size_t>(colorStride * size), 0x11);
    data.andMask.assign(static_cast<size_t>(maskStride * size), 0);
    data.xorMask.assign(static_cast<size_t>(maskStride * size), 0);
    // The leftmost pel is the highest bit: x = 10 sets 0x20 in byte 1 of its row. An AND bit of 1
    // over an XOR bit of 0 leaves the screen as it is.
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size / 2; ++x)
            data.andMask[static_cast<size_t>(y * maskStride + x / 8)] |= static_cast<BYTE>(0x80 >> (x % 8));
    return data;
}
const RGB2 iconColors[16] = {{0, 0, 0, 0}, {0, 0, 255, 0}};
// iconImages keeps pointers into these vectors, so they must be defined before it and never
// resized.
IconData icon32 = MakeIconData(32);
IconData icon40 = MakeIconData(40);
const ICONIMAGERES iconImages[] = {
    {32, 32, 16, 16, iconColors, icon32.colorBits.data(), icon32.andMask.data(), icon32.xorMask.data()},
    {40, 40, 20, 20, iconColors, icon40.colorBits.data(), icon40.andMask.data(), icon40.xorMask.data()},
};
const POINTERRES testIcon = {iconImages, 2};

// A 100 x 50 bitmap file, 8 bits per pel, all pels palette entry 1.
std::vector<BYTE> MakeBitmapFile()
{
    // A width of 100 is a multiple of 4, so the rows need no padding. The file takes 14 + 40 +
    // 1024 + 5000 = 6078 bytes, with pels from offset 1078.
    const int width = 100, height = 50, palette = 256 * 4, pixels = width * height;
    std::vector<BYTE> file(14 + 40 + palette + pixels, 0);
    // Writes the low byte first, as the file format wants, whatever the byte order of the host.
    auto put32 = [&](size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            file[at + i] = static_cast<BYTE>(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<std::uint32_t>(file.size()));
    put32(10, 14 + 40 + palette);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    file[26] = 1;
    file[28] = 8;
    file[54 + 4 + 2] = 255;  // entry 1 red
    std::fill(file.begin() + 14 + 40 + palette, file.end(), 1);
    return file;
}
std::vector<BYTE> aboutFile = MakeBitmapFile();
const BITMAPRES aboutBitmap = {aboutFile.data(), static_cast<ULONG>(aboutFile.size())};

// The id 256 is the one CreateFrame passes to WinCreateStdWindow.
const RESOURCE resourceEntries[] = {
    {RT_MENU, 256, &testMenu},
    {RT_ACCELTABLE, 256, &testAccelerators},
    {RT_POINTER, 256, &testIcon},
    {RT_BITMAP, 1, &aboutBitmap},
};

// The test window procedure. Called by the platform on the window thread
// for every message of a test client; records it, sets up a presentation
// space and the first check marks at WM_CREATE and paints testLog.picture
// (or black) at WM_PAINT.
MRESULT TestProcedure(HWND window, ULONG message, MPARAM mp1, MPARAM mp2)
{
    {
        // The guard ends with this block. The cases below call into the window system, which may
        // send this window another message, and a std::mutex cannot be locked twice by one thread.
        std::lock_guard guard(testLog.lock);
        testLog.messages.push_back({window, message, mp1, mp2, std::this_thread::get_id()});
    }
    switch (message) {
    case WM_CREATE: {
        // The menu is a sibling of the client, so it is reached through the parent frame.
        HWND menu = WinWindowFromID(WinQueryWindow(window, QW_PARENT), FID_MENU);
        testLog.menuAtCreate = menu;
        testLog.checkAtCreate = static_cast<BOOL>(
            WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(TestCmdNormal, TRUE),
                       MPFROM2SHORT(MIA_CHECKED, MIA_CHECKED)));
        SIZEL page{0, 0};
        // GPIA_ASSOC ties the space to the client's device context. It is kept in the log, used
        // again for each WM_PAINT and destroyed at WM_DESTROY.
        testLog.space = GpiCreatePS(0, WinOpenWindowDC(window), &page,
                                    PU_PELS | GPIF_DEFAULT | GPIT_MICRO | GPIA_ASSOC);
        return 0;
    }
    case WM_DESTROY:
        GpiDestroyPS(testLog.space);
        return 0;
    case WM_SIZE:
        ++testLog.sizes;
        return 0;
    case WM_ERASEBACKGROUND:
        // FALSE asks for no default erase, so what the client shows comes from WM_PAINT.
        return FALSE;
    case WM_PAINT: {
        // The update rectangle is not asked for. The code draws the whole client and leaves it to
        // the space's clipping to keep the rest unchanged.
        HPS space = WinBeginPaint(window, testLog.space, nullptr);
        RECTL whole;
        WinQueryWindowRect(window, &whole);
        if (testLog.picture != nullptr) {
            auto* header = reinterpret_cast<const BITMAPINFOHEADER2*>(testLog.picture);
            // The rows begin at 64 + 256 * 4 = 1088, after header and palette, as MakePicture lays
            // them out.
            HBITMAP bitmap = GpiCreateBitmap(space, header, CBM_INIT, testLog.picture + 1088,
                                             reinterpret_cast<const BITMAPINFO2*>(testLog.picture));
            WinDrawBitmap(space, bitmap, nullptr, &whole, CLR_BACKGROUND, CLR_BACKGROUND, DBM_STRETCH);
            // PM does not delete a bitmap that is still set in a presentation space, so the space
            // is cleared first.
            GpiSetBitmap(space, 0);
            GpiDeleteBitmap(bitmap);
        } else {
            WinFillRect(space, &whole, CLR_BLACK);
        }
        WinEndPaint(space);
        // Counted after WinEndPaint, so a test waiting on paints sees a finished one.
        ++testLog.paints;
        return 0;
    }
    case WM_TEST_SENTINEL:
        return 0;
    default:
        return WinDefWindowProc(window, message, mp1, mp2);
    }
}

}  // namespace

const RESOURCETABLE ProgramResources = {resourceEntries, 4};

std::vector<RecordedMessage> RecordedOf(ULONG message)
{
    // Copies under the lock, in order of arrival, so back() is the latest. The result is empty if
    // the message never came.
    std::lock_guard guard(testLog.lock);
    std::vector<RecordedMessage> found;
    for (const RecordedMessage& m : testLog.messages)
        if (m.message == message)
            found.push_back(m);
    return found;
}

unsigned PaletteColor(int i)
{
    // Opaque, with red, green and blue from high to low: entry 9 is 63, 246, 27. Green differs for
    // every index from 0 to 255, so no two entries share a colour, and none is the black of an
    // empty client.
    return 0xFF000000u | (static_cast<unsigned>(i * 7 % 256) << 16) |
           (static_cast<unsigned>(255 - i) << 8) | static_cast<unsigned>(i * 3 % 256);
}

std::vector<BYTE> MakePicture(int width, int height, const std::vector<std::vector<BYTE>>& rows)
{
    int stride = (width + 3) / 4 * 4;
    std::vector<BYTE> buffer(1088 + static_cast<size_t>(stride * height), 0);
    BITMAPINFOHEADER2 header{};
    header.cbFix = 64;
    // The bitmap is as wide as the padded row: a picture 3 wide gives 4 columns, the last left at
    // entry 0.
    header.cx = static_cast<ULONG>(stride);
    header.cy = static_cast<ULONG>(height);
    header.cPlanes = 1;
    header.cBitCount = 8;
    std::memcpy(buffer.data(), &header, sizeof header);
    for (int i = 0; i < 256; ++i) {
        unsigned c = PaletteColor(i);
        // RGB2 starts with blue, the low byte of the colour.
        RGB2 entry{static_cast<BYTE>(c), static_cast<BYTE>(c >> 8), static_cast<BYTE>(c >> 16), 0};
        std::memcpy(buffer.data() + 64 + 4 * i, &entry, 4);
    }
    // Rows are stored bottom-up: with height 2, row 0 lands one stride after offset 1088. rows
    // needs at least height rows of width entries, as nothing checks the indexes.
    for (int y = 0; y < height; ++y) {
        BYTE* row = buffer.data() + 1088 + static_cast<size_t>(stride * (height - 1 - y));
        for (int x = 0; x < width; ++x)
            row[x] = rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
    }
    return buffer;
}

void WindowTest::SetUp()
{
    {
        std::lock_guard guard(testLog.lock);
        testLog.messages.clear();
    }
    testLog.menuAtCreate = 0;
    testLog.checkAtCreate = FALSE;
    testLog.sizes = 0;
    testLog.paints = 0;
    testLog.picture = nullptr;
    anchor = WinInitialize(0);
    queue = WinCreateMsgQueue(anchor, 0);
    // A failed assertion here skips the test body, but TearDown still runs.
    ASSERT_NE(anchor, 0u);
    ASSERT_NE(queue, 0u);
    ASSERT_TRUE(WinRegisterClass(anchor, "TestWin", TestProcedure, CS_SIZEREDRAW, 0));
}

void WindowTest::TearDown()
{
    // The frame goes first, while queue and anchor still exist, because its WM_DESTROY releases
    // testLog.space. It is 0 if the test made none.
    if (frame != 0)
        WinDestroyWindow(frame);
    WinDestroyMsgQueue(queue);
    WinTerminate(anchor);
}

void WindowTest::CreateFrame(bool resources)
{
    ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON |
                  FCF_TASKLIST;
    if (resources)
        flags |= FCF_MENU | FCF_ICON | FCF_ACCELTABLE;
    frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "TestWin", "", 0, 0, 256, &client);
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_NE(frame, 0u);
    ASSERT_NE(client, 0u);
}

void WindowTest::ShowWithClientSize(int width, int height)
{
    RECTL rectangle{20, 20, 20 + width, 20 + height};
    ASSERT_TRUE(WinCalcFrameRect(frame, &rectangle, FALSE));
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 5, 100, rectangle.xRight - rectangle.xLeft,
                                rectangle.yTop - rectangle.yBottom,
                                SWP_ACTIVATE | SWP_SHOW | SWP_MOVE | SWP_SIZE));
    // A single pass, so the first paint may still be due; tests that need it wait for it
    // themselves.
    QCoreApplication::processEvents();
}

bool WindowTest::DispatchUntilSentinel()
{
    // Messages already posted come out before the sentinel, so they have been dispatched when it
    // returns.
    WinPostMsg(client, WM_TEST_SENTINEL, 0, 0);
    QMSG message;
    while (WinGetMsg(anchor, &message, 0, 0, 0)) {
        // Dispatched before the comparison, so the sentinel is recorded in the log too.
        WinDispatchMsg(anchor, &message);
        if (message.msg == WM_TEST_SENTINEL)
            return true;
    }
    return false;
}
