// The worker's system-call filter (seccomp-bpf through libseccomp): an
// allow-list of the calls a worker makes once it is confined, found by
// tracing the worker tests, the decode and encode worker tests and the
// worker fuzz corpus; every other call fails with EPERM. The calls that only
// an attacker would make (running programs, debugging or reading other
// processes, mounting, BPF, performance counters, keyrings, namespaces,
// kernel modules) end the process instead: a SIGSYS handler appends a crash
// log entry naming the call (see installSystemCallTrap in CrashHandler.h).
#ifndef SANDBOX_SECCOMP_FILTER_H
#define SANDBOX_SECCOMP_FILTER_H

namespace sandbox {

// True when the kernel takes seccomp filters.
bool seccompAvailable();

// What the worker's own transport needs beyond the allow-list.
enum class TransportFamily {
  Unix,  // ipc:// endpoints: unix stream sockets only
  Inet,  // tcp:// endpoints: IPv4 and IPv6 sockets (Landlock narrows the port)
};

// Loads the filter into every thread of the process (thread
// synchronisation), so that no thread is left out. Throws SandboxError.
// In a sanitizer build, the leak checker's own needs are allowed too (see
// the .cpp): it attaches to the process's threads with ptrace from a clone
// of the process, reads /proc/self and waits for that clone.
void installSeccompFilter(TransportFamily transport);

// The name of a call the filter ends the process for, or null. Reads only
// constant data: safe in a signal handler.
const char* trappedCallName(long number);

}  // namespace sandbox

#endif
