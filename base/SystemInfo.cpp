// Resource probes and the host description. The per-thread CPU time and the
// current resident size come from Linux interfaces (getrusage(RUSAGE_THREAD)
// and /proc/self/statm); everything that touches the operating system for
// these figures stays in this file.

#include "base/Timer.h"
#include "base/Timer_internal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

uint64_t toMicros(const timeval& tv)
{
    return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

// snprintf into the room left; keeps `used` inside the buffer when cut.
void append(char* buf, size_t size, size_t& used, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

void append(char* buf, size_t size, size_t& used, const char* fmt, ...)
{
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    used += size_t(n);
    // vsnprintf returns the length it wanted, not what it wrote. With size 1024, used 1000 and n
    // 60, used would become 1060; it is set to 1023, the index of the terminating zero, so later
    // calls return at once.
    if (used >= size) used = size - 1;
}

#if defined(__x86_64__) || defined(__i386__)
void hostCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
}
#endif

} // namespace

// RUSAGE_THREAD covers the calling thread alone, so the CPU difference between two samples means
// something only when both were taken on the same thread.
void sampleThreadTimes(ThreadTimes& s)
{
    rusage ru{};
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        s.user = toMicros(ru.ru_utime);
        s.sys = toMicros(ru.ru_stime);
    } else {
        s.user = 0;
        s.sys = 0;
    }
    timeval tv{};
    s.real = gettimeofday(&tv, nullptr) == 0 ? toMicros(tv) : 0;
}

double wallTime(int* rc)
{
    timeval tv{};
    const int r = gettimeofday(&tv, nullptr);
    if (rc) *rc = r;
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

int64_t maxRSS()
{
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // Linux reports the peak in KiB.
    return int64_t(ru.ru_maxrss) * 1024;
}

int64_t currentRSS()
{
    // /proc/self/statm: total and resident size, in pages.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    ssize_t n;
    do {
        // One byte stays free for the terminating zero written below; a read interrupted by a
        // signal is tried again.
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    char* end = nullptr;
    // This first conversion only moves end past the total size. The second starts there, skips the
    // blank and reads the resident pages: "5000 1200" with 4096-byte pages gives 4915200 bytes.
    std::strtoull(text, &end, 10);
    if (end == text) return 0;
    char* p = end;
    const unsigned long long pages = std::strtoull(p, &end, 10);
    if (end == p) return 0;
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? int64_t(pages) * page : 0;
}

size_t appendCpuInfo(char* buf, size_t size, size_t used, CpuidFn cpuid)
{
    uint32_t r[4];
    // Leaf 0 gives the highest standard leaf in EAX and the vendor text in the order EBX, EDX,
    // ECX, hence the copies from r[1], r[3] and r[2].
    cpuid(0, 0, r);
    const uint32_t max_std = r[0];
    char vendor[13];
    std::memcpy(vendor, &r[1], 4);
    std::memcpy(vendor + 4, &r[3], 4);
    std::memcpy(vendor + 8, &r[2], 4);
    vendor[12] = '\0';
    append(buf, size, used, "cpu vendor: %s\n", vendor);
    if (max_std >= 1) {
        cpuid(1, 0, r);
        append(buf, size, used, " signature: %08x\n", r[0]);
        append(buf, size, used, "  features: %08x %08x\n", r[3], r[2]);
    }
    if (max_std > 6) {
        cpuid(7, 0, r);
        append(buf, size, used, "  extended: %08x %08x\n", r[1], r[2]);
    }
    // The extended leaves have their own limit, reported by their first leaf; the later ones are
    // asked for only when that limit reaches them.
    cpuid(0x80000000u, 0, r);
    const uint32_t max_ext = r[0];
    if (max_ext > 0x80000000u) {
        cpuid(0x80000001u, 0, r);
        append(buf, size, used, "  amd bits: %08x %08x\n", r[3], r[2]);
    }
    // The line needs 12 + 48 + 1 characters and a terminating zero, 62 bytes, so the brand is
    // written whole or left out. The last of the three leaves read for it is 0x80000004.
    if (max_ext > 0x80000003u && size - used > 61) {
        char brand[49];
        for (uint32_t i = 0; i < 3; ++i) {
            cpuid(0x80000002u + i, 0, r);
            std::memcpy(brand + 16 * i, r, 16);
        }
        brand[48] = '\0';
        append(buf, size, used, "     brand: %s\n", brand);
    }
    return used;
}

const char* getSystemInfo()
{
    static char text[1024];
    static bool ready = false;
    if (ready) return text;
    size_t used = 0;
    text[0] = '\0';
    utsname u{};
    if (uname(&u) == 0) append(text, sizeof text, used, "os version: %s %s\n", u.sysname, u.release);
#if defined(__x86_64__) || defined(__i386__)
    // used is passed by value and the returned length is dropped, which works because nothing is
    // appended afterwards; a further line would have to take the result over.
    appendCpuInfo(text, sizeof text, used, hostCpuid);
#endif
    ready = true;
    return text;
}
