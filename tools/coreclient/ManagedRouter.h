// A router process that this program starts and owns for its whole life,
// as the core runs one: started in a private directory, waited for until it
// answers PING, kept alive by a Pinger, and at the end stopped in order
// (its workers waited for, so that none is killed in the middle of its log,
// then STOP, then its exit), killed only as a fall-back, and its directory
// removed. The one place that spells this out: the coreclient program, the
// benchmarks and the tests all run their routers through it.
//
// Used by one thread; control() may be shared as ControlPeer allows.
#ifndef TOOLS_CORECLIENT_MANAGED_ROUTER_H
#define TOOLS_CORECLIENT_MANAGED_ROUTER_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ControlPeer.h"
#include "RouterProcess.h"

namespace coreclient {

// The router could not be started or did not answer; what() says why
// ("can not run <program>", "the router ended with status 3", "the router
// at <endpoint> does not answer"). Nothing of it is left when this is thrown.
class RouterStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Waits until the router at `control`'s endpoint answers PING; false after
// `timeout`, once `interruptFd` is readable (see interruptPending; -1 for
// none), or once `router` (may be null: one not ours) has ended.
bool waitForPong(ControlPeer& control, RouterProcess* router, int interruptFd,
                 std::chrono::milliseconds timeout);

class ManagedRouter {
 public:
  struct Options {
    // Endpoints and directories made beforehand (makeLocalRouterConfig), for
    // a caller that prepares them before the start; used as they stand, and
    // the five settings below are then ignored. Empty: fresh ones.
    std::optional<RouterConfig> config;
    std::string transcoderPath;  // the transcoder program
    std::string workDir;         // where the private directory is made (created as needed)
    // Where the logs go and stay; empty: in the private directory, removed
    // with it.
    std::string logDir;
    // What the router executes to start workers; empty: transcoderPath.
    std::string argv0;
    // Router options before its endpoints (RouterConfig::routerOptions).
    std::vector<std::string> routerOptions;
    std::chrono::milliseconds startTimeout{10000};  // for the first PONG
    // 0: no pinging (the caller pings, or lets the router time out).
    std::chrono::milliseconds pingPeriod{2000};
    // Readable when waiting for the first PONG should stop (see
    // interruptPending); -1 for none. Then RouterStartError "interrupted".
    int interruptFd = -1;
    // Called right after the router process was started, before its first
    // PONG (RunGuard::watchRouter and watchRunDirectory); may be empty.
    std::function<void(const RouterConfig&, pid_t)> started;
  };

  // Starts the router and waits for its first PONG, then pings it every
  // pingPeriod. Throws RouterStartError (the router killed, its directory
  // removed) or std::runtime_error when the directory cannot be made.
  explicit ManagedRouter(const Options& options);
  // shutdown(), unless it ran already.
  ~ManagedRouter();
  ManagedRouter(const ManagedRouter&) = delete;
  ManagedRouter& operator=(const ManagedRouter&) = delete;

  // Ends the router in order: the pinging stops; its workers are waited for
  // up to `workersTimeout` (a close request ends each); STOP; its exit is
  // waited for up to 10 s; SIGKILL as the fall-back; the private directory
  // removed (logs stay only in a log directory of their own). A router that
  // has ended already is only reaped and cleaned up after. True when it
  // answered STOP and exited with status 0. Runs once; later calls return
  // the first answer.
  bool shutdown(std::chrono::milliseconds workersTimeout = std::chrono::milliseconds(5000));

  const std::string& coreEndpoint() const { return process_.config().coreEndpoint; }
  const RouterConfig& config() const { return process_.config(); }
  RouterProcess& process() { return process_; }
  ControlPeer& control() { return *control_; }
  // The latest status report the pinging brought, if any.
  std::optional<StatusReportMessage> lastReport();

 private:
  RouterProcess process_;
  std::unique_ptr<ControlPeer> control_;
  std::unique_ptr<Pinger> pinger_;
  bool shutDown_ = false;
  bool clean_ = false;
};

}  // namespace coreclient

#endif
