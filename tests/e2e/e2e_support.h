// Test support for the end-to-end tests: the real orvik-view and orvik-send
// of this build (ORVIK_BINARY_DIR, so the sanitizer builds test their own
// binaries) run as child processes against an Xvfb server of the test's own
// (1024x768, display number chosen by the server) with runtime and
// configuration directories of the test's own, with no window manager or,
// in EndToEndUnderWindowManager, with openbox. Nothing here waits for a
// fixed time: every wait polls for a state, within a generous bound.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/x_client.h"
#include "tests/support/jpeg_fixtures.h"
#include "tests/support/viewer_profile.h"

// Bound for every wait: far beyond what a slow sanitizer build needs; a
// state not reached by then is a failure, never a measurement.
constexpr std::chrono::seconds StateBound{60};

// Polls done() until it holds or StateBound passes; true when it held.
bool PollUntil(const std::function<bool()>& done);

// A child process with its standard error collected.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts program with args and exactly the environment given; with
    // newSession, as the leader of a session of its own (as a terminal
    // starts its shell). Its standard input is input (a descriptor the
    // caller keeps) or /dev/null.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, bool newSession = false,
               int input = -1);
    pid_t Pid() const { return pid_; }
    // True while the process has not ended.
    bool Running();
    // Waits (bounded) for the end: the exit code, 1000 + the signal for a
    // killed process, nullopt when it is still running at the bound.
    std::optional<int> Wait();
    // Standard error so far; complete once Wait returned a value.
    std::string ErrorText();
    void Signal(int signal);

private:
    bool Reap(bool block);
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
    int errorPipe_ = -1;
    std::thread errorReader_;
    std::shared_ptr<std::string> errorText_;
    std::shared_ptr<std::mutex> errorLock_;
};

// The test's own X server.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    // ":N", or "" when the server did not start.
    const std::string& Display() const { return display_; }
    // Ends the server now, as a lost display does for its clients.
    void Stop();

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The viewer as a running process and its window.
struct ViewerRun {
    ChildProcess process;
    XWindowId window = 0;
};

// The fixture: fresh directories, an X server, and the two programs.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The test's own environment with the display, the runtime and
    // configuration folders of this test (and the sanitizer options the
    // viewer needs on a real X server).
    std::vector<std::string> ChildEnvironment() const;
    // The same with some variables replaced ("NAME=value") or removed
    // ("NAME" alone).
    std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) const;
    // Starts orvik-view with args; with waitForWindow, waits until its
    // top-level window is mapped and its queue takes senders.
    std::unique_ptr<ViewerRun> StartViewer(bool waitForWindow = true,
                                           const std::vector<std::string>& args = {});
    // Starts orvik-send with args (files by their full paths), reading
    // input as its standard input when given.
    std::unique_ptr<ChildProcess> StartSender(const std::vector<std::string>& args,
                                              int input = -1);
    // Runs orvik-send to its end; its exit code, a failure when it is not
    // expected. Its stderr into *errors when given.
    int Send(const std::vector<std::string>& args, int expected = 0,
             std::string* errors = nullptr);

    // Writes bytes into the test's folder; the full path.
    std::string WriteFile(const std::string& name, const Bytes& bytes);

    // Waits until the window's title is title; false (with the last title
    // in lastTitle) at the bound.
    bool WaitForTitle(const ViewerRun& viewer, const std::string& title);
    // The client area of a picture shown at its full size, rowStride x
    // height: the bottom of the frame, below the menu bar.
    WindowArea ClientArea(const ViewerRun& viewer, int width, int height);
    // Waits until the client area shows exactly the reference bitmap's
    // colours; false at the bound, with the mismatch count in lastMismatch.
    bool WaitForPicture(const ViewerRun& viewer, const ReferenceBitmap& reference);
    // Counts the pels (0xRRGGBB, rows top first) that differ from the
    // reference bitmap shown at 100 %.
    long CountMismatches(const std::vector<std::uint32_t>& pixels,
                         const ReferenceBitmap& reference);

    // The same for a true-colour picture: the client area, reference.width
    // wide, shows exactly the reference's pels.
    long CountColourMismatches(const std::vector<std::uint32_t>& pixels, const ReferenceColours& reference);
    bool WaitForColours(const ViewerRun& viewer, const ReferenceColours& reference);

    // Storing the viewer's settings record before a viewer starts (reading
    // it back: StoredSettings).
    void StoreSettings(const std::vector<std::uint8_t>& record);

    // The viewer ended with exit code 0, its worker stopped in time and its
    // standard error holds no sanitizer report.
    void ExpectCleanEnd(ViewerRun& viewer);

    std::string testDir;
    std::string runtimeDir;
    std::string configDir;
    std::unique_ptr<XServer> server;
    std::unique_ptr<XClient> x;
    std::string lastTitle;
    long lastMismatch = 0;
    // Set by fixtures with a window manager: the viewer's window is the one
    // it manages (the waiting window starts minimised, so unmapped).
    bool windowManaged = false;
};

// The same with openbox managing the screen, as on a desktop: it frames
// the viewer's window (_NET_FRAME_EXTENTS), minimises and restores it.
class EndToEndUnderWindowManager : public EndToEnd {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<ChildProcess> windowManager;
};

// True when a viewer's transfer queue takes senders: a sender connects and
// leaves again without sending anything.
bool QueueAccepts();

// The full path of a program found on PATH; "" when there is none.
std::string FindOnPath(const std::string& program);

const std::string& ViewerBinary();
const std::string& SenderBinary();
