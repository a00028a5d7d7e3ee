// The viewer as a Wayland client: the real orvik-view with no X server to
// reach (DISPLAY unset), under a weston of the test's own, pictures sent
// with the real orvik-send. What the test sees is what the compositor lets
// it see: weston's protocol log (the titles a client gives its windows, and
// where the keyboard goes), its screenshooter (the screen as PNG), and the
// viewer's exit code, standard error and stored settings.
//
// Weston runs headless (no screen, pixman drawing in memory), 1024x768 like
// the tests' X servers; for keys it runs as an X client on the fixture's
// Xvfb instead, its output one window there, and the keys are pressed into
// that window. A weston that is installed but does not come up skips the
// test with weston's own words; a weston that is not installed fails it
// (scripts/setup installs it).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QImage>

#include "tests/e2e/e2e_support.h"

namespace {

using Record = std::vector<std::uint8_t>;

const Record DefaultRecord{0x02, 0x01, 0x30, 0x01};
const Record GreyRecord{0x03, 0x01, 0x30, 0x01};

constexpr char SocketName[] = "wayland-0";

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// True when something takes connections on the Unix socket at path.
bool SocketAnswers(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    bool answers =
        connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(descriptor);
    return answers;
}

// What a client asked of the compositor, from weston's protocol log: lines
// such as
//   [...][proto] client 0x55e0 rq xdg_toplevel@15.set_title("Waiting for JPEG")
//   [...][proto] client 0x55e0 ev wl_keyboard@7.enter(18, wl_surface@16, array)
class ProtocolLog {
public:
    explicit ProtocolLog(std::string path) : path_(std::move(path)) {}

    // The last title given to a window, and the client that gave it; ""
    // before any.
    std::string LastTitle()
    {
        const std::string& log = Text();
        static const std::string call = ".set_title(\"";
        std::size_t at = log.rfind(call);
        if (at == std::string::npos)
            return "";
        std::size_t start = at + call.size();
        std::size_t end = log.find("\")\n", start);
        if (end == std::string::npos)
            return "";
        std::size_t line = log.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        std::size_t client = log.find("client ", line);
        if (client != std::string::npos && client < at)
            titleClient_ = log.substr(client, log.find(' ', client + 7) - client);
        return log.substr(start, end - start);
    }
    // How often text stands in the log so far.
    std::size_t Count(const std::string& text)
    {
        const std::string& log = Text();
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    // True while the client that gave the last title has the keyboard: its
    // last keyboard enter has had no leave since.
    bool TitledClientHasKeyboard()
    {
        if (LastTitle().empty() || titleClient_.empty())
            return false;
        const std::string& log = Text();
        bool has = false;
        for (std::size_t at = log.find(titleClient_ + " ev wl_keyboard@"); at != std::string::npos;
             at = log.find(titleClient_ + " ev wl_keyboard@", at + 1)) {
            std::size_t end = log.find('\n', at);
            std::string line = log.substr(at, end - at);
            if (line.find(".enter(") != std::string::npos)
                has = true;
            else if (line.find(".leave(") != std::string::npos)
                has = false;
        }
        return has;
    }

private:
    // The log so far; read on from where the last call stopped.
    const std::string& Text()
    {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(text_.size()));
        text_.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return text_;
    }

    std::string path_;
    std::string text_;
    std::string titleClient_;
};

class OnWayland : public EndToEnd {
protected:
    void TearDown() override
    {
        if (compositor != nullptr) {
            compositor->Signal(SIGTERM);
            compositor->Wait();
            compositor.reset();
        }
        EndToEnd::TearDown();
    }

    // Starts weston, headless or as an X client on the fixture's X server,
    // and waits until its socket takes clients. Skips the test when weston
    // ends or stays silent instead.
    void StartCompositor(bool onX = false)
    {
        std::string weston = FindOnPath("weston");
        ASSERT_FALSE(weston.empty()) << "weston is not installed (scripts/setup installs it)";
        std::vector<std::string> args{
            onX ? "--backend=x11-backend.so" : "--backend=headless-backend.so", "--use-pixman",
            "--width=1024", "--height=768", std::string("--socket=") + SocketName, "--no-config",
            "--idle-time=0",
            // The protocol log shows what the viewer asked; the debug
            // protocol lets any client take screenshots.
            "--debug", "--logger-scopes=log,proto", "--log=" + testDir + "/weston.log"};
        logPath = testDir + "/weston.log";
        compositor = std::make_unique<ChildProcess>();
        std::vector<std::string> environment =
            onX ? ChildEnvironment({"WAYLAND_DISPLAY"})
                : ChildEnvironment({"DISPLAY", "WAYLAND_DISPLAY"});
        ASSERT_TRUE(compositor->Start(weston, args, environment)) << weston;
        std::string socketPath = runtimeDir + "/" + SocketName;
        bool answered =
            PollUntil([&] { return SocketAnswers(socketPath) || !compositor->Running(); });
        if (!answered || !compositor->Running())
            GTEST_SKIP() << "weston cannot start here: " << compositor->ErrorText()
                         << ReadWhole(logPath);
        log = std::make_unique<ProtocolLog>(logPath);
    }

    // The viewer's environment: the compositor's display, no X display, and
    // no platform named, so the viewer chooses for itself.
    std::vector<std::string> WaylandEnvironment(bool withX = false)
    {
        std::vector<std::string> changes{"QT_QPA_PLATFORM", "XDG_SESSION_TYPE",
                                         std::string("WAYLAND_DISPLAY=") + SocketName};
        if (!withX)
            changes.emplace_back("DISPLAY");
        std::vector<std::string> environment = ChildEnvironment(changes);
        // Qt unloads its plugins at exit, before LeakSanitizer looks: the
        // leaks of Qt's Wayland platform (tests/lsan.supp) are known by the
        // libraries deeper in their stacks, which only a whole stack shows.
        for (std::string& entry : environment)
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
                entry += ":fast_unwind_on_malloc=0";
        return environment;
    }

    // Starts orvik-view and waits until its window has its first title and
    // its queue takes senders.
    std::unique_ptr<ChildProcess> StartWaylandViewer(bool withX = false)
    {
        auto viewer = std::make_unique<ChildProcess>();
        EXPECT_TRUE(viewer->Start(ViewerBinary(), {}, WaylandEnvironment(withX)));
        EXPECT_TRUE(PollUntil([&] {
            return (log->LastTitle() == "Waiting for JPEG" && QueueAccepts()) || !viewer->Running();
        })) << log->LastTitle();
        EXPECT_TRUE(viewer->Running()) << viewer->ErrorText();
        return viewer;
    }

    bool WaitForWaylandTitle(const std::string& title)
    {
        return PollUntil([&] {
            lastTitle = log->LastTitle();
            return lastTitle == title;
        });
    }

    // The screen as weston's screenshooter takes it; a null image when it
    // could not be taken.
    QImage Screenshot()
    {
        std::string folder = testDir + "/shot";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        ChildProcess shooter;
        if (!shooter.Start("/bin/sh", {"-c", "cd \"$0\" && exec weston-screenshooter", folder},
                           WaylandEnvironment()) ||
            shooter.Wait() != 0)
            return {};
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            return QImage(QString::fromStdString(entry.path().string()))
                .convertToFormat(QImage::Format_RGB32);
        return {};
    }

    // Waits until the screen shows the reference bitmap at 100 %, pel for
    // pel, wherever the compositor put the window.
    bool WaitForPictureOnScreen(const ReferenceBitmap& reference)
    {
        std::vector<std::uint32_t> expected;
        for (int y = 0; y < reference.height; ++y)
            for (int x = 0; x < reference.rowStride; ++x) {
                std::size_t row = static_cast<std::size_t>(reference.height - 1 - y);
                std::uint8_t index =
                    reference.pixels[row * static_cast<std::size_t>(reference.rowStride) +
                                     static_cast<std::size_t>(x)];
                const std::uint8_t* entry = &reference.palette[std::size_t{index} * 4];
                expected.push_back(0xFF000000u | std::uint32_t{entry[2]} << 16 |
                                   std::uint32_t{entry[1]} << 8 | entry[0]);
            }
        return PollUntil(
            [&] { return Shows(Screenshot(), expected, reference.rowStride, reference.height); });
    }

    // Whether the picture (width x height pels, rows top first) lies
    // somewhere on the screen.
    static bool Shows(const QImage& screen,
                      const std::vector<std::uint32_t>& picture,
                      int width,
                      int height)
    {
        std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
        for (int top = 0; top + height <= screen.height(); ++top) {
            const auto* line = reinterpret_cast<const std::uint32_t*>(screen.constScanLine(top));
            for (int left = 0; left + width <= screen.width(); ++left) {
                if (std::memcmp(line + left, picture.data(), rowBytes) != 0)
                    continue;
                bool all = true;
                for (int y = 1; y < height && all; ++y)
                    all =
                        std::memcmp(
                            reinterpret_cast<const std::uint32_t*>(screen.constScanLine(top + y)) +
                                left,
                            picture.data() +
                                static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
                            rowBytes) == 0;
                if (all)
                    return true;
            }
        }
        return false;
    }

    // Ended with 0 and nothing at all on standard error: no warning of Qt's
    // or the compositor's, no sanitizer report.
    static void ExpectSilentEnd(ChildProcess& viewer, int expectedCode = 0)
    {
        std::optional<int> code = viewer.Wait();
        ASSERT_TRUE(code.has_value()) << "the viewer did not end";
        EXPECT_EQ(*code, expectedCode);
        EXPECT_EQ(viewer.ErrorText(), "");
    }

    std::unique_ptr<ChildProcess> compositor;
    std::unique_ptr<ProtocolLog> log;
    std::string logPath;
};

// The waiting window and two pictures, one at its size and one halved to fit
// the compositor's screen; SIGTERM ends the viewer with 0, the defaults
// stored and not a line on stderr.
TEST_F(OnWayland, ShowsPicturesAsAWaylandClient)
{
    StartCompositor();
    if (IsSkipped() || HasFatalFailure())
        return;
    auto viewer = StartWaylandViewer();

    Bytes jpeg = MakeJpeg(JpegKind::Colour, 203, 150);
    EXPECT_EQ(Send({WriteFile("sunset.jpg", jpeg)}), 0);
    EXPECT_TRUE(WaitForWaylandTitle("SUNSET.JPG 204x150x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPictureOnScreen(RunDjpeg(jpeg, false)))
        << "the picture is not on the screen";

    EXPECT_EQ(Send({WriteFile("Big.Jpg", MakeJpeg(JpegKind::Colour, 1024, 768))}), 0);
    EXPECT_TRUE(WaitForWaylandTitle("BIG.JPG 1024x768x256 (50%)")) << lastTitle;

    viewer->Signal(SIGTERM);
    ExpectSilentEnd(*viewer);
    EXPECT_EQ(StoredSettings(), DefaultRecord);
}

// The stored grey palette, and the end of the process that the sender
// names, work as on X: grey pictures, then the viewer closes by itself.
TEST_F(OnWayland, StoredGreyAndClosesWhenTheSendersProcessEnds)
{
    StartCompositor();
    if (IsSkipped() || HasFatalFailure())
        return;
    StoreSettings(GreyRecord);
    ChildProcess terminal;
    ASSERT_TRUE(terminal.Start("/bin/sleep", {"600"}, ChildEnvironment()));
    auto viewer = StartWaylandViewer();

    Bytes jpeg = MakeJpeg(JpegKind::Colour, 120, 90);
    EXPECT_EQ(Send({"--window-pid", std::to_string(terminal.Pid()), WriteFile("grey.jpg", jpeg)}),
              0);
    EXPECT_TRUE(WaitForWaylandTitle("GREY.JPG 120x90x256 (100%)")) << lastTitle;
    EXPECT_TRUE(WaitForPictureOnScreen(RunDjpeg(jpeg, true)))
        << "the grey picture is not on the screen";
    EXPECT_TRUE(viewer->Running());

    terminal.Signal(SIGKILL);
    EXPECT_EQ(terminal.Wait(), 1000 + SIGKILL);
    ExpectSilentEnd(*viewer);
    EXPECT_EQ(StoredSettings(), GreyRecord);
}

// With an X server there too (a Wayland desktop with XWayland), the viewer
// is a Wayland client all the same: its title reaches the compositor, no
// window of it appears on X, and nothing goes to stderr.
TEST_F(OnWayland, PrefersWaylandWhenXIsThereToo)
{
    StartCompositor();
    if (IsSkipped() || HasFatalFailure())
        return;
    auto viewer = StartWaylandViewer(true);
    EXPECT_EQ(Send({WriteFile("both.jpg", MakeJpeg(JpegKind::Colour, 64, 48))}), 0);
    EXPECT_TRUE(WaitForWaylandTitle("BOTH.JPG 64x48x256 (100%)")) << lastTitle;
    EXPECT_EQ(x->FindTopLevel(viewer->Pid()), 0u);

    viewer->Signal(SIGTERM);
    ExpectSilentEnd(*viewer);
}

// Keys reach the viewer through the compositor: a menu opened and closed
// again, the grey palette and the slow refresh chosen, and q closing the
// viewer, which stores both choices.
TEST_F(OnWayland, KeysThroughTheCompositor)
{
    StartCompositor(true);
    if (IsSkipped() || HasFatalFailure())
        return;
    XWindowId output = 0;
    ASSERT_TRUE(PollUntil([&] {
        output = x->FindTopLevelNamed("Weston Compositor - screen0");
        return output != 0;
    }));
    // The output window takes the X keyboard before the viewer shows: the
    // compositor, which hands its keyboard to the window it shows, sees no
    // focus change of its own window after that.
    x->PressKeys(output, {});
    auto viewer = StartWaylandViewer();
    EXPECT_EQ(Send({WriteFile("keys.jpg", MakeJpeg(JpegKind::Colour, 80, 60))}), 0);
    EXPECT_TRUE(WaitForWaylandTitle("KEYS.JPG 80x60x256 (100%)")) << lastTitle;
    // The compositor gives the keyboard to a window it shows.
    ASSERT_TRUE(PollUntil([&] { return log->TitledClientHasKeyboard(); }));

    // The Alt keys choose, each choice stored before the next key goes. The
    // menu answers Alt+C with its popup (weston may dismiss a popup it did
    // not see grabbed at once, so only its showing is checked). One Escape
    // then leaves the menu, and q, or that Escape, ends the viewer.
    x->PressKeys(output, {"Alt_L", "m"});
    ASSERT_TRUE(PollUntil([&] { return StoredSettings() == Record({0x03, 0x01, 0x30, 0x01}); }));
    x->PressKeys(output, {"Alt_L", "s"});
    ASSERT_TRUE(PollUntil([&] { return StoredSettings() == Record({0x03, 0x01, 0x34, 0x01}); }));
    std::size_t popups = log->Count(".get_popup(");
    x->PressKeys(output, {"Alt_L", "c"});
    ASSERT_TRUE(PollUntil([&] { return log->Count(".get_popup(") > popups; })) << "no menu";
    x->PressKeys(output, {"Escape"});
    x->PressKeys(output, {"q"});
    ExpectSilentEnd(*viewer);
    EXPECT_EQ(StoredSettings(), Record({0x03, 0x01, 0x34, 0x01}));
}

// A compositor that goes away ends the viewer with 1, as a lost X display
// does, with Qt's one line about it.
TEST_F(OnWayland, LostCompositorEndsWithCode1)
{
    StartCompositor();
    if (IsSkipped() || HasFatalFailure())
        return;
    auto viewer = StartWaylandViewer();
    compositor->Signal(SIGKILL);
    compositor->Wait();
    std::optional<int> code = viewer->Wait();
    ASSERT_TRUE(code.has_value()) << "the viewer did not end";
    EXPECT_EQ(*code, 1);
    // Qt's threads that find the connection broken each say so; Mesa's EGL,
    // if Qt was starting it for the window's decoration just then, fails on
    // the broken connection and Qt says that too.
    std::string errors = viewer->ErrorText();
    EXPECT_FALSE(errors.empty());
    for (const std::string& line : Lines(errors))
        EXPECT_TRUE(line == "The Wayland connection broke. Did the Wayland compositor die?" ||
                    line.rfind("qt.qpa.wayland: Failed to initialize EGL display", 0) == 0)
            << errors;
}

using WaylandAbsent = EndToEnd;

// A session that names a Wayland display where no compositor answers (a
// stale WAYLAND_DISPLAY) runs on X without a word about Wayland.
TEST_F(WaylandAbsent, StaleWaylandDisplayRunsOnXSilently)
{
    auto viewer = std::make_unique<ViewerRun>();
    ASSERT_TRUE(viewer->process.Start(
        ViewerBinary(), {}, ChildEnvironment({"QT_QPA_PLATFORM", "WAYLAND_DISPLAY=nothing-here"})));
    ASSERT_TRUE(PollUntil([&] {
        viewer->window = x->FindTopLevel(viewer->process.Pid());
        return viewer->window != 0 || !viewer->process.Running();
    })) << viewer->process.ErrorText();
    ASSERT_NE(viewer->window, 0u) << viewer->process.ErrorText();
    EXPECT_TRUE(WaitForTitle(*viewer, "Waiting for JPEG")) << lastTitle;
    x->RequestClose(viewer->window);
    std::optional<int> code = viewer->process.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(viewer->process.ErrorText(), "");
}

}  // namespace
