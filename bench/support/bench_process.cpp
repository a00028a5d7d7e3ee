// Benchmark support: child processes through posix_spawnp, their exit
// codes, an Xvfb of the benchmark's own and the folders of one run. Owns no
// state; the callers decide what a failure to start means for them.
#include "bench/support/bench_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace {

// One standard descriptor of the child: left as it is, /dev/null opened
// with flags, or a dup of the caller's fd.
void SetUpFd(posix_spawn_file_actions_t& actions, int fd, int target, int devNullFlags)
{
    if (fd == SpawnDevNull)
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", devNullFlags, 0);
    else if (fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd, target);
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& args, const SpawnFds& fds)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    SetUpFd(actions, fds.stdinFd, 0, O_RDONLY);
    SetUpFd(actions, fds.stdoutFd, 1, O_WRONLY);
    SetUpFd(actions, fds.stderrFd, 2, O_WRONLY);
    // A dup2 onto itself clears close-on-exec in the child only.
    if (fds.keepFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, fds.keepFd, fds.keepFd);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Xvfb StartXvfb(const std::string& screen, const std::string& log)
{
    Xvfb xvfb;
    int ready[2];
    if (pipe(ready) != 0) {
        xvfb.failure = "cannot make a pipe for Xvfb";
        return xvfb;
    }
    fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SpawnFds fds;
    fds.stdinFd = SpawnDevNull;
    fds.stdoutFd = SpawnDevNull;
    fds.stderrFd = logFd >= 0 ? logFd : SpawnInherit;
    fds.keepFd = ready[1];
    xvfb.pid = Spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                     fds);
    close(ready[1]);
    if (logFd >= 0)
        close(logFd);
    // Xvfb writes its display number and a newline once it takes clients;
    // the pipe ends empty when it fails first.
    std::string number;
    char c;
    while (xvfb.pid > 0 && read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    if (xvfb.pid < 0)
        xvfb.failure = "cannot start Xvfb";
    else if (number.empty())
        xvfb.failure = "Xvfb did not start; its messages are in " + log;
    else
        xvfb.display = ":" + number;
    return xvfb;
}

std::string MakeRunFolder(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return "";
    std::string runtime = pattern + "/runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return pattern;
}

double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

std::vector<pid_t> benchChildren;

void FailBenchmark(const char* program, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    for (auto it = benchChildren.rbegin(); it != benchChildren.rend(); ++it)
        kill(*it, SIGTERM);
    std::exit(1);
}
