#include "base/CrashHandler.h"

#include "base/Error.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <regex>
#include <string>

// A system error whose what() is empty: its code's message stands in.
struct SilentSystemError : std::system_error {
    using std::system_error::system_error;
    const char* what() const noexcept override { return ""; }
};

namespace {

struct ChildResult {
    std::string err;
    int status = 0;
};

// Runs body in a child process with the crash handler installed and its
// standard error on a pipe; returns what it wrote and how it ended.
// Exceptions must not return into the test framework of the child: leaving
// a noexcept function calls the terminate handler, as in the real program.
void runNoexcept(const std::function<void()>& body) noexcept
{
    body();
}

ChildResult runChild(const std::function<void()>& body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        installCrashHandler();
        startupHook();
        runNoexcept(body);
        _exit(0);
    }
    close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
    close(fds[0]);
    if (waitpid(pid, &r.status, 0) != pid) ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
    return r;
}

void fault()
{
    volatile int* volatile p = nullptr;
    *p = 1;
}

} // namespace

TEST(CrashHandlerTest, SegfaultReport)
{
    const ChildResult r = runChild(fault);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << "\n" << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    EXPECT_EQ(r.err.rfind("Signal 11:\n code   1\n addr   (nil)\nRegisters:\n", 0), 0u) << r.err;
#if defined(__x86_64__)
    const std::regex regs(
        " rax    [0-9a-f]{16}\n rcx    [0-9a-f]{16}\n rdx    [0-9a-f]{16}\n rbx    [0-9a-f]{16}\n"
        " rsp    [0-9a-f]{16}\n rbp    [0-9a-f]{16}\n rsi    [0-9a-f]{16}\n rdi    [0-9a-f]{16}\n"
        " r8     [0-9a-f]{16}\n r9     [0-9a-f]{16}\n r10    [0-9a-f]{16}\n r11    [0-9a-f]{16}\n"
        " r12    [0-9a-f]{16}\n r13    [0-9a-f]{16}\n r14    [0-9a-f]{16}\n r15    [0-9a-f]{16}\n"
        " rip    [0-9a-f]{16}\n rflags [0-9a-f]{16}\nBacktrace:\n");
    EXPECT_TRUE(std::regex_search(r.err, regs)) << r.err;
#endif
    EXPECT_NE(r.err.find("Backtrace:\n"), std::string::npos);
}

TEST(CrashHandlerTest, UncaughtExceptionsAreNamed)
{
    struct Case {
        std::function<void()> body;
        const char* line;
    } cases[] = {
        {[] { throw RuntimeError(format_message("Failed to open %s\n", "x.bam")); },
         "Uncaught exception \"RuntimeError\": Error: Failed to open x.bam\n\n"},
        {[] { throw 7; }, "Uncaught exception \"int\": \n"},
        {[] { throw SilentSystemError(std::make_error_code(std::errc::permission_denied)); },
         "Uncaught exception \"SilentSystemError\": Permission denied\n"},
    };
    for (const auto& c : cases) {
        const ChildResult r = runChild(c.body);
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        // abort() then leaves the signal report of SIGABRT.
        EXPECT_NE(r.err.find("Signal 6:\n"), std::string::npos) << r.err;
        ASSERT_TRUE(WIFSIGNALED(r.status));
        EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    }
}

TEST(CrashHandlerTest, RaisedSignalStillEndsTheProcess)
{
    const ChildResult r = runChild([] { raise(SIGFPE); });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGFPE);
    EXPECT_EQ(r.err.rfind("Signal 8:\n", 0), 0u) << r.err;
}
