// The viewer's queue name, the queue directory, the mapping of queue
// names to file names, the window a sender names by default, the JPEG
// names and the verdict block of the replies. Assumes nothing about the
// name's bytes: any byte that could leave the directory or confuse a shell
// is escaped, and the directory is checked before each use; a verdict's
// text is read only within its block.
#include "platform/transfer_protocol.h"

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pmerr.h"

namespace {

// The directory that FixQueueDirectory fixed; empty while none is.
std::string fixedDirectory;

std::string DirectoryOfEnvironment()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        std::string path = runtime;
        // Trailing slashes go, so "/run/user/1000//" gives "/run/user/1000/orvik". A lone "/" is
        // emptied below, which gives "/orvik" and not "//orvik".
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        if (path == "/")
            path.clear();
        return path + "/orvik";
    }
    return "/tmp/orvik-" + std::to_string(geteuid());
}

std::string BaseDirectory()
{
    // Read without a lock, which is why FixQueueDirectory has to run before other threads start.
    return fixedDirectory.empty() ? DirectoryOfEnvironment() : fixedDirectory;
}

// Spelled out as ranges so that the locale has no say, as it would with isalnum. '%' is not among
// them, so it is escaped too and two different names cannot share a stem.
bool IsStemByte(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
           byte == '~';
}

}  // namespace

bool ProcessLives(pid_t pid)
{
    // Signal 0 sends nothing and only tests for the process. EPERM means that it exists but
    // belongs to someone else.
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* stat = std::fopen(path, "re");
    // kill has already found the process, so a stat file that cannot be opened or parsed leaves
    // the answer at true.
    if (stat == nullptr)
        return true;
    char line[512] = {};
    std::size_t got = std::fread(line, 1, sizeof line - 1, stat);
    (void)std::fclose(stat);  // read only: nothing is lost
    // The command name stands in parentheses and may itself contain ')', so the state letter is
    // sought after the last one: in "12 (a) b) S 1" it is S.
    const char* close = std::strrchr(line, ')');
    if (got == 0 || close == nullptr || close[1] != ' ')
        return true;
    return close[2] != 'Z' && close[2] != 'X';
}

PID DefaultSenderWindow()
{
    pid_t leader = getsid(0);
    // The test for > 0 covers both failure (-1) and a leader outside the pid namespace (0). It
    // must come before ProcessLives, where kill would take either value as a group of processes.
    if (leader > 0 && leader != getpid() && ProcessLives(leader))
        return static_cast<PID>(leader);
    return static_cast<PID>(getppid());
}

std::array<std::uint8_t, SenderWindowBlockSize> SenderWindowBlock(std::uint32_t window)
{
    std::array<std::uint8_t, SenderWindowBlockSize> block{};
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(window >> (8 * i));
    return block;
}

std::uint32_t SenderWindowOfBlock(const std::uint8_t* block)
{
    std::uint32_t window = 0;
    // Widened before the shift, since a byte of 0x80 or more moved up by 24 would not fit a signed
    // int.
    for (std::size_t i = 0; i < SenderWindowBlockSize; ++i)
        window |= static_cast<std::uint32_t>(block[i]) << (8 * i);
    return window;
}

std::vector<std::uint8_t> VerdictBlock(const FileVerdict& verdict)
{
    std::size_t textSize = std::min(verdict.text.size(), VerdictTextMax);
    // The zero fill supplies the closing NUL. A three-byte text makes a block of 8 + 3 + 1 = 12
    // bytes.
    std::vector<std::uint8_t> block(VerdictFixedSize + textSize + 1, 0);
    for (std::size_t i = 0; i < 4; ++i) {
        block[i] = static_cast<std::uint8_t>(verdict.kind >> (8 * i));
        block[4 + i] = static_cast<std::uint8_t>(verdict.warnings >> (8 * i));
    }
    std::memcpy(block.data() + VerdictFixedSize, verdict.text.data(), textSize);
    return block;
}

// Leaves *verdict untouched when it returns false. A block of exactly 8 bytes is accepted and
// gives an empty text.
bool VerdictOfBlock(const std::uint8_t* block, std::size_t size, FileVerdict* verdict)
{
    if (block == nullptr || size < VerdictFixedSize)
        return false;
    verdict->kind = 0;
    verdict->warnings = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        verdict->kind |= static_cast<ULONG>(block[i]) << (8 * i);
        verdict->warnings |= static_cast<ULONG>(block[4 + i]) << (8 * i);
    }
    const auto* text = reinterpret_cast<const char*>(block + VerdictFixedSize);
    std::size_t textSize = size - VerdictFixedSize;
    // The search is bounded by the block, so a text without a NUL simply runs to the block's end,
    // and is then cut to VerdictTextMax.
    const void* end = std::memchr(text, '\0', textSize);
    if (end != nullptr)
        textSize = static_cast<std::size_t>(static_cast<const char*>(end) - text);
    verdict->text.assign(text, std::min(textSize, VerdictTextMax));
    return true;
}

bool IsJpegExtension(const char* extension)
{
    for (const char* jpeg : JpegExtensions)
        if (strcasecmp(extension, jpeg) == 0)
            return true;
    return false;
}

std::string TransferQueueName()
{
    std::string name = std::string(TransferQueuePrefix) + TransferQueueTag;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string FixQueueDirectory()
{
    // Reads the environment and not BaseDirectory, so a repeated call takes the current value
    // instead of keeping the earlier one.
    fixedDirectory = DirectoryOfEnvironment();
    return fixedDirectory;
}

// *directory is set before the first check and stays set on failure; ConnectQueueSocket relies on
// that to tell a missing directory from a refused one.
bool QueueDirectory(bool create, std::string* directory, std::string* problem)
{
    std::string path = BaseDirectory();
    *directory = path;
    // EEXIST is no failure here, but what exists may be anything, so it goes through the same
    // checks below as a new directory.
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        // Kept before the message is built, as the string work may change errno.
        int cause = errno;
        *problem = path + ": " + SystemErrorText(cause);
        return false;
    }
    struct stat info {};
    // lstat looks at the link itself; stat would follow it and the symbolic link test below could
    // never succeed.
    if (lstat(path.c_str(), &info) != 0) {
        int cause = errno;
        *problem = path + ": " + SystemErrorText(cause);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        *problem = path + ": is a symbolic link (it must be a real directory)";
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *problem = path + ": not a directory";
        return false;
    }
    if (info.st_uid != geteuid()) {
        *problem = path + ": owned by another user";
        return false;
    }
    // The mask picks the group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0.
    if ((info.st_mode & 077) != 0) {
        *problem = path + ": open to other users (mode must be 0700)";
        return false;
    }
    return true;
}

std::string QueueNameStem(const char* name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string stem;
    for (const char* p = name; *p != '\0'; ++p) {
        // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15 and not negative
        // ones. A backslash, 0x5C, becomes "%5C".
        auto byte = static_cast<unsigned char>(*p);
        if (IsStemByte(byte)) {
            stem += static_cast<char>(byte);
        } else {
            stem += '%';
            stem += hex[byte >> 4];
            stem += hex[byte & 0xF];
        }
    }
    return stem;
}

std::string QueueSocketPath(const std::string& directory, const char* name)
{
    return directory + "/" + QueueNameStem(name) + ".sock";
}

std::string QueueLockPath(const std::string& directory, const char* name)
{
    return directory + "/" + QueueNameStem(name) + ".lock";
}

std::string QueueSocketPathForName(const char* name)
{
    // Uses the same base directory as QueueDirectory but skips its checks, so the path may name
    // something that does not exist or would be refused.
    return QueueSocketPath(BaseDirectory(), name);
}
