// Profile service over one per-user INI file, read and written with Qt's
// QSettings: $XDG_CONFIG_HOME/orvik/profile.ini, or ~/.config/orvik/...
// when XDG_CONFIG_HOME is unset, empty or not absolute. Each application is
// a section, each key a line, each entry a QSettings byte array, e.g.
//   [Belmaro%20QIVs]
//   Glimmet%20by%20Wendrel=@ByteArray(\x2\x1\x30\x1)
// QSettings writes the whole file anew (QSaveFile: temporary file, then
// rename) under a lock file beside it (profile.ini.lock) and merges the
// entries that other processes wrote meanwhile, so no reader sees half a
// file and no writer drops another's entries. A file that does not parse
// cleanly, and a value that is not a complete byte array (a truncated
// line), read as "no entry", on every query while the file stays as it is.
// The path is looked up on every call, so the environment at the time of
// the call counts.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pmerr.h"
#include "platform/pmprf.h"

namespace {

std::string HomeDirectory()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    long room = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(room > 0 ? static_cast<size_t>(room) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::string UserProfilePath()
{
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/')
        return std::string(configHome) + "/orvik/profile.ini";
    std::string home = HomeDirectory();
    if (home.empty())
        return {};
    return home + "/.config/orvik/profile.ini";
}

// A name QSettings would split or cannot hold is no valid name here.
bool IsValidName(const char* name)
{
    return name != nullptr && name[0] != '\0' && std::strpbrk(name, "/\\") == nullptr;
}

QString EntryKey(const char* application, const char* key)
{
    return QString::fromUtf8(application) + QLatin1Char('/') + QString::fromUtf8(key);
}

// QSettings keeps each file it has parsed in a process-wide cache and,
// while the file's size and modification time stay the same, gives the next
// QSettings of that path the keys parsed before without parsing again, and
// so without the format error. The broken files seen are noted here with
// the size and time they had, so that a broken file reads as broken on
// every query, not only on the first one of the process.
struct FileStamp {
    qint64 size;
    QDateTime modified;
    bool operator==(const FileStamp&) const = default;
};

std::mutex brokenFilesLock;
std::map<std::string, FileStamp> brokenFiles;

FileStamp StampOf(const std::string& path)
{
    QFileInfo info(QString::fromStdString(path));
    return {info.size(), info.lastModified()};
}

// True when the settings of path, taken when the file had the given stamp,
// come from a file that did not parse cleanly.
bool IsBrokenProfile(const std::string& path, const FileStamp& stamp, const QSettings& settings)
{
    std::lock_guard<std::mutex> hold(brokenFilesLock);
    if (settings.status() == QSettings::FormatError) {
        brokenFiles[path] = stamp;
        return true;
    }
    auto found = brokenFiles.find(path);
    if (found == brokenFiles.end())
        return false;
    if (found->second == stamp)
        return true;
    brokenFiles.erase(found);
    return false;
}

// After a write the file is QSettings' own and parses cleanly.
void ForgetBrokenProfile(const std::string& path)
{
    std::lock_guard<std::mutex> hold(brokenFilesLock);
    brokenFiles.erase(path);
}

// Why a profile at path cannot be written, in the system's words: what
// making its folder, or creating, filling and syncing a file of a page
// beside it, fails with, or a directory in its place (QSettings itself
// tells only that it failed).
std::string UnwritableReason(const std::string& path)
{
    std::string folder = path.substr(0, path.rfind('/'));
    std::string parent = folder.substr(0, folder.rfind('/'));
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
        return SystemErrorText(errno);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return SystemErrorText(errno);
    std::string probe = folder + "/.profile-probe-" + std::to_string(getpid());
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return SystemErrorText(errno);
    std::vector<char> page(4096, 0);
    int cause = 0;
    if (write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size()) || fsync(fd) != 0)
        cause = errno != 0 ? errno : ENOSPC;
    if (close(fd) != 0 && cause == 0)
        cause = errno;
    unlink(probe.c_str());
    if (cause != 0)
        return SystemErrorText(cause);
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return SystemErrorText(EISDIR);
    return "the settings library could not replace it";
}

// One line for a profile that cannot be written, with the reason; a reason
// told once is not told again for the same file, however often the
// settings are saved.
void ReportUnwritable(const std::string& path)
{
    static std::mutex reportLock;
    static std::string lastTold;
    std::string line = path.empty() ? std::string("(no home directory)")
                                    : path + ": " + UnwritableReason(path);
    std::lock_guard<std::mutex> hold(reportLock);
    if (line == lastTold)
        return;
    lastTold = line;
    (void)std::fprintf(stderr, "%s: cannot write the profile %s\n", program_invocation_short_name,
                       line.c_str());
}

}  // namespace

BOOL PrfQueryProfileData(HINI profile, const char* application, const char* key, void* buffer,
                         ULONG* size)
{
    if (size == nullptr)
        return FALSE;
    ULONG room = *size;
    *size = 0;
    if (profile != HINI_USERPROFILE || !IsValidName(application) || !IsValidName(key) ||
        (buffer == nullptr && room > 0))
        return FALSE;
    std::string path = UserProfilePath();
    if (path.empty())
        return FALSE;

    // The stamp is taken before the file is parsed: should the file change
    // meanwhile, the next query sees another stamp and trusts QSettings.
    FileStamp stamp = StampOf(path);
    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    if (settings.status() == QSettings::AccessError || IsBrokenProfile(path, stamp, settings))
        return FALSE;
    QVariant value = settings.value(EntryKey(application, key));
    // A section is parsed when it is first looked at.
    if (IsBrokenProfile(path, stamp, settings) || settings.status() != QSettings::NoError ||
        value.typeId() != QMetaType::QByteArray)
        return FALSE;
    QByteArray entry = value.toByteArray();
    ULONG length = static_cast<ULONG>(entry.size());
    if (length > room) {
        std::memcpy(buffer, entry.constData(), room);
        *size = room;
        return FALSE;
    }
    if (length > 0)
        std::memcpy(buffer, entry.constData(), length);
    *size = length;
    return TRUE;
}

BOOL PrfWriteProfileData(HINI profile, const char* application, const char* key,
                         const void* data, ULONG size)
{
    if (profile != HINI_USERPROFILE || !IsValidName(application) || !IsValidName(key) ||
        (data == nullptr && size > 0))
        return FALSE;
    std::string path = UserProfilePath();
    if (path.empty()) {
        ReportUnwritable(path);
        return FALSE;
    }

    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    settings.setValue(EntryKey(application, key),
                      size == 0 ? QByteArray("")
                                : QByteArray(static_cast<const char*>(data),
                                             static_cast<qsizetype>(size)));
    settings.sync();
    // A format error here concerns the old contents, which the new file
    // replaces; only an access error means nothing was written.
    if (settings.status() == QSettings::AccessError) {
        ReportUnwritable(path);
        return FALSE;
    }
    ForgetBrokenProfile(path);
    return TRUE;
}
