// The confinement of a worker process: what a worker taken over by a
// crafted stream can still reach is its own session (its area, its log and
// its transport to the router) and the libraries it may load; nothing else.
//
// The router decides (SandboxSettings, from its command line) and hands the
// decision to each worker in its environment; the worker enters the sandbox
// once, from its start-up, after its log is open and its area mapped and
// before any socket, thread or media exists (confineWorker).
#ifndef SANDBOX_WORKER_SANDBOX_H
#define SANDBOX_WORKER_SANDBOX_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// The environment variable that carries SandboxSettings from the router to
// its workers (set by the router's spawner, replacing any inherited value;
// removed by the worker once read): "off", or "memory=<bytes>" (0: no
// limit). A worker without it (started by hand) is confined with the
// default memory limit; a value it cannot read confines it too.
constexpr const char* kSandboxVariable = "TRANSCODER_WORKER_SANDBOX";

// The exit status of a worker that ran out of memory under its limit (an
// allocation failed in code that cannot go on without it).
constexpr int kMemoryLimitExitStatus = 4;

// The default memory limit of a worker: room for the decoder's and
// encoder's reference pictures and working copies of the largest picture
// the area can hold (the whole area as one 4:2:0 picture, 5,000,000 bytes:
// 64 of them), plus 256 MiB for the libraries, thread stacks and the rest.
uint64_t defaultMemoryLimit();

struct SandboxSettings {
  bool enabled = true;
  // Bytes of private writable memory (RLIMIT_DATA) a worker may hold; 0
  // for none. Not applied in sanitizer builds, whose shadow memory alone is
  // terabytes of it.
  uint64_t memoryLimit = defaultMemoryLimit();
};

// The variable's value for `settings`.
std::string environmentValue(const SandboxSettings& settings);
// The settings a worker reads from the variable's value (null: unset).
SandboxSettings settingsFromEnvironment(const char* value);
// Reads the variable and removes it from the environment.
SandboxSettings takeSandboxSettings();

// What the kernel offers, for the router's start line and the worker's:
// "Workers are confined: Landlock ABI 7, seccomp filter, memory limit
// 588435456 bytes", "Workers run unconfined (--no-sandbox)", or
// "Workers run unconfined: the kernel offers neither Landlock nor seccomp".
std::string describeSupport(const SandboxSettings& settings);

// What a worker may still reach.
struct WorkerScope {
  std::string areaPath;       // "/dev/shm/<id>": read and write, when it is a regular file
  std::string endpoint;       // the worker endpoint (ipc://, ipc://@ or tcp://)
  std::vector<std::string> extraReadDirectories;  // for tests; normally empty
};

// What confineWorker did, for the worker's log.
struct Confinement {
  int landlockAbi = 0;       // 0: not applied
  bool seccomp = false;
  uint64_t memoryLimit = 0;  // 0: none applied
  int threads = 1;           // threads that existed on entry
  std::string summary;       // one line for the log
};

// Enters the sandbox with `settings` for `scope`, on a process that should
// have one thread (others keep their filesystem freedom; the count is
// reported). The caller opens the crash log before (the handlers cannot
// open it afterwards). In order: PR_SET_NO_NEW_PRIVS and PR_SET_DUMPABLE 0 (no core dumps; other
// processes of the user cannot read the worker's memory or environment);
// the memory limit (an operator new that fails under it ends the worker
// with kMemoryLimitExitStatus and one line on standard error); the Landlock ruleset (read-only library directories,
// the area, /proc/loadavg and the CPU list, GPU device nodes where they
// exist; no TCP but the transport's port; no signal or abstract socket
// outside the worker); the system-call filter. A part the kernel lacks is
// skipped and said so in the summary; a part the kernel offers and then
// refuses throws SandboxError (the worker must not go on unconfined).
// With settings.enabled false, nothing is done.
Confinement confineWorker(const SandboxSettings& settings, const WorkerScope& scope);

// PR_SET_DUMPABLE 0, at the start of the router and of every worker (the
// worker's secret is still in its environment then): other processes of
// the same user can then neither read their memory nor their
// /proc/<pid>/environ, and no core dump is written. Skipped with
// --no-sandbox, which is how to get core dumps when debugging.
void protectProcess(const SandboxSettings& settings);

}  // namespace sandbox

#endif
