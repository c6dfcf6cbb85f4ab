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

#endif
