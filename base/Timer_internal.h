#pragma once

// Pieces of the timer report and the system description, separated from the
// live process figures so they can be checked on fixed inputs.

#include <cstddef>
#include <cstdint>

struct Timer;

// The report line of one timer (measured times scaled up to all calls);
// returns 0 and writes an empty string when it has no measured calls.
int formatTimerLine(char* buf, size_t size, const char* name, const Timer& t);

// The "overall:" line from the peak memory in bytes and three microsecond counts.
int formatOverallLine(char* buf, size_t size, uint64_t mem, uint64_t user_us, uint64_t sys_us,
                      uint64_t real_us);

// Registers EAX, EBX, ECX, EDX of a CPUID leaf and sub-leaf.
using CpuidFn = void (*)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

// The processor part of the system description, appended at buf + used;
// returns the new used length.
size_t appendCpuInfo(char* buf, size_t size, size_t used, CpuidFn cpuid);
