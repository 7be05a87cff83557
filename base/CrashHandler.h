#pragma once

#include <csignal>

// Diagnostics for a process that dies of a fatal signal or an uncaught
// exception: a report on standard error, then the default end of the process.

// Installs crashSignalHandler for SIGABRT, SIGBUS, SIGILL, SIGFPE and SIGSEGV
// (once each; the default action is back afterwards) and terminateHandler as
// the terminate handler. Called first thing in main.
void installCrashHandler();

// Prints the signal, its code and fault address, the registers of the
// interrupted thread and a backtrace, then lets the default action end the process.
void crashSignalHandler(int sig, siginfo_t* info, void* context);

// Prints "Uncaught exception \"<type>\": <message>" for the current
// exception and aborts.
[[noreturn]] void terminateHandler();

// A start-up step main calls right after installCrashHandler; nothing to do yet.
void startupHook();
