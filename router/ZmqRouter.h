// The router process: relays messages between the core and one worker
// process per transcoding session by socket identities alone, starts and
// reaps the workers, answers the core's liveness probe with a status report,
// and shuts down (killing every worker) on STOP, on SIGTERM/SIGINT, or when
// the probes stop.
#ifndef ROUTER_ZMQ_ROUTER_H
#define ROUTER_ZMQ_ROUTER_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "RouterOptions.h"
#include "StatusPublisher.h"
#include "message.pb.h"

namespace spdlog {
class logger;
}

class ZmqRouter {
 public:
  // First checks the ipc endpoints it is to bind (see claimIpcEndpoint):
  // throws std::runtime_error, before the log file is touched, when a live
  // process accepts connections on one, or when something other than a
  // socket lies at its path; removes socket files nobody accepts on (logged
  // as a warning once the log is open). Its socket files are removed again
  // when the router is destroyed, if they are still the ones it bound.
  // Then opens the log file (logDir + "/router.log", truncated or, with
  // options.logRotation, rotated; never through a link; see openLogFile)
  // and takes over SIGTERM and SIGINT for the process
  // (either one shuts the router down as STOP does) and SIGCHLD (an ended
  // worker is reaped at once); the previous handlers come back when the
  // router is destroyed. Then creates the core socket and the worker socket
  // as ROUTER sockets on the endpoints exactly as given (a plain endpoint
  // binds; an ipc file is created accessible to its owner only):
  //  - the core socket lets a new connection take over a session identity
  //    still held by an old one (a session id reused at once);
  //  - the worker socket accepts only PLAIN connections whose user name is
  //    a session id and whose password is the secret issued to the worker
  //    started for it, while that worker has not been reaped (checked by a
  //    handler on inproc://zeromq.zap.01, which this router binds); other
  //    peers are refused at the handshake and logged ("Refuse worker
  //    connection ..."), and a message whose identity is not the
  //    authenticated session's worker identity is dropped.
  // Workers are started by executing `programPath` in worker mode, each
  // with its secret in its environment (WorkerSpawner). Throws
  // std::runtime_error, after logging why, when the log file, a socket or
  // the authentication handler cannot be created (another router of this
  // process still holds its endpoint), and std::invalid_argument when
  // another router (or SignalPipe) of this process holds those signals.
  ZmqRouter(std::string programPath, std::string coreEndpoint, std::string workerEndpoint,
            std::string logDir, RouterOptions options = RouterOptions());
  // Stops and joins whatever still runs (the router thread notices within
  // one poll period).
  ~ZmqRouter();
  ZmqRouter(const ZmqRouter&) = delete;
  ZmqRouter& operator=(const ZmqRouter&) = delete;

  // Starts the router thread and the status thread.
  void start();
  // Returns when the router loop has ended (its workers killed and reaped,
  // its sockets closed); the status thread is stopped and joined too, so
  // nothing of the router runs once this returns.
  void wait();

  // A report built now from the latest published worker list; owned by the
  // caller. Any thread may call it.
  std::unique_ptr<StatusReportMessage> createStatusReport();

 private:
  // The router thread's sockets and signals, route table, workers and
  // control channel, and the code that drives them (ZmqRouter.cpp); kept
  // out of this header with the socket library.
  struct Io;

  // Constant after construction.
  const RouterOptions options;
  std::shared_ptr<spdlog::logger> logger;  // written only by the router thread once it runs

  // Created by the constructor; used only by the router thread once it
  // runs (its sockets are closed by that thread when the loop ends).
  std::unique_ptr<Io> io;

  // Loop flag of the router thread; cleared at shutdown.
  std::atomic<bool> running{false};

  std::thread routerThread;

  // Samples the workers the router thread publishes, for the PONG; stopped
  // and joined before anything it reads can go.
  StatusPublisher status{options.statusPeriod};
};

#endif
