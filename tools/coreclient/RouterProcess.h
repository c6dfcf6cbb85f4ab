// Core client: a router process of its own, its endpoints and its private
// run directory.
#ifndef TOOLS_CORECLIENT_ROUTER_PROCESS_H
#define TOOLS_CORECLIENT_ROUTER_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace coreclient {

// Endpoints and log directory of one router.
struct RouterConfig {
  std::string transcoderPath;  // the transcoder program
  std::string coreEndpoint;
  std::string workerEndpoint;
  std::string logDir;
  // Argument 0 of the router, which it executes to start workers; empty for
  // transcoderPath.
  std::string argv0;
  // Router options given before the endpoints ("--log-max-size", "4M", ...);
  // empty for none.
  std::vector<std::string> routerOptions;
  // The private directory made for this router (its ipc endpoints, and its
  // logs unless they go elsewhere); empty when the endpoints were given.
  std::string runDir;
};

// Fresh ipc endpoints in a fresh private directory under `baseDir` (both
// created as needed); the logs go to `logDir` when it is given (created as
// needed), else to that directory too.
RouterConfig makeLocalRouterConfig(const std::string& transcoderPath, const std::string& baseDir,
                                   const std::string& logDir = std::string());

// Removes what a router started with `config` left in its run directory: the
// endpoint files always; with `keepLogs` false also the logs there and the
// directory itself. Logs in a directory of their own are never touched.
// Returns false when something could not be removed.
bool removeRunDirectory(const RouterConfig& config, bool keepLogs);

// The transcoder program that sits next to the running program, if any.
std::string siblingTranscoderPath();

// A router process started by this client: `transcoder router [options]
// <core> <worker> <logdir>`, in a process group of its own (a terminal's Ctrl-C
// reaches the client, which ends the router in order), with its standard
// input from /dev/null and its standard output and error, which its workers
// inherit, appended to "console.log" in the log directory. The destructor
// kills it (SIGKILL) if it still runs.
class RouterProcess {
 public:
  explicit RouterProcess(RouterConfig config);
  ~RouterProcess();
  RouterProcess(const RouterProcess&) = delete;
  RouterProcess& operator=(const RouterProcess&) = delete;

  // Spawns the router. False when the program cannot be started or the
  // console file cannot be opened (a link under its name is not followed).
  bool start();
  // Exit status once it ended (-1 when killed by a signal or still running
  // at the deadline).
  int waitExit(std::chrono::milliseconds timeout);
  bool running();
  void signal(int signo);
  // Waits up to `timeout` until no child of the router (a worker) is alive;
  // one that ended and waits to be reaped counts as gone. True when none is.
  bool waitForWorkersToEnd(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  int terminatingSignal() const { return signal_; }
  const RouterConfig& config() const { return config_; }
  std::string logPath() const { return config_.logDir + "/router.log"; }
  std::string consolePath() const { return config_.logDir + "/console.log"; }

 private:
  RouterConfig config_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int signal_ = 0;
};

}  // namespace coreclient

#endif
