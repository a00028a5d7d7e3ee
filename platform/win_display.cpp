// The display under the window system: which of Qt's platforms to start
// and whether its display answers before Qt is started, Qt's start with its
// fatal start-up messages turned into one line, the process's end when the
// display goes away, and the watch for frames that another X client
// destroys.
//
// Assumes Qt's behaviour on Linux: a platform named by QT_QPA_PLATFORM (or
// "-platform") is the one it starts; left to itself it tries Wayland first
// when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland" and falls
// back to X11 (xcb) with a warning on stderr when its Wayland plugin is
// missing or no compositor answers, which is why the choice is made here; a
// platform that cannot start ends the process through qFatal (abort); and
// its xcb platform calls exit(1) from inside event processing, on the
// window thread, once the connection to the X server breaks (its Wayland
// platform ends the process with 1 itself). Everything here runs on the
// window thread, except the message handler, which Qt may call from any of
// its threads.
#include <fontconfig/fontconfig.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QStringList>

#include "platform/failure_internal.h"
#include "platform/win_state.h"

namespace {

std::string EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The platform Qt is to start, as QT_QPA_PLATFORM names it, and what was
// learnt on the way.
struct PlatformChoice {
    std::string names;           // "" until chosen
    bool chosenHere = false;     // false when QT_QPA_PLATFORM names it
    std::string waylandDisplay;  // the Wayland display the session names, "" for none
    std::string waylandPassedOver;  // why that display is not used, "" when it is
};

PlatformChoice platformChoice;

// True when the session names a Wayland display, as Qt reads the session.
bool WaylandSession()
{
    return !EnvironmentValue("WAYLAND_DISPLAY").empty() ||
           EnvironmentValue("XDG_SESSION_TYPE") == "wayland";
}

// The Wayland display as libwayland finds it: WAYLAND_DISPLAY, by default
// "wayland-0".
std::string WaylandDisplayName()
{
    std::string name = EnvironmentValue("WAYLAND_DISPLAY");
    return name.empty() ? "wayland-0" : name;
}

// Whether a compositor takes connections on the Wayland display's socket:
// the name itself when absolute, else below XDG_RUNTIME_DIR (libwayland's
// rule). A socket handed over in WAYLAND_SOCKET is taken as answering: a
// test would use it up. "" when it answers, else why not.
std::string WaylandCompositorSilence()
{
    if (!EnvironmentValue("WAYLAND_SOCKET").empty())
        return "";
    std::string name = WaylandDisplayName();
    std::string path = name;
    if (name[0] != '/') {
        std::string runtime = EnvironmentValue("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return "XDG_RUNTIME_DIR is not set";
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return "no Wayland compositor answers there";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int socketDescriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketDescriptor < 0)
        return "no Wayland compositor answers there";
    int connected = -1;
    do {
        connected = connect(socketDescriptor, reinterpret_cast<const sockaddr*>(&address),
                            sizeof address);
    } while (connected != 0 && errno == EINTR);
    close(socketDescriptor);
    return connected == 0 ? "" : "no Wayland compositor answers there";
}

// Whether one of Qt's platform plugins (in the folders of QT_PLUGIN_PATH and
// Qt's own) names "wayland" among its keys. Reads the plugins' metadata
// only, as Qt's own plugin search does; nothing is loaded.
bool WaylandPluginInstalled()
{
    QStringList folders =
        qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    folders.append(QLibraryInfo::path(QLibraryInfo::PluginsPath));
    for (const QString& folder : folders) {
        QDir platforms(folder + QStringLiteral("/platforms"));
        for (const QString& file : platforms.entryList(QDir::Files)) {
            QPluginLoader plugin(platforms.absoluteFilePath(file));
            QJsonObject metaData = plugin.metaData().value(QStringLiteral("MetaData")).toObject();
            QJsonArray keys = metaData.value(QStringLiteral("Keys")).toArray();
            for (qsizetype i = 0; i < keys.size(); ++i)
                if (keys.at(i).toString().compare(QStringLiteral("wayland"), Qt::CaseInsensitive) == 0)
                    return true;
        }
    }
    return false;
}

// QT_QPA_PLATFORM when set; otherwise Wayland when the session names a
// Wayland display that answers and Qt has its Wayland plugin, X11 when not.
PlatformChoice ChoosePlatform()
{
    PlatformChoice choice;
    choice.names = EnvironmentValue("QT_QPA_PLATFORM");
    if (!choice.names.empty())
        return choice;
    choice.chosenHere = true;
    choice.names = "xcb";
    if (!WaylandSession())
        return choice;
    choice.waylandDisplay = WaylandDisplayName();
    choice.waylandPassedOver = WaylandCompositorSilence();
    if (choice.waylandPassedOver.empty() && !WaylandPluginInstalled())
        choice.waylandPassedOver = "Qt's Wayland plugin is not installed (Debian package qt6-wayland)";
    if (choice.waylandPassedOver.empty())
        choice.names = "wayland";
    return choice;
}

const PlatformChoice& ChosenPlatform()
{
    if (platformChoice.names.empty())
        platformChoice = ChoosePlatform();
    return platformChoice;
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
// false with the failure recorded when that does not work, naming the
// Wayland display passed over too.
bool XDisplayAnswers()
{
    const PlatformChoice& choice = ChosenPlatform();
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        if (!choice.waylandPassedOver.empty())
            NoteFailure(choice.waylandDisplay, choice.waylandPassedOver + ", and DISPLAY is not set");
        else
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
    std::string reason = XcbFailureText(error);
    if (!choice.waylandPassedOver.empty())
        reason += "; Wayland display \"" + choice.waylandDisplay + "\": " + choice.waylandPassedOver;
    NoteFailure(display, reason);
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
    std::string tried = "Qt platform \"" + ChosenPlatform().names + "\"";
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

// Thread body of the font warm-up: loads fontconfig's configuration and
// caches, the largest part of the first text Qt lays out (the menu bar's),
// while the window thread makes the QApplication. Qt's own FcInit then finds
// them loaded. Returns null.
void* LoadFontConfiguration(void*)
{
    (void)FcInit();
    return nullptr;
}

}  // namespace

void PrepareWindowSystemStart()
{
    NameWindowThread();
    // Qt asks the D-Bus session bus for accessibility when a window first
    // shows. A session without a bus (no address set, none at
    // $XDG_RUNTIME_DIR/bus) has no accessibility bus to be found either, but
    // libdbus would search the PATH for dbus-launch to start one for the X
    // display, at every start: the address names no bus instead, and the
    // connection fails at once.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr)
        return;
    std::string runtime = EnvironmentValue("XDG_RUNTIME_DIR");
    struct stat bus {};
    if (!runtime.empty() && stat((runtime + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode))
        return;
    (void)setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);  // NOLINT(concurrency-mt-unsafe)
}

bool WindowSystemReachable()
{
    if (QApplication::instance() != nullptr)
        return true;
    platformChoice = ChoosePlatform();
    if (!OnlyX11(platformChoice.names))
        return true;
    LeaveAnsweringConnection();
    return XDisplayAnswers();
}

QApplication* StartQtApplication()
{
    static bool exitWatched = false;
    if (!exitWatched)
        exitWatched = std::atexit(EndAtOnceWhenLeftInsideTheLoop) == 0;
    // Qt keeps pointers to argc and argv for the application's lifetime.
    // The platform chosen here goes in as "-platform", so the environment
    // stays as it came.
    static char programName[] = "orvik-view";
    static char platformOption[] = "-platform";
    static std::string platformName;
    static std::vector<char*> arguments;
    static int argumentCount = 0;
    const PlatformChoice& choice = ChosenPlatform();
    platformName = choice.names;
    arguments = {programName};
    if (choice.chosenHere) {
        arguments.push_back(platformOption);
        arguments.push_back(platformName.data());
    }
    argumentCount = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    pthread_t fontWarmUp{};
    bool warming = pthread_create(&fontWarmUp, nullptr, LoadFontConfiguration, nullptr) == 0;
    // The menu bar stays in the frame, as every platform of the viewer
    // shows it; asking the desktop for a global one would cost a D-Bus
    // session search at every start.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
    QtMessageHandler previous = qInstallMessageHandler(HoldStartMessage);
    auto* application = new QApplication(argumentCount, arguments.data());
    qInstallMessageHandler(previous);
    if (warming)
        pthread_join(fontWarmUp, nullptr);
    LeaveAnsweringConnection();
    ReleaseStartMessages();
    return application;
}

bool RunningOnWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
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
