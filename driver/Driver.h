#pragma once

#include <exception>

// Statuses of a failed run. A refused input or option (a file or setting the
// user must fix: unreadable, malformed, unsorted, unindexed, mismatched, out
// of range; an output that cannot be written) ends the run with kExitRefused,
// wherever it is thrown, as do the refusals the driver finds itself (a bad
// option, a contig mismatch); a fault of the driver itself (a broken
// invariant, the standard library's errors, memory exhausted) with
// kExitFault. An algo that must end with a status of its own throws
// ExitStatusError; a stop signal ends the run with its own status.
inline constexpr int kExitRefused = 1;
inline constexpr int kExitFault = 255;

// The one place where a failure becomes the exit status: from its kind.
int exitStatusOf(const std::exception_ptr& error);

// The whole driver: command line, set-up, traversal, teardown. Returns the
// exit status. Failures after set-up (an exception from an algo's init or
// finish, a pool worker, a walker or the collector) print their message and
// end the process at once with exitStatusOf the failure.
//
// It lives in the framework library, not beside main, so that tests can
// run it with algos and read sources of their own.
int driverMain(int argc, char** argv);

// Prints the driver's usage text to standard error.
class OptionSet;
void printUsage(const char* program, const OptionSet& options);
