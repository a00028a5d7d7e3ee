// Test support for the end-to-end tests: child processes, the X server and
// the fixture's helpers.
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/pm.h"
#include "platform/transfer_protocol.h"
#include "viewer/settings.h"

// Runs real programs as child processes and compares what they show and return with what a test
// expects. A child is spawned with an explicit environment, a thread drains its standard error
// through a pipe, and waitpid collects its status once. The fixture builds on that: SetUp makes
// folders and starts the X server, the start helpers launch programs into that environment, and
// the Wait helpers poll titles or pixels until they match. The order matters: the folders and the
// display must exist before a child environment is built, and TearDown stops the server before
// deleting the folders.
extern char** environ;

namespace {

// With the 60 s StateBound this allows at most about 12,000 checks, so a condition polled here
// should be cheap and free of lasting effects.
constexpr auto PollStep = std::chrono::milliseconds(5);

// Builds the null-terminated pointer array that the spawn calls take. The pointers lead into the
// strings' own buffers, so the vector passed in must outlive the result and must not be changed
// while it is in use.
std::vector<char*> CStrings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

bool QueueAccepts()
{
    std::string name = TransferQueueName();
    PID owner = 0;
    HQUEUE queue = NULLHANDLE;
    // Any failure to open counts as "not yet", so callers can poll this while the viewer is still
    // starting.
    if (DosOpenQueue(&owner, &queue, name.c_str()) != NO_ERROR)
        return false;
    DosCloseQueue(queue);
    return true;
}

const std::string& ViewerBinary()
{
    static const std::string path = ORVIK_BINARY_DIR "/orvik-view";
    return path;
}

const std::string& SenderBinary()
{
    static const std::string path = ORVIK_BINARY_DIR "/orvik-send";
    return path;
}

// Needed for programs handed to ChildProcess::Start, which takes a path and does no search of its
// own.
std::string FindOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    // The <= lets the piece after the last colon be looked at; once end is folders.size(), start
    // becomes size + 1 and the loop stops.
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string candidate = folders.substr(start, end - start) + "/" + program;
        // Empty entries are skipped: in "/usr/bin::/bin" the second piece has end == start, so "/"
        // + program is not tried.
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// The condition is tested before the clock, so a state already reached returns without sleeping,
// and one last check follows the final sleep. The bound is looked at between calls: a done() that
// blocks is not interrupted.
bool PollUntil(const std::function<bool()>& done)
{
    auto bound = std::chrono::steady_clock::now() + StateBound;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > bound)
            return false;
        std::this_thread::sleep_for(PollStep);
    }
}

// The order matters. Killing and reaping the child closes its end of the pipe, which lets the
// reader see end of file and finish; only then can join return. The descriptor is closed last,
// because the reader uses it until it ends and its number could otherwise be reused under it.
ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        Reap(true);
    }
    if (errorReader_.joinable())
        errorReader_.join();
    if (errorPipe_ >= 0)
        close(errorPipe_);
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, bool newSession,
                         int input)
{
    int errorPipe[2];
    // Close-on-exec keeps both pipe ends out of this and other children. The copy that dup2 makes
    // on descriptor 2 doesn't inherit the flag, so the child keeps its standard error.
    if (pipe2(errorPipe, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
    // The test may have SIGTERM or SIGINT blocked or ignored; the child
    // starts with the defaults, as from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                             POSIX_SPAWN_SETSIGDEF |
                                                             (newSession ? POSIX_SPAWN_SETSID : 0)));
    // The program's path is also argv[0]; args holds only what follows it.
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = environment;
    std::vector<char*> argv = CStrings(argvStrings);
    std::vector<char*> envp = CStrings(envStrings);
    // posix_spawn returns the error number itself instead of setting errno, and uses the path as
    // given, without consulting PATH.
    int failed = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(),
                             envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its copy of the write end, or the reader would never see end of file
    // and join would hang.
    close(errorPipe[1]);
    if (failed != 0) {
        close(errorPipe[0]);
        // A failed spawn leaves the pid unspecified. Resetting it makes the pid_ > 0 guards in the
        // other methods skip the process.
        pid_ = -1;
        return false;
    }
    errorPipe_ = errorPipe[0];
    errorText_ = std::make_shared<std::string>();
    errorLock_ = std::make_shared<std::mutex>();
    // The thread captures copies of the descriptor and the shared pointers, not this. It drains
    // the pipe all the time, so a child that writes a lot isn't blocked by a full pipe.
    errorReader_ = std::thread([fd = errorPipe_, text = errorText_, lock = errorLock_] {
        char chunk[4096];
        for (;;) {
            ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            // Locked for the append alone: a lock held across read would make ErrorText wait until
            // the child writes again.
            std::lock_guard<std::mutex> hold(*lock);
            text->append(chunk, static_cast<std::size_t>(got));
        }
    });
    return true;
}

// Collects the exit status at most once. After a successful waitpid the system may give the pid to
// another process, so ended_ keeps later calls from waiting for it or signalling it. Without
// block, waitpid returns 0 for a live child, and the result is false.
bool ChildProcess::Reap(bool block)
{
    if (ended_)
        return true;
    for (;;) {
        pid_t got = waitpid(pid_, &status_, block ? 0 : WNOHANG);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == pid_)
            ended_ = true;
        return ended_;
    }
}

// Not a pure query: when the child has ended, this call reaps it and stores its status.
bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

std::optional<int> ChildProcess::Wait()
{
    if (pid_ <= 0)
        return std::nullopt;
    if (!PollUntil([this] { return Reap(false); }))
        return std::nullopt;
    // Joining here is what makes ErrorText complete: the reader has then read up to end of file.
    if (errorReader_.joinable())
        errorReader_.join();
    // Exit codes lie in 0 to 255, so the two cases can't collide: exit(3) gives 3, death by
    // SIGKILL (9) gives 1009.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 1000 + WTERMSIG(status_);
}

std::string ChildProcess::ErrorText()
{
    // The lock exists only after a successful Start; before that there is no text to return.
    if (!errorLock_)
        return {};
    std::lock_guard<std::mutex> hold(*errorLock_);
    return *errorText_;
}

void ChildProcess::Signal(int signal)
{
    // Until it is reaped, an ended child still holds its pid, so the signal can't reach an
    // unrelated process.
    if (pid_ > 0 && !ended_)
        kill(pid_, signal);
}

// Returns only when the server has reported its display or has ended. On failure display_ stays
// empty, which is what SetUp tests for.
XServer::XServer()
{
    int displayPipe[2];
    if (pipe2(displayPipe, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptor 3 is the number given to -displayfd below; the two must stay equal.
    posix_spawn_file_actions_adddup2(&actions, displayPipe[1], 3);
    // -noreset keeps the server from resetting when its last client disconnects, for instance
    // between two probes of a test.
    std::vector<std::string> args{"Xvfb",   "-displayfd", "3",         "-screen", "0",
                                  "1024x768x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv = CStrings(args);
    int failed = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the write end open here, the read below would wait forever if the server ended without
    // writing a number.
    close(displayPipe[1]);
    if (failed != 0) {
        pid_ = -1;
        close(displayPipe[0]);
        return;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    char c = 0;
    for (;;) {
        ssize_t got = read(displayPipe[0], &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // The newline ends the number: "99\n" becomes ":99". End of file or an error ends the loop
        // too, with whatever was read so far.
        if (got <= 0 || c == '\n')
            break;
        number.push_back(c);
    }
    close(displayPipe[0]);
    if (!number.empty())
        display_ = ":" + number;
}

XServer::~XServer() { Stop(); }

// Waits until the server is gone, so its clients have lost the display when this returns. Clearing
// pid_ makes a second call harmless, including the one from the destructor after a test has
// stopped the server itself.
void XServer::Stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

void EndToEnd::SetUp()
{
    testDir = MakeTempDir();
    runtimeDir = testDir + "/runtime";
    configDir = testDir + "/config";
    // ASSERT leaves SetUp at once, so later members may still be null when TearDown runs.
    ASSERT_EQ(mkdir(runtimeDir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(configDir.c_str(), 0700), 0);
    // The test reads and writes the viewer's profile through the platform,
    // which looks the path up in the environment at each call.
    setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    server = std::make_unique<XServer>();
    ASSERT_FALSE(server->Display().empty()) << "Xvfb did not start";
    x = std::make_unique<XClient>(server->Display());
    ASSERT_TRUE(x->Connected()) << "no connection to " << server->Display();
}

void EndToEnd::TearDown()
{
    x.reset();
    server.reset();
    std::error_code ignored;
    // The error_code overload doesn't throw, so a folder that can't be removed doesn't fail the
    // test.
    std::filesystem::remove_all(testDir, ignored);
}

std::vector<std::string> EndToEnd::ChildEnvironment() const
{
    std::vector<std::string> environment;
    // Each prefix includes the '=', so only the exact name matches. These entries are dropped
    // before new ones are added, to avoid duplicates; WAYLAND_DISPLAY is not added back.
    const char* replaced[] = {"DISPLAY=",         "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=",
                              "QT_QPA_PLATFORM=", "WAYLAND_DISPLAY=", "ASAN_OPTIONS=",
                              "TSAN_OPTIONS="};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool keep = true;
        for (const char* prefix : replaced)
            if (std::strncmp(*entry, prefix, std::strlen(prefix)) == 0)
                keep = false;
        if (keep)
            environment.emplace_back(*entry);
    }
    environment.push_back("DISPLAY=" + server->Display());
    environment.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    environment.push_back("XDG_CONFIG_HOME=" + configDir);
    environment.push_back("QT_QPA_PLATFORM=xcb");
    // On a real X server Qt runs threads of its own (the X event reader, the
    // accessibility bridge's D-Bus connection) that synchronise inside the
    // uninstrumented Qt and X libraries, and the X libraries trip ASan's
    // strict string checks: the sanitizers are told so, library by library
    // (tests/tsan.supp, asan.supp), and for nothing of ours, so that a race
    // of our own code still ends the viewer with ThreadSanitizer's report.
    auto extended = [&](const char* name, const std::string& more) {
        // Options already set for the test are kept and joined with a colon: "a=1" becomes
        // "a=1:suppressions=...".
        const char* value = std::getenv(name);
        std::string options = value != nullptr ? value : "";
        environment.push_back(std::string(name) + "=" + options + (options.empty() ? "" : ":") +
                              more);
    };
    extended("ASAN_OPTIONS", "suppressions=" ORVIK_SOURCE_DIR "/tests/e2e/asan.supp");
    extended("TSAN_OPTIONS", "suppressions=" ORVIK_SOURCE_DIR "/tests/tsan.supp");
    return environment;
}

std::vector<std::string> EndToEnd::ChildEnvironment(const std::vector<std::string>& changes) const
{
    std::vector<std::string> environment = ChildEnvironment();
    for (const std::string& change : changes) {
        // Without '=' find gives npos and substr takes the whole text as the name. So "NAME" just
        // removes the variable, while "NAME=" sets it to an empty value.
        std::string name = change.substr(0, change.find('='));
        std::erase_if(environment, [&](const std::string& entry) {
            return entry.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (change.find('=') != std::string::npos)
            environment.push_back(change);
    }
    return environment;
}

// Failures are recorded with EXPECT, because ASSERT can't be used in a function that returns a
// value. The result is therefore never null, but its window may be 0. Destroying it kills a viewer
// that is still running.
std::unique_ptr<ViewerRun> EndToEnd::StartViewer(bool waitForWindow,
                                                  const std::vector<std::string>& args)
{
    auto viewer = std::make_unique<ViewerRun>();
    EXPECT_TRUE(viewer->process.Start(ViewerBinary(), args, ChildEnvironment())) << ViewerBinary();
    if (waitForWindow) {
        bool shown = PollUntil([&] {
            viewer->window = windowManaged ? x->FindManaged(viewer->process.Pid())
                                           : x->FindTopLevel(viewer->process.Pid());
            // Also stops when the viewer has ended, so a crash at start is reported at once and
            // not after 60 s. That is why the check below tests the window again.
            return viewer->window != 0 || !viewer->process.Running();
        });
        EXPECT_TRUE(shown && viewer->window != 0)
            << "no viewer window; stderr: " << viewer->process.ErrorText();
        // The window is shown before the queue is created.
        EXPECT_TRUE(PollUntil([&] { return QueueAccepts() || !viewer->process.Running(); }));
    }
    return viewer;
}

void EndToEndUnderWindowManager::SetUp()
{
    EndToEnd::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it must be asked for
    // here.
    if (HasFatalFailure())
        return;
    std::string openbox = FindOnPath("openbox");
    ASSERT_FALSE(openbox.empty()) << "openbox is not installed (scripts/setup installs it)";
    std::string cacheDir = testDir + "/cache";
    ASSERT_EQ(mkdir(cacheDir.c_str(), 0700), 0);
    // Its settings come from /etc/xdg (the test's configuration folder has
    // none), its log goes into the test's cache folder. It runs its start-up
    // command once it manages the screen (announcing itself on the root
    // window comes earlier: a window mapped in between is left unmanaged).
    std::vector<std::string> environment = ChildEnvironment();
    environment.push_back("XDG_CACHE_HOME=" + cacheDir);
    std::string ready = testDir + "/window-manager-ready";
    windowManager = std::make_unique<ChildProcess>();
    ASSERT_TRUE(windowManager->Start(openbox, {"--sm-disable", "--startup", "touch '" + ready + "'"},
                                     environment))
        << openbox;
    // The file can't exist earlier, since the folder is new. The poll also ends when openbox does,
    // hence the separate check that it is still running.
    ASSERT_TRUE(PollUntil([&] { return access(ready.c_str(), F_OK) == 0 || !windowManager->Running(); }));
    ASSERT_TRUE(windowManager->Running()) << "openbox ended: " << windowManager->ErrorText();
    ASSERT_TRUE(x->WindowManagerRunning());
    // From here on StartViewer looks for a managed window instead of a top-level one.
    windowManaged = true;
}

void EndToEndUnderWindowManager::TearDown()
{
    // Null when SetUp stopped early. Openbox is ended while its display still exists; if it
    // outlasts the wait, reset() kills it.
    if (windowManager != nullptr) {
        windowManager->Signal(SIGTERM);
        windowManager->Wait();
        windowManager.reset();
    }
    EndToEnd::TearDown();
}

// The caller owns the running process: dropping the result kills a sender that hasn't finished.
std::unique_ptr<ChildProcess> EndToEnd::StartSender(const std::vector<std::string>& args,
                                                    int input)
{
    auto sender = std::make_unique<ChildProcess>();
    EXPECT_TRUE(sender->Start(SenderBinary(), args, ChildEnvironment(), false, input))
        << SenderBinary();
    return sender;
}

int EndToEnd::Send(const std::vector<std::string>& args, int expected, std::string* errors)
{
    std::vector<std::string> quiet{"-q"};
    quiet.insert(quiet.end(), args.begin(), args.end());
    auto sender = StartSender(quiet);
    std::optional<int> code = sender->Wait();
    EXPECT_TRUE(code.has_value()) << "orvik-send did not end";
    // An empty optional differs from any int, so a sender that never ended also gets its error
    // text reported.
    if (code != expected)
        ADD_FAILURE() << "orvik-send: " << sender->ErrorText();
    if (errors != nullptr)
        *errors = sender->ErrorText();
    // -1 stands for "did not end"; it can't be confused with an exit code or with 1000 + a signal.
    return code.value_or(-1);
}

// The stream is flushed and closed as the function returns, so the file can be given to a child
// straight away. An existing file of that name is replaced.
std::string EndToEnd::WriteFile(const std::string& name, const Bytes& bytes)
{
    std::string path = testDir + "/" + name;
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

bool EndToEnd::WaitForTitle(const ViewerRun& viewer, const std::string& title)
{
    return PollUntil([&] {
        // Kept on each poll, so a failing test can print the title it actually found.
        lastTitle = x->Title(viewer.window);
        return lastTitle == title;
    });
}

WindowArea EndToEnd::ClientArea(const ViewerRun& viewer, int width, int height)
{
    WindowArea frame = x->Geometry(viewer.window);
    // Measured up from the bottom edge: a frame 420 high with a picture 400 high starts at y = 20,
    // whatever height the menu bar has.
    return WindowArea{0, frame.height - height, width, height};
}

long EndToEnd::CountMismatches(const std::vector<std::uint32_t>& pixels,
                               const ReferenceBitmap& reference)
{
    // The width is the row stride, so any padding columns at the end of a row are compared as
    // well.
    int width = reference.rowStride;
    int height = reference.height;
    // A capture of the wrong size counts as wrong in every pel, so it doesn't index out of range
    // or pass as a match.
    if (pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return static_cast<long>(width) * height;
    long mismatches = 0;
    for (int y = 0; y < height; ++y)
        for (int column = 0; column < width; ++column) {
            // The reference stores its bottom row first while pixels starts at the top: with
            // height 3, y = 0 reads row 2.
            std::size_t row = static_cast<std::size_t>(height - 1 - y);
            std::uint8_t index = reference.pixels[row * static_cast<std::size_t>(width) +
                                                  static_cast<std::size_t>(column)];
            // Palette entries take four bytes, blue, green, red and one not compared. Bytes 10 20
            // 30 (hex) give 0x302010.
            const std::uint8_t* entry = &reference.palette[std::size_t{index} * 4];
            std::uint32_t expected = std::uint32_t{entry[2]} << 16 |
                                     std::uint32_t{entry[1]} << 8 | entry[0];
            if (pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(column)] != expected)
                ++mismatches;
        }
    return mismatches;
}

bool EndToEnd::WaitForPicture(const ViewerRun& viewer, const ReferenceBitmap& reference)
{
    // Computed once, before polling, so the window must already have its final height.
    WindowArea area = ClientArea(viewer, reference.rowStride, reference.height);
    return PollUntil([&] {
        lastMismatch = CountMismatches(x->Pixels(viewer.window, area), reference);
        return lastMismatch == 0;
    });
}

long EndToEnd::CountColourMismatches(const std::vector<std::uint32_t>& pixels,
                                     const ReferenceColours& reference)
{
    auto count = static_cast<std::size_t>(reference.width) * static_cast<std::size_t>(reference.height);
    if (pixels.size() != count)
        return static_cast<long>(count);
    long mismatches = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Three bytes per pel, red first, in the same row order as pixels, so one index serves
        // both: pel 2 starts at byte 6.
        const std::uint8_t* rgb = &reference.rgb[3 * i];
        std::uint32_t expected = std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
        if (pixels[i] != expected)
            ++mismatches;
    }
    return mismatches;
}

bool EndToEnd::WaitForColours(const ViewerRun& viewer, const ReferenceColours& reference)
{
    WindowArea area = ClientArea(viewer, reference.width, reference.height);
    return PollUntil([&] {
        // Shares lastMismatch with WaitForPicture; it holds the count of whichever poll ran last.
        lastMismatch = CountColourMismatches(x->Pixels(viewer.window, area), reference);
        return lastMismatch == 0;
    });
}

void EndToEnd::StoreSettings(const std::vector<std::uint8_t>& record)
{
    // Written by the test process itself, into the configuration folder that SetUp put in the
    // environment and that the viewer is given too.
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, SettingsApplication, SettingsKey,
                                    record.data(), static_cast<ULONG>(record.size())));
}

// Only waits; the test must already have made the viewer quit, or this runs into the bound.
void EndToEnd::ExpectCleanEnd(ViewerRun& viewer)
{
    std::optional<int> code = viewer.process.Wait();
    // Must be fatal, since *code below is undefined for an empty optional.
    ASSERT_TRUE(code.has_value()) << "the viewer did not end" << viewer.process.ErrorText();
    std::string errors = viewer.process.ErrorText();
    EXPECT_EQ(*code, 0) << errors;
    // Checked apart from the exit code, so a report printed by a viewer that still exits with 0
    // fails the test.
    for (const char* report : {"Sanitizer", "runtime error:", "did not stop"})
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
}
