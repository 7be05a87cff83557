/*
 * Runs one child program to its end: runProcess records the stream redirections, builds the
 * argument vector, spawns with posix_spawnp and then waits, killing the child when a time limit
 * passes. The outcome comes back as a ProcessResult, which describe turns into words; a failed
 * start is reported there as an errno value. With a limit set, waitBounded only watches for the
 * end, and waitChild collects the status on both paths.
 */
#include "base/Process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

// Releases the spawn settings on every path.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// The child starts with no signal blocked and the usual ones at their
// defaults, whatever the calling thread blocks or ignores (the signal
// dispatcher blocks them in every thread of ours).
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr()
    {
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // The stored mask and default set take effect only with these flags; without them the
        // child would inherit our blocked and ignored signals.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Reaps the child; returns 0 with status filled in, or the errno of waitpid. An interrupted wait
// is simply repeated.
int waitChild(pid_t pid, int& status)
{
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return 0;
        if (r < 0 && errno != EINTR) return errno;
    }
}

// Waits at most timeoutMs through a process descriptor; true when the
// child ended in time. Without process descriptors it waits unbounded.
bool waitBounded(pid_t pid, int timeoutMs)
{
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    ::close(fd);
    // poll gives 0 only when the limit passed. A failed poll counts as ended, so the child is not
    // killed on account of it.
    return r != 0;
}

} // namespace

std::string ProcessResult::describe() const
{
    if (!started) return std::string("could not be started: ") + std::strerror(startError);
    // Tested before the signal, since a child killed at the limit would otherwise read as ended by
    // signal 9.
    if (timedOut) return "did not finish in time and was killed";
    if (exited) return "exited with status " + std::to_string(exitStatus);
    const char* name = strsignal(signal);
    return "was killed by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
}

ProcessResult runProcess(const ProcessSpec& spec)
{
    ProcessResult result;
    FileActions fa;
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int given[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
    for (int i = 0; i < 3; ++i)
        if (given[i] >= 0 && posix_spawn_file_actions_adddup2(&fa.actions, given[i], targets[i]) != 0) {
            result.startError = EBADF;
            return result;
        }

    std::vector<std::string> words;
    words.reserve(spec.args.size() + 1);
    words.push_back(spec.program);
    words.insert(words.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // argv points into words, so words must stay unchanged until the spawn call is done.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    SpawnAttr attr;
    // The error comes back as the return value, not through errno.
    const int err = posix_spawnp(&pid, spec.program.c_str(), &fa.actions, &attr.attr, argv.data(), environ);
    if (err != 0) {
        result.startError = err;
        return result;
    }
    result.started = true;
    // waitBounded leaves the child unreaped, so the waitChild below is needed after a kill as
    // well.
    if (spec.timeoutMs > 0 && !waitBounded(pid, spec.timeoutMs)) {
        ::kill(pid, SIGKILL);
        result.timedOut = true;
    }
    int status = 0;
    if (const int werr = waitChild(pid, status); werr != 0) {
        // The child is gone from our view (someone else reaped it).
        result.started = false;
        result.startError = werr;
        return result;
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::vector<std::string> splitCommand(const std::string& command)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
        const size_t start = i;
        while (i < command.size() && command[i] != ' ' && command[i] != '\t') ++i;
        // Runs of blanks and trailing blanks give no empty words: "a  b " yields a and b.
        if (i > start) out.push_back(command.substr(start, i - start));
    }
    return out;
}

