/*
 * Collects CPU and wall time under names and prints it as text. getTimer hands out an entry of one
 * process-wide registry; a measured TimerScope samples its thread's times when built and adds the
 * differences to that entry in stop(), and reportTimers prints the entries followed by the process
 * totals. The registry's mutex guards the map and the baselines, while the counters are atomic and
 * are added to without it. A timer must not be removed while a running scope still points to it.
 */
#include "base/Timer.h"
#include "base/Timer_internal.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <map>
#include <mutex>
#include <string>

namespace {

struct Registry {
    std::mutex mu;
    // std::map never moves its nodes, so Timer pointers stay valid.
    std::map<std::string, Timer, std::less<>> timers;
    // Baseline of the overall line: CPU figures are process totals, so their
    // baselines stay 0; real time counts from start-up or the last reset.
    uint64_t base_user = 0;
    uint64_t base_sys = 0;
    uint64_t base_real = 0;
};

uint64_t nowMicros(bool* ok = nullptr)
{
    timeval tv{};
    const bool good = gettimeofday(&tv, nullptr) == 0;
    if (ok) *ok = good;
    return good ? uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec) : 0;
}

// Function-local so timers may be looked up from other static initialisers.
Registry& registry()
{
    // Built once, even when threads race here, and never deleted, so timers remain usable in
    // destructors that run at process exit.
    static Registry* r = [] {
        auto* reg = new Registry;
        reg->base_real = nowMicros();
        return reg;
    }();
    return *r;
}

// Builds the registry (and so takes the real-time baseline) at start-up.
[[maybe_unused]] const bool g_registry_ready = (registry(), true);

// A failed sample reads 0; never let it turn into a huge difference.
uint64_t since(uint64_t end, uint64_t start)
{
    return end >= start ? end - start : 0;
}

uint64_t toMicros(const timeval& tv)
{
    return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

} // namespace

void Timer::reset()
{
    user = 0;
    sys = 0;
    real = 0;
    calls = 0;
    unmeasured = 0;
}

Timer* getTimer(const char* name)
{
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // try_emplace builds the Timer in place and only for a new name; its atomics can be neither
    // copied nor moved.
    auto it = r.timers.try_emplace(std::string(name)).first;
    return &it->second;
}

void removeTimer(const char* name)
{
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.timers.find(std::string_view(name));
    if (it != r.timers.end()) r.timers.erase(it);
}

int formatTimerLine(char* buf, size_t size, const char* name, const Timer& t)
{
    const uint32_t m = t.calls.load();
    if (m == 0) {
        if (size) buf[0] = '\0';
        return 0;
    }
    // Unmeasured calls are taken to cost as much as measured ones. With 4 measured, 12 unmeasured
    // and 500000 microseconds of user time, n is 16, s is 0.000004 and the line shows 16 calls and
    // 2.000 user.
    const uint32_t n = m + t.unmeasured.load();
    const double s = n * 1e-6 / m;
    return std::snprintf(buf, size, "%s: %u calls %.3f user %.3f sys %.3f real\n", name, n,
                         double(t.user.load()) * s, double(t.sys.load()) * s,
                         double(t.real.load()) * s);
}

int formatOverallLine(char* buf, size_t size, uint64_t mem, uint64_t user_us, uint64_t sys_us,
                      uint64_t real_us)
{
    using ull = unsigned long long;
    // Whole-number arithmetic cuts to milliseconds without rounding: 1234567 microseconds prints
    // as 1.234, and 5000 as 0.005 thanks to the zero padding.
    return std::snprintf(buf, size,
                         "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
                         ull(mem), ull(user_us / 1000000), ull(user_us % 1000000 / 1000),
                         ull(sys_us / 1000000), ull(sys_us % 1000000 / 1000),
                         ull(real_us / 1000000), ull(real_us % 1000000 / 1000));
}

void printTimer(FILE* out, const char* name, const Timer& t)
{
    char buf[1024];
    if (formatTimerLine(buf, sizeof buf, name, t) > 0) std::fputs(buf, out);
}

void reportTimers(FILE* out, bool reset)
{
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    char buf[1024];
    for (auto& [name, t] : r.timers) {
        if (formatTimerLine(buf, sizeof buf, name.c_str(), t) > 0) std::fputs(buf, out);
    }
    if (reset) {
        // Zeroed in place, not erased, so pointers from getTimer remain valid.
        for (auto& entry : r.timers) entry.second.reset();
    }

    uint64_t u = 0, y = 0, real = 0, mem = 0;
    rusage ru{};
    // If this call fails, the four figures stay 0 and the overall line is still printed.
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        u = since(toMicros(ru.ru_utime), r.base_user);
        y = since(toMicros(ru.ru_stime), r.base_sys);
        bool ok = false;
        const uint64_t now = nowMicros(&ok);
        if (ok) real = since(now, r.base_real);
        mem = uint64_t(maxRSS());
    }
    formatOverallLine(buf, sizeof buf, mem, u, y, real);
    std::fputs(buf, out);

    if (reset) {
        r.base_user = 0;
        r.base_sys = 0;
        r.base_real = nowMicros();
    }
}

void addThreadTimesSince(Timer& t, const ThreadTimes& start)
{
    ThreadTimes end;
    sampleThreadTimes(end);
    t.user.fetch_add(since(end.user, start.user));
    t.sys.fetch_add(since(end.sys, start.sys));
    t.real.fetch_add(since(end.real, start.real));
    t.calls.fetch_add(1);
}

TimerScope::TimerScope(Timer* t, bool unmeasured)
    : timer_(t), started_(t != nullptr), unmeasured_(unmeasured)
{
    if (started_ && !unmeasured_) sampleThreadTimes(start_);
}

void TimerScope::stop()
{
    if (!started_) return;
    // Cleared before adding, so the destructor after an explicit stop() does not count the call
    // again.
    started_ = false;
    if (unmeasured_) {
        timer_->unmeasured.fetch_add(1);
        return;
    }
    addThreadTimesSince(*timer_, start_);
}
