// Starting one worker process: fork, then exec of the router's own program
// in worker mode ("<program> <session id> <worker endpoint> <log dir>"),
// with the worker's secret in its environment.
#ifndef ROUTER_WORKER_SPAWNER_H
#define ROUTER_WORKER_SPAWNER_H

#include <sys/types.h>

#include <string>

#include "WorkerSandbox.h"

// The environment variable that hands a worker its secret (see
// WorkerCredentials). Not on the command line, which every local user can
// read in the process list; the worker removes it from its environment once
// read.
constexpr const char* kWorkerSecretVariable = "TRANSCODER_WORKER_SECRET";

class WorkerSpawner {
 public:
  // `logDir` names the directory of the router's log ("router.log"), where
  // a child whose exec fails writes its one line, and is handed to every
  // worker unchanged, as is `workerEndpoint`. `sandbox` goes to every
  // worker in its environment (sandbox::kSandboxVariable).
  WorkerSpawner(std::string programPath, std::string workerEndpoint, std::string logDir,
                const sandbox::SandboxSettings& sandbox = sandbox::SandboxSettings());

  struct Result {
    pid_t pid = -1;  // the child's process id, or -1
    int error = 0;   // errno of the failed fork when pid is -1
  };

  // Forks a child that executes the program for `sessionId` (already
  // validated by the caller) with this process's environment plus
  // kWorkerSecretVariable=`secret` and the sandbox settings (each replacing
  // any inherited value); only the child's environment holds them. Everything the child needs is prepared before
  // the fork, because the child of a multi-threaded process may only make
  // async-signal-safe calls before it executes. The child:
  //  - dies with SIGKILL when the thread that forked it ends (whatever ends
  //    it), and gives up at once if that happened before it could ask;
  //  - runs no handler of this process: every caught signal is back to its
  //    default action and no signal is blocked when it executes;
  //  - keeps only descriptors 0 to 2 across the exec;
  //  - when the exec fails, appends "Can not run program: <error text>" in
  //    the logger's line layout to the router log and ends with status 1.
  // Signals are blocked in the calling thread around the fork, so no
  // handler can run in the child before its own are reset.
  Result spawn(const std::string& sessionId, const std::string& secret) const;

 private:
  // Constant after construction.
  const std::string programPath_;
  const std::string workerEndpoint_;
  const std::string logDir_;
  const std::string logPath_;
  const std::string sandboxEntry_;  // "<kSandboxVariable>=<value>"
};

#endif
