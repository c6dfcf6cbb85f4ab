// SIGSEGV handler that appends a back trace to the process-wide crash log.
#ifndef ROUTER_CRASH_HANDLER_H
#define ROUTER_CRASH_HANDLER_H

// Fixed path shared by the router and every worker; its directory is not
// created by the program.
constexpr const char* kCrashLogPath = "/usr/local/QuorvantHub/logs/transcoder/exception.err";

// Installs the handler for SIGSEGV. The handler writes "Error: signal 11:\n"
// and at most 20 symbolised frames, then ends the process with status 1.
// It only uses descriptor-level calls and preformatted text, so it is safe
// when the fault happened inside malloc or under a stdio lock.
void installCrashHandler();

#endif
