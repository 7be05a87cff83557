#pragma once

// Internal invariants that must hold in every build: a broken one means the
// program's state is already wrong, so it stops at once (no exception, no
// NDEBUG switch). The message names the condition text, the function and the
// source file (repository-relative, without extension), the way crash reports
// and users' bug reports quote them.

[[noreturn]] void pel_check_failed(const char* text, const char* func, const char* file);

// Run once, on the failing thread, before a failed check or an uncaught
// exception ends the process: the driver removes the run's unfinished
// files with it. Null: nothing.
void pel_set_fatal_cleanup(void (*cleanup)());
// Calls the cleanup, at most once per process.
void pel_fatal_cleanup();

// text is the condition as it is to be reported; it may differ from the C++
// expression when the report's wording is fixed elsewhere.
#define PEL_CHECK(cond, text) \
    ((cond) ? static_cast<void>(0) : ::pel_check_failed(text, __func__, __FILE__))

// The same with an explicit function name, for helpers that share one body.
#define PEL_CHECK_IN(cond, text, func) \
    ((cond) ? static_cast<void>(0) : ::pel_check_failed(text, func, __FILE__))

// "dir/.../algo/assembler/haplotype/Haplotype.cpp" -> "algo/assembler/haplotype/Haplotype".
// Exposed for the tests.
const char* pel_check_source_name(const char* file, char* buf, unsigned size);
