// Helpers for tests of the queue service and of what is built on it: a
// private runtime directory per test, a raw sender that writes the wire
// bytes by hand exactly as docs/transfer-protocol.md lays them out (so the
// tests check the document, not our encoder), an open-descriptor count,
// and whether a thread waits in poll.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/transfer_protocol.h"

// Sets XDG_RUNTIME_DIR to a fresh directory for the test's life.
struct RuntimeDir {
    std::string path;
    RuntimeDir()
    {
        char pattern[] = "/tmp/orvik-test-XXXXXX";
        path = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        unsetenv("XDG_RUNTIME_DIR");
    }
    std::string queueDir() const { return path + "/orvik"; }
};

using Bytes = std::vector<std::uint8_t>;

inline void AppendLittle32(Bytes& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// "ORVQ" and version 1.
inline Bytes WireGreeting()
{
    Bytes out = {'O', 'R', 'V', 'Q'};
    AppendLittle32(out, 1);
    return out;
}

// One element header: code, data length, block size, flags, priority,
// two reserved bytes.
inline Bytes WireHeader(std::uint32_t code, std::uint32_t dataLength, std::uint32_t blockSize,
                        std::uint8_t flags, std::uint8_t priority = 0, std::uint16_t reserved = 0)
{
    Bytes out;
    AppendLittle32(out, code);
    AppendLittle32(out, dataLength);
    AppendLittle32(out, blockSize);
    out.push_back(flags);
    out.push_back(priority);
    out.push_back(static_cast<std::uint8_t>(reserved));
    out.push_back(static_cast<std::uint8_t>(reserved >> 8));
    return out;
}

// A whole element with its block (flag 1) or without (flag 0).
inline Bytes WireElement(std::uint32_t code, std::uint32_t dataLength, const Bytes* block)
{
    Bytes out = WireHeader(code, dataLength, block ? static_cast<std::uint32_t>(block->size()) : 0,
                           block ? 1 : 0);
    if (block)
        out.insert(out.end(), block->begin(), block->end());
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A connection to a queue's socket that writes whatever bytes it is given.
struct RawSender {
    int fd = -1;
    explicit RawSender(const char* name)
    {
        std::string path = QueueSocketPathForName(name);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawSender() { Close(); }
    bool Send(const Bytes& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }
    // True once the other side has closed the connection (without waiting).
    bool DroppedByOwner()
    {
        char byte;
        ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }
    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// True once the thread sits in poll or epoll_wait, where the queue owner
// waits (read from /proc, no time involved).
inline bool ThreadWaitsInPoll(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
#ifdef SYS_epoll_wait
    if (number == SYS_epoll_wait)
        return true;
#endif
    return number == SYS_ppoll || number == SYS_epoll_pwait;
}

// Reaps a child; one still running when the test gives up is killed.
struct ChildGuard {
    pid_t child;
    int Wait()
    {
        int status = 0;
        waitpid(child, &status, 0);
        child = -1;
        return status;
    }
    ~ChildGuard()
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
};

inline int OpenDescriptorCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}
