/*
 * Tests the named timers, their report lines, the memory and clock probes, and the system
 * description. Timers live in a registry shared by the whole process, so these tests use names
 * with their own prefix and look for single lines in a report instead of comparing all of it.
 * Scopes add to a timer from several threads, and formatting scales the measured time up to cover
 * unmeasured calls. Processor details come through a replaceable cpuid function, so the expected
 * text does not depend on the machine.
 */
#include "base/Timer.h"
#include "base/Timer_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures a report as a string. The stream's buffer and size are dependable only after a flush or
// close, so fclose comes before the copy. The buffer belongs to the caller and is freed here.
std::string report(bool reset)
{
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    reportTimers(f, reset);
    std::fclose(f);
    std::string text(data, size);
    std::free(data);
    return text;
}

// A processor with a chosen highest extended leaf and brand text.
uint32_t g_max_ext = 0;
// Three brand leaves of 16 bytes make 48, plus one for the terminator. Bytes after the text are
// zero, so the last leaf can be copied in full.
const char g_brand[49] = "Example Processor 9000 @ 1.00GHz";

// r holds EAX, EBX, ECX and EDX in that order. Leaves not listed here read as zeros.
void fakeCpuid(uint32_t leaf, uint32_t, uint32_t r[4])
{
    r[0] = r[1] = r[2] = r[3] = 0;
    if (leaf == 0) {
        r[0] = 7;
        // The vendor name is spread over EBX, EDX and then ECX, hence the index order 1, 3, 2,
        // which spells "ExampleCpuID".
        std::memcpy(&r[1], "Exam", 4);
        std::memcpy(&r[3], "pleC", 4);
        std::memcpy(&r[2], "puID", 4);
    } else if (leaf == 1) {
        r[0] = 0x000906ea;
        r[2] = 0x7ffafbff;
        r[3] = 0xbfebfbff;
    } else if (leaf == 7) {
        r[1] = 0x029c67af;
        r[2] = 0x40000000;
    } else if (leaf == 0x80000000u) {
        r[0] = g_max_ext;
    } else if (leaf == 0x80000001u) {
        r[2] = 0x121;
        r[3] = 0x2c100800;
    } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
        // Each leaf supplies its own 16-byte slice: 0x80000003 copies bytes 16 to 31.
        std::memcpy(r, g_brand + 16 * (leaf - 0x80000002u), 16);
    }
}

} // namespace

TEST(TimerTest, RegistryReturnsOneTimerPerName)
{
    Timer* a = getTimer("timer_test.a");
    EXPECT_EQ(getTimer("timer_test.a"), a);
    EXPECT_NE(getTimer("timer_test.b"), a);
    removeTimer("timer_test.b");
}

TEST(TimerTest, LinesScaleMeasuredTimesToAllCalls)
{
    Timer t;
    char buf[1024];
    // A timer without calls yields an empty string and length 0, which is how unused timers can
    // stay out of a report.
    EXPECT_EQ(formatTimerLine(buf, sizeof buf, "unused", t), 0);
    EXPECT_STREQ(buf, "");

    // Times are in microseconds. Three of six calls were measured, so the sums are doubled: 300000
    // becomes 0.600 s.
    t.calls = 3;
    t.unmeasured = 3;
    t.user = 300000;
    t.sys = 30000;
    t.real = 450000;
    formatTimerLine(buf, sizeof buf, "walk", t);
    EXPECT_STREQ(buf, "walk: 6 calls 0.600 user 0.060 sys 0.900 real\n");

    // Fractions are cut off, not rounded: 999 microseconds print as 0.000.
    formatOverallLine(buf, sizeof buf, 123456789, 2500000, 999, 61001000);
    EXPECT_STREQ(buf, "overall: 123456789 mem 2.500 user 0.000 sys 61.001 real\n");
}

TEST(TimerTest, ScopesAccumulateFromManyThreads)
{
    Timer* t = getTimer("timer_test.scopes");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([t] {
            for (int j = 0; j < 100; ++j) {
                TimerScope s(t);
                // volatile keeps the compiler from removing the loop, so the scope has some work
                // to time.
                volatile double x = 0;
                for (int k = 0; k < 1000; ++k) x = x + k;
            }
            // The true flag counts the call as unmeasured, giving one per thread and four in
            // total.
            TimerScope skipped(t, true);
        });
    }
    // The totals are final only once all threads have joined.
    for (auto& th : threads) th.join();
    EXPECT_EQ(t->calls.load(), 400u);
    EXPECT_EQ(t->unmeasured.load(), 4u);

    TimerScope early(t);
    early.stop();
    early.stop();  // a second stop adds nothing
    EXPECT_EQ(t->calls.load(), 401u);
}

TEST(TimerTest, ReportListsUsedTimersAndResets)
{
    // Merely creating a timer must not make it appear in the report.
    getTimer("timer_test.never_used");
    Timer* used = getTimer("timer_test.used");
    used->calls = 2;
    used->user = 1000000;

    const std::string text = report(true);
    EXPECT_NE(text.find("timer_test.used: 2 calls 1.000 user 0.000 sys 0.000 real\n"), std::string::npos);
    EXPECT_EQ(text.find("timer_test.never_used"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\noverall: [0-9]+ mem [0-9]+\.[0-9]{3} user [0-9]+\.[0-9]{3} sys [0-9]+\.[0-9]{3} real\n$)")))
        << text;
    EXPECT_EQ(used->calls.load(), 0u);
    EXPECT_EQ(used->user.load(), 0u);
    // The reset brought the call count to zero, so the timer drops out of the next report.
    EXPECT_EQ(report(false).find("timer_test.used"), std::string::npos);
}

TEST(TimerTest, MemoryProbesReportBytes)
{
    // Hold 32 MiB of touched memory; counted in KiB it would read as ~32000.
    constexpr size_t kBytes = size_t(32) << 20;
    // Filling with ones writes to every page, so the block counts as resident and not just
    // reserved.
    std::vector<char> block(kBytes, 1);
    EXPECT_GE(currentRSS(), int64_t(kBytes));
    EXPECT_GE(maxRSS(), int64_t(kBytes));
    EXPECT_EQ(block[kBytes / 2], 1);
    int rc = -1;
    // Seconds since 1970 have been above 1e9 since 2001, so a wrong unit or epoch would show here.
    // rc starts at -1 to prove that it is set.
    EXPECT_GT(wallTime(&rc), 1.0e9);
    EXPECT_EQ(rc, 0);
}

TEST(TimerTest, SystemInfo)
{
    const char* info = getSystemInfo();
    // Repeated calls must return the same pointer, not just equal text.
    EXPECT_EQ(info, getSystemInfo());
    EXPECT_EQ(std::string(info).rfind("os version: Linux ", 0), 0u) << info;
#if defined(__x86_64__)
    EXPECT_NE(std::strstr(info, "cpu vendor: "), nullptr);
    EXPECT_NE(std::strstr(info, " signature: "), nullptr);
#endif

    char buf[1024];
    // With no extended leaf beyond 0x80000000, the amd bits and brand lines must be missing
    // altogether, which is why the whole text is compared.
    g_max_ext = 0x80000000u;
    size_t n = appendCpuInfo(buf, sizeof buf, 0, fakeCpuid);
    EXPECT_EQ(std::string(buf, n),
              "cpu vendor: ExampleCpuID\n"
              " signature: 000906ea\n"
              "  features: bfebfbff 7ffafbff\n"
              "  extended: 029c67af 40000000\n");

    // The highest leaf is now past 0x80000004, so all three brand leaves may be read.
    g_max_ext = 0x80000008u;
    n = appendCpuInfo(buf, sizeof buf, 0, fakeCpuid);
    EXPECT_NE(std::string(buf, n).find("  amd bits: 2c100800 00000121\n"
                                       "     brand: Example Processor 9000 @ 1.00GHz\n"),
              std::string::npos);

    // Too little room left for the brand line: it is left out.
    n = appendCpuInfo(buf, 150, 0, fakeCpuid);
    // The lines before the brand take 136 characters and the brand line needs 45 more, which does
    // not fit in 150. It is dropped whole, not cut short.
    EXPECT_EQ(std::string(buf, n).find("brand"), std::string::npos);
    EXPECT_LT(n, 150u);
}
