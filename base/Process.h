#pragma once

// Runs an external program from an argument list, never through a shell:
// nothing in the arguments is interpreted, so a path with blanks, quotes or
// "$(...)" reaches the program as the one argument it is.

#include <string>
#include <vector>

struct ProcessSpec {
    std::string program;           // looked up on PATH when it holds no '/'
    std::vector<std::string> args; // after the program name
    // Descriptors the child gets as its standard streams; -1 keeps ours.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Milliseconds before the child is killed (SIGKILL); 0 waits for ever.
    int timeoutMs = 0;
};

struct ProcessResult {
    bool started = false;  // false: the program could not be run
    int startError = 0;    // errno of the failed start
    bool exited = false;   // true: exitStatus holds the exit code
    int exitStatus = 0;
    int signal = 0;        // the signal that ended it, when !exited
    bool timedOut = false; // killed after timeoutMs

    bool ok() const { return started && exited && exitStatus == 0; }
    // "exited with status 1", "was killed by signal 9 (Killed)",
    // "could not be started: No such file or directory", ...
    std::string describe() const;
};

// Starts the program and waits for it. Every descriptor of ours that is
// not one of the three given stays closed in the child only if it was
// opened close-on-exec; the descriptors the runner opens are.
ProcessResult runProcess(const ProcessSpec& spec);

// Splits a command at blanks (spaces and tabs) into words, with no quoting.
std::vector<std::string> splitCommand(const std::string& command);

