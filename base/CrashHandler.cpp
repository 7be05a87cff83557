/*
 * Writes a last report to standard error when the process is dying, and leaves the actual end to
 * the default signal action. Once installCrashHandler has run, a fatal signal enters
 * crashSignalHandler, which prints through report and writeAll straight to the descriptor, while
 * an uncaught exception enters terminateHandler, which prints through stdio. The second path
 * finishes with abort(), so its SIGABRT then goes through the first and adds registers and a
 * backtrace.
 */
#include "base/CrashHandler.h"
#include "base/FatalCheck.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <typeinfo>

namespace {

const int kCrashSignals[] = {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV};

// The signal report goes straight to the descriptor: the fault may have hit
// while stderr's stream lock was held, and the process is about to die anyway.
void writeAll(const char* p, size_t n)
{
    // write() may take only part of the data, so the loop advances by what was accepted. An
    // interrupted call is retried; on another error the rest is dropped, as there is nowhere left
    // to report it.
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void report(const char* fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so the count is capped: a
    // 300-character text writes the 255 that fit before the terminator.
    if (n > 0) writeAll(line, std::min(size_t(n), sizeof line - 1));
}

void printRegisters(const ucontext_t* uc)
{
    report("Registers:\n");
#if defined(__x86_64__)
    static const struct {
        const char* name;
        int reg;
    } kRegs[] = {
        {"rax", REG_RAX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rbx", REG_RBX},
        {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rsi", REG_RSI}, {"rdi", REG_RDI},
        {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
        {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
        {"rip", REG_RIP}, {"rflags", REG_EFL},
    };
    for (const auto& r : kRegs) {
        report(" %-6s %016lx\n", r.name, static_cast<unsigned long>(uc->uc_mcontext.gregs[r.reg]));
    }
#elif defined(__aarch64__)
    char name[8];
    for (int i = 0; i < 31; ++i) {
        std::snprintf(name, sizeof name, "x%d", i);
        report(" %-6s %016lx\n", name, static_cast<unsigned long>(uc->uc_mcontext.regs[i]));
    }
    report(" %-6s %016lx\n", "sp", static_cast<unsigned long>(uc->uc_mcontext.sp));
    report(" %-6s %016lx\n", "pc", static_cast<unsigned long>(uc->uc_mcontext.pc));
    report(" %-6s %016lx\n", "pstate", static_cast<unsigned long>(uc->uc_mcontext.pstate));
#else
    (void)uc;
#endif
}

std::string demangle(const char* name)
{
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that cannot be demangled is returned as it came. On success the buffer comes from
    // malloc, hence the free after copying.
    if (status != 0 || !readable) return name;
    std::string result(readable);
    std::free(readable);
    return result;
}

} // namespace

void crashSignalHandler(int sig, siginfo_t* info, void* context)
{
    const int saved_errno = errno;
    if (info) {
        report("Signal %d:\n", info->si_signo);
        report(" code   %d\n", info->si_code);
        report(" addr   %p\n", info->si_addr);
    }
    if (context) printRegisters(static_cast<const ucontext_t*>(context));

    void* frames[256];
    const int n = backtrace(frames, 256);
    if (n > 0) {
        report("Backtrace:\n");
        backtrace_symbols_fd(frames, n, STDERR_FILENO);
    }

    // Must precede the return, or a re-executed fault could enter this handler again instead of
    // ending the process.
    signal(sig, SIG_DFL);
    // A fault re-executes the faulting instruction on return and abort()
    // raises again by itself; a signal sent by kill or raise would not come
    // back, so send it once more to end the process.
    if (!info || info->si_code <= 0) raise(sig);
    // A signal raised above stays blocked while its own handler runs, so this line is still
    // reached and delivery follows on return.
    errno = saved_errno;
}

void terminateHandler()
{
    std::exception_ptr current = std::current_exception();
    // terminate() can also be called with no exception in flight; then there is nothing to
    // describe.
    if (!current) std::abort();

    std::string type;
    std::string message;
    try {
        // Rethrowing is how the type is recovered. system_error derives from std::exception, so
        // its clause has to come first.
        std::rethrow_exception(current);
    } catch (const std::system_error& e) {
        message = e.what();
        if (message.empty()) message = e.code().message();
        type = typeid(e).name();
    } catch (const std::exception& e) {
        message = e.what();
        type = typeid(e).name();
    } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        type = t ? t->name() : "";
    }
    std::fprintf(stderr, "Uncaught exception \"%s\": %s\n", demangle(type.c_str()).c_str(),
                 message.c_str());
    std::fflush(stderr);
    pel_fatal_cleanup();
    std::abort();
}

void installCrashHandler()
{
    // Loads the unwinder now, not inside the signal handler.
    void* none[1];
    backtrace(none, 0);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crashSignalHandler;
    // SA_SIGINFO selects the three-argument handler. SA_RESETHAND restores the default action on
    // entry, so the same signal is not handled twice.
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals) sigaction(sig, &sa, nullptr);

    std::set_terminate(terminateHandler);
}

void startupHook() {}
