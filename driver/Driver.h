#pragma once

// The whole driver: command line, set-up, traversal, teardown. Returns the
// exit status. Failures that must end the process at once (an exception
// from an algo's init or finish, a pool worker, a walker or the collector)
// print their message and end it with status 255.
//
// It lives in the framework library, not beside main, so that tests can
// run it with algos and read sources of their own.
int driverMain(int argc, char** argv);

// Prints the driver's usage text to standard error.
class OptionSet;
void printUsage(const char* program, const OptionSet& options);
