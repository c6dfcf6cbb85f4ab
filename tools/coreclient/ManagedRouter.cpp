/*
 * Starts, watches and stops a router process that this program owns. The constructor starts it
 * from the chosen configuration and reports its pid through started. It then waits for the first
 * PONG and only after that creates a Pinger; any failure on the way kills the router, removes its
 * run directory and throws RouterStartError. shutdown runs once and is also what the destructor
 * does: the pinging stops, the workers are waited for, STOP is sent, the exit is awaited, SIGKILL
 * is the fall-back and the directory is removed.
 */
#include "ManagedRouter.h"

#include <signal.h>

#include "SocketFrames.h"

namespace coreclient {

namespace {

using std::chrono::milliseconds;

// Why a router that never answered did not: from how it ended, if it did.
std::string startFailure(RouterProcess& router, const std::string& program) {
  // A zero wait only reads how the router ended: 127 is taken as the program not running, other
  // positive statuses and a killing signal are named, and anything else is reported as a router
  // that does not answer.
  const int status = router.waitExit(milliseconds(0));
  if (status == 127) return "can not run " + program;
  if (status > 0) return "the router ended with status " + std::to_string(status);
  if (router.terminatingSignal() > 0) {
    return "the router was killed by signal " + std::to_string(router.terminatingSignal());
  }
  return "the router at " + router.config().coreEndpoint + " does not answer";
}

RouterConfig configFor(const ManagedRouter::Options& options) {
  if (options.config) return *options.config;
  RouterConfig config =
      makeLocalRouterConfig(options.transcoderPath, options.workDir, options.logDir);
  config.argv0 = options.argv0;
  config.routerOptions = options.routerOptions;
  return config;
}

}  // namespace

bool waitForPong(ControlPeer& control, RouterProcess* router, int interruptFd,
                 milliseconds timeout) {
  // Each ping waits up to 250 ms, so the deadline and the interrupt are checked about four times a
  // second; a router of ours found ended stops the wait at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && !interruptPending(interruptFd)) {
    if (control.ping(milliseconds(250))) return true;
    if (router != nullptr && !router->running()) return false;
  }
  return false;
}

ManagedRouter::ManagedRouter(const Options& options) : process_(configFor(options)) {
  const RouterConfig& config = process_.config();
  // Each call throws, so no step after a failed one runs.
  const auto giveUp = [&](const std::string& why) {
    process_.signal(SIGKILL);
    process_.waitExit(milliseconds(5000));
    removeRunDirectory(process_.config(), false);
    shutDown_ = true;
    throw RouterStartError(why);
  };
  if (!process_.start()) giveUp("can not start " + config.transcoderPath);
  if (options.started) options.started(config, process_.pid());
  control_ = std::make_unique<ControlPeer>(config.coreEndpoint);
  if (!waitForPong(*control_, &process_, options.interruptFd, options.startTimeout)) {
    giveUp(interruptPending(options.interruptFd) ? "interrupted"
                                                 : startFailure(process_, config.transcoderPath));
  }
  if (options.pingPeriod.count() > 0) {
    pinger_ = std::make_unique<Pinger>(*control_, options.pingPeriod);
  }
}

ManagedRouter::~ManagedRouter() { shutdown(); }

std::optional<StatusReportMessage> ManagedRouter::lastReport() {
  return pinger_ ? pinger_->lastReport() : std::nullopt;
}

bool ManagedRouter::shutdown(milliseconds workersTimeout) {
  if (shutDown_) return clean_;
  shutDown_ = true;
  pinger_.reset();
  bool answered = false;
  if (process_.running()) {
    // The router kills the workers it still counts: let each finish first.
    process_.waitForWorkersToEnd(workersTimeout);
    answered = control_->stop(milliseconds(5000));
  }
  // Without an answer to STOP there is no wait: a router still running gets SIGKILL, one that
  // already ended is only reaped.
  const int status = process_.waitExit(answered ? milliseconds(10000) : milliseconds(0));
  if (status != 0 && process_.running()) {
    process_.signal(SIGKILL);
    process_.waitExit(milliseconds(5000));
  }
  removeRunDirectory(process_.config(), false);
  clean_ = answered && status == 0;
  return clean_;
}

}  // namespace coreclient
