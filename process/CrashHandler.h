// Handler of the crash signals that appends a back trace to the process-wide
// crash log.
#ifndef ROUTER_CRASH_HANDLER_H
#define ROUTER_CRASH_HANDLER_H

#include <signal.h>

// Fixed path shared by the router and every worker.
constexpr const char* kCrashLogDirectory = "/usr/local/QuorvantHub/logs/transcoder";
constexpr const char* kCrashLogPath = "/usr/local/QuorvantHub/logs/transcoder/exception.err";

// The signals a fault raises: a bad address (SIGSEGV), an access past the end
// of a mapped file such as a truncated shared area (SIGBUS), an arithmetic
// fault (SIGFPE), an illegal instruction (SIGILL) and abort() (SIGABRT, from
// a failed assertion or std::terminate).
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Creates kCrashLogDirectory when it is missing (mode 0755 before the umask,
// parents too; a process without the right to create it goes on without,
// and its crashes leave no entry), then installs the handler for
// kCrashSignals. The handler writes
// "Error: signal <number>:\n" (11 for SIGSEGV) and at most 20 symbolised
// frames, then ends the process with status 1. The log is opened for
// appending, created with mode 0640 when missing, and never through a
// symbolic link (then nothing is written).
// It only uses descriptor-level calls and preformatted text, so it is safe
// when the fault happened inside malloc or under a stdio lock.
void installCrashHandler();

// Opens the crash log now (appending, created with mode 0640, never through
// a link) and keeps it open for the handlers, which then write to that
// descriptor instead of opening the file: a sandboxed process cannot open
// it any more. Call before entering the sandbox; a log that cannot be
// opened leaves the handlers opening it as before.
void holdCrashLogOpen();

// Handles SIGSYS from the system-call filter: appends "Error: signal 31:\n",
// "Refused system call <name> (<number>)\n" (the name from `nameOf`, which
// must be async-signal-safe; "unknown" when it gives null) and the frames,
// then ends the process with status 1.
void installSystemCallTrap(const char* (*nameOf)(long number));

#endif
