// The display under the window system: whether one answers before Qt is
// started, Qt's start with its fatal start-up messages turned into one line,
// the process's end when the display goes away, and the watch for frames
// that another X client destroys.
//
// Assumes Qt's behaviour on Linux: with QT_QPA_PLATFORM unset it tries
// Wayland first when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is
// "wayland", X11 (xcb) otherwise; a platform that cannot start ends the
// process through qFatal (abort); and its xcb platform calls exit(1) from
// inside event processing, on the window thread, once the connection to
// the X server breaks. Everything here runs on the window thread, except
// the message handler, which Qt may call from any of its threads.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>

#include "platform/failure_internal.h"
#include "platform/win_state.h"

namespace {

// The platform list Qt will try, as QT_QPA_PLATFORM would name it.
std::string QtPlatformNames()
{
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen != nullptr && chosen[0] != '\0')
        return chosen;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if ((wayland != nullptr && wayland[0] != '\0') ||
        (session != nullptr && std::strcmp(session, "wayland") == 0))
        return "wayland;xcb";
    return "xcb";
}

// True when the list is X11 alone: "xcb", possibly with options after ':'.
bool OnlyX11(const std::string& platforms)
{
    return platforms.compare(0, platforms.find(':'), "xcb") == 0;
}

const char* XcbFailureText(int error)
{
    switch (error) {
    case XCB_CONN_ERROR:
        return "no X server answers there, or it refused the connection";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        return "out of memory";
    case XCB_CONN_CLOSED_PARSE_ERR:
        return "not a valid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "the X server has no such screen";
    default:
        return "the connection failed";
    }
}

// The connection that showed that the display answers. It stays open until
// Qt has made its own: an X server whose last client leaves resets itself
// (Xvfb and xinit's servers do), and Qt's connection would meet the reset.
xcb_connection_t* answeringConnection = nullptr;

// Connects to $DISPLAY and keeps the connection in answeringConnection;
// false with the failure recorded when that does not work.
bool XDisplayAnswers()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        NoteFailure("", "DISPLAY is not set");
        return false;
    }
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display, &screen);
    int error = xcb_connection_has_error(connection);
    if (error == 0) {
        answeringConnection = connection;
        return true;
    }
    xcb_disconnect(connection);
    NoteFailure(display, XcbFailureText(error));
    return false;
}

void LeaveAnsweringConnection()
{
    if (answeringConnection != nullptr)
        xcb_disconnect(answeringConnection);
    answeringConnection = nullptr;
}

// What Qt said while it started, held back until it is known whether it
// started at all.
struct StartMessage {
    QtMsgType type;
    std::string category;
    std::string text;
};

std::mutex startMessagesLock;
std::vector<StartMessage> startMessages;

// One line for a window system that did not start, naming what was tried.
void ReportNoWindowSystem()
{
    std::string tried = "Qt platform \"" + QtPlatformNames() + "\"";
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            tried += std::string(", ") + variable + " \"" + value + "\"";
    }
    (void)std::fprintf(stderr,
                       "%s: cannot open a display (%s): the window system did not start\n",
                       program_invocation_short_name, tried.c_str());
}

// Qt's message handler while the QApplication is being made; Qt calls it on
// whichever thread reports. A fatal message (a platform that cannot start)
// becomes one line and exit code 1, before Qt would abort; everything else
// waits in startMessages.
void HoldStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        LeaveAnsweringConnection();
        ReportNoWindowSystem();
        (void)std::fflush(nullptr);
        _exit(1);
    }
    std::lock_guard guard(startMessagesLock);
    startMessages.push_back(StartMessage{type, context.category != nullptr ? context.category : "",
                                         text.toStdString()});
}

// Hands the held messages to Qt's own handler, as if they came now.
void ReleaseStartMessages()
{
    std::vector<StartMessage> held;
    {
        std::lock_guard guard(startMessagesLock);
        held.swap(startMessages);
    }
    for (const StartMessage& message : held) {
        QMessageLogger logger(nullptr, 0, nullptr,
                              message.category.empty() ? nullptr : message.category.c_str());
        switch (message.type) {
        case QtDebugMsg:
            logger.debug("%s", message.text.c_str());
            break;
        case QtInfoMsg:
            logger.info("%s", message.text.c_str());
            break;
        case QtWarningMsg:
            logger.warning("%s", message.text.c_str());
            break;
        default:
            logger.critical("%s", message.text.c_str());
            break;
        }
    }
}

// Set on the window thread while WinGetMsg waits in Qt's event processing.
thread_local bool waitingForEvents = false;

// Called by exit(), on the thread that calls it. Qt's xcb platform calls
// exit(1) on the window thread from inside WinGetMsg's event processing
// when the X connection breaks, while the worker and Qt's own threads still
// run; the destructors and exit handlers that would follow pull state from
// under them. The process ends at once instead, with the same code.
void EndAtOnceWhenLeftInsideTheLoop()
{
    if (!waitingForEvents)
        return;
    (void)std::fflush(nullptr);
    _exit(1);
}

// Window thread: takes the X events that Qt receives before Qt handles
// them. A DestroyNotify for a frame's own native window means another
// client destroyed it (our own frames lose their record before Qt destroys
// their window): the frame is closed the way its close button closes it.
// The X errors that Qt's later requests on that window cause are dropped.
// Returns true for an event that Qt must not see.
class ForeignDestroyWatch : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        std::uint8_t kind = event->response_type & 0x7F;
        if (kind == 0) {
            auto* error = static_cast<xcb_generic_error_t*>(message);
            return destroyedWindows.count(error->resource_id) != 0;
        }
        if (kind == XCB_DESTROY_NOTIFY) {
            auto* destroyed = static_cast<xcb_destroy_notify_event_t*>(message);
            if (destroyed->event == destroyed->window)
                CloseDestroyedFrame(destroyed->window);
        }
        return false;
    }

private:
    void CloseDestroyedFrame(xcb_window_t native)
    {
        for (HWND frame : LiveWindowsOfKind(WindowKind::Frame)) {
            WindowRecord* record = FindWindow(frame);
            if (record == nullptr || record->widget == nullptr ||
                record->widget->internalWinId() != native)
                continue;
            destroyedWindows.insert(native);
            PostToWindowQueue(record->client != 0 ? record->client : frame, WM_CLOSE, 0, 0);
        }
    }

    std::set<std::uint32_t> destroyedWindows;
};

ForeignDestroyWatch* foreignDestroyWatch = nullptr;

}  // namespace

bool WindowSystemReachable()
{
    if (QApplication::instance() != nullptr || !OnlyX11(QtPlatformNames()))
        return true;
    LeaveAnsweringConnection();
    return XDisplayAnswers();
}

QApplication* StartQtApplication(int& argc, char** argv)
{
    static bool exitWatched = false;
    if (!exitWatched)
        exitWatched = std::atexit(EndAtOnceWhenLeftInsideTheLoop) == 0;
    QtMessageHandler previous = qInstallMessageHandler(HoldStartMessage);
    auto* application = new QApplication(argc, argv);
    qInstallMessageHandler(previous);
    LeaveAnsweringConnection();
    ReleaseStartMessages();
    return application;
}

void WaitForWindowEvents()
{
    waitingForEvents = true;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    waitingForEvents = false;
}

void WatchForeignDestroy()
{
    if (foreignDestroyWatch == nullptr) {
        foreignDestroyWatch = new ForeignDestroyWatch;
        qApp->installNativeEventFilter(foreignDestroyWatch);
    }
}

void StopForeignDestroyWatch()
{
    if (foreignDestroyWatch != nullptr && qApp != nullptr)
        qApp->removeNativeEventFilter(foreignDestroyWatch);
    delete foreignDestroyWatch;
    foreignDestroyWatch = nullptr;
}
