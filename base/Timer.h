#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// A named CPU and wall-time accumulator. Every field is changed only by
// atomic additions, so any thread may add to a timer without a lock.
// Unmeasured calls are counted but not timed; reports scale the measured
// times up to all calls.
struct Timer {
    std::atomic<uint64_t> user{0};       // microseconds
    std::atomic<uint64_t> sys{0};        // microseconds
    std::atomic<uint64_t> real{0};       // microseconds
    std::atomic<uint32_t> calls{0};      // measured calls
    std::atomic<uint32_t> unmeasured{0}; // counted, not timed

    void reset();
};

// The timer of that name, created zeroed on first use. The pointer stays
// valid for the whole run (registry entries never move).
Timer* getTimer(const char* name);

// Erases the named timer; pointers to it become invalid.
void removeTimer(const char* name);

// One line per timer with measured calls, in name order, then the overall
// line of the process (peak memory, CPU and real time since start or last
// reset). With reset, every timer is zeroed and the real-time baseline restarts.
void reportTimers(FILE* out, bool reset);

// The line reportTimers would print for this one timer; nothing when it has
// no measured calls.
void printTimer(FILE* out, const char* name, const Timer& t);

// CPU times of the calling thread and the wall clock, in microseconds.
struct ThreadTimes {
    uint64_t user = 0;
    uint64_t sys = 0;
    uint64_t real = 0;
};
void sampleThreadTimes(ThreadTimes& s);
// Adds the calling thread's times since start to t as one measured call.
void addThreadTimesSince(Timer& t, const ThreadTimes& start);

// Adds the calling thread's time between construction and stop() (or
// destruction) to a timer. An unmeasured scope only counts the call.
class TimerScope {
public:
    explicit TimerScope(Timer* t, bool unmeasured = false);
    ~TimerScope() { stop(); }
    TimerScope(const TimerScope&) = delete;
    TimerScope& operator=(const TimerScope&) = delete;

    void stop();

private:
    Timer* timer_;
    ThreadTimes start_;
    bool started_;
    bool unmeasured_;
};

// Wall-clock time in seconds; *rc (when given) receives gettimeofday's result.
double wallTime(int* rc = nullptr);

// Peak resident size of the process in bytes.
int64_t maxRSS();

// Current resident size of the process in bytes; 0 when it cannot be read.
int64_t currentRSS();

// Operating system and processor description, built on first use (not
// thread-safe on that first call; the driver calls it before starting workers).
const char* getSystemInfo();
